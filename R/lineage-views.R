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

# The picture of plot_lineage(), drawn from the lineage's nodes.
lineage_picture <- function(nodes, main, labels) {
  n <- length(nodes$id)
  g <- igraph::make_empty_graph(n = n, directed = TRUE)
  igraph::V(g)$name <- nodes$id
  if (length(nodes$from)) g <- igraph::add_edges(g, rbind(nodes$from, nodes$to))

  grDevices::dev.hold()
  # only what the picture changes is put back: all of the settings
  # (par(no.readonly = TRUE)) do not go back on a device too small for
  # the default margins
  op <- c(list(new = graphics::par("new")),
                graphics::par(mar = c(0, 0, 0, 0), oma = c(0, 0, 0, 0), xpd = NA))
  forget_text_sizes()
  on.exit({
    forget_text_sizes()
    graphics::par(op)
    grDevices::dev.flush()
  })
  graphics::plot.new()
  graphics::plot.window(c(0, 1), c(0, 1), xaxs = "i", yaxs = "i")
  board <- label_board()
  din <- graphics::par("din")
  line_y <- graphics::strheight("M", units = "inches") / din[[2L]]

  top <- 1 - draw_title(board, if (nzchar(main)) main, 1 - 0.5 * line_y - 0.01)
  if (nodes$unreadable > 0L) {
    note <- sprintf("%s that could not be read not shown",
                    count_of(nodes$unreadable, "sidecar"))
    top <- top - place_line(board, note, top - 0.3 * line_y, 0.8, "#A50F15", "note")
  }
  if (n == 0L) {
    empty <- if (nodes$unreadable > 0L) "no sidecar could be read" else "no datasets in the catalog"
    place_line(board, empty, 0.5, 0.9, "grey30", "note")
    return(invisible(structure(g, labels = board_labels(board))))
  }

  status <- ifelse(nodes$ghost, "ghost", ifelse(nodes$problem, "problem", "ok"))
  legend_items <- lineage_legend_items(status, nodes$merged)
  bottom <- 0.01
  legend_h <- legend_height(legend_items, 0.8)
  note_h <- 1.5 * line_y
  key_h <- 0
  # the graph, then (when some labels found no room) once more with room
  # kept below it for the key of numbered labels and the count of unnamed
  # ones; a key that outgrows its room says how many it leaves out
  for (pass in 1:2) {
    below <- key_h + if (pass > 1L) note_h else 0
    region <- c(0.02, bottom + legend_h + below + 0.5 * line_y, 0.98,
                top - 0.5 * line_y)
    placed <- lineage_place(g, nodes, status, region, labels)
    need <- key_height(placed, nodes)
    fits <- need <= key_h + 1e-9 && placed$unnamed == 0L
    if (fits || pass == 2L) break
    key_h <- max(need, key_h)
  }
  lineage_draw(placed, nodes, status)
  for (i in seq_along(placed$boxes)) {
    board_add(board, placed$boxes[[i]], placed$box_labels[[i]], placed$box_roles[[i]])
  }
  draw_lineage_legend(board, legend_items, bottom + legend_h, 0.8)
  at <- bottom + legend_h
  if (placed$unnamed > 0L) {
    place_line(board, sprintf("%s without room for a name (lineage_tree() lists all)",
                              count_of(placed$unnamed, "dataset")),
               at + note_h - 0.2 * line_y, 0.7, "grey30", "note")
    at <- at + note_h
  }
  draw_lineage_key(board, placed, nodes, c(0.02, at, 0.98, at + key_h))
  invisible(structure(g, labels = board_labels(board)))
}

# The title, shrunk or wrapped to fit the width, at the top; gives the
# height it takes as a fraction of the device.
draw_title <- function(board, main, y) {
  if (is.null(main)) return(0.01)
  text <- clean_text(main)
  din <- graphics::par("din")
  for (form in label_forms(text, 3L)) {
    for (cex in c(1.1, 0.95, 0.8, 0.7)) {
      box <- text_box(0.5, y, form, cex, adj = c(0.5, 1), font = 2L)
      if (board_fits(board, box)) {
        device_text(0.5, y, form, cex = cex, font = 2, adj = c(0.5, 1))
        board_add(board, box, text, "title")
        return(1 - box[[2L]])
      }
    }
  }
  0.01
}

