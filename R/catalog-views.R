# The catalog and the lineage check as the console shows them, laid out by
# text.R's table.

#' @export
print.tolvane_catalog <- function(x, ...) {
  cat(format(x, ...), sep = "\n")
  invisible(x)
}

#' @export
format.tolvane_catalog <- function(x, width = getOption("width"), ...) {
  needed <- c("sidecar", "object_id", "parents", "children", "data_file",
              "data_format", "data_class", "last_step", "last_n_cells",
              "last_n_genes", "problem", "root")
  if (!is.data.frame(x) || !all(needed %in% names(x))) {
    # a selection of columns prints as the data frame it is
    return(utils::capture.output(print(as.data.frame(x), ...)))
  }
  width <- max(as.integer(width), 20L)
  where <- unique(x$root)
  out <- wrap_text(sprintf("Catalog of %s%s", count_of(nrow(x), "saved dataset"),
                           if (length(where) == 1L) paste0(" in ", where) else ""),
                   width)
  if (nrow(x) > 0L) out <- c(out, catalog_table(x, width), catalog_problems(x, width))
  c(out, wrap_text("Every column: as.data.frame(x); broken links: check_lineage(x)", width))
}

# The catalog's table, the columns that do not fit the width left out and
# named below it.
catalog_table <- function(x, width) {
  show <- function(v) ifelse(is.na(v), "-", v)
  listed <- function(v) if (length(v)) paste(v, collapse = ", ") else "-"
  columns <- list(
    dataset = ifelse(is.na(x$object_id), below_root(x$sidecar, x$root), x$object_id),
    `data file` = show(basename(x$data_file)),
    class = show(x$data_class),
    status = ifelse(is.na(x$problem), "ok", "problem"),
    `last step` = show(x$last_step),
    cells = show(mark_thousands(x$last_n_cells)),
    genes = show(mark_thousands(x$last_n_genes)),
    parents = vapply(x$parents, listed, ""),
    children = as.character(lengths(x$children)),
    format = show(x$data_format))
  columns <- lapply(columns, clean_text)
  keep <- catalog_widths(columns, width)
  left <- setdiff(names(columns), names(keep))
  c(text_table(columns[names(keep)], keep, width, whole = 1L),
    if (length(left)) wrap_text(sprintf("Not shown, for the width: %s",
                                        paste(left, collapse = ", ")), width))
}

# The widths of the columns shown, named: the first three always, each
# wrapping within its share of the width (whole while the three fit whole),
# then each other column that still finds room. Where the three do not fit,
# the ids go above their rows and the other two share the width, neither
# narrower than its widest word.
catalog_widths <- function(columns, width, required = 3L) {
  natural <- vapply(names(columns), function(k) max(text_width(c(k, columns[[k]]))), 0)
  least <- column_floor(columns, whole = 1L)
  caps <- c(0.3, 0.25, 0.3, rep(0.2, length(columns) - required))
  widths <- pmax(pmin(natural, pmax(6L, floor(caps * width))), least)
  first <- seq_len(required)
  gaps <- 2L * (required - 1L)
  if (sum(natural[first]) + gaps <= width) widths[first] <- natural[first]
  keep <- first
  room <- width - sum(widths[first]) - gaps
  for (k in seq(required + 1L, length(columns))) {
    if (widths[[k]] + 2L <= room) {
      keep <- c(keep, k)
      room <- room - widths[[k]] - 2L
    }
  }
  if (room < 0L) {
    # the ids go on lines of their own, the other two share the width
    rest <- first[-1L]
    spare <- max(width - gaps - sum(least[rest]), 0)
    extra <- widths[rest] - least[rest]
    widths[rest] <- least[rest] + floor(spare * extra / max(sum(extra), 1))
    widths[[1L]] <- 0L
  }
  widths[keep]
}

# The sidecars with a problem, each with what is wrong.
catalog_problems <- function(x, width) {
  bad <- which(!is.na(x$problem))
  if (!length(bad)) return(character())
  lines <- sprintf("%s: %s", below_root(x$sidecar[bad], x$root[bad]), x$problem[bad])
  c(wrap_text(sprintf("%s with a problem:", count_of(length(bad), "sidecar")), width),
    wrap_text(lines, width, indent = 2L, exdent = 4L))
}

# A path written below its project's root where it is there.
below_root <- function(path, root) {
  under <- path_under(path, root)
  ifelse(is.na(under), path, under)
}

#' @export
print.tolvane_lineage_check <- function(x, ...) {
  cat(format(x, ...), sep = "\n")
  invisible(x)
}

#' @export
format.tolvane_lineage_check <- function(x, width = getOption("width"), ...) {
  if (!all(c("object", "kind", "detail") %in% names(x))) {
    return(utils::capture.output(print(as.data.frame(x), ...)))
  }
  width <- max(as.integer(width), 20L)
  n <- nrow(x)
  if (n == 0L) return("No lineage problems found")
  columns <- list(object = as.character(x$object), kind = as.character(x$kind),
                  detail = as.character(x$detail))
  columns <- lapply(columns, function(v) clean_text(ifelse(is.na(v), "-", v)))
  natural <- vapply(names(columns), function(k) max(text_width(c(k, columns[[k]]))), 0)
  # a kind is a few words, kept on one line while the width allows
  widths <- c(min(natural[[1]], max(8L, floor(0.25 * width))),
              min(natural[[2]], max(8L, floor(0.35 * width))))
  # on a narrow console the objects go above their rows, for the details
  if (width - sum(widths) - 4L < 20L) widths[[1L]] <- 0L
  widths <- c(widths, max(8L, width - sum(widths) - 4L))
  c(wrap_text(sprintf("%s in the lineage:", count_of(n, "problem")), width),
    text_table(columns, widths, width, whole = 1L))
}
