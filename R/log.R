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

#' A processing log as a table
#'
#' Lays a processing log out as a data frame, one row per entry, with the
#' change in the numbers of cells and genes from one step to the next.
#'
#' An entry that lacks a field, or holds a value of the wrong kind in it, is
#' still given its row, with `NA` in that column (and an empty list for
#' missing parameters): [log_problems()] says what is wrong.
#'
#' The table prints compactly, the parameters as `name=value` pairs; a long
#' log shows its last steps (see `n`).
#'
#' @param x A processing log (a list of entries, `NULL` for none), or a
#'   container holding one (see [processing_log()]).
#' @param n The number of last steps to print; the earlier ones are counted.
#' @param ... Passed on to other methods.
#'
#' @return A data frame of class `tolvane_log_table` with the columns
#'   `step`, `time` (character), `n_cells`, `n_genes`, `d_cells`, `d_genes`
#'   (integers, the changes from the previous entry, `NA` for the first) and
#'   `params`, a list column of class `tolvane_params`. An empty log gives
#'   zero rows with the same columns.
#' @seealso [log_step()], [plot_log()]
#' @export
#' @examples
#' log <- log_step(NULL, "load", n_cells = 2700, n_genes = 32738)
#' log <- log_step(log, "qc_filter", list(min_genes = 200, max_mito = 5),
#'   n_cells = 2638, n_genes = 32738)
#' log <- log_step(log, "variable_features", list(n = 2000),
#'   n_cells = 2638, n_genes = 2000)
#' tab <- log_table(log)
#' tab
#' tab$d_cells
#' tab$params[[2]]
log_table <- function(x) {
  log <- log_of(x, "x")
  n <- length(log)
  # well-formed entries are read with `[[` alone, the others field by field
  ok <- vapply(log, entry_ok, NA, USE.NAMES = FALSE)
  good <- log[ok]
  bad <- log[!ok]
  names(good) <- names(bad) <- NULL
  step <- time <- character(n)
  n_cells <- n_genes <- integer(n)
  params <- vector("list", n)
  step[ok] <- vapply(good, `[[`, "", "step")
  time[ok] <- vapply(good, `[[`, "", "time")
  n_cells[ok] <- vapply(good, `[[`, 0L, "n_cells")
  n_genes[ok] <- vapply(good, `[[`, 0L, "n_genes")
  params[ok] <- lapply(good, `[[`, "params")
  if (length(bad)) {
    step[!ok] <- vapply(bad, entry_string, NA_character_, "step")
    time[!ok] <- vapply(bad, entry_string, NA_character_, "time")
    n_cells[!ok] <- vapply(bad, entry_count, NA_integer_, "n_cells")
    n_genes[!ok] <- vapply(bad, entry_count, NA_integer_, "n_genes")
    params[!ok] <- lapply(bad, entry_params)
  }
  steps_change <- function(v) if (n) c(NA_integer_, diff(v)) else integer()
  structure(
    list(step = step, time = time, n_cells = n_cells, n_genes = n_genes,
         d_cells = steps_change(n_cells), d_genes = steps_change(n_genes),
         params = structure(params, class = "tolvane_params")),
    class = c("tolvane_log_table", "data.frame"),
    row.names = .set_row_names(n)
  )
}

# The log that x is or holds; a record or another list-like value that is
# not a log is refused, naming the argument.
log_of <- function(x, arg) {
  if (is.null(x)) return(list())
  if (is.list(x) && !is.object(x)) {
    if (validate_folvex(x)) {
      stop(sprintf(paste0("`%s` is a folvex record, not a processing log; ",
                          "provenance() shows a record and its log"), arg),
           call. = FALSE)
    }
    return(x)
  }
  if (is.data.frame(x)) {
    stop(sprintf("`%s` must be a processing log or a container holding one, not %s",
                 arg, describe_value(x)), call. = FALSE)
  }
  processing_log(x)
}

# Whether an entry is as build_log_entry() makes it: a list of the five
# fields (found by name, so none is repeated) with a step, a time, two
# counts that are whole, known and not negative, and parameters.
entry_ok <- function(e) {
  if (!is.list(e) || is.object(e) || length(e) != 5L) return(FALSE)
  step <- e[["step"]]
  time <- e[["time"]]
  cells <- e[["n_cells"]]
  genes <- e[["n_genes"]]
  is.character(step) && length(step) == 1L && !is.na(step) &&
    is.character(time) && length(time) == 1L &&
    is.integer(cells) && length(cells) == 1L && !is.na(cells) && cells >= 0L &&
    is.integer(genes) && length(genes) == 1L && !is.na(genes) && genes >= 0L &&
    is.list(e[["params"]])
}

