# Writing files safely, locking them, and resolving the locations that
# records hold.
#
# A file is replaced in three steps: it is written to a temporary file in
# the target's directory, the temporary file is checked (the write and the
# close reported no error, its size is the size that was written, a small
# file reads back as the object written), and only then is it renamed over
# the target. A failure at any step is an error of kind "file" that leaves
# the target as it was and removes the temporary file. R cannot flush a file
# or a directory to the disk (there is no fsync()), so a rename survives a
# crash of the process but is not promised to survive a loss of power.

temp_prefix <- ".tolvane-tmp-"

# Files up to this size are read back in full after they are written.
read_back_limit <- 1e6

# ---- Locks ------------------------------------------------------------------

# The lock file of a dataset: hidden, beside its sidecar, and never removed
# (removing a lock file that another process may be opening is a race).
lock_path <- function(sidecar) {
  file.path(dirname(sidecar), paste0(".", basename(sidecar), ".lock"))
}

# Takes the lock of a dataset, waiting for it. The lock file is made here
# first, with the mode that the umask gives every new file (filelock would
# make it readable and writable by its owner alone, which locks the other
# members of a group that shares a project out).
#
# A lock held by this session is granted to it again at once (locks belong
# to a process), so an update made inside another's `fun` would be
# overwritten by the outer one when it writes. Exclusive locks are therefore
# recorded in held_locks, by the id of the process that took them, until
# unlock_dataset() releases them, and a second one on the same dataset is
# refused. A child process (a fork) holds none of its parent's locks, so
# their records do not bind it.
lock_dataset <- function(sidecar, exclusive = TRUE) {
  file <- lock_path(sidecar)
  key <- absolute_path(file)
  if (identical(held_locks[[key]], Sys.getpid())) {
    abort("file", sprintf(paste0(
      "cannot lock %s: this R session is already changing that dataset (is ",
      "a save or update of it running inside the `fun` of another?)"),
      shown_path(file)), data = list(path = file))
  }
  make_lock_file(file)
  lock <- tryCatch(filelock::lock(file, exclusive = exclusive),
                   error = function(e) e)
  if (!inherits(lock, "filelock_lock")) {
    abort("file", sprintf("cannot lock %s: %s", shown_path(file),
                          if (inherits(lock, "condition")) conditionMessage(lock) else "no lock"),
          data = list(path = file))
  }
  if (exclusive) {
    held_locks[[key]] <- Sys.getpid()
    attr(lock, "tolvane_key") <- key
  }
  lock
}

held_locks <- new.env(parent = emptyenv())

# Releases a lock of lock_dataset(); releasing one twice does nothing.
unlock_dataset <- function(lock) {
  filelock::unlock(lock)
  key <- attr(lock, "tolvane_key")
  if (!is.null(key) && exists(key, envir = held_locks, inherits = FALSE)) {
    rm(list = key, envir = held_locks)
  }
  invisible()
}

# A shared lock when one can be taken, NULL otherwise (a directory without
# write permission cannot hold a lock file, and is read without one).
try_shared_lock <- function(sidecar) {
  tryCatch(lock_dataset(sidecar, exclusive = FALSE), error = function(e) NULL)
}

# An exclusive lock of `file` (made when missing) taken at once, NULL when
# another process holds it or it cannot be taken; released by release_lock().
try_lock_file <- function(file) {
  made <- tryCatch(make_lock_file(file), error = function(e) NULL)
  if (is.null(made)) return(NULL)
  tryCatch(filelock::lock(file, exclusive = TRUE, timeout = 0),
           error = function(e) NULL)
}

release_lock <- function(lock) {
  filelock::unlock(lock)
  invisible()
}

make_lock_file <- function(file) {
  if (file.exists(file)) return(invisible(file))
  # appending creates the file without truncating one that another process
  # has just made
  made <- tryCatch({
    con <- file(file, open = "ab")
    close(con)
    TRUE
  }, error = function(e) e, warning = function(w) w)
  if (!isTRUE(made)) {
    abort("file", sprintf("cannot create the lock file %s: %s", shown_path(file),
                          conditionMessage(made)),
          data = list(path = file))
  }
  invisible(file)
}

