test_that("a Seurat object's commands become log entries in time order", {
  pbmc <- pbmc_seurat()
  commands <- methods::slot(pbmc, "commands")
  log <- log_from_seurat_commands(pbmc)
  expect_length(log, 10L)
  stamps <- lapply(commands, methods::slot, "time.stamp")
  by_time <- order(vapply(stamps, as.numeric, 0))
  expect_identical(vapply(log, `[[`, "", "step"), names(commands)[by_time])
  # FindClusters was run after RunTSNE in the list's order, but stamped earlier
  expect_false(identical(by_time, seq_along(commands)))
  # the times read back as the package's own do, as local times, to the second
  expect_identical(as.numeric(as.POSIXct(vapply(log, `[[`, "", "time"))),
                   floor(unname(vapply(stamps[by_time], as.numeric, 0))))
  for (entry in log) {
    expect_identical(names(entry), c("step", "time", "n_cells", "n_genes", "params"))
    expect_identical(entry[c("n_cells", "n_genes")],
                     list(n_cells = NA_integer_, n_genes = NA_integer_))
  }
  normalize <- log[[1]]
  expect_identical(normalize$params, methods::slot(commands[[1]], "params"))

  processing_log(pbmc) <- log
  expect_identical(processing_log(pbmc), log)
  methods::slot(pbmc, "commands") <- list()
  expect_identical(log_from_seurat_commands(pbmc), list())
})

test_that("parameters that are not plain data become plain values", {
  pbmc <- pbmc_seurat()
  params <- list(
    n = 10L, named = c(a = 1, b = 2), m = matrix(1:4, 2),
    f = factor(c("x", "y")), when = as.Date("2024-01-02"),
    at = as.POSIXct("2026-12-21 10:15:00", tz = "Europe/Berlin"),
    z = complex(real = 1, imaginary = 2),
    fun = function(x) x, model = ~ nCount_RNA + percent.mt, sym = quote(a),
    s4 = methods::slot(pbmc, "assays")$RNA, env = globalenv(),
    nested = list(k = 3, df = data.frame(u = 1:2)), none = NULL
  )
  expected <- list(
    n = 10L, named = c(a = 1, b = 2), m = list(dim = c(2L, 2L), values = 1:4),
    f = c("x", "y"), when = "2024-01-02", at = "2026-12-21T10:15:00+01:00",
    z = "1+2i", fun = "<function>", model = "~nCount_RNA + percent.mt",
    sym = "a", s4 = "<Assay>", env = "<environment>",
    nested = list(k = 3, df = list(u = 1:2)), none = NULL
  )
  methods::slot(pbmc, "commands") <- list(Custom = methods::new(
    "SeuratCommand", name = "Custom", time.stamp = Sys.time(),
    assay.used = "RNA", call.string = "Custom()", params = params))
  out <- log_from_seurat_commands(pbmc)[[1]]$params
  expect_identical(out, expected)
  expect_type(provenance_to_json(build_folvex("p"),
                                 log_from_seurat_commands(pbmc)), "character")
})

test_that("log_from_seurat_commands() takes a Seurat object only", {
  for (x in list(list(), "pbmc", data.frame())) {
    expect_error(log_from_seurat_commands(x), "^`x` must be a Seurat object, not ")
  }
  expect_error(log_from_seurat_commands(pbmc_sce()),
               "^`x` must be a Seurat object, not an object of class <SingleCellExperiment>$")
})