# The fields of one entry, read so that a malformed entry gives NA.
entry_string <- function(entry, name) {
  v <- if (is.list(entry)) entry[[name]]
  if (is.character(v) && length(v) == 1L) v else NA_character_
}

entry_count <- function(entry, name) {
  v <- if (is.list(entry)) entry[[name]]
  if ((is.integer(v) || is.double(v)) && length(v) == 1L && !is.object(v) &&
      (is.na(v) || abs(v) < .Machine$integer.max)) {
    as.integer(v)
  } else {
    NA_integer_
  }
}

entry_params <- function(entry) {
  v <- if (is.list(entry)) entry[["params"]]
  if (is.null(v)) list() else v
}

#' @export
format.tolvane_params <- function(x, width = 60L, ...) {
  vapply(unclass(x), format_params, "", width = width, USE.NAMES = FALSE)
}

#' @export
`[.tolvane_params` <- function(x, i) {
  structure(unclass(x)[i], class = "tolvane_params")
}

#' @export
print.tolvane_params <- function(x, ...) {
  print(format(x), quote = FALSE)
  invisible(x)
}

# One step's parameters on one line: "min_genes=200 method=log1p", long
# values cut short, nested lists and other objects named by their kind.
format_params <- function(p, width = 60L) {
  if (!is.list(p)) p <- list(p)
  if (length(p) == 0L) return("")
  keys <- names(p)
  if (is.null(keys)) keys <- rep("", length(p))
  values <- vapply(p, format_param_value, "", USE.NAMES = FALSE)
  text <- paste(ifelse(nzchar(keys) & !is.na(keys), paste0(keys, "=", values),
                       values), collapse = " ")
  shorten(text, width)
}

format_param_value <- function(v) {
  if (is.null(v)) return("NULL")
  if (is.atomic(v) && !is.object(v) || is.factor(v)) {
    v <- as.character(v)
    if (length(v) == 1L) return(if (is.na(v)) "NA" else shorten(v, 24L))
    if (length(v) == 0L) return("<none>")
    shown <- paste(utils::head(v, 3L), collapse = ",")
    if (length(v) > 3L) shown <- sprintf("%s,...(%d)", shown, length(v))
    return(shorten(shown, 24L))
  }
  if (inherits(v, c("Date", "POSIXt")) && length(v) == 1L) return(format(v))
  if (is.list(v) && !is.object(v)) return(sprintf("<list of %d>", length(v)))
  if (is.function(v)) return("<function>")
  sprintf("<%s>", class(v)[[1L]])
}

# Text cut to at most `width` characters, ending in "..." when cut.
shorten <- function(text, width) {
  long <- !is.na(text) & nchar(text, type = "width") > width
  text[long] <- paste0(substr(text[long], 1L, width - 3L), "...")
  text
}

#' @rdname log_table
#' @export
print.tolvane_log_table <- function(x, n = 20L, ...) {
  cat(format(x, n = n, ...), sep = "\n")
  invisible(x)
}

#' @rdname log_table
#' @export
format.tolvane_log_table <- function(x, n = 20L, ...) {
  columns <- c("step", "time", "n_cells", "n_genes", "d_cells", "d_genes",
               "params")
  if (!all(columns %in% names(x))) {
    # a table cut down to other columns prints as the data frame it is
    return(utils::capture.output(print(as.data.frame(unclass_table(x)))))
  }
  total <- nrow(x)
  header <- sprintf("Processing log: %s", count_text(total, "step"))
  if (total == 0L) return(header)
  shown <- seq.int(max(1L, total - n + 1L), total)
  hidden <- total - length(shown)
  lines <- format_log_rows(x, shown)
  day <- attr(lines, "day")
  if (!is.null(day)) {
    header <- paste0(header, if (hidden > 0L) {
      sprintf(", the last %d on %s", length(shown), day)
    } else {
      paste(", on", day)
    })
  }
  if (hidden > 0L) {
    lines <- c(lines[1L],
               sprintf("  ... %s not shown (print(x, n = Inf) shows all)",
                       count_text(hidden, "earlier step")),
               lines[-1L])
  }
  c(header, lines)
}

unclass_table <- function(x) {
  class(x) <- "data.frame"
  if (!is.null(x$params)) x$params <- format(x$params)
  x
}

