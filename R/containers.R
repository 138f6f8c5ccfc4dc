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
#' # pbmc_small, the PBMC data that SeuratObject ships; a SingleCellExperiment
#' # works the same way
#' if (requireNamespace("SeuratObject", quietly = TRUE)) {
#'   pbmc <- SeuratObject::pbmc_small
#'   print(folvex(pbmc))
#'   folvex(pbmc) <- build_folvex("pbmc_small", species = "human")
#'   print(folvex(pbmc)$species)
#'   print(processing_log(pbmc))
#'   print(object_counts(pbmc))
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
folvex.default <- function(x, ...) unsupported_container(x, "x")

#' @export
`folvex<-.default` <- function(x, ..., value) unsupported_container(x, "x")

#' @export
processing_log.default <- function(x, ...) unsupported_container(x, "x")

#' @export
`processing_log<-.default` <- function(x, ..., value) unsupported_container(x, "x")

#' @export
object_counts.default <- function(x, ...) unsupported_container(x, "x")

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
  if (length(at) > 1L) stop_duplicates("x", name, unname(store[at]))
  store[[at]]
}

# The container's list with exactly one element named `name`, holding value,
# at the place of the first one there was.
store_value <- function(store, name, value) {
  if (is.null(store)) store <- list()
  at <- which(names(store) == name)
  if (length(at) > 1L) store <- store[-at[-1L]]
  store[name] <- list(value)
  store
}

