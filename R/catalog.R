# The catalog of a project's saved datasets: the scan and its listing, the
# column builder, the index, and what the last scan left in memory.

#' The catalog of a project's saved datasets
#'
#' Lists every sidecar (see [save_dataset()]) under `dir` as one row of a
#' data frame, reading only the small sidecar files. A sidecar that cannot
#' be read (empty, truncated, damaged, not a sidecar, not readable, a
#' directory, a dangling link) becomes a row with its path, a `problem` text
#' and `NA` fields; the scan never stops for one bad file, and leaves no
#' connection open. Sidecars are judged by the same rule as the readers
#' ([read_folvex()], [read_dataset()]): a row without a problem is one that
#' they read, and a record or log that they refuse is a problem of its row
#' (whose fields are still shown). Temporary files of an interrupted save
#' and hidden entries are never listed. An interactive session shows a
#' progress bar during long scans.
#'
#' @section Data files:
#' A data file is looked at on every scan: it must exist and have the size
#' that its sidecar saved. Its checksum, which a sidecar of version 3
#' saves (see [save_dataset()]), is compared on a full scan: with `index = FALSE`, for
#' every data file; with the index, for a data file whose sidecar is read
#' again or whose size or times changed since it was last hashed (a warm
#' index does not read the data). A data file of another save (one stopped
#' between its two renames) or a damaged one is a `problem` of its row.
#'
#' @section Links:
#' The scan lists each directory once, at its own path. A symbolic link to
#' a directory is followed only when it leads out of `dir` to a directory
#' not listed yet: a link to a directory inside `dir` (such as `sub/up ->
#' ..`), to one that holds `dir`, or to one already listed through another
#' link is not followed, so no dataset is listed twice and links that
#' form loops cannot make the scan run on. Links to sidecar files are
#' listed as the files they are.
#'
#' @section The index:
#' With `index = TRUE` the catalog keeps an index of what it read in
#' `.tolvane/index.rds` under `dir`, and on the next scan reads again only
#' the sidecars that are new or changed: a sidecar counts as unchanged when
#' its path (under `dir`), size, modification time and status-change time,
#' and the device and inode of its directory, are those the index holds.
#' Status-change times cannot be set by hand, so an edit that restores a
#' file's size and modification time is still seen, and so is a renamed
#' file (a rename sets its status-change time); a directory renamed into
#' another's place keeps its files' sizes and times but not its inode;
#' a sidecar changed within two seconds of a scan (too close for the clock's
#' granularity) is read again at the next scan too, and so is one whose
#' times lie in the future (a clock set back). The index holds the rows read
#' from the sidecars and their keys; the data files are looked at on every
#' scan. The index is an RDS file with a checksum of its bytes (as a
#' sidecar, see [save_dataset()]), checked before it is unserialized. An
#' index that is damaged, cannot be read, that another version of Tolvane
#' wrote, or that was written for another directory (a copied index, or a
#' moved project) is never used: the catalog says so in a message and
#' builds a new one.
#' It is replaced atomically, so that concurrent scans each read a complete
#' index. A project directory that cannot be written still gets its
#' catalog, without an index. The result is the same with or without the
#' index. Within a session, the last scan's index and catalog are kept in
#' memory while the index file stays the one it read or wrote: a scan that
#' lists the same files, of the same sizes and times, gives that catalog
#' again, and one that does not reads the index from memory.
#'
#' @param dir The project directory, or a directory inside a project: a
#'   single string. A directory inside a project (below the nearest
#'   directory holding `.tolvane`) is listed as part of that project: the
#'   catalog's `root` is the project's directory, and its index is the
#'   project's, used but not rewritten.
#' @param recursive Whether to look in subdirectories too: `TRUE` or `FALSE`.
#' @param index Whether to use and keep the index in `dir`: `TRUE` or
#'   `FALSE` (every sidecar is read, and no index is read or written).
#'
#' @return A data frame of class `tolvane_catalog` (its print method shows
#'   one row per dataset, with its name, data file and container class and
#'   as many other columns as fit `getOption("width")`, naming those it
#'   leaves out, and the problems below; long values wrap within their
#'   column; `as.data.frame()` gives the plain frame), one row per sidecar
#'   in the order of their paths
#'   (compared byte by byte, whatever the locale),
#'   with the columns
#'   * `sidecar`: the sidecar's absolute path (`root` joined with its path
#'     under it);
#'   * the 18 standard record fields, `object_id` to `rds_parent` as
#'     character columns and `lineage`, `children` and `rds_children` as
#'     list columns of character vectors; a string field that does not hold
#'     exactly one string is `NA` (and a `problem`), and so is a list field
#'     that is not a character vector (an empty vector);
#'   * `parents` and `rds_parents`: list columns, every parent's id and
#'     location by the rule of [folvex_parents()] (one each for a derived
#'     record, several for a merged one, none for a root);
#'   * `data_file`: the absolute path of the data file the sidecar names;
#'     `data_format`: how it was written (`"rds"` or `"qs2"`);
#'     `data_class`: the class of the container saved (`NA` for datasets
#'     saved before Tolvane recorded it); `data_exists`: whether that file
#'     exists;
#'   * `n_log_entries`, `last_step`, `last_n_cells`, `last_n_genes`: the
#'     length of the processing log and its last entry's step and counts;
#'   * `problem`: why the sidecar could not be read, which of its fields is
#'     not what it must be, or why it does not belong to the data file it
#'     names; `NA` when all is well;
#'   * `root`: `dir` as an absolute path, against which every path and
#'     relative location of the catalog resolves (so the catalog means the
#'     same after a change of working directory).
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
#'   cat[, c("object_id", "data_class", "n_log_entries", "problem")]
#'   cat
#' }
folvex_catalog <- function(dir, recursive = TRUE, index = TRUE) {
  check_path(dir, "dir")
  check_flag(recursive, "recursive")
  check_flag(index, "index")
  if (!dir.exists(dir)) {
    abort("argument", sprintf("`dir` must be an existing directory, not %s",
                              encodeString(dir, quote = "\"")),
          data = list(arg = "dir"))
  }
  # a folder inside a project is scanned as part of it: paths and
  # locations resolve against the project's root, and the index is the
  # project's (read, not rewritten for a part of the project)
  scanned <- normalizePath(dir, winslash = "/", mustWork = TRUE)
  root <- project_dir_for(scanned)
  catalog_scan(root, recursive, index, part = path_under(scanned, root))$catalog
}

