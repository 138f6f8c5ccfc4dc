# The README's R and Python blocks, run as written and in order, in a
# temporary directory: every example a reader meets works. R blocks run in
# this process, one environment for all of them, each visible value printed
# as the console would; Python blocks run with the Python package, in the
# same directory, so that files pass from one language to the other as the
# README shows.

test_that("the README's blocks are found, fence by fence", {
  lines <- c("text", "```r", "x <- 1", "```", "```sh", "ls", "```",
             "```python", "print(1)", "", "```", "```r", "```")
  blocks <- readme_blocks(lines)
  expect_identical(vapply(blocks, `[[`, "", "lang"), c("r", "python", "r"))
  expect_identical(blocks[[1]]$code, "x <- 1")
  expect_identical(blocks[[2]]$line, 9L)
  expect_identical(blocks[[3]]$code, character())
})

test_that("every R and Python block of the README runs as written, in order", {
  skip_on_cran()
  blocks <- readme_blocks(readLines(readme_file(), warn = FALSE))
  expect_gt(length(blocks), 0L)
  needs_python <- any(vapply(blocks, function(b) b$lang == "python", NA))
  python <- if (needs_python) readme_python() else NULL

  dir <- tempfile("readme")
  dir.create(dir)
  old <- setwd(dir)
  on.exit({
    setwd(old)
    if (exists("use_project", asNamespace("Tolvane"))) {
      try(Tolvane::use_project(NULL), silent = TRUE)
    }
  }, add = TRUE)
  env <- new.env(parent = globalenv())
  shown <- file(tempfile("readme-output"), open = "w")
  on.exit(close(shown), add = TRUE)

  for (block in blocks) {
    where <- sprintf("README.md line %d (%s)", block$line, block$lang)
    if (block$lang == "r") {
      exprs <- parse(text = block$code, keep.source = FALSE)
      for (expr in exprs) {
        ok <- tryCatch({
          utils::capture.output({
            res <- withVisible(eval(expr, env))
            if (res$visible) print(res$value)
          }, file = shown)
          TRUE
        }, error = function(e) {
          fail(sprintf("%s: `%s` failed: %s", where,
                       paste(deparse(expr), collapse = " "), conditionMessage(e)))
          FALSE
        })
        if (!ok) return(invisible())
      }
    } else {
      script <- tempfile("block", fileext = ".py")
      writeLines(block$code, script)
      res <- processx::run(python$python, script, wd = dir, error_on_status = FALSE,
                           stderr_to_stdout = TRUE, env = python$env, timeout = 300)
      if (res$status != 0L) {
        fail(sprintf("%s failed:\n%s", where, res$stdout))
        return(invisible())
      }
    }
    succeed(where)
  }
})
