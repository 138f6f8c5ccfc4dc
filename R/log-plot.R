# The processing log drawn: cells and genes through the steps.

#' Plot the numbers of cells and genes through a processing log
#'
#' Draws two panels with base graphics, the number of cells above and the
#' number of genes below, one point per step, the steps named along the
#' shared axis. A count that is `NA` leaves a gap. The number of features a
#' step used (the `n_features` of [log_table()]) is drawn in the lower panel
#' as a line of its own, so that a step working on a subset of the genes
#' shows no dip in the genes the object holds.
#'
#' Step names are set upright below the lower panel; a name too long for
#' the room there is shortened with "...", and a log with more steps than
#' fit names only some of them. No two labels overlap and none runs off the
#' device.
#'
#' @param x A processing log, or a container holding one (see
#'   [processing_log()]).
#' @param main The title; by default the record's `object_id` when `x`
#'   holds a record.
#' @param col The colours of the cell and the gene panels.
#'
#' @return The table that [log_table()] gives, invisibly, with the attribute
#'   `"labels"`: a data frame of the texts drawn (the title, step names,
#'   counts, the axes' labels and titles, and the key), one row each, with
#'   the columns `label`, `x0`, `y0`, `x1`, `y1` (its box as fractions of
#'   the device, 0 to 1) and `role`.
#' @seealso [log_table()]
#' @export
#' @examples
#' log <- log_step(NULL, "load", n_cells = 2700, n_genes = 32738)
#' log <- log_step(log, "qc_filter", list(min_genes = 200), 2638, 32738)
#' log <- log_step(log, "normalize", list(method = "log1p"), 2638, 32738)
#' log <- log_step(log, "subset_cluster_1", list(cluster = 1), 480, 32738)
#' file <- tempfile(fileext = ".png")
#' grDevices::png(file, width = 800, height = 600, res = 110)
#' tab <- plot_log(log)
#' grDevices::dev.off()
#' attr(tab, "labels")
plot_log <- function(x, main = NULL, col = c("#1f6f9f", "#b8432f")) {
  tab <- log_table(x)
  if (is.null(main)) main <- plot_title(x)
  if (!is.character(main) || length(main) != 1L || is.na(main)) {
    stop_arg("main", "a single string", main)
  }
  if (!is.character(col) || length(col) != 2L || anyNA(col)) {
    stop_arg("col", "two colours (a character vector of length 2)", col)
  }
  restore <- picture_frame()
  on.exit(restore())
  board <- label_board()
  drawn <- function() invisible(structure(tab, labels = board_labels(board)))
  top <- draw_title(board, main)
  if (nrow(tab) == 0L) {
    place_line(board, "The processing log has no steps yet.", 0.5, 1, "grey20", "note")
    return(drawn())
  }
  lay <- log_layout(tab, top)
  if (is.null(lay)) {
    place_line(board, "The device is too small for the picture.", 0.5, 1, "grey20", "note")
    return(drawn())
  }
  log_panel(board, tab$n_cells, NULL, "cells", col[[1L]], lay$upper, lay$title_line)
  log_panel(board, tab$n_genes, lay$features, "genes", col[[2L]], lay$lower, lay$title_line)
  # the lower panel's coordinates are still in use for the step names
  log_steps(board, lay$step, lay$lower, lay$room_in)
  graphics::par(plt = c(0, 1, 0, 1), usr = c(0, 1, 0, 1))
  drawn()
}

# Where plot_log() puts its two panels below `top`: cells above, genes (and
# features) below, with room on the left for the widest count and the axis
# title and, below, for the upright step names (as much as the longest
# needs, at most a third of the device). NULL when the device is too small.
log_layout <- function(tab, top) {
  din <- graphics::par("din")
  csi <- graphics::par("csi")
  step <- ifelse(is.na(tab$step), "<no step>", clean_text(tab$step))
  features <- tab[["n_features"]]
  if (all(is.na(features))) features <- NULL
  label_in <- max(graphics::strwidth(step, units = "inches", cex = 0.8)) + 0.1
  room_in <- min(label_in, din[[2L]] / 3)
  tick_in <- max(vapply(list(tab$n_cells, c(tab$n_genes, features)), function(v) {
    max(graphics::strwidth(count_ticks(v)$labels, units = "inches", cex = 0.75))
  }, 0))
  left <- (tick_in + 2.6 * csi) / din[[1L]]
  panel_h <- max((top * din[[2L]] - room_in - 2.6 * csi) / 2, 0.3)
  upper <- c(left, 1 - 0.25 / din[[1L]],
             top - (0.4 * csi + panel_h) / din[[2L]], top - 0.4 * csi / din[[2L]])
  lower <- c(upper[1:2], (room_in + 0.5 * csi) / din[[2L]],
             upper[[3L]] - 0.9 * csi / din[[2L]])
  if (upper[[4L]] <= upper[[3L]] || lower[[4L]] <= lower[[3L]]) return(NULL)
  list(upper = upper, lower = lower, step = step, features = features,
       room_in = room_in, title_line = tick_in / csi + 1.2)
}

