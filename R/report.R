# The project report: one self-contained HTML page of a project's catalog,
# lineage, problems and datasets, for people who do not use R.

#' A project report as one HTML page
#'
#' Writes one self-contained HTML page about the saved datasets under `dir`,
#' for people who do not use R: it opens in any browser, needs no other file
#' and no network, and can be sent by e-mail or put on a shared drive.
#'
#' The page holds:
#' * the catalog (see [folvex_catalog()]) as a table, which sorts on a click
#'   on a column's header and filters on the text typed above it, with a
#'   link to download it as a CSV file;
#' * the lineage picture that [plot_lineage()] draws (when igraph is
#'   installed and R can draw SVG through cairo, see [capabilities()]), with
#'   the [lineage_tree()] text beside it;
#' * the problems that [check_lineage()] finds, each linked to its datasets;
#' * for each dataset, its summary as [provenance()] prints it, its problems,
#'   its processing log as a table with every parameter in full, the
#'   picture that [plot_log()] draws, and a link to download its record and
#'   log as the JSON document of [provenance_to_json()].
#'
#' Every text taken from the records is escaped, so an id or a step name
#' such as `<script>` shows as that text and never acts as markup. The page
#' also forbids any script but its own, and any image, font or style that
#' is not inside it.
#'
#' The file is written to a temporary file beside `file` and then renamed
#' over it, so that a failed or interrupted report leaves any earlier one
#' as it was.
#'
#' @param dir The project directory: a single string.
#' @param file The HTML file to write: a single string, in an existing
#'   directory.
#' @param title The page's title: a single string; by default "Project"
#'   and the project directory's name.
#'
#' @return `file`, invisibly.
#' @seealso [folvex_catalog()], [check_lineage()], [plot_lineage()],
#'   [provenance()], [plot_log()]
#' @export
#' @examples
#' if (requireNamespace("SeuratObject", quietly = TRUE)) {
#'   dir <- tempfile("project")
#'   dir.create(dir)
#'   pbmc <- SeuratObject::pbmc_small
#'   folvex(pbmc) <- build_folvex("pbmc", species = "human", tissue = "blood")
#'   pbmc <- log_step(pbmc, "load", list(source = "pbmc_small"))
#'   save_dataset(pbmc, file.path(dir, "pbmc.rds"))
#'   page <- project_report(dir, tempfile(fileext = ".html"))
#'   # utils::browseURL(page)
#' }
project_report <- function(dir, file, title = NULL) {
  check_path(dir, "dir")
  check_path(file, "file")
  if (!is.null(title)) check_string(title, "title", na = FALSE)
  if (dir.exists(file)) {
    stop_arg("file", "the path of a file, not of a directory", file)
  }
  if (!dir.exists(dirname(file))) {
    abort("file", sprintf("cannot write the report %s: its directory does not exist",
                          encodeString(file, quote = "\"")),
          data = list(path = file))
  }
  catalog <- folvex_catalog(dir)
  problems <- check_lineage(catalog)
  root <- normalizePath(dir, winslash = "/")
  if (is.null(title)) title <- paste("Project", basename(root))
  html <- report_page(catalog, problems, title, root)
  bytes <- charToRaw(enc2utf8(html))
  write_atomic(file, function(tmp) {
    writeBin(bytes, tmp)
    if (!identical(file.size(tmp), as.numeric(length(bytes)))) {
      abort("file", sprintf("the report %s was not written in full",
                            encodeString(file, quote = "\"")),
            data = list(path = file))
    }
  })
  invisible(file)
}

# The page ------------------------------------------------------------------

