# Journals of the changes that span several files.
#
# A save replaces two files (the data file, then its sidecar), a move then
# removes the files of the place the dataset left, and the save registers
# the dataset in its saved parents' sidecars. No rename can do all of that
# at once, so before its first rename a save writes its intent into a
# journal: a small text file in the project's `.tolvane/journal/` (or, for
# a dataset outside any project, in `.tolvane-journal/` beside it), written
# with the checked atomic writer. The journal is deleted when every step is
# done. A save that is killed, or that fails half-way, leaves its journal,
# and the next save, read or catalog in that place finds it and carries the
# change to its end, or undoes it when it cannot (finish_journals()).
#
# A journal's file is `<name>.journal`, beside the lock file `<name>.lock`
# that its writer holds exclusively for as long as it works: a lock that
# can be taken at once belongs to no live writer (the system releases the
# locks of a process that dies), so the journal is left unfinished. Locks
# belong to processes, so the journals that this session is writing are
# kept in running_journals as well and never finished by the session itself.
#
# The file is UTF-8 text, one entry a line, the name and the value apart by
# a tab; a value's bytes below 0x20, its "%" and 0x7f are written as %XX.
# The first line is `tolvane-journal<TAB>1` (format and version), and the
# last is `check<TAB><Adler-32 of every line before it and its newline>`
# (the checksum that zlib computes; base R's memCompress() gives it), so
# that a damaged journal is recognised and never acted on. A name may come
# more than once (a list of values, in order). readLines() is safe on any
# bytes: nothing is unserialized.

journal_format <- "tolvane-journal"
journal_version <- 1L

# Where the journals of a change to files in `near` live: in the project's
# hidden directory, or in a hidden directory beside the files.
journal_dir <- function(near) {
  root <- project_root(near)
  if (is.na(root)) file.path(near, ".tolvane-journal") else
    file.path(root, project_dir_name, "journal")
}

running_journals <- new.env(parent = emptyenv())

# Writes the journal of a change to files in `near` (its entries: a named
# list of character vectors) and returns its handle; the journal's lock is
# held until end_journal() or leave_journal().
begin_journal <- function(near, entries) {
  dir <- journal_dir(absolute_path(near))
  if (!make_dir(dir)) {
    abort("file", sprintf(
      "cannot create %s to hold the journal of the save, so nothing was saved",
      shown_path(dir)), data = list(path = dir))
  }
  name <- paste0(Sys.getpid(), "-", sub("^file", "", basename(tempfile())))
  path <- file.path(dir, paste0(name, ".journal"))
  lock_file <- file.path(dir, paste0(name, ".lock"))
  lock <- try_lock_file(lock_file)
  if (is.null(lock)) {
    abort("file", sprintf("cannot lock the new journal %s", shown_path(lock_file)),
          data = list(path = lock_file))
  }
  handle <- list2env(list(path = path, lock_file = lock_file, lock = lock, open = TRUE),
                     parent = emptyenv())
  assign(path, TRUE, envir = running_journals)
  tryCatch(write_lines_atomic(journal_lines(entries), path), error = function(e) {
    end_journal(handle)
    stop(e)
  })
  handle
}

# Deletes a journal whose change is complete (or undone) and releases it.
end_journal <- function(handle) {
  if (!handle$open) return(invisible())
  unlink(handle$path)
  unlink(handle$lock_file)
  release_journal(handle)
}

# Releases a journal whose change is unfinished, so that the next command
# finishes it; ending or leaving it again does nothing.
leave_journal <- function(handle) {
  if (handle$open) release_journal(handle)
  invisible()
}

release_journal <- function(handle) {
  handle$open <- FALSE
  release_lock(handle$lock)
  if (exists(handle$path, envir = running_journals, inherits = FALSE)) {
    rm(list = handle$path, envir = running_journals)
  }
  invisible()
}

#' Finish the changes that a killed or failed save left half-done
#'
#' Each journal in the place of `dir` (its project's `.tolvane/journal/`,
#' and `.tolvane-journal/` in `dir`, where saves outside a project keep
#' theirs) whose writer is gone
#' is carried to its end: the save's renames are completed or undone, the
#' old files of a move removed, the dataset registered in its parents. A
#' journal that cannot be finished yet stays, with a warning that says why.
#' @noRd
finish_journals <- function(dir) {
  near <- tryCatch(absolute_path(dir), error = function(e) NA)
  if (is.na(near)) return(invisible(0L))
  # a directory that became a project since keeps its journals beside it
  where <- unique(c(journal_dir(near), file.path(near, ".tolvane-journal")))
  where <- where[dir.exists(where)]
  if (!length(where)) return(invisible(0L))
  files <- list.files(where, pattern = "\\.journal$", full.names = TRUE)
  files <- files[!vapply(files, exists, NA, envir = running_journals,
                         inherits = FALSE)]
  done <- vapply(files, finish_journal, NA)
  invisible(sum(done))
}

