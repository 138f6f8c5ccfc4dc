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

#' The catalog of a project's saved datasets
#'
#' Lists every sidecar (see [save_dataset()]) under `dir` as one row of a
#' data frame, reading only the small sidecar files. A sidecar that cannot
#' be read (empty, truncated, not an RDS file, not a sidecar, not readable,
#' a directory) becomes a row with its path, a `problem` text and `NA`
#' fields; the scan never stops for one bad file. Temporary files of an
#' interrupted save are never listed. An interactive session shows a
#' progress bar during long scans.
#'
#' @param dir The project directory: a single string.
#' @param recursive Whether to look in subdirectories too: `TRUE` or `FALSE`.
#'
#' @return A data frame of class `tolvane_catalog` (its print method shows
#'   one line per dataset and the problems below; `as.data.frame()` gives
#'   the plain frame), one row per sidecar in the order of their paths,
#'   with the columns
#'   * `sidecar`: the sidecar's path (`dir` joined with the path under it);
#'   * the 18 standard record fields, `object_id` to `rds_parent` as
#'     character columns and `lineage`, `children` and `rds_children` as
#'     list columns of character vectors;
#'   * `parents` and `rds_parents`: list columns, every parent's id and
#'     location by the rule of [folvex_parents()] (one each for a derived
#'     record, several for a merged one, none for a root);
#'   * `data_file`: the path of the data file the sidecar belongs to;
#'     `data_exists`: whether that file exists;
#'   * `n_log_entries`, `last_step`, `last_n_cells`, `last_n_genes`: the
#'     length of the processing log and its last entry's step and counts;
#'   * `problem`: why the sidecar could not be read, or why it does not
#'     belong to the data file beside it; `NA` when all is well;
#'   * `root`: `dir` as an absolute path, against which relative locations
#'     resolve (so the catalog means the same after a change of working
#'     directory).
#' @seealso [check_lineage()], [plot_lineage()], [lineage_tree()]
#' @export
#' @examples
#' if (requireNamespace("SeuratObject", quietly = TRUE)) {
#'   dir <- tempfile("project")
#'   dir.create(dir)
#'   pbmc <- SeuratObject::pbmc_small
#'   folvex(pbmc) <- build_folvex("liver_m5", "liver_m5.rds")
#'   save_dataset(pbmc, file.path(dir, "liver_m5.rds"))
#'   cat <- folvex_catalog(dir)
#'   cat[, c("object_id", "data_exists", "n_log_entries", "problem")]
#' }
folvex_catalog <- function(dir, recursive = TRUE) {
  check_path(dir, "dir")
  check_flag(recursive, "recursive")
  if (!dir.exists(dir)) {
    stop(sprintf("`dir` must be an existing directory, not %s",
                 encodeString(dir, quote = "\"")), call. = FALSE)
  }
  root <- normalizePath(dir, winslash = "/", mustWork = TRUE)
  # "proj/" lists "proj/a.folvex.rds", not "proj//a.folvex.rds"
  if (grepl("[^/\\\\][/\\\\]+$", dir)) dir <- sub("[/\\\\]+$", "", dir)
  catalog <- scan_catalog(dir, root, recursive)
  class(catalog) <- c("tolvane_catalog", "data.frame")
  catalog
}

#' @export
print.tolvane_catalog <- function(x, ...) {
  shown <- c("sidecar", "object_id", "parents", "children", "data_exists",
             "last_step", "last_n_cells", "last_n_genes", "problem")
  if (!all(shown %in% names(x))) {
    # a selection of columns prints as the data frame it is
    print(as.data.frame(x), ...)
    return(invisible(x))
  }
  n <- nrow(x)
  where <- unique(x$root)
  cat(sprintf("Catalog of %d saved dataset%s%s\n", n, if (n == 1L) "" else "s",
              if (length(where) == 1L) paste0(" in ", where) else ""))
  if (n > 0L) {
    listed <- function(v) if (length(v)) paste(v, collapse = ", ") else "-"
    table <- data.frame(
      dataset = ifelse(is.na(x$object_id), basename(x$sidecar), x$object_id),
      parents = vapply(x$parents, listed, ""),
      children = lengths(x$children),
      data = ifelse(x$data_exists %in% TRUE, "yes", "no"),
      last_step = ifelse(is.na(x$last_step), "-", x$last_step),
      cells = x$last_n_cells, genes = x$last_n_genes,
      stringsAsFactors = FALSE)
    print(table, row.names = FALSE, right = FALSE)
    bad <- which(!is.na(x$problem))
    if (length(bad)) {
      cat(sprintf("%d sidecar%s with a problem:\n", length(bad),
                  if (length(bad) == 1L) "" else "s"))
      cat(sprintf("  %s: %s\n", x$sidecar[bad], x$problem[bad]), sep = "")
    }
  }
  cat("Every column: as.data.frame(x); broken links: check_lineage(x)\n")
  invisible(x)
}