report_page <- function(catalog, problems, title, root) {
  n <- nrow(catalog)
  rows <- report_rows(catalog)
  # the catalog rows each problem is about (several for a repeated id)
  where <- ifelse(is.na(catalog$object_id), catalog$sidecar, catalog$object_id)
  problem_rows <- lapply(problems$object, function(o) which(where == o))
  by_row <- split(rep(seq_len(nrow(problems)), lengths(problem_rows)),
                  factor(unlist(problem_rows), levels = seq_len(n)))
  nonce <- report_nonce()
  made <- format(Sys.time(), "%Y-%m-%d %H:%M %z")
  body <- c(
    "<header>",
    sprintf("<h1>%s</h1>", esc(title)),
    sprintf("<p class=\"meta\">%s, %s. Made by Tolvane %s on %s%s.</p>",
            esc(count_of(n, "saved dataset")),
            esc(if (nrow(problems)) count_of(nrow(problems), "problem") else "no problems"),
            esc(as.character(utils::packageVersion("Tolvane"))), esc(made),
            paste0(" from <code>", esc(root), "</code>")),
    "<nav><a href=\"#catalog\">Catalog</a> <a href=\"#lineage\">Lineage</a>",
    sprintf("<a href=\"#problems\">Problems (%d)</a> <a href=\"#datasets\">Datasets</a></nav>",
            nrow(problems)),
    "</header>",
    "<main>",
    catalog_section(catalog, rows, by_row),
    lineage_section(catalog),
    problems_section(problems, problem_rows, rows),
    "<section id=\"datasets\"><h2>Datasets</h2>",
    unlist(lapply(seq_len(n), function(i) {
      dataset_section(catalog, i, rows, problems[by_row[[i]], , drop = FALSE])
    }), use.names = FALSE),
    "</section>",
    "</main>"
  )
  csp <- paste0("default-src 'none'; img-src data:; style-src 'unsafe-inline'; ",
                "script-src 'nonce-", nonce, "'; base-uri 'none'; form-action 'none'")
  paste(c(
    "<!DOCTYPE html>",
    "<html lang=\"en\">",
    "<head>",
    "<meta charset=\"utf-8\">",
    sprintf("<meta http-equiv=\"Content-Security-Policy\" content=\"%s\">", csp),
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">",
    sprintf("<title>%s</title>", esc(title)),
    "<style>", report_css, "</style>",
    "</head>",
    "<body>",
    body,
    sprintf("<script nonce=\"%s\">", nonce), report_script, "</script>",
    "</body>",
    "</html>",
    ""), collapse = "\n")
}

# A fresh value for the page's script nonce, made without touching the
# session's random number stream (tempfile() names come from the C library).
report_nonce <- function() {
  hex <- gsub("[^0-9a-f]", "", basename(tempfile(paste(rep("", 4L), collapse = ""))))
  paste0(hex, gsub("[^0-9a-f]", "", basename(tempfile(""))),
         sprintf("%x", as.integer(Sys.getpid())))
}

# What the sections show of each catalog row: its label and anchor, and its
# record and log read from its sidecar (NULL for one that cannot be read).
report_rows <- function(catalog) {
  n <- nrow(catalog)
  label <- ifelse(is.na(catalog$object_id), basename(catalog$sidecar),
                  catalog$object_id)
  anchor <- sprintf("dataset-%d", seq_len(n))
  held <- lapply(seq_len(n), function(i) {
    if (!is.na(catalog$problem[[i]]) && is.na(catalog$object_id[[i]])) return(NULL)
    # one read of the sidecar by its one reader; a record or log that the
    # readers refuse is still shown (the catalog's problem says why)
    content <- read_sidecar(catalog$sidecar[[i]], keep = TRUE)
    if (is.character(content)) NULL else list(record = content$record, log = content$log)
  })
  list(label = label, anchor = anchor, held = held)
}

dataset_link <- function(rows, i) {
  sprintf("<a href=\"#%s\">%s</a>", rows$anchor[i], esc(rows$label[i]))
}

# Sections ------------------------------------------------------------------

