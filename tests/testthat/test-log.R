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

test_that("log_table lays out well-formed, empty and malformed logs", {
  columns <- c("step", "time", "n_cells", "n_genes", "d_cells", "d_genes", "params")
  entry <- function(...) list(step = "s", time = "t", n_cells = 5L, n_genes = 7L,
                              params = list(), ...)
  # log, then the expected step, n_cells, d_cells and d_genes columns
  cases <- list(
    list(list(), character(), integer(), integer(), integer()),
    list(NULL, character(), integer(), integer(), integer()),
    list(steps_log(1), "step_1", 99999L, NA_integer_, NA_integer_),
    list(steps_log(3), sprintf("step_%d", 1:3), c(99999L, 99998L, 99997L),
         c(NA, -1L, -1L), c(NA, 0L, 0L)),
    list(list(build_log_entry("a", NA, NA), build_log_entry("b", 10, 4)),
         c("a", "b"), c(NA, 10L), c(NA_integer_, NA), c(NA_integer_, NA)),
    # not an entry, a missing step, counts of the wrong kind, no names
    list(list("junk", list(n_cells = 3L, n_genes = 1L), list(step = 5, n_cells = "x"),
              list(1, 2), entry()),
         c(NA, NA, NA, NA, "s"), c(NA, 3L, NA, NA, 5L),
         c(NA, NA, NA, NA, NA_integer_), c(NA, NA, NA, NA, NA_integer_))
  )
  for (case in cases) {
    tab <- log_table(case[[1]])
    expect_s3_class(tab, "data.frame")
    expect_identical(names(tab), columns)
    expect_identical(tab$step, case[[2]])
    expect_identical(tab$n_cells, case[[3]])
    expect_identical(tab$d_cells, case[[4]])
    expect_identical(tab$d_genes, case[[5]])
    expect_type(tab$time, "character")
    expect_type(tab$params, "list")
    expect_identical(nrow(tab), length(case[[1]]))
    expect_no_error(capture.output(print(tab)))
  }
})

test_that("log_table reads a container and refuses what is not a log", {
  x <- log_step(pbmc_seurat(), "load")
  expect_identical(log_table(x)$n_cells, 80L)
  expect_error(log_table(build_folvex("r")), "`x` is a folvex record")
  expect_error(log_table(data.frame(step = "a")), "class <data.frame>")
  expect_error(log_table("log"), "holds no provenance")
})

test_that("a log table prints one line per step, parameters compactly", {
  log <- log_step(NULL, "load", n_cells = 2700, n_genes = 32738)
  log <- log_step(log, "qc_filter", list(min_genes = 200, method = "log1p"),
                  n_cells = 2638, n_genes = 32738)
  log <- log_step(log, "hvg", list(genes = letters, inner = list(1, 2), f = mean),
                  n_cells = 2638, n_genes = 2000)
  tab <- log_table(log)
  local_reproducible_output(width = 100)
  expect_identical(format(tab$params),
                   c("", "min_genes=200 method=log1p",
                     "genes=a,b,c,...(26) inner=<list of 2> f=<function>"))
  out <- capture.output(print(tab))
  expect_match(out[1], "^Processing log: 3 steps, on [0-9]{4}-[0-9]{2}-[0-9]{2}$")
  expect_length(out, 5)
  expect_identical(sub("[0-9:]{8}", "<time>", out[2:5]), c(
    "   step       time      cells         genes            params",
    "1  load       <time>  2,700        32,738",
    "2  qc_filter  <time>  2,638 (-62)  32,738            min_genes=200 method=log1p",
    "3  hvg        <time>  2,638         2,000 (-30,738)  genes=a,b,c,...(26) inner=<list of 2> f=<f..."))
  # a long log shows its last steps and counts the others
  out <- capture.output(print(log_table(steps_log(100)), n = 3))
  expect_identical(out[3], "  ... 97 earlier steps not shown (print(x, n = Inf) shows all)")
  expect_match(out[6], "^100  step_100")
  # a subset keeps the rows' numbers; other columns print as a data frame
  expect_match(capture.output(print(tab[3, ]))[3], "^3  hvg")
  expect_match(capture.output(print(tab[, c("step", "n_cells")]))[1], "step +n_cells")
})

test_that("plot_log draws the counts of every step to a file", {
  log <- log_step(NULL, "load", n_cells = 2700, n_genes = 32738)
  log <- log_step(log, strrep("a_very_long_step_name_", 4), n_cells = 2638,
                  n_genes = 2000)
  log <- log_step(log, "unknown", n_cells = NA, n_genes = NA)
  for (x in list(log, list(), steps_log(200))) {
    file <- tempfile(fileext = ".png")
    grDevices::png(file, width = 800, height = 600)
    tab <- plot_log(x)
    grDevices::dev.off()
    expect_identical(tab, log_table(x))
    expect_gt(file.size(file), 2000)
  }
  expect_error(plot_log(log, main = 1), "`main` must be a single string")
})

test_that("log_problems names every faulty entry and field", {
  good <- build_log_entry("a", 1, 2)
  # log, then the expected entry, field and problem columns
  cases <- list(
    list(list(good, good), integer(), character(), character()),
    list(list(), integer(), character(), character()),
    list(list(good, "normalized"), 2L, NA,
         "is not an entry (a list) but a character (\"normalized\")"),
    list(list(build_log_entry(NA_character_, -5, NA)), c(1L, 1L, 1L),
         c("step", "n_cells", "n_genes"), c("is NA", "is negative (-5)", "is NA")),
    list(list(good[c("time", "n_cells", "n_genes", "params")]), 1L, "step", "is missing"),
    list(list(list(step = c("a", "b"), time = 1, n_cells = 1.5, n_genes = TRUE,
                   params = "p")),
         rep(1L, 5), c("step", "time", "n_cells", "n_genes", "params"),
         c("must be a single string, not a character vector of length 2",
           "must be a single string, not a number (1)",
           "must be a whole number, not a number (1.5)",
           "must be a single count, not a logical (TRUE)",
           "must be a list, not a character (\"p\")")),
    list(1:3, NA_integer_, NA_character_,
         "the log is not a list of entries but an integer vector of length 3"),
    list(build_folvex("r"), NA_integer_, NA_character_,
         "the log is a folvex record, not a list of entries")
  )
  for (case in cases) {
    p <- log_problems(case[[1]])
    expect_identical(names(p), c("entry", "field", "problem"))
    expect_identical(p$entry, case[[2]])
    expect_identical(p$field, as.character(case[[3]]))
    expect_identical(p$problem, case[[4]])
  }
  x <- log_step(pbmc_sce(), "load")
  expect_identical(nrow(log_problems(x)), 0L)
})
