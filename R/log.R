#' Build an entry of a processing log
#'
#' Records one analysis step: its name, the time at which the entry is made
#' (as `as.character(Sys.time())` gives it), the numbers of cells and genes,
#' and the parameters the step ran with.
#'
#' @param step The step's name: a single string.
#' @param n_cells,n_genes Cell and gene counts: single numbers, stored as
#'   integers (doubles are truncated toward zero, `NA` stays `NA`).
#' @param params The step's parameters: a list, stored as it is.
#'
#' @return A named list with the elements `step`, `time`, `n_cells`,
#'   `n_genes` and `params`.
#' @seealso [append_log_entry()]
#' @export
#' @examples
#' entry <- build_log_entry("normalize", 500, 1500,
#'   list(method = "log", scale = 1e4))
#' str(entry)
build_log_entry <- function(step, n_cells, n_genes, params = list()) {
  .Call(`_Tolvane_build_log_entry`, step, n_cells, n_genes, params)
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
#' owner, so that each step of an analysis costs one line of bookkeeping:
#'
#' `sce <- log_step(sce, "normalize", list(method = "log1p"))`
#'
#' The entry is made by [build_log_entry()] and appended by
#' [append_log_entry()]. For a container (a SingleCellExperiment or other
#' SummarizedExperiment, or a Seurat object) the log is the one that
#' [processing_log()] reads and the counts default to the object's own, as
#' [object_counts()] gives them: cells (columns) and genes (rows; for a
#' Seurat object, the default assay's features). No assay data is read or
#' copied. A plain log (a list of entries, or `NULL` for a new one) has no
#' counts of its own: give both.
#'
#' @param x A container holding a processing log, or a log itself.
#' @param step The step's name: a single string, not `NA`.
#' @param params The step's parameters: a list (a named vector is turned
#'   into one by `as.list()`).
#' @param n_cells,n_genes The numbers of cells and genes after the step:
#'   single non-negative numbers, or `NA` when not known. `NULL` takes the
#'   container's own count.
#'
#' @return `x` with the entry appended to its log: the container, or the
#'   longer log.
#' @seealso [log_table()] and [plot_log()] to read the log back,
#'   [provenance()] for the whole story of an object.
#' @export
#' @examples
#' log <- log_step(NULL, "load", n_cells = 2700, n_genes = 32738)
#' log <- log_step(log, "qc_filter", list(min_genes = 200), 2638, 32738)
#' log_table(log)
#'
#' if (requireNamespace("SeuratObject", quietly = TRUE)) {
#'   pbmc <- SeuratObject::pbmc_small
#'   pbmc <- log_step(pbmc, "create")
#'   pbmc <- log_step(pbmc[, 1:15], "subset", list(cells = "first 15"))
#'   log_table(pbmc)
#' }
log_step <- function(x, step, params = list(), n_cells = NULL, n_genes = NULL) {
  check_string(step, "step", na = FALSE)
  named <- !is.null(names(params)) && all(nzchar(names(params)))
  if (!(is.list(params) || (is.atomic(params) && length(params) && named))) {
    stop_arg("params", "a list or a named vector", params)
  }
  if (!is.null(n_cells)) check_count(n_cells, "n_cells")
  if (!is.null(n_genes)) check_count(n_genes, "n_genes")
  if (is.null(x) || (is.list(x) && !is.object(x))) {
    if (is.null(n_cells) || is.null(n_genes)) {
      stop("`n_cells` and `n_genes` must both be given when `x` is a log ",
           "(a list) rather than a container that knows its counts",
           call. = FALSE)
    }
    if (validate_folvex(x)) {
      stop("`x` is a folvex record, not a processing log or a container ",
           "holding one", call. = FALSE)
    }
    return(append_log_entry(x, build_log_entry(step, n_cells, n_genes, params)))
  }
  if (is.null(n_cells) || is.null(n_genes)) {
    counts <- object_counts(x)
    if (is.null(n_cells)) n_cells <- counts[[1L]]
    if (is.null(n_genes)) n_genes <- counts[[2L]]
  }
  processing_log(x) <- append_log_entry(
    processing_log(x), build_log_entry(step, n_cells, n_genes, params))
  x
}

# A cell or gene count given by the caller: one whole number from 0 to the
# largest integer, or NA.
check_count <- function(x, arg) {
  if (!(is.numeric(x) || is.logical(x)) || length(x) != 1L || is.object(x) ||
      (is.logical(x) && !is.na(x)) ||
      (!is.na(x) && (x < 0 || x > .Machine$integer.max || x != trunc(x)))) {
    stop_arg(arg, "a single whole number from 0 to 2147483647, or NA", x)
  }
}