catalog_section <- function(catalog, rows, by_row) {
  n <- nrow(catalog)
  ids <- catalog$object_id
  parents <- vapply(catalog$parents, function(p) {
    if (!length(p)) return("")
    at <- match(p, ids)
    paste(ifelse(is.na(at), esc(p), dataset_link(rows, at)), collapse = ", ")
  }, "")
  data_file <- ifelse(is.na(catalog$data_file), "", basename(catalog$data_file))
  # unknown (NA) for a sidecar that cannot be read, which names no file
  missing <- catalog$data_exists %in% FALSE
  n_problems <- lengths(by_row)
  cells <- list(
    list("Dataset", "text", vapply(seq_len(n), function(i) dataset_link(rows, i), ""),
         rows$label),
    list("Parents", "text", parents, NULL),
    list("Children", "number", as.character(lengths(catalog$children)), NULL),
    list("Data file", "text", paste0(esc(data_file), ifelse(
      missing, " <span class=\"bad\">(missing)</span>", "")), NULL),
    if (!is.null(catalog$data_class)) {
      list("Class", "text", esc(na_blank(catalog$data_class)), NULL)
    },
    list("Steps", "number", number_text(catalog$n_log_entries), NULL),
    list("Last step", "text", esc(na_blank(catalog$last_step)), NULL),
    list("Cells", "number", number_text(catalog$last_n_cells), NULL),
    list("Genes", "number", number_text(catalog$last_n_genes), NULL),
    list("Problems", "number", ifelse(n_problems > 0L, sprintf(
      "<a class=\"bad\" href=\"#%s-problems\">%d</a>", rows$anchor, n_problems), "0"),
      NULL)
  )
  sort_value <- list(
    NULL, NULL, lengths(catalog$children), NULL,
    if (!is.null(catalog$data_class)) list(NULL), catalog$n_log_entries, NULL,
    catalog$last_n_cells, catalog$last_n_genes, n_problems)
  keep <- !vapply(cells, is.null, NA)
  cells <- cells[keep]
  sort_value <- lapply(sort_value[keep], function(v) if (is.list(v)) NULL else v)
  head <- vapply(cells, function(col) {
    sprintf("<th data-type=\"%s\" aria-sort=\"none\"><button type=\"button\">%s</button></th>",
            col[[2]], col[[1]])
  }, "")
  body <- vapply(seq_len(n), function(i) {
    tds <- vapply(seq_along(cells), function(k) {
      v <- sort_value[[k]]
      sort <- if (!is.null(v)) {
        sprintf(" data-sort=\"%s\"", if (is.na(v[[i]])) "" else as.character(v[[i]]))
      } else if (!is.null(cells[[k]][[4]])) {
        sprintf(" data-sort=\"%s\"", esc(cells[[k]][[4]][[i]]))
      } else ""
      cls <- if (cells[[k]][[2]] == "number") " class=\"num\"" else ""
      sprintf("<td%s%s>%s</td>", cls, sort, cells[[k]][[3]][[i]])
    }, "")
    sprintf("<tr%s>%s</tr>", if (n_problems[[i]]) " class=\"has-problem\"" else "",
            paste(tds, collapse = ""))
  }, "")
  c("<section id=\"catalog\"><h2>Catalog</h2>",
    "<div class=\"tools\"><label>Filter <input id=\"catalog-filter\" type=\"search\" ",
    "placeholder=\"any text in a row\"></label> <span id=\"catalog-count\"></span> ",
    sprintf("<a download=\"catalog.csv\" href=\"data:text/csv;base64,%s\">Download as CSV</a></div>",
            catalog_csv(catalog)),
    "<p class=\"hint\">Click a column's header to sort by it; click again to reverse.</p>",
    "<div class=\"wide\"><table id=\"catalog-table\">",
    paste0("<thead><tr>", paste(head, collapse = ""), "</tr></thead>"),
    "<tbody>", body, "</tbody></table></div></section>")
}