# ---- Writing ----------------------------------------------------------------

# The file that writing `path` replaces: `path` itself, or the file that a
# symbolic link at `path` leads to, so that a save writes through the link
# and leaves the link in place.
link_target <- function(path) {
  for (i in seq_len(40L)) {
    link <- Sys.readlink(path)
    if (is.na(link) || !nzchar(link)) return(path)
    path <- if (is_absolute(link)) link else file.path(dirname(path), link)
  }
  abort("file", sprintf("%s is a chain of more than 40 symbolic links",
                        shown_path(path)), data = list(path = path))
}

# A complete, checked temporary file for `target`, in the directory of the
# file that target names (see link_target()). write(tmp) writes it and
# returns the check to make: NULL when there is none, or a function of tmp
# that returns NULL when the file is as meant and otherwise what is wrong.
write_temp <- function(target, write) {
  real <- link_target(target)
  failed <- function(why) {
    abort("file", sprintf("could not write %s, which is left as it was: %s",
                          shown_path(target), why),
          data = list(path = target))
  }
  if (!dir.exists(dirname(real))) {
    failed(sprintf("it is a symbolic link to %s, in a directory that does not exist",
                   shown_path(real)))
  }
  tmp <- tempfile(temp_prefix, tmpdir = dirname(real))
  done <- FALSE
  on.exit(if (!done) unlink(tmp, force = TRUE), add = TRUE)
  check <- tryCatch(write(tmp), error = function(e) e)
  if (inherits(check, "condition")) failed(conditionMessage(check))
  if (!file.exists(tmp)) failed("the temporary file was not made")
  if (is.function(check)) {
    problem <- tryCatch(check(tmp), error = function(e) conditionMessage(e),
                        warning = function(w) conditionMessage(w))
    if (!is.null(problem)) failed(problem)
  }
  done <- TRUE
  structure(tmp, target = real)
}

# Evaluates a write or a close, turning its warnings into an error: R
# reports some write and close errors (a full disk among them) as warnings
# only. The warning is muffled and the error raised once expr has returned:
# unwinding out of close() from its warning would leave the connection's
# slot taken (and a "closing unused connection" warning for later).
strictly <- function(expr) {
  problem <- NULL
  withCallingHandlers(expr, warning = function(w) {
    if (is.null(problem)) problem <<- conditionMessage(w)
    invokeRestart("muffleWarning")
  })
  if (!is.null(problem)) stop(simpleError(problem))
  invisible()
}

rename_over <- function(tmp, target = attr(tmp, "target")) {
  if (!file.rename(tmp, target)) {
    abort("file", sprintf("could not replace %s by the file just written",
                          shown_path(target)), data = list(path = target))
  }
}

# Writes target through a checked temporary file renamed over it; write is
# as for write_temp().
write_atomic <- function(target, write) {
  tmp <- write_temp(target, write)
  on.exit(unlink(tmp), add = TRUE)
  rename_over(tmp)
  invisible(target)
}

write_rds_atomic <- function(object, target, ...) {
  write_atomic(target, rds_writer(object, ...))
}

# Lines of text (UTF-8), written as they are and checked by their size and,
# when small, by reading them back.
write_lines_atomic <- function(lines, target) {
  lines <- enc2utf8(as.character(lines))
  write_atomic(target, function(tmp) {
    con <- file(tmp, open = "wb")
    open <- TRUE
    on.exit(if (open) close(con))
    strictly(writeLines(lines, con, useBytes = TRUE))
    open <- FALSE
    strictly(close(con))
    meant <- sum(nchar(lines, type = "bytes")) + length(lines)
    function(tmp) {
      size_problem(tmp, meant) %||%
        if (meant <= read_back_limit &&
            !identical(readLines(tmp, encoding = "UTF-8", warn = FALSE), lines)) {
          "the file read back is not what was written"
        }
    }
  })
}

# Whether an object read back is the one written. identical() alone would
# call a closure or an environment read back a different one (it is a new
# environment with the same content), so those compare by their
# serialization.
same_object <- function(back, object) {
  identical(back, object) ||
    identical(serialize(back, NULL, version = 3L), serialize(object, NULL, version = 3L))
}