# "1 step", "3 steps", "10,000 steps".
count_text <- function(n, noun) {
  sprintf("%s %s%s", format(n, big.mark = ","), noun, if (n == 1) "" else "s")
}

# The rows `rows` of a log table as aligned text lines, a header first.
format_log_rows <- function(x, rows) {
  step <- x$step[rows]
  step[is.na(step)] <- "<no step>"
  time <- x$time[rows]
  time[is.na(time)] <- "NA"
  # steps of a single day show their times of day, the day in the header
  dated <- grepl("^[0-9]{4}-[0-9]{2}-[0-9]{2} ", time)
  day <- unique(substr(time[dated], 1L, 10L))
  one_day <- length(day) == 1L && all(dated | time == "NA")
  if (one_day) time[dated] <- substring(time[dated], 12L)
  pad <- function(cells, left) {
    formatC(cells, width = max(nchar(cells, type = "width")),
            flag = if (left) "-" else "")
  }
  text <- list(
    pad(c("", row.names(x)[rows]), FALSE),
    pad(c("step", shorten(step, 28L)), TRUE),
    pad(c("time", time), TRUE),
    count_column("cells", x$n_cells[rows], x$d_cells[rows]),
    count_column("genes", x$n_genes[rows], x$d_genes[rows])
  )
  # the parameters get what is left of the console's width
  used <- sum(vapply(text, function(t) nchar(t[[1L]], type = "width"), 0)) +
    2 * length(text)
  params <- c("params", format(x$params[rows],
                               width = max(36L, getOption("width", 80L) - used)))
  text <- c(text, list(params))
  structure(trimws(do.call(paste, c(text, sep = "  ")), which = "right"),
            day = if (one_day) day)
}

# A count with its change from the previous step, "2,638 (-62)", the counts
# and the changes aligned, a header over them.
count_column <- function(header, v, change) {
  counts <- ifelse(is.na(v), "NA", format(v, big.mark = ",", trim = TRUE))
  delta <- ifelse(is.na(change) | change == 0L, "",
                  sprintf("(%s%s)", ifelse(change > 0L, "+", ""),
                          format(change, big.mark = ",", trim = TRUE)))
  width <- max(nchar(c(counts, header)))
  counts <- formatC(counts, width = width)
  header <- formatC(header, width = width)
  if (any(nzchar(delta))) {
    delta <- formatC(delta, width = max(nchar(delta)), flag = "-")
    counts <- paste(counts, delta)
    header <- paste(header, strrep(" ", nchar(delta[[1L]])))
  }
  c(header, counts)
}

#' What is wrong with a processing log
#'
#' Checks every entry of a log for what [log_table()] and the other readers
#' of a log rely on: each element is an entry (a list) with a `step` that is
#' a single string and not `NA`, a `time` that is a single string, counts
#' `n_cells` and `n_genes` that are single whole numbers, neither `NA` nor
#' negative, and `params` that is a list.
#'
#' @param log A processing log: a list of entries. A container holding one
#'   (see [processing_log()]) is read too.
#'
#' @return A data frame with one row per problem and the columns `entry`
#'   (the entry's position, `NA` for the log as a whole), `field` (`NA` when
#'   the problem is the entry itself) and `problem`; zero rows when there is
#'   nothing wrong.
#' @seealso [folvex_problems()] for a record.
#' @export
#' @examples
#' log <- log_step(NULL, "load", n_cells = 2700, n_genes = 32738)
#' log_problems(log)
#' log[[2]] <- list(step = NA_character_, time = "today", n_cells = -5L,
#'   n_genes = NA_integer_, params = list())
#' log[[3]] <- "normalized"
#' log_problems(log)
log_problems <- function(log) {
  if (is.object(log) && !is.data.frame(log)) {
    # a container: its log, when it is one that processing_log() reads
    held <- tryCatch(processing_log(log), error = function(e) NULL)
    if (!is.null(held)) log <- held
  }
  if (is.null(log)) log <- list()
  if (!is.list(log) || is.object(log)) {
    return(log_problem_frame(NA_integer_, NA_character_,
      sprintf("the log is not a list of entries but %s", describe_value(log))))
  }
  if (validate_folvex(log)) {
    return(log_problem_frame(NA_integer_, NA_character_,
      "the log is a folvex record, not a list of entries"))
  }
  # only the entries that are not as build_log_entry() makes them are
  # looked at field by field
  suspect <- which(!vapply(log, entry_ok, NA, USE.NAMES = FALSE))
  found <- lapply(log[suspect], entry_problems)
  n <- vapply(found, function(f) length(f$problem), 0L)
  log_problem_frame(
    rep.int(suspect, n),
    unlist(lapply(found, `[[`, "field"), use.names = FALSE),
    unlist(lapply(found, `[[`, "problem"), use.names = FALSE)
  )
}

