#' Save a dataset with its record beside it
#'
#' `save_dataset()` writes a dataset object (a SingleCellExperiment or other
#' SummarizedExperiment, or a Seurat object, that holds a folvex record) to
#' `path`, and beside it a small *sidecar* file that holds the object's
#' record and processing log, so that they can be read, listed and updated
#' without reading the data. It then registers the dataset as a child in
#' its saved parents.
#'
#' @section Formats:
#' The data file is an RDS file (gzip-compressed, as [saveRDS()] writes it)
#' unless `format = "qs2"` is given or `path` ends in `.qs2`: then it is
#' written with the qs2 package (zstd compression, several threads with
#' `nthreads`), which saves and reads large objects many times faster at
#' about the same size. qs2 is a suggested package; asking for it when it is
#' not installed is an error that says how to install it. A qs2 file's name
#' must end in `.qs2`, and an RDS file's must not, so that the name never
#' misleads [readRDS()]. [read_dataset()] reads either format; the sidecar
#' records which one the data file has.
#'
#' Options of the writer go in `...`: `compress` (`TRUE` or `"gzip"`, the
#' default, or `FALSE`) and `version` for RDS, as for [saveRDS()];
#' `compress_level` and `nthreads` for qs2, as for `qs2::qs_save()`. qs2
#' compresses and decompresses with `getOption("Tolvane.nthreads", 4)`
#' threads unless `nthreads` is given; its checksum is verified on reading.
#'
#' @section The sidecar:
#' The sidecar of `dir/name.rds` (or `.RDS`, `.Rds`, or of `dir/name`) is
#' `dir/name.folvex.rds`; any other data file gets `.folvex.rds` appended
#' (`dir/name.qs2` gives `dir/name.qs2.folvex.rds`). [sidecar_path()]
#' applies this rule. Because `name`, `name.rds` and `name.RDS` would share
#' one sidecar, a sidecar belongs to the data file it names, and a save
#' refuses to take over a sidecar that names another data file: the
#' other dataset stays as it is, and the error says which file owns the
#' sidecar. A file with a sidecar's name that is not a usable sidecar is
#' never overwritten either.
#'
#' The sidecar is an RDS file of a list, in this order: `format`
#' (`"tolvane-sidecar"`), `version` (`3L`), `record`, `log`, `data_file`
#' (the data file's name, which lives in the sidecar's directory),
#' `data_size` (its size in bytes when it was saved), `data_format`
#' (`"rds"` or `"qs2"`), `data_class` (the container's class, e.g.
#' `"SingleCellExperiment"` or `"Seurat"`), `time_zone` (the saving
#' session's [Sys.timezone()], `NA` when unknown), `utc_offset` (its
#' offset from UTC at the save, e.g. `"+0100"`), so that a reader outside R
#' can place the record's and log's local clock times, `data_checksum` (16
#' hexadecimal digits, taken from the file written: for RDS the xxhash64 of
#' the data file's bytes, for qs2 the xxhash64 of its 24-byte header, which
#' holds qs2's own hash of the rest, checked by qs2 before it reads
#' anything) and `data_time` (when the data file was written, UTC).
#'
#' The file is uncompressed, and its serialization is followed by 24 bytes
#' that [readRDS()] never reaches: `"TLVXXH64"`, the serialization's length
#' (8 bytes, little-endian) and its xxhash64 (8 bytes). Every reader checks
#' them before it unserializes anything, since R's unserialize() can crash
#' on damaged bytes; a damaged sidecar is an error of class
#' `tolvane_error_sidecar` for the readers and a problem row in the
#' catalog. Sidecars of versions 1 and 2 (gzip-compressed, without that
#' checksum) are still read once their gzip CRC and length check out,
#' version 1 (the first six parts) as RDS data of an unknown class and time
#' zone; an update rewrites them as version 3, with the data's checksum
#' unknown until the next save.
#'
#' Last comes `generation`, the count of the sidecar's writes (see "Stale
#' objects"); a sidecar written before it was kept reads as generation 0.
#'
#' @section Writing safely:
#' Both files are written to a temporary file in the target's directory
#' (named `.tolvane-tmp-*`, which the catalog never lists) and checked
#' before anything is replaced: the writer and the closing of the file must
#' report no error, the file's size must be the number of bytes written (for
#' a gzip file, its trailer must record the full length), and the sidecar is
#' read back and compared with what was meant. Only then is each renamed
#' over its target, the data file first and the sidecar after it. A data
#' file that is a symbolic link is written through: the file it leads to is
#' replaced and the link stays. A link that leads to the data file of
#' another saved dataset (another name, or another id) is refused with an
#' error of class `tolvane_error_argument`, as is a move between two names
#' of one file: the save would replace that dataset's data, and the move
#' would then delete it. Files are compared as what they are, with every
#' link resolved ([normalizePath()]).
#'
#' @section The journal, and what a save promises:
#' A save changes several files: its data file and sidecar, the files of
#' the place a moving dataset leaves, and its parents' sidecars. Before its
#' first rename it writes its intent into a *journal*: a small text file in
#' the project's `.tolvane/journal/` (or, outside a project, in the hidden
#' directory `.tolvane-journal/` beside the data file), written and checked
#' like the sidecar. The journal names the data file, the sidecar and their
#' temporary files, the new data file's size and time, the checksums (MD5)
#' of the old and the new sidecar, the place a moving dataset leaves, and
#' the parents to register it in; its last line is a checksum of the
#' others. The old data file is kept under a second, hidden name until the
#' new sidecar is in place. When every step is done the journal is deleted.
#' While the save runs it holds the journal's lock (`<name>.lock` beside
#' it).
#'
#' The next `save_dataset()`, [read_dataset()], [read_folvex()] or
#' [folvex_catalog()] in that project (or directory) finds a journal whose
#' save is no longer running and finishes it: a save killed after its
#' journal was written is completed (the renames it lacks are made, the old
#' files of a move removed, the dataset registered in its parents), and one
#' that cannot be completed (its temporary files are gone) is undone. So a
#' kill, a full disk or a failure at any moment leaves the old files or the
#' new ones, or a journal that the next command completes; it never leaves a
#' saved child unregistered, two datasets with one id after a move, or a
#' data file beside the sidecar of another save. A journal that cannot be
#' finished yet (its parent's disk still full) stays, with a warning that
#' says why; a damaged one is never acted on, and a warning names it.
#'
#' A failure is never reported as success. A save whose rename fails is an
#' error of class `tolvane_error_file` that says which files are in place:
#' the save is undone and the old data file and sidecar are back (or, for a
#' first save, nothing was saved); or, when even the undoing failed, the new
#' data file stands beside the old sidecar, and the error names the journal
#' that the next command uses to finish or undo the save. A registration
#' that cannot be written (a full disk) is an error of class
#' `tolvane_error_file` that says that the dataset was saved and the parent
#' not yet, and leaves the journal to finish the registration. A save killed
#' before its journal was written can leave hidden temporary files behind,
#' which can be deleted.
#'
#' Against a loss of power nothing more is promised than the file system
#' gives: R cannot flush a file or a directory to the disk (there is no
#' `fsync()`), so the renamed files may still be in the operating system's
#' cache when the power goes. On a journalling file system (ext4 in its
#' default mode, XFS, APFS) a rename is not written before the data it
#' renames, so after a power loss one finds the old files or the new ones,
#' but a save that returned just before it may be lost.
#'
#' The save holds the dataset's lock (see [update_folvex()]) so that
#' concurrent saves and updates of the same dataset do not interleave.
#'
#' @section What a save keeps:
#' A save does not drop children that were registered in the saved dataset
#' since the object was read or saved (by [update_folvex()], or by the save
#' of a child): the record written holds the children of `x`'s record
#' followed by those registered in the sidecar that `x`'s record lacks (the
#' union, in that order). The returned object's record is the one written.
#' To remove a child, use [update_folvex()]. Likewise a parent's location
#' that `x`'s record lacks and that was filled in the sidecar since (the
#' parent was saved after `x`, see "Order of saving") is kept.
#'
#' @section Stale objects:
#' A stale object never undoes a change made on disk. Every write of a
#' sidecar (a save, an update, a registration, a repair) counts one more
#' `generation`, and an object returned by `save_dataset()` or
#' [read_dataset()] carries the generation and the record and log it was
#' saved or read as (an attribute of the container's list that holds them,
#' `metadata(x)` or the Seurat object's `misc` slot, which follows the
#' object through subsets and [logged()] steps; the record itself keeps its
#' layout). When the sidecar to be replaced is of a later generation and a
#' field of its record or its log differs from what `x` was read as (an
#' [update_folvex()] or [update_processing_log()] since), the save is
#' refused with an error of class `tolvane_error_record` (and
#' `tolvane_stale`) that names those fields (its `fields`) and leaves both
#' files as they were: read the dataset again and apply the changes to it,
#' or pass `overwrite = TRUE` to replace the saved record and log
#' knowingly. Registered children and filled parent locations are kept
#' either way. An object whose record was built anew, or was derived or
#' merged into another id, carries no generation: its save replaces the
#' saved dataset, as before.
#'
#' @section Order of saving:
#' Children and parents may be saved in any order inside a project. A child
#' saved while its parent is not saved (or not where the child's record
#' says) leaves a small note in the project's `.tolvane/waiting`; the
#' parent's save registers every such child that still names it, and fills
#' the child's empty `rds_parent` (or its entry of a merged record's
#' parents) with the parent's location, each under the child's lock with
#' the checked write. Links that a note cannot mend (a child saved before
#' the project existed, say) are mended by [repair_lineage()].
#'
#' @section Locations:
#' `save_dataset()` sets the record's `rds_self` to a location that the
#' package can resolve from anywhere:
#' * inside a project directory (the nearest directory holding the
#'   project's hidden directory `.tolvane`, which [use_project()] creates,
#'   or below one), relative to that directory, from the first save, so
#'   that the whole project can be moved or copied;
#' * anywhere else, the absolute path.
#'
#' Locations in records (`rds_self`, `rds_parent`, `rds_parents`,
#' `rds_children`) are resolved by one rule: an absolute location (or one
#' starting with `~`) names that file; a relative one is relative to the
#' project directory, or, outside a project, to the working directory (as
#' relative locations were stored before this rule). When a save looks for
#' the dataset's earlier file or for its parents, a relative location is
#' also looked for in the project of the working directory and in the
#' working directory, so that a dataset of a project saved outside it is
#' still found (and a second dataset with its id refused) when the session
#' works in that project.
#'
#' @section Registration and identity:
#' When the record names a parent (or several, see [folvex_parents()]) and
#' a saved parent's sidecar is at the parent's recorded location, the save
#' registers the dataset there as a child ([register_child()]), under the
#' parent's lock; a child that is already registered at the same location
#' is not written again. The save's own lock is released before, so that a
#' parent and a child saved at the same moment never wait for each other.
#' A parent that cannot take the child (its sidecar unreadable, or holding
#' another id) gives a warning; the dataset is saved all the same. A parent
#' whose sidecar cannot be written or locked is an error, and the journal
#' registers the child later (see "The journal, and what a save
#' promises"). Use `register = FALSE` to leave the parents alone.
#'
#' A copy of a saved dataset carries its record, `object_id` included.
#' When the record's `rds_self` names another file whose sidecar holds the
#' same `object_id`, a save under a new path is refused, naming that file:
#' give the copy its own id ([derive_folvex()], or `object_id` of
#' `logged()`), or pass `move = TRUE` to say that the dataset moves, which
#' deletes the old data file and sidecar once the new ones are in place
#' (and registers the new location in the parents); the journal makes the
#' move complete or undone as a whole. Children saved before
#' the move still name the old location as their `rds_parent`, which
#' [check_lineage()] reports; mend them with [update_folvex()].
#' Saving to the same path again is always allowed; saving another dataset
#' (another `object_id`) over a saved one replaces it.
#'
#' @param x A container holding a folvex record (see [folvex()]).
#' @param path Where to save it: a single string, the data file's path
#'   (ending in `.rds`, or `.qs2` for qs2).
#' @param format `"rds"` or `"qs2"`; by default `"qs2"` when `path` ends in
#'   `.qs2` and `"rds"` otherwise.
#' @param register `TRUE` (the default) to register the dataset as a child
#'   in its saved parents, `FALSE` to leave them alone.
#' @param move `TRUE` when the dataset moves from the file its `rds_self`
#'   names to `path` (see "Registration and identity").
#' @param overwrite `TRUE` to replace a saved dataset that was changed on
#'   disk since `x` was read or saved (see "Stale objects"); `FALSE` (the
#'   default) refuses.
#' @param ... Options of the writer (see "Formats").
#'
#' @return `save_dataset()`: `x` with the record written into its sidecar,
#'   invisibly.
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
#'
#'   # a subset saved beside it is registered in the saved parent
#'   sub <- pbmc[, 1:20]
#'   folvex(sub) <- derive_folvex(folvex(pbmc), "spleen_m12_sub",
#'                                file.path(dir, "spleen_m12_sub.rds"))
#'   sub <- save_dataset(sub, file.path(dir, "spleen_m12_sub.rds"))
#'   read_folvex(path)$children
#'
#'   if (requireNamespace("qs2", quietly = TRUE)) {
#'     save_dataset(sub, file.path(dir, "fast.qs2"), move = TRUE)
#'     read_folvex(file.path(dir, "fast.qs2"))$rds_self
#'   }
#' }
save_dataset <- function(x, path, format = c("rds", "qs2"), register = TRUE,
                         move = FALSE, overwrite = FALSE, ...) {
  record <- saved_record(x)
  log <- processing_log(x)
  check_data_path(path)
  format <- data_format_for(path, if (missing(format)) NULL else format)
  check_flag(register, "register")
  check_flag(move, "move")
  check_flag(overwrite, "overwrite")
  writer <- data_writer(format, list(...))
  sidecar <- sidecar_path(path)
  near <- dirname(absolute_path(path))
  finish_journals(near)
  check_own_file(path, sidecar, record$object_id)
  moved_from <- same_id_elsewhere(record, path, move)
  old_record <- record
  record$rds_self <- stored_location(path)

  if (!is.null(moved_from) && !same_file(sidecar_path(moved_from$path), sidecar)) {
    # The old dataset stays locked through the move, and is read again
    # under its lock: a child registered there before is carried over, and
    # one registered after finds it gone (and says so) instead of being lost
    # with the old sidecar.
    old_lock <- lock_dataset(sidecar_path(moved_from$path))
    on.exit(unlock_dataset(old_lock), add = TRUE)
    moved_from <- same_id_elsewhere(old_record, path, move)
  }
  if (!is.null(moved_from)) {
    check_not_stale(x, record, read_sidecar_or_stop(sidecar_path(moved_from$path)),
                    sidecar_path(moved_from$path), overwrite)
  }
  if (!is.null(moved_from)) record <- keep_saved_children(record, moved_from$record)
  parents <- if (register) parent_targets(record, near) else list()
  written <- save_locked(x, record, log, path, sidecar, format, writer,
                         moved_from$path, parents, overwrite)
  # from here on the journal holds what is left to do: a failure leaves it
  # for the next command
  on.exit(leave_journal(written$journal), add = TRUE)
  remove_moved(written$plan)
  if (exists("old_lock", inherits = FALSE)) unlock_dataset(old_lock)
  register_saved(written$plan, written$journal$path)
  end_journal(written$journal)
  # the order of saving does not matter: children saved before this dataset
  # are registered in it now, and a parent not saved yet will find this one
  if (register) register_waiting(written$record, path)
  invisible(written$x)
}

