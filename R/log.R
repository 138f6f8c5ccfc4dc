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