log_problem_frame <- function(entry, field, problem) {
  data.frame(entry = as.integer(entry), field = as.character(field),
             problem = as.character(problem), stringsAsFactors = FALSE)
}

entry_fields <- c("step", "time", "n_cells", "n_genes", "params")

# The problems of one entry, as two parallel vectors.
entry_problems <- function(e) {
  if (!is.list(e) || is.object(e)) {
    return(list(field = NA_character_,
                problem = sprintf("is not an entry (a list) but %s",
                                  describe_value(e))))
  }
  field <- character()
  problem <- character()
  add <- function(f, p) {
    field <<- c(field, f)
    problem <<- c(problem, p)
  }
  keys <- names(e)
  if (is.null(keys)) keys <- rep("", length(e))
  for (f in entry_fields) {
    if (!f %in% keys) {
      add(f, "is missing")
    }
  }
  step <- e[["step"]]
  if (!is.null(step)) {
    if (!is.character(step) || length(step) != 1L) {
      add("step", sprintf("must be a single string, not %s", describe_value(step)))
    } else if (is.na(step)) {
      add("step", "is NA")
    }
  }
  time <- e[["time"]]
  if (!is.null(time) && (!is.character(time) || length(time) != 1L)) {
    add("time", sprintf("must be a single string, not %s", describe_value(time)))
  }
  for (f in c("n_cells", "n_genes")) {
    v <- e[[f]]
    if (is.null(v)) next
    if (!(is.integer(v) || is.double(v) || is.logical(v)) ||
        length(v) != 1L || is.object(v) || (is.logical(v) && !is.na(v))) {
      add(f, sprintf("must be a single count, not %s", describe_value(v)))
    } else if (is.na(v)) {
      add(f, "is NA")
    } else if (v != trunc(v)) {
      add(f, sprintf("must be a whole number, not %s", describe_value(v)))
    } else if (v < 0) {
      add(f, sprintf("is negative (%s)", format(v)))
    }
  }
  params <- e[["params"]]
  if (!is.null(params) && !is.list(params)) {
    add("params", sprintf("must be a list, not %s", describe_value(params)))
  }
  dup <- unique(keys[duplicated(keys) & keys %in% entry_fields])
  for (f in dup) add(f, "appears more than once")
  list(field = field, problem = problem)
}

