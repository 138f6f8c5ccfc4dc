test_that("an entry records the step, the time, the counts and the params", {
  params <- list(method = "log", nested = list(scale = 1e4, keep = c("a", "b")))
  entry <- build_log_entry("normalize", 500, 1500, params)
  expect_identical(names(attributes(entry)), "names")
  expect_identical(names(entry), c("step", "time", "n_cells", "n_genes", "params"))
  expect_identical(entry[c("step", "n_cells", "n_genes")],
                   list(step = "normalize", n_cells = 500L, n_genes = 1500L))
  expect_identical(address(entry$params), address(params))
  expect_identical(build_log_entry("normalize", 500, 1500)$params, list())
  for (i in 1:4) expect_null(attributes(entry[[i]]))

  entry <- build_log_entry(NA_character_, NA, -1L)
  expect_identical(entry[c("step", "n_cells", "n_genes")],
                   list(step = NA_character_, n_cells = NA_integer_,
                        n_genes = -1L))
})

test_that("append returns a plain list one entry longer", {
  entry <- build_log_entry("filter", 10, 20)
  logs <- list(
    list(), NULL, list(1, "two", NULL, list(3)),
    list(a = entry, b = entry, c = entry),
    structure(list(entry), class = "tolvane_log")
  )
  for (log in logs) {
    before <- log
    out <- append_log_entry(log, entry)
    expect_null(attributes(out))
    expect_length(out, length(log) + 1)
    expect_identical(out[seq_along(log)], unname(unclass(as.list(log))))
    expect_identical(out[[length(out)]], entry)
    expect_identical(log, before)
  }
  expect_identical(append_log_entry(list(1), NULL), list(1, list()))
})

test_that("append shares the log's elements and the entry", {
  element <- c(1, 2, 3)
  entry <- build_log_entry("s", 1, 1)
  out <- append_log_entry(list(element), entry)
  expect_identical(address(out[[1]]), address(element))
  expect_identical(address(out[[2]]), address(entry))
})

test_that("log_step appends one entry to a container's log or to a plain log", {
  for (kind in c("SingleCellExperiment", "Seurat")) {
    x <- pbmc_containers[[kind]]()
    x <- log_step(x, "load")
    x <- log_step(x, "qc_filter", list(min_genes = 50), n_cells = 70)
    log <- processing_log(x)
    expect_length(log, 2)
    expect_identical(
      lapply(log, `[`, c("step", "n_cells", "n_genes", "params")),
      list(list(step = "load", n_cells = 80L, n_genes = 230L, params = list()),
           list(step = "qc_filter", n_cells = 70L, n_genes = 230L,
                params = list(min_genes = 50))))
    # a subset counts its own cells
    sub <- if (kind == "Seurat") subset(x, cells = colnames(x)[1:20]) else x[1:100, 1:20]
    sub <- log_step(sub, "subset")
    expect_identical(processing_log(sub)[[3]][c("n_cells", "n_genes")],
                     list(n_cells = 20L, n_genes = if (kind == "Seurat") 230L else 100L))
    expect_length(processing_log(x), 2)
  }

  log <- log_step(NULL, "load", n_cells = 2700, n_genes = 32738)
  log <- log_step(log, "normalize", c(scale = 1e4), n_cells = 2700, n_genes = NA)
  expect_null(attributes(log))
  expect_identical(log[[2]][c("step", "n_cells", "n_genes", "params")],
                   list(step = "normalize", n_cells = 2700L,
                        n_genes = NA_integer_, params = list(scale = 1e4)))
})

test_that("log_step refuses bad input by name and changes nothing", {
  log <- steps_log(1)
  # x, arguments, message
  cases <- list(
    list(log, list(step = 1), "`step` must be a single string other than NA, not a number (1)"),
    list(log, list(step = NA_character_), "`step` must be a single string other than NA"),
    list(log, list(step = "s", params = mean), "`params` must be a list or a named vector, not a function"),
    list(log, list(step = "s", n_cells = -1, n_genes = 1),
         "`n_cells` must be a single whole number from 0 to 2147483647, or NA, not a number (-1)"),
    list(log, list(step = "s", n_cells = 1, n_genes = "9"),
         "`n_genes` must be a single whole number from 0 to 2147483647, or NA"),
    list(log, list(step = "s", n_cells = 1.5, n_genes = 1),
         "`n_cells` must be a single whole number from 0 to 2147483647, or NA, not a number (1.5)"),
    list(log, list(step = "s", n_cells = 3e9, n_genes = 1),
         "`n_cells` must be a single whole number from 0 to 2147483647, or NA, not a number (3e+09)"),
    list(log, list(step = "s", n_cells = 1, n_genes = Inf), "`n_genes` must be a single whole number"),
    list(log, list(step = "s", params = 3), "`params` must be a list or a named vector, not a number (3)"),
    list(log, list(step = "s", n_cells = 1), "must both be given"),
    list(NULL, list(step = "s"), "must both be given"),
    list(build_folvex("x"), list(step = "s", n_cells = 1, n_genes = 1),
         "`x` is a folvex record, not a processing log"),
    list(data.frame(a = 1), list(step = "s"), "class <data.frame>, which holds no provenance"),
    list(1:3, list(step = "s"), "holds no provenance")
  )
  for (case in cases) {
    before <- case[[1]]
    expect_error(do.call(log_step, c(list(case[[1]]), case[[2]])), case[[3]],
                 fixed = TRUE)
    expect_identical(case[[1]], before)
  }
})

test_that("log_step leaves the assays alone", {
  x <- pbmc_sce()
  counts <- SummarizedExperiment::assay(x, "counts", withDimnames = FALSE)
  y <- log_step(x, "s")
  expect_identical(address(SummarizedExperiment::assay(y, "counts", withDimnames = FALSE)),
                   address(counts))
  expect_length(processing_log(x), 0)
})

