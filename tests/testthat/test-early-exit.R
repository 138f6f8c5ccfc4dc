# Every way a call can end before it returns must release what the call
# holds. A value left preserved is still reachable, so neither valgrind nor
# LeakSanitizer would see it: these tests watch the heap instead. Each call
# carries a fresh 8 MB argument; thirty calls that each lost theirs would
# leave 240 MB behind.

big_list <- function() vector("list", 1e6)
big_chr <- function() character(1e6)
catch_all <- function(expr) {
  tryCatch(withRestarts(expr, tolvane_test_restart = function() NULL),
           error = function(e) e, interrupt = function(i) i)
}

# Masked interpreter functions that fail in each way a call can be left:
# an error, a jump to a restart, an interrupt.
mask_triggers <- list(
  "Sys.time" = function() build_log_entry("s", 1, 1, big_list()),
  "as.character" = function() build_folvex("a", lineage = 1:2,
                                           rds_children = big_chr()),
  "as.list" = function() append_log_entry(NULL, big_list())
)
mask_ways <- list(
  error = function(...) stop("masked"),
  restart = function(...) invokeRestart("tolvane_test_restart"),
  interrupt = function(...) interrupt_self()
)
early_exits <- list()
for (fun in names(mask_triggers)) {
  for (way in names(mask_ways)) {
    early_exits[[paste(fun, way)]] <- local({
      fun <- fun
      mask <- mask_ways[[way]]
      trigger <- mask_triggers[[fun]]
      function() with_global(fun, mask, trigger())
    })
  }
}

early_exits <- c(early_exits, list(
  "conversion error" = function() log_entry_routine(NULL, 1, 1, big_list()),
  "as.list wrong result" = function() with_global(
    "as.list", function(x, ...) 1, append_log_entry(NULL, big_list())),
  "as.character wrong result" = function() with_global(
    "as.character", function(x, ...) if (is.numeric(x)) 1 else "t",
    build_folvex("a", lineage = 1:2, rds_children = big_chr())),
  "as.character of the time fails" = function() with_global(
    "as.character", function(x, ...) stop("no text"),
    build_log_entry("s", 1, 1, big_list())),
  "time is not a string" = function() with_global(
    "as.character", function(x, ...) 1,
    build_log_entry("s", 1, 1, big_list())),
  "look-up of Sys.time fails" = function() with_base_binding(
    "Sys.time", 1, build_log_entry("s", 1, 1, big_list())),
  "look-up of as.character fails" = function() with_base_binding(
    "as.character", 1, build_log_entry("s", 1, 1, big_list())),
  "sys.calls fails" = function() with_global(
    "sys.calls", function() stop("no calls"),
    log_entry_routine(NULL, 1, 1, big_list())),
  "coercion warning caught" = function() tryCatch(
    build_log_entry("s", 1e10, 1, big_list()), warning = function(w) w),
  "coercion warning as error" = function() with_warn_option(
    2, build_log_entry("s", 1e10, 1, big_list())),
  "extra value warning caught" = function() tryCatch(
    build_folvex("a", lineage = big_chr(), extra_keys = c("k", "k2"),
                 extra_values = "v"),
    warning = function(w) w),
  "extra value warning as error" = function() with_warn_option(
    2, build_folvex("a", lineage = big_chr(), extra_keys = c("k", "k2"),
                    extra_values = "v"))
))

test_that("calls that end early release everything they hold", {
  for (name in names(early_exits)) {
    exit <- early_exits[[name]]
    cnd <- catch_all(exit())
    expect_false(is.list(cnd) && identical(names(cnd), folvex_names),
                 label = name)
    before <- vector_mb()
    for (i in 1:30) catch_all(exit())
    expect_lt(vector_mb() - before, 4, label = name)
  }
})

test_that("each early exit reaches R code as its own condition", {
  expect_s3_class(catch_all(early_exits[["look-up of Sys.time fails"]]()), "error")
  expect_match(conditionMessage(catch_all(early_exits[["look-up of Sys.time fails"]]())),
               "could not find function \"Sys.time\"")
  expect_s3_class(catch_all(early_exits[["Sys.time interrupt"]]()), "interrupt")
  expect_null(catch_all(early_exits[["Sys.time restart"]]()))
  expect_match(
    conditionMessage(catch_all(early_exits[["coercion warning as error"]]())),
    "converted from warning"
  )
  expect_match(
    conditionMessage(catch_all(early_exits[["extra value warning as error"]]())),
    "subscript out of bounds (index 1 >= vector size 1)", fixed = TRUE
  )
})

test_that("calls nest inside the interpreter code that a call runs", {
  depth <- 0
  with_global("Sys.time", function() {
    mine <- depth <<- depth + 1
    if (mine == 1) {
      inner <- build_folvex("inner", extra_keys = "k", extra_values = "v")
      stopifnot(validate_folvex(inner), inner$created == "2024-05-06")
    }
    as.POSIXct(if (mine == 1) "2024-05-06 07:08:09" else "2024-05-06",
               tz = "UTC")
  }, {
    expect_identical(build_log_entry("outer", 1, 1)$time, "2024-05-06 07:08:09")
  })
})
