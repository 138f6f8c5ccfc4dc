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
#' * `step`: the function's name as written (`"NormalizeData"`, without a
#'   `pkg::` prefix; `"subset"` for `x[i, j]`), or `step` when given;
#' * `params`: the call's arguments other than the input (or the inputs of
#'   a combination), matched to the formals of the method that the input's
#'   class dispatches to, so that positional ones get their names (`i` and
#'   `j` for `x[i, j]`; an argument that falls into `...` keeps the name it
#'   was given, if any). Each is recorded from its text:
#'   - a literal (a number, string, logical or `NULL`, a negated number, or
#'     `c()`, `list()` or `:` of literals) as its value;
#'   - a variable's name as the variable's value when that value is small
#'     (at most 100 elements and 4 KB) and plain (as [log_step()] accepts
#'     it, a factor or Date converted), and otherwise as a short
#'     description of its class and dimensions, such as
#'     `"<dgCMatrix 230 x 80>"`; a name that is no variable (a column read
#'     unevaluated), or an argument of the calling function that the call
#'     left unevaluated, as its text;
#'   - any other expression as its text (`"nFeature_RNA > min_features"`).
#' * `params$.tolvane`, the member reserved for the package, with these
#'   members (each only when it has something to say):
#'   - `call`: the call's text;
#'   - `package`, `version`: the package of the function or method that
#'     actually ran for the input's class, S4 or S3, whatever else is
#'     attached (`"SeuratObject"` for `subset()` or `merge()` of Seurat
#'     objects, even where S4Vectors makes `subset()` an S4 generic;
#'     `"SingleCellExperiment"` for `[` of one), and that package's
#'     version. A function defined outside any package is recorded as
#'     `package = "(session)"`, without a version, with `replayable =
#'     FALSE` and `why`;
#'   - `n_features`: after Seurat's `FindVariableFeatures()`, the number of
#'     its `VariableFeatures()`;
#'   - `input`: the caller's variables that held the inputs, in the order
#'     of the formals they bind to (`c("a", "b")` for `merge(y = b, x = a)`);
#'   - `values`: every variable of the caller (its function's frame, up to
#'     the global environment) that an argument's expression reads,
#'     however deep (`min_features` in `subset = nFeature_RNA >
#'     min_features`, `big` in `x[, x$detected >= big]`), other than the
#'     inputs and the columns of their cells' metadata, with its value when
#'     it is small (the rule above) and of a type params may hold;
#'   - `digests`: each such variable that is not, as `list(description =,
#'     xxhash64 =)`: the description above and
#'     `digest::digest(value, algo = "xxhash64")`, so that a replay can tell
#'     whether it has the same value;
#'   - `defaults`: the formals' defaults that the call did not override, a
#'     literal as its value and any other expression as its text (shown by
#'     `print(log_table(x), params = "all")`);
#'   - `rng`: for a step that used the random-number generator, its state
#'     before the step: `kind`, the three kinds of [RNGkind()], and either
#'     `lcg_seed`, when the state is exactly the one that `set.seed()`
#'     leaves (rebuilt by `set.seed(lcg_seed, kind = kind[1], normal.kind =
#'     kind[2], sample.kind = kind[3])`; a few bytes), or `seed`, the whole
#'     `.Random.seed` (626 integers for Mersenne-Twister). A step that
#'     stored the state again without changing it (as Seurat's subsets do,
#'     setting the seed to 1) is recorded only in the first form. In a
#'     session where no seed was set, the generator is seeded from the
#'     clock before the step, as R does on its first use, so that this
#'     state is known too;
#'   - `assigned`, `uses`: for a step of a braced block (below), the name
#'     its value was assigned to and the names made by earlier steps of the
#'     block that its call reads;
#'   - `replayable`, `why`: `FALSE` and the reason when the step is known
#'     not to be repeatable.
#'
#' Nothing else is evaluated for the log: no argument expression other than
#' the literals (which base R's own `c()`, `list()`, `:` and `-` evaluate),
#' no default of the function, and no part of the result but its counts
#' (and the variable features above). Variables are read, not evaluated;
#' an argument of the calling function not yet evaluated (a promise) is
#' evaluated before the call only where a container is expected (the
#' call's first argument, or in `c()` or `list()`) or when it stands for a
#' variable, and otherwise is left to the call: one that the call never
#' evaluates is never forced, and is recorded as its text. A name that the
#' function reads unevaluated but that is also one of the caller's
#' variables is recorded as that variable's value. The call's text is
#' `deparse()`'s, so `1e4` is written `10000`. The method is looked for on each call; its formals and
#' defaults are remembered for each function or method found.
#'
#' @section A new dataset in one line:
#' When no argument holds a record, as in a constructor's call
#' (`SingleCellExperiment(...)`, `CreateSeuratObject(...)`) or the
#' conversion of a container without one, `object_id` makes the result a
#' new dataset: its record is [build_folvex()]'s of `object_id`,
#' `rds_self` and the record fields in `...`, every field not given taking
#' the session's project default (see `use_project()`), and its log begins
#' with the call's entry. Without `object_id`, or with `...` naming
#' something that is no record field, the call is refused before it runs.
#'
#' @section Steps in a block:
#' `logged({ ... })` takes a braced block: each top-level call in it is a
#' step, logged in order, and `name <- call` assigns its value in the
#' caller as without `logged()`. A step whose value is not a container
#' gets an entry with its package, version, parameters, `assigned` and
#' counts `NA`; its entry goes into the log of the next container a step
#' returns, before that step's. The block returns the value of its last
#' step, which must be a container: a block whose last step reads no
#' variable holding a container with a record (nor one that an earlier
#' step made from such a variable) is refused before anything runs.
#' `object_id` and `...` apply to the last step.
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
#' @param call The call to run, written out: `f(x, ...)`, or a braced block
#'   of such calls.
#' @param step The step's name in the log: a single string, or `NULL` for
#'   the function's name.
#' @param object_id,rds_self The identifier and RDS location of the result
#'   as a new dataset: single strings. `object_id = NULL` keeps the input's
#'   record (and is refused for a combination).
#' @param ... For a new dataset, `date`, `notes`, `extra_keys`,
#'   `extra_values` and `inherit_extras` of its record, as in
#'   [derive_folvex()] (one input) or [merge_provenance()] (a combination);
#'   for a dataset made without an input, any field of [build_folvex()].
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
#'   # the package that ran and the defaults in effect
#'   print(log_table(pbmc), params = "all")
#'
#'   # a random subset records the seed it started from
#'   set.seed(1)
#'   pbmc <- logged(pbmc[, sample(ncol(pbmc), 20)])
#'   str(processing_log(pbmc)[[3]]$params$.tolvane$rng)
#'
#'   # a step whose value is not a container, in a block
#'   pbmc <- logged({
#'     cells <- SeuratObject::WhichCells(pbmc, expression = nCount_RNA > 100)
#'     subset(pbmc, cells = cells)
#'   })
#'   print(log_table(pbmc))
#'
#'   # a dataset made in one line
#'   counts <- SeuratObject::GetAssayData(SeuratObject::pbmc_small,
#'     slot = "counts")
#'   s1 <- logged(SeuratObject::CreateSeuratObject(counts), object_id = "s1",
#'     species = "human")
#'   str(folvex(s1)[c("object_id", "species")])
#'
#'   # a result that is not a container is returned as it is
#'   n <- logged(ncol(pbmc))
#' }
logged <- function(call, step = NULL, object_id = NULL,
                   rds_self = NA_character_, ...) {
  expr <- substitute(call)
  env <- parent.frame()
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
  if (is.call(expr) && identical(expr[[1L]], quote(`{`))) {
    if (!is.null(step)) {
      abort("argument", paste0(
        "`step` names one step, and `call` is a block: each of its steps ",
        "takes its function's name"), data = list(arg = "step"))
    }
    return(logged_block(expr, env, object_id, rds_self, dots))
  }
  if (!is.call(expr)) {
    stop_arg("call", "a function call written out, such as f(x, a = 1)", expr)
  }
  plan <- plan_step(expr, env, step, object_id, rds_self, dots)
  run_step(plan, env)$value
}

