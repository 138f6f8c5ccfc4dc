#' Save a dataset with its record beside it
#'
#' `save_dataset()` writes a dataset object (a SingleCellExperiment or other
#' SummarizedExperiment, or a Seurat object, that holds a folvex record) to
#' `path` with [saveRDS()], and beside it a small *sidecar* file that holds
#' the object's record and processing log, so that they can be read, listed
#' and updated without reading the data.
#'
#' @section The sidecar:
#' The sidecar of `dir/name.rds` is `dir/name.folvex.rds`; a `path` that
#' does not end in `.rds` gets `.folvex.rds` appended (`dir/name.qs` gives
#' `dir/name.qs.folvex.rds`). [sidecar_path()] applies this rule. The
#' sidecar is an RDS file of a small list: `format` (`"tolvane-sidecar"`),
#' `version` (`1L`), `record`, `log`, `data_file` (the data file's name,
#' which lives in the sidecar's directory) and `data_size` (its size in
#' bytes when it was saved, which [folvex_catalog()] compares with the file
#' it finds).
#'
#' @section Writing safely:
#' Both files are written to a temporary file in the target's directory
#' (named `.tolvane-tmp-*`, which the catalog never lists) and then renamed
#' over the target, the data file first and the sidecar after it. A crash or
#' a full disk at any moment leaves the complete old files or the complete
#' new ones, and a sidecar only ever sits beside a complete data file; a
#' failed save removes its temporary file. The save holds the dataset's lock
#' (see [update_folvex()]) so that concurrent saves and updates of the same
#' dataset do not interleave.
#' A process killed between the two renames of a save over an existing
#' dataset leaves the new data file beside the previous sidecar, which
#' [folvex_catalog()] then reports (the data file is not the one saved with
#' the sidecar); save again to mend it. A killed save also leaves its
#' hidden temporary file behind, which can be deleted. The files are not
#' flushed to the disk (R has no `fsync()`), so the guarantee is against a
#' crash of the process, not a loss of power.
#'
#' @section Locations:
#' `save_dataset()` sets the record's `rds_self` to `path` exactly as given.
#' Locations in records (`rds_self`, `rds_parent`, `rds_parents`,
#' `rds_children`) are stored as the user gives them. An absolute location
#' (or one starting with `~`) names that file wherever the catalog is read;
#' a relative one is relative to the *project directory*, the directory
#' given to [folvex_catalog()], which resolves every location by this one
#' rule (and so does [check_lineage()]). Work with the project directory as
#' the working directory (as an RStudio project does) and relative
#' locations keep working when the whole project is moved or copied.
#'
#' @param x A container holding a folvex record (see [folvex()]).
#' @param path Where to save it: a single string, the data file's path
#'   (normally ending in `.rds`).
#' @param ... Passed on to [saveRDS()] for the data file, e.g. `compress`.
#'
#' @return `save_dataset()`: `x` with `rds_self` of its record set to
#'   `path`, invisibly.
#' @seealso [read_folvex()], [update_folvex()], [folvex_catalog()]
#' @export
#' @examples
#' if (requireNamespace("SeuratObject", quietly = TRUE)) {
#'   dir <- tempfile("project")
#'   dir.create(dir)
#'   pbmc <- SeuratObject::pbmc_small
#'   folvex(pbmc) <- build_folvex("spleen_m12", species = "mouse")
#'   path <- file.path(dir, "spleen_m12.rds")
#'   pbmc <- save_dataset(pbmc, path)
#'   sidecar_path(path)
#'   read_folvex(path)$rds_self
#'   back <- read_dataset(path)
#'   folvex(back)$object_id
#' }
save_dataset <- function(x, path, ...) {
  if (is.list(x) && !is.object(x)) {
    stop(paste0(
      "`x` must be a container that holds a folvex record (a ",
      "SummarizedExperiment or a Seurat object), not a plain list; a list ",
      "cannot carry the record the way the accessors folvex() and ",
      "processing_log() keep it, so save it with saveRDS()"), call. = FALSE)
  }
  record <- folvex(x)
  if (is.null(record)) {
    stop(sprintf(paste0(
      "`x` holds no folvex record; give it one with ",
      "`folvex(x) <- build_folvex(...)` before saving")), call. = FALSE)
  }
  check_saved_id(record, "`folvex(x)`")
  log <- processing_log(x)
  check_data_path(path)
  sidecar <- sidecar_path(path)
  record$rds_self <- path
  folvex(x) <- record

  lock <- lock_dataset(sidecar)
  on.exit(filelock::unlock(lock), add = TRUE)
  # Both temporary files are complete before either is renamed, so that the
  # two renames follow each other as closely as they can.
  data_tmp <- write_rds_temp(x, path, ...)
  on.exit(unlink(data_tmp), add = TRUE)
  size <- file.size(data_tmp)
  sidecar_tmp <- write_rds_temp(sidecar_content(record, log, basename(path), size),
                                sidecar)
  on.exit(unlink(sidecar_tmp), add = TRUE)
  rename_over(data_tmp, path)
  rename_over(sidecar_tmp, sidecar)
  invisible(x)
}

