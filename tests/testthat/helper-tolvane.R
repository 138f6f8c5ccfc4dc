# Shared fixtures and helpers.

folvex_names <- c(
  "object_id", "rds_self", "created", "animal_id", "species", "sex", "age",
  "condition", "tissue", "project", "researcher", "date", "notes",
  "parent_id", "rds_parent", "lineage", "children", "rds_children"
)

# The routines, called directly as R code would with .Call.
routine <- function(name) {
  getNativeSymbolInfo(paste0("_Tolvane_", name), "Tolvane",
                      withRegistrationInfo = TRUE)
}
call_routine <- function(name, ...) .Call(routine(name), ...)

# The address of an R object, to tell "the same object" from "an equal copy".
address <- function(x) {
  skip_if_not(capabilities("profmem"), "needs memory profiling for tracemem")
  a <- tracemem(x)
  untracemem(x)
  a
}

# Evaluates code with `name` bound to `value` in the global environment,
# where the library looks its interpreter functions up, and removes the
# binding afterwards.
with_global <- function(name, value, code) {
  env <- globalenv()
  if (exists(name, envir = env, inherits = FALSE)) {
    old <- get(name, envir = env)
    on.exit(assign(name, old, envir = env))
  } else {
    on.exit(rm(list = name, envir = env))
  }
  assign(name, value, envir = env)
  force(code)
}

# The condition that evaluating expr signals, or NULL when it signals none.
condition_of <- function(expr, class = "condition") {
  tryCatch({
    expr
    NULL
  }, condition = function(c) if (inherits(c, class)) c else stop(c))
}

expect_not_compatible <- function(expr, message) {
  cnd <- condition_of(expr, "error")
  expect_s3_class(cnd, "Rcpp::not_compatible")
  expect_identical(conditionMessage(cnd), message)
  invisible(cnd)
}

# The fields after the 18 standard ones.
extra_fields <- function(rec) rec[-seq_along(folvex_names)]
no_extras <- setNames(list(), character())

# A string that is marked as UTF-8 and one marked as latin1.
utf8_text <- "r\u00e9sum\u00e9 \u03b1"
latin1_text <- iconv("caf\u00e9", "UTF-8", "latin1")

# Megabytes that the interpreter has allocated for vectors, after a full
# collection.
vector_mb <- function() {
  gc(full = TRUE)[2, 2]
}

# Evaluates code with the binding `name` of the locked environment `env`
# replaced by `value`, and puts it back afterwards.
with_binding <- function(env, name, value, code) {
  old <- get(name, envir = env)
  unlockBinding(name, env)
  assign(name, value, envir = env)
  on.exit({
    assign(name, old, envir = env)
    lockBinding(name, env)
  })
  force(code)
}

# Evaluates code with the base binding of `name` replaced by `value`, so that
# a function look-up from the global environment finds nothing.
with_base_binding <- function(name, value, code) {
  with_binding(baseenv(), name, value, code)
}

# Evaluates code with the byte-code compiler's JIT off, so that a closure
# made there stays uncompiled unless compiler::cmpfun() compiles it.
with_jit_off <- function(code) {
  old <- compiler::enableJIT(0)
  on.exit(compiler::enableJIT(old))
  force(code)
}

with_warn_option <- function(warn, code) {
  old <- options(warn = warn)
  on.exit(options(old))
  force(code)
}

# Interrupts the process, as a user pressing Ctrl-C would. The interrupt is
# taken in the evaluator's own check, in a loop that runs until it comes:
# waiting for it in Sys.sleep() would go through the interpreter's select()
# interrupt handler, which it leaves installed with a jump buffer into a
# returned frame, so that a later interrupt could land anywhere.
interrupt_self <- function() {
  tools::pskill(Sys.getpid(), tools::SIGINT)
  deadline <- proc.time()[["elapsed"]] + 5
  while (proc.time()[["elapsed"]] < deadline) NULL
}

# The build_folvex routine with build_folvex()'s parameters and defaults but
# without its argument conversion in R: what the call boundary itself does
# with each value. One closure around .Call, like build_folvex(), so that
# the condition's call is taken from the same depth.
folvex_routine <- function() {
  .Call(routine("build_folvex"), object_id, rds_self, animal_id, species,
        sex, age, condition, tissue, project, researcher, date, notes,
        parent_id, rds_parent, lineage, children, rds_children, extra_keys,
        extra_values)
}
formals(folvex_routine) <- formals(build_folvex)

# A new directory, removed when the calling test ends.
local_dir <- function(env = parent.frame()) {
  dir <- tempfile("tolvane-test-")
  dir.create(dir)
  do.call(on.exit, list(substitute(unlink(d, recursive = TRUE), list(d = dir)),
                        add = TRUE), envir = env)
  dir
}
