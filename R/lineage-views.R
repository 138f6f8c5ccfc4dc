# Pictures and trees of a project's lineage.

#' Pictures of a project's lineage
#'
#' `plot_lineage()` draws the datasets of a catalog as a graph, each parent
#' above its children, with an arrow from every parent to its child (a
#' merged dataset has several). Datasets that [check_lineage()] finds a
#' problem with are drawn in red, parents that are not in the catalog in
#' grey with a dashed border, merged datasets as squares. The layered layout
#' is igraph's Sugiyama layout, which keeps every arrow pointing down and
#' few of them crossing; igraph must be installed.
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
#' @return `plot_lineage()`: the graph (an igraph object), invisibly.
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
#' if (requireNamespace("igraph", quietly = TRUE)) plot_lineage(catalog)
plot_lineage <- function(catalog, main = "Lineage of the project",
                         labels = TRUE) {
  if (!requireNamespace("igraph", quietly = TRUE)) {
    stop(paste0("plot_lineage() needs the igraph package for the graph ",
                "layout; install it, or use lineage_tree() for a text tree"),
         call. = FALSE)
  }
  check_string(main, "main")
  check_flag(labels, "labels")
  nodes <- lineage_nodes(catalog)
  n <- length(nodes$id)
  g <- igraph::make_empty_graph(n = n, directed = TRUE)
  igraph::V(g)$name <- nodes$id
  if (length(nodes$from)) g <- igraph::add_edges(g, rbind(nodes$from, nodes$to))
  if (n == 0L) {
    graphics::plot.new()
    graphics::title(main = main, sub = "no datasets in the catalog")
    return(invisible(g))
  }
  # the Sugiyama layout puts the first layer (the roots) at the top
  layout <- igraph::layout_with_sugiyama(g)$layout

  status <- ifelse(nodes$ghost, "ghost", ifelse(nodes$problem, "problem", "ok"))
  fill <- c(ok = "#9ECAE1", problem = "#FB6A4A", ghost = "#F0F0F0")[status]
  border <- c(ok = "#3182BD", problem = "#A50F15", ghost = "#969696")[status]
  shape <- ifelse(nodes$merged, "square", "circle")
  # Sizes follow the widest layer. Labels go below their nodes; in a layer
  # of more than 8 nodes every other label is set lower so that neighbours
  # do not overwrite each other, and in one of more than 22 only problem
  # nodes keep their labels.
  layer <- match(layout[, 2], unique(layout[, 2]))
  layer_n <- tabulate(layer)[layer]
  per_layer <- max(layer_n)
  size <- min(11, 130 / per_layer)
  cex <- if (per_layer <= 8L) 0.85 else 0.7
  rank_in_layer <- stats::ave(layout[, 1], layer, FUN = rank)
  dist <- ifelse(layer_n > 8L & rank_in_layer %% 2 == 0, 3.4, 1.9)
  label <- nodes$id
  label[layer_n > 22L & !nodes$problem] <- NA
  if (!labels) label <- NA

  old <- graphics::par(mar = c(0.5, 0.5, 2.5, 0.5))
  on.exit(graphics::par(old), add = TRUE)
  plot(g, layout = layout, asp = 0, xlim = c(-1.15, 1.15), ylim = c(-1.3, 1.05),
       vertex.shape = shape, vertex.color = fill,
       vertex.frame.color = border, vertex.size = size,
       vertex.label = label,
       vertex.label.cex = cex, vertex.label.color = "#252525",
       vertex.label.dist = dist, vertex.label.degree = pi / 2,
       vertex.label.family = "sans",
       edge.arrow.size = min(0.6, size / 15), edge.color = "#737373", edge.width = 1.2,
       main = main)
  shown <- c(ok = "sound", problem = "problem found by check_lineage()",
             ghost = "parent not in the catalog")
  fills <- c(ok = "#9ECAE1", problem = "#FB6A4A", ghost = "#F0F0F0")
  borders <- c(ok = "#3182BD", problem = "#A50F15", ghost = "#969696")
  present <- names(shown)[names(shown) %in% status]
  merged <- any(nodes$merged)
  keys <- c(shown[present], if (merged) "merge of several parents")
  key_args <- list(
    x = "bottom", legend = keys, pch = c(rep(21, length(present)), if (merged) 22),
    pt.bg = c(fills[present], if (merged) "white"),
    col = c(borders[present], if (merged) "#525252"),
    pt.cex = 1.5, bty = "n", cex = 0.8)
  # one row of keys when they fit across the plot, two otherwise
  usr <- graphics::par("usr")
  wide <- do.call(graphics::legend, c(key_args, list(ncol = length(keys), plot = FALSE)))
  fits <- wide$rect$w <= usr[2] - usr[1]
  do.call(graphics::legend, c(key_args, list(ncol = if (fits) length(keys) else 2L)))
  if (nodes$unreadable > 0L) {
    graphics::mtext(sprintf("%d sidecar%s that could not be read not shown",
                            nodes$unreadable, if (nodes$unreadable > 1L) "s" else ""),
                    side = 3, line = 0, cex = 0.8, col = "#A50F15")
  }
  invisible(g)
}

