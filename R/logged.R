# A step that logs itself: logged() runs one call as written and appends
# its entry, read from the call's own text.

#' Run an analysis step and log it, in one line
#'
#' `x <- logged(f(x, a = 1))` runs `f(x, a = 1)` and appends one entry for
#' it to the processing log of the result, so that no step's parameters are
#' ever typed twice. Through R's native pipe, `x |> f(a = 1) |> logged()` is
#' the same call.
#'
#' @section The input:
#' The input is the argument of the call that is a container (see
#' [folvex()]) holding a folvex record. Only arguments written as a
#' variable's name are looked at, alone or inside `c()` or `list()` (as in
#' Seurat's `merge(a, y = c(b, c))`): reading a variable evaluates nothing,
#' while any other expression would then be evaluated twice. So in
#' `x |> NormalizeData() |> FindVariableFeatures() |> logged()` the input of
#' `FindVariableFeatures()` is the call `NormalizeData(x)`, and the call is
#' refused: log each step on its own line. When no argument is an input,
#' or an argument holds two records (as `cbind()` leaves them), the call is
#' refused before it runs. When several arguments are, the call is a
#' combination (see below). When another argument is a container without a
#' record (a merge with an object that has none), the result keeps the
#' input's provenance alone, with a warning that names that argument.
#'
#' @section Running:
#' The call runs once, in the caller's environment, exactly as written.
#' Functions that read their arguments unevaluated, such as
#' `subset(x, subset = nFeature_RNA > 40)` or `x[, x$detected >= 30]`, work
#' as they do without `logged()`. Everything that can be checked before the
#' call runs (the input, `step`, `object_id`, `rds_self` and the
#' arguments for the new record in `...`) is checked first, and the call
#' does not run when a check fails.
#'
#' @section What is recorded:
#' One entry is appended to the result's log, with the counts of the result
#' as [object_counts()] reads them:
#'
#' * `step`: the function's name as written (`"NormalizeData"`, `"["`,
#'   without a `pkg::` prefix), or `step` when given;
#' * `params`: the call's arguments other than the input (or the inputs of
#'   a combination), matched to the function's formals, or to those of its
#'   method for the input's class, so that positional ones get their names
#'   (an argument that falls into `...` keeps the name it was given, if
#'   any). Each is recorded from its text:
#'   - a literal (a number, string, logical or `NULL`, a negated number, or
#'     `c()`, `list()` or `:` of literals) as its value;
#'   - a variable's name as the variable's value when that value is small
#'     (at most 100 elements and 4 KB) and plain (as [log_step()] accepts
#'     it, a factor or Date converted), and otherwise as a short
#'     description of its class and dimensions, such as
#'     `"<dgCMatrix 230 x 80>"`; a name that is no variable (a column read
#'     unevaluated) as its text;
#'   - any other expression as its text (`"nFeature_RNA > 40"`).
#' * `params$.tolvane`, the member reserved for the package: `call`, the
#'   call's text; `package`, the package of the function called, or of the
#'   method that the input's class dispatches to when that lives elsewhere
#'   (`"SeuratObject"` for `subset()` of a Seurat object,
#'   `"SingleCellExperiment"` for `[` of one); `version`, that package's
#'   version; and, after Seurat's `FindVariableFeatures()`, `n_features`,
#'   the number of its `VariableFeatures()`. A function that belongs to no
#'   package records `package` and `version` as `NA`.
#'
#' Nothing else is evaluated for the log: no argument expression other than
#' the literals (which base R's own `c()`, `list()`, `:` and `-` evaluate),
#' no default of the function, and no part of the result but its counts
#' (and the variable features above). Reading a variable evaluates nothing,
#' except that a variable that is an argument of the calling function not
#' used yet (a promise) is evaluated then, once, as the call itself would
#' evaluate it. A name that the function reads unevaluated but that is
#' also one of the caller's variables is recorded as that variable's value.
#' The call's text is `deparse()`'s, so `1e4` is written `10000`.
#'
#' @section The result keeps the provenance:
#' * A function that drops the record and log (a conversion such as
#'   `as.SingleCellExperiment()`, or Seurat's `merge()`) gets them carried
#'   over from the input; a result that kept them keeps its own.
#' * With `object_id` (and `rds_self`), the result is a new dataset derived
#'   from the input, with the record [derive_folvex()] makes (the arguments
#'   in `...` go to it) and the input's log continued. This is what a
#'   subset or a conversion that will be saved on its own needs.
#' * A combination of several inputs holding records (`merge(a, b)`,
#'   `cbind(a, b)`) gets the merged record and log that
#'   [merge_provenance()] makes (the arguments in `...` go to it): one
#'   entry, the call's, whose params hold the call's arguments and then
#'   `inputs`, the inputs' logs. It needs `object_id`: without one it is
#'   refused before the call runs. Parts of a merged dataset merged again
#'   keep the earlier merge's origins of their cells, renamed (see
#'   [merge_provenance()]).
#'
#' A result that is not a container is returned unchanged, with a warning
#' that nothing was logged; so is a result whose bookkeeping fails after
#' the call (the warning says why). A computation is never lost to the
#' bookkeeping.
#'
#' @param call The call to run, written out: `f(x, ...)`.
#' @param step The step's name in the log: a single string, or `NULL` for
#'   the function's name.
#' @param object_id,rds_self The identifier and RDS location of the result
#'   as a new dataset: single strings. `object_id = NULL` keeps the input's
#'   record (and is refused for a combination).
#' @param ... For a new dataset, `date`, `notes`, `extra_keys`,
#'   `extra_values` and `inherit_extras` of its record, as in
#'   [derive_folvex()] (one input) or [merge_provenance()] (a combination).
#'
#' @return The call's value: with its entry appended when it is a
#'   container, unchanged otherwise.
#' @seealso [log_step()] for a step run without `logged()`, [log_table()]
#'   to read the log.
#' @export
#' @examples
#' if (requireNamespace("SeuratObject", quietly = TRUE)) {
#'   pbmc <- SeuratObject::pbmc_small
#'   folvex(pbmc) <- build_folvex("pbmc_small", "pbmc_small.rds",
#'     species = "human")
#'   min_features <- 40
#'   pbmc <- logged(subset(pbmc, subset = nFeature_RNA > min_features))
#'   pbmc <- pbmc |> subset(cells = colnames(pbmc)[1:30]) |> logged()
#'   print(log_table(pbmc))
#'   str(processing_log(pbmc)[[1]]$params)
#'
#'   # a subset saved on its own is a new dataset
#'   small <- logged(pbmc[, 1:10], object_id = "pbmc_small_10",
#'     rds_self = "pbmc_small_10.rds")
#'   str(folvex(small)[c("object_id", "parent_id", "lineage")])
#'
#'   # a result that is not a container is returned as it is
#'   n <- logged(ncol(pbmc))
#' }
logged <- function(call, step = NULL, object_id = NULL,
                   rds_self = NA_character_, ...) {
  expr <- substitute(call)
  env <- parent.frame()
  if (!is.call(expr)) {
    stop_arg("call", "a function call written out, such as f(x, a = 1)", expr)
  }
  if (!is.null(step)) check_string(step, "step", na = FALSE)
  if (!is.null(object_id)) check_string(object_id, "object_id", na = FALSE)
  if (identical(rds_self, NA)) rds_self <- NA_character_
  check_string(rds_self, "rds_self")
  dots <- list(...)
  if (is.null(object_id) && length(dots)) {
    abort("argument", sprintf(
      "`...` (%s) is for the record of a new dataset: give `object_id` too",
      paste0("`", names(dots) %||% "", "`", collapse = ", ")),
      data = list(arg = "..."))
  }

  target <- called_function(expr[[1L]], env)
  args <- as.list(expr)[-1L]
  found <- find_inputs(args, env)
  if (!length(found$inputs)) no_input(args, found)
  inputs <- found$inputs
  combined <- length(inputs) > 1L
  records <- lapply(inputs, function(i) i$record)
  # the new record is checked before the call runs; for one input it is
  # made now
  derived <- NULL
  if (combined) {
    if (is.null(object_id)) {
      abort("argument", sprintf(paste0(
        "`object_id` must be given: the call combines %s (%s), so the result ",
        "is a new dataset"), count_of(length(inputs), "record"),
        paste0("`", names(inputs), "`", collapse = ", ")),
        data = list(arg = "object_id"))
    }
    own <- setdiff(names(formals(merge_provenance)), "...")
    do.call(merge_folvex, c(list(unname(records), object_id, rds_self),
                            dots[!names(dots) %in% own]))
  } else if (!is.null(object_id)) {
    derived <- derive_folvex(records[[1L]], object_id, rds_self, ...)
  }
  method <- dispatched_method(target, inputs[[1L]]$value, env)
  params <- call_params(args, method %||% target$fun, target$name, names(inputs),
                        found$values, env)

  value <- eval(expr, env)

  if (!known_container(value)) {
    warning(warning_condition(sprintf(
      "nothing was logged: `%s` returned %s, not a container",
      target$name, describe_value(value))))
    return(value)
  }
  if (length(found$unrecorded)) {
    warning(warning_condition(sprintf(
      "%s %s no folvex record: the result keeps the provenance of %s alone",
      paste0("`", found$unrecorded, "`", collapse = ", "),
      if (length(found$unrecorded) > 1L) "hold" else "holds",
      paste0("`", names(inputs), "`", collapse = ", "))))
  }
  package <- function_package(method %||% target$fun)
  meta <- list(call = call_text(expr),
               package = package,
               version = package_version_text(package))
  if (target$name == "FindVariableFeatures" && methods::is(value, "Seurat")) {
    meta$n_features <- length(SeuratObject::VariableFeatures(value))
  }
  params[[params_meta_name]] <- meta
  step <- step %||% target$name

  tryCatch(
    with_entry(value, inputs, combined, derived, object_id, rds_self, dots,
               step, params),
    error = function(e) {
      warning(warning_condition(sprintf(
        "nothing was logged: the result of `%s` is returned as it is, because %s",
        target$name, conditionMessage(e))))
      value
    })
}

