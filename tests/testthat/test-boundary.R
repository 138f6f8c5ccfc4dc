test_that("exactly the four routines are registered, with their arities", {
  routines <- getDLLRegisteredRoutines("Tolvane")$.Call
  expect_identical(
    vapply(routines, function(r) r$name, "", USE.NAMES = FALSE),
    c("_Tolvane_build_log_entry", "_Tolvane_append_log_entry",
      "_Tolvane_build_folvex", "_Tolvane_validate_folvex")
  )
  expect_identical(vapply(routines, function(r) r$numParameters, 0L, USE.NAMES = FALSE),
                   c(4L, 2L, 19L, 1L))
  for (name in c("call_validate_folvex", "R_init_Tolvane", "validate_folvex")) {
    expect_error(getNativeSymbolInfo(name, "Tolvane"), "no such symbol")
  }
})

test_that("a call with the wrong number of arguments is refused", {
  expect_error(do.call(call_routine, c("build_folvex", as.list(letters[1:18]))),
               "Incorrect number of arguments \\(18\\), expecting 19")
  expect_error(call_routine("validate_folvex"), "expecting 1")
})

test_that("string scalar arguments must be single strings", {
  cases <- list(
    list(5, "double", 1), list(NULL, "NULL", 0),
    list(character(), "character", 0), list(c("a", "b"), "character", 2),
    list(factor("a"), "integer", 1), list(list("a"), "list", 1),
    list(TRUE, "logical", 1), list(quote(a), "symbol", 1)
  )
  for (case in cases) {
    expect_not_compatible(
      log_entry_routine(case[[1]], 1, 1),
      sprintf("Expecting a single string value: [type=%s; extent=%d].",
              case[[2]], case[[3]])
    )
  }
})

test_that("a string scalar arrives with its bytes, its mark and its NA", {
  for (s in list("plain", "", NA_character_, utf8_text, latin1_text)) {
    got <- build_log_entry(s, 1, 1)$step
    expect_identical(got, s)
    expect_identical(Encoding(got), Encoding(s))
    if (!is.na(s)) expect_identical(charToRaw(got), charToRaw(s))
  }
})

test_that("integer arguments convert as the interpreter coerces them", {
  cases <- list(
    list(7L, 7L), list(3.9, 3L), list(-3.9, -3L), list(TRUE, 1L),
    list(FALSE, 0L), list(NA, NA_integer_), list(NA_real_, NA_integer_),
    list(as.raw(7), 7L), list(factor("b", levels = c("a", "b")), 2L),
    list(0, 0L), list(-5L, -5L)
  )
  for (case in cases) {
    entry <- build_log_entry("s", case[[1]], case[[1]])
    expect_identical(entry$n_cells, case[[2]])
    expect_identical(entry$n_genes, case[[2]])
  }
  expect_warning(n <- build_log_entry("s", 1e10, 1)$n_cells, "integer range")
  expect_identical(n, NA_integer_)
  expect_warning(n <- build_log_entry("s", 2 + 5i, 1)$n_cells, "imaginary")
  expect_identical(n, 2L)
})

