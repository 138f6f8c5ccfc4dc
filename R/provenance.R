#' The provenance of an object, on one screen
#'
#' Summarises what is known of a dataset object for the console: its
#' identity (id, RDS file, creation time, date), the sample it comes from,
#' project and researcher, notes, its lineage, its parents (every parent of
#' a merged object, see [folvex_parents()]) and its children, its extra
#' fields, any problems that [folvex_problems()] and [log_problems()] find,
#' and the last steps of its processing log as [log_table()] lays them out.
#'
#' The lineage is shown as the stages that lead to the record, oldest first,
#' joined by `>`; the inputs of a merge are in parentheses, joined by `+`,
#' as `(pbmc_s1 + pbmc_s2) > pbmc_merged > (pbmc_g1 + pbmc_g2)` (see
#' `lineage_parents` in [merge_folvex()]). A merge in the log is one step,
#' each input shown by its id with its count of steps and its last step;
#' [log_table()] with `input` shows an input's log whole.
#'
#' @param x A folvex record, a processing log, or a container holding them
#'   (a SingleCellExperiment or other SummarizedExperiment, or a Seurat
#'   object; see [folvex()]).
#' @param n The number of last steps of the log to show, a whole number
#'   from 0 up (`Inf` for all); the earlier ones are counted.
#' @param width The width of the summary, in characters (at most 100). Every
#'   line fits within it: long values, and the parameters of the log's steps,
#'   go on over the following lines, broken at spaces or after the separators
#'   of ids and paths (`_`, `.`, `/`). A word with no place to break is never
#'   cut: it is shown whole, past the width.
#' @param ... Ignored.
#'
#' @return An object of class `tolvane_provenance`: a list holding the
#'   `record` (`NULL` when there is none) and the `log` as they are, without
#'   copying them. Printing it shows the summary; `format()` gives its lines.
#' @seealso [log_table()], [folvex_parents()]
#' @export
#' @examples
#' parent <- build_folvex("pbmc_small", "pbmc_small.rds", species = "human",
#'   tissue = "blood", project = "PBMC atlas", researcher = "A. Lovelace")
#' rec <- derive_folvex(parent, "pbmc_small_c1", "pbmc_small_c1.rds",
#'   date = Sys.Date(), notes = "cluster 1 only",
#'   extra_keys = "batch", extra_values = "B1")
#' log <- log_step(NULL, "load", n_cells = 80, n_genes = 230)
#' log <- log_step(log, "qc_filter", list(min_genes = 50), 78, 230)
#' log <- log_step(log, "subset_cluster", list(cluster = 1), 25, 230)
#' provenance(rec)
#' provenance(log)
#'
#' if (requireNamespace("SeuratObject", quietly = TRUE)) {
#'   pbmc <- SeuratObject::pbmc_small
#'   folvex(pbmc) <- rec
#'   processing_log(pbmc) <- log
#'   p <- provenance(pbmc)
#'   p
#'   format(p)[1:3]
#' }
provenance <- function(x) {
  if (is.list(x) && !is.object(x)) {
    if (validate_folvex(x)) {
      parts <- list(record = x, log = NULL)
    } else if (!is.null(names(x)) && any(names(x) %in% folvex_field_names())) {
      abort("argument", sprintf(
        "`x` is neither a processing log nor a folvex record: %s",
        describe_non_record(x)), data = list(arg = "x"))
    } else {
      parts <- list(record = NULL, log = x)
    }
  } else if (is.null(x) || is.data.frame(x) || !is.object(x)) {
    stop_arg("x", "a folvex record, a processing log or a container holding them", x)
  } else {
    parts <- list(record = folvex(x), log = processing_log(x))
  }
  structure(parts, class = "tolvane_provenance")
}

#' @rdname provenance
#' @export
print.tolvane_provenance <- function(x, n = 10L, ...) {
  cat(format(x, n = n, ...), sep = "\n")
  invisible(x)
}

