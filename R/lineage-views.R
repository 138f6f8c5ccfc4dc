# Pictures and trees of a project's lineage.

#' Pictures of a project's lineage
#'
#' `plot_lineage()` draws the datasets of a catalog as a graph, each parent
#' above its children, with an arrow from every parent to its child (a
#' merged dataset has several). The layers come from igraph's Sugiyama
#' layout, which keeps every arrow pointing down and few of them crossing
#' (igraph must be installed); a layer too wide for the device is laid out
#' on several rows. Datasets that [check_lineage()] finds a problem with
#' are drawn in red with the kind of problem under the name, parents that
#' are not in the catalog in grey, merged datasets as squares.
#'
#' Labels never overlap and never run off the device: each is put below its
#' dataset on one line, wrapped, smaller or set lower; a label that finds no
#' room is replaced by a number and listed in a key below the graph, and in
#' a project too large for the device some datasets are left unnamed (the
#' picture says how many; `lineage_tree()` lists every one).
#'
#' `lineage_tree()` prints the same lineage as an indented tree: every
#' dataset under its parent, a merged dataset under each of its parents
#' (expanded under the first, marked under the others), problems flagged
#' after the name.
#'
#' @param catalog A catalog made by [folvex_catalog()].
#' @param main The plot's title.
#' @param labels Whether to label the datasets with their ids: `TRUE` or
#'   `FALSE`.
#'
#' @return `plot_lineage()`: the graph (an igraph object), invisibly, with
#'   the attribute `"labels"`: a data frame of every text drawn, one row
#'   each, with the columns `label`, `x0`, `y0`, `x1`, `y1` (its box as
#'   fractions of the device, 0 to 1) and `role` ("title", "node", "kind",
#'   "key", "legend" or "note").
#' @seealso [check_lineage()], [folvex_catalog()]
#' @export
#' @examples
#' parent <- build_folvex("spleen_m12", "spleen_m12.rds")
#' t_cells <- derive_folvex(parent, "spleen_t", "spleen_t.rds")
#' b_cells <- derive_folvex(parent, "spleen_b", "spleen_b.rds")
#' parent <- register_child(register_child(parent, t_cells), b_cells)
#' records <- list(parent, t_cells, b_cells)
#' # a catalog built by hand; normally folvex_catalog(dir) makes it
#' catalog <- data.frame(object_id = vapply(records, `[[`, "", "object_id"),
#'   rds_self = NA_character_)
#' for (f in c("lineage", "children", "rds_children")) {
#'   catalog[[f]] <- lapply(records, `[[`, f)
#' }
#' catalog$parent_id <- vapply(records, `[[`, "", "parent_id")
#' catalog$rds_parent <- NA_character_
#' lineage_tree(catalog)
#' if (requireNamespace("igraph", quietly = TRUE)) {
#'   file <- tempfile(fileext = ".png")
#'   grDevices::png(file)
#'   g <- plot_lineage(catalog)
#'   grDevices::dev.off()
#'   attr(g, "labels")
#' }
plot_lineage <- function(catalog, main = "Lineage of the project",
                         labels = TRUE) {
  if (!requireNamespace("igraph", quietly = TRUE)) {
    abort("argument", paste0(
      "plot_lineage() needs the igraph package for the graph layout; ",
      "install it, or use lineage_tree() for a text tree"))
  }
  check_string(main, "main")
  check_flag(labels, "labels")
  lineage_picture(lineage_nodes(catalog), main, labels)
}