# The record of a container about to be saved: it must hold one, with an
# id a file can be named by.
saved_record <- function(x) {
  if (is.list(x) && !is.object(x)) {
    abort("argument", paste0(
      "`x` must be a container that holds a folvex record (a ",
      "SummarizedExperiment or a Seurat object), not a plain list; a list ",
      "cannot carry the record the way the accessors folvex() and ",
      "processing_log() keep it, so save it with saveRDS()"),
      data = list(arg = "x"))
  }
  record <- folvex(x)
  if (is.null(record)) {
    abort("record", paste0("`x` holds no folvex record; give it one with ",
                           "`folvex(x) <- build_folvex(...)` before saving"))
  }
  check_saved_id(record, "`folvex(x)`")
  record
}

# The save itself, under the dataset's lock (released on return): both
# files are written and checked, the journal written, and the files put in
# place. The journal is returned still held, for the steps that follow.
save_locked <- function(x, record, log, path, sidecar, format, writer,
                        moved_from, parents, overwrite = FALSE) {
  lock <- lock_dataset(sidecar)
  on.exit(unlock_dataset(lock), add = TRUE)
  saved <- saved_sidecar_for(path, sidecar)
  generation <- check_not_stale(x, record, saved, sidecar, overwrite)
  if (!is.null(saved) && identical(saved$record$object_id, record$object_id)) {
    record <- keep_saved_children(record, saved$record)
    record <- keep_filled_parents(record, saved$record)
  }
  folvex(x) <- record
  x <- carry_generation(x, NULL)
  # Both temporary files are complete and checked before either is renamed,
  # so that the two renames follow each other as closely as they can.
  data_tmp <- write_temp(path, writer(x))
  keep_temp <- FALSE
  on.exit(if (!keep_temp) unlink(data_tmp), add = TRUE)
  content <- do.call(sidecar_content, c(
    list(record, log, basename(path), file.size(data_tmp), data_format = format,
         data_class = class(x)[1L], generation = generation),
    data_identity(data_tmp, format)))
  sidecar_tmp <- write_temp(sidecar, sidecar_writer(content))
  on.exit(if (!keep_temp) unlink(sidecar_tmp), add = TRUE)
  plan <- save_plan(path, sidecar, data_tmp, sidecar_tmp, record$object_id,
                    moved_from, parents)
  journal <- begin_journal(dirname(plan$path), plan)
  handed <- FALSE
  on.exit(if (!handed) leave_journal(journal), add = TRUE)
  put <- put_save_files(plan)
  if (put$state != "new") {
    # undone, the old files back in place; or, when even that failed, the
    # journal and the new sidecar's temporary file stay to finish it
    keep_temp <- put$state == "mixed"
    if (keep_temp) leave_journal(journal) else end_journal(journal)
    abort("file", save_failed_message(plan, put, journal$path),
          data = list(path = plan$sidecar))
  }
  handed <- TRUE
  list(x = carry_generation(x, content), record = record, plan = plan,
       journal = journal)
}

