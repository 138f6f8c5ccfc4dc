# pbmc_small, the real PBMC data that SeuratObject ships (80 cells, 230
# genes), in either container; the test is skipped when a package it needs
# is missing.
pbmc_as <- function(kind = c("Seurat", "SingleCellExperiment")) {
  kind <- match.arg(kind)
  skip_if_not_installed("SeuratObject")
  pbmc <- SeuratObject::pbmc_small
  if (kind == "Seurat") return(pbmc)
  skip_if_not_installed("SingleCellExperiment")
  SingleCellExperiment::SingleCellExperiment(
    assays = list(counts = SeuratObject::GetAssayData(pbmc, slot = "counts")))
}

# A log of `n` well-formed steps whose counts fall by one cell per step.
steps_log <- function(n) {
  lapply(seq_len(n), function(i) {
    build_log_entry(sprintf("step_%d", i), 100000 - i, 50, list(i = i))
  })
}