# The refusal of a call without an input, saying why.
no_input <- function(args, found) {
  head <- "`call` has no argument that is a container holding a folvex record"
  calls <- Filter(function(a) is.call(a) && !is_literal(a),
                  args[!empty_arguments(args)])
  why <- if (length(found$unrecorded)) {
    sprintf(": %s. Give it one first: folvex(%s) <- build_folvex(...)",
            found$why, found$unrecorded[[1L]])
  } else if (length(calls)) {
    sprintf(paste0(
      ". Only arguments written as a variable's name are looked at, and `%s` ",
      "is a call, which would run twice: assign its result to a variable ",
      "first, and log each step on its own line"), call_text(calls[[1L]]))
  } else ""
  abort("argument", head, why, data = list(arg = "call"))
}

# The value with the provenance it keeps and the call's entry.
with_entry <- function(value, inputs, combined, derived, object_id, rds_self,
                       dots, step, params) {
  input <- inputs[[1L]]
  if (combined) {
    # one entry for the merge: the call's arguments, then the inputs' logs
    call <- params[[params_meta_name]][["call"]]
    return(combine_provenance(
      value, unname(lapply(inputs, `[[`, "value")), object_id, rds_self, dots,
      x_arg = if (is.character(call)) call else "x",
      input_args = names(inputs), step = step, params = params))
  } else {
    held <- held_copies(value)
    kept <- length(held$log$copies) == 1L
    log <- if (kept) held$log$copies[[1L]] else input$log
    record <- derived
    if (is.null(record) && length(held$record$copies) != 1L) {
      record <- input$record
    }
    if (!is.null(record)) folvex(value) <- record
  }
  counts <- object_counts(value)
  processing_log(value) <- append_log_entry(
    log, build_log_entry(step, counts[[1L]], counts[[2L]], params))
  value
}