save_failed_message <- function(plan, put, journal) {
  what <- if (identical(plan$sidecar_old, "")) "nothing was saved" else
    "the save is undone: the old data file and sidecar are in place"
  if (put$state == "mixed") {
    what <- sprintf(paste0(
      "the new data file is in place, but the old data file could not be ",
      "put back beside the old sidecar either; the journal %s keeps what ",
      "is needed, and the next save, read or catalog here finishes the ",
      "save or undoes it"), shown_path(journal))
  }
  sprintf("could not save %s: %s; %s", shown_path(plan$path), put$why, what)
}

# The plan of a save as its journal keeps it, every value a string and
# every path absolute: the data file (the file a link at `path` leads to),
# its temporary file with the size and time it has (which a rename keeps),
# whether an old data file is there and the name it is kept under until
# the new sidecar is in place, the sidecar with the checksums (MD5) of its
# old and new bytes ("" for none), where a moving dataset comes from, and
# the parents to register it in.
save_plan <- function(path, sidecar, data_tmp, sidecar_tmp, id, moved_from,
                      parents) {
  data <- absolute_path(attr(data_tmp, "target"))
  info <- file.info(data_tmp, extra_cols = FALSE)
  list(action = "save", object_id = id, path = absolute_path(path), data = data,
       data_tmp = absolute_path(data_tmp),
       data_size = format(info$size, scientific = FALSE),
       data_mtime = sprintf("%.17g", unclass(info$mtime)),
       data_old = as.character(file.exists(data)),
       backup = file.path(dirname(data), sub(temp_prefix, paste0(temp_prefix, "old-"),
                                             basename(data_tmp), fixed = TRUE)),
       sidecar = absolute_path(sidecar), sidecar_tmp = absolute_path(sidecar_tmp),
       sidecar_old = file_md5(sidecar), sidecar_new = file_md5(sidecar_tmp),
       moved_from = if (is.null(moved_from)) "" else absolute_path(moved_from),
       parent_path = as.character(parents$path), parent_id = as.character(parents$id))
}

save_plan_parts <- c("action", "object_id", "path", "data", "data_tmp", "data_size",
                     "data_mtime", "data_old", "backup", "sidecar", "sidecar_tmp",
                     "sidecar_old", "sidecar_new", "moved_from")

file_md5 <- function(file) {
  if (!file.exists(file) || dir.exists(file)) return("")
  sum <- unname(tools::md5sum(file))
  if (is.na(sum)) "" else sum
}