# The picture of plot_lineage(), drawn from the lineage's nodes: the title
# (and a note of unreadable sidecars), the graph, then under it the legend,
# the count of datasets left unnamed and the key of numbered labels.
lineage_picture <- function(nodes, main, labels) {
  g <- igraph::make_empty_graph(n = length(nodes$id), directed = TRUE)
  igraph::V(g)$name <- nodes$id
  if (length(nodes$from)) g <- igraph::add_edges(g, rbind(nodes$from, nodes$to))
  restore <- picture_frame(xpd = NA)
  on.exit(restore())
  board <- label_board()
  drawn <- function() invisible(structure(g, labels = board_labels(board)))
  line_y <- graphics::strheight("M", units = "inches") / graphics::par("din")[[2L]]
  top <- draw_title(board, main)
  if (nodes$unreadable > 0L) {
    note <- sprintf("%s that could not be read not shown",
                    count_of(nodes$unreadable, "sidecar"))
    top <- top - place_line(board, note, top - 0.3 * line_y, 0.8, "#A50F15", "note")
  }
  if (!length(nodes$id)) {
    empty <- if (nodes$unreadable > 0L) "no sidecar could be read" else "no datasets in the catalog"
    place_line(board, empty, 0.5, 0.9, "grey30", "note")
    return(drawn())
  }
  status <- ifelse(nodes$ghost, "ghost", ifelse(nodes$problem, "problem", "ok"))
  items <- lineage_legend_items(status, nodes$merged)
  bottom <- 0.01 + legend_height(items, 0.8)
  placed <- lineage_fit(g, nodes, status, c(bottom, top), line_y, labels)
  lineage_draw(placed, nodes, status)
  for (i in seq_along(placed$boxes)) {
    board_add(board, placed$boxes[[i]], placed$box_labels[[i]], placed$box_roles[[i]])
  }
  draw_lineage_legend(board, items, bottom, 0.8)
  if (placed$unnamed > 0L) {
    place_line(board, sprintf("%s without room for a name (lineage_tree() lists all)",
                              count_of(placed$unnamed, "dataset")),
               bottom + placed$note_h - 0.2 * line_y, 0.7, "grey30", "note")
    bottom <- bottom + placed$note_h
  }
  draw_lineage_key(board, placed, nodes, c(0.02, bottom, 0.98, bottom + placed$key_h))
  drawn()
}

# The graph placed between the heights `span` (bottom, top), and when some
# labels found no room, placed once more with room kept below it for the
# key of numbered labels and the count of unnamed ones (a key that outgrows
# its room says how many it leaves out).
lineage_fit <- function(g, nodes, status, span, line_y, labels) {
  note_h <- 1.5 * line_y
  key_h <- 0
  for (pass in 1:2) {
    below <- key_h + if (pass > 1L) note_h else 0
    region <- c(0.02, span[[1L]] + below + 0.5 * line_y, 0.98, span[[2L]] - 0.5 * line_y)
    placed <- lineage_place(g, nodes, status, region, labels)
    need <- key_height(placed, nodes)
    if ((need <= key_h + 1e-9 && placed$unnamed == 0L) || pass == 2L) break
    key_h <- max(need, key_h)
  }
  c(placed, list(key_h = key_h, note_h = note_h))
}

# How the picture draws a dataset of each status (and a merge), and what
# its legend calls them.
lineage_styles <- data.frame(
  fill = c("#9ECAE1", "#FB6A4A", "#F0F0F0", "white"),
  border = c("#3182BD", "#A50F15", "#969696", "#525252"),
  text = c("dataset", "problem found by check_lineage()", "parent not in the catalog",
           "merge of several parents"),
  row.names = c("ok", "problem", "ghost", "merge"), stringsAsFactors = FALSE)

# The legend's items: the styles of the statuses drawn, in the table's order.
lineage_legend_items <- function(status, merged) {
  lineage_styles[rownames(lineage_styles) %in% c(status, if (any(merged)) "merge"), ]
}

# The legend's rows: items side by side while they fit across.
legend_rows <- function(items, cex) {
  din <- graphics::par("din")
  widths <- (graphics::strwidth(items$text, units = "inches", cex = cex) + 0.45) / din[[1L]]
  row <- integer(nrow(items))
  used <- 0
  r <- 1L
  for (i in seq_along(widths)) {
    if (used > 0 && used + widths[[i]] > 0.96) {
      r <- r + 1L
      used <- 0
    }
    row[[i]] <- r
    used <- used + widths[[i]]
  }
  list(row = row, width = widths)
}

legend_height <- function(items, cex) {
  rows <- max(legend_rows(items, cex)$row, 0L)
  rows * legend_row_height(cex) + 0.01
}

# The height of a row of legend or key text, as a fraction of the device.
legend_row_height <- function(cex) {
  box <- text_box(0.5, 0.5, "M", cex)
  1.1 * (box[[4L]] - box[[2L]])
}