# One line of small text, centred (or right-aligned) at height y, cut to fit.
place_line <- function(board, text, y, cex, col, role, align = "centre") {
  text <- clean_text(text)
  for (k in 0:20) {
    shown <- if (k) shorten(text, max(nchar(text) - 8L * k, 4L)) else text
    x <- if (align == "right") 0.99 else 0.5
    adj <- c(if (align == "right") 1 else 0.5, 1)
    box <- text_box(x, y, shown, cex, adj = adj)
    if (board_fits(board, box, obstacles = FALSE)) {
      device_text(x, y, shown, cex = cex, col = col, adj = adj)
      board_add(board, box, shown, role)
      return(y - box[[2L]])
    }
  }
  0
}

lineage_status_style <- function() {
  list(fill = c(ok = "#9ECAE1", problem = "#FB6A4A", ghost = "#F0F0F0"),
       border = c(ok = "#3182BD", problem = "#A50F15", ghost = "#969696"),
       text = c(ok = "dataset", problem = "problem found by check_lineage()",
                ghost = "parent not in the catalog"))
}

lineage_legend_items <- function(status, merged) {
  style <- lineage_status_style()
  present <- names(style$text)[names(style$text) %in% status]
  items <- lapply(present, function(s) {
    list(text = style$text[[s]], fill = style$fill[[s]], border = style$border[[s]],
         square = FALSE)
  })
  if (any(merged)) {
    items <- c(items, list(list(text = "merge of several parents", fill = "white",
                                border = "#525252", square = TRUE)))
  }
  items
}

