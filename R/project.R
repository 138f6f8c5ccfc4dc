# The project's stable identity: a random id kept in the project itself, so
# that a project reached through different paths (two machines mounting the
# same storage, a moved directory) is known as one project.

project_dir_name <- ".tolvane"
project_id_file <- "project-id"

# An id is 8 to 64 letters, digits and dashes: what project_id() writes, and
# nothing that could be mistaken for a path or need quoting anywhere.
project_id_pattern <- "^[A-Za-z0-9-]{8,64}$"

#' The stable id of a project
#'
#' A project directory keeps its identity in the file
#' `.tolvane/project-id`: a random id in the form of a UUID (version 4),
#' made from the operating system's random source, never from R's random
#' number generator (so `set.seed()` cannot give two projects one id).
#' [sync_catalog()] uses it to know a project in a shared database wherever
#' the directory is mounted: the same project seen at another path, or on
#' another machine, is the same project, and the database keeps the last
#' location it was synced from.
#'
#' The file holds the id on its first line and, on its last, the xxhash64 of
#' the lines before it (`xxhash64 <16 hexadecimal digits>`), so that a
#' damaged id is an error, never taken for another project's; a file of
#' the id alone (as earlier versions wrote it) is read too.
#'
#' When the file is missing, `project_id()` creates it: the id is written to
#' a temporary file in `.tolvane/` and linked into place only if no other
#' process has created the file in the meantime, so two processes creating
#' it at once both end up with the one id that won. A copy of a project
#' directory carries the same id; give the copy its own identity by deleting
#' its `.tolvane/project-id` before syncing it.
#'
#' @param dir The project directory: a single string naming an existing
#'   directory.
#' @param create Whether to create the id when the project has none: `TRUE`
#'   or `FALSE`. With `FALSE` a project without an id gives `NA`.
#'
#' @return The id, a single string (`NA` when there is none and `create` is
#'   `FALSE`).
#' @seealso [sync_catalog()]
#' @export
#' @examples
#' dir <- tempfile("project")
#' dir.create(dir)
#' project_id(dir, create = FALSE)
#' id <- project_id(dir)
#' identical(project_id(dir), id)
project_id <- function(dir, create = TRUE) {
  check_path(dir, "dir")
  check_flag(create, "create")
  if (!dir.exists(dir)) {
    abort("file", sprintf("`dir` must be an existing directory, not %s",
                          encodeString(dir, quote = "\"")), data = list(arg = "dir"))
  }
  path <- file.path(dir, project_dir_name, project_id_file)
  if (file.exists(path)) return(read_project_id(path))
  if (!create) return(NA_character_)
  hidden <- dirname(path)
  if (!dir.exists(hidden) && !dir.create(hidden, showWarnings = FALSE) &&
      !dir.exists(hidden)) {
    abort("file", sprintf("cannot create %s to hold the project's id",
                          encodeString(hidden, quote = "\"")), data = list(path = hidden))
  }
  id <- new_project_id()
  tmp <- tryCatch(write_temp(path, bytes_writer(project_id_bytes(id))),
                  error = function(e) abort("file", sprintf(
                    "cannot write the project's id into %s: %s",
                    encodeString(hidden, quote = "\""), conditionMessage(e)),
                    data = list(path = path)))
  on.exit(unlink(tmp), add = TRUE)
  if (!identical(attempt(read_project_id(tmp)), id)) {
    abort("file", sprintf("the project's id did not read back from %s",
                          encodeString(tmp, quote = "\"")), data = list(path = path))
  }
  # A hard link never replaces an existing file: of two processes creating
  # the id at once, one links its file and the other reads that one. Where
  # the file system has no hard links, the rename is the fallback.
  linked <- suppressWarnings(file.link(tmp, path))
  if (!linked && !file.exists(path)) rename_over(tmp, path)
  read_project_id(path)
}