# Finishes one journal when its writer is gone: TRUE when it was finished
# (and deleted).
finish_journal <- function(file) {
  lock_file <- sub("\\.journal$", ".lock", file)
  lock <- try_lock_file(lock_file)
  # held by its writer (or in a directory this session cannot write)
  if (is.null(lock)) return(FALSE)
  on.exit(release_lock(lock), add = TRUE)
  if (!file.exists(file)) {
    # finished by another process since it was listed
    unlink(lock_file)
    return(FALSE)
  }
  entries <- read_journal(file)
  if (is.character(entries)) {
    warn_dataset(sprintf(paste0(
      "the journal %s of an unfinished save cannot be used: %s. It is left ",
      "as it is; check the dataset it names, then delete it"),
      shown_path(file), entries))
    return(FALSE)
  }
  done <- tryCatch(finish_save(entries), tolvane_error = function(e) e)
  if (inherits(done, "condition")) {
    warn_dataset(sprintf(paste0(
      "the unfinished save of %s at %s could not be finished yet: %s. Its ",
      "journal %s stays for the next command"),
      shown_path(entries$object_id), shown_path(entries$path),
      conditionMessage(done), shown_path(file)))
    return(FALSE)
  }
  unlink(file)
  unlink(lock_file)
  TRUE
}

# ---- The journal's text -----------------------------------------------------

journal_lines <- function(entries) {
  values <- lapply(entries, function(v) journal_escape(as.character(v)))
  body <- c(paste(journal_format, journal_version, sep = "\t"),
            paste(rep(names(values), lengths(values)), unlist(values, use.names = FALSE),
                  sep = "\t"))
  c(body, paste("check", text_checksum(body), sep = "\t"))
}

# The entries of a journal file (a named list of character vectors), or a
# string saying why it cannot be used.
read_journal <- function(file) {
  lines <- tryCatch(readLines(file, warn = FALSE, encoding = "UTF-8"),
                    error = function(e) NULL, warning = function(w) NULL)
  if (is.null(lines)) return("it cannot be read")
  n <- length(lines)
  first <- paste(journal_format, journal_version, sep = "\t")
  if (n < 2L || !identical(lines[[1L]], first)) {
    return("it is not a journal of this version of Tolvane")
  }
  if (!identical(lines[[n]], paste("check", text_checksum(lines[-n]), sep = "\t"))) {
    return("it is damaged (its checksum does not match)")
  }
  body <- lines[-c(1L, n)]
  tab <- regexpr("\t", body, fixed = TRUE)
  if (any(tab < 2L)) return("it is damaged (a line without a name)")
  keys <- substring(body, 1L, tab - 1L)
  values <- journal_unescape(substring(body, tab + 1L))
  if (anyNA(values)) return("it is damaged (a value is not UTF-8 text)")
  split(values, factor(keys, levels = unique(keys)))
}

text_checksum <- function(lines) {
  bytes <- charToRaw(paste0(paste0(lines, "\n"), collapse = ""))
  z <- memCompress(bytes, type = "gzip")
  paste(format(as.hexmode(as.integer(utils::tail(z, 4L))), width = 2L), collapse = "")
}

journal_escape <- function(x) {
  vapply(enc2utf8(x), function(s) {
    b <- charToRaw(s)
    odd <- b < as.raw(0x20) | b == as.raw(0x25) | b == as.raw(0x7f)
    if (!any(odd)) return(s)
    parts <- rawToChar(b, multiple = TRUE)
    parts[odd] <- sprintf("%%%02X", as.integer(b[odd]))
    paste(parts, collapse = "")
  }, "", USE.NAMES = FALSE)
}

# NA for a value that does not decode to UTF-8 text (or has a "%" that is
# not followed by two hexadecimal digits).
journal_unescape <- function(x) {
  vapply(x, function(s) {
    if (grepl("%", s, fixed = TRUE)) {
      if (grepl("%(?![0-9A-F]{2})", s, perl = TRUE, useBytes = TRUE)) return(NA_character_)
      b <- charToRaw(s)
      at <- which(b == as.raw(0x25))
      b[at] <- as.raw(strtoi(paste0(rawToChar(b[at + 1L], multiple = TRUE),
                                    rawToChar(b[at + 2L], multiple = TRUE)), 16L))
      s <- rawToChar(b[-c(at + 1L, at + 2L)])
    }
    Encoding(s) <- "UTF-8"
    if (validUTF8(s)) s else NA_character_
  }, "", USE.NAMES = FALSE)
}