# The catalog of root (or of its folder `part`), and for a caller that
# stores more of each sidecar than the catalog shows (the sync), the
# contents it read: `wanted(sidecars)` picks, from the listing (paths, sizes
# and times), the sidecars to read in this scan whatever the index holds,
# and their contents come back as `content`, in the listing's order, read
# once with the catalog's rows. A save or move left half-done is finished
# first. With the index, a scan that lists what the last one listed, while
# the index file is the one it left, gives the catalog it made (see
# remembered_catalog()).
catalog_scan <- function(root, recursive, index, wanted = NULL, part = "") {
  finish_journals(root)
  started <- unclass(Sys.time())
  tree <- list_tree(root, recursive, part)
  sidecars <- tree$sidecars
  keep <- if (is.null(wanted)) logical(length(sidecars$path)) else wanted(sidecars)
  scope <- list(recursive = recursive, part = part)
  if (index) tree$sidecars$dir_id <- directory_ids(root, sidecars$path)
  catalog <- if (index && !any(keep)) remembered_catalog(root, tree, scope)
  content <- NULL
  if (is.null(catalog)) {
    rows <- if (index) {
      indexed_rows(root, tree$sidecars, started, tree$files, keep, write = !nzchar(part))
    } else {
      read_rows(file.path(root, sidecars$path), keep)
    }
    content <- attr(rows, "content")
    catalog <- finish_catalog(rows, tree, root)
    if (index && isTRUE(attr(rows, "stable")) && isTRUE(attr(catalog, "listed"))) {
      remember_catalog(root, tree, scope, catalog)
    }
    attr(catalog, "listed") <- NULL
  }
  list(catalog = catalog, sidecars = sidecars, kept = which(keep), content = content)
}

# ---- Listing the tree -------------------------------------------------------

# Every entry under root (one directory level at a time, as fs::dir_ls()
# lists them, hidden entries left out), with what file.info() says of it:
# the sidecars (by name; a directory with a sidecar's name is one too, and
# when `recursive` is looked into as well) sorted by path, and the size and
# times of every other entry, directories too (a directory put where a
# missing data file was changes what the catalog says of it), by its path
# under root, from the folder `start` down. Each directory is listed once,
# at its own path (see followed_dirs()).
list_tree <- function(root, recursive, start = "") {
  found <- list()
  level <- start
  seen <- new.env(hash = TRUE, parent = emptyenv())
  real <- sub("/+$", "", root)
  assign(paste0("d:", real), TRUE, envir = seen)
  while (length(level)) {
    listed <- list_dirs(root, level)
    info <- file.info(listed$full, extra_cols = FALSE)
    entries <- listed$path
    is_dir <- info$isdir %in% TRUE
    found[[length(found) + 1L]] <- list(
      path = entries, size = info$size, mtime = unclass(info$mtime),
      ctime = unclass(info$ctime))
    if (!recursive) break
    within <- real[match(dirname(listed$full[is_dir]), listed$dirs)]
    next_level <- followed_dirs(root, entries[is_dir], within, seen)
    level <- entries[is_dir][next_level$follow]
    real <- next_level$real
  }
  all <- lapply(c(path = "path", size = "size", mtime = "mtime", ctime = "ctime"),
                function(k) unlist(lapply(found, `[[`, k), use.names = FALSE))
  all$path <- as.character(all$path)
  # (the temporary files of a save are hidden, and so never listed)
  named <- is_sidecar_name(all$path)
  o <- which(named)[order(enc2utf8(all$path[named]), method = "radix")]
  other <- which(!named)
  pick <- function(at) {
    list(path = all$path[at], size = as.double(all$size[at]),
         mtime = as.double(all$mtime[at]), ctime = as.double(all$ctime[at]))
  }
  list(sidecars = pick(o), files = pick(other))
}

# The entries of the directories `dirs` (paths under root), hidden ones
# left out (a directory that cannot be read has none): their paths under
# root, their full paths, and the full paths of dirs.
list_dirs <- function(root, dirs) {
  top <- paste0(sub("/+$", "", root), "/")
  full <- ifelse(nzchar(dirs), paste0(top, dirs), root)
  listed <- as.character(unlist(lapply(full, dir_entries)))
  list(path = substring(listed, nchar(top) + 1L), full = listed, dirs = full)
}

