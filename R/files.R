# Writing files safely, locking them, and resolving the locations that
# records hold.

temp_prefix <- ".tolvane-tmp-"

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