# Whether `file` is the new data file of the plan: its temporary file has
# been renamed (it is gone), and `file` has the size and time that it had.
is_new_data <- function(file, plan) {
  if (file.exists(plan$data_tmp)) return(FALSE)
  info <- file.info(file, extra_cols = FALSE)
  !is.na(info$size) && format(info$size, scientific = FALSE) == plan$data_size &&
    sprintf("%.17g", unclass(info$mtime)) == plan$data_mtime
}

# Puts the files of a save in place, from wherever a save of this plan
# stopped; the caller holds the dataset's lock. The old data file is kept
# under a second name (a hard link, or a rename where the file system has
# none) until the new sidecar is in place, so that a failing second rename
# can be undone. Gives `state`: "new" when the new files are in place (or a
# later save has replaced them since), "old" when the old ones are (the
# save undone), "mixed" when the new data file stands beside the old
# sidecar and cannot be undone; `why` says what failed.
put_save_files <- function(plan) {
  tidy <- function() unlink(c(plan$data_tmp, plan$sidecar_tmp, plan$backup))
  result <- function(state, why = NULL) list(state = state, why = why)
  if (!identical(file_md5(plan$sidecar), plan$sidecar_old)) {
    # the new sidecar is in place, renamed after the data file, or another
    # save or an update has replaced it since: the files stay as they are
    tidy()
    return(result("new"))
  }
  if (!is_new_data(plan$data, plan)) {
    if (!file.exists(plan$data_tmp) || !file.exists(plan$sidecar_tmp)) {
      put_old_data_back(plan)
      tidy()
      return(result("old", "its temporary files are gone"))
    }
    if (plan$data_old == "TRUE" && file.exists(plan$data) && !file.exists(plan$backup) &&
        !suppressWarnings(file.link(plan$data, plan$backup))) {
      file.rename(plan$data, plan$backup)
    }
    if (!file.rename(plan$data_tmp, plan$data)) {
      put_old_data_back(plan)
      tidy()
      return(result("old", sprintf("could not replace %s by the file just written",
                                   shown_path(plan$data))))
    }
  }
  if (file.exists(plan$sidecar_tmp) && file.rename(plan$sidecar_tmp, plan$sidecar)) {
    tidy()
    return(result("new"))
  }
  why <- sprintf("could not replace the sidecar %s by the file just written",
                 shown_path(plan$sidecar))
  if (put_old_data_back(plan)) {
    tidy()
    return(result("old", why))
  }
  result("mixed", why)
}

# Puts the old data file of a plan back; TRUE when the data file is then
# the old one (or, where there was none, when there is none).
put_old_data_back <- function(plan) {
  if (file.exists(plan$backup)) return(file.rename(plan$backup, plan$data))
  if (!is_new_data(plan$data, plan)) {
    return(plan$data_old == "TRUE" || !file.exists(plan$data))
  }
  if (plan$data_old == "TRUE") return(FALSE)
  unlink(plan$data)
  !file.exists(plan$data)
}

# The sidecar content at the plan's path when it holds the plan's dataset,
# NULL otherwise.
saved_by_plan <- function(plan) {
  content <- read_sidecar(plan$sidecar)
  if (is.character(content) || !identical(content$record$object_id, plan$object_id) ||
      !identical(content$data_file, basename(plan$path))) {
    return(NULL)
  }
  content
}

# Finishes the save of a journal whose writer is gone, as save_dataset()
# would have: its files, the removal of the place it moved from, its
# registration in its parents.
finish_save <- function(plan) {
  missing <- setdiff(save_plan_parts, names(plan)[lengths(plan) == 1L])
  if (length(missing) || !identical(plan$action, "save") ||
      length(plan$parent_path) != length(plan$parent_id)) {
    abort("file", sprintf("the journal is not one of a save (it lacks %s)",
                          paste0("`", c(missing, "action")[1L], "`")))
  }
  # the dataset's directory is gone: there is nothing left to finish
  if (!dir.exists(dirname(plan$sidecar))) return(invisible(FALSE))
  if (nzchar(plan$moved_from) && dir.exists(dirname(plan$moved_from))) {
    old_lock <- lock_dataset(sidecar_path(plan$moved_from))
    on.exit(unlock_dataset(old_lock), add = TRUE)
  }
  lock <- lock_dataset(plan$sidecar)
  put <- tryCatch(put_save_files(plan), finally = unlock_dataset(lock))
  if (put$state == "mixed") abort("file", put$why)
  remove_moved(plan)
  if (exists("old_lock", inherits = FALSE)) unlock_dataset(old_lock)
  register_saved(plan)
  invisible(TRUE)
}

#' @rdname save_dataset
#' @return `sidecar_path()`: the path of the sidecar that belongs to `path`,
#'   or `path` itself when it already names a sidecar (ends in
#'   `.folvex.rds`).
#' @export
sidecar_path <- function(path) {
  check_path(path, "path")
  sidecar_name_for(path)
}

#' Read a saved dataset, or only its record and log
#'
#' `read_dataset()` reads the object saved by [save_dataset()] (an RDS or a
#' qs2 file, as its sidecar says) and puts into it the record and log of its
#' sidecar, which are the current ones (an [update_folvex()] changes the
#' sidecar alone). `read_folvex()` and `read_processing_log()` read only the
#' small sidecar: their cost does not depend on the size of the data.
#'
#' @section Checks:
#' `read_dataset()` reads the data only when the sidecar belongs to it: the
#' sidecar must be sound (its checksum, its parts, and a record and log
#' that [update_folvex()] and [update_processing_log()] would accept) and
#' name the data file `path` names, the file must have the size that the
#' sidecar saved and, before anything reads it, the checksum that the
#' sidecar saved (see [save_dataset()]), and the record saved inside the data must have
#' the sidecar's `object_id`. Otherwise (a data file replaced by hand or
#' damaged, another dataset's sidecar copied beside it, a save killed
#' between its two renames) it fails with an error of class
#' `tolvane_error_sidecar` that says what does not match, naming both files
#' and when each was written; [folvex_catalog()] reports the same datasets.
#' A sidecar of version 1 or 2 has no checksum of its data: its data file
#' is checked by its size and the checks of R's and qs2's readers alone.
#' A data file whose content is not of the format its sidecar or its name
#' says (a qs2 file renamed to `.rds`) is an error of class
#' `tolvane_error_file`, as is a qs2 file when qs2 is not installed.
#'
#' The reads hold the dataset's lock shared, so that a concurrent save
#' cannot replace the files between the reads.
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
#'
#'   # a file saved with saveRDS() alone has no sidecar
#'   plain <- file.path(tempdir(), "plain.rds")
#'   saveRDS(pbmc, plain)
#'   try(read_folvex(plain))
#' }
read_dataset <- function(path) {
  check_path(path, "path")
  finish_journals(dirname(path))
  sidecar <- sidecar_path(path)
  if (!file.exists(sidecar)) {
    if (is_sidecar_name(path) || !file.exists(path)) no_file_error(path)
    data <- read_data_file(path, format_by_name(path), "its name")
    warn_dataset(sprintf(paste0(
      "%s has no sidecar (%s), so it was not saved with save_dataset(); ",
      "its object is read with the record saved inside it"),
      shown_path(path), shown_path(basename(sidecar))))
    return(data)
  }
  lock <- try_shared_lock(sidecar)
  if (!is.null(lock)) on.exit(unlock_dataset(lock), add = TRUE)
  content <- sidecar_of(path, sidecar)
  data_path <- file.path(dirname(sidecar), content$data_file)
  if (!file.exists(data_path)) {
    abort("file", sprintf(paste0(
      "the sidecar %s names the data file %s, which is missing (was it ",
      "renamed or moved? give it that name again, or save the object again)"),
      shown_path(sidecar), shown_path(data_path)), data = list(path = data_path))
  }
  size <- file.size(data_path)
  if (!isTRUE(size == content$data_size)) {
    abort("sidecar", sprintf(paste0(
      "the data file %s is not the one saved with its sidecar %s: it has ",
      "%s, the sidecar saved %s (was it replaced, or a save killed? save ",
      "the object again)"), shown_path(data_path), shown_path(sidecar),
      count_of(size, "byte"), count_of(content$data_size, "byte")),
      data = list(path = data_path))
  }
  check_data_identity(data_path, sidecar, content)
  x <- read_data_file(data_path, content$data_format, "its sidecar")
  inside <- tryCatch(folvex(x)[["object_id"]], error = function(e) NULL)
  if (is_one_string(inside) && !identical(inside, content$record$object_id)) {
    abort("sidecar", sprintf(paste0(
      "the data file %s holds the dataset %s, but its sidecar %s is the ",
      "record of %s: the sidecar belongs to another dataset"),
      shown_path(data_path), shown_path(inside), shown_path(sidecar),
      shown_path(content$record$object_id)), data = list(path = data_path))
  }
  folvex(x) <- content$record
  processing_log(x) <- content$log
  carry_generation(x, content)
}

