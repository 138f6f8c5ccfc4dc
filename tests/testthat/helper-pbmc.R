# pbmc_small, the real PBMC data that SeuratObject ships (80 cells, 230
# genes), as a Seurat object and as a SingleCellExperiment made from its
# counts and cell metadata. Each maker skips the test when a package it needs
# is missing.

pbmc_seurat <- function() {
  skip_if_not_installed("SeuratObject")
  SeuratObject::pbmc_small
}

pbmc_sce <- function() {
  skip_if_not_installed("SeuratObject")
  skip_if_not_installed("SingleCellExperiment")
  pbmc <- SeuratObject::pbmc_small
  SingleCellExperiment::SingleCellExperiment(
    assays = list(counts = SeuratObject::GetAssayData(pbmc, slot = "counts")),
    colData = S4Vectors::DataFrame(pbmc[[]], check.names = FALSE)
  )
}

pbmc_containers <- list(Seurat = pbmc_seurat, SingleCellExperiment = pbmc_sce)

# The counts matrix as the container stores it, without a copy.
stored_counts <- function(x) {
  if (methods::is(x, "Seurat")) {
    SeuratObject::GetAssayData(x, slot = "counts")
  } else {
    SummarizedExperiment::assay(x, "counts", withDimnames = FALSE)
  }
}

# The first n cells of x.
first_cells <- function(x, n) {
  if (methods::is(x, "Seurat")) subset(x, cells = colnames(x)[seq_len(n)])
  else x[, seq_len(n)]
}

# x with a record `id` and a log of one entry, "qc".
with_provenance <- function(x, id, ...) {
  folvex(x) <- build_folvex(id, paste0(id, ".rds"), ...)
  counts <- object_counts(x)
  processing_log(x) <- append_log_entry(
    list(), build_log_entry("qc", counts[["n_cells"]], counts[["n_genes"]],
                            list(min_genes = 10)))
  x
}

# Evaluates code with the messages and warnings of Seurat's conversions
# muffled.
quietly <- function(code) suppressMessages(suppressWarnings(code))

# A log of `n` well-formed steps whose counts fall by one cell per step.
steps_log <- function(n) {
  lapply(seq_len(n), function(i) {
    build_log_entry(sprintf("step_%d", i), 100000 - i, 50, list(i = i))
  })
}