test_that("warnings name the R function that made the call, compiled or not", {
  # the interpreter's own messages, in the session's language
  base_warning <- function(x) {
    tryCatch(as.integer(x), warning = conditionMessage)
  }
  na <- NA_character_
  none <- character()
  log_routine <- function(n) {
    .Call("_Tolvane_build_log_entry", "s", n, 1L, list(), PACKAGE = "Tolvane")
  }
  folvex_routine <- function(keys) {
    .Call("_Tolvane_build_folvex", "a", na, na, na, na, na, na, na, na, na,
          na, na, na, na, none, none, none, keys, "v", PACKAGE = "Tolvane")
  }
  # wrapper, its argument, the warning's message
  cases <- list(
    list(log_routine, 3e10, base_warning(3e10)),
    list(log_routine, -Inf, base_warning(-Inf)),
    list(log_routine, 2 + 3i, base_warning(2 + 3i)),
    list(log_routine, complex(real = 3e10, imaginary = 1),
         base_warning(complex(real = 3e10, imaginary = 1))),
    list(folvex_routine, c("a", "b"),
         "subscript out of bounds (index 1 >= vector size 1)")
  )
  with_jit_off({
    for (case in cases) {
      for (f in list(case[[1]], compiler::cmpfun(case[[1]]))) {
        w <- condition_of(f(case[[2]]), "warning")
        expect_s3_class(w, "simpleWarning")
        expect_identical(conditionMessage(w), case[[3]])
        expect_identical(conditionCall(w), quote(f(case[[2]])))
        # turned into an error, the warning keeps its call
        e <- with_warn_option(2, tryCatch(f(case[[2]]), error = identity))
        expect_identical(conditionCall(e), quote(f(case[[2]])))
      }
    }
  })
  # the package's own functions are compiled when installed; a sys.call of
  # the user's does not change the call
  with_global("sys.call", function(...) quote(masked()), {
    w <- condition_of(build_log_entry("s", 3e10, 1), "warning")
  })
  expect_identical(conditionCall(w), quote(build_log_entry("s", 3e10, 1)))
  # values whose coercion is silent stay silent
  for (x in list(2147483647, -2147483647.9, NaN, NA_real_, 5 + 0i,
                 complex(real = NaN, imaginary = 1), complex(real = 1e10, imaginary = NA))) {
    expect_silent(build_log_entry("s", x, 1))
  }
})

test_that("warnings come once each, in order, before the call's error", {
  seen <- list()
  cnd <- tryCatch(
    withCallingHandlers(
      log_entry_routine(NULL, 3e10, 2 + 1i),
      warning = function(w) {
        seen[[length(seen) + 1]] <<- w
        invokeRestart("muffleWarning")
      }
    ),
    error = function(e) {
      seen[[length(seen) + 1]] <<- e
      e
    }
  )
  expect_identical(
    vapply(seen, conditionMessage, ""),
    c(tryCatch(as.integer(2 + 1i), warning = conditionMessage),
      tryCatch(as.integer(3e10), warning = conditionMessage),
      "Expecting a single string value: [type=NULL; extent=0].")
  )
  expect_s3_class(cnd, "Rcpp::not_compatible")
  expect_identical(conditionCall(seen[[1]]),
                   quote(log_entry_routine(NULL, 3e10, 2 + 1i)))
})

test_that("integer arguments of the wrong length or type are refused", {
  single <- "Expecting a single value: [extent=%d]."
  requested <- "Not compatible with requested type: [type=%s; target=integer]."
  cases <- list(
    list(c(1, 2), sprintf(single, 2)), list(NULL, sprintf(single, 0)),
    list(integer(), sprintf(single, 0)),
    list("3", sprintf(requested, "character")),
    list(list(1), sprintf(requested, "list")),
    list(quote(x), sprintf(requested, "symbol"))
  )
  for (case in cases) {
    expect_not_compatible(log_entry_routine("s", case[[1]], 1), case[[2]])
  }
})

test_that("character vector arguments convert or are refused", {
  chr <- c("x", NA, "")
  expect_identical(address(build_folvex("a", lineage = chr)$lineage),
                   address(chr))
  cases <- list(
    list(1:2, c("1", "2")), list(c(1.5, NA), c("1.5", NA)),
    list(TRUE, "TRUE"), list(factor(c("lo", "hi")), c("lo", "hi")),
    list(character(), character()), list(quote(sym), "sym"),
    list(as.raw(255), "ff")
  )
  for (case in cases) {
    expect_identical(build_folvex("a", lineage = case[[1]])$lineage, case[[2]])
  }
  for (bad in list(NULL, list("a"), mean, globalenv())) {
    expect_not_compatible(
      folvex_routine("a", lineage = bad),
      sprintf("Not compatible with STRSXP: [type=%s].", typeof(bad))
    )
  }
})

test_that("list arguments convert through as.list, without evaluating them", {
  df <- data.frame(a = 1:2)
  expect_identical(address(build_log_entry("s", 1, 1, df)$params), address(df))
  cases <- list(
    NULL, c(a = 1, b = 2), 1:3, quote(f(x, y)), quote(stop("evaluated")),
    y ~ x, expression(a, b), pairlist(a = 1)
  )
  for (value in cases) {
    expect_identical(build_log_entry("s", 1, 1, value)$params, as.list(value))
  }
  expect_false(validate_folvex(quote(stop("evaluated"))))
})