lineage_section <- function(catalog) {
  n <- nrow(catalog)
  height <- min(12, max(5, 3 + 0.25 * n))
  picture <- if (!requireNamespace("igraph", quietly = TRUE)) {
    "<p class=\"note\">The picture needs the igraph package, which is not installed.</p>"
  } else {
    svg_picture(function() plot_lineage(catalog), 11, height, "lineage-",
                "The lineage of the project's datasets")
  }
  tree <- tryCatch(cli::ansi_strip(utils::capture.output(lineage_tree(catalog))),
                   error = function(e) paste("The tree could not be made:",
                                             conditionMessage(e)))
  c("<section id=\"lineage\"><h2>Lineage</h2>",
    sprintf("<div class=\"plot\">%s</div>", picture),
    "<details><summary>The lineage as text</summary>",
    sprintf("<pre>%s</pre>", paste(esc(tree), collapse = "\n")),
    "</details></section>")
}

problems_section <- function(problems, problem_rows, rows) {
  if (!nrow(problems)) {
    return(c("<section id=\"problems\"><h2>Problems</h2>",
             "<p>check_lineage() finds no problems in this project.</p></section>"))
  }
  links <- vapply(problem_rows, function(r) {
    if (!length(r)) return("")
    paste(dataset_link(rows, r), collapse = ", ")
  }, "")
  object <- ifelse(nzchar(links), links, esc(problems$object))
  c("<section id=\"problems\"><h2>Problems</h2>",
    sprintf("<p>check_lineage() finds %s.</p>", esc(count_of(nrow(problems), "problem"))),
    "<div class=\"wide\"><table id=\"problems-table\"><thead><tr>",
    "<th>Dataset</th><th>Kind</th><th>Detail</th></tr></thead><tbody>",
    sprintf("<tr><td>%s</td><td class=\"kind\">%s</td><td>%s</td></tr>",
            object, esc(problems$kind), esc(problems$detail)),
    "</tbody></table></div></section>")
}

dataset_section <- function(catalog, i, rows, problems) {
  anchor <- rows$anchor[[i]]
  held <- rows$held[[i]]
  out <- c(sprintf("<article class=\"dataset\" id=\"%s\">", anchor),
           sprintf("<h3>%s</h3>", esc(rows$label[[i]])),
           sprintf("<p class=\"meta\">Sidecar <code>%s</code></p>",
                   esc(catalog$sidecar[[i]])))
  if (nrow(problems)) {
    out <- c(out, sprintf("<div class=\"problems\" id=\"%s-problems\"><h4>Problems</h4><ul>",
                          anchor),
             sprintf("<li><span class=\"kind\">%s</span>: %s</li>",
                     esc(problems$kind), esc(problems$detail)),
             "</ul></div>")
  }
  if (is.null(held)) {
    return(c(out, "<p class=\"note\">The sidecar could not be read.</p></article>"))
  }
  summary <- tryCatch(
    cli::ansi_strip(format(provenance(held$record), width = 100L)),
    error = function(e) paste("The summary could not be made:", conditionMessage(e)))
  json <- tryCatch(provenance_to_json(held$record, held$log, pretty = TRUE),
                   error = function(e) NULL)
  download <- if (is.null(json)) "" else {
    sprintf("<p><a download=\"%s.json\" href=\"data:application/json;base64,%s\">%s</a></p>",
            esc(file_stem(rows$label[[i]])), jsonlite::base64_enc(charToRaw(json)),
            "Download the record and log as JSON")
  }
  log <- held$log
  c(out,
    sprintf("<pre class=\"summary\">%s</pre>", paste(esc(summary), collapse = "\n")),
    download,
    sprintf("<h4>Processing log (%s)</h4>", esc(count_of(length(log), "step"))),
    log_html(log),
    if (length(log)) sprintf("<div class=\"plot\">%s</div>", svg_picture(
      function() plot_log(log, main = rows$label[[i]]), 9, 4.8,
      paste0(anchor, "-log-"), paste("Cells and genes over the steps of", rows$label[[i]]))),
    "</article>")
}

