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

# SummarizedExperiment and its subclasses keep them in the metadata list,
# Seurat objects in the misc slot; the slot is written directly, so that
# replacing a value does not warn as Seurat's Misc<- does.

#' @export
folvex.SummarizedExperiment <- function(x, ...) {
  stored_value(methods::slot(x, "metadata"), "folvex", NULL)
}

#' @export
`folvex<-.SummarizedExperiment` <- function(x, ..., value) {
  with_stored(x, "metadata", "folvex", check_record_value(value))
}

#' @export
processing_log.SummarizedExperiment <- function(x, ...) {
  stored_value(methods::slot(x, "metadata"), "processing_log", list())
}

#' @export
`processing_log<-.SummarizedExperiment` <- function(x, ..., value) {
  with_stored(x, "metadata", "processing_log", check_log_value(value))
}

#' @export
object_counts.SummarizedExperiment <- function(x, ...) {
  # dim() asks colData(), which a SingleCellExperiment extends at a cost of
  # a fifth of a millisecond; the colData slot and length() give the same
  # numbers directly.
  c(n_cells = as.integer(nrow(methods::slot(x, "colData"))),
    n_genes = as.integer(length(x)))
}

#' @export
folvex.Seurat <- function(x, ...) {
  stored_value(methods::slot(x, "misc"), "folvex", NULL)
}

#' @export
`folvex<-.Seurat` <- function(x, ..., value) {
  with_stored(x, "misc", "folvex", check_record_value(value))
}

#' @export
processing_log.Seurat <- function(x, ...) {
  stored_value(methods::slot(x, "misc"), "processing_log", list())
}