test_that("the last wrong argument is the one reported", {
  expect_not_compatible(
    log_entry_routine(NULL, "many", 1),
    "Not compatible with requested type: [type=character; target=integer]."
  )
  expect_not_compatible(folvex_routine(NULL, children = NULL),
                        "Not compatible with STRSXP: [type=NULL].")
  expect_not_compatible(
    folvex_routine(NULL, rds_parent = 1),
    "Expecting a single string value: [type=double; extent=1]."
  )
})

test_that("a conversion failure is an Rcpp::not_compatible condition", {
  cnd <- condition_of(folvex_routine(1))
  expect_identical(class(cnd), c("Rcpp::not_compatible", "C++Error", "error",
                                 "condition"))
  expect_identical(names(cnd), c("message", "call", "cppstack"))
  expect_null(cnd$call)
  expect_null(cnd$cppstack)
})

test_that("the condition's call is the next-to-last of sys.calls()", {
  with_global("f", function() folvex_routine(1), {
    cnd <- condition_of(evalq(f(), globalenv()))
    expect_identical(cnd$call, quote(evalq(f(), globalenv())))
  })
})

test_that("a masked sys.calls() cannot break the error report", {
  masks <- list(
    function() 1, function() list(1, 2), function() NULL,
    function() "call", function() stop("sys.calls failed"),
    function() invokeRestart("abort_mask")
  )
  for (mask in masks) {
    cnd <- with_global("sys.calls", mask, withRestarts(
      condition_of(folvex_routine(1), "error"),
      abort_mask = function() "restart taken"
    ))
    expect_s3_class(cnd, "Rcpp::not_compatible")
    expect_identical(conditionMessage(cnd),
                     "Expecting a single string value: [type=double; extent=1].")
    expect_null(cnd$call)
  }
  # a list of calls is still used
  with_global("sys.calls", function() list(quote(a()), quote(b()), quote(c())), {
    expect_identical(condition_of(folvex_routine(1))$call, quote(b()))
  })
})

test_that("as.list and as.character are looked up in the global environment", {
  cnd <- simpleError("as.list failed")
  with_global("as.list", function(x, ...) stop(cnd), {
    expect_identical(condition_of(validate_folvex(NULL)), cnd)
    # a list needs no conversion
    expect_false(validate_folvex(list()))
  })
  with_global("as.list", function(x, ...) 42, {
    expect_not_compatible(validate_folvex(NULL),
                          "as.list() did not return a list: [type=double].")
  })
  with_global("as.character", function(x, ...) rev(base::as.character(x)), {
    expect_identical(build_folvex("a", lineage = 1:2)$lineage, c("2", "1"))
  })
  with_global("as.character", function(x, ...) if (is.numeric(x)) 1:2 else "t", {
    expect_not_compatible(
      build_folvex("a", lineage = 1:2),
      "as.character() did not return a character vector: [type=integer]."
    )
  })
})

test_that("calls leave the random number stream as it was", {
  calls <- list(
    function() build_folvex("a"),
    function() validate_folvex(NULL),
    function() try(folvex_routine(1), silent = TRUE),
    function() with_global("Sys.time", function() stop("no time"),
                           try(build_log_entry("s", 1, 1), silent = TRUE)),
    function() suppressWarnings(build_folvex("a", extra_keys = "k"))
  )
  set.seed(42)
  expected <- runif(3)
  for (call in calls) {
    set.seed(42)
    call()
    expect_identical(runif(3), expected)
  }
})

test_that("R code run while a failure is reported sees the stored state", {
  set.seed(2)
  seed2 <- .Random.seed
  # what the masked sys.calls() does, and the .Random.seed it leaves
  masks <- list(
    list(function() {
      assign(".Random.seed", seed2, envir = globalenv())
      list()
    }, seed2),
    list(function() {
      rm(".Random.seed", envir = globalenv())
      list()
    }, NULL)
  )
  for (mask in masks) {
    set.seed(1)
    cnd <- with_global("sys.calls", mask[[1]], condition_of(folvex_routine(NULL)))
    expect_s3_class(cnd, "Rcpp::not_compatible")
    expect_identical(get0(".Random.seed", envir = globalenv(), inherits = FALSE),
                     mask[[2]])
  }
})