# Everything about a step that is known before it runs, checked: the
# function, the inputs (in the order of the formals they bind to), what the
# result's record will be, the method that the input's class dispatches to
# and the arguments matched to its formals. `in_block` allows a step
# without an input, whose value is expected not to be a container.
plan_step <- function(expr, env, step, object_id, rds_self, dots,
                      in_block = FALSE) {
  target <- called_function(expr[[1L]], env)
  args <- as.list(expr)[-1L]
  found <- find_inputs(args, env)
  inputs <- found$inputs
  mode <- if (length(inputs) > 1L) "combined" else if (length(inputs)) "single"
  record <- NULL
  if (is.null(mode)) {
    if (!is.null(object_id)) {
      mode <- "create"
      record <- creation_record(object_id, rds_self, dots)
    } else if (in_block) {
      mode <- "plain"
    } else {
      no_input(args, found)
    }
  }
  # the method is the one the first container's class (or, without one, the
  # first variable's) dispatches to
  subject <- if (length(inputs)) inputs[[1L]]$value else if (length(found$values)) {
    containers <- found$values[found$unrecorded]
    (if (length(containers)) containers else found$values)[[1L]][[1L]]
  }
  how <- dispatch_info(target, subject, env)
  shape <- step_shape(expr, args, how, target$name, names(inputs),
                      found$unrecorded, mode == "create", env)
  if (length(inputs) > 1L) inputs <- inputs[shape$order]
  records <- lapply(inputs, function(i) i$record)
  if (mode == "combined") {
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
  } else if (mode == "single" && !is.null(object_id)) {
    record <- do.call(derive_folvex, c(list(records[[1L]], object_id, rds_self),
                                       dots))
  }
  list(expr = expr, target = target, how = how, shape = shape,
       found = found, inputs = inputs, mode = mode, record = record,
       object_id = object_id, rds_self = rds_self, dots = dots,
       step = step %||% step_name(target$name))
}

# A step's name from its function's: a subset by `[` is a subset.
step_name <- function(name) if (identical(name, "[")) "subset" else name