draw_lineage_legend <- function(board, items, top, cex) {
  din <- graphics::par("din")
  lay <- legend_rows(items, cex)
  h <- legend_row_height(cex)
  sym <- 0.07 / din[[1L]]
  for (r in unique(lay$row)) {
    these <- which(lay$row == r)
    x <- 0.5 - sum(lay$width[these]) / 2
    y <- top - (r - 0.5) * h
    for (i in these) {
      size <- if (rownames(items)[[i]] == "merge") list(squares = 1.7 * sym) else
        list(circles = sym)
      do.call(graphics::symbols, c(list(x + sym, y), size,
                                   list(inches = FALSE, add = TRUE, bg = items$fill[[i]],
                                        fg = items$border[[i]])))
      place_label(board, x + 2 * sym + 0.08 / din[[1L]], y, items$text[[i]], "legend",
                  cex = cex, adj = c(0, 0.5), col = "grey20")
      x <- x + lay$width[[i]]
    }
  }
}

# Node positions in the region: the Sugiyama layers from the top, a layer
# too wide for the device split over several rows.
lineage_positions <- function(g, region) {
  n <- igraph::vcount(g)
  lay <- igraph::layout_with_sugiyama(g)$layout
  din <- graphics::par("din")
  width_in <- (region[[3L]] - region[[1L]]) * din[[1L]]
  per_row <- max(1L, floor(width_in / 0.32))
  layer <- match(-lay[, 2], sort(unique(-lay[, 2])))
  row <- integer(n)
  x <- numeric(n)
  rows <- 0L
  xr <- range(lay[, 1])
  for (l in sort(unique(layer))) {
    members <- which(layer == l)
    members <- members[order(lay[members, 1])]
    k <- ceiling(length(members) / per_row)
    if (k == 1L) {
      x[members] <- if (diff(xr) > 0) (lay[members, 1] - xr[[1L]]) / diff(xr) else 0.5
      row[members] <- rows + 1L
    } else {
      split <- rep(seq_len(k), each = ceiling(length(members) / k))[seq_along(members)]
      for (s in seq_len(k)) {
        m <- members[split == s]
        x[m] <- (seq_along(m) - 0.5) / length(m)
        row[m] <- rows + s
      }
    }
    rows <- rows + k
  }
  # neighbours in a row kept apart: by room for a label when the row has
  # few nodes, by a node's room at the least
  gap <- min(0.32 / width_in, 1)
  roomy <- 1.8 / width_in
  for (r in unique(row)) {
    m <- which(row == r)
    x[m] <- spread(x[m], max(gap, min(roomy, 0.9 / length(m))))
  }
  w <- region[[3L]] - region[[1L]]
  h <- region[[4L]] - region[[2L]]
  list(x = region[[1L]] + 0.04 * w + x * 0.92 * w,
       y = region[[4L]] - (row - 0.5) / rows * h,
       row = row, rows = rows, row_h = h / rows)
}

# Positions in [0, 1] moved apart as little as may be so that neighbours are
# at least `gap` apart (evenly spaced when they cannot be), order kept.
spread <- function(x, gap) {
  k <- length(x)
  if (k < 2L) return(x)
  o <- order(x)
  v <- x[o]
  if ((k - 1L) * gap >= 1) {
    v <- seq(0, 1, length.out = k)
  } else {
    for (i in 2:k) v[[i]] <- max(v[[i]], v[[i - 1L]] + gap)
    v[[k]] <- min(v[[k]], 1)
    for (i in (k - 1L):1) v[[i]] <- min(v[[i]], v[[i + 1L]] - gap)
    v[[1L]] <- max(v[[1L]], 0)
  }
  x[o] <- v
  x
}

# Where every node, arrow and label goes: the nodes sized to the space
# between them, each label placed by lineage_label() on a board of its own
# (the nodes blocked on it, and all outside the graph's region).
lineage_place <- function(g, nodes, status, region, labels) {
  pos <- lineage_positions(g, region)
  din <- graphics::par("din")
  pos$gap <- row_gaps(pos$x, pos$row) * din[[1L]]
  r_in <- max(0.025, min(0.12, 0.3 * min(pos$gap), 0.2 * pos$row_h * din[[2L]]))
  rx <- r_in / din[[1L]]
  ry <- r_in / din[[2L]]
  board <- label_board()
  board_block(board, rbind(cbind(pos$x - rx, pos$y - ry, pos$x + rx, pos$y + ry),
                           c(-1, -1, 2, region[[2L]]), c(-1, region[[4L]], 2, 2)))
  draws <- list()
  keyed <- integer()
  if (labels) {
    for (i in order(!nodes$problem, pos$row, pos$x)) {
      d <- lineage_label(board, nodes, i, pos, rx, ry, length(keyed) + 1L)
      if (isTRUE(d$keyed)) keyed <- c(keyed, i)
      draws[[length(draws) + 1L]] <- d
    }
  }
  unnamed <- vapply(draws, is.null, NA)
  draws <- draws[!unnamed]
  list(x = pos$x, y = pos$y, rx = rx, ry = ry, r_in = r_in, keyed = keyed,
       unnamed = sum(unnamed), draws = draws,
       boxes = unlist(lapply(draws, `[[`, "boxes"), recursive = FALSE),
       box_labels = unlist(lapply(draws, `[[`, "labels")),
       box_roles = unlist(lapply(draws, `[[`, "roles")))
}