# The project-id file is text: the id on its first line, any further lines,
# and last a line "xxhash64 <16 hexadecimal digits>", the xxhash64 of every
# byte before that line, so that a damaged id is never taken for another
# project's. A file of the id alone on one line (as earlier versions wrote
# it) is read too; a file of more lines must end in the checksum line.
project_id_bytes <- function(lines) {
  text <- charToRaw(paste0(paste0(lines, "\n"), collapse = ""))
  c(text, charToRaw(sprintf("xxhash64 %s\n", xxhash64_bytes(text))))
}

# The lines of a project-id file before its checksum line, checked; an error
# of kind "file" that says what is wrong otherwise.
project_id_lines <- function(path) {
  fail <- function(why) {
    abort("file", sprintf(paste0(
      "%s does not hold a project id (one line of 8 to 64 letters, digits ",
      "and dashes): %s. It ties the project to its rows in shared catalogs, so ",
      "restore it, or delete it to give the project a new identity"),
      encodeString(path, quote = "\""), why), data = list(path = path))
  }
  bytes <- read_file_bytes(path, "the file")
  if (is.character(bytes)) fail(bytes)
  if (length(bytes) > 65536L) fail("it is larger than a project id file can be")
  if (any(bytes == as.raw(0L))) fail("it holds a NUL byte")
  text <- rawToChar(bytes)
  if (!validUTF8(text)) fail("it is not UTF-8 text")
  lines <- strsplit(text, "\n", fixed = TRUE)[[1L]]
  if (!length(lines) || !endsWith(text, "\n") && length(lines) > 1L) {
    fail("its last line is incomplete")
  }
  sum_line <- grepl("^xxhash64 ", lines[[length(lines)]])
  if (sum_line) {
    last <- lines[[length(lines)]]
    body <- bytes[seq_len(length(bytes) - nchar(last, type = "bytes") - 1L)]
    if (!identical(sub("^xxhash64 ", "", last), xxhash64_bytes(body))) {
      fail("it is damaged (its checksum does not match)")
    }
    lines <- lines[-length(lines)]
  } else if (length(lines) > 1L) {
    fail("it has no checksum line")
  }
  if (!length(lines) || !grepl(project_id_pattern, lines[[1L]])) {
    fail(if (length(lines)) sprintf("its first line is %s", encodeString(lines[[1L]], quote = "\""))
         else "it is empty")
  }
  lines
}

read_project_id <- function(path) project_id_lines(path)[[1L]]

# A random UUID (version 4) from the system's random source.
new_project_id <- function() {
  bytes <- random_bytes(16L)
  bytes[7L] <- as.raw(bitwOr(bitwAnd(as.integer(bytes[7L]), 0x0F), 0x40))
  bytes[9L] <- as.raw(bitwOr(bitwAnd(as.integer(bytes[9L]), 0x3F), 0x80))
  hex <- paste(format(as.hexmode(as.integer(bytes)), width = 2L), collapse = "")
  paste(substring(hex, c(1L, 9L, 13L, 17L, 21L), c(8L, 12L, 16L, 20L, 32L)),
        collapse = "-")
}

random_bytes <- function(n) {
  if (file.exists("/dev/urandom")) {
    con <- file("/dev/urandom", "rb", raw = TRUE)
    on.exit(close(con))
    return(readBin(con, "raw", n))
  }
  # Without /dev/urandom (Windows): R's generator seeded from the clock and
  # the process, the session's own random state left as it was.
  had <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  if (had) old <- get(".Random.seed", envir = globalenv(), inherits = FALSE)
  on.exit(if (had) {
    assign(".Random.seed", old, envir = globalenv())
  } else if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
    rm(".Random.seed", envir = globalenv())
  })
  seed <- sum(as.numeric(Sys.time()) * 1e6 %% 1e9, Sys.getpid() * 7919) %% .Machine$integer.max
  set.seed(as.integer(seed))
  as.raw(sample.int(256L, n, replace = TRUE) - 1L)
}

# The session's project, set by use_project(): its directory and the record
# fields that records made in this session take when not given.
session_project <- new.env(parent = emptyenv())

session_project_dir <- function() session_project$dir

session_project_defaults <- function() {
  defaults <- session_project$defaults
  if (is.null(defaults)) list() else defaults
}
