#' Build an entry of a processing log
#'
#' Records one analysis step: its name, the time at which the entry is made
#' (as `as.character(Sys.time())` gives it), the numbers of cells and genes,
#' and the parameters the step ran with.
#'
#' @param step The step's name: a single string (a logical `NA` is a
#'   missing string and a factor of length one stands for its label).
#' @param n_cells,n_genes Cell and gene counts: single numbers, stored as
#'   integers (doubles are truncated toward zero, `NA` stays `NA`).
#' @param params The step's parameters: a list, stored as it is (anything
#'   else is turned into one by `as.list()`).
#'
#' @return A named list with the elements `step`, `time`, `n_cells`,
#'   `n_genes` and `params`.
#'
#'   A `step` that is not a single string, or a count that is not a single
#'   number, is an error of class `Rcpp::not_compatible` whose message names
#'   the argument and says what it got.
#' @seealso [append_log_entry()]
#' @export
#' @examples
#' entry <- build_log_entry("normalize", 500, 1500,
#'   list(method = "log", scale = 1e4))
#' str(entry)
build_log_entry <- function(step, n_cells, n_genes, params = list()) {
  # The common call passes a string and two numbers: primitive tests let it
  # through to the routine untouched.
  if (!(is.character(step) && length(step) == 1L &&
        length(n_cells) == 1L && (is.numeric(n_cells) || is.logical(n_cells)) &&
        length(n_genes) == 1L && (is.numeric(n_genes) || is.logical(n_genes)))) {
    step <- record_string(step, "step")
    check_entry_count(n_cells, "n_cells")
    check_entry_count(n_genes, "n_genes")
  }
  .Call(`_Tolvane_build_log_entry`, step, n_cells, n_genes, params)
}

# A count that the routine can take: one value of a type that it coerces to
# an integer.
check_entry_count <- function(x, arg) {
  if (length(x) != 1L ||
      !typeof(x) %in% c("logical", "integer", "double", "complex", "raw")) {
    stop_arg(arg, "a single number", x, record_arg_error)
  }
}

#' Append an entry to a processing log
#'
#' Returns a new log: the elements of `log`, followed by `entry` as one
#' element. The log passed in is left as it was. The result is a plain list,
#' without the names or class that `log` may carry.
#'
#' @param log The log so far: a list of entries (`NULL` or an empty list for
#'   a new log).
#' @param entry The entry to add, normally made by [build_log_entry()].
#'
#' @return The new log, a list one element longer than `log`.
#' @seealso [build_log_entry()]
#' @export
#' @examples
#' log <- list()
#' log <- append_log_entry(log, build_log_entry("filter", 950, 1800))
#' log <- append_log_entry(log, build_log_entry("normalize", 950, 1800))
#' length(log)
#' vapply(log, `[[`, "", "step")
append_log_entry <- function(log, entry) {
  .Call(`_Tolvane_append_log_entry`, log, entry)
}

