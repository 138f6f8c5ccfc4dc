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


test_that("build_log_entry() names the argument it cannot take", {
  cases <- list(
    list(list("qc", c(80, 80), 230),
         "`n_cells` must be a single number, not a double vector of length 2"),
    list(list(5, 1, 1), "`step` must be a single string, not a number (5)"),
    list(list("s", 1, "9"), "`n_genes` must be a single number, not a character (\"9\")"),
    list(list("s", NULL, 1), "`n_cells` must be a single number, not NULL"),
    list(list(c("a", "b"), 1, 1),
         "`step` must be a single string, not a character vector of length 2")
  )
  for (case in cases) {
    cnd <- expect_not_compatible(do.call(build_log_entry, case[[1]]), case[[2]])
    expect_s3_class(cnd, "tolvane_error_argument")
  }
  # what the string fields of a record take, a step takes
  expect_identical(build_log_entry(factor("qc"), 1, 1)$step, "qc")
  expect_identical(build_log_entry(NA, 1, 1)$step, NA_character_)
})

test_that("log_step() converts what has an exact plain form and refuses the rest", {
  when <- as.POSIXct("2026-12-21 10:15:00", tz = "Europe/Berlin")
  # a parameter, and what is stored or the element the error names
  cases <- list(
    list(factor(c(a = "T", b = "B")), c(a = "T", b = "B")),
    list(c(x = factor("T")), c(x = "T")),
    list(as.Date(c("2026-12-01", NA)), c("2026-12-01", NA)),
    list(when, "2026-12-21T10:15:00+01:00"),
    list(as.POSIXlt(when), "2026-12-21T10:15:00+01:00"),
    list(list(inner = list(day = as.Date("2026-01-02"))),
         list(inner = list(day = "2026-01-02"))),
    list(list(1, NULL, "a"), list(1, NULL, "a")),
    list(c(k = 1.5), c(k = 1.5)),
    list(mean, "`params$p` is a function"),
    list(globalenv(), "`params$p` is an environment"),
    list(y ~ x, "`params$p` is a formula"),
    list(quote(f(x)), "`params$p` is a call"),
    list(methods::new("dgCMatrix"), "`params$p` is an S4 object of class <dgCMatrix>"),
    list(matrix(1:4, 2), "`params$p` is a matrix or array"),
    list(data.frame(u = 1:2), "`params$p` is a data frame"),
    list(structure(1, units = "secs", class = "difftime"),
         "`params$p` is an object of class <difftime>"),
    list(1i, "`params$p` is a complex"),
    list(structure(1:2, note = "n"), "`params$p` is a vector with the attribute `note`"),
    list(list(ok = 1, deep = list(list(f = sum))), "`params$p$deep[[1]]$f` is a function")
  )
  log <- steps_log(1)
  for (case in cases) {
    call <- quote(log_step(log, "s", list(p = case[[1]]), n_cells = 1, n_genes = 1))
    if (is.character(case[[2]]) && startsWith(case[[2]][1], "`params")) {
      expect_error(eval(call), case[[2]], fixed = TRUE, class = "tolvane_error_argument")
    } else {
      out <- eval(call)
      expect_identical(out[[2]]$params, list(p = case[[2]]))
    }
  }
  expect_length(log, 1)
})

test_that("log_step() records the features a step used apart from the genes", {
  log <- log_step(NULL, "hvg", list(method = "vst"), 80, 230, n_features = 120)
  expect_identical(log[[1]]$params,
                   list(method = "vst", .tolvane = list(n_features = 120L)))
  expect_identical(log[[1]]$n_genes, 230L)
  kept <- log_step(NULL, "hvg", list(.tolvane = list(call = "f(x)")), 1, 1,
                   n_features = 5)
  expect_identical(kept[[1]]$params$.tolvane, list(call = "f(x)", n_features = 5L))
  cases <- list(
    list(list(n_features = NA), "`n_features` must be a single whole number"),
    list(list(n_features = 2.5), "`n_features` must be a single whole number"),
    list(list(params = list(.tolvane = "x")), "`params$.tolvane` must be a named list"),
    list(list(params = list(.tolvane = list(colour = "red"))),
         "`params$.tolvane` may hold only `call`, `package`, `version`, `n_features`, `input`, `values`, `digests`, `defaults`, `rng`, `assigned`, `uses`, `replayable`, `why`, not `colour`"),
    list(list(params = list(.tolvane = list(n_features = -1))),
         "`params$.tolvane$n_features` must be a single whole number")
  )
  for (case in cases) {
    expect_error(do.call(log_step, c(list(NULL, "s", n_cells = 1, n_genes = 1), case[[1]])),
                 case[[2]], fixed = TRUE)
  }
})

test_that("log_step() refuses an object holding two records, as folvex() does", {
  skip_if_not_installed("SingleCellExperiment")
  x <- pbmc_sce()
  a <- x[, 1:40]
  b <- x[, 41:80]
  folvex(a) <- build_folvex("a")
  folvex(b) <- build_folvex("b")
  both <- SummarizedExperiment::cbind(a, b)
  expect_error(log_step(both, "s"), "merge_provenance()", fixed = TRUE)
  expect_length(processing_log(both), 0)
})

test_that("log_step() on a Seurat object takes its newest command", {
  skip_if_not_installed("Seurat")
  x <- pbmc_seurat()
  commands <- methods::slot(x, "commands")
  stamps <- vapply(commands, function(cmd) as.numeric(cmd@time.stamp), 0)
  newest <- commands[[which.max(stamps)]]
  x <- log_step(x)
  entry <- processing_log(x)[[1]]
  expect_identical(entry$step, newest@name)
  expect_identical(entry$params, log_from_seurat_commands(x)[[length(commands)]]$params)
  expect_identical(c(entry$n_cells, entry$n_genes), c(80L, 230L))
  # the same command is not logged twice
  expect_error(log_step(x), "no Seurat command newer than its log's last entry",
               class = "tolvane_error_argument")
  x <- quietly(Seurat::NormalizeData(x, scale.factor = 1000, verbose = FALSE))
  x <- log_step(x, n_features = 10)
  entry <- processing_log(x)[[2]]
  expect_identical(entry$step, "NormalizeData.RNA")
  expect_identical(entry$params$scale.factor, 1000)
  expect_identical(entry$params$.tolvane, list(n_features = 10L))
  expect_error(log_step(x), "newer", class = "tolvane_error_argument")
  # an entry made after the command, in a later second
  y <- quietly(Seurat::ScaleData(x, verbose = FALSE))
  later <- build_log_entry("by hand", 80, 230)
  later$time <- as.character(Sys.time() + 5)
  processing_log(y) <- append_log_entry(processing_log(y), later)
  expect_error(log_step(y), "newer")
  methods::slot(y, "commands") <- list()
  expect_error(log_step(y), "it has no commands")
  expect_error(log_step(pbmc_sce()), "only a Seurat object's newest command")
  expect_error(log_step(steps_log(1), n_cells = 1, n_genes = 1), "`step` must be given")
  expect_error(log_step(pbmc_seurat(), params = list(a = 1)), "`params` must be empty")
})