# What the call's text decides, given the method's formals and the names of
# the inputs and of the containers without a record (left out with them
# when the step creates a dataset): the arguments matched to the formals,
# the order of the inputs, the arguments recorded (`params`: a literal's
# value, the text of an expression, or for a name, to be read, its text),
# the other names they read, the defaults left and the call's text. Remembered for the last calls of each function, so that a
# step run again matches and deparses once; a call passing on `...`
# matches against the caller's dots, and is looked at each time.
step_shape <- function(expr, args, how, name, inputs, unrecorded, create, env) {
  known <- shape_memory[[name]]
  for (s in known) {
    if (identical(s$expr, expr) && identical(s$formals_fun, how$formals_fun) &&
        identical(s$inputs, inputs) && identical(s$unrecorded, unrecorded) &&
        identical(s$create, create)) {
      return(s)
    }
  }
  matched <- matched_arguments(args, how$formals_fun, name, env)
  given <- given_arguments(matched, c(inputs, if (create) unrecorded))
  symbols <- vapply(given, is.symbol, NA, USE.NAMES = FALSE)
  params <- lapply(given, function(a) {
    if (is.symbol(a)) as.character(a) else if (is_literal(a)) eval(a, baseenv()) else
      deparsed(a)
  })
  names(params) <- names(given) %||% character(length(given))
  reads <- unique(unlist(lapply(given, function(a) {
    if (is.symbol(a)) as.character(a) else if (is.call(a)) read_names(a)
  })))
  shape <- list(expr = expr, formals_fun = how$formals_fun, inputs = inputs,
                unrecorded = unrecorded, create = create, matched = matched,
                order = if (length(inputs) > 1L) bound_order(matched, inputs),
                params = if (length(given)) params else list(), symbols = symbols,
                reads = setdiff(as.character(reads), c(inputs, unrecorded)),
                text = call_text(expr),
                defaults = how$defaults[!names(how$defaults) %in% names(matched)])
  if (!any(vapply(args, identical, NA, quote(...)))) {
    assign(name, c(list(shape), known[seq_len(min(length(known), 7L))]),
           envir = shape_memory)
  }
  shape
}

shape_memory <- new.env(parent = emptyenv())

# The positions, among the inputs' names, in the order of the matched
# arguments that hold them (x before y, whichever is written first).
bound_order <- function(matched, names_in) {
  seen <- character()
  for (i in which(!empty_arguments(matched))) {
    a <- matched[[i]]
    held <- if (is.symbol(a)) list(a) else if (is_bundle(a)) as.list(a)[-1L]
    for (j in seq_along(held)) {
      if (is.symbol(held[[j]])) seen <- c(seen, as.character(held[[j]]))
    }
  }
  order <- match(intersect(seen, names_in), names_in)
  c(order, setdiff(seq_along(names_in), order))
}

# The record of a dataset that a constructor makes: the fields given in
# `dots`, and the session's project defaults for the others.
creation_record <- function(object_id, rds_self, dots) {
  allowed <- setdiff(names(formals(build_folvex)), c("object_id", "rds_self"))
  nms <- names(dots) %||% character(length(dots))
  bad <- !nzchar(nms) | !nms %in% allowed
  if (any(bad)) {
    arg <- if (nzchar(nms[bad][[1L]])) nms[bad][[1L]] else "..."
    abort("argument", sprintf(paste0(
      "`%s` is not a field of the record: `...` takes the record's fields (%s)"),
      if (nzchar(nms[bad][[1L]])) nms[bad][[1L]] else "an unnamed argument",
      paste0("`", allowed, "`", collapse = ", ")), data = list(arg = arg))
  }
  defaults <- session_project_defaults()
  defaults <- defaults[setdiff(names(defaults), c(nms, "object_id", "rds_self"))]
  do.call(build_folvex, c(list(object_id, rds_self), dots, defaults))
}

# Runs a planned step in `env` and records it. `block` (for a step of a
# braced block) holds the name its value is assigned to, the names made by
# the block's earlier steps, and the entries of those whose values were
# not containers, which go before this step's entry. The answer is the
# value, whether it was logged, and for a value that is not a container in
# a block, its entry.
run_step <- function(plan, env, block = NULL) {
  # every use of the generator stores a new .Random.seed (see step_meta())
  seed_before <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
  if (is.null(seed_before)) {
    # the generator is seeded from the clock on its first use: done now,
    # as R would do it, so that the state the step starts from is known
    set.seed(NULL)
    seed_before <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
  }
  address_before <- rlang::obj_address(seed_before)
  value <- eval(plan$expr, env)
  seed_after <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
  if (!identical(rlang::obj_address(seed_after), address_before)) {
    attr(seed_after, "moved") <- TRUE
  }
  target <- plan$target
  fails <- function(e) {
    warning(warning_condition(sprintf(
      "nothing was logged: the result of `%s` is returned as it is, because %s",
      target$name, conditionMessage(e))))
    list(value = value, logged = FALSE)
  }
  container <- plan$mode != "plain" && known_container(value)
  if (!container && is.null(block)) {
    warning(warning_condition(sprintf(
      "nothing was logged: `%s` returned %s, not a container",
      target$name, describe_value(value))))
    return(list(value = value, logged = FALSE))
  }
  if (plan$mode == "single" && length(plan$found$unrecorded)) {
    warning(warning_condition(sprintf(
      "%s %s no folvex record: the result keeps the provenance of %s alone",
      paste0("`", plan$found$unrecorded, "`", collapse = ", "),
      if (length(plan$found$unrecorded) > 1L) "hold" else "holds",
      paste0("`", names(plan$inputs), "`", collapse = ", "))))
  }
  tryCatch({
    params <- call_params(plan, env)
    params[[params_meta_name]] <- step_meta(plan, value, env, seed_before,
                                            seed_after, block)
    if (container) {
      list(value = with_entry(value, plan, params, block$pending), logged = TRUE)
    } else {
      list(value = value, logged = FALSE,
           entry = build_log_entry(plan$step, NA_integer_, NA_integer_, params))
    }
  }, error = fails)
}