# The log as a table, every parameter's value in full.
log_html <- function(log) {
  if (!length(log)) return("<p class=\"note\">The processing log has no steps.</p>")
  tab <- log_table(log)
  meta <- lapply(tab$params, function(p) {
    m <- if (is.list(p)) p[[params_meta_name]]
    if (is.list(m)) m else list()
  })
  params <- lapply(tab$params, function(p) {
    if (!is.list(p)) return(p)
    p[names(p) %in% params_meta_name] <- NULL
    p
  })
  features <- vapply(meta, function(m) {
    v <- m[["n_features"]]
    if (is.numeric(v) && length(v) == 1L && !is.na(v)) format(v, big.mark = ",") else ""
  }, "")
  call <- vapply(meta, function(m) {
    v <- m[["call"]]
    if (is.character(v) && length(v) == 1L && !is.na(v)) v else ""
  }, "")
  show_features <- any(nzchar(features))
  change <- function(v) ifelse(is.na(v), "", ifelse(v > 0, paste0("+", number_text(v)),
                                                    number_text(v)))
  params_cell <- vapply(seq_along(params), function(k) {
    text <- param_lines(params[[k]])
    if (nzchar(call[[k]])) text <- c(text, paste0("<span class=\"call\">", esc(call[[k]]),
                                                  "</span>"))
    paste(text, collapse = "<br>")
  }, "")
  head <- c("#", "Step", "Time", "Cells", "\u0394 cells", "Genes", "\u0394 genes",
            if (show_features) "Features", "Parameters")
  rows <- paste0(
    "<tr><td class=\"num\">", seq_len(nrow(tab)), "</td><td>", esc(na_blank(tab$step)),
    "</td><td class=\"time\">", esc(na_blank(tab$time)),
    "</td><td class=\"num\">", number_text(tab$n_cells),
    "</td><td class=\"num d\">", change(tab$d_cells),
    "</td><td class=\"num\">", number_text(tab$n_genes),
    "</td><td class=\"num d\">", change(tab$d_genes), "</td>",
    if (show_features) paste0("<td class=\"num\">", features, "</td>"),
    "<td class=\"params\">", params_cell, "</td></tr>")
  c("<div class=\"wide\"><table class=\"log\"><thead><tr>",
    paste0("<th>", html_non_ascii(head), "</th>", collapse = ""),
    "</tr></thead><tbody>", rows, "</tbody></table></div>")
}

# One escaped line per parameter: "name = value", values in full.
param_lines <- function(p) {
  if (is.null(p) || (is.list(p) && !length(p))) return("<span class=\"note\">none</span>")
  if (!is.list(p)) return(esc(param_text(p)))
  keys <- names(p) %||% rep("", length(p))
  vapply(seq_along(p), function(k) {
    key <- keys[[k]]
    label <- if (is.na(key) || !nzchar(key)) "" else paste0("<b>", esc(key), "</b> = ")
    folded(label, param_text(p[[k]]))
  }, "")
}

# A parameter's line: its label (HTML) and its value's text, a long value
# folded under its start, which a click unfolds to the whole.
folded <- function(label, text, width = 240L) {
  n <- nchar(text, type = "chars")
  if (n <= width) return(paste0(label, esc(text)))
  sprintf("<details class=\"long\"><summary>%s%s ... (%s)</summary>%s</details>",
          label, esc(substr(text, 1L, 60L)), esc(count_of(n, "character")), esc(text))
}

param_text <- function(v) {
  if (is.null(v)) return("NULL")
  if (is.list(v) && !is.object(v)) {
    if (!length(v)) return("{}")
    keys <- names(v) %||% rep("", length(v))
    parts <- vapply(seq_along(v), function(k) {
      inner <- param_text(v[[k]])
      if (is.na(keys[[k]]) || !nzchar(keys[[k]])) inner else paste0(keys[[k]], " = ", inner)
    }, "")
    return(paste0("{", paste(parts, collapse = ", "), "}"))
  }
  if (is.atomic(v) && !is.object(v)) {
    if (!length(v)) return(sprintf("%s(0)", typeof(v)))
    s <- if (is.double(v)) format_doubles(v) else as.character(v)
    s[is.na(v)] <- "NA"
    if (!is.null(names(v))) s <- paste0(ifelse(is.na(names(v)), "NA", names(v)), "=", s)
    return(paste(s, collapse = ", "))
  }
  sprintf("<%s>", class(v)[[1L]])
}

