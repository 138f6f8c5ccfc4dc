# Fixtures of the saved-dataset and catalog tests: pbmc_small in both
# containers with a record, throwaway project directories, and a minimal
# container for child processes.

# Real data: pbmc_small (helper-pbmc.R) in both containers, with a record
# `id` (no location) and a log of one entry.
dataset_seurat <- function(id = "pbmc") with_dataset_record(pbmc_seurat(), id)
dataset_sce <- function(id = "pbmc") with_dataset_record(pbmc_sce(), id)

with_dataset_record <- function(x, id) {
  folvex(x) <- build_folvex(id, species = "human", tissue = "blood")
  counts <- object_counts(x)
  processing_log(x) <- append_log_entry(list(), build_log_entry(
    "load", counts[["n_cells"]], counts[["n_genes"]], list(source = "pbmc_small")))
  x
}

dataset_containers <- list(SingleCellExperiment = dataset_sce, Seurat = dataset_seurat)

# The formats a dataset can be saved in here, with the data file's name
# ending of each.
dataset_formats <- function() {
  if (requireNamespace("qs2", quietly = TRUE)) c(rds = ".rds", qs2 = ".qs2") else c(rds = ".rds")
}

# Evaluates code with the binding `name` of the package's namespace
# replaced by value.
with_package_binding <- function(name, value, code) {
  with_binding(asNamespace("Tolvane"), name, value, code)
}

new_project <- function(name = "project") {
  dir <- tempfile(name)
  dir.create(dir)
  dir
}

# Every file in dir, hidden ones included, without "." and "..".
all_files <- function(dir) {
  sort(list.files(dir, all.files = TRUE, recursive = TRUE, no.. = TRUE))
}

# A minimal container (an S3 list class) whose accessors the package's
# generics find, so that child processes need not load the large container
# packages.
register_box <- function() {
  ns <- asNamespace("Tolvane")
  get_slot <- function(name, empty) function(x, ...) {
    v <- unclass(x)[[name]]
    if (is.null(v)) empty else v
  }
  set_slot <- function(name) function(x, ..., value) {
    y <- unclass(x)
    y[name] <- list(value)
    structure(y, class = "tolvane_test_box")
  }
  registerS3method("folvex", "tolvane_test_box", get_slot("folvex", NULL), envir = ns)
  registerS3method("folvex<-", "tolvane_test_box", set_slot("folvex"), envir = ns)
  registerS3method("processing_log", "tolvane_test_box",
                   get_slot("processing_log", list()), envir = ns)
  registerS3method("processing_log<-", "tolvane_test_box",
                   set_slot("processing_log"), envir = ns)
  invisible()
}

box <- function(record, values = NULL) {
  register_box()
  structure(list(values = values, folvex = record, processing_log = list()),
            class = "tolvane_test_box")
}


# A catalog made from records alone, as check_lineage() reads it.
record_catalog <- function(records) {
  cat <- data.frame(object_id = vapply(records, `[[`, "", "object_id"),
                    rds_self = NA_character_, stringsAsFactors = FALSE)
  for (f in c("lineage", "children", "rds_children")) {
    cat[[f]] <- lapply(records, function(r) as.character(r[[f]]))
  }
  parents <- lapply(records, folvex_parents)
  cat$parents <- lapply(parents, `[[`, "parent_id")
  cat$rds_parents <- lapply(parents, function(p) rep(NA_character_, nrow(p)))
  cat
}

# A small sound project: a root, two subsets and a merge of them.
sound_records <- function() {
  raw <- build_folvex("raw", lineage = character())
  t <- derive_folvex(raw, "t")
  b <- derive_folvex(raw, "b")
  tb <- build_folvex("tb", lineage = c("raw", "t", "b"))
  tb$parent_ids <- c("t", "b")
  tb$rds_parents <- c(NA_character_, NA_character_)
  raw <- register_child(register_child(raw, t), b)
  t <- register_child(t, tb)
  b <- register_child(b, tb)
  list(raw = raw, t = t, b = b, tb = tb)
}