# The full paths of the entries of a directory, as fs::dir_ls() lists them.
# fs writes a backslash in a name as a slash, so a directory whose path or
# names hold one is listed by list.files() instead.
dir_entries <- function(dir) {
  listed <- tryCatch(as.character(fs::dir_ls(dir)), error = function(e) NULL)
  if (is.null(listed) && !grepl("\\", dir, fixed = TRUE)) return(character())
  prefix <- paste0(sub("/+$", "", dir), "/")
  if (is.null(listed) || !all(startsWith(listed, prefix)) ||
      any(grepl("/", substring(listed, nchar(prefix) + 1L), fixed = TRUE))) {
    names <- list.files(dir)
    return(if (length(names)) paste0(prefix, names) else character())
  }
  listed
}

# Which of the directories `dirs` (paths under root, found in directories
# whose real paths are `within`) a listing goes into, and their real paths.
# Each directory is listed once, at its own path: a symbolic link to a
# directory inside root (`sub/up -> ..`, `a/b -> ../b`), to one that holds
# root, or to one already listed is not followed, so a scan neither repeats
# nor runs away; a link to a directory elsewhere is followed at the first
# path that reaches it (level by level, in the order of the paths). Only
# links are resolved; any other directory's real path is its parent's and
# its name.
followed_dirs <- function(root, dirs, within, seen) {
  real <- paste0(within, "/", basename(dirs))
  target <- Sys.readlink(file.path(root, dirs))
  link <- !is.na(target) & nzchar(target)
  if (any(link)) {
    real[link] <- normalizePath(file.path(root, dirs[link]), winslash = "/",
                                mustWork = FALSE)
  }
  follow <- logical(length(dirs))
  top <- paste0(sub("/+$", "", root), "/")
  for (k in c(which(!link), which(link))) {
    r <- real[[k]]
    key <- paste0("d:", r)
    if (link[[k]] && (startsWith(paste0(r, "/"), top) || startsWith(top, paste0(r, "/")) ||
                      r == "/")) next
    if (exists(key, envir = seen, inherits = FALSE)) next
    assign(key, TRUE, envir = seen)
    follow[[k]] <- TRUE
  }
  list(follow = follow, real = real[follow])
}

# ---- Reading sidecars -------------------------------------------------------

# The catalog rows of the sidecar files `files` (see sidecar_rows()), read a
# chunk at a time so that only one chunk's contents are held at once, but
# for those of files[keep], which come back in the attribute "content".
read_rows <- function(files, keep = logical(length(files))) {
  chunks <- split(seq_along(files), (seq_along(files) - 1L) %/% 2000L)
  bar <- length(files) >= 2000L && interactive()
  env <- environment()
  if (bar) {
    cli::cli_progress_bar("Reading sidecars", total = length(files), .envir = env)
  }
  kept <- vector("list", length(files))
  frames <- lapply(chunks, function(rows) {
    read <- read_sidecar_files(files[rows])
    if (bar) cli::cli_progress_update(inc = length(rows), .envir = env)
    if (any(keep[rows])) kept[rows[keep[rows]]] <<- read$content[keep[rows]]
    built <- sidecar_rows(read$content, read$problem)
    # a record or log that the readers refuse is a problem of its row, which
    # still shows its fields; a field not of its kind is named already
    unsound <- is.na(built$field_problem) & !is.na(read$unsound)
    built$field_problem[unsound] <- read$unsound[unsound]
    c(built, data_checks(files[rows], built, read$content))
  })
  if (bar) cli::cli_progress_done(.envir = env)
  out <- if (!length(frames)) {
    built <- sidecar_rows(list(), character())
    c(built, data_checks(character(), built, list()))
  } else if (length(frames) == 1L) {
    frames[[1L]]
  } else {
    columns <- lapply(names(frames[[1L]]), function(name) {
      do.call(c, unname(lapply(frames, `[[`, name)))
    })
    stats::setNames(columns, names(frames[[1L]]))
  }
  if (any(keep)) attr(out, "content") <- kept[keep]
  out
}

# Reads every sidecar with read_sidecars(), the one judge of sidecars: a
# list of contents (NULL for an unusable one), a character vector of
# problems (NA where the sidecar is usable) and one of the faults of records
# and logs that the readers refuse (NA where there is none), whose rows the
# catalog still shows.
read_sidecar_files <- function(files) read_sidecars(files)

# Whether the data files of rows read from `sidecars` are the ones saved
# with them: for a sidecar that records its data file's checksum, the data
# file (when it has the saved size; finish_catalog() reports any other) is
# hashed and compared. Gives the columns `data_checksum`, `data_seen` (the
# data file's size and times when it was hashed, so that an index can tell
# when to hash it again; NA when it was not, or changed too close to now to
# tell a later change) and `data_problem`.
data_checks <- function(sidecars, rows, content) {
  n <- length(sidecars)
  saved <- rep(NA_character_, n)
  read <- which(is.na(rows$read_problem))
  saved[read] <- vapply(content[read], function(x) x$data_checksum, "")
  times <- rep(NA_character_, n)
  times[read] <- vapply(content[read], function(x) x$data_time, "")
  out <- list(data_checksum = saved, data_time = times,
              data_seen = rep(NA_character_, n), data_problem = rep(NA_character_, n))
  hash_data(out, sidecars, rows, which(!is.na(saved)))
}