#' @rdname provenance
#' @export
format.tolvane_provenance <- function(x, n = 10L, width = getOption("width", 80L), ...) {
  n <- check_shown_count(n, "n")
  width <- min(check_width(width), 100L)
  rec <- x$record
  log <- x$log
  id <- if (is.list(rec)) shown_value(rec[["object_id"]]) else NULL
  title <- if (is.null(id)) "Provenance" else sprintf("Provenance of %s", id)
  lines <- if (text_width(title) + 6L <= width) {
    as.character(cli::rule(left = cli::style_bold(title), width = width))
  } else {
    c(cli::style_bold(wrap_line(title, width)), strrep(cli::symbol$line, width))
  }
  record <- if (is.null(rec)) section("Record", cli::col_grey("none")) else record_lines(rec, width)
  # what is longer than the width goes on under its section's label; the
  # log's table is laid out within the width already
  c(lines, wrap_lines(record, width, 10L), if (!is.null(log)) log_lines(log, n, width))
}

# A labelled block: the label in a column of its own, then the lines.
section <- function(label, text) {
  if (length(text) == 0L) return(character())
  pad <- strrep(" ", 10L)
  c(paste0(cli::style_bold(formatC(label, width = -10L)), text[[1L]]),
    if (length(text) > 1L) paste0(pad, text[-1L]))
}

# A field's value as display text: NULL when it is missing or NA, so that
# unknown fields can be left out.
shown_value <- function(v) {
  if (is.null(v) || length(v) == 0L) return(NULL)
  if (is.atomic(v) && length(v) == 1L && is.na(v)) return(NULL)
  if (is.character(v) && length(v) == 1L) return(clean_text(v))
  if (is.atomic(v) && !is.object(v)) {
    v <- clean_text(as.character(v))
    if (length(v) > 4L) v <- c(v[1:4], sprintf("... (%d in all)", length(v)))
    return(paste(v, collapse = ", "))
  }
  sprintf("<%s>", class(v)[[1L]])
}

# An id with its RDS location, when it has one.
with_file <- function(id, rds) {
  id <- ifelse(is.na(id), "NA", clean_text(id))
  rds <- clean_text(rds)
  ifelse(is.na(rds) | !nzchar(rds), id,
         paste0(id, cli::col_grey(paste0("  (", rds, ")"))))
}

# The record's sections, each value shown as text and wrapped within
# `width` less the labels' column.
record_lines <- function(rec, width) {
  value <- function(f) shown_value(rec[[f]])
  width <- width - 10L
  when <- c(if (!is.null(value("created"))) paste("created", value("created")),
            if (!is.null(value("date"))) paste("date", value("date")))
  project <- c(value("project"),
               if (!is.null(value("researcher"))) paste("researcher", value("researcher")))
  c(section("Identity", c(with_file(value("object_id") %||% "NA", value("rds_self") %||% NA),
                          if (length(when)) paste(when, collapse = "; "))),
    section("Sample", record_sample_text(rec, width)),
    section("Project", if (length(project)) paste(project, collapse = "; ")),
    section("Notes", if (!is.null(value("notes"))) wrap_line(value("notes"), width)),
    section("Lineage", if (is.character(rec[["lineage"]]) && length(rec[["lineage"]])) {
      lineage_text(rec, width)
    } else cli::col_grey("none: a root object")),
    section("Parents", parents_text(rec)),
    section("Children", children_text(rec, width)),
    section("Extra", record_extra_text(rec, width)),
    record_problems_lines(rec))
}

# The sample's fields that are known, and those that are not.
record_sample_text <- function(rec, width) {
  fields <- record_fields$name[record_fields$group == "sample"]
  known <- Filter(Negate(is.null), lapply(stats::setNames(nm = fields), function(f) {
    shown_value(rec[[f]])
  }))
  unknown <- setdiff(fields, names(known))
  c(if (length(known)) pack_items(paste(names(known), unlist(known)), width, ", "),
    if (length(unknown)) cli::col_grey(paste("not recorded:", paste(unknown, collapse = ", "))))
}

