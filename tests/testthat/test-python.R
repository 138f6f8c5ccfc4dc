# The Python package in python/: installed with pip, its own tests, the
# shared table of hostile documents on both sides, and a document that R
# writes, Python extends through an h5ad file and R reads back.

hostile_table <- function() {
  jsonlite::read_json(packaged_schema_file("hostile-documents.json"), simplifyVector = FALSE)
}

test_that("R reads the shared table's documents as it says: what it accepts, Python accepts", {
  table <- hostile_table()
  for (case in table$cases) {
    text <- hostile_case_text(table, case)
    got <- tryCatch(provenance_from_json(text), error = identity)
    if (isTRUE(case$accepted)) {
      expect(!inherits(got, "error"), sprintf("case \"%s\" is refused: %s", case$name,
                                              if (inherits(got, "error")) conditionMessage(got)))
      # and R writes it again as a document it reads
      if (!inherits(got, "error")) {
        expect_identical(provenance_from_json(provenance_to_json(got$record, got$log)),
                         got, label = case$name)
      }
    } else {
      expect(inherits(got, "tolvane_error_json"),
             sprintf("case \"%s\" is accepted (or refused without the JSON error class)",
                     case$name))
    }
  }
})

test_that("a time the log does not write is refused by the writer and the reader alike", {
  rec <- build_folvex("m1")
  for (time in c("yesterday", "2026-12-21T10:15:02", "2026-12-21 10:15:02+01:00",
                 "2026-02-30 10:15:02")) {
    log <- list(build_log_entry("load", 80, 230))
    log[[1]]$time <- time
    expect_error(provenance_to_json(rec, log), "`log\\[\\[1\\]\\]\\$time` is \"",
                 class = "tolvane_error_json")
  }
  for (time in c("2026-12-21", "2026-12-21 10:15:02", "2026-12-21 10:15:02.25", NA)) {
    log <- list(build_log_entry("load", 80, 230))
    log[[1]]$time <- time
    expect_identical(provenance_from_json(provenance_to_json(rec, log))$log, log)
  }
})

test_that("the Python package installs with pip, follows R's schema and passes its own tests", {
  pkg <- python_package()
  schema <- file.path(pkg$target, "tolvane", "tolvane-provenance.schema.json")
  expect_identical(readLines(schema), readLines(packaged_schema_file("tolvane-provenance.schema.json")))
  tests <- file.path(pkg$source, "tests")
  res <- run_python(pkg$python, c("-m", "unittest", "discover", "-s", tests, "-t", tests),
                    env = c(PYTHONPATH = pkg$target, PYTHONDONTWRITEBYTECODE = "1",
                            TOLVANE_HOSTILE_DOCUMENTS = packaged_schema_file("hostile-documents.json")),
                    wd = tests)
  expect(res$status == 0L, paste(c("the Python tests failed:", res$output), collapse = "\n"))
  expect_match(res$output, "^OK", all = FALSE)
  expect_false(any(grepl("skipped", res$output)))
  # the command line with no arguments does nothing
  res <- run_tolvane_python(c("-m", "tolvane"))
  expect_identical(res[c("status", "output")], list(status = 0L, output = character()))
})

test_that("what Python writes of the shared table's documents, R reads as the originals", {
  table <- hostile_table()
  dir <- local_dir()
  out <- file.path(dir, "out.json")
  res <- run_tolvane_python(c(test_path("python", "hostile_dumps.py"),
                              packaged_schema_file("hostile-documents.json"), out))
  expect(res$status == 0L, paste(c("hostile_dumps.py failed:", res$output), collapse = "\n"))
  written <- jsonlite::read_json(out, simplifyVector = FALSE)
  expect_length(written, length(table$cases))
  for (i in seq_along(table$cases)) {
    case <- table$cases[[i]]
    if (!isTRUE(case$accepted)) {
      expect_null(written[[i]], label = case$name)
    } else if (!is.null(written[[i]])) {
      expect_identical(provenance_from_json(written[[i]]),
                       provenance_from_json(hostile_case_text(table, case)),
                       label = case$name)
    } else {
      # a number beyond doubles reads, but Python's json cannot write it
      expect_match(hostile_case_text(table, case), "1e400", fixed = TRUE)
    }
  }
})

test_that("R hands an h5ad to Python (attach), a logged step comes back, the old entries unchanged", {
  pkg <- python_package()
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
  dir <- local_dir()
  json_in <- file.path(dir, "in.json")
  json_out <- file.path(dir, "out.json")
  h5ad <- file.path(dir, "d.h5ad")
  write_provenance_json(rec, json_in, log)
  res <- run_tolvane_python(c("-c", paste0(
    "import sys, anndata, numpy; anndata.AnnData(X=numpy.zeros((80, 230), ",
    "dtype='float32')).write_h5ad(sys.argv[1])"), h5ad))
  expect_identical(res$status, 0L)
  # an h5ad without provenance is refused by check, then attach puts it there
  res <- run_tolvane_python(c("-m", "tolvane", "check", h5ad))
  expect_identical(res$status, 1L)
  expect_match(res$output, "holds no Tolvane provenance", all = FALSE)
  res <- run_tolvane_python(c("-m", "tolvane", "attach", h5ad, json_in))
  expect(res$status == 0L, paste(c("attach failed:", res$output), collapse = "\n"))
  before <- trunc(Sys.time())
  res <- run_tolvane_python(c(test_path("python", "round_trip.py"), h5ad, json_out))
  after <- Sys.time()
  expect(res$status == 0L, paste(c("round_trip.py failed:", res$output), collapse = "\n"))
  expect_identical(dir(dir), c("d.h5ad", "in.json", "out.json"))

  back <- read_provenance_json(json_out)
  expect_identical(back$record, rec)
  expect_identical(back$log[seq_len(n)], log)
  expect_length(back$log, n + 2L)
  # the new steps are valid: no problem but those of Seurat's NA counts before
  expect_identical(log_problems(back$log), log_problems(log))
  copy <- back$log[[n + 1L]]
  expect_identical(copy[c("step", "n_cells", "n_genes")],
                   list(step = "anndata._core.anndata.AnnData.copy", n_cells = 80L,
                        n_genes = 230L))
  expect_identical(copy$params, list(.tolvane = list(
    package = "anndata", version = res$output[[1L]])))
  new <- back$log[[n + 2L]]
  expect_identical(new[c("step", "n_cells", "n_genes")],
                   list(step = "scanpy_neighbors", n_cells = 80L, n_genes = 230L))
  expect_identical(new$params, list(
    n_neighbors = 15L, metric = "euclidean", use_rep = "X_pca", n_pcs = 20L,
    random_state = 0L, knn = TRUE, method = NULL, dims = 1:10,
    weights = c(0.5, 1, NA), keys = list(), cutoff = Inf,
    scanpy = list(version = "1.9.8", flavor = c("a", "b"))))
  # the times read as R's own clock text does, between the start and the end
  times <- vapply(back$log[n + 1:2], `[[`, "", "time")
  expect_identical(times, utils::tail(res$output, 2L))
  parsed <- as.POSIXct(times)
  expect_false(anyNA(parsed))
  expect_true(all(parsed >= before & parsed <= after))
  expect_identical(times, as.character(parsed))
})