# A writer of an RDS file for write_temp(). compress is TRUE or "gzip"
# (the default of saveRDS()) or FALSE; version as for saveRDS(). The check
# compares the size with the bytes written (for gzip, the length that the
# stream's trailer records) and, with read_back, reads a small file back
# and compares it with the object.
rds_writer <- function(object, compress = TRUE, version = NULL, read_back = TRUE) {
  compress <- check_compress(compress)
  function(tmp) {
    con <- if (compress) gzfile(tmp, open = "wb") else file(tmp, open = "wb")
    open <- TRUE
    on.exit(if (open) close(con))
    saveRDS(object, con, version = version)
    written <- seek(con)
    open <- FALSE
    strictly(close(con))
    function(tmp) {
      problem <- if (compress) gzip_problem(tmp, written) else size_problem(tmp, written)
      problem %||% if (read_back && file.size(tmp) <= read_back_limit &&
                       !same_object(readRDS(tmp), object)) {
        "the file read back is not the object written"
      }
    }
  }
}

check_compress <- function(compress) {
  if (identical(compress, "gzip")) return(TRUE)
  if (!isTRUE(compress) && !isFALSE(compress)) {
    stop_arg("compress", "TRUE, FALSE or \"gzip\"", compress)
  }
  compress
}

# A writer of raw bytes for write_temp(): the one checked writer of bytes
# that every file written from memory goes through. The file is checked by
# its size and, with read_back, when it is small, by reading its bytes back.
bytes_writer <- function(bytes, read_back = FALSE) {
  force(bytes)
  function(tmp) {
    con <- file(tmp, open = "wb")
    open <- TRUE
    on.exit(if (open) close(con))
    strictly(writeBin(bytes, con))
    open <- FALSE
    strictly(close(con))
    function(tmp) {
      size_problem(tmp, length(bytes)) %||%
        if (read_back && length(bytes) <= read_back_limit &&
            !identical(readBin(tmp, "raw", length(bytes) + 1L), bytes)) {
          "the file read back is not what was written"
        }
    }
  }
}

# Replaces target by `bytes` (see write_atomic() and bytes_writer()).
write_bytes_atomic <- function(bytes, target, read_back = FALSE) {
  write_atomic(target, bytes_writer(bytes, read_back))
}

size_problem <- function(file, meant) {
  size <- file.size(file)
  if (is.na(size) || size != meant) {
    sprintf("%s were written but the file holds %s (is the disk full?)",
            count_of(meant, "byte"), count_of(if (is.na(size)) 0 else size, "byte"))
  }
}

# A gzip file is complete when it ends in the trailer that records the
# length of what was compressed into it (modulo 2^32).
gzip_problem <- function(file, written) {
  size <- file.size(file)
  if (is.na(size) || size < 18) {
    return(sprintf(paste0("the compressed file is incomplete (%s on disk, ",
                          "less than a gzip file's header and end; is the disk full?)"),
                   count_of(if (is.na(size)) 0 else size, "byte")))
  }
  con <- file(file, open = "rb")
  on.exit(close(con))
  head <- readBin(con, "raw", 2L)
  seek(con, size - 4)
  tail <- as.integer(readBin(con, "raw", 4L))
  recorded <- sum(tail * 256^(0:3))
  if (!identical(head, as.raw(c(0x1f, 0x8b))) || recorded != written %% 2^32) {
    return(sprintf(paste0("the compressed file is incomplete (%s on disk, ",
                          "its end is missing; is the disk full?)"),
                   count_of(size, "byte")))
  }
  NULL
}

# ---- Locations --------------------------------------------------------------

is_absolute <- function(path) grepl("^(~|/|\\\\|[A-Za-z]:)", path)

# `path` made absolute: an existing directory part is normalised (symbolic
# links resolved as the working directory is), the file's own name kept.
absolute_path <- function(path) {
  path <- path.expand(path)
  dir <- normalizePath(dirname(path), winslash = "/", mustWork = FALSE)
  if (!is_absolute(dir)) {
    wd <- getwd()
    if (!is_one_string(wd)) {
      abort("file", sprintf(paste0(
        "cannot tell where %s is: the working directory is gone; give an ",
        "absolute path"), shown_path(path)), data = list(path = path))
    }
    dir <- file.path(wd, dir)
  }
  file.path(dir, basename(path))
}

