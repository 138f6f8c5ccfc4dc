# The catalog of a project's saved datasets: the scan, its print, the
# lineage checks and the JSON Lines export.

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


#' Check the lineage links of a project
#'
#' Looks for broken links between the records of a catalog made by
#' [folvex_catalog()], following every parent of a merged record (see
#' [folvex_parents()]). Each problem is one row:
#'
#' * `sidecar problem`: the catalog could not read the sidecar, or its data
#'   file is missing or not the one saved with it;
#' * `no object_id`: a record read from its sidecar has no `object_id`;
#' * `duplicate id`: several records have the same `object_id`;
#' * `missing parent`: a parent id that no record in the catalog has;
#' * `parent does not list child`: the parent exists but its `children` do
#'   not include the record;
#' * `child missing`: a child listed in `children` that no record has;
#' * `child names another parent`: a listed child that exists but does not
#'   name this record among its parents;
#' * `missing file`: an `rds_self`, `rds_parent` (`rds_parents`) or
#'   `rds_children` location whose file does not exist, resolved as
#'   [save_dataset()] documents (relative locations against the catalog's
#'   `root`, or the working directory when it has none);
#' * `length mismatch`: `children` and `rds_children` of different lengths;
#' * `lineage mismatch`: a lineage other than the parent's lineage followed
#'   by the parent's id (for several parents, the union of those in order);
#'   records whose parents are not all in the catalog are not checked;
#' * `cycle`: the record's parent links lead back to it.
#'
#' The work is linear in the number of records: ids are matched through hash
#' look-ups, and cycles are found by repeatedly removing records that have
#' no remaining parent (Kahn's algorithm) and then those with no remaining
#' child.
#'
#' @param catalog A data frame as [folvex_catalog()] makes it; it needs the
#'   columns `object_id`, `rds_self`, `lineage`, `children` and
#'   `rds_children`, and either `parents` and `rds_parents` or `parent_id`
#'   and `rds_parent`. `problem`, `sidecar` and `root` are used when present.
#'
#' @return A data frame with the columns `object`, `kind` and `detail`, one
#'   row per problem (zero rows for a sound project), in catalog order.
#' @seealso [folvex_catalog()], [plot_lineage()], [lineage_tree()]
#' @export
#' @examples
#' if (requireNamespace("SeuratObject", quietly = TRUE)) {
#'   dir <- tempfile("project")
#'   dir.create(dir)
#'   pbmc <- SeuratObject::pbmc_small
#'   folvex(pbmc) <- build_folvex("heart_m1", file.path(dir, "heart_m1.rds"))
#'   pbmc <- save_dataset(pbmc, file.path(dir, "heart_m1.rds"))
#'   sub <- pbmc[, 1:10]
#'   folvex(sub) <- derive_folvex(folvex(pbmc), "heart_m1_sub")
#'   save_dataset(sub, file.path(dir, "heart_m1_sub.rds"))
#'   # the child was never registered in its parent:
#'   check_lineage(folvex_catalog(dir))
#' }
check_lineage <- function(catalog) {
  cat <- lineage_input(catalog)
  n <- cat$n
  ids <- cat$ids
  found <- list()
  add <- function(rows, kind, detail) {
    if (length(rows)) {
      found[[length(found) + 1L]] <<- list(row = rows, kind = kind,
                                           detail = detail)
    }
  }
  q <- function(x) encodeString(x, quote = "\"")

  add(which(!is.na(cat$problem)), "sidecar problem",
      cat$problem[!is.na(cat$problem)])
  add(which(is.na(cat$problem) & is.na(ids)), "no object_id",
      "the record has no object_id, so no lineage can be followed to it")
  v <- which(!is.na(ids))

  # duplicate ids
  dup <- v[ids[v] %in% ids[v][duplicated(ids[v])]]
  if (length(dup)) {
    by_id <- split(dup, ids[dup])
    others <- vapply(dup, function(r) {
      rows <- by_id[[ids[r]]]
      paste(cat$sidecar[setdiff(rows, r)], collapse = ", ")
    }, "")
    add(dup, "duplicate id", sprintf("%s is also the id of %s", q(ids[dup]), others))
  }

  e <- cat$edges
  # missing parents
  lost <- is.na(e$parent_row)
  add(e$child[lost], "missing parent",
      sprintf("parent %s is not in the catalog", q(e$parent_id[lost])))

  listed_child <- rep(v, lengths(cat$children[v]))
  listed_id <- as.character(unlist(cat$children[v], use.names = FALSE))
  key_edge <- paste(e$parent_id, ids[e$child], sep = "\r")
  key_list <- paste(ids[listed_child], listed_id, sep = "\r")
  unlisted <- !lost & !(key_edge %in% key_list)
  add(e$child[unlisted], "parent does not list child",
      sprintf("parent %s does not list it among its children",
              q(e$parent_id[unlisted])))

  child_row <- match(listed_id, ids)
  gone <- is.na(child_row)
  add(listed_child[gone], "child missing",
      sprintf("child %s is not in the catalog", q(listed_id[gone])))
  other <- !gone & !(key_list %in% key_edge)
  if (any(other)) {
    named <- vapply(cat$parents[child_row[other]], function(p) {
      if (length(p)) paste(q(p), collapse = ", ") else "none"
    }, "")
    add(listed_child[other], "child names another parent",
        sprintf("child %s names other parents: %s", q(listed_id[other]), named))
  }

  # children and their locations
  nc <- lengths(cat$children)
  nr <- lengths(cat$rds_children)
  odd <- v[nc[v] != nr[v]]
  add(odd, "length mismatch",
      sprintf("children has %d ids but rds_children %d locations",
              nc[odd], nr[odd]))

  # files
  loc_row <- c(v, rep(v, lengths(cat$rds_parents[v])),
               rep(v, lengths(cat$rds_children[v])))
  loc_field <- c(rep("rds_self", length(v)),
                 rep(cat$parent_field[v], lengths(cat$rds_parents[v])),
                 rep("rds_children", sum(lengths(cat$rds_children[v]))))
  loc <- c(cat$rds_self[v],
           as.character(unlist(cat$rds_parents[v], use.names = FALSE)),
           as.character(unlist(cat$rds_children[v], use.names = FALSE)))
  path <- resolve_location(loc, cat$root[loc_row])
  known <- !is.na(path)
  exists <- rep(TRUE, length(path))
  uniq <- unique(path[known])
  exists[known] <- file.exists(uniq)[match(path[known], uniq)]
  add(loc_row[!exists], "missing file",
      sprintf("%s %s does not exist", loc_field[!exists], q(loc[!exists])))

  # lineage
  has_parents <- v[lengths(cat$parents[v]) > 0L]
  complete <- has_parents[!vapply(split(lost, factor(e$child, levels = seq_len(n)))[has_parents],
                                  any, TRUE)]
  prow <- split(e$parent_row, factor(e$child, levels = seq_len(n)))
  wrong <- vapply(complete, function(r) {
    ps <- lapply(prow[[r]], function(p) list(lineage = cat$lineage[[p]],
                                             object_id = ids[[p]]))
    !identical(as.character(cat$lineage[[r]]), as.character(expected_lineage(ps)))
  }, TRUE)
  bad <- complete[wrong]
  if (length(bad)) {
    show <- function(x) if (length(x)) paste(x, collapse = " > ") else "empty"
    expected <- vapply(bad, function(r) {
      show(expected_lineage(lapply(prow[[r]], function(p) {
        list(lineage = cat$lineage[[p]], object_id = ids[[p]])
      })))
    }, "")
    add(bad, "lineage mismatch",
        sprintf("lineage is %s, expected %s",
                vapply(cat$lineage[bad], show, ""), expected))
  }

  # cycles
  on_cycle <- cycle_rows(n, e$parent_row[!lost], e$child[!lost])
  if (length(on_cycle)) {
    via <- vapply(on_cycle, function(r) {
      ps <- prow[[r]]
      ps <- ps[!is.na(ps) & ps %in% on_cycle]
      paste(q(unique(ids[ps])), collapse = ", ")
    }, "")
    add(on_cycle, "cycle", sprintf("its parent links lead back to it (through %s)", via))
  }

  kinds <- c("sidecar problem", "duplicate id", "missing parent",
             "parent does not list child", "child missing",
             "child names another parent", "length mismatch", "missing file",
             "lineage mismatch", "cycle")
  row <- as.integer(unlist(lapply(found, `[[`, "row")))
  kind <- as.character(unlist(lapply(found, function(f) rep(f$kind, length(f$row)))))
  detail <- as.character(unlist(lapply(found, `[[`, "detail")))
  o <- order(row, match(kind, kinds), method = "radix")
  data.frame(object = cat$where[row][o], kind = kind[o], detail = detail[o],
             stringsAsFactors = FALSE)
}

