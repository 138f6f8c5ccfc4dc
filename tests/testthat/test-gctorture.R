# The routines under gctorture, against the same calls run normally. The
# default step keeps this to seconds; TOLVANE_GCTORTURE_STEP=1 collects at
# every allocation (the full run, see the README).

torture_step <- as.integer(Sys.getenv("TOLVANE_GCTORTURE_STEP", "20"))

outcome <- function(f) {
  tryCatch(
    withCallingHandlers(f(), warning = function(w) {
      message("warning: ", conditionMessage(w))
      invokeRestart("muffleWarning")
    }),
    error = function(e) list(class = class(e), message = conditionMessage(e))
  )
}

torture_cases <- list(
  function() build_folvex(
    "a", "a.rds", "M1", utf8_text, lineage = c("x", NA), children = 1:3,
    rds_children = quote(kid),
    extra_keys = c("k", "species", "k", NA, "", latin1_text, "j"),
    extra_values = c("1", "mouse", "2", "v", "skip", utf8_text)
  ),
  function() build_folvex("a", lineage = factor(c("p", "q"))),
  function() validate_folvex(build_folvex("a", extra_keys = "z",
                                          extra_values = "1")),
  function() validate_folvex(c(a = 1, b = 2)),
  function() validate_folvex(quote(f(x))),
  function() build_log_entry(utf8_text, 2.5, TRUE, list(a = 1, b = list(2))),
  function() build_log_entry(NA_character_, 1e10, 2 + 1i, NULL),
  function() append_log_entry(list(a = 1, 2), build_log_entry("s", 1, 1)),
  function() append_log_entry(NULL, c(x = 1)),
  function() folvex_routine(1),
  function() folvex_routine(NULL, children = list()),
  function() log_entry_routine("s", "x", 1),
  function() with_global("Sys.time", function() stop("no time"),
                         build_log_entry("s", 1, 1)),
  function() with_global("as.character", function(x, ...) 1:2,
                         build_folvex("a")),
  function() with_global("as.list", function(x, ...) stop("no list"),
                         validate_folvex(NULL)),
  function() with_global("sys.calls", function() stop("no calls"),
                         build_folvex(2)),
  function() with_warn_option(2, build_folvex("a", extra_keys = c("k", "j"),
                                              extra_values = "v")),
  function() build_folvex("a", extra_keys = c(latin1_text, utf8_text,
                                              enc2utf8(latin1_text), "k"),
                          extra_values = c("1", "2", "3")),
  function() build_log_entry("s", 3e10, 2 + 1i)
)

test_that("every routine gives the same results under gctorture", {
  fixed <- function() as.POSIXct("2024-05-06 07:08:09", tz = "UTC")
  with_global("Sys.time", fixed, {
    expected <- lapply(torture_cases, function(f) suppressMessages(outcome(f)))
    gctorture2(torture_step)
    tortured <- tryCatch(
      lapply(torture_cases, function(f) suppressMessages(outcome(f))),
      finally = gctorture2(0)
    )
  })
  expect_identical(tortured, expected)
  expect_identical(expected[[1]]$created, "2024-05-06 07:08:09")
  expect_identical(expected[[13]]$message, "no time")
})
