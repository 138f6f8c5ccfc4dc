test_that("log_table lays out well-formed, empty and malformed logs", {
  columns <- c("step", "time", "n_cells", "n_genes", "n_features", "d_cells",
               "d_genes", "params")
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

test_that("n_features is read from the reserved parameter, apart from the genes", {
  meta <- function(v) list(k = 1, .tolvane = list(call = "f(x)", n_features = v))
  entry <- function(params, genes = 230L) {
    list(step = "s", time = "t", n_cells = 80L, n_genes = genes, params = params)
  }
  # params, then the n_features expected
  cases <- list(
    list(list(), NA_integer_),
    list(meta(120L), 120L),
    list(meta(120), 120L),
    list(meta(2.5), NA_integer_),
    list(meta(-1L), NA_integer_),
    list(meta("120"), NA_integer_),
    list(list(.tolvane = "junk"), NA_integer_),
    list("not a list", NA_integer_)
  )
  tab <- log_table(lapply(cases, function(case) entry(case[[1]])))
  expect_identical(tab$n_features, vapply(cases, `[[`, 0L, 2))
  expect_identical(tab$n_genes, rep(230L, length(cases)))
  expect_identical(tab$d_genes, c(NA, rep(0L, length(cases) - 1L)))
  # the reserved member is not shown among the parameters
  expect_identical(format(tab$params)[2], "k=1")
})

test_that("print checks n, and n = 0 shows only the count", {
  tab <- log_table(steps_log(3))
  for (bad in list(2.5, -1, NA, "2", c(1, 2))) {
    expect_error(print(tab, n = bad), "`n` must be a single whole number from 0 up",
                 class = "tolvane_error_argument")
  }
  expect_error(print(tab, params = "long"), "`params` must be one of",
               class = "tolvane_error_argument")
  expect_identical(format(tab, n = 0)[-1],
                   "  ... 3 steps not shown (print(x, n = Inf) shows all)")
  expect_identical(format(tab, n = Inf), format(tab, n = 3))
  out <- format(tab, n = 2)
  expect_length(grep("^[0-9]  step_", out), 2)
  expect_match(out[3], "1 earlier step not shown")
  # a subset keeps the rows' numbers; other columns print as a data frame
  expect_match(format(tab[3, ])[3], "^3  step_3")
  expect_match(capture.output(print(tab[, c("step", "n_cells")]))[1], "step +n_cells")
})

# The logs that the console views must show within the width.
odd_logs <- function() {
  at <- function(i) sprintf("2026-12-21 10:%02d:00", i)
  entry <- function(step, i, cells, genes, params = list()) {
    list(step = step, time = at(i), n_cells = cells, n_genes = genes, params = params)
  }
  long <- strrep("abcdefghij", 20)
  list(
    empty = list(),
    one = list(entry("load", 1, 2700L, 32738L)),
    all_na = list(list(step = NA_character_, time = NA_character_, n_cells = NA_integer_,
                       n_genes = NA_integer_, params = NULL), list()),
    huge = list(entry("load", 1, 2147483647L, 0L),
                entry("grow", 2, 0L, 2147483647L, list(n = 1e300))),
    long_names = list(entry(long, 1, 80L, 230L, list(long = long)),
                      entry("next", 2, 78L, 230L, setNames(list(long), long))),
    non_ascii = list(entry("\u00e9chantillon_\u5206\u6790", 1, 80L, 230L,
                           setNames(list("\u00e9t\u00e9", "line\nbreak"),
                                    c("m\u00e9thode", "note")))),
    # characters that take no column: bidi controls, combining accents
    zero_width = list(entry("\u202eevil\u202c", 1, 80L, 230L),
                      entry(strrep("e\u0301", 100), 2, 80L, 230L)),
    multi_day = log_from_seurat_commands(SeuratObject::pbmc_small),
    features = list(entry("normalize", 1, 80L, 230L, list(method = "LogNormalize")),
                    entry("find_variable_features", 2, 80L, 230L,
                          list(nfeatures = 20L, .tolvane = list(call = "FindVariableFeatures(x)",
                                                                n_features = 20L))),
                    entry("scale", 3, 80L, 230L, list(features = sprintf("G%02d", 1:20))))
  )
}

test_that("a log table prints within the width, every value in full", {
  skip_if_not_installed("SeuratObject")
  # the cases hold non-ASCII text, shown as it is only in a UTF-8 locale
  skip_if_not(l10n_info()[["UTF-8"]], "needs a UTF-8 locale")
  logs <- odd_logs()
  for (width in c(80, 120)) {
    local_reproducible_output(width = width, unicode = FALSE)
    for (name in names(logs)) {
      tab <- log_table(logs[[name]])
      out <- capture.output(print(tab))
      # a word with no place to break (the long names) runs on whole
      expect_true(fits_width(out, width), label = name)
      short <- capture.output(print(tab, params = "short"))
      expect_true(fits_width(short, width), label = name)
      expect_snapshot(print(tab), variant = paste0("width-", width))
    }
    expect_snapshot(print(log_table(logs$multi_day), params = "short", n = 4),
                    variant = paste0("width-", width))
  }
})

test_that("plot_log draws every case with labels clear of each other and of the edges", {
  skip_if_not_installed("SeuratObject")
  logs <- c(odd_logs(), list(s1_long = features_log(1, TRUE), s10_long = features_log(10, TRUE),
                             s40 = features_log(40), s40_long = features_log(40, TRUE),
                             s200_long = features_log(200, TRUE)))
  devices <- list(png_default = function(f) grDevices::png(f),
                  png_wide = function(f) grDevices::png(f, 1600, 1000),
                  png_small = function(f) grDevices::png(f, 200, 200),
                  png_tiny = function(f) grDevices::png(f, 50, 50))
  if (capabilities("cairo")) devices$svg <- function(f) grDevices::svg(f)
  for (name in names(logs)) {
    for (dev in names(devices)) {
      file <- tempfile(fileext = if (dev == "svg") ".svg" else ".png")
      devices[[dev]](file)
      tab <- expect_no_warning(plot_log(logs[[name]]))
      grDevices::dev.off()
      what <- paste(name, dev)
      boxes <- attr(tab, "labels")
      expect_named(boxes, c("label", "x0", "y0", "x1", "y1", "role"))
      ok <- label_boxes_ok(boxes)
      expect_identical(ok$outside, character(), label = what)
      expect_identical(ok$overlaps, 0L, label = what)
      expect_gt(file.size(file), if (dev == "png_tiny") 0 else 1000)
      expect_identical(unclass_labels(tab), unclass_labels(log_table(logs[[name]])))
    }
  }
  # the features in use are named in the key; steps that name none keep the genes
  grDevices::png(tempfile(fileext = ".png"))
  boxes <- attr(plot_log(logs$features), "labels")
  grDevices::dev.off()
  expect_true(all(c("genes in the object", "features in use") %in% boxes$label))
  # on a small device the axes' labels and titles are placed with the rest,
  # so that the counts above the points keep clear of them
  grDevices::png(tempfile(fileext = ".png"), 200, 200)
  boxes <- attr(plot_log(logs$huge), "labels")
  grDevices::dev.off()
  expect_true(all(c("2,500,000,000", "0") %in% boxes$label[boxes$role == "axis"]))
  # titles too long for the panels' height are cut to what is counted
  expect_true(all(c("cells", "genes") %in% boxes$label[boxes$role == "axis"]))
  expect_error(plot_log(logs$one, main = 1), "`main` must be a single string",
               class = "tolvane_error_argument")
})