# Whether x is a container (see is_container()), remembered for each class:
# a call's arguments are looked at before and its result after every
# logged step, and finding the methods of a class takes a quarter of a
# millisecond. A plain vector is never taken for one. The memory is
# cleared whenever a package registers methods for folvex().
known_container <- function(x) {
  if (!is.object(x)) return(FALSE)
  methods_now <- length(container_memory$table)
  if (!identical(container_memory$n_methods, methods_now)) {
    rm(list = ls(container_memory$classes, all.names = TRUE),
       envir = container_memory$classes)
    container_memory$n_methods <- methods_now
  }
  key <- paste(c(class(x), attr(class(x), "package")), collapse = "\r")
  known <- container_memory$classes[[key]]
  if (is.null(known)) {
    known <- is_container(x)
    assign(key, known, envir = container_memory$classes)
  }
  known
}

container_memory <- new.env(parent = emptyenv())
container_memory$classes <- new.env(parent = emptyenv())
# the methods registered for folvex(): read when first needed
delayedAssign("table", get(".__S3MethodsTable__.", envir = topenv()),
              assign.env = container_memory)

# What a container holds, as stored_provenance() gives it, with the class
# already known to be a container.
held_copies <- function(x) {
  # the usual case: one record and one log at most, read without a handler
  # for each
  both <- tryCatch(list(folvex(x), processing_log(x)),
                   tolvane_duplicates = function(e) NULL)
  if (!is.null(both)) {
    return(list(
      record = list(copies = if (is.null(both[[1L]])) list() else both[1L]),
      log = list(copies = if (identical(both[[2L]], list())) list() else both[2L])))
  }
  part <- function(get, empty) {
    tryCatch({
      value <- get(x)
      if (identical(value, empty)) list() else list(value)
    }, tolvane_duplicates = function(e) {
      Filter(function(v) !identical(v, empty), e$copies)
    })
  }
  list(record = list(copies = part(folvex, NULL)),
       log = list(copies = part(processing_log, list())))
}