#' @rdname plot_lineage
#' @return `lineage_tree()`: the lines printed, invisibly.
#' @export
lineage_tree <- function(catalog) {
  nodes <- lineage_nodes(catalog)
  n <- length(nodes$id)
  utf8 <- cli::is_utf8_output()
  branch <- if (utf8) "\u251c\u2500 " else "+- "
  last_branch <- if (utf8) "\u2514\u2500 " else "`- "
  pipe <- if (utf8) "\u2502  " else "|  "
  kids <- split(nodes$to, factor(nodes$from, levels = seq_len(n)))
  has_parent <- tabulate(nodes$to, n) > 0L
  expanded <- logical(n)
  on_path <- logical(n)
  lines <- character()
  label <- function(i, note = NULL) {
    text <- nodes$id[[i]]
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
      if (on_path[[i]]) {
        lines[[length(lines) + 1L]] <<- paste0(lead, label(i, "cycle: back to an ancestor"))
        next
      }
      if (expanded[[i]]) {
        lines[[length(lines) + 1L]] <<- paste0(lead, label(i, "shown above"))
        next
      }
      lines[[length(lines) + 1L]] <<- paste0(lead, label(i))
      expanded[[i]] <<- TRUE
      on_path[[i]] <<- TRUE
      stack[[length(stack) + 1L]] <- list(node = i, close = TRUE)
      ch <- kids[[i]]
      inner <- if (item$top) "" else paste0(item$prefix, if (item$last) "   " else pipe)
      for (k in rev(seq_along(ch))) {
        stack[[length(stack) + 1L]] <- list(node = ch[[k]], prefix = inner,
                                            last = k == length(ch), top = FALSE,
                                            close = FALSE)
      }
    }
  }
  for (r in which(!has_parent)) walk(r)
  # what no root reaches lies on or below a cycle
  for (r in which(!expanded)) walk(r)
  if (nodes$unreadable > 0L) {
    lines[[length(lines) + 1L]] <- cli::col_red(sprintf(
      "! %d sidecar%s could not be read (see check_lineage())",
      nodes$unreadable, if (nodes$unreadable > 1L) "s" else ""))
  }
  if (!length(lines)) lines <- "(no datasets in the catalog)"
  cli::cat_line(lines)
  invisible(lines)
}

# Nodes and edges of the lineage pictures: the catalog's records (first of
# each id), the parents that are not in it, and an edge from every parent to
# its child.
lineage_nodes <- function(catalog) {
  cat <- lineage_input(catalog)
  problems <- check_lineage(catalog)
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
  list(id = all_ids, ghost = rep(c(FALSE, TRUE), c(length(ids), length(ghosts))),
       merged = n_parents > 1L, n_parents = n_parents,
       problem = nzchar(kinds[all_ids]), kinds = unname(kinds[all_ids]),
       from = from, to = to,
       unreadable = sum(is.na(cat$ids)))
}