# The legend's rows: items side by side while they fit across.
legend_rows <- function(items, cex) {
  din <- graphics::par("din")
  widths <- vapply(items, function(it) {
    (graphics::strwidth(it$text, units = "inches", cex = cex) + 0.45) / din[[1L]]
  }, 0)
  row <- integer(length(items))
  used <- 0
  r <- 1L
  for (i in seq_along(items)) {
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
  sym <- 0.07
  for (r in unique(lay$row)) {
    these <- which(lay$row == r)
    x <- 0.5 - sum(lay$width[these]) / 2
    y <- top - (r - 0.5) * h
    for (i in these) {
      it <- items[[i]]
      if (it$square) {
        graphics::symbols(x + sym / din[[1L]], y, squares = 1.7 * sym / din[[1L]],
                          inches = FALSE, add = TRUE, bg = it$fill, fg = it$border)
      } else {
        graphics::symbols(x + sym / din[[1L]], y, circles = sym / din[[1L]],
                          inches = FALSE, add = TRUE, bg = it$fill, fg = it$border)
      }
      tx <- x + (2 * sym + 0.08) / din[[1L]]
      box <- text_box(tx, y, it$text, cex, adj = c(0, 0.5))
      if (board_fits(board, box)) {
        device_text(tx, y, it$text, cex = cex, adj = c(0, 0.5), col = "grey20")
        board_add(board, box, it$text, "legend")
      }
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
# between them, each label placed by lineage_label().
lineage_place <- function(g, nodes, status, region, labels) {
  pos <- lineage_positions(g, region)
  n <- length(pos$x)
  din <- graphics::par("din")
  gap <- vapply(seq_len(n), function(i) {
    same <- pos$row == pos$row[[i]] & seq_len(n) != i
    if (any(same)) min(abs(pos$x[same] - pos$x[[i]])) * din[[1L]] else 2.4
  }, 0)
  r_in <- max(0.025, min(0.12, 0.3 * min(gap), 0.2 * pos$row_h * din[[2L]]))
  rx <- r_in / din[[1L]]
  ry <- r_in / din[[2L]]
  pos$gap <- gap
  board <- label_board()
  for (i in seq_len(n)) {
    board_block(board, c(pos$x[[i]] - rx, pos$y[[i]] - ry, pos$x[[i]] + rx,
                         pos$y[[i]] + ry))
  }
  # limit labels to the region of the graph
  board_block(board, c(-1, -1, 2, region[[2L]]))
  board_block(board, c(-1, region[[4L]], 2, 2))
  order <- order(!nodes$problem, pos$row, pos$x)
  placed <- list(x = pos$x, y = pos$y, rx = rx, ry = ry, r_in = r_in,
                 text = vector("list", n), keyed = integer(), unnamed = 0L,
                 boxes = list(), box_labels = character(), box_roles = character())
  draws <- list()
  if (labels) {
    for (i in order) {
      d <- lineage_label(board, nodes, i, pos, rx, ry, length(placed$keyed) + 1L)
      if (is.null(d)) {
        placed$unnamed <- placed$unnamed + 1L
        next
      }
      if (isTRUE(d$keyed)) placed$keyed <- c(placed$keyed, i)
      draws[[length(draws) + 1L]] <- d
    }
  }
  placed$draws <- draws
  for (d in draws) {
    placed$boxes <- c(placed$boxes, d$boxes)
    placed$box_labels <- c(placed$box_labels, d$labels)
    placed$box_roles <- c(placed$box_roles, d$roles)
  }
  placed
}

# One node's label: the name (and the kind of problem, in red) below the
# node, on one line or wrapped, at a smaller size or set lower when its
# neighbours' labels are in the way; else a number for the key.
lineage_label <- function(board, nodes, i, pos, rx, ry, number) {
  x <- pos$x[[i]]
  top <- pos$y[[i]] - ry - 0.004
  name <- clean_text(nodes$id[[i]])
  if (is.na(name)) name <- "NA"
  kind <- if (nodes$problem[[i]]) nodes$kinds[[i]]
  kind_forms <- if (!is.null(kind)) unique(c(label_forms(kind, 2L), short_kinds(kind)))
  room <- pos$row_h * 0.9
  din <- device_inches()
  line_h <- text_size("M", 1, 1L)[[2L]] / 1.35 / din[[2L]]
  max_in <- 2.4
  try_place <- function(texts, cols, cex, lower) {
    y <- top - lower
    boxes <- list()
    at <- list()
    shift <- 0
    for (k in seq_along(texts)) {
      box <- text_box(x, y, texts[[k]], cex, adj = c(0.5, 1))
      boxes[[k]] <- box
      at[[k]] <- y
      y <- box[[2L]] - 0.021 / graphics::par("din")[[2L]]
    }
    whole <- c(min(vapply(boxes, `[`, 0, 1L)), y, max(vapply(boxes, `[`, 0, 3L)), top)
    # a label stays under its node, and no wider than a few nodes apart
    # a label keeps to its node's share of the row, or twice that when set
    # lower than its neighbours'
    wide <- min(max_in, pos$gap[[i]] * if (lower > 0) 1.9 else 0.95)
    if (texts[[1L]] == as.character(number)) wide <- max_in
    if (top - y > room || (whole[[3L]] - whole[[1L]]) * din[[1L]] > wide) return(NULL)
    # each line moved in from the edges on its own; the name stays under
    # its node
    shift <- vapply(boxes, shift_inside, 0)
    if (x < boxes[[1L]][[1L]] + shift[[1L]] || x > boxes[[1L]][[3L]] + shift[[1L]]) {
      return(NULL)
    }
    boxes <- Map(function(b, s) b + c(s, 0, s, 0), boxes, shift)
    if (!all(vapply(boxes, board_fits, NA, board = board))) return(NULL)
    for (b in boxes) board_add(board, b, "", "")
    list(x = x + shift, y = unlist(at), texts = texts, cols = cols, cex = cex,
         boxes = boxes, leader = if (lower > 0 || abs(shift[[1L]]) > rx) c(x, top))
  }
  forms <- label_forms(name, 6L)
  # the name on one line first, a little smaller if need be, then wrapped,
  # then smallest; set lower than its neighbours' only when none fits
  tries <- rbind(expand.grid(form = 1L, cex = c(0.85, 0.72)),
                 expand.grid(cex = c(0.85, 0.72), form = seq_along(forms)[-1L])[, 2:1],
                 expand.grid(form = seq_along(forms), cex = 0.62))
  for (step in c(0, 1.3, 2.6)) {
    for (t in seq_len(nrow(tries))) {
      form <- forms[[tries$form[[t]]]]
      cex <- tries$cex[[t]]
      lower <- step * line_h * cex
      for (kf in if (is.null(kind)) list(NULL) else kind_forms) {
        texts <- c(form, kf)
        d <- try_place(texts, c("#252525", "#A50F15")[seq_along(texts)], cex, lower)
        if (!is.null(d)) {
          d$labels <- c(name, kf)
          d$roles <- c("node", if (!is.null(kf)) "kind")
          return(d)
        }
      }
    }
  }
  for (lower in c(0, 1.3) * line_h * 0.62) {
    d <- try_place(as.character(number), if (nodes$problem[[i]]) "#A50F15" else "#252525",
                   0.62, lower)
    if (!is.null(d)) {
      d$labels <- as.character(number)
      d$roles <- "node"
      d$keyed <- TRUE
      return(d)
    }
  }
  NULL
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
  din <- graphics::par("din")
  h <- legend_row_height(0.7)
  cols <- key_columns(items)
  col_w <- 0.96 / cols
  rows <- max(1L, floor((area[[4L]] - area[[2L]] - 0.005) / h))
  shown <- min(length(items), rows * cols)
  if (shown < length(items)) shown <- max(shown - 1L, 0L)
  chars <- function(text, w) shorten_to_fit(text, w * din[[1L]] - 0.1, 0.7)
  for (k in seq_len(shown)) {
    r <- (k - 1L) %/% cols
    cc <- (k - 1L) %% cols
    x <- 0.02 + cc * col_w
    y <- area[[4L]] - (r + 0.5) * h
    text <- chars(items[[k]], col_w)
    box <- text_box(x, y, text, 0.7, adj = c(0, 0.5))
    if (board_fits(board, box)) {
      device_text(x, y, text, cex = 0.7, adj = c(0, 0.5), col = "grey15")
      board_add(board, box, text, "key")
    }
  }
  if (shown < length(items)) {
    k <- shown + 1L
    text <- sprintf("... %d more", length(items) - shown)
    x <- 0.02 + ((k - 1L) %% cols) * col_w
    y <- area[[4L]] - ((k - 1L) %/% cols + 0.5) * h
    box <- text_box(x, y, text, 0.7, adj = c(0, 0.5))
    if (board_fits(board, box)) {
      device_text(x, y, text, cex = 0.7, adj = c(0, 0.5), col = "grey15")
      board_add(board, box, text, "key")
    }
  }
}

# Draws the arrows, the nodes and their labels (on a white ground, so that
# arrows do not run through them).
lineage_draw <- function(placed, nodes, status) {
  style <- lineage_status_style()
  x <- placed$x
  y <- placed$y
  if (length(nodes$from)) {
    f <- nodes$from
    t <- nodes$to
    dx <- x[t] - x[f]
    dy <- y[t] - y[f]
    din <- graphics::par("din")
    len <- sqrt((dx * din[[1L]])^2 + (dy * din[[2L]])^2)
    r <- placed$r_in * 1.1
    # an arrow between nodes that touch (or from a node to itself) has no
    # length to draw; a dataset that is its own parent gets a loop instead
    long <- len > 2 * r + 0.01
    len[len == 0] <- 1
    ux <- dx * din[[1L]] / len
    uy <- dy * din[[2L]] / len
    if (any(long)) {
      graphics::arrows(x[f][long] + ux[long] * r / din[[1L]],
                       y[f][long] + uy[long] * r / din[[2L]],
                       x[t][long] - ux[long] * r / din[[1L]],
                       y[t][long] - uy[long] * r / din[[2L]],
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
  ghost <- status == "ghost"
  for (lty in 1:2) {
    these <- !nodes$merged & ghost == (lty == 2L)
    if (!any(these)) next
    graphics::symbols(x[these], y[these], circles = rep(placed$rx, sum(these)),
                      inches = FALSE, add = TRUE, bg = style$fill[status[these]],
                      fg = style$border[status[these]], lty = lty)
  }
  if (any(nodes$merged)) {
    m <- nodes$merged
    graphics::symbols(x[m], y[m], squares = rep(1.75 * placed$rx, sum(m)),
                      inches = FALSE, add = TRUE, bg = style$fill[status[m]],
                      fg = style$border[status[m]])
  }
  for (d in placed$draws) {
    if (!is.null(d$leader)) {
      # a label set lower or aside is tied to its node by a thin line
      graphics::segments(d$leader[[1L]], d$leader[[2L]], d$x[[1L]], d$boxes[[1L]][[4L]],
                         col = "#BDBDBD", lwd = 0.8)
    }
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

# The lines of the tree of lineage_tree(), no wider than `width`.
tree_lines <- function(nodes, width, utf8 = cli::is_utf8_output()) {
  n <- length(nodes$id)
  branch <- if (utf8) "\u251c\u2500 " else "+- "
  last_branch <- if (utf8) "\u2514\u2500 " else "`- "
  pipe <- if (utf8) "\u2502  " else "|  "
  kids <- split(nodes$to, factor(nodes$from, levels = seq_len(n)))
  has_parent <- tabulate(nodes$to, n) > 0L
  expanded <- logical(n)
  on_path <- logical(n)
  lines <- character()
  width <- max(width, 20L)
  # a line of the tree, wrapped within the width: what does not fit goes on
  # under the name, the tree's lines kept to its left
  emit <- function(lead, cont, text) {
    pieces <- wrap_line(text, max(width - text_width(lead) - 3L, 10L))
    lines <<- c(lines, paste0(lead, pieces[[1L]]),
                if (length(pieces) > 1L) paste0(cont, pieces[-1L]))
  }
  label <- function(i, note = NULL) {
    text <- clean_text(nodes$id[[i]])
    if (nodes$ghost[[i]]) text <- cli::col_grey(paste(text, "(not in the catalog)"))
    tags <- c(if (nodes$merged[[i]]) sprintf("merge of %d", nodes$n_parents[[i]]), note)
    if (length(tags)) text <- paste0(text, " ", cli::col_cyan(sprintf("[%s]", paste(tags, collapse = "; "))))
    if (nodes$problem[[i]]) {
      text <- paste0(text, "  ", cli::col_red(paste("!", nodes$kinds[[i]])))
    }
    text
  }
  walk <- function(start) {
    # iterative depth-first walk: each stack entry is a node, the prefix of
    # its line, whether it is its parent's last child, and whether it is a
    # marker that closes the node's path
    stack <- list(list(node = start, prefix = "", last = TRUE, top = TRUE, close = FALSE))
    while (length(stack)) {
      item <- stack[[length(stack)]]
      stack[[length(stack)]] <- NULL
      i <- item$node
      if (item$close) {
        on_path[[i]] <<- FALSE
        next
      }
      lead <- if (item$top) "" else paste0(item$prefix, if (item$last) last_branch else branch)
      inner <- if (item$top) "" else paste0(item$prefix, if (item$last) "   " else pipe)
      if (on_path[[i]]) {
        emit(lead, paste0(inner, "   "), label(i, "cycle: back to an ancestor"))
        next
      }
      if (expanded[[i]]) {
        emit(lead, paste0(inner, "   "), label(i, "shown above"))
        next
      }
      ch <- kids[[i]]
      emit(lead, paste0(inner, if (length(ch)) pipe else "   "), label(i))
      expanded[[i]] <<- TRUE
      on_path[[i]] <<- TRUE
      stack[[length(stack) + 1L]] <- list(node = i, close = TRUE)
      for (k in rev(seq_along(ch))) {
        stack[[length(stack) + 1L]] <- list(node = ch[[k]], prefix = inner,
                                            last = k == length(ch), top = FALSE,
                                            close = FALSE)
      }
    }
  }
  for (r in which(!has_parent)) walk(r)
  # what no root reaches lies on or below a cycle: each such part is walked
  # once, from the first of its datasets not shown yet
  for (r in seq_len(n)) if (!expanded[[r]]) walk(r)
  if (nodes$unreadable > 0L) {
    emit("", "", cli::col_red(sprintf("! %s could not be read (see check_lineage())",
                                      count_of(nodes$unreadable, "sidecar"))))
  }
  if (!length(lines)) lines <- "(no datasets in the catalog)"
  lines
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