# The rows of folvex_catalog(), as a plain data frame.
scan_catalog <- function(dir, root, recursive) {
  found <- find_sidecars(dir, "", recursive)
  catalog <- read_catalog(found$sidecars, found$sizes, root)
  if (!recursive) return(catalog)
  # A directory with a sidecar's name is a row of its own (its problem says
  # so), and the sidecars inside it belong to the catalog too.
  inner <- catalog$sidecar[!is.na(catalog$problem)]
  inner <- inner[dir.exists(inner)]
  if (!length(inner)) return(catalog)
  frames <- list(catalog)
  while (length(inner)) {
    # their paths under dir: a sidecar's path is file.path(dir, relative)
    found <- find_sidecars(dir, substring(inner, nchar(dir) + 2L), TRUE)
    more <- read_catalog(found$sidecars, found$sizes, root)
    frames[[length(frames) + 1L]] <- more
    inner <- more$sidecar[!is.na(more$problem)]
    inner <- inner[dir.exists(inner)]
  }
  catalog <- bind_catalogs(frames)
  order_rows(catalog, order(catalog$sidecar))
}

# The catalog of the given sidecars (paths sorted), with `sizes` the sizes of
# the other files seen while listing the tree (named by path).
read_catalog <- function(files, sizes, root) {
  # The data file that save_dataset() puts beside each sidecar, and its size
  # as the listing saw it (NA when the listing saw no such file), looked up
  # for all sidecars at once.
  data_path <- sub("\\.folvex\\.rds$", ".rds", files)
  seen <- list(name = basename(data_path),
               size = unname(sizes[match(data_path, names(sizes))]))
  # Sidecars are read and turned into rows a chunk at a time, so that only
  # one chunk's contents are held at once: the cost of the scan stays
  # proportional to the number of sidecars.
  chunks <- split(seq_along(files), (seq_along(files) - 1L) %/% 2000L)
  bar <- length(files) >= 2000L && interactive()
  env <- environment()
  if (bar) {
    cli::cli_progress_bar("Reading sidecars", total = length(files), .envir = env)
  }
  frames <- lapply(chunks, function(rows) {
    read <- read_sidecars(files[rows])
    if (bar) cli::cli_progress_update(inc = length(rows), .envir = env)
    catalog_frame(files[rows], read$content, read$problem, root,
                  lapply(seen, `[`, rows))
  })
  if (bar) cli::cli_progress_done(.envir = env)
  if (!length(frames)) {
    return(catalog_frame(character(), list(), character(), root))
  }
  bind_catalogs(frames)
}

# Catalog frames stacked, column by column.
bind_catalogs <- function(frames) {
  if (length(frames) == 1L) return(frames[[1L]])
  columns <- lapply(names(frames[[1L]]), function(name) {
    do.call(c, unname(lapply(frames, `[[`, name)))
  })
  names(columns) <- names(frames[[1L]])
  n <- sum(vapply(frames, nrow, 0L))
  structure(columns, class = "data.frame", row.names = .set_row_names(n))
}

order_rows <- function(catalog, rows) {
  columns <- lapply(catalog, `[`, rows)
  structure(columns, class = "data.frame", row.names = .set_row_names(length(rows)))
}