# Hashes the data files of rows `at` (see data_checks()) into `checks`.
hash_data <- function(checks, sidecars, rows, at) {
  if (!length(at)) return(checks)
  data_file <- rows$data_file
  data_size <- rows$data_size
  format <- rows$data_format[at]
  data <- file.path(dirname(sidecars[at]), data_file[at])
  seen <- data_fingerprint(data)
  sized <- which(!is.na(seen$size) & seen$size == data_size[at])
  found <- rep(NA_character_, length(at))
  found[sized] <- vapply(sized, function(k) {
    h <- attempt(data_checksum(data[[k]], format[[k]]))
    if (inherits(h, "condition")) NA_character_ else h
  }, "", USE.NAMES = FALSE)
  hashed <- !is.na(found)
  checks$data_seen[at] <- ifelse(hashed & seen$settled, seen$key, NA_character_)
  wrong <- which(hashed & found != checks$data_checksum[at])
  for (k in wrong) {
    r <- at[[k]]
    checks$data_problem[[r]] <- sprintf(paste0(
      "the data file %s is not the one saved with this sidecar: its ",
      "checksum is %s, the sidecar saved %s%s"), encodeString(data_file[[r]], quote = "\""),
      found[[k]], checks$data_checksum[[r]],
      if (is.na(checks$data_time[[r]])) "" else sprintf(" (of the save of %s)", checks$data_time[[r]]))
  }
  checks
}

# The sizes of data files and a key of their size and times, and whether
# those times are far enough in the past to trust the key.
data_fingerprint <- function(files) {
  info <- file.info(files, extra_cols = FALSE)
  mtime <- unclass(info$mtime)
  ctime <- unclass(info$ctime)
  latest <- pmax(mtime, ctime)
  list(size = as.double(info$size),
       key = ifelse(is.na(info$size), NA_character_,
                    sprintf("%.0f %.6f %.6f", info$size, mtime, ctime)),
       settled = !is.na(latest) & latest < unclass(Sys.time()) - index_settle)
}

# ---- The column builder -----------------------------------------------------

# The columns that a scan keeps of each sidecar, as read_rows() builds them
# and the index stores them: those of catalog_columns that come from the
# sidecar (whose `data_file` is the data file's name, made a path by
# finish_catalog()), the data file's saved size, the two problems of
# sidecar_rows() and the four columns of data_checks().
row_columns <- function() {
  from_sidecar <- catalog_columns$source %in% c("record", "merge", "log") |
    catalog_columns$name %in% c("data_file", "data_format", "data_class")
  own <- catalog_columns[from_sidecar, c("name", "type", "source")]
  checks <- data.frame(
    name = c("data_size", "read_problem", "field_problem", "data_checksum",
             "data_time", "data_seen", "data_problem"),
    type = c("double", rep("character", 6L)),
    source = c("data", rep("check", 6L)), stringsAsFactors = FALSE)
  at <- match("data_class", own$name)
  rbind(own[seq_len(at), ], checks[1L, ], own[-seq_len(at), ], checks[-1L, ],
        make.row.names = FALSE)
}

# The missing value of a column of `type` (a list column's is NULL).
column_na <- function(type) {
  switch(type, list = list(NULL), character = NA_character_, integer = NA_integer_,
         double = NA_real_, logical = NA)
}

# The columns of the catalog that come from the sidecars alone, built from
# their contents (as read_sidecars(), the one judge of sidecars, gives them:
# NULL with a `problem` for an unusable one, in the version 3 shape
# otherwise) a column at a time: the standard fields of record_fields by
# their kind, the parents by the rule of folvex_parents()
# (record_merge_fields), the data file's name, format, class and saved size,
# the log's length and its last entry's fields, and two problems:
# `read_problem` (the sidecar is not a usable one; every other column is NA)
# and `field_problem` (the fields that are not what their kind says).
sidecar_rows <- function(content, problem) {
  n <- length(content)
  ok <- which(is.na(problem))
  parts <- by_name(content, is.na(problem),
                   c("record", "log", "data_file", "data_size", "data_format", "data_class"))
  parts <- lapply(parts$values, `[`, ok)
  fields <- by_name(parts$record, rep(TRUE, length(ok)),
                    c(record_fields$name, record_merge_fields$name))$values
  columns <- c(record_columns(fields), entry_columns(parts$log),
               list(data_file = as.character(unlist(parts$data_file, use.names = FALSE)),
                    data_format = string_column(parts$data_format)$value,
                    data_class = string_column(parts$data_class)$value,
                    data_size = size_values(parts$data_size)))
  kept <- row_columns()
  out <- lapply(seq_len(nrow(kept)), function(k) {
    name <- kept$name[[k]]
    if (name == "read_problem") return(problem)
    if (!name %in% names(columns)) return(NULL)
    filled <- rep(column_na(kept$type[[k]]), n)
    filled[ok] <- columns[[name]]
    filled
  })
  names(out) <- kept$name
  out[!vapply(out, is.null, NA)]
}