# The room of each node in its row: the distance to its nearest neighbour
# (as a fraction of the width), one inch and more for a node alone.
row_gaps <- function(x, row) {
  o <- order(row, x)
  same <- diff(row[o]) == 0
  d <- ifelse(same, diff(x[o]), Inf)
  gap <- numeric(length(x))
  gap[o] <- pmin(c(Inf, d), c(d, Inf))
  gap[!is.finite(gap)] <- 2.4 / graphics::par("din")[[1L]]
  gap
}

# One node's label: the name (and the kind of problem, in red) below the
# node, on one line first, a little smaller if need be, then wrapped, then
# smallest; set lower than its neighbours' only when none fits; else a
# number for the key. NULL when not even the number finds room.
lineage_label <- function(board, nodes, i, pos, rx, ry, number) {
  spot <- list(board = board, x = pos$x[[i]], top = pos$y[[i]] - ry - 0.004,
               room = pos$row_h * 0.9, gap = pos$gap[[i]], rx = rx)
  name <- clean_text(nodes$id[[i]])
  if (is.na(name)) name <- "NA"
  kind_forms <- if (!nodes$problem[[i]]) list(NULL) else {
    unique(c(label_forms(nodes$kinds[[i]], 2L), short_kinds(nodes$kinds[[i]])))
  }
  forms <- label_forms(name, 6L)
  tries <- rbind(expand.grid(form = 1L, cex = c(0.85, 0.72)),
                 expand.grid(cex = c(0.85, 0.72), form = seq_along(forms)[-1L])[, 2:1],
                 expand.grid(form = seq_along(forms), cex = 0.62))
  line_h <- text_size("M", 1, 1L)[[2L]] / 1.35 / device_inches()[[2L]]
  for (step in c(0, 1.3, 2.6)) {
    for (t in seq_len(nrow(tries))) {
      cex <- tries$cex[[t]]
      for (kf in kind_forms) {
        texts <- c(forms[[tries$form[[t]]]], kf)
        d <- label_try(spot, texts, c("#252525", "#A50F15")[seq_along(texts)], cex,
                       step * line_h * cex)
        if (!is.null(d)) {
          return(c(d, list(labels = c(name, kf), roles = c("node", if (!is.null(kf)) "kind"))))
        }
      }
    }
  }
  col <- if (nodes$problem[[i]]) "#A50F15" else "#252525"
  for (lower in c(0, 1.3) * line_h * 0.62) {
    d <- label_try(spot, as.character(number), col, 0.62, lower, numbered = TRUE)
    if (!is.null(d)) return(c(d, list(labels = as.character(number), roles = "node", keyed = TRUE)))
  }
  NULL
}

# A label's lines tried under its node at `spot`, set `lower` below it: NULL
# unless they fit the room below the node, keep to the node's share of the
# row (twice that when set lower than its neighbours'; a number may take
# more), lie inside the device with the name still under its node, and are
# clear of the board, on which they are then kept.
label_try <- function(spot, texts, cols, cex, lower, numbered = FALSE) {
  din <- device_inches()
  y <- spot$top - lower
  at <- numeric(length(texts))
  boxes <- vector("list", length(texts))
  for (k in seq_along(texts)) {
    boxes[[k]] <- text_box(spot$x, y, texts[[k]], cex, adj = c(0.5, 1))
    at[[k]] <- y
    y <- boxes[[k]][[2L]] - 0.021 / din[[2L]]
  }
  wide <- if (numbered) 2.4 else min(2.4, spot$gap * if (lower > 0) 1.9 else 0.95)
  span <- max(vapply(boxes, `[`, 0, 3L)) - min(vapply(boxes, `[`, 0, 1L))
  if (spot$top - y > spot$room || span * din[[1L]] > wide) return(NULL)
  # each line moved in from the edges on its own
  shift <- vapply(boxes, shift_inside, 0)
  if (spot$x < boxes[[1L]][[1L]] + shift[[1L]] || spot$x > boxes[[1L]][[3L]] + shift[[1L]]) {
    return(NULL)
  }
  boxes <- Map(function(b, s) b + c(s, 0, s, 0), boxes, shift)
  if (!all(vapply(boxes, board_fits, NA, board = spot$board))) return(NULL)
  for (b in boxes) board_add(spot$board, b, "", "")
  list(x = spot$x + shift, y = at, texts = texts, cols = cols, cex = cex, boxes = boxes,
       leader = if (lower > 0 || abs(shift[[1L]]) > spot$rx) c(spot$x, spot$top))
}