# The call's text, as deparse() writes it (without the attributes, which a
# call written out has none of).
call_text <- function(expr) {
  paste(deparse(expr, width.cutoff = 500L,
                control = c("keepNA", "keepInteger", "niceNames")),
        collapse = " ")
}

warning_condition <- function(message) {
  structure(class = c("tolvane_warning", "warning", "condition"),
            list(message = message, call = NULL))
}

# The function a call names: a name, or pkg::name. Anything else cannot be
# looked up without evaluating it, and the call would evaluate it again.
called_function <- function(head, env) {
  if (is.symbol(head)) {
    name <- as.character(head)
    fun <- get0(name, envir = env, mode = "function")
    if (is.null(fun)) {
      abort("argument", sprintf("`call` names the function `%s`, which is not found",
                                name), data = list(arg = "call"))
    }
    return(list(name = name, fun = fun))
  }
  if (is.call(head) && length(head) == 3L &&
      (identical(head[[1L]], quote(`::`)) || identical(head[[1L]], quote(`:::`))) &&
      is.symbol(head[[3L]])) {
    pkg <- as.character(head[[2L]])
    name <- as.character(head[[3L]])
    fun <- if (identical(head[[1L]], quote(`::`))) {
      getExportedValue(pkg, name)
    } else {
      get(name, envir = asNamespace(pkg))
    }
    return(list(name = name, fun = fun))
  }
  abort("argument", sprintf(paste0(
    "`call` must call a function by its name, as f(x) or pkg::f(x) do, not ",
    "by the expression `%s`"), paste(deparse(head), collapse = " ")),
    data = list(arg = "call"))
}

# The inputs among the call's arguments: the variables, alone or in c() or
# list(), that are containers holding one record. `values` keeps every
# variable read, so that none is looked up twice; `why` says, when there is
# no input, what the variables were.
find_inputs <- function(args, env) {
  values <- list()
  inputs <- list()
  seen <- character()
  unrecorded <- character()
  read <- function(sym) {
    name <- as.character(sym)
    if (!nzchar(name) || name %in% names(values)) return()
    v <- get0(name, envir = env, ifnotfound = not_found)
    if (identical(v, not_found)) return()
    values[[name]] <<- list(v)
    if (!known_container(v)) return()
    held <- held_copies(v)
    n <- length(held$record$copies)
    if (n > 1L || length(held$log$copies) > 1L) {
      abort("argument", sprintf(paste0(
        "`%s` holds %s (as cbind() of several objects leaves them); combine ",
        "them into one with merge_provenance() first"), name,
        if (n > 1L) count_of(n, "folvex record") else
          count_of(length(held$log$copies), "processing log")),
        data = list(arg = name))
    }
    if (n == 0L) {
      seen <<- c(seen, sprintf("`%s` is %s without one", name,
                               describe_value(v)))
      unrecorded <<- c(unrecorded, name)
      return()
    }
    record <- held$record$copies[[1L]]
    check_folvex(record, sprintf("folvex(%s)", name))
    log <- if (length(held$log$copies)) held$log$copies[[1L]] else list()
    inputs[[name]] <<- list(value = v, record = record, log = log)
  }
  for (i in which(!empty_arguments(args))) {
    a <- args[[i]]
    if (is.symbol(a)) {
      read(a)
    } else if (is_bundle(a)) {
      inner <- as.list(a)[-1L]
      for (j in which(!empty_arguments(inner))) {
        if (is.symbol(inner[[j]])) read(inner[[j]])
      }
    }
  }
  why <- if (length(seen)) paste(seen, collapse = ", ")
  list(inputs = inputs, values = values, why = why, unrecorded = unrecorded)
}