# The project directory that holds `dir`: the nearest of dir and its
# ancestors that has the project's hidden directory `.tolvane`, or NA when
# none has.
project_root <- function(dir) {
  dir <- normalizePath(dir, winslash = "/", mustWork = FALSE)
  repeat {
    if (dir.exists(file.path(dir, ".tolvane"))) return(dir)
    up <- dirname(dir)
    if (identical(up, dir)) return(NA_character_)
    dir <- up
  }
}

# The project directory of the directory `dir` (normalised), or dir itself
# when it is in no project: what a catalog, report or sync of a folder
# inside a project works on, so that none makes a second project below it.
project_dir_for <- function(dir) {
  dir <- normalizePath(dir, winslash = "/", mustWork = FALSE)
  root <- project_root(dir)
  if (is.na(root)) dir else root
}

# The part of each `path` below the directory `root` (both absolute and
# normalised alike; root may be one for all or one per path): "" for root
# itself, NA for a path that is not below root. Every test of "is this path
# in the project, and where" is made here. The paths compare as text, all
# at once: fs::path_has_parent() and fs::path_rel() take a call per path
# (and path_rel() climbs out of root with "..").
path_under <- function(path, root) {
  bare <- sub("/+$", "", root)
  prefix <- paste0(bare, "/")
  under <- ifelse(startsWith(path, prefix), substring(path, nchar(prefix) + 1L),
                  NA_character_)
  under[which(path == bare | path == root)] <- ""
  under
}

# Text (a message, a path) with every path under root written relative to
# it: what a page or table about a project shows, so that it holds no path
# of the machine.
strip_root <- function(x, root) {
  prefix <- paste0(sub("/+$", "", root), "/")
  gsub(prefix, "", x, fixed = TRUE)
}

# The location that a record stores for the file at `path`: relative to the
# project directory (see project_root()) when the file is inside one, so
# that the project can be moved or copied whole; otherwise absolute.
stored_location <- function(path) {
  abs <- absolute_path(path)
  under <- path_under(abs, project_root(dirname(abs)))
  if (!is.na(under) && nzchar(under)) under else abs
}

# Makes the directory `path` (in an existing one) unless it is there: TRUE
# when it is there afterwards, also when another process made it meanwhile.
# base's dir.create() leaves the mode to the umask, as a project shared by
# a group needs (fs::dir_create() would take the group's write away).
make_dir <- function(path) {
  dir.exists(path) || dir.create(path, showWarnings = FALSE) || dir.exists(path)
}

# Every place that a location a record holds may point to, seen from a file
# in `near`, the likeliest first: an absolute location as it is; a relative
# one relative to the project directory of near (or to the working
# directory outside a project, as locations stored before they were made
# relative to the project are), then to the project directory of the
# working directory and the working directory itself. A record saved in a project and then
# saved or derived outside it holds a location relative to a project that
# `near` does not know; the session usually works in that project.
saved_location_candidates <- function(location, near) {
  if (is.na(location) || is_absolute(location)) return(path.expand(location))
  wd <- getwd()
  roots <- c(project_root(near), if (is_one_string(wd)) c(project_root(wd), wd))
  roots <- unique(roots[!is.na(roots)])
  if (!length(roots)) return(location)
  file.path(roots, location)
}

# Whether two paths name the same file (or would, once it exists).
same_file <- function(a, b) {
  identical(absolute_path(a), absolute_path(b))
}

# Where a location in a record points: NA stays NA, an absolute location (or
# one starting with ~) is used as it is, a relative one is taken relative to
# root (the project directory). Every lineage tool resolves locations here.
resolve_location <- function(location, root) {
  location <- as.character(location)
  root <- rep_len(as.character(root), length(location))
  absolute <- is_absolute(location)
  relative <- !is.na(location) & !absolute & !is.na(root)
  out <- location
  out[!is.na(location) & absolute] <- path.expand(location[!is.na(location) & absolute])
  out[relative] <- file.path(root[relative], location[relative])
  out
}