# What the package records about the step itself: the reserved member.
step_meta <- function(plan, value, env, seed_before, seed_after, block) {
  how <- plan$how
  meta <- list(call = plan$shape$text, package = how$package)
  if (!is.null(how$version)) meta$version <- how$version
  if (plan$target$name == "FindVariableFeatures" && methods::is(value, "Seurat")) {
    meta$n_features <- length(SeuratObject::VariableFeatures(value))
  }
  input <- if (plan$mode == "create") plan$found$unrecorded else names(plan$inputs)
  if (length(input)) meta$input <- input
  read <- caller_variables(plan, env)
  if (length(read$values)) meta$values <- read$values
  if (length(read$digests)) meta$digests <- read$digests
  if (length(plan$shape$defaults)) meta$defaults <- plan$shape$defaults
  why <- if (how$package == session_package) {
    sprintf("`%s` is a function defined in the session", plan$target$name)
  }
  moved <- seed_change(seed_before, seed_after)
  meta$rng <- moved$rng
  why <- c(why, moved$why)
  if (!is.null(block)) {
    if (!is.null(block$assigned)) meta$assigned <- block$assigned
    uses <- intersect(read_names(plan$expr), block$made)
    if (length(uses)) meta$uses <- uses
  }
  if (length(why)) {
    meta$replayable <- FALSE
    meta$why <- paste(why, collapse = "; ")
  }
  meta
}

# logged({ ... }): each top-level call a step, in order. A step whose value
# is not a container gets its entry in the log of the next container a
# step returns; the block returns the container it ends with.
logged_block <- function(expr, env, object_id, rds_self, dots) {
  steps <- lapply(as.list(expr)[-1L], block_step)
  if (!length(steps)) {
    abort("argument", "`call` is an empty block", data = list(arg = "call"))
  }
  check_block_end(steps, env, object_id)
  pending <- list()
  made <- character()
  value <- NULL
  for (i in seq_along(steps)) {
    s <- steps[[i]]
    last <- i == length(steps)
    if (!is.call(s$value) || is_literal(s$value)) {
      # a value written out, not a step
      value <- eval(s$value, env)
    } else {
      plan <- plan_step(s$value, env, NULL, if (last) object_id,
                        if (last) rds_self else NA_character_,
                        if (last) dots else list(), in_block = TRUE)
      res <- run_step(plan, env, list(assigned = s$name, made = made,
                                      pending = pending))
      value <- res$value
      if (res$logged) {
        pending <- list()
      } else if (!is.null(res$entry)) {
        pending <- c(pending, list(res$entry))
      }
      if (!is.null(s$name)) made <- c(made, s$name)
    }
    if (!is.null(s$name)) assign(s$name, value, envir = env)
  }
  if (length(pending)) {
    held <- if (known_container(value)) held_copies(value)
    if (is.null(held) || length(held$record$copies) != 1L) {
      warning(warning_condition(sprintf(paste0(
        "nothing was logged for %s: the block ended with %s, not a container ",
        "holding a folvex record"), count_of(length(pending), "step"),
        describe_value(value))))
      return(value)
    }
    log <- if (length(held$log$copies)) held$log$copies[[1L]] else list()
    for (e in pending) log <- append_log_entry(log, e)
    processing_log(value) <- log
  }
  value
}

# One step of a block: `name <- value` or `value`.
block_step <- function(e) {
  if (is.call(e) && length(e) == 3L && is.symbol(e[[2L]]) &&
      (identical(e[[1L]], quote(`<-`)) || identical(e[[1L]], quote(`=`)))) {
    return(list(name = as.character(e[[2L]]), value = e[[3L]]))
  }
  list(name = NULL, value = e)
}