# The error for a container holding several values named `name` (the
# copies); its class lets callers name their own argument instead, and it
# carries the copies.
stop_duplicates <- function(arg, name, copies) {
  msg <- sprintf(paste0(
    "`%s` holds %d values named \"%s\" (as cbind() of several objects ",
    "leaves them); combine them into one with merge_provenance()"),
    arg, length(copies), name)
  stop(structure(class = c("tolvane_duplicates", "error", "condition"),
                 list(message = msg, call = NULL, name = name,
                      copies = copies)))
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

unsupported_container <- function(x, arg) {
  stop(sprintf(paste0(
    "`%s` is %s, which holds no provenance; supported containers are ",
    "SummarizedExperiment (SingleCellExperiment included) and Seurat ",
    "objects"), arg, describe_value(x)), call. = FALSE)
}

# Whether x is of a class that has a folvex() method other than the default
# one: a class of this package's or one that another package has added.
is_container <- function(x) {
  classes <- if (isS4(x)) methods::is(x) else class(x)
  for (cl in classes) {
    if (!is.null(utils::getS3method("folvex", cl, optional = TRUE))) {
      return(TRUE)
    }
  }
  FALSE
}

# What a container holds: for the record and for the log, every copy
# stored (none, one, or one per input as cbind() leaves them; an empty log
# counts as none) and the name they are stored under.
stored_provenance <- function(x, arg) {
  if (!is_container(x)) unsupported_container(x, arg)
  part <- function(get, empty, name) {
    copies <- tryCatch({
      value <- get(x)
      if (identical(value, empty)) list() else list(value)
    }, tolvane_duplicates = function(e) {
      Filter(function(v) !identical(v, empty), e$copies)
    })
    list(copies = copies, name = name)
  }
  list(record = part(folvex, NULL, "folvex"),
       log = part(processing_log, list(), "processing_log"))
}

# The record and log of a container that must hold one record: `arg` names
# it in the errors.
source_provenance <- function(x, arg) {
  held <- stored_provenance(x, arg)
  for (part in held) {
    if (length(part$copies) > 1L) stop_duplicates(arg, part$name, part$copies)
  }
  if (!length(held$record$copies)) {
    stop(sprintf("`%s` holds no folvex record", arg), call. = FALSE)
  }
  record <- held$record$copies[[1L]]
  check_folvex(record, sprintf("folvex(%s)", arg))
  log <- if (length(held$log$copies)) held$log$copies[[1L]] else list()
  list(record = record, log = log)
}

# What a container holds, in words, leaving out the copies that are
# identical to one of `known$record` or `known$log` (what the inputs of a
# merge hold); an empty string when nothing is left.
describe_held <- function(held, known = list(record = list(), log = list())) {
  foreign <- function(part, values) {
    Filter(function(v) !any(vapply(values, identical, NA, v)), part$copies)
  }
  records <- foreign(held$record, known$record)
  logs <- foreign(held$log, known$log)
  out <- character()
  if (length(records) == 1L) {
    id <- records[[1L]][["object_id"]]
    id <- if (is.character(id) && length(id) == 1L) {
      sprintf(" (%s)", encodeString(id, quote = "\""))
    } else ""
    out <- c(out, sprintf("a folvex record%s", id))
  } else if (length(records) > 1L) {
    out <- c(out, sprintf("%d folvex records", length(records)))
  }
  if (length(logs) == 1L) {
    n <- length(logs[[1L]])
    out <- c(out, sprintf("a processing log of %d %s", n,
                          if (n == 1L) "entry" else "entries"))
  } else if (length(logs) > 1L) {
    out <- c(out, sprintf("%d processing logs", length(logs)))
  }
  paste(out, collapse = " and ")
}

#' Carry provenance over to a converted object
#'
#' Converting a container to another kind, with Seurat's
#' `as.SingleCellExperiment()` or `as.Seurat()`, leaves the record and the log
#' behind: neither conversion copies a Seurat object's `misc` slot or a
#' SingleCellExperiment's `metadata()`. `transfer_provenance()` copies both,
#' as they are, from the original object to the converted one.
#'
#' @param from The object that holds the record and log: a container (see
#'   [folvex()]) with a record.
#' @param to The object to copy them to: a container.
#' @param overwrite Whether a record or a non-empty log already in `to` may
#'   be replaced: `TRUE` or `FALSE`. When `FALSE`, such a `to` is an error.
#'
#' @return `to`, holding the record and log of `from`.
#' @seealso [merge_provenance()] for an object combined from several,
#'   [folvex()].
#' @export
#' @examples
#' if (requireNamespace("SeuratObject", quietly = TRUE)) {
#'   pbmc <- SeuratObject::pbmc_small
#'   folvex(pbmc) <- build_folvex("pbmc_small", species = "human")
#'   processing_log(pbmc) <- log_from_seurat_commands(pbmc)
#'   # a new object made from the same counts, as a conversion makes one
#'   # (Seurat::as.SingleCellExperiment(pbmc) gives a SingleCellExperiment
#'   # without the record and log in the same way)
#'   copy <- SeuratObject::CreateSeuratObject(
#'     counts = SeuratObject::GetAssayData(pbmc, slot = "counts"))
#'   print(folvex(copy))
#'   copy <- transfer_provenance(pbmc, copy)
#'   print(folvex(copy)$object_id)
#'   print(length(processing_log(copy)))
#' }
transfer_provenance <- function(from, to, overwrite = FALSE) {
  check_flag(overwrite, "overwrite")
  source <- source_provenance(from, "from")
  held <- describe_held(stored_provenance(to, "to"))
  if (!overwrite && nzchar(held)) {
    stop(sprintf(paste0("`to` already holds %s; pass `overwrite = TRUE` ",
                        "to replace them"), held), call. = FALSE)
  }
  folvex(to) <- source$record
  processing_log(to) <- source$log
  to
}

#' Provenance of an object combined from several
#'
#' Combining objects loses or muddles their provenance: Seurat's `merge()`
#' drops the `misc` slot, where the record and log are kept, and `cbind()` of
#' SingleCellExperiments concatenates their `metadata()` lists, so that the
#' result holds one record and one log per input. `merge_provenance()` gives
#' the combined object `x` a single record, made by [merge_folvex()] from the
#' inputs' records, and a new log of one entry, `"merge"`, with the counts of
#' `x` and, in its params, every input's log, so that no step is lost:
#' `params$inputs` is a list of the inputs' logs named by their `object_id`s.
#'
#' The copies of the inputs' records and logs that `cbind()` leaves in `x`
#' are replaced. Any other record, or a non-empty log, already in `x` is an
#' error unless `overwrite = TRUE`.
#'
#' @param x The combined object: a container (see [folvex()]).
#' @param inputs The objects it was combined from, in the order given to
#'   `merge()` or `cbind()`: a list of two or more containers, each with a
#'   record.
#' @param object_id,rds_self The combined object's identifier and RDS
#'   location: single strings.
#' @param ... `date`, `notes`, `extra_keys` and `extra_values` of the merged
#'   record, as in [merge_folvex()].
#' @param overwrite Whether a record or log of `x` other than the inputs'
#'   copies may be replaced: `TRUE` or `FALSE`.
#'
#' @return `x`, holding the merged record and its log.
#' @seealso [merge_folvex()], [folvex_parents()], [transfer_provenance()]
#' @export
#' @examples
#' if (requireNamespace("SeuratObject", quietly = TRUE)) {
#'   pbmc <- SeuratObject::pbmc_small
#'   # two samples: the first and the last 40 cells
#'   a <- pbmc[, 1:40]
#'   b <- pbmc[, 41:80]
#'   folvex(a) <- build_folvex("pbmc_a", "pbmc_a.rds", species = "human",
#'     condition = "control")
#'   folvex(b) <- build_folvex("pbmc_b", "pbmc_b.rds", species = "human",
#'     condition = "stimulated")
#'   processing_log(a) <- append_log_entry(list(),
#'     build_log_entry("filter", 40, 230, list(min_genes = 10)))
#'   both <- merge(a, b)
#'   # merge() keeps neither record (cbind() of SingleCellExperiments keeps
#'   # both, and the log of each)
#'   print(folvex(both))
#'   both <- merge_provenance(both, list(a, b), "pbmc_ab", "pbmc_ab.rds")
#'   str(folvex(both)[c("condition", "parent_ids", "lineage")])
#'   entry <- processing_log(both)[[1]]
#'   print(entry[c("step", "n_cells", "n_genes")])
#'   str(entry$params$inputs, max.level = 2)
#' }
merge_provenance <- function(x, inputs, object_id, rds_self = NA_character_,
                             ..., overwrite = FALSE) {
  check_flag(overwrite, "overwrite")
  held <- stored_provenance(x, "x")
  if (!is.list(inputs) || is.object(inputs) || length(inputs) < 2L) {
    stop_arg("inputs", "a list of two or more containers", inputs)
  }
  sources <- lapply(seq_along(inputs), function(i) {
    source_provenance(inputs[[i]], sprintf("inputs[[%d]]", i))
  })
  records <- lapply(sources, `[[`, "record")
  logs <- lapply(sources, `[[`, "log")
  record <- merge_records(records, "inputs", object_id, rds_self, ...)
  if (!overwrite) {
    other <- describe_held(held, list(record = records, log = logs))
    if (nzchar(other)) {
      stop(sprintf(paste0("`x` already holds %s, not from `inputs`; pass ",
                          "`overwrite = TRUE` to replace them"), other),
           call. = FALSE)
    }
  }
  counts <- object_counts(x)
  entry <- build_log_entry("merge", counts[["n_cells"]], counts[["n_genes"]],
                           list(inputs = stats::setNames(logs, record$parent_ids)))
  folvex(x) <- record
  processing_log(x) <- append_log_entry(list(), entry)
  x
}

