#' Tolvane: provenance records and processing logs for single-cell datasets
#'
#' Tolvane keeps the identity and the history of a single-cell dataset inside
#' the dataset object itself (a SingleCellExperiment or a Seurat object), so
#' that they travel with it through subsets, merges, conversions and saves.
#'
#' @section The workflow:
#' * Give a dataset its record: `folvex(x) <- build_folvex("pbmc", "pbmc.rds",
#'   species = "human")` (see [folvex()], [build_folvex()]).
#' * Run each analysis step through [logged()], one line per step:
#'   `x <- logged(NormalizeData(x, scale.factor = 1e4))`, or
#'   `x |> NormalizeData() |> logged()`. The step's name, its arguments as
#'   written, its package and version and the counts of the result are
#'   logged; a subset or conversion given an `object_id` becomes a dataset
#'   derived from its input, and a merge or `cbind()` one with both parents.
#'   A step run without it is logged by [log_step()] (on a Seurat object,
#'   `log_step(x)` takes Seurat's newest command).
#' * Read the history back: [log_table()], [plot_log()], [provenance()].
#' * Save with [save_dataset()], which writes a sidecar with the record and
#'   log beside the data; read with [read_dataset()], [read_folvex()] and
#'   [read_processing_log()]; change a saved record with [update_folvex()].
#' * Look at a whole project: [folvex_catalog()], [check_lineage()],
#'   [lineage_tree()], [plot_lineage()].
#' * Take the provenance elsewhere: [provenance_to_json()] and
#'   [provenance_from_json()] (for Python and AnnData), and
#'   [log_from_seurat_commands()] for the steps Seurat recorded itself.
#'
#' @section The records underneath:
#' Both bookkeeping records are plain lists that `saveRDS()` stores as they
#' are:
#'
#' * the folvex record, the identity and provenance of one dataset object,
#'   made by [build_folvex()], [derive_folvex()] and [merge_folvex()], and
#'   checked by [validate_folvex()] and [folvex_problems()];
#' * the processing log, one entry per analysis step, made by
#'   [build_log_entry()], grown by [append_log_entry()] and checked by
#'   [log_problems()].
#'
#' Start with `vignette("tolvane", package = "Tolvane")`, or run
#' `demo("seurat", package = "Tolvane")`, `demo("singlecell", package =
#' "Tolvane")` or `demo("workflow", package = "Tolvane")`.
#'
#' @keywords internal
#' @useDynLib Tolvane, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