# One panel of plot_log() in the figure region `region` (x0, x1, y0, y1 as
# fractions of the device): counts through the steps, and features in use
# as a dashed line when `features` are given; then its labels, each where
# it finds room: the key, the axis and its title, the values at the points.
log_panel <- function(board, v, features, what, col, region, title_line) {
  n <- length(v)
  graphics::par(plt = region, new = TRUE)
  axis <- count_ticks(c(v, features))
  graphics::plot.window(xlim = c(0.5, n + 0.5), ylim = c(0, axis$top * 1.2),
                        xaxs = "i", yaxs = "i")
  graphics::abline(h = axis$at, col = "grey90")
  if (all(is.na(c(v, features)))) {
    mid <- to_device(n / 2 + 0.5, axis$top * 0.6)
    place_label(board, mid[[1L]], mid[[2L]], sprintf("no numbers of %s recorded", what),
                "note", cex = 0.8, col = "grey40")
  }
  graphics::lines(seq_len(n), v, col = col, lwd = 2)
  if (!is.null(features)) {
    graphics::lines(seq_len(n), features, col = feature_col, lwd = 2, lty = 2)
    graphics::points(seq_len(n), features, pch = 24, col = feature_col,
                     bg = "white", cex = if (n <= 60L) 0.9 else 0.5)
  }
  if (n <= 60L) graphics::points(seq_len(n), v, pch = 19, col = col, cex = 1.1)
  if (!is.null(features)) panel_key(board, region, col)
  panel_axis(board, axis, region, what, col, title_line)
  # values above the points
  if (n <= 30L) {
    for (i in which(!is.na(v))) {
      p <- to_device(i, v[[i]])
      text <- mark_thousands(v[[i]])
      place_label(board, p[[1L]], p[[2L]] + 0.07 / graphics::par("din")[[2L]], text,
                  "count", cex = 0.7, adj = c(0.5, 0), col = "grey25")
    }
  }
  graphics::box(col = "grey60")
}

feature_col <- "#6a51a3"

# The key of the lower panel's two lines, from the right: a sample of each
# line, then its name.
panel_key <- function(board, region, col) {
  din <- graphics::par("din")
  key <- c("genes in the object", "features in use")
  p <- c(region[[2L]] - 0.02, region[[4L]] - 0.01)
  sample_w <- 0.3 / din[[1L]]
  for (k in 2:1) {
    box <- place_label(board, p[[1L]], p[[2L]], key[[k]], "key", cex = 0.7, adj = c(1, 1),
                       font = 2L, col = c(col, feature_col)[[k]])
    if (is.null(box)) next
    mid <- (box[[2L]] + box[[4L]]) / 2
    from <- from_device(box[[1L]] - sample_w - 0.05 / din[[1L]], mid)
    to <- from_device(box[[1L]] - 0.05 / din[[1L]], mid)
    graphics::segments(from[[1L]], from[[2L]], to[[1L]], to[[2L]],
                       col = c(col, feature_col)[[k]], lwd = 2, lty = k, xpd = NA)
    p[[1L]] <- box[[1L]] - sample_w - 0.25 / din[[1L]]
  }
}

# The count axis, its labels and its title, "number of cells" where the
# panel is high enough, else "cells" (on a small device a panel may be
# lower than its title).
panel_axis <- function(board, axis, region, what, col, title_line) {
  din <- graphics::par("din")
  csi <- graphics::par("csi")
  graphics::axis(2, at = axis$at, labels = FALSE, col = "grey60", tcl = -0.3)
  x <- region[[1L]] - 0.5 * csi / din[[1L]]
  for (k in seq_along(axis$at)) {
    place_label(board, x, to_device(0, axis$at[[k]])[[2L]], axis$labels[[k]], "axis",
                cex = 0.75, adj = c(1, 0.5))
  }
  room <- (region[[4L]] - region[[3L]]) * din[[2L]]
  title <- sprintf("number of %s", what)
  if (graphics::strwidth(title, units = "inches", cex = 0.8, font = 2L) > room) {
    title <- shorten_to_fit(what, room, 0.8)
  }
  place_label(board, region[[1L]] - title_line * csi / din[[1L]],
              (region[[3L]] + region[[4L]]) / 2, title, "axis", cex = 0.8,
              adj = c(0.5, 0), srt = 90, font = 2L, col = col)
}

# Upright step names below the lower panel (whose coordinates are in use),
# as many as fit side by side, each shortened to the room below.
log_steps <- function(board, labels, region, room_in, cex = 0.8) {
  n <- length(labels)
  din <- graphics::par("din")
  step_in <- (region[[2L]] - region[[1L]]) * din[[1L]] / n
  line_in <- graphics::strheight("M", units = "inches", cex = cex) * 1.6
  at <- seq(1L, n, by = max(1L, ceiling(line_in / step_in)))
  graphics::axis(1, at = at, labels = FALSE, col = "grey60", tcl = -0.25)
  y <- region[[3L]] - 0.12 / din[[2L]]
  for (i in at) {
    place_label(board, to_device(i, 0)[[1L]], y,
                shorten_to_fit(labels[[i]], room_in - 0.1, cex), "step",
                cex = cex, adj = c(1, 0.5), srt = 90)
  }
}

# The ticks of a count axis from 0 to above the largest count, and their
# labels ("2,500").
count_ticks <- function(v) {
  top <- suppressWarnings(max(v, na.rm = TRUE))
  if (!is.finite(top) || top <= 0) top <- 1
  at <- pretty(c(0, top), n = 4L)
  at <- at[at <= top * 1.2]
  list(top = top, at = at,
       labels = mark_thousands(at))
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