#' Log one analysis step
#'
#' Appends an entry for one step to a processing log and returns the log's
#' owner. [logged()] does this by itself for a step it runs, so a step
#' costs one line: `sce <- logged(logNormCounts(sce))`. `log_step()` is for
#' a step that was not run through [logged()]:
#'
#' `sce <- log_step(sce, "normalize", list(method = "log1p"))`
#'
#' The entry is made by [build_log_entry()] and appended by
#' [append_log_entry()]. For a container (a SingleCellExperiment or other
#' SummarizedExperiment, or a Seurat object) the log is the one that
#' [processing_log()] reads and the counts default to the object's own, as
#' [object_counts()] gives them: cells (columns) and genes (rows; for a
#' Seurat object, the default assay's features). No assay data is read or
#' copied. A container that holds two records or two logs, as `cbind()`
#' leaves them, is refused, as [folvex()] refuses it: combine them first with
#' [merge_provenance()]. A plain log (a list of entries, or `NULL` for a new
#' one) has no counts of its own: give both.
#'
#' @section Parameters:
#' Every log the package makes can be written as JSON, so the parameters
#' are checked here, not at export. A parameter (or an element of a list
#' parameter, at any depth) may be `NULL`, a logical, integer, double or
#' character vector with no attributes but names, or a list of these. A
#' value with an exact plain form is converted, as
#' [log_from_seurat_commands()] converts it: a factor to its labels, a `Date`
#' to its `YYYY-MM-DD` text and a date-time to its ISO 8601 text with the
#' offset from UTC (`"2026-12-21T10:15:00+01:00"`), names kept. Anything
#' else (a function, an environment, an S4 object, a formula or other call,
#' a matrix, a data frame, another classed value) is an error that names the
#' element, such as `params$model`.
#'
#' The member `".tolvane"` of `params` is reserved for what the package
#' records about a step itself (see [logged()]): a named list with any of
#' `call`, `package` and `version` (single strings) and `n_features` (a
#' count). `n_features` sets its `n_features`: the number of features the
#' step used (the variable genes of `FindVariableFeatures()`, say), kept
#' apart from `n_genes`, which stays the number of genes the object holds.
#'
#' @section A Seurat object's last command:
#' Seurat records each of its own analysis functions in the object's
#' `commands` slot. On a Seurat object, `log_step(x)` with no `step` logs
#' the newest of these commands that is newer than the log's last entry: its
#' name as the step (such as `"FindClusters"`), its parameters as
#' [log_from_seurat_commands()] makes them and its time stamp as the entry's
#' time, with the counts of `x`. So `x <- FindClusters(x, resolution = 0.8)`
#' followed by `x <- log_step(x)` needs no typed parameters. When there is no
#' command newer than the last entry it is an error. (Times are compared to
#' the second, as the log writes them; a command stamped in the same second
#' as the last entry counts as newer unless the log already holds it.)
#'
#' @param x A container holding a processing log, or a log itself.
#' @param step The step's name: a single string, not `NA`. `NULL` (the
#'   default) takes the newest command of a Seurat object (see below).
#' @param params The step's parameters: a list (a named vector is turned
#'   into one by `as.list()`), checked and converted as described below.
#' @param n_cells,n_genes The numbers of cells and genes after the step:
#'   single non-negative numbers, or `NA` when not known. `NULL` takes the
#'   container's own count.
#' @param n_features The number of features the step used, when that is
#'   not the object's genes: a single non-negative whole number, or `NULL`
#'   to record none. It is stored in `params$.tolvane$n_features` as an
#'   integer.
#'
#' @return `x` with the entry appended to its log: the container, or the
#'   longer log.
#' @seealso [logged()] to run a step and log it in one line, [log_table()]
#'   and [plot_log()] to read the log back, [provenance()] for the whole
#'   story of an object.
#' @export
#' @examples
#' log <- log_step(NULL, "load", n_cells = 2700, n_genes = 32738)
#' log <- log_step(log, "qc_filter", list(min_genes = 200), 2638, 32738)
#' # a factor and a Date are stored as text
#' log <- log_step(log, "annotate", list(groups = factor(c("T", "B")),
#'   reference_date = as.Date("2026-12-01")), 2638, 32738)
#' str(log[[3]]$params)
#' log <- log_step(log, "hvg", list(method = "vst"), 2638, 32738,
#'   n_features = 2000)
#' log_table(log)
#'
#' if (requireNamespace("SeuratObject", quietly = TRUE)) {
#'   pbmc <- SeuratObject::pbmc_small
#'   pbmc <- log_step(pbmc, "create")
#'   pbmc <- log_step(pbmc[, 1:15], "subset", list(cells = "first 15"))
#'   log_table(pbmc)
#' }
log_step <- function(x, step = NULL, params = list(), n_cells = NULL,
                     n_genes = NULL, n_features = NULL) {
  if (!is.null(step)) check_string(step, "step", na = FALSE)
  named <- !is.null(names(params)) && all(nzchar(names(params)))
  if (!(is.list(params) || (is.atomic(params) && length(params) && named))) {
    stop_arg("params", "a list or a named vector", params)
  }
  if (!is.null(n_cells)) check_count(n_cells, "n_cells")
  if (!is.null(n_genes)) check_count(n_genes, "n_genes")
  if (!is.null(n_features)) {
    check_count(n_features, "n_features")
    if (is.na(n_features)) {
      stop_arg("n_features", "a single whole number from 0 to 2147483647",
               n_features)
    }
  }
  is_log <- is.null(x) || (is.list(x) && !is.object(x))
  if (is.null(step)) {
    if (is_log || !methods::is(x, "Seurat")) {
      abort("argument", sprintf(paste0(
        "`step` must be given, not NULL: only a Seurat object's newest ",
        "command can stand in for it, and `x` is %s"), describe_value(x)),
        data = list(arg = "step"))
    }
    if (length(params)) {
      abort("argument", paste0(
        "`params` must be empty when `step` is not given: the step and its ",
        "parameters are then those of the newest Seurat command"),
        data = list(arg = "params"))
    }
  } else {
    params <- entry_params_value(params, n_features)
  }
  if (is_log) {
    if (is.null(n_cells) || is.null(n_genes)) {
      abort("argument", paste0(
        "`n_cells` and `n_genes` must both be given when `x` is a log ",
        "(a list) rather than a container that knows its counts"),
        data = list(arg = if (is.null(n_cells)) "n_cells" else "n_genes"))
    }
    if (validate_folvex(x)) {
      abort("argument", paste0(
        "`x` is a folvex record, not a processing log or a container ",
        "holding one"), data = list(arg = "x"))
    }
    return(append_log_entry(x, build_log_entry(step, n_cells, n_genes, params)))
  }
  # a container: one record at most, as folvex() reads it
  folvex(x)
  log <- processing_log(x)
  if (is.null(n_cells) || is.null(n_genes)) {
    counts <- object_counts(x)
    if (is.null(n_cells)) n_cells <- counts[[1L]]
    if (is.null(n_genes)) n_genes <- counts[[2L]]
  }
  entry <- if (is.null(step)) {
    newest_command_entry(x, log, n_cells, n_genes, n_features)
  } else {
    build_log_entry(step, n_cells, n_genes, params)
  }
  processing_log(x) <- append_log_entry(log, entry)
  x
}