# The columns of the record's fields and of its parents, of records whose
# fields `fields` holds (see by_name()), with `field_problem`: what is not
# of its kind in each record, NA where all is.
record_columns <- function(fields) {
  m <- length(fields[[1L]])
  columns <- list()
  bad <- integer()
  why <- character()
  for (name in record_fields$name) {
    built <- field_column(fields[[name]], catalog_columns$type[catalog_columns$name == name],
                          name)
    bad <- c(bad, built$bad)
    why <- c(why, built$why)
    columns[[name]] <- built$value
  }
  parents <- parent_columns(fields, columns$parent_id, columns$rds_parent)
  columns$parents <- parents$ids
  columns$rds_parents <- parents$rds
  by_row <- split(c(why, parents$why), c(bad, parents$bad))
  columns$field_problem <- rep(NA_character_, m)
  columns$field_problem[as.integer(names(by_row))] <- vapply(by_row, paste, "", collapse = "; ")
  columns
}

# The log's length and its last entry's fields that the catalog shows (its
# columns of source "log"), of every non-empty log in one pass over all
# entries.
entry_columns <- function(logs) {
  m <- length(logs)
  n_entries <- lengths(logs)
  has <- which(n_entries > 0L)
  last <- vector("list", m)
  last[has] <- unlist(logs[has], recursive = FALSE)[cumsum(n_entries[has])]
  entry <- is_plain(last)
  columns <- list(n_log_entries = n_entries)
  for (name in last_entry_fields()) {
    values <- vector("list", m)
    values[entry] <- lapply(last[entry], .subset2, name)
    columns[[last_column(name)]] <- if (entry_field_table$kind[entry_field_table$name == name] == "string") {
      string_column(values)$value
    } else {
      count_values(values)
    }
  }
  columns
}

# A size in bytes as a double, NA where the value is not one number.
size_values <- function(values) {
  sized <- lengths(values) == 1L & vapply(values, is.numeric, NA)
  size <- rep(NA_real_, length(values))
  size[sized] <- as.double(unlist(values[sized], use.names = FALSE))
  size
}

# The catalog column of a log entry's field: "last_step", "last_n_cells".
last_column <- function(name) paste0("last_", name)

# The log entry's fields that the catalog shows, of its last entry.
last_entry_fields <- function() {
  entry_field_table$name[entry_field_table$kind %in% c("string", "count")]
}

is_plain <- function(x) {
  out <- vapply(x, is.list, NA)
  out[out] <- !vapply(x[out], is.object, NA)
  out
}

# The elements named `wanted` of the lists x[use]: for each name a list with
# one element per element of x (NULL where it is absent or not used), the
# first element of that name as `[[` takes it, found for all lists in one
# pass over their names; `found` counts how many of the first `required`
# wanted names each list holds.
by_name <- function(x, use, wanted, required = length(wanted)) {
  n <- length(x)
  used <- which(use)
  flat <- unlist(unname(x[used]), recursive = FALSE)
  owner <- rep.int(used, lengths(x[used]))
  k <- match(names(flat) %||% character(length(flat)), wanted)
  at <- which(!is.na(k))
  at <- at[!duplicated(owner[at] * (length(wanted) + 1) + k[at])]
  # k[at] as a factor without factor()'s cost of sorting and matching levels
  by_field <- split(at, structure(k[at], levels = as.character(seq_along(wanted)),
                                  class = "factor"))
  values <- lapply(by_field, function(pos) {
    out <- vector("list", n)
    out[owner[pos]] <- flat[pos]
    out
  })
  found <- tabulate(owner[at[k[at] <= required]], n)
  list(values = stats::setNames(values, wanted), found = found)
}

one_string <- function(values) {
  vapply(values, is.character, NA) & lengths(values) == 1L
}

# A string field as a character column: NA where the value is not exactly
# one string.
string_column <- function(values) {
  list(value = read_field(values, "string"), bad = which(!one_string(values)))
}

# A field of ids or locations as a list column of plain character vectors:
# an empty vector where the value is not a character vector.
vector_column <- function(values) {
  list(value = read_field(values, "ids"), bad = which(!vapply(values, is.character, NA)))
}

# A count: one whole number from 0 to 2147483647, else NA.
count_values <- function(values) read_field(values, "count")

# One record field's column by its type in catalog_columns (a list of
# character vectors, or strings), and the rows where the value was not of
# that kind, with why.
field_column <- function(values, type, name) {
  built <- if (type == "list") vector_column(values) else string_column(values)
  want <- if (type == "list") "a character vector" else "one string"
  built$why <- vapply(values[built$bad], function(v) {
    sprintf("`%s` does not hold %s but %s", name, want, describe_value(v))
  }, "")
  built
}

# Every record's parents by the rule of folvex_parents(): a merged record
# (one with parent_ids) names them in its merge fields, any other in
# parent_id and rds_parent (the catalog's string columns).
parent_columns <- function(fields, parent_id, rds_parent) {
  m <- length(parent_id)
  ids <- rds <- rep(list(character()), m)
  merged <- !vapply(fields$parent_ids, is.null, NA)
  single <- !merged & !is.na(parent_id)
  ids[single] <- as.list(parent_id[single])
  rds[single] <- as.list(rds_parent[single])
  bad <- integer()
  why <- character()
  for (r in which(merged)) {
    p <- fields$parent_ids[[r]]
    l <- fields$rds_parents[[r]]
    wrong <- c(parent_ids = !is.character(p), rds_parents = !is.null(l) && !is.character(l))
    for (f in names(wrong)[wrong]) {
      bad <- c(bad, r)
      why <- c(why, sprintf("`%s` does not hold a character vector but %s", f,
                            describe_value(fields[[f]][[r]])))
    }
    if (wrong[["parent_ids"]]) next
    l <- if (is.character(l)) as.character(l) else character()
    length(l) <- length(p)
    ids[[r]] <- as.character(p)
    rds[[r]] <- l
  }
  list(ids = ids, rds = rds, bad = bad, why = why)
}

