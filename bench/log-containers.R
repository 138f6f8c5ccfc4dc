# The containers the benchmarks of the log run on: pbmc_small's cells
# repeated 20 and 2,000 times (1,600 and 160,000 cells), as a
# SingleCellExperiment and as a Seurat object, each with a record and a log
# of three steps. Sourced by bench/log.R and bench/logged.R, which load the
# packages.
pbmc_counts <- GetAssayData(pbmc_small, slot = "counts")
repeated_counts <- function(copies) {
  m <- pbmc_counts[, rep(seq_len(ncol(pbmc_counts)), copies)]
  colnames(m) <- sprintf("cell%06d", seq_len(ncol(m)))
  m
}
containers <- list()
for (copies in c(20, 2000)) {
  counts <- repeated_counts(copies)
  sce <- SingleCellExperiment(assays = list(counts = counts))
  so <- suppressWarnings(CreateSeuratObject(counts = counts))
  folvex(sce) <- build_folvex("bench_sce", "bench_sce.rds")
  folvex(so) <- build_folvex("bench_so", "bench_so.rds")
  # a few steps logged already, as in a real analysis
  for (s in c("load", "qc", "normalize")) {
    sce <- log_step(sce, s, list(a = 1))
    so <- log_step(so, s, list(a = 1))
  }
  containers[[sprintf("%d", ncol(counts))]] <- list(sce = sce, so = so)
  rm(counts)
}
invisible(gc())
