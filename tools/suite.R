# Runs the test suite against the installed package and closes with
# "N passed, N failed"; exits non-zero on any failure or error.
# TOLVANE_TEST_FILTER, when set, selects test files by name.
library(testthat)
library(Tolvane)
filter <- Sys.getenv("TOLVANE_TEST_FILTER")
if (!nzchar(filter)) filter <- NULL
res <- as.data.frame(test_dir("tests/testthat", package = "Tolvane",
                              load_package = "installed", filter = filter,
                              reporter = "summary", stop_on_failure = FALSE))
cat(sprintf("\n%d passed, %d failed\n", sum(res$passed), sum(res$failed)))
if (any(res$failed > 0) || any(res$error)) quit(status = 1)