# Doubles as the shortest text that reads back as the same number.
format_doubles <- function(v) {
  s <- sprintf("%.15g", v)
  redo <- is.finite(v) & as.numeric(s) != v
  s[redo] <- sprintf("%.17g", v[redo])
  s[is.nan(v)] <- "NaN"
  s[is.infinite(v)] <- ifelse(v[is.infinite(v)] > 0, "Inf", "-Inf")
  s
}

# Pictures ------------------------------------------------------------------

# The SVG text of what draw() draws on an SVG device of width x height
# inches, to be put inline in the page: without its XML prolog, its ids
# (cairo names its glyphs and clip paths glyph0-1, clip1, ... in every
# file) prefixed so that several pictures on one page keep their own.
# When R cannot draw SVG, or draw() fails, a note says so.
svg_picture <- function(draw, width, height, prefix, label) {
  if (!isTRUE(capabilities("cairo"))) {
    return("<p class=\"note\">R cannot draw SVG here (it has no cairo), so the picture is left out.</p>")
  }
  tmp <- tempfile("tolvane-report-", fileext = ".svg")
  on.exit(unlink(tmp), add = TRUE)
  drawn <- tryCatch({
    grDevices::svg(tmp, width = width, height = height, bg = "white")
    dev <- grDevices::dev.cur()
    tryCatch(draw(), finally = grDevices::dev.off(dev))
    NULL
  }, error = function(e) conditionMessage(e))
  if (!is.null(drawn) || !file.exists(tmp)) {
    return(sprintf("<p class=\"note\">The picture could not be drawn: %s</p>",
                   esc(drawn %||% "no file")))
  }
  text <- readChar(tmp, file.size(tmp), useBytes = TRUE)
  start <- regexpr("<svg", text, fixed = TRUE)
  if (start < 0L) return("<p class=\"note\">The picture could not be drawn.</p>")
  text <- substring(text, start)
  # cairo writes coordinates to 1e-6 pt; 1e-2 pt is far below a pixel and
  # makes the picture about a third smaller
  text <- gsub("(\\.[0-9]{2})[0-9]+", "\\1", text, perl = TRUE)
  text <- gsub("id=\"", paste0("id=\"", prefix), text, fixed = TRUE)
  text <- gsub("href=\"#", paste0("href=\"#", prefix), text, fixed = TRUE)
  text <- gsub("url(#", paste0("url(#", prefix), text, fixed = TRUE)
  sub("<svg", sprintf("<svg role=\"img\" aria-label=\"%s\"", esc(label)), text,
      fixed = TRUE)
}

# Text ----------------------------------------------------------------------

# Text as HTML text or attribute value: valid UTF-8 (bytes that are not are
# shown as <xx>), control characters shown as U+FFFD, markup characters
# escaped.
esc <- function(x) {
  x <- as.character(x)
  x[is.na(x)] <- "NA"
  x <- enc2utf8(x)
  bad <- !validUTF8(x)
  if (any(bad)) x[bad] <- iconv(x[bad], "UTF-8", "UTF-8", sub = "byte")
  x <- gsub("[\001-\010\013\014\016-\037\177]", "\ufffd", x, perl = TRUE)
  x <- gsub("&", "&amp;", x, fixed = TRUE)
  x <- gsub("<", "&lt;", x, fixed = TRUE)
  x <- gsub(">", "&gt;", x, fixed = TRUE)
  x <- gsub("\"", "&quot;", x, fixed = TRUE)
  gsub("'", "&#39;", x, fixed = TRUE)
}

# Fixed non-ASCII text as character references, independent of the
# session's encoding.
html_non_ascii <- function(x) {
  vapply(x, function(s) {
    codes <- utf8ToInt(enc2utf8(s))
    wide <- codes > 127L
    chars <- strsplit(enc2utf8(s), "")[[1L]]
    chars[wide] <- sprintf("&#%d;", codes[wide])
    paste(chars, collapse = "")
  }, "", USE.NAMES = FALSE)
}