# A block must end with a container: its last step reads a variable that
# holds a recorded container before the block runs, or one that an earlier
# step made from such a variable (or it makes a new dataset, given
# `object_id`). Refused before anything runs otherwise.
check_block_end <- function(steps, env, object_id) {
  holds_record <- function(name) {
    v <- tryCatch(get0(name, envir = env, ifnotfound = NULL),
                  error = function(e) NULL)
    known_container(v) && length(held_copies(v)$record$copies) == 1L
  }
  from_container <- character()
  for (i in seq_along(steps)) {
    s <- steps[[i]]
    names_read <- if (is.symbol(s$value)) as.character(s$value) else
      if (is.call(s$value)) read_names(s$value) else character()
    ok <- any(names_read %in% from_container) ||
      any(vapply(setdiff(names_read, from_container), holds_record, NA)) ||
      (i == length(steps) && !is.null(object_id) && is.call(s$value))
    if (i == length(steps) && !ok) {
      abort("argument", sprintf(paste0(
        "`call` is a block that does not end with a container: its last ",
        "step, `%s`, reads no variable holding a container with a folvex ",
        "record, nor one made from such a variable by an earlier step"),
        call_text(s$value)), data = list(arg = "call"))
    }
    if (ok && !is.null(s$name)) from_container <- c(from_container, s$name)
  }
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
  abort("argument", head, why, paste0(
    ". To make the result a new dataset (a constructor's, or a conversion's ",
    "of a container without a record), give its `object_id`"),
    data = list(arg = "call"))
}

# The value with the provenance it keeps, the entries of a block's earlier
# steps (`pending`) and the step's entry.
with_entry <- function(value, plan, params, pending = list()) {
  inputs <- plan$inputs
  if (plan$mode == "combined") {
    # one entry for the merge: the call's arguments, then the inputs' logs
    call <- params[[params_meta_name]][["call"]]
    return(combine_provenance(
      value, unname(lapply(inputs, `[[`, "value")), plan$object_id, plan$rds_self,
      plan$dots, x_arg = if (is.character(call)) call else "x",
      input_args = names(inputs), step = plan$step, params = params))
  } else if (plan$mode == "create") {
    held <- held_copies(value)
    if (length(held$record$copies)) {
      abort("record", sprintf(paste0(
        "the result already holds a folvex record (%s), and `object_id` would ",
        "replace it"), describe_held(held)))
    }
    folvex(value) <- plan$record
    log <- list()
  } else {
    input <- inputs[[1L]]
    held <- held_copies(value)
    kept <- length(held$log$copies) == 1L
    log <- if (kept) held$log$copies[[1L]] else input$log
    record <- plan$record
    if (is.null(record) && length(held$record$copies) != 1L) {
      record <- input$record
    }
    if (!is.null(record)) folvex(value) <- record
  }
  for (e in pending) log <- append_log_entry(log, e)
  counts <- object_counts(value)
  processing_log(value) <- append_log_entry(
    log, build_log_entry(plan$step, counts[[1L]], counts[[2L]], params))
  value
}

# The call's text, as deparse() writes it (without the attributes, which a
# call written out has none of).
call_text <- function(expr) {
  text <- deparse(expr, width.cutoff = 500L, backtick = TRUE,
                  control = c("keepNA", "keepInteger", "niceNames"))
  if (length(text) == 1L) text else paste(text, collapse = " ")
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
# no input, what the variables were. An argument that is a promise of the
# caller not yet evaluated is read only where a container is expected (the
# first argument, or in c() or list()) or when it stands for a variable;
# any other is left for the call to evaluate, or not.
find_inputs <- function(args, env) {
  found <- list(inputs = list(), values = list(), why = NULL, unrecorded = character())
  first <- TRUE
  for (i in which(!empty_arguments(args))) {
    a <- args[[i]]
    names_in <- if (is.symbol(a)) list(a) else if (is_bundle(a)) {
      inner <- as.list(a)[-1L]
      Filter(is.symbol, inner[!empty_arguments(inner)])
    }
    force <- if (first || !is.symbol(a)) "always" else "symbols"
    for (sym in names_in) found <- read_input(found, as.character(sym), env, force)
    first <- FALSE
  }
  found
}

# `found` with the variable `name` read: kept in `values`, and in `inputs`
# (with its record, checked, and log) when it is a container holding one.
read_input <- function(found, name, env, force) {
  if (!nzchar(name) || name %in% names(found$values)) return(found)
  v <- peek_variable(name, env, force)
  if (is.null(v) || identical(v, not_forced)) return(found)
  v <- v[[1L]]
  found$values[[name]] <- list(v)
  kind <- container_kind(v)
  if (kind == "none") return(found)
  held <- held_copies(v, kind)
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
    found$why <- paste(c(found$why, sprintf("`%s` is %s without one", name,
                                            describe_value(v))), collapse = ", ")
    found$unrecorded <- c(found$unrecorded, name)
    return(found)
  }
  record <- check_input_record(held$record$copies[[1L]], sprintf("folvex(%s)", name))
  log <- if (length(held$log$copies)) held$log$copies[[1L]] else list()
  found$inputs[[name]] <- list(value = v, record = record, log = log)
  found
}