#' @rdname read_dataset
#' @return `read_folvex()`: the record.
#' @export
read_folvex <- function(path) {
  read_saved(path)$record
}

#' @rdname read_dataset
#' @return `read_processing_log()`: the processing log.
#' @export
read_processing_log <- function(path) {
  read_saved(path)$log
}

# The sidecar's content for a data file or sidecar path, read under a
# shared lock.
read_saved <- function(path) {
  sidecar <- sidecar_path(path)
  finish_journals(dirname(path))
  if (!file.exists(sidecar)) no_sidecar_error(path, sidecar)
  lock <- try_shared_lock(sidecar)
  if (!is.null(lock)) on.exit(unlock_dataset(lock), add = TRUE)
  sidecar_of(path, sidecar)
}

#' Change the record or the log of a saved dataset
#'
#' `update_folvex()` replaces the record in a saved dataset's sidecar by
#' `fun(record)`, and `update_processing_log()` its processing log by
#' `fun(log)`, without reading or writing the data file: registering a
#' child in a saved parent, or noting a step done outside R, costs the same
#' whatever the dataset's size.
#'
#' @section Safe writing:
#' The read-modify-write holds an exclusive lock ([filelock::lock()]) on the
#' dataset's lock file, `.<sidecar name>.lock` in the sidecar's directory,
#' so that processes updating the same dataset at once each see the other's
#' change and none is lost; [save_dataset()] takes the same lock. The lock
#' file is made with the mode the umask gives new files, so that the
#' members of a group sharing a project can all update it. The new sidecar
#' is written to a temporary file, read back and checked, and renamed over
#' the old one, as [save_dataset()] writes it: a full disk or a failed write
#' is an error that leaves the sidecar as it was. A save or update of the
#' same dataset inside `fun` is an error (its change would be overwritten by
#' the outer one's).
#'
#' When `fun` fails or returns something that is not a sound record (for
#' `update_folvex()`: one in which [folvex_problems()] finds nothing, with
#' the same `object_id`) or a well-formed log (for
#' `update_processing_log()`: one in which [log_problems()] finds nothing),
#' the sidecar is left as it was and the error says why.
#'
#' The record and log inside the data file are not changed: [read_dataset()]
#' and the catalog take the sidecar's.
#'
#' @param path The data file's path, or its sidecar's.
#' @param fun A function taking the current record (or log) and returning
#'   the new one.
#'
#' @return The new record (or log), invisibly.
#' @seealso [register_child()], [save_dataset()], [log_step()]
#' @export
#' @examples
#' if (requireNamespace("SeuratObject", quietly = TRUE)) {
#'   dir <- tempfile("project")
#'   dir.create(dir)
#'   pbmc <- SeuratObject::pbmc_small
#'   folvex(pbmc) <- build_folvex("kidney_m4", species = "mouse")
#'   path <- file.path(dir, "kidney_m4.rds")
#'   pbmc <- save_dataset(pbmc, path)
#'
#'   update_folvex(path, function(r) {
#'     r$notes <- "sequenced twice"
#'     r
#'   })
#'   read_folvex(path)$notes
#'
#'   # a step done outside R, noted in the saved log
#'   update_processing_log(path, function(log) {
#'     log_step(log, "cellranger_reanalyze", list(version = "7.1"),
#'              n_cells = ncol(pbmc), n_genes = nrow(pbmc))
#'   })
#'   read_processing_log(path)[[1]]$step
#' }
update_folvex <- function(path, fun) {
  update_sidecar(path, fun, "record", function(new, old) {
    if (!is.list(new) || !validate_folvex(new)) {
      return(sprintf("`fun` must return a folvex record, but its value is not one (%s)",
                     describe_non_record(new)))
    }
    id <- new[["object_id"]]
    if (!is_one_string(id) || !nzchar(id)) {
      return(sprintf(paste0("the value of `fun` has no `object_id` (it is %s): ",
                            "a saved dataset needs one"), describe_value(id)))
    }
    found <- folvex_problems(new)
    if (nrow(found)) {
      return(sprintf("the record that `fun` returns is malformed (%s)",
                     paste0(ifelse(is.na(found$field), "", paste0("`", found$field, "` ")),
                            found$problem, collapse = "; ")))
    }
    if (!identical(id, old[["object_id"]])) {
      return(sprintf(paste0(
        "the value of `fun` changes `object_id` from %s to %s; a saved ",
        "dataset keeps its id (save a copy with its own id instead, see ",
        "derive_folvex())"), shown_path(old[["object_id"]]), shown_path(id)))
    }
    NULL
  })
}

#' @rdname update_folvex
#' @export
update_processing_log <- function(path, fun) {
  update_sidecar(path, fun, "log", function(new, old) {
    if (is.null(new) || !is.list(new) || is.object(new)) {
      return(sprintf("`fun` must return a processing log (a list of entries), not %s",
                     describe_value(new)))
    }
    found <- log_problems(new)
    if (nrow(found)) {
      where <- ifelse(is.na(found$entry), "",
                      sprintf("entry %d%s: ", found$entry,
                              ifelse(is.na(found$field), "",
                                     paste0(" `", found$field, "`"))))
      return(sprintf("the log that `fun` returns is malformed (%s)",
                     paste0(where, found$problem, collapse = "; ")))
    }
    NULL
  })
}