# What get0() gives for a name that is no variable.
not_found <- structure(list(), class = "tolvane_not_found")

# The method that the input's class dispatches the function to, when the
# function is an S3 or S4 generic (or a primitive with S4 methods); NULL
# when there is none other than the function itself.
dispatched_method <- function(target, input, env) {
  fun <- target$fun
  primitive <- is.primitive(fun)
  # an S4 generic carries its name in the attribute "generic"
  s4_generic <- isS4(fun) && !is.null(attr(fun, "generic"))
  if ((primitive && isS4(input)) || s4_generic) {
    m <- NULL
    if (s4_generic) {
      # the generic's own table of methods, as dispatch has filled it in
      m <- get0(class(input)[[1L]], envir = methods::getMethodsForDispatch(fun),
                inherits = FALSE)
    }
    if (is.null(m)) m <- tryCatch(
      if (primitive) {
        methods::selectMethod(target$name, class(input), optional = TRUE)
      } else {
        methods::selectMethod(target$name, class(input), optional = TRUE,
                              fdef = fun)
      }, error = function(e) NULL)
    if (methods::is(m, "MethodDefinition") &&
        !methods::is(m, "derivedDefaultMethod")) {
      return(m)
    }
  }
  if (primitive || is_s3_generic(fun)) {
    classes <- if (isS4(input)) methods::is(input) else class(input)
    # where UseMethod() looks: the caller's scope, then the methods
    # registered with the generic's own namespace (or base's, for an
    # internal generic), whether or not their package is attached
    home <- if (primitive) baseenv() else topenv(environment(fun))
    table <- get0(".__S3MethodsTable__.", envir = home, inherits = FALSE)
    for (cl in classes) {
      method <- paste(target$name, cl, sep = ".")
      m <- get0(method, envir = env, mode = "function")
      if (is.null(m) && is.environment(table)) {
        m <- get0(method, envir = table, inherits = FALSE)
      }
      if (is.function(m)) return(m)
    }
  }
  NULL
}

# Whether a closure's body is a call of UseMethod(), as an S3 generic's is.
is_s3_generic <- function(fun) {
  body <- body(fun)
  while (is.call(body) && identical(body[[1L]], quote(`{`)) && length(body) > 1L) {
    body <- body[[2L]]
  }
  is.call(body) && identical(body[[1L]], quote(UseMethod))
}

# The call's arguments, named by the function's formals, as log values;
# the inputs and the empty arguments of x[, j] are left out.
call_params <- function(args, fun, name, inputs, values, env) {
  args <- matched_arguments(args, fun, name, env)
  args <- args[!empty_arguments(args)]
  args <- args[!vapply(args, input_argument, NA, inputs = inputs)]
  if (!length(args)) return(list())
  out <- lapply(args, param_value, values = values, env = env)
  names(out) <- names(args) %||% character(length(args))
  out
}

# Whether an argument is an input, or c()/list() of inputs only.
input_argument <- function(a, inputs) {
  if (is.symbol(a)) return(as.character(a) %in% inputs)
  if (is_bundle(a) && length(a) > 1L) {
    inner <- as.list(a)[-1L]
    return(!any(empty_arguments(inner)) &&
             all(vapply(inner, input_argument, NA, inputs = inputs)))
  }
  FALSE
}

# c(...) or list(...).
is_bundle <- function(a) {
  is.call(a) && (identical(a[[1L]], quote(c)) || identical(a[[1L]], quote(list)))
}