#' Plot the numbers of cells and genes through a processing log
#'
#' Draws two panels with base graphics, the number of cells above and the
#' number of genes below, one point per step, the steps named along the
#' shared axis (long names are cut short and set vertically, and a long log
#' names only some of its steps). A count that is `NA` leaves a gap.
#'
#' @param x A processing log, or a container holding one (see
#'   [processing_log()]).
#' @param main The title; by default the record's `object_id` when `x`
#'   holds a record.
#' @param col The colours of the cell and the gene panels.
#'
#' @return The table that [log_table()] gives, invisibly.
#' @seealso [log_table()]
#' @export
#' @examples
#' log <- log_step(NULL, "load", n_cells = 2700, n_genes = 32738)
#' log <- log_step(log, "qc_filter", list(min_genes = 200), 2638, 32738)
#' log <- log_step(log, "variable_features", list(n = 2000), 2638, 2000)
#' log <- log_step(log, "subset_cluster_1", list(cluster = 1), 480, 2000)
#' file <- tempfile(fileext = ".png")
#' grDevices::png(file, width = 800, height = 600, res = 110)
#' plot_log(log)
#' grDevices::dev.off()
plot_log <- function(x, main = NULL, col = c("#1f6f9f", "#b8432f")) {
  tab <- log_table(x)
  if (is.null(main)) main <- plot_title(x)
  if (!is.character(main) || length(main) != 1L) {
    stop_arg("main", "a single string", main)
  }
  if (!is.character(col) || length(col) != 2L) {
    stop_arg("col", "two colours (a character vector of length 2)", col)
  }
  n <- nrow(tab)
  # drawn at once on a screen device, and the caller's settings kept
  grDevices::dev.hold()
  op <- graphics::par(no.readonly = TRUE)
  on.exit({
    graphics::par(op)
    grDevices::dev.flush()
  })
  if (n == 0L) {
    graphics::par(mar = c(1, 1, 3, 1))
    graphics::plot.new()
    graphics::title(main)
    graphics::text(0.5, 0.5, "The processing log has no steps yet.")
    return(invisible(tab))
  }
  step <- ifelse(is.na(tab$step), "?", shorten(tab$step, 32L))
  graphics::par(oma = c(0, 0, if (nzchar(main)) 2.5 else 0.5, 0),
                mgp = c(3.6, 0.6, 0), tcl = -0.3, las = 1, cex = 0.9)
  # Room below the lower panel for the step names, set at a slant; the two
  # panels get plotting regions of the same height.
  csi <- graphics::par("csi")
  # as many step names as fit side by side at a slant
  across <- graphics::par("din")[[1L]] - 6.2 * csi
  fit <- max(2L, floor(across / (csi * 0.85 * 1.9)))
  at <- if (n <= fit) seq_len(n) else unique(round(seq(1, n, length.out = fit)))
  label_in <- max(graphics::strwidth(step[at], units = "inches", cex = 0.85))
  bottom <- min(label_in * sin(pi / 5) / csi + 2, 16)
  height <- graphics::par("din")[[2L]] - sum(graphics::par("omi")[c(1L, 3L)])
  panel <- max((height - (1.2 + 0.6 + bottom) * csi) / 2, 0.5)
  graphics::layout(matrix(1:2, 2L), heights = c(panel + 1.2 * csi,
                                                panel + (0.6 + bottom) * csi))
  log_panel(tab$n_cells, "cells", col[[1L]], c(0.6, 5.2, 0.6, 1), n, at, NULL)
  log_panel(tab$n_genes, "genes", col[[2L]], c(bottom, 5.2, 0.6, 1), n, at,
            step[at])
  if (nzchar(main)) graphics::mtext(main, side = 3, outer = TRUE, line = 0.8,
                                    font = 2, cex = 1.1)
  invisible(tab)
}

# One panel of plot_log(): counts through the steps, step names below the
# panel when `labels` are given.
log_panel <- function(v, what, col, mar, n, at, labels) {
  graphics::par(mar = mar)
  top <- suppressWarnings(max(v, na.rm = TRUE))
  if (!is.finite(top) || top <= 0) top <- 1
  graphics::plot(seq_len(n), v, type = "n", xlim = c(0.7, n + 0.3),
                 ylim = c(0, top * 1.18), axes = FALSE, xlab = "", ylab = "")
  ticks <- pretty(c(0, top), n = 4L)
  ticks <- ticks[ticks <= top * 1.18]
  graphics::abline(h = ticks, col = "grey90")
  graphics::abline(v = at, col = "grey95")
  graphics::lines(seq_len(n), v, col = col, lwd = 2)
  if (n <= 60L) graphics::points(seq_len(n), v, pch = 19, col = col, cex = 1.1)
  if (n <= 20L) {
    shown <- !is.na(v)
    graphics::text(seq_len(n)[shown], v[shown],
                   format(v[shown], big.mark = ",", trim = TRUE),
                   pos = 3, cex = 0.75, col = "grey25", offset = 0.5)
  }
  graphics::axis(2, at = ticks, labels = format(ticks, big.mark = ",",
                                                scientific = FALSE, trim = TRUE),
                 col = "grey60", cex.axis = 0.85)
  graphics::axis(1, at = at, labels = FALSE, col = "grey60")
  if (!is.null(labels)) {
    usr <- graphics::par("usr")
    below <- graphics::strheight("M", units = "user") * 1.2
    graphics::text(at, usr[[3L]] - below, labels, srt = 36, adj = c(1, 1),
                   xpd = NA, cex = 0.85)
  }
  graphics::mtext(sprintf("number of %s", what), side = 2, line = 4, las = 0,
                  cex = 0.9, col = col, font = 2)
  graphics::box(col = "grey60")
}

# The default title of plot_log(): the record's id when x holds one.
plot_title <- function(x) {
  if (is.null(x) || is.list(x) && !is.object(x)) return("Processing log")
  rec <- tryCatch(folvex(x), error = function(e) NULL)
  id <- if (is.list(rec)) rec[["object_id"]]
  if (is.character(id) && length(id) == 1L && !is.na(id)) {
    sprintf("Processing log of %s", id)
  } else {
    "Processing log"
  }
}