# The read-modify-write of one part of a sidecar: check(new, old) returns
# NULL for an acceptable new value or why it is not.
update_sidecar <- function(path, fun, part, check) {
  sidecar <- sidecar_path(path)
  if (!is.function(fun)) stop_arg("fun", "a function", fun)
  if (!file.exists(sidecar)) no_sidecar_error(path, sidecar)
  lock <- lock_dataset(sidecar)
  on.exit(unlock_dataset(lock), add = TRUE)
  # a record or log that is not sound can be mended here
  content <- sidecar_of(path, sidecar, keep = TRUE)
  attr(content, "problem") <- NULL
  left <- sprintf("%s is left as it was", shown_path(sidecar))
  new <- tryCatch(fun(content[[part]]), error = function(e) {
    abort("record", sprintf("`fun` failed, so %s: %s", left, conditionMessage(e)),
          data = list(path = sidecar))
  })
  problem <- check(new, content[[part]])
  if (!is.null(problem)) {
    abort("record", sprintf("%s; %s", problem, left), data = list(path = sidecar))
  }
  content[part] <- list(new)
  content$generation <- next_generation(content)
  write_sidecar_atomic(sidecar, content)
  invisible(new)
}

# ---- Helpers of the functions above ----------------------------------------

# A saved dataset is found by its id: a record without one would vanish
# from the lineage tools.
check_saved_id <- function(record, what) {
  id <- record[["object_id"]]
  if (!is_one_string(id) || !nzchar(id)) {
    abort("record", sprintf(paste0("%s has no `object_id` (it is %s): a saved ",
                                   "dataset needs one"), what, describe_value(id)))
  }
}

check_data_path <- function(path) {
  check_path(path, "path")
  shown <- shown_path(path)
  fail <- function(...) abort("argument", ..., data = list(arg = "path"))
  if (is_sidecar_name(path)) {
    fail("`path` must name a data file, not a sidecar (a name ending in ",
         ".folvex.rds): ", shown)
  }
  if (dir.exists(path)) fail("`path` names a directory: ", shown)
  if (!dir.exists(dirname(path))) {
    fail("`path` is in a directory that does not exist: ", shown)
  }
  invisible(path)
}

# The format of a data file without a sidecar: the one its name says, or
# for a name that says none, the one its content has.
format_by_name <- function(path) {
  if (is_qs2_name(path)) return("qs2")
  if (is_rds_name(path)) return("rds")
  magic <- tryCatch(readBin(path, "raw", 4L), error = function(e) raw())
  if (identical(magic, qs2_magic)) "qs2" else "rds"
}

is_qs2_name <- function(path) grepl("\\.qs2$", path, ignore.case = TRUE)
is_rds_name <- function(path) grepl("\\.rds$", path, ignore.case = TRUE)

# The format to write: the one asked for, or the one path's name says.
data_format_for <- function(path, format) {
  if (is.null(format)) return(if (is_qs2_name(path)) "qs2" else "rds")
  if (!is.character(format) || length(format) != 1L || !format %in% data_formats) {
    stop_arg("format", "\"rds\" or \"qs2\"", format)
  }
  if (format == "rds" && is_qs2_name(path)) {
    abort("argument", sprintf(paste0(
      "`path` ends in .qs2 but `format` is \"rds\": give an RDS file a name ",
      "ending in .rds (%s)"), shown_path(path)), data = list(arg = "format"))
  }
  if (format == "qs2" && is_rds_name(path)) {
    abort("argument", sprintf(paste0(
      "`path` ends in .rds but `format` is \"qs2\": give a qs2 file a name ",
      "ending in .qs2, so that readRDS() is not misled (%s)"), shown_path(path)),
      data = list(arg = "format"))
  }
  format
}

has_qs2 <- function() requireNamespace("qs2", quietly = TRUE)

need_qs2 <- function(why) {
  if (!has_qs2()) {
    abort("file", sprintf(paste0(
      "%s needs the qs2 package, which is not installed; install it with ",
      "install.packages(\"qs2\")"), why))
  }
}

# A function of the object that gives the writer for write_temp(); options
# are checked before anything is written.
data_writer <- function(format, options) {
  allowed <- if (format == "rds") c("compress", "version") else
    c("compress_level", "nthreads")
  unknown <- setdiff(names(options) %||% rep("", length(options)), allowed)
  if (length(options) && (is.null(names(options)) || length(unknown))) {
    bad <- if (length(unknown)) unknown[[1L]] else ""
    abort("argument", sprintf(paste0(
      "`...` of save_dataset() takes the options %s for the %s format, not %s"),
      paste0("`", allowed, "`", collapse = " and "), format,
      if (nzchar(bad)) paste0("`", bad, "`") else "an unnamed value"),
      data = list(arg = "..."))
  }
  if (format == "rds") {
    compress <- check_compress(options$compress %||% TRUE)
    return(function(x) {
      rds_writer(x, compress = compress, version = options$version,
                 read_back = FALSE)
    })
  }
  need_qs2("`format = \"qs2\"`")
  level <- options$compress_level %||% qs2::qopt("compress_level")
  threads <- options$nthreads %||% qs2_threads()
  function(x) function(tmp) {
    # qs2 writes the file itself, and stops on a failed write (a full disk,
    # a file-size limit)
    qs2::qs_save(x, tmp, compress_level = level, nthreads = threads)
    qs2_problem
  }
}

# A qs2 file is complete when it begins with qs2's header, which holds the
# hash of the rest (checked by every read).
qs2_problem <- function(tmp) {
  head <- readBin(tmp, "raw", 24L)
  if (length(head) < 24L || !identical(head[1:4], qs2_magic)) {
    sprintf("the qs2 file is incomplete (%s on disk; is the disk full?)",
            count_of(file.size(tmp), "byte"))
  }
}

# The threads that qs2 compresses and decompresses with.
qs2_threads <- function() {
  n <- getOption("Tolvane.nthreads", 4L)
  if (!is.numeric(n) || length(n) != 1L || is.na(n) || n < 1 || n != round(n)) {
    abort("argument", sprintf(
      "the option `Tolvane.nthreads` must be a whole number of threads, not %s",
      describe_value(n)), data = list(arg = "Tolvane.nthreads"))
  }
  as.integer(n)
}

qs2_magic <- as.raw(c(0x0b, 0x0e, 0x0a, 0xc1))

# Reads a data file of the given format (as `said_by` says it is), after
# checking that its content is of that format.
read_data_file <- function(path, format, said_by) {
  magic <- tryCatch(readBin(path, "raw", 4L), error = function(e) raw())
  is_qs2 <- identical(magic, qs2_magic)
  fail <- function(...) abort("file", ..., data = list(path = path))
  if (format == "rds" && is_qs2) {
    fail(sprintf(paste0(
      "%s is a qs2 file, but %s says it is an RDS file; a qs2 file needs a ",
      "name ending in .qs2 (rename it, with its sidecar's name)"),
      shown_path(path), said_by))
  }
  if (format == "qs2" && !is_qs2) {
    fail(sprintf("%s is not a qs2 file, but %s says it is one", shown_path(path),
                 said_by))
  }
  if (format == "qs2") {
    need_qs2(sprintf("reading %s", shown_path(path)))
    threads <- qs2_threads()
  }
  x <- tryCatch(
    if (format == "qs2") {
      qs2::qs_read(path, validate_checksum = TRUE, nthreads = threads)
    } else {
      read_rds_whole(path)
    },
    error = function(e) e)
  if (inherits(x, "error")) {
    fail(sprintf("cannot read the data file %s: %s", shown_path(path),
                 conditionMessage(x)))
  }
  x
}

