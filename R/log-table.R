# The processing log as a table, printed and drawn.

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