# Every sidecar in the directories `under` (paths relative to `dir`, "" for
# dir itself) and, when `recursive`, in their subdirectories, sorted as
# list.files() sorts them; hidden entries (temporary files of a save among
# them) are left out, as list.files() leaves them. The tree is listed one
# directory at a time, and only entries that are not named as sidecars are
# looked at with file.info(): that tells the directories to go into and
# gives the size of every data file, which the catalog compares with the
# size its sidecar saved. A sidecar is known by its name alone; one that
# turns out to be a directory fails to read and the catalog looks inside it.
find_sidecars <- function(dir, under, recursive) {
  sidecars <- character()
  sizes <- list()
  level <- under
  while (length(level)) {
    listed <- lapply(file.path(dir, level), list.files)
    entry_names <- as.character(unlist(listed))
    prefix <- ifelse(nzchar(level), paste0(level, "/"), "")
    entries <- paste0(rep(prefix, lengths(listed)), entry_names)
    named <- is_sidecar_name(entries) & !startsWith(entry_names, temp_prefix)
    sidecars <- c(sidecars, entries[named])
    others <- entries[!named]
    info <- file.info(file.path(dir, others), extra_cols = FALSE)
    is_dir <- info$isdir %in% TRUE
    sizes[[length(sizes) + 1L]] <- stats::setNames(info$size[!is_dir],
                                                   file.path(dir, others[!is_dir]))
    level <- if (recursive) others[is_dir] else character()
  }
  list(sidecars = file.path(dir, sort(sidecars)),
       sizes = unlist(sizes) %||% numeric())
}

# ---- Internal helpers -----------------------------------------------------

sidecar_format <- "tolvane-sidecar"
sidecar_version <- 1L
temp_prefix <- ".tolvane-tmp-"

is_sidecar_name <- function(path) grepl("\\.folvex\\.rds$", path)