# A problem's kinds as a short label: the first kind, and how many more.
short_kinds <- function(kinds) {
  k <- strsplit(kinds, ", ", fixed = TRUE)[[1L]]
  if (length(k) > 1L) sprintf("%s (+%d more)", k[[1L]], length(k) - 1L) else k
}

# The key's items: "3 name", or "3 kind: name" for a problem, for every
# label set as a number.
key_items <- function(placed, nodes) {
  i <- placed$keyed
  if (!length(i)) return(character())
  text <- clean_text(nodes$id[i])
  # the kind first, so that a name cut short does not hide it
  kinds <- ifelse(nodes$problem[i], paste0(nodes$kinds[i], ": "), "")
  paste0(seq_along(i), " ", kinds, text)
}

key_height <- function(placed, nodes) {
  if (!length(placed$keyed)) return(0)
  h <- legend_row_height(0.7)
  rows <- ceiling(length(placed$keyed) / key_columns(key_items(placed, nodes)))
  min(rows, max(1L, floor(0.3 / h))) * h + 0.01
}

# How many columns the key has: as wide as its longest item needs, at
# least 1.8 inches, at most the whole width.
key_columns <- function(items) {
  width_in <- 0.96 * graphics::par("din")[[1L]]
  need <- max(graphics::strwidth(items, units = "inches", cex = 0.7)) + 0.2
  max(1L, floor(width_in / min(max(1.8, need), width_in)))
}

# The key of numbered labels, in columns across the width; what does not
# fit is counted.
draw_lineage_key <- function(board, placed, nodes, area) {
  items <- key_items(placed, nodes)
  if (!length(items)) return(invisible())
  h <- legend_row_height(0.7)
  cols <- key_columns(items)
  col_w <- 0.96 / cols
  rows <- max(1L, floor((area[[4L]] - area[[2L]] - 0.005) / h))
  shown <- min(length(items), rows * cols)
  if (shown < length(items)) {
    shown <- max(shown - 1L, 0L)
    items <- c(items[seq_len(shown)], sprintf("... %d more", length(items) - shown))
  }
  room <- col_w * graphics::par("din")[[1L]] - 0.1
  for (k in seq_along(items)) {
    text <- if (k > shown) items[[k]] else shorten_to_fit(items[[k]], room, 0.7)
    place_label(board, 0.02 + ((k - 1L) %% cols) * col_w,
                area[[4L]] - ((k - 1L) %/% cols + 0.5) * h, text, "key", cex = 0.7,
                adj = c(0, 0.5), col = "grey15")
  }
}

# Draws the arrows, the nodes and their labels (on a white ground, so that
# arrows do not run through them; a label set lower or aside is tied to its
# node by a thin line).
lineage_draw <- function(placed, nodes, status) {
  if (length(nodes$from)) lineage_arrows(placed, nodes$from, nodes$to)
  style <- lineage_styles[status, ]
  x <- placed$x
  y <- placed$y
  for (lty in 1:2) {
    these <- !nodes$merged & (status == "ghost") == (lty == 2L)
    if (!any(these)) next
    graphics::symbols(x[these], y[these], circles = rep(placed$rx, sum(these)),
                      inches = FALSE, add = TRUE, bg = style$fill[these],
                      fg = style$border[these], lty = lty)
  }
  m <- nodes$merged
  if (any(m)) {
    graphics::symbols(x[m], y[m], squares = rep(1.75 * placed$rx, sum(m)),
                      inches = FALSE, add = TRUE, bg = style$fill[m],
                      fg = style$border[m])
  }
  for (d in placed$draws) {
    if (is.null(d$leader)) next
    graphics::segments(d$leader[[1L]], d$leader[[2L]], d$x[[1L]], d$boxes[[1L]][[4L]],
                       col = "#BDBDBD", lwd = 0.8)
  }
  for (d in placed$draws) {
    for (k in seq_along(d$texts)) {
      b <- d$boxes[[k]]
      graphics::rect(b[[1L]], b[[2L]], b[[3L]], b[[4L]], col = "#FFFFFFD9", border = NA)
      device_text(d$x[[k]], d$y[[k]], d$texts[[k]], cex = d$cex, adj = c(0.5, 1),
                  col = d$cols[[k]])
    }
  }
}