#' @rdname save_dataset
#' @return `sidecar_path()`: the path of the sidecar that belongs to `path`,
#'   or `path` itself when it already names a sidecar (ends in
#'   `.folvex.rds`).
#' @export
sidecar_path <- function(path) {
  check_path(path, "path")
  if (is_sidecar_name(path)) return(path)
  sub("(\\.[rR][dD][sS])?$", ".folvex.rds", path)
}

#' Read a saved dataset, or only its record and log
#'
#' `read_dataset()` reads the object saved by [save_dataset()] and puts into
#' it the record and log of its sidecar, which are the current ones (an
#' [update_folvex()] changes the sidecar alone). `read_folvex()` and
#' `read_processing_log()` read only the small sidecar: their cost does not
#' depend on the size of the data.
#'
#' @param path The data file's path, or its sidecar's (see [sidecar_path()]).
#'
#' @return `read_dataset()`: the object. A data file without a sidecar is
#'   read as it is, with a warning, keeping the record saved inside it.
#' @seealso [save_dataset()]
#' @export
#' @examples
#' if (requireNamespace("SeuratObject", quietly = TRUE)) {
#'   path <- file.path(tempdir(), "lung_m3.rds")
#'   pbmc <- SeuratObject::pbmc_small
#'   folvex(pbmc) <- build_folvex("lung_m3", tissue = "lung")
#'   save_dataset(pbmc, path)
#'   read_folvex(path)$tissue
#'   read_processing_log(path)
#'   ncol(read_dataset(path))
#' }
read_dataset <- function(path) {
  check_path(path, "path")
  sidecar <- sidecar_path(path)
  if (!file.exists(sidecar)) {
    if (is_sidecar_name(path)) {
      stop(sprintf("`path` names no file: %s", encodeString(path, quote = "\"")),
           call. = FALSE)
    }
    data <- read_data_file(path)
    warning(sprintf(paste0(
      "%s has no sidecar (%s); its object is read with the record saved ",
      "inside it"), encodeString(path, quote = "\""),
      encodeString(basename(sidecar), quote = "\"")), call. = FALSE)
    return(data)
  }
  # A shared lock keeps a concurrent save from replacing the data between
  # the two reads; a directory without write permission cannot hold the lock
  # file, and is read without it.
  lock <- tryCatch(filelock::lock(lock_path(sidecar), exclusive = FALSE),
                   error = function(e) NULL)
  if (!is.null(lock)) on.exit(filelock::unlock(lock), add = TRUE)
  content <- read_sidecar_or_stop(sidecar)
  data_path <- if (is_sidecar_name(path)) {
    file.path(dirname(sidecar), content$data_file)
  } else {
    path
  }
  x <- read_data_file(data_path)
  folvex(x) <- content$record
  processing_log(x) <- content$log
  x
}

#' @rdname read_dataset
#' @return `read_folvex()`: the record.
#' @export
read_folvex <- function(path) {
  read_sidecar_or_stop(sidecar_path(path))$record
}

#' @rdname read_dataset
#' @return `read_processing_log()`: the processing log.
#' @export
read_processing_log <- function(path) {
  read_sidecar_or_stop(sidecar_path(path))$log
}

