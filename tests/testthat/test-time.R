fixed_time <- function() as.POSIXct("2024-05-06 07:08:09", tz = "UTC")

test_that("the time is what as.character(Sys.time()) gives", {
  before <- trunc(Sys.time())
  entry <- build_log_entry("s", 1, 1)
  after <- Sys.time()
  time <- as.POSIXct(entry$time)
  expect_true(time >= before && time <= after)
  expect_identical(Encoding(entry$time), "unknown")
})

test_that("masking definitions of Sys.time are honoured and then dropped", {
  with_global("Sys.time", fixed_time, {
    expect_identical(build_log_entry("s", 1, 1)$time, "2024-05-06 07:08:09")
    expect_identical(build_folvex("a")$created, "2024-05-06 07:08:09")
  })
  expect_false(identical(build_folvex("a")$created, "2024-05-06 07:08:09"))
  # a binding that is not a function is passed over
  with_global("Sys.time", 12, {
    expect_match(build_folvex("a")$created, "^[0-9]{4}-")
  })
})

test_that("Sys.time runs once and its value is not evaluated again", {
  calls <- 0
  with_global("Sys.time", function() {
    calls <<- calls + 1
    quote(not_a_variable)
  }, {
    expect_identical(build_log_entry("s", 1, 1)$time, "not_a_variable")
  })
  expect_identical(calls, 1)
})

test_that("as.character must give one string", {
  with_global("as.character", function(x, ...) NA_character_, {
    entry <- build_log_entry("s", 1, 1)
    expect_identical(entry$time, "NA")
  })
  bad <- list(
    list(1, "double", 1), list(character(), "character", 0),
    list(c("a", "b"), "character", 2), list(NULL, "NULL", 0),
    list(list("a"), "list", 1)
  )
  for (case in bad) {
    with_global("as.character", function(x, ...) case[[1]], {
      expect_not_compatible(
        build_log_entry("s", 1, 1),
        sprintf("Expecting a single string value: [type=%s; extent=%d].",
                case[[2]], case[[3]])
      )
    })
  }
})

test_that("an error in Sys.time reaches the caller unchanged", {
  cnd <- structure(class = c("custom_error", "error", "condition"),
                   list(message = "clock stopped", call = quote(clock())))
  with_global("Sys.time", function() stop(cnd), {
    expect_identical(condition_of(build_log_entry("s", 1, 1)), cnd)
    expect_identical(condition_of(build_folvex("a")), cnd)
  })
})