# The parts of a catalog that the lineage tools use, checked: ids, lineage
# columns, parents (from `parents`/`rds_parents`, or from `parent_id` and
# `rds_parent` for a catalog without them), and the parent edges.
lineage_input <- function(catalog) {
  if (!is.data.frame(catalog)) {
    stop_arg("catalog", "a data frame made by folvex_catalog()", catalog)
  }
  need <- c("object_id", "rds_self", "lineage", "children", "rds_children")
  has_parents <- all(c("parents", "rds_parents") %in% names(catalog))
  if (!has_parents) need <- c(need, "parent_id", "rds_parent")
  absent <- setdiff(need, names(catalog))
  if (length(absent)) {
    stop(sprintf("`catalog` lacks the column%s %s; make it with folvex_catalog()",
                 if (length(absent) > 1L) "s" else "",
                 paste0("`", absent, "`", collapse = ", ")), call. = FALSE)
  }
  n <- nrow(catalog)
  as_list <- function(x) if (is.list(x)) x else as.list(as.character(x))
  ids <- as.character(catalog$object_id)
  if (has_parents) {
    parents <- lapply(as_list(catalog$parents), as.character)
    rds_parents <- lapply(as_list(catalog$rds_parents), as.character)
    parent_field <- ifelse(lengths(parents) > 1L, "rds_parents", "rds_parent")
  } else {
    pid <- as.character(catalog$parent_id)
    rp <- as.character(catalog$rds_parent)
    has <- !is.na(pid)
    parents <- rds_parents <- rep(list(character()), n)
    parents[has] <- as.list(pid[has])
    rds_parents[has] <- as.list(rp[has])
    parent_field <- rep("rds_parent", n)
  }
  parents[is.na(ids)] <- list(character())
  rds_parents[is.na(ids)] <- list(character())
  problem <- if (is.null(catalog$problem)) rep(NA_character_, n) else as.character(catalog$problem)
  root <- if (is.null(catalog$root)) rep(NA_character_, n) else as.character(catalog$root)
  where <- ids
  sidecar <- if (is.null(catalog$sidecar)) sprintf("row %d", seq_len(n)) else as.character(catalog$sidecar)
  where[is.na(where)] <- sidecar[is.na(where)]
  sidecar[is.na(sidecar)] <- sprintf("row %d", which(is.na(sidecar)))
  v <- which(!is.na(ids))
  child <- rep(v, lengths(parents[v]))
  parent_id <- as.character(unlist(parents[v], use.names = FALSE))
  list(n = n, ids = ids, where = where, sidecar = sidecar, problem = problem, root = root,
       rds_self = as.character(catalog$rds_self),
       lineage = lapply(as_list(catalog$lineage), as.character),
       children = lapply(as_list(catalog$children), as.character),
       rds_children = lapply(as_list(catalog$rds_children), as.character),
       parents = parents, rds_parents = rds_parents, parent_field = parent_field,
       edges = list(child = child, parent_id = parent_id,
                    parent_row = match(parent_id, ids)))
}

