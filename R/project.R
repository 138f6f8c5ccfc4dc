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
#' it at once both end up with the one id that won.
#'
#' @section Copies:
#' Beside the id, `.tolvane/project-origin` records where it was made: the
#' directory's absolute path, the machine, and the directory's identity on
#' its file system (device and inode), which a rename or another mount of
#' the same storage keeps and a copy does not. A copy of a project
#' directory carries the original's id; [sync_catalog()] sees that it is
#' not the directory the id was made in and refuses to sync it, since its
#' rows would replace the original's. Give the copy an identity of its own
#' with `project_id(dir, renew = TRUE)`. When the original is gone from the
#' machine it was made on (the project was moved to another file system),
#' the sync takes the new directory as the project's own and records it;
#' when the project was moved to another machine, say so once with
#' `project_id(dir, moved = TRUE)`. A project whose id was made before the
#' origin was recorded gets it at its next sync, unless the shared
#' catalog's last location for the id is another directory on this machine
#' that still holds the id (then this one is taken for a copy).
#'
#' @param dir The project directory: a single string naming an existing
#'   directory.
#' @param create Whether to create the id when the project has none: `TRUE`
#'   or `FALSE`. With `FALSE` a project without an id gives `NA`.
#' @param renew Whether to give the project a new id, replacing the one it
#'   has: `TRUE` or `FALSE`. For a copy of a project: its syncs then make
#'   rows of its own, and the original's stay as they are.
#' @param moved Whether to record `dir` as the place of the project, keeping
#'   its id: `TRUE` or `FALSE`. For a project moved (not copied) to another
#'   machine: its next sync then updates the project's rows.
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
#' # a copy gets an id of its own
#' copy <- tempfile("copy")
#' dir.create(copy)
#' file.copy(file.path(dir, ".tolvane"), copy, recursive = TRUE)
#' identical(project_id(copy, renew = TRUE), id)
project_id <- function(dir, create = TRUE, renew = FALSE, moved = FALSE) {
  check_project_id_args(dir, create, renew, moved)
  path <- file.path(dir, project_dir_name, project_id_file)
  if (file.exists(path) && !renew) {
    id <- read_project_id(path)
    if (moved) write_project_origin(dir)
    return(id)
  }
  if (moved) {
    abort("file", sprintf(paste0(
      "`moved` is TRUE but %s has no project id to keep (no %s): a project ",
      "that moved keeps its .tolvane directory"), shown_path(dir), shown_path(path)),
      data = list(path = path))
  }
  if (!create && !renew) return(NA_character_)
  write_project_id(dir, path, renew)
}

check_project_id_args <- function(dir, create, renew, moved) {
  check_path(dir, "dir")
  check_flag(create, "create")
  check_flag(renew, "renew")
  check_flag(moved, "moved")
  if (renew && moved) {
    abort("argument", paste0(
      "`renew` and `moved` cannot both be TRUE: a copy gets a new id ",
      "(renew), a moved project keeps its id (moved)"), data = list(arg = "moved"))
  }
  if (!dir.exists(dir)) {
    abort("file", sprintf("`dir` must be an existing directory, not %s", shown_path(dir)),
          data = list(arg = "dir"))
  }
}

# Writes a new id into the project-id file `path` of the project dir (over
# the one it has, with renew), and gives the id then in place. The id is
# checked in its temporary file before it is renamed or linked into place.
write_project_id <- function(dir, path, renew) {
  hidden <- dirname(path)
  if (!make_dir(hidden)) {
    abort("file", sprintf("cannot create %s to hold the project's id", shown_path(hidden)),
          data = list(path = hidden))
  }
  id <- new_project_id()
  tmp <- tryCatch(write_temp(path, bytes_writer(project_id_bytes(id))),
                  error = function(e) abort("file", sprintf(
                    "cannot write the project's id into %s: %s", shown_path(hidden),
                    conditionMessage(e)), data = list(path = path)))
  on.exit(unlink(tmp), add = TRUE)
  if (!identical(attempt(read_project_id(tmp)), id)) {
    abort("file", sprintf("the project's id did not read back from %s", shown_path(tmp)),
          data = list(path = path))
  }
  if (renew) {
    # the origin first: a copy stopped between the two is still refused
    write_project_origin(dir)
    rename_over(tmp, path)
    return(read_project_id(path))
  }
  # A hard link never replaces an existing file: of two processes creating
  # the id at once, one links its file and the other reads that one. Where
  # the file system has no hard links, the rename is the fallback.
  linked <- suppressWarnings(file.link(tmp, path))
  if (!linked && !file.exists(path)) rename_over(tmp, path)
  if (linked || is.null(read_project_origin(dir))) write_project_origin(dir)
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
      shown_path(path), why), data = list(path = path))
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
    fail(if (length(lines)) sprintf("its first line is %s", shown_path(lines[[1L]])) else "it is empty")
  }
  lines
}

read_project_id <- function(path) project_id_lines(path)[[1L]]

# ---- Where the id was made ---------------------------------------------------

project_origin_file <- "project-origin"