# An arrow from every parent to its child, between the rims of their nodes.
# An arrow between nodes that touch has no length to draw; a dataset that
# is its own parent gets a loop instead.
lineage_arrows <- function(placed, f, t) {
  din <- graphics::par("din")
  x <- placed$x
  y <- placed$y
  dx <- (x[t] - x[f]) * din[[1L]]
  dy <- (y[t] - y[f]) * din[[2L]]
  len <- sqrt(dx^2 + dy^2)
  r <- placed$r_in * 1.1
  long <- len > 2 * r + 0.01
  if (any(long)) {
    ux <- dx[long] / len[long] * r / din[[1L]]
    uy <- dy[long] / len[long] * r / din[[2L]]
    graphics::arrows(x[f][long] + ux, y[f][long] + uy, x[t][long] - ux, y[t][long] - uy,
                     length = max(0.04, min(0.09, placed$r_in * 0.7)),
                     col = "#737373", lwd = 1)
  }
  own <- unique(f[f == t])
  if (length(own)) {
    graphics::symbols(x[own] + placed$rx, y[own] + placed$rx * din[[1L]] / din[[2L]],
                      circles = rep(placed$rx * 0.7, length(own)), inches = FALSE,
                      add = TRUE, fg = "#737373")
  }
}

#' @rdname plot_lineage
#' @return `lineage_tree()`: the tree's lines, a character vector of class
#'   `tolvane_lineage_tree`, which prints as the tree (laid out for the
#'   width when it was made, `getOption("width")`).
#' @export
lineage_tree <- function(catalog) {
  structure(tree_lines(lineage_nodes(catalog), getOption("width", 80L)),
            class = "tolvane_lineage_tree")
}

#' @export
print.tolvane_lineage_tree <- function(x, ...) {
  cli::cat_line(unclass(x))
  invisible(x)
}

#' @export
format.tolvane_lineage_tree <- function(x, ...) unclass(x)

# The lines of the tree of lineage_tree(), no wider than `width`: a line a
# dataset, what does not fit going on under its name with the tree's lines
# kept to its left.
tree_lines <- function(nodes, width, utf8 = cli::is_utf8_output()) {
  walk <- tree_walk(nodes, utf8)
  width <- max(width, 20L)
  text <- tree_label(nodes, walk$node, walk$note)
  lines <- unlist(Map(function(lead, cont, text) {
    pieces <- wrap_line(text, max(width - text_width(lead) - 3L, 10L))
    c(paste0(lead, pieces[[1L]]), if (length(pieces) > 1L) paste0(cont, pieces[-1L]))
  }, walk$lead, walk$cont, text), use.names = FALSE)
  if (nodes$unreadable > 0L) {
    lines <- c(lines, wrap_line(cli::col_red(sprintf(
      "! %s could not be read (see check_lineage())",
      count_of(nodes$unreadable, "sidecar"))), width - 3L))
  }
  if (!length(lines)) lines <- "(no datasets in the catalog)"
  lines
}

