# Random values of every kind in every argument position of every routine.
# Every call must end in a result or an R error, and leave the random number
# state alone. TOLVANE_RANDOM_CALLS sets the number of calls (the long run in
# the README uses a million).

random_calls <- as.numeric(Sys.getenv("TOLVANE_RANDOM_CALLS", "3000"))

input_kinds <- function() {
  atomics <- list(c(TRUE, NA, FALSE), c(1L, NA, -7L), c(2.5, NA, 1e10),
                  c(1 + 2i, NA, 0i), c("a", NA, utf8_text), as.raw(c(0, 255, 7)))
  values <- list(NULL)
  for (a in atomics) for (n in 0:3) values <- c(values, list(rep_len(a, n)))
  c(values, list(
    factor(c("a", NA, "b")), factor("lone"), factor(character()),
    list(), list(1, "a"), list(a = 1, b = list(2)), data.frame(x = 1:2),
    data.frame(), globalenv(), new.env(), mean, sum, quote(x), quote(f(x)),
    quote(stop("evaluated")), y ~ x, methods::getClass("numeric"),
    expression(a, 1), pairlist(a = 1), c(a = "x"),
    structure("s", class = "weird"), NA_character_, "", latin1_text,
    build_folvex("random"), build_log_entry("random", 1, 1)
  ))
}

# Values that convert, so that a call with some of them gets past the
# boundary and into the workers.
valid_arg <- function(kind) {
  switch(kind, string = "x", integer = 3L, chr = c("k", "v"),
         list = list(a = 1))
}
routine_kinds <- list(
  build_log_entry = c("string", "integer", "integer", "list"),
  append_log_entry = c("list", "list"),
  build_folvex = c(rep("string", 14), rep("chr", 5)),
  validate_folvex = "list"
)

acceptable <- function(name, out) {
  if (inherits(out, "error")) return(TRUE)
  if (name == "validate_folvex") return(identical(out, TRUE) || identical(out, FALSE))
  is.list(out) && !is.object(out)
}

test_that("random arguments end in a result or an error", {
  kinds <- input_kinds()
  set.seed(20261220)
  plan <- lapply(seq_len(random_calls), function(i) {
    name <- sample(names(routine_kinds), 1)
    n <- length(routine_kinds[[name]])
    list(name = name, valid = runif(n) < 0.5,
         pick = sample.int(length(kinds), n, replace = TRUE))
  })
  bad <- list()
  for (step in plan) {
    args <- kinds[step$pick]
    args[step$valid] <- lapply(routine_kinds[[step$name]][step$valid], valid_arg)
    seed <- .Random.seed
    out <- tryCatch(
      withCallingHandlers(do.call(call_routine, c(step$name, args)),
                          warning = function(w) invokeRestart("muffleWarning")),
      error = function(e) e
    )
    if (!acceptable(step$name, out) || !identical(.Random.seed, seed)) {
      bad[[length(bad) + 1]] <- list(step = step, out = out)
    }
  }
  expect_identical(bad, list())
})