# A directory as the origin record names it: its absolute path, the
# machine, and its device and inode (as text: JSON numbers would round them).
directory_origin <- function(dir) {
  root <- normalizePath(dir, winslash = "/", mustWork = TRUE)
  info <- fs::file_info(root, follow = TRUE)
  list(path = root, host = Sys.info()[["nodename"]],
       device = sprintf("%.0f", as.double(info$device_id)),
       inode = sprintf("%.0f", as.double(info$inode)))
}

write_project_origin <- function(dir) {
  origin <- directory_origin(dir)
  text <- as.character(jsonlite::toJSON(origin, auto_unbox = TRUE))
  write_lines_atomic(text, file.path(dir, project_dir_name, project_origin_file))
  invisible(origin)
}

# The origin record of the project in dir, or NULL when it has none or it is
# not one (then the project is treated as one made before origins were
# recorded).
read_project_origin <- function(dir) {
  path <- file.path(dir, project_dir_name, project_origin_file)
  if (!file.exists(path)) return(NULL)
  size <- file.size(path)
  if (is.na(size) || size > 65536) return(NULL)
  origin <- tryCatch({
    text <- readLines(path, n = 2L, warn = FALSE, encoding = "UTF-8")
    if (length(text) != 1L || !validUTF8(text)) NULL
    else jsonlite::fromJSON(text, simplifyVector = FALSE)
  }, error = function(e) NULL, warning = function(w) NULL)
  parts <- c("path", "host", "device", "inode")
  if (!is.list(origin) || !identical(names(origin), parts) ||
      !all(vapply(origin, is_one_string, NA))) {
    return(NULL)
  }
  origin
}

# Whether two origin records name one directory: on one machine the same
# device and inode, across machines (one storage mounted on both) the inode.
same_directory <- function(a, b) {
  identical(a$inode, b$inode) && (!identical(a$host, b$host) || identical(a$device, b$device))
}

# Whether the directory at `path` (on this machine) still holds the project
# `id`, and is not the directory `here`.
holds_project <- function(path, id, here) {
  if (!dir.exists(path)) return(FALSE)
  there <- tryCatch(directory_origin(path), error = function(e) NULL)
  if (is.null(there) || same_directory(there, here)) return(FALSE)
  identical(tryCatch(project_id(path, create = FALSE), error = function(e) NA), id)
}

# Before a sync writes the rows of the project `id` from `root`: refuses
# when root is a copy of the directory the id belongs to, and records root
# as the project's place when the project was moved here or its id was made
# before origins were recorded. `last_location` and `last_host` are where the
# shared catalog last synced the id from (NULL when it never did).
claim_project <- function(root, id, last_location = NULL, last_host = NULL) {
  here <- directory_origin(root)
  origin <- read_project_origin(root)
  if (is.null(origin)) {
    if (!is.null(last_location) && !identical(last_location, root) &&
        identical(last_host, here$host) && holds_project(last_location, id, here)) {
      refuse_copy(root, id, last_location)
    }
    write_project_origin(root)
    return(invisible(id))
  }
  if (same_directory(origin, here)) {
    # renamed or mounted elsewhere on this machine: the record follows it
    if (identical(origin$host, here$host) && !identical(origin$path, here$path)) {
      write_project_origin(root)
    }
    return(invisible(id))
  }
  if (!identical(origin$host, here$host)) refuse_copy(root, id, NULL, origin)
  if (holds_project(origin$path, id, here)) refuse_copy(root, id, origin$path)
  # the original is gone from where it was made: the project moved here
  write_project_origin(root)
  invisible(id)
}

refuse_copy <- function(root, id, original, origin = NULL) {
  q <- shown_path
  abort("database", if (!is.null(original)) {
    sprintf(paste0(
      "cannot sync %s: it is a copy of the project %s, which holds the same ",
      "project id (%s); syncing the copy would replace the original's rows. ",
      "Give the copy an id of its own with project_id(dir, renew = TRUE), ",
      "then sync it; nothing was written"), q(root), q(original), id)
  } else {
    sprintf(paste0(
      "cannot sync %s: its project id (%s) was made in %s on the machine %s, ",
      "and this directory is not that one, so it may be a copy whose rows ",
      "would replace the original's. For a copy, give it an id of its own ",
      "with project_id(dir, renew = TRUE); if the project itself moved here, ",
      "record that with project_id(dir, moved = TRUE); then sync again. ",
      "Nothing was written"), q(root), id, q(origin$path), q(origin$host))
  }, data = list(path = root, project_id = id), class = "tolvane_error_copied_project")
}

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
  keep_random_state()
  seed <- sum(as.numeric(Sys.time()) * 1e6 %% 1e9, Sys.getpid() * 7919) %% .Machine$integer.max
  set.seed(as.integer(seed))
  as.raw(sample.int(256L, n, replace = TRUE) - 1L)
}

