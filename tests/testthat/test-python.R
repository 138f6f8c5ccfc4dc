# The Python module inst/python/tolvane.py: its own tests, and a document
# that R writes, Python extends through an h5ad file and R reads back.

module_dir <- function() {
  dir <- system.file("python", package = "Tolvane")
  if (!nzchar(dir)) dir <- test_path("..", "..", "inst", "python")
  expect_true(file.exists(file.path(dir, "tolvane.py")))
  normalizePath(dir)
}

# Runs python with args, without a shell when processx is installed (paths
# quoted for system2() otherwise); gives the status and the output lines.
run_python <- function(python, args) {
  if (requireNamespace("processx", quietly = TRUE)) {
    res <- processx::run(python, args, error_on_status = FALSE, stderr_to_stdout = TRUE,
                         timeout = 300)
    return(list(status = res$status, output = strsplit(res$stdout, "\n")[[1]]))
  }
  out <- suppressWarnings(system2(python, shQuote(args), stdout = TRUE, stderr = TRUE))
  list(status = attr(out, "status") %||% 0L, output = as.character(out))
}

test_that("the Python module passes its own tests", {
  python <- anndata_python()
  res <- run_python(python, c(test_path("python", "test_tolvane_module.py"), module_dir()))
  expect(res$status == 0L, paste(c("the Python tests failed:", res$output), collapse = "\n"))
  expect_match(res$output, "^OK$", all = FALSE)
})

test_that("a step Python appends through h5ad reads back in R, the old entries unchanged", {
  python <- anndata_python()
  pbmc <- pbmc_seurat()
  rec <- build_folvex("pbmc_small", "pbmc_small.rds", species = "human", tissue = "blood",
                      extra_keys = "batch", extra_values = "B1")
  # Seurat's own commands on the real dataset, then steps with the values
  # that JSON writes in tagged form
  log <- log_from_seurat_commands(pbmc)
  log <- log_step(log, "qc", list(max_mt = NaN, min = -Inf, genes = character(),
                                  seed = NA, w = c(a = 1L, b = NA),
                                  nested = list(1, NULL, list(x = "y")),
                                  .tolvane = list(call = "qc(x)", n_features = 12L)),
                  n_cells = 80, n_genes = 230)
  log <- log_step(log, "no_params", n_cells = 80, n_genes = NA)
  n <- length(log)
  dir <- tempfile("python-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  json_in <- file.path(dir, "in.json")
  json_out <- file.path(dir, "out.json")
  writeBin(charToRaw(provenance_to_json(rec, log)), json_in)
  before <- trunc(Sys.time())
  res <- run_python(python, c(test_path("python", "append_step.py"), module_dir(),
                              json_in, file.path(dir, "d.h5ad"), json_out))
  after <- Sys.time()
  expect(res$status == 0L, paste(c("append_step.py failed:", res$output), collapse = "\n"))

  text <- readChar(json_out, file.size(json_out), useBytes = TRUE)
  Encoding(text) <- "UTF-8"
  back <- provenance_from_json(text)
  expect_identical(back$record, rec)
  expect_identical(back$log[seq_len(n)], log)
  expect_length(back$log, n + 1L)
  # the new step is valid: no problem but those of Seurat's NA counts before
  expect_identical(log_problems(back$log), log_problems(log))
  expect_identical(nrow(log_problems(back$log[n + 1L])), 0L)
  new <- back$log[[n + 1L]]
  expect_identical(new[c("step", "n_cells", "n_genes")],
                   list(step = "scanpy_neighbors", n_cells = 80L, n_genes = 230L))
  expect_identical(new$params, list(
    n_neighbors = 15L, metric = "euclidean", use_rep = "X_pca", n_pcs = 20L,
    random_state = 0L, knn = TRUE, method = NULL, dims = 1:10,
    weights = c(0.5, 1, NA), keys = list(), cutoff = Inf,
    scanpy = list(version = "1.9.8", flavor = c("a", "b"))))
  # the time reads as R's own clock text does, between the start and the end
  expect_identical(new$time, utils::tail(res$output, 1L))
  time <- as.POSIXct(new$time)
  expect_false(is.na(time))
  expect_true(time >= before && time <= after)
  expect_identical(new$time, as.character(time))
})