na_blank <- function(x) ifelse(is.na(x), "", as.character(x))

number_text <- function(x) {
  ifelse(is.na(x), "", formatC(as.numeric(x), format = "d", big.mark = ","))
}

# A file name made from an id: letters, digits, "-", "_" and "." only.
file_stem <- function(id) {
  stem <- gsub("[^A-Za-z0-9._-]+", "_", id)
  if (!nzchar(gsub("[._]", "", stem))) "dataset" else stem
}

# The catalog as CSV text in base64, list columns joined with "; ".
catalog_csv <- function(catalog) {
  frame <- as.data.frame(catalog)
  for (k in seq_along(frame)) {
    if (is.list(frame[[k]])) {
      frame[[k]] <- vapply(frame[[k]], function(v) {
        paste(as.character(v), collapse = "; ")
      }, "")
    }
  }
  tmp <- tempfile("tolvane-catalog-", fileext = ".csv")
  on.exit(unlink(tmp), add = TRUE)
  utils::write.csv(frame, tmp, row.names = FALSE, na = "", fileEncoding = "UTF-8")
  jsonlite::base64_enc(readBin(tmp, "raw", file.size(tmp)))
}

report_css <- "
:root { --ink: #1d2733; --muted: #5b6775; --line: #d8dee6; --bad: #b42318;
  --head: #eef2f6; --link: #1f5fa8; }
* { box-sizing: border-box; }
body { margin: 0; font: 15px/1.45 system-ui, -apple-system, 'Segoe UI', Roboto,
  'Helvetica Neue', Arial, sans-serif; color: var(--ink); background: #fff; }
header { padding: 20px 32px 12px; border-bottom: 1px solid var(--line);
  background: #f7f9fb; }
h1 { margin: 0 0 4px; font-size: 26px; }
h2 { margin: 32px 0 10px; font-size: 21px; border-bottom: 2px solid var(--line);
  padding-bottom: 4px; }
h3 { margin: 0 0 2px; font-size: 18px; word-break: break-all; }
h4 { margin: 16px 0 6px; font-size: 15px; }
main { padding: 0 32px 48px; max-width: 1400px; }
nav a { margin-right: 18px; }
a { color: var(--link); }
.meta { color: var(--muted); margin: 0 0 6px; font-size: 13.5px; }
.note, .hint { color: var(--muted); font-style: italic; }
.hint { font-size: 13px; margin: 4px 0 8px; }
.bad { color: var(--bad); font-weight: 600; }
code, pre { font-family: ui-monospace, 'DejaVu Sans Mono', Menlo, Consolas, monospace;
  font-size: 13px; }
pre { background: #f7f9fb; border: 1px solid var(--line); padding: 10px 12px;
  white-space: pre-wrap; overflow-wrap: anywhere; }
.wide { overflow-x: auto; }
table { border-collapse: collapse; margin: 4px 0 8px; font-size: 14px; }
th { white-space: nowrap; }
th, td { border-bottom: 1px solid var(--line); padding: 5px 10px; text-align: left;
  vertical-align: top; }
thead th { background: var(--head); position: sticky; top: 0; }
td.num, th[data-type=number] { text-align: right; }
td.num { font-variant-numeric: tabular-nums; white-space: nowrap; }
td.d { color: var(--muted); }
td.time { white-space: nowrap; }
td.params { font-size: 13px; max-width: 640px; overflow-wrap: anywhere; }
table.log td:nth-child(2) { min-width: 13em; max-width: 260px; overflow-wrap: anywhere; }
#catalog-table td { overflow-wrap: anywhere; max-width: 320px; }
td.params b { font-weight: 600; }
.call { color: var(--muted); font-family: ui-monospace, monospace; font-size: 12px; }
tr.has-problem td:first-child { border-left: 4px solid var(--bad); }
#catalog-table tbody tr:nth-child(even) { background: #fafbfc; }
th button { font: inherit; font-weight: 600; background: none; border: 0; padding: 0;
  cursor: pointer; color: inherit; }
th button::after { content: ' \\2195'; color: #9aa5b1; }
th[aria-sort=ascending] button::after { content: ' \\25B2'; color: var(--ink); }
th[aria-sort=descending] button::after { content: ' \\25BC'; color: var(--ink); }
.tools { display: flex; gap: 16px; align-items: center; flex-wrap: wrap; }
.tools input { font: inherit; padding: 4px 8px; width: 18em; margin-left: 6px;
  border: 1px solid #b8c2cc; border-radius: 4px; }
#catalog-count { color: var(--muted); font-size: 13px; }
.kind { font-weight: 600; color: var(--bad); white-space: nowrap; }
#problems-table td:first-child { word-break: break-all; }
.plot svg { max-width: 100%; height: auto; display: block; }
.plot { margin: 8px 0; }
article.dataset { border: 1px solid var(--line); border-radius: 6px; padding: 14px 18px;
  margin: 18px 0; }
article.dataset:target { outline: 3px solid #f5b83d; }
.problems { border-left: 4px solid var(--bad); background: #fdf3f2; padding: 4px 12px;
  margin: 10px 0; }
.problems h4 { margin: 6px 0; color: var(--bad); }
.problems ul { margin: 4px 0 8px; padding-left: 20px; }
details.long summary { color: var(--ink); margin: 0; }
details.long[open] summary { color: var(--muted); }
details summary { cursor: pointer; color: var(--link); margin: 6px 0; }
"

# Sorting and filtering of the catalog table.
report_script <- "
(function () {
  'use strict';
  var table = document.getElementById('catalog-table');
  if (!table) return;
  var body = table.tBodies[0];
  var heads = Array.prototype.slice.call(table.tHead.rows[0].cells);
  var count = document.getElementById('catalog-count');
  var filter = document.getElementById('catalog-filter');
  function key(row, col, numeric) {
    var cell = row.cells[col];
    var v = cell.hasAttribute('data-sort') ? cell.getAttribute('data-sort') : cell.textContent;
    if (!numeric) return v.trim().toLowerCase();
    return v === '' ? NaN : Number(v);
  }
  function sortBy(col) {
    var th = heads[col];
    var numeric = th.getAttribute('data-type') === 'number';
    var dir = th.getAttribute('aria-sort') === 'ascending' ? -1 : 1;
    var rows = Array.prototype.slice.call(body.rows);
    var keyed = rows.map(function (row, i) {
      return { row: row, key: key(row, col, numeric), i: i };
    });
    keyed.sort(function (a, b) {
      var x = a.key, y = b.key, c;
      if (numeric) {
        // empty values last, whichever the direction
        if (isNaN(x) || isNaN(y)) c = isNaN(x) - isNaN(y);
        else c = dir * (x - y);
      } else {
        c = dir * x.localeCompare(y, undefined, { numeric: true });
      }
      return c || a.i - b.i;
    });
    heads.forEach(function (h) { h.setAttribute('aria-sort', 'none'); });
    th.setAttribute('aria-sort', dir === 1 ? 'ascending' : 'descending');
    keyed.forEach(function (k) { body.appendChild(k.row); });
  }
  heads.forEach(function (th, col) {
    var b = th.querySelector('button');
    if (b) b.addEventListener('click', function () { sortBy(col); });
  });
  function applyFilter() {
    var q = filter.value.trim().toLowerCase();
    var shown = 0, rows = body.rows;
    for (var i = 0; i < rows.length; i++) {
      var hit = !q || rows[i].textContent.toLowerCase().indexOf(q) >= 0;
      rows[i].hidden = !hit;
      if (hit) shown++;
    }
    count.textContent = q ? 'showing ' + shown + ' of ' + rows.length : '';
  }
  if (filter) filter.addEventListener('input', applyFilter);
})();
"