#' Change the record of a saved dataset
#'
#' Replaces the record in a saved dataset's sidecar by `fun(record)`,
#' without reading or writing the data file: registering a child in a saved
#' parent costs the same whatever the parent's size.
#'
#' The read-modify-write holds an exclusive lock ([filelock::lock()]) on the
#' dataset's lock file, `.<sidecar name>.lock` in the sidecar's directory,
#' so that processes updating the same dataset at once each see the other's
#' change and none is lost; [save_dataset()] takes the same lock. The new
#' sidecar is written atomically, as [save_dataset()] writes it. When `fun`
#' fails or returns something that is not a record, the sidecar is left as
#' it was and the error says why.
#'
#' The record inside the data file is not changed: [read_dataset()] and the
#' catalog take the sidecar's.
#'
#' @param path The data file's path, or its sidecar's.
#' @param fun A function taking the current record and returning the new
#'   one.
#'
#' @return The new record, invisibly.
#' @seealso [register_child()], [save_dataset()]
#' @export
#' @examples
#' if (requireNamespace("SeuratObject", quietly = TRUE)) {
#'   dir <- tempfile("project")
#'   dir.create(dir)
#'   pbmc <- SeuratObject::pbmc_small
#'   folvex(pbmc) <- build_folvex("kidney_m4", species = "mouse")
#'   parent_path <- file.path(dir, "kidney_m4.rds")
#'   pbmc <- save_dataset(pbmc, parent_path)
#'
#'   sub <- pbmc[, 1:10]
#'   folvex(sub) <- derive_folvex(folvex(pbmc), "kidney_m4_sub",
#'     file.path(dir, "kidney_m4_sub.rds"))
#'   sub <- save_dataset(sub, file.path(dir, "kidney_m4_sub.rds"))
#'   update_folvex(parent_path, function(r) register_child(r, folvex(sub)))
#'   read_folvex(parent_path)$children
#' }
update_folvex <- function(path, fun) {
  sidecar <- sidecar_path(path)
  if (!is.function(fun)) stop_arg("fun", "a function", fun)
  if (!file.exists(sidecar)) {
    stop(sprintf("there is no saved dataset at `path`: %s does not exist",
                 encodeString(sidecar, quote = "\"")), call. = FALSE)
  }
  lock <- lock_dataset(sidecar)
  on.exit(filelock::unlock(lock), add = TRUE)
  content <- read_sidecar_or_stop(sidecar)
  new <- tryCatch(fun(content$record), error = function(e) {
    stop(sprintf("`fun` failed, so %s is left as it was: %s",
                 encodeString(sidecar, quote = "\""), conditionMessage(e)),
         call. = FALSE)
  })
  if (!is.list(new) || !validate_folvex(new)) {
    stop(sprintf(paste0(
      "`fun` must return a folvex record, but its value is not one (%s); ",
      "%s is left as it was"), describe_non_record(new),
      encodeString(sidecar, quote = "\"")), call. = FALSE)
  }
  check_saved_id(new, "the value of `fun`")
  content$record <- new
  write_rds_atomic(content, sidecar)
  invisible(new)
}

# A saved dataset is found by its id: a record without one would vanish
# from the lineage tools.
check_saved_id <- function(record, what) {
  id <- record[["object_id"]]
  if (!is.character(id) || length(id) != 1L || is.na(id) || !nzchar(id)) {
    stop(sprintf(paste0("%s has no `object_id` (it is %s): a saved dataset ",
                        "needs one"), what, describe_value(id)), call. = FALSE)
  }
}

check_data_path <- function(path) {
  check_path(path, "path")
  shown <- encodeString(path, quote = "\"")
  if (is_sidecar_name(path)) {
    stop(sprintf(paste0("`path` must name a data file, not a sidecar ",
                        "(a name ending in .folvex.rds): %s"), shown),
         call. = FALSE)
  }
  if (dir.exists(path)) {
    stop(sprintf("`path` names a directory: %s", shown), call. = FALSE)
  }
  if (!dir.exists(dirname(path))) {
    stop(sprintf("`path` is in a directory that does not exist: %s", shown),
         call. = FALSE)
  }
  invisible(path)
}

read_data_file <- function(path) {
  if (!file.exists(path)) {
    stop(sprintf("`path` names no file: %s", encodeString(path, quote = "\"")),
         call. = FALSE)
  }
  readRDS(path)
}