# The tree's rows in order: each dataset under its parents, walked depth
# first from the roots, then from the first dataset not shown yet of each
# part that no root reaches (it lies on or below a cycle). A dataset is
# expanded once; met again it is "shown above", or on its own path a
# "cycle". Gives each row's node, note (NA for none), the lead of its first
# line and of the lines it goes on to.
tree_walk <- function(nodes, utf8) {
  glyph <- if (utf8) c("\u251c\u2500 ", "\u2514\u2500 ", "\u2502  ") else c("+- ", "`- ", "|  ")
  n <- length(nodes$id)
  kids <- split(nodes$to, factor(nodes$from, levels = seq_len(n)))
  size <- 2L * (n + length(nodes$to)) + 2L
  # the stack: a node to show under `prefix` (its parent's last child or
  # not; a root has no branch), or, when `close`, a node whose path ends
  s_node <- integer(size)
  s_prefix <- character(size)
  s_last <- s_root <- s_close <- logical(size)
  out_node <- integer(size)
  out_note <- out_lead <- out_cont <- character(size)
  expanded <- on_path <- logical(n)
  k <- 0L
  for (r in c(which(tabulate(nodes$to, n) == 0L), seq_len(n))) {
    if (expanded[[r]]) next
    sp <- 1L
    s_node[[1L]] <- r
    s_root[[1L]] <- TRUE
    s_close[[1L]] <- FALSE
    while (sp > 0L) {
      i <- s_node[[sp]]
      if (s_close[[sp]]) {
        on_path[[i]] <- FALSE
        sp <- sp - 1L
        next
      }
      root <- s_root[[sp]]
      lead <- if (root) "" else paste0(s_prefix[[sp]], glyph[[if (s_last[[sp]]) 2L else 1L]])
      inner <- if (root) "" else paste0(s_prefix[[sp]], if (s_last[[sp]]) "   " else glyph[[3L]])
      sp <- sp - 1L
      note <- if (on_path[[i]]) "cycle: back to an ancestor" else
        if (expanded[[i]]) "shown above" else NA_character_
      ch <- if (is.na(note)) kids[[i]] else integer()
      k <- k + 1L
      out_node[[k]] <- i
      out_note[[k]] <- note
      out_lead[[k]] <- lead
      out_cont[[k]] <- paste0(inner, if (length(ch)) glyph[[3L]] else "   ")
      if (!is.na(note)) next
      expanded[[i]] <- on_path[[i]] <- TRUE
      sp <- sp + 1L
      s_node[[sp]] <- i
      s_close[[sp]] <- TRUE
      at <- sp + seq_along(ch)
      s_node[at] <- rev(ch)
      s_prefix[at] <- inner
      s_last[at] <- seq_along(ch) == 1L
      s_root[at] <- FALSE
      s_close[at] <- FALSE
      sp <- sp + length(ch)
    }
  }
  keep <- seq_len(k)
  list(node = out_node[keep], note = out_note[keep], lead = out_lead[keep],
       cont = out_cont[keep])
}

# The texts of datasets `i` in the tree: each id, whether it is a parent not
# in the catalog, a merge, or a note of the walk (NA for none), and its
# problems.
tree_label <- function(nodes, i, note) {
  text <- clean_text(nodes$id[i])
  ghost <- nodes$ghost[i]
  text[ghost] <- cli::col_grey(paste(text[ghost], "(not in the catalog)"))
  merge <- ifelse(nodes$merged[i], sprintf("merge of %d", nodes$n_parents[i]), NA)
  tags <- ifelse(is.na(merge), note, ifelse(is.na(note), merge, paste0(merge, "; ", note)))
  tagged <- !is.na(tags)
  text[tagged] <- paste0(text[tagged], " ", cli::col_cyan(sprintf("[%s]", tags[tagged])))
  bad <- nodes$problem[i]
  text[bad] <- paste0(text[bad], "  ", cli::col_red(paste("!", nodes$kinds[i][bad])))
  text
}

# Nodes and edges of the lineage pictures: the catalog's records (first of
# each id), the parents that are not in it, and an edge from every parent to
# its child.
lineage_nodes <- function(catalog, problems = check_lineage(catalog)) {
  cat <- lineage_input(catalog)
  v <- which(!is.na(cat$ids))
  v <- v[!duplicated(cat$ids[v])]
  e <- cat$edges
  ids <- cat$ids[v]
  ghosts <- unique(e$parent_id[is.na(e$parent_row)])
  all_ids <- c(ids, ghosts)
  from <- match(e$parent_id, all_ids)
  to <- match(cat$ids[e$child], all_ids)
  keep <- !duplicated(paste(from, to))
  from <- from[keep]
  to <- to[keep]
  n_parents <- tabulate(to, length(all_ids))
  kinds <- vapply(split(problems$kind, factor(problems$object, levels = unique(all_ids))),
                  function(k) paste(unique(k), collapse = ", "), "")
  kinds <- unname(kinds[all_ids])
  kinds[is.na(kinds)] <- ""
  list(id = all_ids, ghost = rep(c(FALSE, TRUE), c(length(ids), length(ghosts))),
       merged = n_parents > 1L, n_parents = n_parents,
       problem = nzchar(kinds), kinds = kinds,
       from = from, to = to,
       unreadable = sum(is.na(cat$ids)))
}