# ---- The catalog from its rows ---------------------------------------------

# The catalog data frame (columns as catalog_columns lays them out): the
# rows read from the sidecars with, looked at now, the data files they name.
# Its attribute "listed" is TRUE when the listing alone said what the
# catalog shows of the data files (a data file looked at again was found as
# the listing saw it, and none is hidden from the listing).
finish_catalog <- function(rows, tree, root) {
  path <- tree$sidecars$path
  n <- length(path)
  read <- is.na(rows$read_problem)
  data_name <- rows$data_file
  data_rel <- paste0(sub("[^/]*$", "", path), data_name)
  data_path <- rep(NA_character_, n)
  data_path[read] <- file.path(root, data_rel[read])
  # The sizes seen while listing the tree were taken before the sidecars
  # were read: a data file that looks missing or changed, or that the
  # listing did not see (a hidden one), is looked at again.
  listed <- tree$files$size[match(data_rel, tree$files$path)]
  size <- listed
  again <- read & (is.na(size) | (!is.na(rows$data_size) & size != rows$data_size))
  size[again] <- file.size(data_path[again])
  computed <- list(sidecar = if (n) file.path(root, path) else character(),
                   data_file = data_path, data_exists = ifelse(read, !is.na(size), NA),
                   problem = row_problems(rows, read, size), root = rep(root, n))
  columns <- lapply(catalog_columns$name, function(name) computed[[name]] %||% rows[[name]])
  names(columns) <- catalog_columns$name
  structure(columns, class = c("tolvane_catalog", "data.frame"),
            row.names = .set_row_names(n),
            listed = identical(size[again], listed[again]) &&
              !any(startsWith(data_name[again], ".")))
}

# Each row's problem: why its sidecar could not be read, else its fields'
# problems and its data file's (missing, of another size than saved, or of
# another checksum), NA when there is none.
row_problems <- function(rows, read, size) {
  q <- function(x) encodeString(x, quote = "\"")
  name <- rows$data_file
  saved <- rows$data_size
  data_note <- rep(NA_character_, length(read))
  missing <- read & is.na(size)
  data_note[missing] <- sprintf("the sidecar names the data file %s, which is missing",
                                q(name[missing]))
  changed <- read & !is.na(size) & !is.na(saved) & size != saved
  data_note[changed] <- sprintf(paste0(
    "the data file %s is not the one saved with this sidecar ",
    "(%.0f bytes, saved as %.0f)"), q(name[changed]), size[changed], saved[changed])
  hashed <- read & is.na(data_note) & !is.na(rows$data_problem)
  data_note[hashed] <- rows$data_problem[hashed]
  problem <- rows$read_problem
  both <- read & !is.na(rows$field_problem) & !is.na(data_note)
  problem[read] <- ifelse(is.na(data_note[read]), rows$field_problem[read], data_note[read])
  problem[both] <- paste(rows$field_problem[both], data_note[both], sep = "; ")
  problem
}

# ---- The index --------------------------------------------------------------

# The index lives in the project's hidden directory, which also holds other
# files of the project (its id) that the catalog leaves alone.
index_path <- function(root) file.path(root, ".tolvane", "index.rds")
index_format <- "tolvane-catalog-index"
index_version <- 2L
# Seconds within which a sidecar's times are too close to a scan for the
# file system's clock to tell a later change from the one read.
index_settle <- 2

# The catalog rows of the sidecars listed in `sidecars` (their paths under
# root, sizes, times and directories' identities), reading only those that
# the index does not hold unchanged, and the index written again when
# anything in it changed (and `write`); `files` are the other entries listed
# (path, size and times), among them the data files. The sidecars of `keep`
# are read whatever the index holds, and their contents come back in the
# attribute "content". The attribute "stable" is TRUE when a scan that
# lists the same would find nothing to read, hash or write.
indexed_rows <- function(root, sidecars, started, files,
                         keep = logical(length(sidecars$path)), write = TRUE) {
  old <- remembered_index(root)
  n <- length(sidecars$path)
  pos <- if (is.null(old)) rep(NA_integer_, n) else match(sidecars$path, old$path)
  fresh <- which(!unchanged_sidecars(old, pos, sidecars) | keep)
  new <- read_rows(file.path(root, sidecars$path[fresh]), keep[fresh])
  rows <- if (length(fresh) == n) new else {
    lapply(stats::setNames(nm = names(new)), function(name) {
      out <- old$rows[[name]][pos]
      out[fresh] <- new[[name]]
      out
    })
  }
  content <- attr(new, "content")
  attr(rows, "content") <- NULL
  hashed <- rehash_data(rows, root, sidecars, files, fresh)
  rows <- hashed$rows
  latest <- pmax(sidecars$mtime, sidecars$ctime)
  settled <- !is.na(latest) & latest < started - index_settle
  changed <- is.null(old) || length(fresh) > 0L || hashed$again > 0L ||
    n != length(old$path) || !identical(settled, old$settled[pos])
  if (changed && write) {
    index <- c(list(format = index_format, version = index_version,
                    tolvane = tolvane_version(), root = root),
               sidecars[c("path", "size", "mtime", "ctime", "dir_id")],
               list(settled = settled, rows = rows))
    if (save_index(root, index)) remember_index(root, index)
  }
  structure(rows, content = content, stable = all(settled) && hashed$settled)
}

