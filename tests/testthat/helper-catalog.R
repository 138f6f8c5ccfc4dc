# Fixtures of the catalog tests: sidecars of either version written by hand,
# the plain one-record-at-a-time column builder that the catalog's fast one
# is held to, and catalogs moved to a fixed root for snapshots.

# Writes a sidecar of version 1 (six parts) or 2 (ten parts) for `record`,
# with a data file beside it unless data = FALSE; returns the sidecar's path.
write_sidecar <- function(dir, name, record, log = list(), version = 2L,
                          data = TRUE, class = "SingleCellExperiment") {
  data_path <- file.path(dir, paste0(name, ".rds"))
  if (data) saveRDS(name, data_path)
  size <- if (data) file.size(data_path) else 10
  content <- list(format = "tolvane-sidecar", version = as.integer(version),
                  record = record, log = log, data_file = basename(data_path),
                  data_size = size)
  if (version >= 2L) {
    content <- c(content, list(data_format = "rds", data_class = class,
                               time_zone = "Europe/Paris", utc_offset = "+0100"))
  }
  sidecar <- file.path(dir, paste0(name, ".folvex.rds"))
  saveRDS(content, sidecar)
  sidecar
}

# Writes an index (or anything else) as the catalog writes its index: a
# checked RDS file.
write_index <- function(index, path) {
  Tolvane:::write_atomic(path, Tolvane:::checked_rds_writer(index))
}

# The catalog's sidecar columns of one content, built plainly from the field
# tables: the reference for the fast builder.
plain_row <- function(content) {
  ns <- asNamespace("Tolvane")
  problem <- ns$sidecar_problem(content)
  fields <- ns$record_fields
  string_or_na <- function(v) if (is.character(v) && length(v) == 1L) v[[1L]] else NA_character_
  row <- list()
  notes <- character()
  if (!is.null(problem)) {
    for (k in seq_len(nrow(fields))) {
      row[[fields$name[k]]] <- if (fields$kind[k] %in% c("ids", "locations")) list(NULL) else NA_character_
    }
    row$parents <- row$rds_parents <- list(NULL)
    row[c("data_file", "data_format", "data_class")] <- NA_character_
    row$data_size <- NA_real_
    row$n_log_entries <- NA_integer_
    row$last_step <- NA_character_
    row$last_n_cells <- row$last_n_genes <- NA_integer_
    row$read_problem <- problem
    row$field_problem <- NA_character_
    return(row)
  }
  rec <- content$record
  for (k in seq_len(nrow(fields))) {
    name <- fields$name[k]
    v <- rec[[name]]
    if (fields$kind[k] %in% c("ids", "locations")) {
      if (!is.character(v)) notes <- c(notes, name)
      row[[name]] <- list(if (is.character(v)) as.character(v) else character())
    } else {
      if (!(is.character(v) && length(v) == 1L)) notes <- c(notes, name)
      row[[name]] <- string_or_na(v)
    }
  }
  if (!is.null(rec[["parent_ids"]])) {
    p <- rec[["parent_ids"]]
    l <- rec[["rds_parents"]]
    if (!is.character(p)) notes <- c(notes, "parent_ids")
    if (!is.null(l) && !is.character(l)) notes <- c(notes, "rds_parents")
    l <- if (is.character(l)) as.character(l) else character()
    length(l) <- length(p)
    ok <- is.character(p)
    row$parents <- list(if (ok) as.character(p) else character())
    row$rds_parents <- list(if (ok) l else character())
  } else {
    one <- !is.na(row$parent_id)
    row$parents <- list(if (one) row$parent_id else character())
    row$rds_parents <- list(if (one) row$rds_parent else character())
  }
  row$data_file <- content$data_file
  v1 <- identical(as.integer(content$version), 1L)
  row$data_format <- if (v1) "rds" else string_or_na(content$data_format)
  row$data_class <- if (v1) NA_character_ else string_or_na(content$data_class)
  size <- content$data_size
  row$data_size <- if (is.numeric(size) && length(size) == 1L) as.double(size) else NA_real_
  log <- content$log
  row$n_log_entries <- length(log)
  last <- if (length(log)) log[[length(log)]]
  if (!is.list(last) || is.object(last)) last <- list()
  row$last_step <- string_or_na(last[["step"]])
  count <- function(v) {
    if ((is.integer(v) || is.double(v)) && !is.object(v) && length(v) == 1L &&
        !is.na(v) && v == trunc(v) && v >= 0 && v <= .Machine$integer.max) as.integer(v)
    else NA_integer_
  }
  row$last_n_cells <- count(last[["n_cells"]])
  row$last_n_genes <- count(last[["n_genes"]])
  row$read_problem <- NA_character_
  row$field_problem <- NA_character_
  row$noted <- notes
  row
}

# The plain rows of many contents, stacked as the fast builder gives them;
# `noted` lists, per row, the fields the problem must name.
plain_rows <- function(contents) {
  rows <- lapply(contents, plain_row)
  names <- setdiff(names(rows[[1L]]), "noted")
  out <- lapply(stats::setNames(nm = names), function(k) {
    do.call(c, lapply(rows, `[[`, k))
  })
  list(columns = out, noted = lapply(rows, function(r) r$noted %||% character()))
}

# A catalog as if its project were at `root`, for snapshots that do not
# depend on where tempdir() is.
at_root <- function(catalog, root = "/lab/project") {
  old <- unique(catalog$root)
  if (!length(old)) return(catalog)
  for (k in c("sidecar", "data_file", "root")) {
    catalog[[k]] <- sub(old, root, catalog[[k]], fixed = TRUE)
  }
  catalog
}

# pbmc_small, the real PBMC data that SeuratObject ships, with a record and
# a log of one step.
catalog_pbmc <- function(id = "pbmc", ...) {
  skip_if_not_installed("SeuratObject")
  x <- SeuratObject::pbmc_small
  folvex(x) <- build_folvex(id, ...)
  processing_log(x) <- list(build_log_entry("load", ncol(x), nrow(x),
                                            list(source = "pbmc_small")))
  x
}