shown_path <- function(path) encodeString(path, quote = "\"")

# ---- Checked files ----------------------------------------------------------

# The files that Tolvane writes for itself (sidecars and the catalog's index)
# are RDS files that carry a checksum of their bytes, so that they are
# checked before R unserializes them (unserialize() can crash on damaged
# bytes). Such a file is an uncompressed RDS file (the serialization of the
# object, as saveRDS(compress = FALSE) writes it) followed by a trailer of
# 24 bytes, which readRDS() never reaches and so ignores:
#
# * the 8 bytes "TLVXXH64";
# * the length of the serialization in bytes, 8 bytes little-endian;
# * the xxhash64 of the serialization, 8 bytes (its hexadecimal digits as
#   digest::digest() gives them, read as bytes in that order).
#
# xxhash64 (from digest) is fast (several GB/s, a few microseconds for a
# sidecar) and, for damage rather than forgery, as good as a cryptographic
# hash: a changed byte goes unseen with a chance of 2^-64.

checked_magic <- charToRaw("TLVXXH64")
checked_trailer_size <- 24L

xxhash64_bytes <- function(bytes, length = Inf) {
  digest::digest(bytes, algo = "xxhash64", serialize = FALSE, length = length)
}

# The xxhash64 of a file's bytes, read in pieces (never whole in memory).
file_xxhash64 <- function(path) digest::digest(file = path, algo = "xxhash64")

hex_to_bytes <- function(hex) {
  as.raw(strtoi(substring(hex, seq(1L, nchar(hex), 2L), seq(2L, nchar(hex), 2L)), 16L))
}

hex_pairs <- sprintf("%02x", 0:255)
bytes_to_hex <- function(bytes) paste(hex_pairs[as.integer(bytes) + 1L], collapse = "")

# Little-endian unsigned integers of 4 or 8 bytes, as doubles (exact below
# 2^53).
le_bytes <- function(x, n) as.raw((as.double(x) %/% 256^(seq_len(n) - 1L)) %% 256)
le_number <- function(bytes) sum(as.integer(bytes) * 256^(seq_along(bytes) - 1L))

checked_rds_bytes <- function(object) {
  payload <- serialize(object, NULL, xdr = TRUE, version = 3L)
  c(payload, checked_magic, le_bytes(length(payload), 8L),
    hex_to_bytes(xxhash64_bytes(payload)))
}

# A writer for write_temp() of a checked RDS file of `object`, checked by its
# size and, when small, by reading its bytes back.
checked_rds_writer <- function(object) {
  bytes_writer(checked_rds_bytes(object), read_back = TRUE)
}

# Evaluates expr, giving its value or, when it fails, the condition. A
# warning is muffled and kept, never unwound from (that would leave a
# connection that expr was opening in its slot); an error then carries the
# first warning's text, which usually says more ("Permission denied").
attempt <- function(expr) {
  warned <- NULL
  value <- withCallingHandlers(
    tryCatch(expr, error = function(e) e),
    warning = function(w) {
      if (is.null(warned)) warned <<- conditionMessage(w)
      invokeRestart("muffleWarning")
    })
  if (inherits(value, "error") && !is.null(warned)) {
    value$message <- paste0(conditionMessage(value), ": ", warned)
  }
  value
}

# The whole content of a file as bytes, or a string saying why it cannot be
# read. One readBin() of the path: its connection is closed whatever
# happens.
read_file_bytes <- function(path, what = "the file") {
  info <- file.info(path, extra_cols = FALSE)
  if (is.na(info$size)) {
    if (!is.na(Sys.readlink(path)) && nzchar(Sys.readlink(path))) {
      return(sprintf("%s is a symbolic link to %s, which does not exist", what,
                     shown_path(Sys.readlink(path))))
    }
    return(sprintf("%s does not exist", what))
  }
  if (isTRUE(info$isdir)) return(sprintf("it is a directory, not %s", what))
  if (info$size == 0) return(sprintf("%s is empty", what))
  if (info$size >= .Machine$integer.max) return(sprintf("%s is too large", what))
  bytes <- attempt(readBin(path, "raw", info$size + 1L))
  if (inherits(bytes, "condition")) {
    if (file.access(path, 4L) != 0L) {
      return(sprintf("%s cannot be read (no read permission)", what))
    }
    return(sprintf("%s cannot be read (%s)", what, gsub("\\s+", " ", conditionMessage(bytes))))
  }
  if (length(bytes) != info$size) {
    return(sprintf("%s changed while it was read (%s, then %s)", what,
                   count_of(info$size, "byte"), count_of(length(bytes), "byte")))
  }
  bytes
}