check_path <- function(path, arg) {
  if (!is.character(path) || length(path) != 1L || is.na(path) || !nzchar(path)) {
    stop_arg(arg, "a single non-empty string", path)
  }
  path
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

# The lock file of a dataset: hidden, beside its sidecar, and never removed
# (removing a lock file that another process may be opening is a race).
lock_path <- function(sidecar) {
  file.path(dirname(sidecar), paste0(".", basename(sidecar), ".lock"))
}

lock_dataset <- function(sidecar) {
  filelock::lock(lock_path(sidecar), exclusive = TRUE)
}

# Writes object to a new temporary file in target's directory and returns the
# file's path; a failed write removes it.
# A complete temporary file beside target, written by write(tmp), and
# removed again when write() fails.
write_temp <- function(target, write) {
  tmp <- tempfile(temp_prefix, tmpdir = dirname(target))
  done <- FALSE
  on.exit(if (!done) unlink(tmp, force = TRUE), add = TRUE)
  write(tmp)
  done <- TRUE
  tmp
}

write_rds_temp <- function(object, target, ...) {
  write_temp(target, function(tmp) saveRDS(object, tmp, ...))
}

rename_over <- function(tmp, target) {
  if (!file.rename(tmp, target)) {
    stop(sprintf("could not replace %s by the file just written",
                 encodeString(target, quote = "\"")), call. = FALSE)
  }
}

# Writes target through a temporary file, written by write(tmp), renamed
# over it.
write_atomic <- function(target, write) {
  tmp <- write_temp(target, write)
  on.exit(unlink(tmp), add = TRUE)
  rename_over(tmp, target)
}

write_rds_atomic <- function(object, target, ...) {
  write_atomic(target, function(tmp) saveRDS(object, tmp, ...))
}

sidecar_content <- function(record, log, data_file, data_size) {
  list(format = sidecar_format, version = sidecar_version, record = record,
       log = log, data_file = data_file, data_size = data_size)
}

# The content of a sidecar, or a string saying why it is not a usable one.
# Only the failing case looks further (directory, permission), so that a scan
# of good sidecars pays for readRDS() and a few checks alone.
read_sidecar <- function(sidecar) {
  content <- tryCatch(readRDS(sidecar), error = function(e) e,
                      warning = function(w) w)
  if (inherits(content, "condition")) return(unreadable_reason(sidecar, content))
  sidecar_problem(content) %||% content
}

`%||%` <- function(a, b) if (is.null(a)) b else a

unreadable_reason <- function(sidecar, cnd) {
  if (dir.exists(sidecar)) return("it is a directory, not a sidecar file")
  if (!file.exists(sidecar)) return("the sidecar does not exist")
  if (file.access(sidecar, 4L) != 0L) return("the sidecar cannot be read (no read permission)")
  size <- file.size(sidecar)
  if (!is.na(size) && size == 0) return("the sidecar is empty")
  msg <- gsub("\\s+", " ", conditionMessage(cnd))
  sprintf("the sidecar is not a complete RDS file (%s)", msg)
}

# NULL for a sound sidecar's content, otherwise what is wrong with it.
sidecar_problem <- function(content) {
  fmt <- if (is.list(content) && !is.object(content)) content[["format"]]
  if (length(fmt) != 1L || !is.atomic(fmt) || !fmt %in% sidecar_format) {
    return(sprintf("the file is not a Tolvane sidecar: it holds %s",
                   describe_value(content)))
  }
  version <- content[["version"]]
  if (length(version) != 1L || !is.atomic(version) || !version %in% sidecar_version) {
    return(sprintf("the sidecar has version %s, which this version of Tolvane cannot read",
                   format(content[["version"]])))
  }
  record <- content[["record"]]
  if (!is.list(record) || !validate_folvex(record)) {
    return(sprintf("the sidecar's record is not a folvex record: %s",
                   describe_non_record(record)))
  }
  log <- content[["log"]]
  if (!is.list(log) || is.object(log)) {
    return(sprintf("the sidecar's log is not a list of entries: it is %s",
                   describe_value(log)))
  }
  file <- content[["data_file"]]
  if (!is.character(file) || length(file) != 1L || is.na(file)) {
    return("the sidecar does not name its data file")
  }
  NULL
}

read_sidecar_or_stop <- function(sidecar) {
  content <- read_sidecar(sidecar)
  if (is.character(content)) {
    stop(sprintf("cannot read the record of %s: %s",
                 encodeString(sidecar, quote = "\""), content), call. = FALSE)
  }
  content
}

read_data_file <- function(path) {
  if (!file.exists(path)) {
    stop(sprintf("`path` names no file: %s", encodeString(path, quote = "\"")),
         call. = FALSE)
  }
  readRDS(path)
}

# Reads every sidecar: a list of contents (NULL for a bad one) and a
# character vector of problems (NA for a good one). A scan of good sidecars
# costs little more than readRDS() of each: one condition handler covers the
# whole loop (a file that fails is noted and the scan resumes after it), and
# the contents are checked column by column afterwards.
read_sidecars <- function(files) {
  n <- length(files)
  content <- vector("list", n)
  problem <- rep(NA_character_, n)
  i <- 0L
  while (i < n) {
    failed <- tryCatch({
      while (i < n) {
        i <- i + 1L
        content[i] <- list(readRDS(files[[i]]))
      }
      NULL
    }, error = function(e) e, warning = function(w) w)
    if (!is.null(failed)) {
      content[i] <- list(NULL)
      problem[[i]] <- unreadable_reason(files[[i]], failed)
    }
  }
  list(content = content, problem = problem)
}

# The parts of many sidecars' contents, taken a column at a time. Contents
# laid out as save_dataset() writes them (six parts in a fixed order) are
# split in one pass over all of them; any other is looked into part by part.
# `sound` tells which contents sidecar_problem() finds nothing wrong with.
sidecar_parts <- function(content) {
  parts <- c("format", "version", "record", "log", "data_file", "data_size")
  m <- length(content)
  is_plain_list <- function(x) {
    out <- vapply(x, is.list, NA)
    out[out] <- !vapply(x[out], is.object, NA)
    out
  }
  sound <- is_plain_list(content)
  laid_out <- sound & lengths(content) == length(parts)
  flat <- unlist(content[laid_out], recursive = FALSE)
  block <- matrix(names(flat) %||% character(), nrow = length(parts))
  same <- colSums(block == parts, na.rm = TRUE) == length(parts)
  laid_out[laid_out] <- same
  first <- (which(same) - 1L) * length(parts)
  others <- which(sound & !laid_out)
  part <- function(name) {
    out <- vector("list", m)
    out[laid_out] <- flat[first + match(name, parts)]
    out[others] <- lapply(content[others], `[[`, name)
    out
  }
  scalar_in <- function(values, allowed) {
    good <- lengths(values) == 1L
    good[good] <- unlist(values[good], use.names = FALSE) %in% allowed
    good
  }
  sound <- sound & scalar_in(part("format"), sidecar_format)
  sound <- sound & scalar_in(part("version"), sidecar_version)
  records <- part("record")
  rec <- record_layout(records, sound)
  sound <- sound & rec$valid
  logs <- part("log")
  sound <- sound & is_plain_list(logs)
  data_file <- part("data_file")
  one_file <- lengths(data_file) == 1L
  names_given <- unlist(data_file[one_file], use.names = FALSE)
  one_file[one_file] <- if (is.character(names_given)) {
    !is.na(names_given)
  } else {
    vapply(data_file[one_file], function(f) is.character(f) && !is.na(f), NA)
  }
  sound <- sound & one_file
  list(sound = sound, records = records, rec = rec, logs = logs,
       data_file = data_file, data_size = part("data_size"))
}

# Records (those marked in `use`) whose first 18 fields are the standard
# ones in order, as build_folvex() lays them out, are split into columns in
# one pass; `valid` marks records that pass validate_folvex(), asked only of
# the others.
record_layout <- function(records, use) {
  fields <- folvex_field_names()
  m <- length(records)
  use <- use & vapply(records, is.list, NA)
  std <- use & lengths(records) >= length(fields)
  flat <- unlist(records[std], recursive = FALSE)
  owner <- rep.int(which(std), lengths(records[std]))
  starts <- c(0L, cumsum(lengths(records[std])))[seq_len(sum(std))]
  nm <- names(flat) %||% character(length(flat))
  fits <- rep(TRUE, length(starts))
  for (k in seq_along(fields)) fits <- fits & nm[starts + k] %in% fields[[k]]
  std[std] <- fits
  starts <- starts[fits]
  valid <- std
  rest <- which(use & !std)
  valid[rest] <- vapply(records[rest], validate_folvex, NA)
  list(valid = valid, std = std, flat = flat, starts = starts, names = nm,
       owner = owner)
}

catalog_frame <- function(files, content, problem, dir,
                          seen = list(name = rep(NA_character_, length(files)),
                                      size = rep(NA_real_, length(files)))) {
  n <- length(files)
  read <- which(is.na(problem))
  parts <- sidecar_parts(content[read])
  for (k in which(!parts$sound)) {
    problem[[read[k]]] <- sidecar_problem(content[[read[k]]]) %||%
      "the file is not a usable sidecar"
  }
  keep <- parts$sound
  ok <- read[keep]
  m <- length(ok)
  records <- parts$records[keep]
  logs <- parts$logs[keep]
  std <- parts$rec$std[keep]
  # positions of the standard records among those laid out in the usual way
  std_at <- cumsum(parts$rec$std)[keep][std]
  fields <- folvex_field_names()
  list_fields <- c("lineage", "children", "rds_children")

  # Columns are filled for the sound rows and NA elsewhere.
  fill <- function(values, empty) {
    if (m == n) return(values)
    out <- rep(empty, n)
    out[ok] <- values
    out
  }
  all_std <- m > 0L && all(std)
  field <- function(name) {
    if (all_std) return(parts$rec$flat[parts$rec$starts[std_at] + match(name, fields)])
    out <- vector("list", m)
    out[std] <- parts$rec$flat[parts$rec$starts[std_at] + match(name, fields)]
    out[!std] <- lapply(records[!std], `[[`, name)
    out
  }
  # a field that holds one value in every record is taken in one pass;
  # otherwise each value that is not a single string gives NA
  string_values <- function(values) {
    flat <- unlist(values, use.names = FALSE)
    if (is.atomic(flat) && length(flat) == length(values)) return(as.character(flat))
    vapply(values, function(v) {
      if (is.atomic(v) && length(v) == 1L) as.character(v) else NA_character_
    }, "")
  }
  columns <- list(sidecar = files)
  for (name in fields) {
    values <- field(name)
    columns[[name]] <- if (name %in% list_fields) {
      plain <- vapply(values, is.character, NA)
      values[!plain] <- lapply(values[!plain], function(v) {
        if (is.atomic(v)) as.character(v) else character()
      })
      fill(unname(values), list(NULL))
    } else {
      fill(string_values(values), NA_character_)
    }
  }
  # every parent by the rule of record_parents(): a merged record (one with
  # parent_ids) goes through it; any other names its parent in parent_id
  parents <- rds_parents <- rep(list(character()), m)
  single <- columns$parent_id[ok]
  has_one <- !is.na(single)
  parents[has_one] <- as.list(single[has_one])
  rds_parents[has_one] <- as.list(columns$rds_parent[ok][has_one])
  merged <- which(!std)[vapply(records[!std], function(r) !is.null(r[["parent_ids"]]), NA)]
  # standard records holding parent_ids among their extra fields
  with_ids <- unique(parts$rec$owner[parts$rec$names == "parent_ids"])
  with_ids <- match(with_ids[parts$rec$std[with_ids]], which(keep), nomatch = 0L)
  merged <- sort(c(merged, with_ids[with_ids > 0L]))
  for (k in merged) {
    p <- record_parents(records[[k]])
    parents[[k]] <- p$parent_id
    rds_parents[[k]] <- p$rds_parent
  }
  columns$parents <- fill(parents, list(NULL))
  columns$rds_parents <- fill(rds_parents, list(NULL))

  data_name <- as.character(unlist(parts$data_file[keep], use.names = FALSE))
  data_file <- file.path(dirname(files[ok]), data_name)
  # The sizes seen while listing the tree were taken before the sidecars were
  # read: a data file that looks missing or changed, or that the sidecar
  # names otherwise than save_dataset() does, is looked at again now that its
  # sidecar has been read.
  size <- seen$size[ok]
  size[is.na(seen$name[ok]) | data_name != seen$name[ok]] <- NA_real_
  saved <- parts$data_size[keep]
  numeric_size <- lengths(saved) == 1L & vapply(saved, is.numeric, NA)
  saved_size <- rep(NA_real_, m)
  saved_size[numeric_size] <- as.double(unlist(saved[numeric_size], use.names = FALSE))
  again <- is.na(size) | (!is.na(saved_size) & size != saved_size)
  size[again] <- file.size(data_file[again])
  columns$data_file <- fill(data_file, NA_character_)
  columns$data_exists <- fill(!is.na(size), NA)

  n_entries <- lengths(logs)
  columns$n_log_entries <- fill(n_entries, NA_integer_)
  # the last entry of every non-empty log, in one pass over all entries
  has <- which(n_entries > 0L)
  last <- vector("list", m)
  last[has] <- unlist(logs[has], recursive = FALSE)[cumsum(n_entries[has])]
  entry <- which(vapply(last, is.list, NA))
  entry_value <- function(name, test, cast, empty) {
    values <- lapply(last[entry], `[[`, name)
    good <- lengths(values) == 1L & vapply(values, test, NA)
    out <- rep(empty, m)
    out[entry[good]] <- cast(unlist(values[good], use.names = FALSE))
    fill(out, empty)
  }
  columns$last_step <- entry_value("step", is.character, as.character, NA_character_)
  columns$last_n_cells <- entry_value("n_cells", is.numeric, as.integer, NA_integer_)
  columns$last_n_genes <- entry_value("n_genes", is.numeric, as.integer, NA_integer_)

  missing_data <- is.na(size)
  problem[ok[missing_data]] <- "the data file beside the sidecar is missing"
  changed <- !missing_data & !is.na(saved_size) & size != saved_size
  problem[ok[changed]] <- sprintf(paste0(
    "the data file is not the one saved with this sidecar ",
    "(%.0f bytes, saved as %.0f)"), size[changed], saved_size[changed])
  columns$problem <- problem
  columns$root <- rep(dir, n)
  structure(columns, class = "data.frame", row.names = .set_row_names(n))
}

# Where a location in a record points: NA stays NA, an absolute location (or
# one starting with ~) is used as it is, a relative one is taken relative to
# root (the project directory). Every lineage tool resolves locations here.
resolve_location <- function(location, root) {
  location <- as.character(location)
  root <- rep_len(as.character(root), length(location))
  absolute <- grepl("^(~|/|\\\\|[A-Za-z]:)", location)
  relative <- !is.na(location) & !absolute & !is.na(root)
  out <- location
  out[!is.na(location) & absolute] <- path.expand(location[!is.na(location) & absolute])
  out[relative] <- file.path(root[relative], location[relative])
  out
}