# Every parent with its location; "none" for a root.
parents_text <- function(rec) {
  parents <- tryCatch(folvex_parents(rec), error = function(e) NULL)
  if (!is.data.frame(parents) || nrow(parents) == 0L) return(cli::col_grey("none"))
  text <- with_file(parents$parent_id, parents$rds_parent)
  if (nrow(parents) > 1L) text <- c(cli::col_grey(sprintf("%d, merged:", nrow(parents))), text)
  cap_lines(text, 6L)
}

# The children, by id (a dozen at most) or with their locations.
children_text <- function(rec, width) {
  children <- rec[["children"]]
  if (!is.character(children) || !length(children)) return(cli::col_grey("none"))
  rds <- as.character(rec[["rds_children"]])
  length(rds) <- length(children)
  if (!all(is.na(rds) | !nzchar(rds))) return(cap_lines(with_file(children, rds), 6L))
  ids <- ifelse(is.na(children), "NA", clean_text(children))
  if (length(ids) > 12L) ids <- c(ids[1:11], sprintf("and %d more", length(ids) - 11L))
  pack_items(ids, width, ", ")
}

# The fields beyond the standard ones, "name = value".
record_extra_text <- function(rec, width) {
  extra <- rec[!names(rec) %in% c(folvex_field_names(), record_merge_fields$name,
                                  lineage_shape_field)]
  if (!length(extra)) return(character())
  shown <- vapply(extra, function(v) shown_value(v) %||% "NA", "", USE.NAMES = FALSE)
  pack_items(paste0(clean_text(names(extra)), " = ", shown), width, ", ")
}

# What folvex_problems() finds, the first few of it.
record_problems_lines <- function(rec) {
  problems <- folvex_problems(rec)
  if (!nrow(problems)) return(character())
  text <- paste0(ifelse(is.na(problems$field), "", paste0("`", problems$field, "` ")),
                 problems$problem)
  section("Problems", c(cap_lines(text, 4L), cli::col_grey("see folvex_problems()")))
}

log_lines <- function(log, n, width) {
  tab <- log_table(log)
  if (nrow(tab) == 0L) return(section("Log", cli::col_grey("no steps yet")))
  table <- format(tab, n = n, width = width)
  problems <- log_problems(log)
  c(section("Log", sub("^Processing log: ", "", table[[1L]])),
    table[-1L],
    if (nrow(problems)) wrap_lines(width = width, indent = 10L, section("Problems", c(
      sprintf("%d in the log (%s)", nrow(problems),
              paste0("entry ", utils::head(unique(problems$entry), 3L),
                     collapse = ", ")),
      cli::col_grey("see log_problems()")))))
}

# The lineage's lines: the stages that lead to the record, oldest first,
# a merge's inputs in parentheses joined by " + " (see lineage_stages()),
# and a grey line that counts the ancestors. A lineage whose shape is not
# known (a merged record made before merges kept it) is listed, not
# chained.
lineage_text <- function(rec, width) {
  lineage <- rec[["lineage"]]
  ids <- ifelse(is.na(lineage), "NA", clean_text(lineage))
  merged <- !is.null(rec[[merge_field("ids")]])
  stages <- tryCatch(
    lineage_stages(ids, lineage_shape(rec), own_parent_places(rec)),
    error = function(e) NULL)
  forks <- !is.null(stages) && any(startsWith(stages, "("))
  # a merged record without the shape of its lineage lists its ancestors
  listed <- is.null(stages) && merged
  if (is.null(stages)) stages <- ids
  if (length(stages) > 6L) {
    stages <- c(stages[1:2], sprintf("... %d more ...", length(stages) - 4L),
                stages[length(stages) - 1:0])
  }
  note <- sprintf("%s, oldest first%s", count_of(length(lineage), "ancestor"),
                  if (listed) ", from every parent's lineage" else
                    if (forks) "; + joins the inputs of a merge" else "")
  c(pack_items(paste0(stages, c(rep(if (listed) "," else " >",
                                    length(stages) - 1L), "")), width),
    cli::col_grey(note))
}

# At most `max` lines, the rest counted.
cap_lines <- function(text, max) {
  if (length(text) <= max) return(text)
  c(text[seq_len(max - 1L)],
    cli::col_grey(sprintf("... and %d more", length(text) - max + 1L)))
}