# The object in a checked RDS file as list(value = , checksum = TRUE), or a
# string saying why there is none. With `gzip`, a gzip-compressed RDS file
# without a checksum (as saveRDS() writes it) is read too, once its CRC and
# length check out (then `checksum` is FALSE).
read_checked_rds <- function(path, what = "the file", gzip = FALSE) {
  bytes <- read_file_bytes(path, what)
  if (is.character(bytes)) return(bytes)
  n <- length(bytes)
  trailer <- if (n > checked_trailer_size) bytes[(n - 23L):n]
  if (identical(trailer[1:8], checked_magic)) {
    size <- le_number(trailer[9:16])
    if (size != n - checked_trailer_size) {
      return(sprintf("%s is damaged (its trailer records %.0f bytes, it holds %.0f)", what,
                     size, n - checked_trailer_size))
    }
    # the serialization is hashed and read in place: unserialize() stops at
    # its end, before the trailer
    if (!identical(bytes_to_hex(trailer[17:24]), xxhash64_bytes(bytes, size))) {
      return(sprintf("%s is damaged (its checksum does not match its content)", what))
    }
    payload <- bytes
  } else if (gzip && n >= 18L && identical(bytes[1:3], as.raw(c(0x1f, 0x8b, 0x08)))) {
    payload <- gunzip_checked(bytes)
    if (is.character(payload)) return(sprintf("%s is not a complete RDS file (%s)", what, payload))
    attr(payload, "gzip") <- TRUE
  } else if (gzip) {
    return(sprintf("%s is not a complete RDS file of Tolvane (it has no checksum, and is not gzip-compressed)", what))
  } else {
    return(sprintf("%s has no checksum (an earlier version of Tolvane wrote it, or it is not one of Tolvane's files)", what))
  }
  value <- attempt(unserialize(payload))
  if (inherits(value, "condition")) {
    return(sprintf("%s cannot be unserialized (%s)", what,
                   gsub("\\s+", " ", conditionMessage(value))))
  }
  list(value = value, checksum = is.null(attr(payload, "gzip")))
}

# The decompressed content of a gzip file's bytes, or what is wrong with it:
# its CRC-32 and length (the trailer's last 8 bytes) must be those of what
# it decompresses to. It is decompressed in memory through gzcon(), reading
# at most the length the trailer records (which deflate bounds by 1032
# times the compressed size): memDecompress() would grow its buffer without
# end on a cut stream.
gunzip_checked <- function(bytes) {
  n <- length(bytes)
  crc <- le_number(bytes[(n - 7L):(n - 4L)])
  isize <- le_number(bytes[(n - 3L):n])
  if (isize > 1032 * n + 1024 || isize >= .Machine$integer.max) {
    return("its length does not match the one its end records")
  }
  out <- attempt(local({
    con <- gzcon(rawConnection(bytes))
    on.exit(close(con))
    readBin(con, "raw", isize + 1)
  }))
  if (inherits(out, "condition")) return("its compressed data cannot be decompressed")
  if (length(out) != isize) {
    return("its length does not match the one its end records")
  }
  actual <- digest::digest(out, algo = "crc32", serialize = FALSE)
  if (!identical(hex_number(actual), crc)) return("its CRC does not match its content")
  out
}

# A hexadecimal string (without leading zeros, as digest's crc32 gives it)
# as a number.
hex_number <- function(hex) {
  digits <- strtoi(strsplit(hex, "", fixed = TRUE)[[1L]], 16L)
  sum(digits * 16^(rev(seq_along(digits)) - 1L))
}