# Which arguments of a call are empty, as `i` in x[, j] is.
empty_arguments <- function(args) {
  vapply(seq_along(args), function(i) identical(args[[i]], quote(expr = )), NA)
}

# The arguments as match.call() names them; a primitive's positional
# arguments by their usual names (x, i, j for `[`).
matched_arguments <- function(args, fun, name, env) {
  if (is.primitive(fun)) {
    formal_names <- if (name %in% c("[", "[[")) c("x", "i", "j") else
      names(formals(args(fun)))
    nms <- names(args) %||% character(length(args))
    positional <- which(!nzchar(nms))
    free <- setdiff(formal_names, nms)
    n <- min(length(positional), length(free))
    nms[positional[seq_len(n)]] <- free[seq_len(n)]
    names(args) <- nms
    return(args)
  }
  if (isS4(fun) && methods::is(fun, "MethodDefinition")) {
    fun <- methods::unRematchDefinition(fun)
  }
  matched <- tryCatch(
    match.call(fun, as.call(c(list(quote(f)), args)), expand.dots = TRUE,
               envir = env),
    error = function(e) NULL)
  if (is.null(matched)) return(args)
  as.list(matched)[-1L]
}

# One argument as the log records it.
param_value <- function(a, values, env) {
  if (is_literal(a)) return(eval(a, baseenv()))
  if (is.symbol(a)) {
    name <- as.character(a)
    held <- values[[name]]
    if (is.null(held)) {
      if (!exists(name, envir = env)) return(name)
      held <- list(get(name, envir = env))
    }
    return(variable_value(held[[1L]]))
  }
  paste(deparse(a, width.cutoff = 500L), collapse = " ")
}

# A literal: a constant, a negated number, or c(), list() or `:` of literals.
is_literal <- function(a) {
  if (is.null(a)) return(TRUE)
  if (is.atomic(a)) return(length(a) == 1L)
  if (!is.call(a) || !is.symbol(a[[1L]])) return(FALSE)
  head <- as.character(a[[1L]])
  rest <- as.list(a)[-1L]
  if (head %in% c("-", "+")) {
    return(length(rest) == 1L && is.numeric(rest[[1L]]) && length(rest[[1L]]) == 1L)
  }
  if (any(empty_arguments(rest))) return(FALSE)
  if (head %in% c("c", "list")) return(all(vapply(rest, is_literal, NA)))
  if (head == ":") return(length(rest) == 2L && all(vapply(rest, is_literal, NA)))
  FALSE
}

# A variable's value as the log records it: the value itself when small and
# plain, a short description otherwise.
variable_value <- function(v) {
  if (is.null(v)) return(NULL)
  # the usual case: a short vector with at most names
  if (typeof(v) %in% plain_types && length(v) <= 100L &&
      (is.null(attributes(v)) || identical(names(attributes(v)), "names"))) {
    if (!is.character(v) || sum(nchar(v, type = "bytes"), na.rm = TRUE) <= 4096L) {
      return(v)
    }
    return(describe_briefly(v))
  }
  if (!is.function(v) && !isS4(v) && length(v) <= 100L &&
      utils::object.size(v) <= 4096) {
    plain <- tryCatch(plain_value(v, exact = TRUE), tolvane_error = function(e) e)
    if (!inherits(plain, "error")) return(plain)
  }
  describe_briefly(v)
}

# "<dgCMatrix 230 x 80>", "<numeric of length 500>", "<function>".
describe_briefly <- function(v) {
  if (is.function(v)) return("<function>")
  d <- tryCatch(dim(v), error = function(e) NULL)
  cls <- class(v)[[1L]]
  if (length(d)) return(sprintf("<%s %s>", cls, paste(d, collapse = " x ")))
  sprintf("<%s of length %d>", cls, length(v))
}

# The package that a function or method belongs to, NA for none.
function_package <- function(fun) {
  if (is.primitive(fun)) return("base")
  env <- topenv(environment(fun))
  if (isNamespace(env)) return(getNamespaceName(env)[[1L]])
  if (identical(env, baseenv())) return("base")
  NA_character_
}

package_version_text <- function(package) {
  if (is.na(package)) return(NA_character_)
  version <- tryCatch(getNamespaceVersion(package), error = function(e) NULL)
  if (is.null(version)) NA_character_ else unname(as.character(version))
}
