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
  # log_step() refuses a function; a log built by hand may still hold one
  log <- append_log_entry(log, build_log_entry(
    "hvg", 2638, 2000, list(genes = letters, inner = list(1, 2), f = mean)))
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