# Which sidecars the index `old` holds unchanged (`pos`: their places in
# it): those of the same path, size, times and directory, which were
# settled when it was written.
unchanged_sidecars <- function(old, pos, sidecars) {
  same <- !is.na(pos)
  same[same] <- old$settled[pos[same]] &
    sidecars$size[same] == old$size[pos[same]] &
    sidecars$mtime[same] == old$mtime[pos[same]] &
    sidecars$ctime[same] == old$ctime[pos[same]] &
    sidecars$dir_id[same] == old$dir_id[pos[same]]
  same & !is.na(same)
}

# The rows with the data files of rows taken from the index hashed again where they changed since they were hashed: the listing's
# size and times of each, as data_fingerprint() keys them, are not those
# its row saw (a data file the listing did not see is hashed again). Gives
# the rows, how many were hashed again, and whether every data file with a
# checksum now has the key that the listing saw. Rows `fresh` were hashed
# as they were read.
rehash_data <- function(rows, root, sidecars, files, fresh) {
  hashed <- which(!is.na(rows$data_checksum))
  data_rel <- paste0(sub("[^/]*$", "", sidecars$path[hashed]), rows$data_file[hashed])
  at <- match(data_rel, files$path)
  seen <- ifelse(is.na(at), NA_character_,
                 sprintf("%.0f %.6f %.6f", files$size[at], files$mtime[at], files$ctime[at]))
  differs <- is.na(seen) | is.na(rows$data_seen[hashed]) | seen != rows$data_seen[hashed]
  again <- hashed[differs & !hashed %in% fresh]
  if (length(again)) {
    checks <- lapply(rows[c("data_checksum", "data_time", "data_seen", "data_problem")],
                     `[`, again)
    checks$data_seen[] <- NA_character_
    checks$data_problem[] <- NA_character_
    checks <- hash_data(checks, file.path(root, sidecars$path[again]),
                        lapply(rows[c("data_file", "data_size", "data_format")], `[`, again),
                        seq_along(again))
    for (k in names(checks)) rows[[k]][again] <- checks[[k]]
  }
  now <- rows$data_seen[hashed]
  list(rows = rows, again = length(again),
       settled = !anyNA(now) && !anyNA(seen) && all(now == seen))
}

# The identity of each sidecar's directory (its device and inode, from fs),
# so that an index never serves one directory's rows for another that was
# renamed into its place: files keep their sizes and times when their
# directory is renamed. A renamed file itself gets a new status-change time.
# Directories are few, so this costs little beside the scan; NA where the
# directory could not be looked at.
directory_ids <- function(root, paths) {
  dirs <- dirname(paths)
  uniq <- unique(dirs)
  info <- attempt(fs::file_info(file.path(root, uniq)))
  ids <- if (inherits(info, "condition")) rep(NA_character_, length(uniq)) else {
    ifelse(is.na(info$inode), NA_character_,
           paste(format(as.double(info$device_id), scientific = FALSE),
                 format(as.double(info$inode), scientific = FALSE)))
  }
  ids[match(dirs, uniq)]
}

# The rows as the index stores them: each list column (of character vectors,
# NULL for an unread sidecar) as one character vector of all its values and
# the length of each element (-1 for NULL), which reads back many times
# faster than a list of many small vectors.
flat_rows <- function(rows) {
  lapply(rows, function(col) {
    if (!is.list(col)) return(col)
    len <- lengths(col)
    len[vapply(col, is.null, NA)] <- -1L
    list(values = as.character(unlist(col, use.names = FALSE)), lengths = len)
  })
}

unflat_rows <- function(rows) {
  lapply(rows, function(col) {
    if (!is.list(col)) return(col)
    n <- length(col$lengths)
    len <- pmax(col$lengths, 0L)
    groups <- structure(rep.int(seq_len(n), len), levels = as.character(seq_len(n)),
                        class = "factor")
    out <- unname(split.default(col$values, groups))
    out[col$lengths < 0L] <- list(NULL)
    out
  })
}

tolvane_version <- function() as.character(utils::packageVersion("Tolvane"))

# The index of root, or NULL when there is none or it cannot be trusted
# (then with a message saying why).
load_index <- function(root) {
  path <- index_path(root)
  if (!file.exists(path) && !dir.exists(path)) return(NULL)
  read <- read_checked_rds(path, "the index")
  index <- if (is.character(read)) read else read$value
  why <- if (is.character(read)) read else index_problem(index, root)
  if (is.null(why)) {
    index$rows <- unflat_rows(index$rows)
    return(index)
  }
  message(sprintf("Rebuilding the catalog's index %s: %s",
                  encodeString(path, quote = "\""), why))
  NULL
}

