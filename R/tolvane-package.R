#' Tolvane: provenance records and processing logs for single-cell datasets
#'
#' Tolvane keeps two bookkeeping records that R code carries along with a
#' single-cell dataset, both plain lists that `saveRDS()` stores as they are:
#'
#' * the folvex record, the identity and provenance of one dataset object,
#'   made by [build_folvex()] and checked by [validate_folvex()];
#' * the processing log, one entry per analysis step, made by
#'   [build_log_entry()] and grown by [append_log_entry()].
#'
#' Run `demo("workflow", package = "Tolvane")` for a complete example.
#'
#' @keywords internal
#' @useDynLib Tolvane, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