# Rows on a cycle of parent links (or between two cycles): Kahn's algorithm
# removes every row whose parents are all removed, starting from the roots;
# the same from the other end removes what hangs below a cycle.
cycle_rows <- function(n, from, to) {
  peel <- function(from, to, alive) {
    keep <- alive[from] & alive[to]
    from <- from[keep]
    to <- to[keep]
    deg <- tabulate(to, n)
    out <- split(to, factor(from, levels = seq_len(n)))
    frontier <- which(alive & deg == 0L)
    gone <- !alive
    gone[frontier] <- TRUE
    while (length(frontier)) {
      next_rows <- unlist(out[frontier], use.names = FALSE)
      if (!length(next_rows)) break
      r <- rle(sort(next_rows, method = "radix"))
      deg[r$values] <- deg[r$values] - r$lengths
      frontier <- r$values[deg[r$values] == 0L]
      gone[frontier] <- TRUE
    }
    !gone
  }
  if (!length(from)) return(integer())
  alive <- peel(from, to, rep(TRUE, n))
  if (!any(alive)) return(integer())
  which(peel(to, from, alive))
}

#' Write a catalog's provenance as JSON Lines
#'
#' Writes one line per dataset of a catalog, each the document that
#' [provenance_to_json()] makes of the dataset's record and processing log
#' (read from its sidecar file with [read_folvex()] and
#' [read_processing_log()]), for tools outside R that read JSON Lines.
#'
#' Rows whose `problem` is not `NA` (a sidecar that could not be read when
#' the catalog was made) are left out, with a warning that names them: every
#' line of the file is a complete document. The file is written whole or not
#' at all: into a temporary file in the same directory, renamed over `path`
#' at the end. A catalog without datasets gives an empty file.
#'
#' @param catalog A catalog of datasets, as [folvex_catalog()] makes it: a
#'   data frame with the character columns `sidecar` and `problem`.
#' @param path The file to write: a single string.
#'
#' @return `path`, invisibly.
#' @export
#' @examples
#' if (requireNamespace("SeuratObject", quietly = TRUE)) {
#'   dir <- tempfile("project")
#'   dir.create(dir)
#'   pbmc <- SeuratObject::pbmc_small
#'   folvex(pbmc) <- build_folvex("pbmc_small", species = "human")
#'   pbmc <- log_step(pbmc, "qc", list(min_counts = 100L))
#'   save_dataset(pbmc, file.path(dir, "pbmc_small.rds"))
#'   out <- file.path(dir, "catalog.jsonl")
#'   write_catalog_json(folvex_catalog(dir), out)
#'   readLines(out)
#' }
write_catalog_json <- function(catalog, path) {
  if (!is.data.frame(catalog) ||
      !all(c("sidecar", "problem") %in% names(catalog)) ||
      !is.character(catalog$sidecar)) {
    stop_arg("catalog", paste0(
      "a catalog of datasets (a data frame with the columns `sidecar` ",
      "and `problem`, as folvex_catalog() makes it)"), catalog)
  }
  check_string(path, "path", na = FALSE)
  dir <- dirname(path)
  if (!dir.exists(dir)) {
    stop(sprintf("`path` is in the directory \"%s\", which does not exist",
                 dir), call. = FALSE)
  }
  bad <- !is.na(catalog$problem)
  if (any(bad)) {
    warning(sprintf(
      "Left out %d dataset%s whose sidecar has a problem: %s", sum(bad),
      if (sum(bad) == 1L) "" else "s",
      paste0("\"", catalog$sidecar[bad], "\"", collapse = ", ")),
      call. = FALSE)
  }
  sidecars <- catalog$sidecar[!bad]
  lines <- vapply(sidecars, function(sidecar) {
    provenance_to_json(read_folvex(sidecar), read_processing_log(sidecar))
  }, "", USE.NAMES = FALSE)
  write_atomic(path, function(tmp) {
    con <- file(tmp, open = "wb")
    on.exit(close(con))
    if (length(lines)) {
      writeBin(charToRaw(paste0(paste(lines, collapse = "\n"), "\n")), con)
    }
  })
  invisible(path)
}