# Why an index cannot be used, or NULL. Everything is checked: a value that
# is not exactly what indexed_rows() writes is never trusted.
index_problem <- function(index, root) {
  parts <- c("format", "version", "tolvane", "root", "path", "size", "mtime",
             "ctime", "dir_id", "settled", "rows")
  if (!is.list(index) || is.object(index) || !identical(names(index), parts) ||
      !identical(index$format, index_format)) {
    return(sprintf("it is not a catalog index but %s", describe_value(index)))
  }
  if (!identical(index$version, index_version) ||
      !identical(index$tolvane, tolvane_version())) {
    return("another version of Tolvane wrote it")
  }
  if (!identical(index$root, root)) {
    return(sprintf("it was written for another directory, %s",
                   encodeString(as.character(index$root)[1L], quote = "\"")))
  }
  n <- length(index$path)
  keys_ok <- is.character(index$path) && !anyNA(index$path) &&
    !anyDuplicated(index$path) &&
    all(vapply(index[c("size", "mtime", "ctime")], function(v) {
      is.double(v) && length(v) == n && is.null(attributes(v))
    }, NA)) &&
    is.character(index$dir_id) && length(index$dir_id) == n &&
    is.null(attributes(index$dir_id)) &&
    is.logical(index$settled) && length(index$settled) == n && !anyNA(index$settled)
  rows <- index$rows
  kept <- row_columns()
  rows_ok <- keys_ok && is.list(rows) && !is.object(rows) &&
    identical(names(rows), kept$name) &&
    all(mapply(index_column_ok, rows, kept$type, n))
  if (!rows_ok) return("its contents are not laid out as a catalog index")
  NULL
}

# Whether a column of the index's rows is laid out as indexed_rows() writes
# columns of `type` for n sidecars (see flat_rows()).
index_column_ok <- function(col, type, n) {
  if (type != "list") {
    return(identical(typeof(col), type) && length(col) == n && is.null(attributes(col)))
  }
  is.list(col) && identical(names(col), c("values", "lengths")) &&
    is.character(col$values) && is.null(attributes(col$values)) &&
    is.integer(col$lengths) && is.null(attributes(col$lengths)) &&
    length(col$lengths) == n && !anyNA(col$lengths) && all(col$lengths >= -1L) &&
    sum(pmax(col$lengths, 0L)) == length(col$values)
}

# Writes the index atomically (its rows as flat_rows() lays them out), TRUE
# when it did; a project directory that cannot be written (read-only)
# simply goes without one.
save_index <- function(root, index) {
  index$rows <- flat_rows(index$rows)
  dir <- dirname(index_path(root))
  if (!dir.exists(dir)) {
    if (file.access(root, 2L) != 0L) return(invisible(FALSE))
    dir.create(dir, showWarnings = FALSE)
  }
  if (file.access(dir, 2L) != 0L) return(invisible(FALSE))
  tryCatch({
    write_atomic(index_path(root), checked_rds_writer(index))
    invisible(TRUE)
  }, error = function(e) {
    message(sprintf("The catalog's index could not be written: %s",
                    conditionMessage(e)))
    invisible(FALSE)
  })
}

# ---- What the last scan left in memory --------------------------------------

# For each project scanned with its index in this session: the index as the
# last scan read or wrote it, the identity of the index file then (fs's
# device, inode, size and times), and the last listing with the catalog
# made from it. All of it holds only while the index file is that one: a
# scan elsewhere that rewrites the index, or any change to the file, makes
# the next scan read it again.
scan_memory <- new.env(parent = emptyenv())

index_identity <- function(root) {
  info <- attempt(fs::file_info(index_path(root)))
  if (inherits(info, "condition") || !nrow(info) || is.na(info$inode)) return(NULL)
  vapply(info[c("device_id", "inode", "size", "modification_time", "change_time")],
         as.double, 0)
}

# The index of root: the one in memory while the index file is the one it
# came from, else the file's (see load_index()), kept in memory.
remembered_index <- function(root) {
  id <- index_identity(root)
  kept <- scan_memory[[root]]
  if (!is.null(id) && identical(kept$index_id, id)) return(kept$index)
  if (!is.null(kept)) rm(list = root, envir = scan_memory)
  index <- load_index(root)
  if (!is.null(index) && !is.null(id)) {
    assign(root, list(index_id = id, index = index), envir = scan_memory)
  }
  index
}

# Keeps the index just written in memory, with the file's identity.
remember_index <- function(root, index) {
  id <- index_identity(root)
  if (is.null(id)) {
    if (!is.null(scan_memory[[root]])) rm(list = root, envir = scan_memory)
    return(invisible())
  }
  assign(root, list(index_id = id, index = index), envir = scan_memory)
}

# The catalog of the last scan of root when it listed what `tree` holds
# (sidecars with their directories, and every other file, of the same
# sizes and times), for the same `scope` (recursive, part), and the index
# file is still the one that scan left; NULL otherwise.
remembered_catalog <- function(root, tree, scope) {
  kept <- scan_memory[[root]]
  if (is.null(kept$catalog) || !identical(kept$scope, scope) ||
      !identical(kept$tree, tree) || !identical(index_identity(root), kept$index_id)) {
    return(NULL)
  }
  kept$catalog
}

# Keeps a catalog made from `tree` beside the index in memory, which the
# scan has just read or written.
remember_catalog <- function(root, tree, scope, catalog) {
  kept <- scan_memory[[root]]
  if (is.null(kept) || !identical(index_identity(root), kept$index_id)) return(invisible())
  attr(catalog, "listed") <- NULL
  kept[c("tree", "scope", "catalog")] <- list(tree, scope, catalog)
  assign(root, kept, envir = scan_memory)
}
