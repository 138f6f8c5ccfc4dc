# The README's fenced blocks: found here for the test that runs them
# (test-readme.R) and for tools/readme.R, which writes their output into
# the README.

readme_file <- function() {
  candidates <- c(test_path("..", "..", "README.md"),
                  test_path("..", "..", "00_pkg_src", "Tolvane", "README.md"))
  found <- candidates[file.exists(candidates)]
  if (!length(found)) {
    if (identical(Sys.getenv("CI"), "true")) fail("the README is not beside the tests")
    skip("the README is not beside the tests")
  }
  found[[1L]]
}

# The fenced blocks of a Markdown text whose language is R or Python, in
# order: each with its language, its first line's number and its code.
readme_blocks <- function(lines) {
  fences <- grep("^```", lines)
  blocks <- list()
  i <- 1L
  while (i < length(fences)) {
    open <- fences[[i]]
    close <- fences[[i + 1L]]
    lang <- sub("^```\\s*", "", lines[[open]])
    if (lang %in% c("r", "python")) {
      blocks[[length(blocks) + 1L]] <- list(
        lang = lang, line = open + 1L,
        code = if (close > open + 1L) lines[(open + 1L):(close - 1L)] else character())
    }
    i <- i + 2L
  }
  blocks
}


# The python that runs the README's Python blocks, with the Python package
# (installed with pip into a temporary target) on its path.
readme_python <- function() {
  pkg <- python_package()
  list(python = pkg$python, env = c("current", PYTHONPATH = pkg$target))
}