#' Work in a project
#'
#' `use_project()` marks `dir` as a project directory and makes it the
#' session's project: it creates the project's hidden directory `.tolvane`
#' in it at once (and `dir` itself when it does not exist yet), so that
#' every dataset saved below it stores its locations relative to the
#' project from its first save (see [save_dataset()], "Locations"), and the
#' project can be moved or copied whole. Record fields given in `...` are
#' the session's record defaults: records that [logged()] creates in this
#' session take them for every field not given. `use_project(NULL)` leaves
#' the project (the directory stays a project).
#'
#' A directory inside a project is part of that project: there is only one
#' `.tolvane` on the way up from any file. `use_project()` of such a
#' directory uses the enclosing project (and says so), and creates no
#' second `.tolvane`.
#'
#' @param dir The project directory: a single string, or `NULL` to leave
#'   the session's project.
#' @param ... Record fields and their values, each a single string (or what
#'   [build_folvex()] accepts for that field): `animal_id`, `species`,
#'   `sex`, `age`, `condition`, `tissue`, `project`, `researcher`, `date`
#'   and `notes`. The identity and lineage fields belong to each dataset and
#'   cannot be defaults.
#'
#' @return The previous state, invisibly: a list of `dir` (`NULL` when the
#'   session had no project) and `defaults` (a named list).
#' @seealso [save_dataset()], [repair_lineage()]
#' @export
#' @examples
#' dir <- file.path(tempdir(), "lung-atlas")
#' old <- use_project(dir, species = "mouse", researcher = "A. Kim")
#' dir.exists(file.path(dir, ".tolvane"))
#' use_project(NULL)
use_project <- function(dir, ...) {
  defaults <- list(...)
  previous <- list(dir = session_project$dir, defaults = session_project_defaults())
  if (is.null(dir)) {
    if (length(defaults)) {
      abort("argument", "`...` must be empty when `dir` is NULL (leaving the project)",
            data = list(arg = "..."))
    }
    session_project$dir <- NULL
    session_project$defaults <- NULL
    return(invisible(previous))
  }
  check_path(dir, "dir")
  defaults <- check_project_defaults(defaults)
  if (file.exists(dir) && !dir.exists(dir)) {
    stop_arg("dir", "a directory", shown_path(dir))
  }
  root <- project_root(absolute_path(dir))
  if (!is.na(root) && !identical(root, normalizePath(dir, winslash = "/", mustWork = FALSE))) {
    message(sprintf("%s is inside the project %s, which is used instead",
                    shown_path(dir), shown_path(root)))
  }
  if (is.na(root)) root <- make_project(dir)
  session_project$dir <- root
  session_project$defaults <- defaults
  invisible(previous)
}

# The record defaults of use_project(), checked: named record fields that
# a dataset may share with others, each as build_folvex() makes its value.
check_project_defaults <- function(defaults) {
  if (!length(defaults)) return(list())
  keys <- names(defaults) %||% rep("", length(defaults))
  if (any(!nzchar(keys))) {
    abort("argument", sprintf(
      "every value in `...` must be named by a record field; value %d has no name",
      which(!nzchar(keys))[[1L]]), data = list(arg = "..."))
  }
  if (anyDuplicated(keys)) {
    abort("argument", sprintf("`...` names the field `%s` twice",
                              keys[duplicated(keys)][[1L]]), data = list(arg = "..."))
  }
  unknown <- setdiff(keys, project_default_fields)
  if (length(unknown)) {
    why <- if (unknown[[1L]] %in% folvex_field_names()) {
      "a field that belongs to each dataset alone"
    } else {
      "not a record field"
    }
    abort("argument", sprintf(paste0(
      "`...` has the field `%s`, which is %s; record defaults are %s"),
      unknown[[1L]], why, paste0("`", project_default_fields, "`", collapse = ", ")),
      data = list(arg = unknown[[1L]]))
  }
  # each field on its own, so that a refusal names the field
  values <- lapply(keys, function(key) {
    built <- tryCatch(do.call(build_folvex, c(list("project-defaults"), defaults[key])),
                      error = function(e) e)
    if (inherits(built, "error")) {
      abort("argument", sprintf("`...` has a value of `%s` that the field cannot take: %s",
                                key, conditionMessage(built)), data = list(arg = key))
    }
    built[[key]]
  })
  stats::setNames(values, keys)
}

project_default_fields <- c("animal_id", "species", "sex", "age", "condition",
                            "tissue", "project", "researcher", "date", "notes")

# Makes dir (when missing) and its hidden directory; the project's root.
make_project <- function(dir) {
  hidden <- file.path(dir, project_dir_name)
  if (!make_dir(dir)) {
    abort("file", sprintf("cannot create the project directory %s", shown_path(dir)),
          data = list(path = dir))
  }
  if (!make_dir(hidden)) {
    abort("file", sprintf("cannot create %s, which marks the project (is it read-only?)",
                          shown_path(hidden)), data = list(path = hidden))
  }
  normalizePath(dir, winslash = "/", mustWork = TRUE)
}

# The session's project, set by use_project(): its directory and the record
# fields that records made in this session take when not given.
session_project <- new.env(parent = emptyenv())

session_project_dir <- function() session_project$dir

session_project_defaults <- function() session_project$defaults %||% list()
