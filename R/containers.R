#' The provenance that a container carries
#'
#' A dataset object keeps its folvex record and its processing log inside
#' itself, so that they travel with it through subsets and saves: a
#' SummarizedExperiment (a SingleCellExperiment included) in
#' `S4Vectors::metadata(x)`, a Seurat object in its `misc` slot, in both
#' cases under the names `folvex` and `processing_log`.
#'
#' `folvex(x)` is the record, `NULL` when `x` has none; `processing_log(x)`
#' is the log, an empty list when `x` has none. An object that holds two
#' records or two logs (as `cbind()` of two SingleCellExperiments leaves
#' it) is an error: combine them with [merge_provenance()].
#'
#' The replacement forms store a record, refusing a value that
#' [validate_folvex()] rejects, or a log (a list; `NULL` stores an empty
#' log), replacing what was there without a warning.
#'
#' These are S3 generics: another package can add its own container class
#' with methods for `folvex()`, `folvex<-`, `processing_log()`,
#' `processing_log<-` and `object_counts()`.
#'
#' @param x A SingleCellExperiment or other SummarizedExperiment, or a Seurat
#'   object.
#' @param value A folvex record, or a processing log.
#' @param ... Passed on to methods.
#'
#' @return `folvex()` and `processing_log()` the record and the log; the
#'   replacement forms `x` with the new value.
#' @seealso [log_step()] to add a step, [transfer_provenance()] after a
#'   conversion.
#' @export
#' @examples
#' if (requireNamespace("SingleCellExperiment", quietly = TRUE)) {
#'   sce <- SingleCellExperiment::SingleCellExperiment(
#'     assays = list(counts = matrix(rpois(200, 3), 20, 10)))
#'   folvex(sce)
#'   folvex(sce) <- build_folvex("pbmc_a", species = "human")
#'   folvex(sce)$species
#'   processing_log(sce)
#' }
folvex <- function(x, ...) UseMethod("folvex")

#' @rdname folvex
#' @export
`folvex<-` <- function(x, ..., value) UseMethod("folvex<-")

#' @rdname folvex
#' @export
processing_log <- function(x, ...) UseMethod("processing_log")

#' @rdname folvex
#' @export
`processing_log<-` <- function(x, ..., value) UseMethod("processing_log<-")

#' @rdname folvex
#' @return `object_counts()` the numbers of cells and genes of `x`, as the
#'   integer vector `c(n_cells = , n_genes = )`: columns and rows of a
#'   SummarizedExperiment, cells and the default assay's features of a
#'   Seurat object.
#' @export
object_counts <- function(x, ...) UseMethod("object_counts")

#' @export
folvex.default <- function(x, ...) unsupported_container(x)
#' @export
`folvex<-.default` <- function(x, ..., value) unsupported_container(x)
#' @export
processing_log.default <- function(x, ...) unsupported_container(x)
#' @export
`processing_log<-.default` <- function(x, ..., value) unsupported_container(x)
#' @export
object_counts.default <- function(x, ...) unsupported_container(x)

# SummarizedExperiment and its subclasses: the metadata list.

#' @export
folvex.SummarizedExperiment <- function(x, ...) {
  stored_value(S4Vectors::metadata(x), "folvex", NULL)
}

#' @export
`folvex<-.SummarizedExperiment` <- function(x, ..., value) {
  check_record_value(value)
  S4Vectors::metadata(x) <- store_value(S4Vectors::metadata(x), "folvex", value)
  x
}

#' @export
processing_log.SummarizedExperiment <- function(x, ...) {
  stored_value(S4Vectors::metadata(x), "processing_log", list())
}

#' @export
`processing_log<-.SummarizedExperiment` <- function(x, ..., value) {
  value <- check_log_value(value)
  S4Vectors::metadata(x) <- store_value(S4Vectors::metadata(x),
                                        "processing_log", value)
  x
}

#' @export
object_counts.SummarizedExperiment <- function(x, ...) {
  # dim() asks colData(), which a SingleCellExperiment extends at a cost of
  # a fifth of a millisecond; the colData slot and length() give the same
  # numbers directly.
  c(n_cells = as.integer(nrow(methods::slot(x, "colData"))),
    n_genes = as.integer(length(x)))
}

# Seurat objects: the misc slot, written directly so that replacing a value
# does not warn as Misc<- does.

#' @export
folvex.Seurat <- function(x, ...) {
  stored_value(methods::slot(x, "misc"), "folvex", NULL)
}

#' @export
`folvex<-.Seurat` <- function(x, ..., value) {
  check_record_value(value)
  methods::slot(x, "misc", check = FALSE) <-
    store_value(methods::slot(x, "misc"), "folvex", value)
  x
}

#' @export
processing_log.Seurat <- function(x, ...) {
  stored_value(methods::slot(x, "misc"), "processing_log", list())
}

#' @export
`processing_log<-.Seurat` <- function(x, ..., value) {
  value <- check_log_value(value)
  methods::slot(x, "misc", check = FALSE) <-
    store_value(methods::slot(x, "misc"), "processing_log", value)
  x
}

#' @export
object_counts.Seurat <- function(x, ...) {
  # ncol() and nrow() of a Seurat object go through its `[[` method, which
  # costs milliseconds; the cell names and the default assay's data matrix
  # give the same numbers directly.
  n_cells <- .row_names_info(methods::slot(x, "meta.data"), 2L)
  assay <- methods::slot(x, "assays")[[methods::slot(x, "active.assay")]]
  n_genes <- if (methods::.hasSlot(assay, "data")) {
    nrow(methods::slot(assay, "data"))
  } else {
    nrow(assay)
  }
  c(n_cells = as.integer(n_cells), n_genes = as.integer(n_genes))
}

# The single element named `name` of a container's list, or `empty` when
# there is none. Two or more are an error: cbind() leaves one per input.
stored_value <- function(store, name, empty) {
  at <- which(names(store) == name)
  if (length(at) == 0L) return(empty)
  if (length(at) > 1L) {
    stop(sprintf(paste0(
      "`x` holds %d values named \"%s\" (as cbind() of several objects ",
      "leaves them); combine them into one with merge_provenance()"),
      length(at), name), call. = FALSE)
  }
  store[[at]]
}

# The container's list with exactly one element named `name`, holding value.
store_value <- function(store, name, value) {
  if (is.null(store)) store <- list()
  at <- which(names(store) == name)
  if (length(at) > 1L) store <- store[-at[-1L]]
  store[name] <- list(value)
  store
}

check_record_value <- function(value) {
  if (!is.list(value) || !validate_folvex(value)) {
    stop(sprintf("`value` is not a folvex record: %s", describe_non_record(value)),
         call. = FALSE)
  }
}

check_log_value <- function(value) {
  if (is.null(value)) return(list())
  if (!is.list(value) || is.data.frame(value)) {
    stop(sprintf("`value` must be a processing log (a list of entries), not %s",
                 describe_value(value)), call. = FALSE)
  }
  value
}

unsupported_container <- function(x) {
  stop(sprintf(paste0(
    "`x` is %s, which holds no provenance; supported containers are ",
    "SummarizedExperiment (SingleCellExperiment included) and Seurat ",
    "objects"), describe_value(x)), call. = FALSE)
}