# The value of the caller's variable `name`, as list(value); NULL when there
# is none (or it is an argument given no value); `not_forced` when it is a
# promise of a calling function not yet evaluated, which is left so unless
# `force` is "always", or "symbols" and the promise stands for a variable
# or a constant. With `local`, only the caller's frames and the global
# environment are looked in, not the packages.
peek_variable <- function(name, env, force = "never", local = FALSE) {
  e <- env
  while (!exists(name, envir = e, inherits = FALSE)) {
    if (identical(e, emptyenv()) || (local && identical(e, globalenv()))) {
      return(NULL)
    }
    e <- parent.env(e)
    if (local && package_scope(e)) return(NULL)
  }
  # the global environment and the packages hold no arguments
  if (identical(e, globalenv()) || package_scope(e)) {
    return(list(get(name, envir = e, inherits = FALSE)))
  }
  if (force != "always" && rlang::env_binding_are_lazy(e, name)) {
    if (force == "never") return(not_forced)
    promised <- tryCatch(eval(call("substitute", as.name(name)), e),
                         error = function(err) NULL)
    if (!is.symbol(promised) && !(is.atomic(promised) && length(promised) == 1L)) {
      return(not_forced)
    }
  }
  tryCatch(list(get(name, envir = e, inherits = FALSE)),
           error = function(err) NULL)
}

# Whether an environment is base's, a namespace or an attached package's.
package_scope <- function(e) {
  identical(e, baseenv()) || isNamespace(e) || !is.null(attr(e, "name"))
}

not_forced <- structure(list(), class = "tolvane_not_forced")

# check_folvex() of an input's record, once for each record object: the
# memory holds the records it has passed, so that an address found in it is
# that same, unchanged object (R never changes a list that two places hold).
check_input_record <- function(record, what) {
  key <- rlang::obj_address(record)
  if (!is.null(record_memory[[key]])) return(invisible(record))
  check_folvex(record, what)
  if (length(record_memory) >= 64L) {
    rm(list = ls(record_memory, all.names = TRUE), envir = record_memory)
  }
  assign(key, record, envir = record_memory)
  invisible(record)
}

record_memory <- new.env(parent = emptyenv())

# The function (or method) that ran, with its formals, package, version
# and defaults. The method is looked for each time: the caller's scope may
# hold an S3 method of its own, and setMethod(), removeMethod() or
# registerS3method() may have changed the methods since the last step,
# none of which the function or the class shows. What is found is
# described once while it stays the same function (see ran_info()).
dispatch_info <- function(target, subject, env) {
  method <- if (!is.null(subject)) dispatched_method(target, subject, env)
  ran_info(method %||% target$fun, target$name)
}

ran_info <- function(ran, name) {
  hit <- ran_memory[[name]]
  if (!is.null(hit) && identical(hit$ran, ran)) return(hit$info)
  formals_fun <- if (isS4(ran) && methods::is(ran, "MethodDefinition")) {
    methods::unRematchDefinition(ran)
  } else ran
  package <- function_package(ran)
  version <- if (package != session_package) package_version_text(package)
  info <- list(formals_fun = formals_fun, package = package,
               version = if (!is.null(version) && !is.na(version)) version,
               defaults = formal_defaults(formals_fun))
  assign(name, list(ran = ran, info = info), envir = ran_memory)
  info
}

ran_memory <- new.env(parent = emptyenv())

# The package recorded for a function defined outside any package.
session_package <- "(session)"

# A function's formals that have a default, other than `...`: a literal as
# its value, any other expression as its text.
formal_defaults <- function(fun) {
  if (is.primitive(fun)) fun <- args(fun)
  f <- if (is.function(fun)) formals(fun)
  if (!length(f)) return(list())
  f <- as.list(f)
  f <- f[names(f) != "..." & !empty_arguments(f)]
  lapply(f, function(d) if (is_literal(d)) eval(d, baseenv()) else deparsed(d))
}

# An expression's text on one line. (`backtick = TRUE` is deparse()'s own
# choice for a call, given here to spare it finding that out.)
deparsed <- function(e) {
  text <- deparse(e, width.cutoff = 500L, backtick = is.call(e) || !is.symbol(e))
  if (length(text) == 1L) text else paste(text, collapse = " ")
}

# The names an expression reads as variables: not the functions it calls,
# not what follows `$` or `@`, nothing in a formula or behind `::`, and not
# the arguments of a function written in it.
read_names <- function(e) {
  # the usual expression has none of the forms below: all.vars() then
  # gives the same names
  if (!any(all.names(e) %in% c("$", "@", "::", ":::", "~", "quote", "function"))) {
    return(all.vars(e))
  }
  out <- character()
  walk <- function(e) {
    if (is.symbol(e)) {
      name <- as.character(e)
      if (nzchar(name)) out <<- c(out, name)
      return()
    }
    if (!is.call(e)) return()
    head <- e[[1L]]
    if (is.symbol(head)) {
      h <- as.character(head)
      if (h %in% c("$", "@")) return(walk(e[[2L]]))
      if (h %in% c("::", ":::", "~", "quote")) return()
      if (h == "function") {
        out <<- c(out, setdiff(read_names(e[[3L]]), names(e[[2L]])))
        return()
      }
    } else {
      walk(head)
    }
    rest <- as.list(e)[-1L]
    for (i in which(!empty_arguments(rest))) walk(rest[[i]])
  }
  walk(e)
  unique(out)
}