#' @export
`processing_log<-.Seurat` <- function(x, ..., value) {
  with_stored(x, "misc", "processing_log", check_log_value(value))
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

# x with `value` stored under `name` in the list of its slot `slot`.
with_stored <- function(x, slot, name, value) {
  methods::slot(x, slot, check = FALSE) <- store_value(methods::slot(x, slot), name, value)
  x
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
  abort("record", sprintf(paste0(
    "`%s` holds %d values named \"%s\" (as cbind() of several objects ",
    "leaves them); combine them into one with merge_provenance()"),
    arg, length(copies), name),
    data = list(arg = arg, name = name, copies = copies),
    class = "tolvane_duplicates")
}

check_record_value <- function(value) {
  if (!is.list(value) || !validate_folvex(value)) {
    abort("argument", sprintf("`value` is not a folvex record: %s",
                              describe_non_record(value)),
          data = list(arg = "value"))
  }
  value
}

check_log_value <- function(value) {
  if (is.null(value)) return(list())
  if (!is.list(value) || is.data.frame(value)) {
    stop_arg("value", "a processing log (a list of entries)", value)
  }
  value
}

unsupported_container <- function(x, arg) {
  abort("argument", sprintf(paste0(
    "`%s` is %s, which holds no provenance; supported containers are ",
    "SummarizedExperiment (SingleCellExperiment included) and Seurat ",
    "objects"), arg, describe_value(x)), data = list(arg = arg))
}

# How a class keeps its provenance, remembered for each class (finding the
# methods of a class takes a quarter of a millisecond, and logged() asks
# before and after every step): "metadata" or "misc", the slot whose list
# this package's methods keep it in; "methods" for a class that another
# package has added methods for; "none" for no container. A plain vector is
# never taken for one. The memory is cleared whenever a package registers
# methods for folvex().
container_kind <- function(x) {
  if (!is.object(x)) return("none")
  methods_now <- length(container_memory$table)
  if (!identical(container_memory$n_methods, methods_now)) {
    rm(list = ls(container_memory$classes, all.names = TRUE),
       envir = container_memory$classes)
    container_memory$n_methods <- methods_now
    container_memory$last_class <- NULL
  }
  cl <- class(x)
  if (identical(cl, container_memory$last_class)) return(container_memory$last_kind)
  key <- paste(c(cl, attr(cl, "package")), collapse = "\r")
  kind <- container_memory$classes[[key]]
  if (is.null(kind)) {
    kind <- class_kind(x)
    assign(key, kind, envir = container_memory$classes)
  }
  container_memory$last_class <- cl
  container_memory$last_kind <- kind
  kind
}

container_memory <- new.env(parent = emptyenv())
container_memory$classes <- new.env(parent = emptyenv())
# the methods registered for folvex(): read when first needed
delayedAssign("table", get(".__S3MethodsTable__.", envir = topenv()),
              assign.env = container_memory)

class_kind <- function(x) {
  classes <- if (isS4(x)) methods::is(x) else class(x)
  for (cl in classes) {
    method <- utils::getS3method("folvex", cl, optional = TRUE)
    if (identical(method, folvex.SummarizedExperiment)) return("metadata")
    if (identical(method, folvex.Seurat)) return("misc")
    if (!is.null(method)) return("methods")
  }
  "none"
}

# Whether x is of a class that has a folvex() method other than the default
# one: a class of this package's or one that another package has added.
known_container <- function(x) container_kind(x) != "none"

# What a container holds: for the record and for the log, every copy
# stored (none, one, or one per input as cbind() leaves them; an empty log
# counts as none) and the name they are stored under. This package's
# classes are read from their slot directly, others through their methods.
held_copies <- function(x, kind = container_kind(x)) {
  if (kind != "metadata" && kind != "misc") {
    part <- function(name, empty) {
      copies <- tryCatch(list(provenance_getters[[name]](x)),
                         tolvane_duplicates = function(e) e$copies)
      stored_copies(copies, empty, name)
    }
    return(list(record = part("folvex", NULL), log = part("processing_log", list())))
  }
  store <- attr(x, kind, exact = TRUE)
  at <- names(store)
  list(record = stored_copies(store[at == "folvex"], NULL, "folvex"),
       log = stored_copies(store[at == "processing_log"], list(), "processing_log"))
}

# The copies that are not `empty`, as a plain list.
stored_copies <- function(copies, empty, name) {
  if (is.null(copies)) copies <- list()
  names(copies) <- NULL
  if (length(copies) != 1L || identical(copies[[1L]], empty)) {
    copies <- copies[!vapply(copies, identical, NA, empty)]
  }
  list(copies = copies, name = name)
}

provenance_getters <- list(folvex = folvex, processing_log = processing_log)

stored_provenance <- function(x, arg) {
  kind <- container_kind(x)
  if (kind == "none") unsupported_container(x, arg)
  held_copies(x, kind)
}

# The record and log of a container that must hold one record: `arg` names
# it in the errors.
source_provenance <- function(x, arg) {
  held <- stored_provenance(x, arg)
  for (part in held) {
    if (length(part$copies) > 1L) stop_duplicates(arg, part$name, part$copies)
  }
  if (!length(held$record$copies)) {
    abort("record", sprintf("`%s` holds no folvex record", arg),
          data = list(arg = arg))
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
    out <- c(out, sprintf("a processing log of %s",
                          count_of(n, "entry", "entries")))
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
#' SingleCellExperiment's `metadata()`. `transfer_provenance()` brings both
#' across from the original object to the converted one and logs the
#' conversion: the log of `from` followed by one entry, `"convert"`, with
#' the counts of `to` and the two classes in its params (`from` and `to`,
#' e.g. `"Seurat"` and `"SingleCellExperiment"`).
#'
#' Without `object_id` the converted object keeps the record of `from`
#' unchanged: it stands in for the original, as after a change of format.
#' With `object_id` it becomes a dataset of its own, derived from `from`,
#' with a record that [derive_folvex()] makes from the record of `from`;
#' give one to a copy that will be saved beside the original, so that no two
#' saved datasets share an id.
#'
#' @param from The object that holds the record and log: a container (see
#'   [folvex()]) with a record.
#' @param to The object to copy them to: a container.
#' @param object_id `NULL` (the default) to keep the record of `from`, or
#'   the converted object's own identifier: a single string, neither the id
#'   of `from` nor one in its `lineage`.
#' @param rds_self The converted object's RDS location, with `object_id`.
#' @param ... With `object_id`: `date`, `notes`, `extra_keys`,
#'   `extra_values` and `inherit_extras` of the derived record, as in
#'   [derive_folvex()] (`inherit_extras = TRUE` keeps the extra fields of
#'   `from`; the default, `FALSE`, leaves them out).
#' @param overwrite Whether a record or a non-empty log already in `to`,
#'   other than those of `from` (which a subset keeps), may be replaced:
#'   `TRUE` or `FALSE`. When `FALSE`, such a `to` is an error. Give it by
#'   name.
#'
#' @return `to`, holding the record (or the derived record) and the log of
#'   `from`, with the conversion logged.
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
#'   same <- transfer_provenance(pbmc, copy)
#'   print(folvex(same)$object_id)
#'   print(log_table(same))
#'   # a copy with an identity of its own
#'   own <- transfer_provenance(pbmc, copy, "pbmc_small_copy")
#'   print(folvex(own)[c("object_id", "parent_id")])
#' }
transfer_provenance <- function(from, to, object_id = NULL,
                                rds_self = NA_character_, ...,
                                overwrite = FALSE) {
  check_flag(overwrite, "overwrite")
  if (!is.null(object_id) && !(is.character(object_id) &&
                                length(object_id) == 1L && !is.na(object_id))) {
    # the third argument used to be `overwrite`
    flag <- is.logical(object_id) && length(object_id) == 1L && !is.na(object_id)
    stop_arg("object_id", paste0("NULL or a single string other than NA",
                                 if (flag) " (give `overwrite` by name)"),
             object_id)
  }
  dots <- list(...)
  check_dots(dots, passed_arguments(derive_folvex, 3L))
  if (is.null(object_id) && (length(dots) || !missing(rds_self))) {
    given <- c(if (!missing(rds_self)) "rds_self", names(dots))
    abort("argument", sprintf(paste0(
      "%s describe%s a new record and need%s `object_id`"),
      paste0("`", given, "`", collapse = ", "),
      if (length(given) == 1L) "s" else "",
      if (length(given) == 1L) "s" else ""),
      data = list(arg = "object_id"))
  }
  source <- source_provenance(from, "from")
  # copies of the record and log of `from` itself (a subset keeps them) are
  # replaced: nothing is lost
  held <- describe_held(stored_provenance(to, "to"),
                        list(record = list(source$record),
                             log = list(source$log)))
  if (!overwrite && nzchar(held)) {
    abort("argument", sprintf(paste0(
      "`to` already holds %s; pass `overwrite = TRUE` to replace them"), held),
      data = list(arg = "to"))
  }
  record <- if (is.null(object_id)) {
    source$record
  } else {
    do.call(derive_record, c(list(source$record, "folvex(from)", object_id,
                                  rds_self), dots))
  }
  counts <- object_counts(to)
  entry <- build_log_entry("convert", counts[["n_cells"]], counts[["n_genes"]],
                           list(from = class(from)[[1L]], to = class(to)[[1L]]))
  log <- append_log_entry(source$log, entry)
  folvex(to) <- record
  processing_log(to) <- log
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
#' A merge keeps every standard field and every extra field on which all
#' parents agree (`date` included) and holds `NA` where they differ.
#'
#' **Where each cell came from.** The cells' metadata (`colData()` of a
#' SummarizedExperiment, `meta.data` of a Seurat object) gets a column,
#' `folvex_source` unless `source_column` names another, holding for each
#' cell the `object_id` of the input it came from. Cells are matched to
#' inputs by this rule:
#' * by position, when `x` has as many cells as the inputs together and
#'   holds, in order, each input's cells, all under their own names or all
#'   under their names with one prefix or suffix joined by `_` (as
#'   `merge()` renames an input's cells given `add.cell.ids`, or numbers
#'   them `_1`, `_2`, ... by the input's place when names clash), or when
#'   `x` has no cell names: the first cells come from the first input, and
#'   so on, as `cbind()` and `merge()` place them;
#' * otherwise by name, as after a subset or a reordering of the combined
#'   object: each cell comes from the one input that has a cell of its
#'   name; a name that no input has is read as an input's cell name with
#'   that input's prefix or suffix (`A_` or `_1`, say), an affix being an
#'   input's when every cell that carries it is found in that input alone
#'   (or, the number `k` as suffix, in the `k`-th input), or when the other
#'   affixes leave that input alone, or, when several inputs have all its
#'   names, when its cells have the cells' metadata of one of them alone.
#'   So inputs that share cell names, made unique by prefixes, are told
#'   apart by name however the cells are ordered. Where `x` holds the
#'   inputs' cells in order under names that `merge()` made, a cell that
#'   its name cannot place is placed by position.
#'
#' A cell whose name no input has, or more than one input has, gets `NA`,
#' as does every cell of an input without a record, which is also named in
#' a warning. Such an input is left out of the merged record's parents and
#' of the log entry, and the merged record then keeps no field from the
#' others, since what its cells share with them is not known.
#'
#' **A merge of merges.** When `x` already has a column of that name (the
#' origins that an earlier merge recorded, which `merge()` and `cbind()`
#' carry over from inputs that are parts of a merged dataset), that column
#' is kept, renamed to the name followed by `_` and the first number from 1
#' not taken: the origins of successive merges are `folvex_source_1`,
#' `folvex_source_2`, ..., oldest first, and `folvex_source` holds the
#' latest. Only the cells' metadata changes; no assay data is copied.
#'
#' The copies of the inputs' records and logs that `cbind()` leaves in `x`
#' are replaced. Any other record, or a non-empty log, already in `x` is an
#' error unless `overwrite = TRUE`. So is an `x` that holds the record of one
#' input alone and has just that input's cells: one of the inputs itself
#' rather than their combination.
#'
#' @param x The combined object: a container (see [folvex()]).
#' @param inputs The objects it was combined from, in the order given to
#'   `merge()` or `cbind()`: a list of two or more containers, at least one
#'   with a record.
#' @param object_id,rds_self The combined object's identifier and RDS
#'   location: single strings.
#' @param ... `date`, `notes`, `extra_keys`, `extra_values` and
#'   `inherit_extras` of the merged record, as in [merge_folvex()]:
#'   `inherit_extras = TRUE`, the default, keeps the extra fields that every
#'   input's record holds (with `NA` where their values differ), and `FALSE`
#'   leaves them out.
#' @param overwrite Whether a record or log of `x` other than the inputs'
#'   copies may be replaced: `TRUE` or `FALSE`.
#' @param source_column The name of the column of the cells' metadata that
#'   gets each cell's origin: a single string, `"folvex_source"` by default.
#'
#' @return `x`, holding the merged record, its log and each cell's origin.
#' @seealso [merge_folvex()], [folvex_parents()], [transfer_provenance()]
#' @export
#' @examples
#' if (requireNamespace("SeuratObject", quietly = TRUE)) {
#'   pbmc <- SeuratObject::pbmc_small
#'   # two samples: the first and the last 40 cells
#'   a <- pbmc[, 1:40]
#'   b <- pbmc[, 41:80]
#'   folvex(a) <- build_folvex("pbmc_a", "pbmc_a.rds", species = "human",
#'     condition = "control", extra_keys = "chemistry",
#'     extra_values = "10x v1")
#'   folvex(b) <- build_folvex("pbmc_b", "pbmc_b.rds", species = "human",
#'     condition = "stimulated", extra_keys = "chemistry",
#'     extra_values = "10x v1")
#'   processing_log(a) <- append_log_entry(list(),
#'     build_log_entry("filter", 40, 230, list(min_genes = 10)))
#'   both <- merge(a, b, add.cell.ids = c("A", "B"))
#'   # merge() keeps neither record (cbind() of SingleCellExperiments keeps
#'   # both, and the log of each)
#'   print(folvex(both))
#'   both <- merge_provenance(both, list(a, b), "pbmc_ab", "pbmc_ab.rds")
#'   str(folvex(both)[c("species", "condition", "chemistry", "parent_ids",
#'     "lineage")])
#'   print(table(both$folvex_source))
#'   entry <- processing_log(both)[[1]]
#'   print(entry[c("step", "n_cells", "n_genes")])
#'   str(entry$params$inputs, max.level = 2)
#' }
merge_provenance <- function(x, inputs, object_id, rds_self = NA_character_,
                             ..., overwrite = FALSE,
                             source_column = "folvex_source") {
  combine_provenance(x, inputs, object_id, rds_self, list(...),
                     overwrite = overwrite, source_column = source_column)
}

# merge_provenance(), with `x_arg` and `input_args` naming the combined
# object and each input in the messages (logged() gives the call and the
# caller's variables), and the entry's `step` and the call's own `params`,
# which go before the inputs' logs.
combine_provenance <- function(x, inputs, object_id, rds_self, dots,
                               overwrite = FALSE,
                               source_column = "folvex_source",
                               x_arg = "x", input_args = NULL,
                               step = "merge", params = list()) {
  check_flag(overwrite, "overwrite")
  check_string(source_column, "source_column", na = FALSE)
  if (!nzchar(source_column)) {
    stop_arg("source_column", "a non-empty string", source_column)
  }
  held <- stored_provenance(x, x_arg)
  if (!is.list(inputs) || is.object(inputs) || length(inputs) < 2L) {
    stop_arg("inputs", "a list of two or more containers", inputs)
  }
  check_dots(dots, passed_arguments(merge_folvex, 3L))
  args <- input_args %||% sprintf("inputs[[%d]]", seq_along(inputs))
  sources <- lapply(seq_along(inputs), function(i) {
    input_provenance(inputs[[i]], args[[i]])
  })
  records <- lapply(sources, `[[`, "record")
  logs <- lapply(sources, `[[`, "log")
  recorded <- !vapply(records, is.null, NA)
  if (!any(recorded)) {
    abort("record", "none of `inputs` holds a folvex record: there is no ",
          "provenance to merge", data = list(arg = "inputs"))
  }
  record <- do.call(merge_records, c(
    list(records[recorded], "inputs", object_id, rds_self), dots,
    list(complete = all(recorded), positions = which(recorded))))
  n_cells <- vapply(inputs, function(input) object_counts(input)[["n_cells"]], 0L)
  counts <- object_counts(x)
  check_not_an_input(x, inputs, held, records, n_cells, counts[["n_cells"]],
                     args, x_arg)
  if (!overwrite) check_nothing_else(held, records[recorded], logs, x_arg)
  ids <- vapply(records, function(r) if (is.null(r)) NA_character_ else r$object_id, "")
  origins <- cell_origins(x, inputs, ids, n_cells)
  warn_merge_gaps(x, x_arg, args[!recorded], n_cells[!recorded])
  own <- params[!names(params) %in% params_meta_name]
  entry <- build_log_entry(step, counts[["n_cells"]], counts[["n_genes"]], c(
    own, list(inputs = stats::setNames(logs[recorded], ids[recorded])),
    params[names(params) %in% params_meta_name]))
  folvex(x) <- record
  processing_log(x) <- append_log_entry(list(), entry)
  if (has_cell_metadata(x)) {
    x <- keep_earlier_origins(x, source_column)
    x <- set_cell_column(x, source_column, origins)
  }
  x
}

# Refuses an `x` that holds a record or log other than the inputs'.
check_nothing_else <- function(held, records, logs, x_arg) {
  other <- describe_held(held, list(record = records, log = logs))
  if (nzchar(other)) {
    abort("argument", sprintf(paste0(
      "`%s` already holds %s, not from `inputs`; pass `overwrite = TRUE` ",
      "to replace them"), x_arg, other), data = list(arg = "x"))
  }
}

# The warnings of a merge that leaves out some provenance: inputs without
# a record (`args`, with their numbers of cells), and an `x` whose cells'
# metadata cannot be written.
warn_merge_gaps <- function(x, x_arg, args, n_cells) {
  for (i in seq_along(args)) {
    warning(sprintf(paste0(
      "`%s` holds no folvex record: its %s get NA as their origin, and the ",
      "merged record does not name it as a parent"), args[[i]],
      count_of(n_cells[[i]], "cell")), call. = FALSE)
  }
  if (!has_cell_metadata(x)) {
    warning(sprintf(paste0(
      "`%s` is %s, whose cells' metadata this package cannot write: the ",
      "cells' origins are not recorded"), x_arg, describe_value(x)),
      call. = FALSE)
  }
}

# x with the column `name` of its cells' metadata, when it has one (the
# origins that an earlier merge recorded, which merge() and cbind() carry
# over from the inputs), renamed to `name` followed by "_" and the first
# number from 1 not taken: the origins of successive merges are then
# `name_1`, `name_2`, ... oldest first, and `name` holds the latest.
keep_earlier_origins <- function(x, name) {
  columns <- cell_columns(x)
  if (!name %in% columns) return(x)
  k <- 1L
  while (paste0(name, "_", k) %in% columns) k <- k + 1L
  slot_name <- if (methods::is(x, "Seurat")) "meta.data" else "colData"
  cells <- methods::slot(x, slot_name)
  names(cells)[names(cells) == name] <- paste0(name, "_", k)
  methods::slot(x, slot_name, check = FALSE) <- cells
  x
}

# The record (NULL when there is none) and log of one input of a merge.
input_provenance <- function(x, arg) {
  held <- stored_provenance(x, arg)
  if (!length(held$record$copies)) {
    # a log without a record (log_step() needs none) is still the input's,
    # and cbind() leaves a copy of it in the combined object
    if (length(held$log$copies) > 1L) {
      stop_duplicates(arg, held$log$name, held$log$copies)
    }
    return(list(record = NULL, log = if (length(held$log$copies)) {
      held$log$copies[[1L]]
    } else list()))
  }
  source_provenance(x, arg)
}

# A merge given one of its inputs as `x`: x holds that input's record alone
# and has just its cells (the same number, under the same names or names
# made from them, where both have names), fewer than the inputs have
# together.
check_not_an_input <- function(x, inputs, held, records, n_cells, n_x, args,
                               x_arg = "x") {
  if (length(held$record$copies) != 1L) return(invisible())
  own <- held$record$copies[[1L]]
  same_cells <- function(input) {
    names_x <- cell_names(x)
    names_in <- cell_names(input)
    is.null(names_x) || is.null(names_in) || identical(names_x, names_in) ||
      !is.null(input_affix(names_x, names_in))
  }
  for (i in seq_along(records)) {
    if (!is.null(records[[i]]) && identical(own, records[[i]]) &&
        n_cells[[i]] == n_x && sum(n_cells) != n_x &&
        same_cells(inputs[[i]])) {
      abort("argument", sprintf(paste0(
        "`%s` holds the record of `%s` (%s) alone and has its %s, not the %d ",
        "of `inputs` together: pass the combined object, the result of ",
        "merge() or cbind() of `inputs`"), x_arg, args[[i]],
        encodeString(own$object_id, quote = "\""), count_of(n_x, "cell"),
        sum(n_cells)), data = list(arg = "x"))
    }
  }
  invisible()
}

# The object_id of the input that each cell of x came from, by the rule of
# ?merge_provenance: by position when x's cells are the inputs' cells in
# order, under their names or under names that merge() made from them;
# otherwise by name. `ids` holds each input's id (NA for one without a
# record), `n_cells` its cell count.
cell_origins <- function(x, inputs, ids, n_cells) {
  names_x <- cell_names(x)
  n_x <- object_counts(x)[["n_cells"]]
  names_in <- lapply(inputs, cell_names)
  in_order <- n_x == sum(n_cells) &&
    (is.null(names_x) || in_input_order(names_x, names_in, n_cells))
  # in order, the place tells where each cell came from unless the inputs
  # share names that an affix may have been swapped between
  if (in_order && (is.null(names_x) || !shared_names(names_in))) {
    return(rep(ids, n_cells))
  }
  if (is.null(names_x)) return(rep(NA_character_, n_x))
  # cells told apart by their metadata when names cannot tell
  same_cells <- function(at_x, input, names) {
    cells_agree(x, at_x, inputs[[input]], match(names, names_in[[input]]))
  }
  by_name <- origin_by_name(names_x, names_in, same_cells)
  if (in_order) {
    # names renamed by merge(), in order: what the names do not tell, the
    # place does
    unknown <- is.na(by_name)
    by_name[unknown] <- rep(seq_along(inputs), n_cells)[unknown]
  }
  ids[by_name]
}

# Whether two inputs have a cell name in common.
shared_names <- function(names_in) {
  key <- unlist(lapply(names_in, unique), use.names = FALSE)
  anyDuplicated(key[!is.na(key)]) > 0L
}

# Whether the cells `at_x` of x have the metadata of the cells `at_input`
# of `input`, in every column they share (a factor as its labels, so that
# one whose levels merge() widened still agrees).
cells_agree <- function(x, at_x, input, at_input) {
  if (!has_cell_metadata(x) || !has_cell_metadata(input) || anyNA(at_input)) {
    return(FALSE)
  }
  meta_x <- cell_table(x)
  meta_in <- cell_table(input)
  shared <- intersect(names(meta_x), names(meta_in))
  if (!length(shared)) return(FALSE)
  plain <- function(v) if (is.factor(v)) as.character(v) else as.vector(v)
  all(vapply(shared, function(column) {
    identical(plain(meta_x[[column]][at_x]), plain(meta_in[[column]][at_input]))
  }, NA))
}

cell_table <- function(x) {
  methods::slot(x, if (methods::is(x, "Seurat")) "meta.data" else "colData")
}

# Whether the names of x are, in order, each input's cell names (an input
# without names matches any), every cell of an input under its own name or
# all of them under one affix, as merge() renames an input's cells: a
# prefix (add.cell.ids) or a suffix joined by "_", a number as suffix being
# the input's place (merge() makes names unique so).
in_input_order <- function(names_x, names_in, n_cells) {
  end <- cumsum(n_cells)
  for (i in seq_along(names_in)) {
    original <- names_in[[i]]
    if (is.null(original) || !n_cells[[i]]) next
    renamed <- names_x[seq.int(end[[i]] - n_cells[[i]] + 1L, end[[i]])]
    same <- !is.na(renamed) & renamed == original
    if (all(same)) next
    affix <- input_affix(renamed, original)
    if (is.null(affix) || affix$side == "suffix" &&
        grepl("^[0-9]+$", affix$affix) && affix$affix != as.character(i)) {
      return(FALSE)
    }
  }
  TRUE
}

# The one affix that every name in `renamed` adds to the name at the same
# place in `original`: a list of `side` ("prefix" or "suffix") and `affix`,
# or NULL when there is none.
input_affix <- function(renamed, original) {
  if (anyNA(renamed) || anyNA(original)) return(NULL)
  extra <- nchar(renamed) - nchar(original) - 1L
  if (any(extra < 1L)) return(NULL)
  prefix <- substr(renamed, 1L, extra)
  if (all(prefix == prefix[[1L]]) &&
      all(renamed == paste0(prefix[[1L]], "_", original))) {
    return(list(side = "prefix", affix = prefix[[1L]]))
  }
  suffix <- substring(renamed, nchar(original) + 2L)
  if (all(suffix == suffix[[1L]]) &&
      all(renamed == paste0(original, "_", suffix[[1L]]))) {
    return(list(side = "suffix", affix = suffix[[1L]]))
  }
  NULL
}

# The input that each name of x belongs to, by name (NA for none): the one
# input that has a cell of that name, or else of that name without a
# prefix or suffix joined by "_", where the affix is known to be that
# input's. An affix is an input's when the cells that carry it are all
# found in that input alone, or, a number k as suffix, in the k-th; an
# input that the other affixes leave alone takes the last one left, and
# where several inputs still hold every name, the one whose cells' metadata
# those cells have (`same_cells(at_x, input, names)`). Cells that several
# inputs have, with nothing to tell them apart, get NA.
origin_by_name <- function(names_x, names_in, same_cells = NULL) {
  key <- unlist(names_in, use.names = FALSE)
  owner <- rep(seq_along(names_in), lengths(names_in))
  # the inputs that hold each name, as a bit set (several inputs: NA)
  held <- !is.na(key)
  key <- key[held]
  owner <- owner[held]
  first <- match(key, key)
  shared <- unique(key[owner != owner[first]])
  at <- match(names_x, key)
  origin <- owner[at]
  origin[names_x %in% shared | is.na(names_x)] <- NA_integer_
  rest <- which(is.na(at) & !is.na(names_x) & grepl("_", names_x, fixed = TRUE))
  if (!length(rest)) return(origin)
  parts <- split_affixes(names_x[rest], unique(key))
  found <- !is.na(parts$barcode)
  rest <- rest[found]
  parts <- parts[found, , drop = FALSE]
  if (!length(rest)) return(origin)
  label <- paste(parts$side, parts$affix, sep = "\r")
  affixes <- unique(label)
  candidates <- affix_candidates(affixes, label, parts$barcode, names_in)
  # several inputs hold every cell name of an affix: the one whose cells'
  # metadata they have
  for (k in which(lengths(candidates) > 1L)) {
    if (is.null(same_cells)) break
    mine <- rest[label == affixes[[k]]]
    codes <- parts$barcode[label == affixes[[k]]]
    fits <- Filter(function(i) same_cells(mine, i, codes), candidates[[k]])
    if (length(fits) == 1L) candidates[[k]] <- fits
  }
  input <- settled_inputs(candidates)
  origin[rest] <- input[match(label, affixes)]
  origin
}

# For each affix ("side\raffix"), the inputs that hold every one of its
# cells' barcodes; of those, the one its number names (a suffix "_2": the
# second input), when it is one.
affix_candidates <- function(affixes, label, barcodes, names_in) {
  holders <- lapply(names_in, function(v) unique(v[!is.na(v)]))
  lapply(affixes, function(a) {
    codes <- unique(barcodes[label == a])
    fits <- which(vapply(holders, function(h) all(codes %in% h), NA))
    side_affix <- strsplit(a, "\r", fixed = TRUE)[[1L]]
    numbered <- if (side_affix[[1L]] == "suffix" && grepl("^[0-9]+$", side_affix[[2L]])) {
      as.integer(side_affix[[2L]])
    }
    if (length(numbered) && numbered %in% fits) numbered else fits
  })
}

# The input of each affix once an input claimed by an affix that names it
# alone is taken as no other's; NA where several are left.
settled_inputs <- function(candidates) {
  repeat {
    settled <- lengths(candidates) == 1L
    claimed <- unlist(candidates[settled])
    changed <- FALSE
    for (k in which(!settled)) {
      left <- setdiff(candidates[[k]], claimed)
      if (length(left) < length(candidates[[k]]) && length(left)) {
        candidates[[k]] <- left
        changed <- TRUE
      }
    }
    if (!changed) break
  }
  vapply(candidates, function(v) if (length(v) == 1L) v else NA_integer_, 0L)
}

# Names split into an affix and a cell name of `known`, joined by "_": the
# first prefix (from the left) that leaves a known name, else the first
# suffix (from the right); NA where none does. A data frame of `side`,
# `affix` and `barcode`.
split_affixes <- function(names, known) {
  n <- length(names)
  side <- affix <- barcode <- rep(NA_character_, n)
  # the usual case at once: a prefix without "_" of its own
  first <- regexpr("_", names, fixed = TRUE)
  tail <- substring(names, first + 1L)
  easy <- first > 1L & nzchar(tail) & tail %in% known
  side[easy] <- "prefix"
  affix[easy] <- substr(names[easy], 1L, first[easy] - 1L)
  barcode[easy] <- tail[easy]
  if (all(easy)) {
    return(data.frame(side = side, affix = affix, barcode = barcode,
                      stringsAsFactors = FALSE))
  }
  cuts <- rep(list(-1L), n)
  cuts[!easy] <- gregexpr("_", names[!easy], fixed = TRUE)
  which_name <- rep(seq_len(n), lengths(cuts))
  at <- unlist(cuts, use.names = FALSE)
  keep <- at > 0L
  which_name <- which_name[keep]
  at <- at[keep]
  whole <- names[which_name]
  tail <- substring(whole, at + 1L)
  head <- substr(whole, 1L, at - 1L)
  # the first fitting cut of each name from the left, then from the right
  pick <- function(fits, from_left) {
    o <- order(which_name, if (from_left) at else -at)
    o <- o[fits[o]]
    o[!duplicated(which_name[o])]
  }
  fits <- at > 1L & nzchar(tail) & tail %in% known
  k <- pick(fits, TRUE)
  side[which_name[k]] <- "prefix"
  affix[which_name[k]] <- head[k]
  barcode[which_name[k]] <- tail[k]
  fits <- nzchar(head) & nzchar(tail) & head %in% known &
    is.na(side[which_name])
  k <- pick(fits, FALSE)
  side[which_name[k]] <- "suffix"
  affix[which_name[k]] <- tail[k]
  barcode[which_name[k]] <- head[k]
  data.frame(side = side, affix = affix, barcode = barcode,
             stringsAsFactors = FALSE)
}

# The cells' names and metadata columns of a container: the meta.data of a
# Seurat object, the colData of a SummarizedExperiment.
cell_names <- function(x) {
  if (methods::is(x, "Seurat")) {
    rownames(methods::slot(x, "meta.data"))
  } else if (methods::is(x, "SummarizedExperiment")) {
    rownames(methods::slot(x, "colData"))
  } else {
    colnames(x)
  }
}

has_cell_metadata <- function(x) {
  methods::is(x, "Seurat") || methods::is(x, "SummarizedExperiment")
}

cell_columns <- function(x) {
  if (methods::is(x, "Seurat")) {
    names(methods::slot(x, "meta.data"))
  } else {
    names(methods::slot(x, "colData"))
  }
}

# x with the column `name` of its cells' metadata set to `value`. The slot
# is written directly: `colData<-` copies every assay of a
# SummarizedExperiment, and adding a column changes neither the cells nor
# their names, which is all that the classes' validity asks about.
set_cell_column <- function(x, name, value) {
  slot_name <- if (methods::is(x, "Seurat")) "meta.data" else "colData"
  cells <- methods::slot(x, slot_name)
  cells[[name]] <- value
  methods::slot(x, slot_name, check = FALSE) <- cells
  x
}