# The params of an entry as log_step() stores them: plain values only,
# with n_features in the reserved member.
entry_params_value <- function(params, n_features = NULL) {
  if (!is.list(params)) params <- as.list(params)
  if (length(params)) {
    meta_at <- which(names(params) == params_meta_name)
    if (length(meta_at)) {
      if (length(meta_at) > 1L) {
        abort("argument", sprintf("`params` holds %d members named \"%s\"",
                                  length(meta_at), params_meta_name),
              data = list(arg = "params"))
      }
      check_params_meta(params[[meta_at]])
    }
    params <- plain_value(params, exact = TRUE, path = "params")
  }
  if (!is.null(n_features)) {
    meta <- params[[params_meta_name]]
    if (is.null(meta)) meta <- list()
    meta$n_features <- as.integer(n_features)
    params[[params_meta_name]] <- meta
  }
  params
}

# The reserved member: a named list of the documented fields, each of its
# kind.
check_params_meta <- function(meta) {
  arg <- sprintf("params$%s", params_meta_name)
  if (!is.list(meta) || is.object(meta) ||
      (length(meta) && (is.null(names(meta)) || !all(nzchar(names(meta)))))) {
    stop_arg(arg, "a named list", meta)
  }
  known <- params_meta_fields$name
  unknown <- setdiff(names(meta), known)
  if (length(unknown)) {
    abort("argument", sprintf(
      "`%s` may hold only %s, not %s", arg,
      paste0("`", known, "`", collapse = ", "),
      paste0("`", unknown, "`", collapse = ", ")), data = list(arg = arg))
  }
  for (f in names(meta)) {
    kind <- params_meta_fields$kind[match(f, known)]
    what <- sprintf("%s$%s", arg, f)
    if (kind == "string") {
      check_string(meta[[f]], what)
    } else if (kind == "count") {
      check_count(meta[[f]], what)
    } else {
      problem <- meta_member_problem(kind, meta[[f]], what)
      if (!is.null(problem)) abort("argument", problem, data = list(arg = what))
    }
  }
}

# The entry for the newest Seurat command of x that is newer than the log's
# last entry.
newest_command_entry <- function(x, log, n_cells, n_genes, n_features) {
  commands <- methods::slot(x, "commands")
  stamps <- command_stamps(commands)
  last <- if (length(log)) log[[length(log)]]
  last_time <- if (is.list(last)) entry_time(last[["time"]]) else -Inf
  newest <- if (length(commands)) which.max(stamps)
  newer <- FALSE
  if (length(newest)) {
    entry <- command_entry(commands[[newest]])
    stamp <- floor(stamps[[newest]])
    # the log's times are whole seconds: in the last entry's second, a
    # command is newer unless the log holds it already
    logged_already <- any(vapply(log, function(e) {
      is.list(e) && identical(e[["step"]], entry$step) &&
        identical(e[["time"]], entry$time)
    }, NA))
    newer <- stamp > last_time || (stamp == last_time && !logged_already)
  }
  if (!newer) {
    abort("argument", sprintf(paste0(
      "`step` must be given: `x` has no Seurat command newer than its log's ",
      "last entry%s"),
      if (!length(commands)) " (it has no commands)" else sprintf(
        " (the newest, \"%s\", is not)", methods::slot(commands[[newest]], "name"))),
      data = list(arg = "step"))
  }
  entry$n_cells <- as.integer(n_cells)
  entry$n_genes <- as.integer(n_genes)
  if (!is.null(n_features)) {
    entry$params[[params_meta_name]] <- list(n_features = as.integer(n_features))
  }
  entry
}

# An entry's time as seconds, -Inf when it cannot be read.
entry_time <- function(time) {
  if (!is.character(time) || length(time) != 1L || is.na(time)) return(-Inf)
  t <- tryCatch(as.numeric(as.POSIXct(time, format = "%Y-%m-%d %H:%M:%OS")),
                error = function(e) NA_real_)
  if (is.na(t)) -Inf else floor(t)
}

# A cell or gene count given by the caller: one whole number from 0 to the
# largest integer, or NA.
check_count <- function(x, arg) {
  if (!(is.numeric(x) || is.logical(x)) || length(x) != 1L || is.object(x) ||
      (is.logical(x) && !is.na(x)) || !count_rule(as.double(x))) {
    stop_arg(arg, "a single whole number from 0 to 2147483647, or NA", x)
  }
}
