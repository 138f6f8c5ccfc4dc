# The interpreter functions that the library calls by name, masked in the
# global environment by definitions that return every wrong kind of value or
# fail: each call still ends in a result or an R condition.

wrong_results <- list(
  NULL, 1, 1:2, c("a", "b"), character(), NA, list(), list("x"), mean,
  globalenv(), quote(sym), quote(f(x)), y ~ x,
  as.POSIXct("2024-05-06 07:08:09", tz = "UTC")
)
failures <- list(
  function(...) stop("masked failure"),
  function(...) invokeRestart("tolvane_mask_restart"),
  function(...) warning("masked warning")
)
masked_calls <- list(
  function() build_folvex("a", lineage = 1:2, extra_keys = "k",
                          extra_values = "v"),
  function() folvex_routine(1),
  function() build_log_entry("s", 1, 1, NULL),
  function() validate_folvex(NULL),
  function() append_log_entry(NULL, c(a = 1))
)

ends_well <- function(f) {
  out <- tryCatch(
    withRestarts(f(), tolvane_mask_restart = function() "restarted"),
    error = function(e) e
  )
  inherits(out, "error") || is.list(out) || is.logical(out) ||
    identical(out, "restarted")
}

test_that("masked interpreter functions cannot crash a call", {
  masks <- c(lapply(wrong_results, function(v) function(...) v), failures)
  for (name in c("as.character", "Sys.time", "as.list", "sys.calls",
                 "simpleError")) {
    for (mask in masks) {
      outcomes <- with_global(name, mask, suppressWarnings(
        vapply(masked_calls, ends_well, NA)
      ))
      expect_true(all(outcomes), label = name)
    }
  }
  # and once unmasked, everything is as before
  expect_true(validate_folvex(build_folvex("a")))
})
