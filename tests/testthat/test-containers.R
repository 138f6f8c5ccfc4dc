# Records and logs kept inside the single-cell containers users have.

small_counts <- function() {
  set.seed(3)
  matrix(rpois(60 * 40, 2), 60, 40,
         dimnames = list(sprintf("g%02d", 1:60), sprintf("c%02d", 1:40)))
}

test_that("a SingleCellExperiment keeps record and log through a subset and a save", {
  skip_if_not_installed("SingleCellExperiment")
  skip_if_not_installed("scuttle")
  sce <- SingleCellExperiment::SingleCellExperiment(
    assays = list(counts = small_counts()))
  sce <- scuttle::logNormCounts(sce)
  record <- build_folvex("sce1", "sce1.rds", species = "mouse")
  log <- append_log_entry(NULL, build_log_entry("normalize", ncol(sce),
                                                nrow(sce), list(method = "log")))
  S4Vectors::metadata(sce) <- list(folvex = record, processing_log = log)

  sub <- sce[1:50, 1:10]
  child <- derive_folvex(record, "sce1_sub", "sce1_sub.rds")
  S4Vectors::metadata(sub)$folvex <- child
  S4Vectors::metadata(sub)$processing_log <- append_log_entry(
    log, build_log_entry("subset", ncol(sub), nrow(sub), list(cells = 10)))
  S4Vectors::metadata(sce)$folvex <- register_child(record, child)

  path <- tempfile(fileext = ".rds")
  saveRDS(list(sce, sub), path)
  back <- readRDS(path)
  meta <- lapply(back, S4Vectors::metadata)
  expect_true(validate_folvex(meta[[1]]$folvex))
  expect_true(validate_folvex(meta[[2]]$folvex))
  expect_identical(meta[[1]]$folvex$children, "sce1_sub")
  expect_identical(meta[[2]]$folvex$parent_id, "sce1")
  expect_identical(meta[[2]]$processing_log[[2]][c("n_cells", "n_genes")],
                   list(n_cells = 10L, n_genes = 50L))
  expect_identical(meta[[1]]$processing_log, log)
})

test_that("a Seurat object keeps record and log in misc through a subset and a save", {
  skip_if_not_installed("SeuratObject")
  obj <- suppressWarnings(SeuratObject::CreateSeuratObject(counts = small_counts()))
  record <- build_folvex("so1", "so1.rds")
  obj@misc$folvex <- record
  obj@misc$processing_log <- append_log_entry(
    NULL, build_log_entry("create", ncol(obj), nrow(obj)))
  sub <- subset(obj, cells = colnames(obj)[1:15])
  expect_identical(sub@misc$folvex, record)
  sub@misc$folvex <- derive_folvex(record, "so1_sub", "so1_sub.rds")

  path <- tempfile(fileext = ".rds")
  saveRDS(sub, path)
  back <- readRDS(path)
  expect_true(validate_folvex(back@misc$folvex))
  expect_identical(back@misc$folvex$rds_parent, "so1.rds")
  expect_identical(back@misc$processing_log[[1]]$n_cells, 40L)
  expect_identical(ncol(back), 15L)
})