# The caller's variables that the arguments other than the inputs read,
# other than the inputs and the columns of the inputs' cells: small plain
# values as `values`, others as `digests` (a description and an xxhash64
# digest of the value). A promise not yet evaluated is left out.
caller_variables <- function(plan, env) {
  names_read <- plan$shape$reads
  if (!length(names_read)) return(list())
  held <- list()
  for (name in names_read) {
    v <- plan$found$values[[name]] %||% peek_variable(name, env, local = TRUE)
    if (!is.null(v) && !identical(v, not_forced)) held[name] <- list(v)
  }
  if (!length(held)) return(list())
  # a column of the cells' metadata is what an unevaluated argument reads
  containers <- c(lapply(plan$inputs, `[[`, "value"),
                  lapply(plan$found$values[plan$found$unrecorded], `[[`, 1L))
  for (v in containers) {
    columns <- switch(container_kind(v), misc = names(attr(v, "meta.data")),
                      metadata = names(attr(v, "colData")),
                      if (inherits(v, c("Seurat", "SummarizedExperiment"))) cell_columns(v))
    held <- held[!names(held) %in% columns]
  }
  values <- list()
  digests <- list()
  for (name in names(held)) {
    v <- held[[name]][[1L]]
    if (small_value(v)) {
      values[name] <- list(v)
    } else {
      digests[[name]] <- list(description = describe_briefly(v),
                              xxhash64 = digest::digest(v, algo = "xxhash64"))
    }
  }
  list(values = values, digests = digests)
}

# A value that the entry keeps as it is: at most 100 elements and 4 KB, of
# a type that params may hold.
small_value <- function(v) {
  if (is.null(v)) return(TRUE)
  if (!(is.atomic(v) || is.list(v)) || is.object(v) || length(v) > 100L ||
      !is.null(value_problem(v, 2L, "v"))) {
    return(FALSE)
  }
  if (is.character(v)) return(sum(nchar(v, type = "bytes"), na.rm = TRUE) <= 4096L)
  is.atomic(v) || utils::object.size(v) <= 4096
}

# The state before the step is recorded when the step changed it (`rng`),
# or why it cannot be (`why`). A step that stored a new .Random.seed of the
# same value either drew numbers and set the seed back (as Seurat's
# WhichCells() does with set.seed(1)) or used none (Rcpp's routines store
# the state on every call); the state is then recorded only when set.seed()
# can rebuild it, at a few bytes.
seed_change <- function(seed_before, seed_after) {
  if (!isTRUE(attr(seed_after, "moved"))) return(list())
  attr(seed_after, "moved") <- NULL
  if (is.null(seed_before)) {
    return(list(why = "it drew random numbers from a generator seeded by the clock"))
  }
  if (anyNA(seed_before)) {
    # an element of -2^31, which R's integers cannot hold (once in some
    # millions of states)
    return(list(why = "its random-number state holds a value R reads as NA"))
  }
  rng <- rng_state(seed_before, seed_after)
  if (!identical(seed_before, seed_after) || !is.null(rng$lcg_seed)) list(rng = rng)
  else list()
}

# The random-number state before a step that moved it, compactly: when it
# is the state set.seed() leaves (Mersenne-Twister, the position at its
# start), the seed alone (`lcg_seed`), from which set.seed(lcg_seed, kind =
# kind[1], normal.kind = kind[2], sample.kind = kind[3]) rebuilds it; else
# the whole `.Random.seed` (`seed`).
rng_state <- function(before, after) {
  code <- before[[1L]]
  kind <- c(rng_kinds[code %% 100L + 1L], normal_kinds[(code %/% 100L) %% 100L + 1L],
            sample_kinds[code %/% 10000L + 1L])
  if (anyNA(kind)) kind <- c("unknown", "unknown", "unknown")
  if (identical(kind[[1L]], "Mersenne-Twister") && length(before) == 626L &&
      identical(before[[2L]], 624L)) {
    s <- lcg_seed_of(before[[3L]])
    if (!is.na(s) && identical(seeded_state(s, kind, after), before)) {
      return(list(kind = kind, lcg_seed = s))
    }
  }
  list(kind = kind, seed = before)
}

# The kinds in the order of .Random.seed[1]'s digits (R's own).
rng_kinds <- c("Wichmann-Hill", "Marsaglia-Multicarry", "Super-Duper",
               "Mersenne-Twister", "Knuth-TAOCP", "user-supplied",
               "Knuth-TAOCP-2002", "L'Ecuyer-CMRG")
normal_kinds <- c("Buggy Kinderman-Ramage", "Ahrens-Dieter", "Box-Muller",
                  "user-supplied", "Inversion", "Kinderman-Ramage")
sample_kinds <- c("Rounding", "Rejection")

# set.seed(s) scrambles s by 50 steps of the congruential generator
# x -> 69069 x + 1 (mod 2^32), and fills the state with the next 625, the
# first then replaced by the position; so the state's second number is 52
# steps from s, which are undone here.
lcg_seed_of <- function(first) {
  x <- as.numeric(first)
  if (x < 0) x <- x + 4294967296
  for (i in seq_len(52L)) x <- times_mod32((x - 1) %% 4294967296, lcg_inverse)
  if (x >= 2147483648) x <- x - 4294967296
  if (x == -2147483648) return(NA_integer_)
  as.integer(x)
}

# a * b mod 2^32 for whole numbers below 2^32, exact in doubles.
times_mod32 <- function(a, b) {
  ((a * (b %/% 65536)) %% 65536 * 65536 + a * (b %% 65536)) %% 4294967296
}

