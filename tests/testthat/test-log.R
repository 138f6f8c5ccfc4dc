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
