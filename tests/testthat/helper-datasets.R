# Fixtures of the saved-dataset and catalog tests: pbmc_small in both
# containers, and throwaway project directories.

# Saved datasets, their sidecars, the project catalog and lineage checks.

# Real data: the PBMC dataset that SeuratObject ships, as a Seurat object and
# as a SingleCellExperiment made from its counts.
pbmc_seurat <- function(id = "pbmc") {
  skip_if_not_installed("SeuratObject")
  obj <- SeuratObject::pbmc_small
  folvex(obj) <- build_folvex(id, species = "human", tissue = "blood")
  processing_log(obj) <- append_log_entry(
    list(), build_log_entry("load", ncol(obj), nrow(obj), list(source = "pbmc_small")))
  obj
}

pbmc_sce <- function(id = "pbmc") {
  skip_if_not_installed("SeuratObject")
  skip_if_not_installed("SingleCellExperiment")
  counts <- SeuratObject::GetAssayData(SeuratObject::pbmc_small, slot = "counts")
  sce <- SingleCellExperiment::SingleCellExperiment(
    assays = list(counts = as.matrix(counts)))
  folvex(sce) <- build_folvex(id, species = "human", tissue = "blood")
  processing_log(sce) <- append_log_entry(
    list(), build_log_entry("load", ncol(sce), nrow(sce), list(source = "pbmc_small")))
  sce
}

containers <- list(SingleCellExperiment = pbmc_sce, Seurat = pbmc_seurat)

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