# The inverse of 69069 mod 2^32.
lcg_inverse <- 2783094533

# The state set.seed(s) leaves with these kinds, the session's state left
# as `after`.
seeded_state <- function(s, kind, after) {
  on.exit(assign(".Random.seed", after, envir = globalenv()))
  suppressWarnings(set.seed(s, kind = kind[[1L]], normal.kind = kind[[2L]],
                            sample.kind = kind[[3L]]))
  get(".Random.seed", envir = globalenv(), inherits = FALSE)
}

# The method that the input's class dispatches the function to, when the
# function is an S3 or S4 generic (or a primitive with S4 methods); NULL
# when there is none other than the function itself.
dispatched_method <- function(target, input, env) {
  fun <- target$fun
  # an S4 generic carries its name in the attribute "generic"
  s4_generic <- isS4(fun) && !is.null(attr(fun, "generic"))
  if ((is.primitive(fun) && isS4(input)) || s4_generic) {
    m <- s4_method(target$name, fun, input, s4_generic)
    if (methods::is(m, "MethodDefinition") &&
        !methods::is(m, "derivedDefaultMethod")) {
      return(m)
    }
    if (s4_generic) {
      # the default is the function the generic was made from (base's
      # subset(), say), which may itself dispatch on S3 classes
      def <- tryCatch(methods::finalDefaultMethod(fun@default),
                      error = function(e) NULL)
      if (is.function(def)) {
        fun <- if (methods::is(def, "derivedDefaultMethod")) def@.Data else def
      }
    }
  }
  if (is.primitive(fun) || is_s3_generic(fun)) {
    m <- s3_method(target$name, fun, input, env)
    if (!is.null(m)) return(m)
  }
  if (!identical(fun, target$fun)) return(fun)
  NULL
}

# The S4 method for the input's class: from the generic's own table of
# methods, as dispatch has filled it in, or as selectMethod() finds it.
s4_method <- function(name, fun, input, s4_generic) {
  m <- if (s4_generic) {
    get0(class(input)[[1L]], envir = methods::getMethodsForDispatch(fun),
         inherits = FALSE)
  }
  m %||% tryCatch(
    if (is.primitive(fun)) {
      methods::selectMethod(name, class(input), optional = TRUE)
    } else {
      methods::selectMethod(name, class(input), optional = TRUE, fdef = fun)
    }, error = function(e) NULL)
}

# The S3 method for the input's classes, where UseMethod() looks: the
# caller's scope, then the methods registered with the generic's own
# namespace (or base's, for an internal generic), whether or not their
# package is attached.
s3_method <- function(name, fun, input, env) {
  classes <- if (isS4(input)) methods::is(input) else class(input)
  home <- if (is.primitive(fun)) baseenv() else topenv(environment(fun))
  table <- get0(".__S3MethodsTable__.", envir = home, inherits = FALSE)
  for (cl in classes) {
    method <- paste(name, cl, sep = ".")
    m <- get0(method, envir = env, mode = "function")
    if (is.null(m) && is.environment(table)) {
      m <- get0(method, envir = table, inherits = FALSE)
    }
    if (is.function(m)) return(m)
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

# The call's arguments, named by the formals they bind to, as log values;
# the inputs and the empty arguments of x[, j] are left out.
call_params <- function(plan, env) {
  out <- plan$shape$params
  for (i in which(plan$shape$symbols)) {
    out[i] <- list(name_value(out[[i]], plan$found$values, env))
  }
  out
}

# The matched arguments that are recorded: all but the empty ones and the
# inputs.
given_arguments <- function(matched, inputs) {
  args <- matched[!empty_arguments(matched)]
  if (length(inputs)) {
    args <- args[!vapply(args, input_argument, NA, inputs = inputs, USE.NAMES = FALSE)]
  }
  args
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

# Which arguments of a call are empty, as `i` in x[, j] is: the empty name.
empty_arguments <- function(args) {
  empty <- vapply(args, is.symbol, NA, USE.NAMES = FALSE)
  if (any(empty)) {
    empty[empty] <- !nzchar(vapply(args[empty], as.character, "", USE.NAMES = FALSE))
  }
  empty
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

# A name among the arguments as the log records it: its variable's value,
# or its text when it is no variable or a promise that the call left.
name_value <- function(name, values, env) {
  held <- values[[name]] %||% peek_variable(name, env)
  if (is.null(held) || identical(held, not_forced)) return(name)
  variable_value(held[[1L]])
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
  if (typeof(v) %in% params_atomic_types && length(v) <= 100L &&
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

# The package that a function or method belongs to, "(session)" for none.
function_package <- function(fun) {
  if (is.primitive(fun)) return("base")
  env <- topenv(environment(fun))
  if (isNamespace(env)) return(getNamespaceName(env)[[1L]])
  if (identical(env, baseenv())) return("base")
  session_package
}

package_version_text <- function(package) {
  if (is.na(package)) return(NA_character_)
  version <- tryCatch(getNamespaceVersion(package), error = function(e) NULL)
  if (is.null(version)) NA_character_ else unname(as.character(version))
}