# readRDS(), failing where R reads a damaged compressed file with a warning
# alone (a checksum or length that does not match): what it returns then may
# not be what was saved.
read_rds_whole <- function(path) {
  withCallingHandlers(readRDS(path), warning = function(w) {
    if (conditionMessage(w) %in% damaged_data_messages()) {
      stop(simpleError(sprintf("the file is damaged (%s)", conditionMessage(w))))
    }
  })
}

damaged_data_messages <- function() {
  english <- "invalid or incomplete compressed data"
  unique(c(english, gettext(english, domain = "R")))
}

# Refuses a data file whose bytes are not those its sidecar saved (checked
# before anything reads them): another save's data file (one stopped
# between its two renames), or a damaged one. A sidecar of an earlier
# version, which has no checksum, is left to the size check.
check_data_identity <- function(data_path, sidecar, content) {
  saved <- content$data_checksum
  if (is.na(saved)) return(invisible())
  found <- data_checksum(data_path, content$data_format)
  if (identical(found, saved)) return(invisible())
  abort("sidecar", data_mismatch_text(data_path, sidecar, content, found),
        data = list(path = data_path))
}

# Why a data file is not the one its sidecar saved, naming both files and
# the save that each comes from.
data_mismatch_text <- function(data_path, sidecar, content, found) {
  written <- format_file_time(file.mtime(data_path))
  saved_at <- content$data_time
  when <- if (is.na(saved_at)) "" else sprintf(" of %s", saved_at)
  which <- if (is.na(saved_at) || is.na(written)) {
    "a damaged file, or the data of another save"
  } else if (written > saved_at) {
    "the data of a later save that stopped before it wrote its sidecar, or a damaged file"
  } else if (written < saved_at) {
    "the data of an earlier save (restored from a copy?), or a damaged file"
  } else {
    "a damaged file"
  }
  sprintf(paste0(
    "the data file %s (written %s) is not the one saved with its sidecar %s ",
    "(the save%s): its checksum is %s, the sidecar saved %s. It is %s; it ",
    "is not read. Save the object again, or restore the data file of that save"),
    shown_path(data_path), if (is.na(written)) "at an unknown time" else written,
    shown_path(sidecar), when, found, content$data_checksum, which)
}

# The content of the sidecar of path, which must belong to path when path
# names a data file.
sidecar_of <- function(path, sidecar, keep = FALSE) {
  content <- read_sidecar_or_stop(sidecar, keep)
  if (!is_sidecar_name(path) && !identical(content$data_file, basename(path))) {
    abort("sidecar", sprintf(paste0(
      "the sidecar %s belongs to the data file %s, not to %s (datasets whose ",
      "names differ only by .rds share a sidecar name: give one another name)"),
      shown_path(sidecar), shown_path(content$data_file), shown_path(path)),
      data = list(path = sidecar))
  }
  content
}

# A warning of the saved-dataset functions, of class "tolvane_warning".
warn_dataset <- function(message) {
  warning(structure(class = c("tolvane_warning", "warning", "condition"),
                    list(message = message, call = NULL)))
}

no_file_error <- function(path) {
  abort("file", sprintf("`path` names no file: %s", shown_path(path)),
        data = list(path = path))
}

no_sidecar_error <- function(path, sidecar) {
  if (is_sidecar_name(path) || !file.exists(path)) {
    abort("sidecar", sprintf(paste0(
      "there is no saved dataset at `path`: %s does not exist"),
      shown_path(sidecar)), data = list(path = sidecar))
  }
  abort("sidecar", sprintf(paste0(
    "%s was not saved with save_dataset(): it has no sidecar (%s) to hold ",
    "its record and log. To give it one, read it, give it a record if it ",
    "has none (`folvex(x) <- build_folvex(...)`), and save it with ",
    "`save_dataset(x, path)`"), shown_path(path), shown_path(basename(sidecar))),
    data = list(path = sidecar))
}

# The sidecar already saved for path (NULL when there is none), which a save
# may replace only when it belongs to path.
saved_sidecar_for <- function(path, sidecar) {
  if (!file.exists(sidecar) && !dir.exists(sidecar)) return(NULL)
  # a save mends a record or log that is not sound
  content <- read_sidecar(sidecar, keep = TRUE)
  if (is.character(content)) {
    abort("sidecar", sprintf(paste0(
      "%s is in the way of the sidecar of %s: %s. It is left as it was; ",
      "move or delete it, then save again"), shown_path(sidecar),
      shown_path(path), content), data = list(path = sidecar))
  }
  if (!identical(content$data_file, basename(path))) {
    owner <- file.path(dirname(sidecar), content$data_file)
    abort("sidecar", sprintf(paste0(
      "`path` cannot have the sidecar %s: it is the sidecar of %s (the ",
      "dataset %s), %s. Save under another name, or delete that dataset's ",
      "files first"), shown_path(sidecar), shown_path(owner),
      shown_path(content$record$object_id),
      if (file.exists(owner)) "which exists" else "which is missing"),
      data = list(path = sidecar))
  }
  content
}

# The record to write: its children, followed by those registered in the
# saved record that it lacks.
keep_saved_children <- function(record, saved) {
  ids <- as.character(saved$children)
  rds <- as.character(saved$rds_children)
  length(rds) <- length(ids)
  extra <- !ids %in% record$children
  if (!any(extra)) return(record)
  own <- as.character(record$rds_children)
  length(own) <- length(record$children)
  record$children <- c(as.character(record$children), ids[extra])
  record$rds_children <- c(own, rds[extra])
  record
}

# Refuses to save a second dataset with the record's id: NULL when the
# record's rds_self names no other saved dataset with the same id, the path
# and record of that dataset when it moves, an error otherwise.
same_id_elsewhere <- function(record, path, move) {
  near <- dirname(absolute_path(path))
  for (old in saved_location_candidates(record$rds_self, near)) {
    found <- saved_with_id(old, path, record$object_id)
    if (!is.null(found)) break
  }
  if (is.null(found)) return(NULL)
  if (move && same_file(real_file(old), real_file(path))) {
    abort("argument", sprintf(paste0(
      "`path` is %s, but the dataset %s saved at %s leads to that same file ",
      "(one of them is a symbolic link to the other): moving it there would ",
      "delete its data. Nothing was saved; save it at %s without ",
      "`move = TRUE`, or move it to a file of its own"), shown_path(path),
      shown_path(record$object_id), shown_path(old), shown_path(old)),
      data = list(arg = "path"))
  }
  if (move) return(list(path = old, record = found$record))
  abort("record", sprintf(paste0(
    "the dataset %s is already saved at %s; saving it at %s would make a ",
    "second dataset with the same id. Give the copy its own id ",
    "(derive_folvex(), or `object_id` of logged()), or, if the dataset ",
    "moves, say so with `move = TRUE`"), shown_path(record$object_id),
    shown_path(old), shown_path(path)), data = list(path = old))
}

