# The lineage of a project mended: children saved before their parents,
# and repair_lineage().

# ---- A parent's location in a child's record --------------------------------

# The field that holds a record's parent locations: rds_parent, or for a
# merged record its extra field of every parent's location.
parent_location_field <- function(record) {
  if (is.null(record[[merge_field("ids")]])) "rds_parent" else merge_field("locations")
}

# The record with the location of its k-th parent (see record_parents()).
set_parent_location <- function(record, k, location) {
  field <- parent_location_field(record)
  if (field == "rds_parent") {
    record$rds_parent <- location
    return(record)
  }
  locations <- as.character(record[[field]])
  length(locations) <- length(record[[merge_field("ids")]])
  locations[k] <- location
  record[[field]] <- locations
  record
}

# A record about to be saved over `saved`, the record on disk: a parent's
# location that the record lacks (NA) and that was filled on disk since
# (the parent was saved after it) is kept, as registered children are.
keep_filled_parents <- function(record, saved) {
  mine <- record_parents(record)
  theirs <- record_parents(saved)
  if (!nrow(mine) || !identical(mine$parent_id, theirs$parent_id)) return(record)
  fill <- which(is.na(mine$rds_parent) & !is.na(theirs$rds_parent))
  for (k in fill) record <- set_parent_location(record, k, theirs$rds_parent[[k]])
  record
}

# ---- Children saved before their parent -------------------------------------

# A child saved in a project while a parent it names is not saved (or not
# where the child says) leaves a note in the project's `.tolvane/waiting`:
# a small file of two lines, the parent's id and the child's location,
# named by both. The parent's save reads the notes of its id, and for each
# child that still names it (with no location, or this one) fills the
# child's location of it and registers the child. A note is only a hint:
# everything is checked against the sidecars, and a note whose child is
# gone or names another parent is deleted.

waiting_dir <- function(root) file.path(root, project_dir_name, "waiting")

# A short key of a string for a file name: two 32-bit polynomial hashes of
# its UTF-8 bytes, in hex (the note's content says what it is for).
name_key <- function(text) {
  bytes <- as.integer(charToRaw(enc2utf8(text)))
  a <- 5381
  b <- 0
  for (x in bytes) {
    a <- (a * 33 + x) %% 4294967296
    b <- (b * 65599 + x) %% 4294967296
  }
  halves <- as.integer(c(a %/% 65536, a %% 65536, b %/% 65536, b %% 65536))
  paste(sprintf("%04x", halves), collapse = "")
}

# After the save of `record` at `path`: notes for its parents that are not
# saved, and the registration of the children waiting for it. A failure
# here is a warning: the dataset itself is saved.
register_waiting <- function(record, path) {
  abs <- absolute_path(path)
  root <- project_root(dirname(abs))
  if (is.na(root)) return(invisible())
  done <- tryCatch({
    note_missing_parents(record, abs, root)
    adopt_waiting_children(record, abs, root)
  }, tolvane_error = function(e) e, error = function(e) e)
  if (inherits(done, "condition")) {
    warn_dataset(sprintf(paste0(
      "%s was saved, but the children or parents saved out of order could ",
      "not all be linked to it (repair_lineage() finishes it): %s"),
      shown_path(record$object_id), conditionMessage(done)))
  }
  invisible()
}

note_missing_parents <- function(record, abs, root) {
  parents <- record_parents(record)
  for (k in seq_len(nrow(parents))) {
    id <- parents$parent_id[[k]]
    location <- parents$rds_parent[[k]]
    note <- file.path(waiting_dir(root),
                      paste0(name_key(id), "-", name_key(record$rds_self)))
    saved <- !is.na(location) &&
      any(file.exists(vapply(saved_location_candidates(location, dirname(abs)),
                             sidecar_path, "")))
    if (saved) {
      if (file.exists(note)) unlink(note)
      next
    }
    if (file.exists(note)) next
    dir <- waiting_dir(root)
    if (!dir.exists(dir)) dir.create(dir, showWarnings = FALSE)
    write_lines_atomic(c(id, record$rds_self), note)
  }
}

adopt_waiting_children <- function(record, abs, root) {
  dir <- waiting_dir(root)
  if (!dir.exists(dir)) return(invisible())
  id <- record$object_id
  notes <- list.files(dir, pattern = paste0("^", name_key(id), "-[0-9a-f]{16}$"),
                      full.names = TRUE)
  for (note in notes) {
    lines <- tryCatch(readLines(note, warn = FALSE, encoding = "UTF-8"),
                      error = function(e) NULL, warning = function(w) NULL)
    if (length(lines) != 2L || !identical(lines[[1L]], id)) {
      if (!is.null(lines)) unlink(note)
      next
    }
    child_path <- resolve_location(lines[[2L]], root)
    if (adopt_child(child_path, record, abs)) unlink(note)
  }
  invisible()
}

# Fills the saved child's empty location of the parent `parent` (saved at
# abs) and registers the child there. TRUE when the note is done with (the
# child is linked, gone, or names another parent), FALSE to keep it.
adopt_child <- function(child_path, parent, abs) {
  sidecar <- sidecar_path(child_path)
  if (!file.exists(sidecar)) return(TRUE)
  content <- read_sidecar(sidecar)
  if (is.character(content)) return(FALSE)
  ks <- mine_of(content$record, parent$object_id, abs)
  if (!length(ks)) return(TRUE)
  location <- stored_location(abs)
  if (anyNA(record_parents(content$record)$rds_parent[ks])) {
    child <- update_folvex(sidecar, function(r) {
      ks <- mine_of(r, parent$object_id, abs)
      for (k in ks) if (is.na(record_parents(r)$rds_parent[[k]])) {
        r <- set_parent_location(r, k, location)
      }
      r
    })
  } else {
    child <- content$record
  }
  register_in(abs, sidecar_path(abs), parent$object_id, child)
  TRUE
}

# The parents of record (their positions) that are `id` with no location
# or with a location of the file abs.
mine_of <- function(record, id, abs) {
  parents <- record_parents(record)
  root <- project_root(dirname(abs))
  at <- which(parents$parent_id == id)
  at[vapply(parents$rds_parent[at], function(location) {
    is.na(location) || same_file(resolve_location(location, root), abs)
  }, NA)]
}