# The file itself that `path` names: symbolic links resolved, those of its
# directories and of its own name alike (when it does not exist, as far as
# its links lead).
real_file <- function(path) {
  path <- absolute_path(path)
  if (file.exists(path)) normalizePath(path, winslash = "/") else
    absolute_path(link_target(path))
}

# Refuses a save through a symbolic link to the data file of another saved
# dataset (another name, or another id): it would replace that dataset's
# data under its sidecar, and a move would then delete it.
check_own_file <- function(path, sidecar, id) {
  real <- real_file(path)
  owner <- sidecar_path(real)
  if (same_file(owner, sidecar) || !file.exists(owner)) return(invisible())
  content <- read_sidecar(owner)
  if (is.character(content) || !identical(content$data_file, basename(real))) {
    return(invisible())
  }
  abort("argument", sprintf(paste0(
    "`path` is %s, a symbolic link to %s, the data file of the saved ",
    "dataset %s: saving through the link would replace that dataset's data. ",
    "Nothing was saved; %s"), shown_path(path), shown_path(real),
    shown_path(content$record$object_id),
    if (identical(content$record$object_id, id)) {
      sprintf("save it at %s itself", shown_path(real))
    } else {
      "save at a file of its own"
    }), data = list(arg = "path"))
}

# The sidecar's content of the dataset saved at `old` when it is another
# file than `path` and holds the dataset `id`, NULL otherwise.
saved_with_id <- function(old, path, id) {
  if (is.na(old) || is_sidecar_name(old) || same_file(old, path)) return(NULL)
  sidecar <- sidecar_path(old)
  if (!file.exists(sidecar)) return(NULL)
  content <- read_sidecar(sidecar, keep = TRUE)
  if (is.character(content) || !identical(content$record$object_id, id) ||
      !identical(content$data_file, basename(old))) {
    return(NULL)
  }
  content
}

# Deletes the files of the place a dataset moved from, once its new files
# are in place: the old sidecar when it still holds the dataset, then the
# old data file (a link there is removed, not the file it leads to). The
# caller holds the old dataset's lock.
remove_moved <- function(plan) {
  old <- plan$moved_from
  if (!nzchar(old) || is.null(saved_by_plan(plan))) return(invisible(FALSE))
  sidecar <- sidecar_path(old)
  if (same_file(old, plan$path) || same_file(old, plan$data) ||
      same_file(sidecar, plan$sidecar)) {
    return(invisible(FALSE))
  }
  content <- read_sidecar(sidecar)
  if (is.character(content) || !identical(content$record$object_id, plan$object_id) ||
      !identical(content$data_file, basename(old))) {
    return(invisible(FALSE))
  }
  # the sidecar first: a kill between the two leaves a plain data file, not
  # a second dataset with the moved one's id
  unlink(sidecar)
  unlink(old)
  invisible(TRUE)
}

# The saved parents of a child record, seen from `near`: for each parent
# it names whose sidecar is at the parent's recorded location, that
# location (`path`) and the parent's id.
parent_targets <- function(child, near) {
  parents <- record_parents(child)
  path <- id <- character()
  for (k in seq_len(nrow(parents))) {
    location <- parents$rds_parent[[k]]
    if (is.na(location)) next
    paths <- saved_location_candidates(location, near)
    found <- file.exists(vapply(paths, sidecar_path, ""))
    if (!any(found)) next
    path <- c(path, absolute_path(paths[found][[1L]]))
    id <- c(id, parents$parent_id[[k]])
  }
  list(path = path, id = id)
}

# Registers the dataset that a save's plan put in place (its record as its
# sidecar now holds it) in the plan's parents. A parent whose sidecar could
# not be written or locked (a full disk) is an error that leaves the
# journal to finish it.
register_saved <- function(plan, journal = NULL) {
  if (!length(plan$parent_path)) return(invisible())
  content <- saved_by_plan(plan)
  if (is.null(content)) return(invisible())
  failed <- register_in_parents(content$record, plan$parent_path, plan$parent_id,
                                dirname(plan$path))
  if (!length(failed)) return(invisible())
  abort("file", sprintf(paste0(
    "%s was saved at %s, but is not yet registered as a child in its parent ",
    "at %s: %s. %s the registration, and the next save, read or catalog ",
    "here finishes it"), shown_path(plan$object_id), shown_path(plan$path),
    shown_path(names(failed)[[1L]]), failed[[1L]],
    if (is.null(journal)) "Its journal keeps" else
      sprintf("The journal %s keeps", shown_path(journal))),
    data = list(path = names(failed)[[1L]]))
}

# Registers the child (its record as saved) in each parent at `paths` (of
# ids `ids`), seen from `near`, each under its own lock. A parent that
# cannot take it (its sidecar unreadable, or holding another id) gives a
# warning; one that could not be written or locked is returned (the
# messages, named by the parents' paths) for the caller to retry.
register_in_parents <- function(child, paths, ids, near) {
  root <- project_root(near)
  failed <- character()
  for (k in seq_along(paths)) {
    path <- paths[[k]]
    sidecar <- sidecar_path(path)
    # a parent in another project (or outside one) resolves a location
    # relative to its own project: it gets the child's absolute path
    seen <- child
    if (!is_absolute(child$rds_self) &&
        !identical(project_root(dirname(absolute_path(path))), root)) {
      seen$rds_self <- file.path(if (is.na(root)) getwd() else root, child$rds_self)
    }
    done <- tryCatch(register_in(path, sidecar, ids[[k]], seen),
                     tolvane_error = function(e) e)
    if (inherits(done, "tolvane_error_file")) {
      failed[[path]] <- conditionMessage(done)
    } else if (inherits(done, "condition")) {
      warn_dataset(sprintf(paste0(
        "%s was saved, but not registered as a child in its parent at %s: %s"),
        shown_path(child$object_id), shown_path(path), conditionMessage(done)))
    }
  }
  failed
}

register_in <- function(path, sidecar, parent_id, child) {
  lock <- lock_dataset(sidecar)
  on.exit(unlock_dataset(lock), add = TRUE)
  content <- sidecar_of(path, sidecar)
  parent <- content$record
  if (!identical(parent$object_id, parent_id)) {
    abort("record", sprintf("its sidecar holds the dataset %s, not %s",
                            shown_path(parent$object_id), shown_path(parent_id)))
  }
  at <- match(child$object_id, parent$children)
  if (!is.na(at) &&
      identical(as.character(parent$rds_children)[at], child$rds_self)) {
    return(FALSE)
  }
  content$record <- register_child(parent, child)
  content$generation <- next_generation(content)
  write_sidecar_atomic(sidecar, content)
  TRUE
}
