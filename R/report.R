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
#'   on a column's header and filters on the text typed above it (any
#'   column shown: ids, species, tissue, date, notes, steps), with a link to
#'   download it as a CSV file (a text cell that starts with `=`, `+`, `-`,
#'   `@`, a tab or a carriage return gets a leading `'`, so that a
#'   spreadsheet shows it as text, not as a formula);
#' * the lineage picture that [plot_lineage()] draws (when igraph is
#'   installed and R can draw SVG through cairo, see [capabilities()]), with
#'   the [lineage_tree()] text under it;
#' * the problems that [check_lineage()] finds, grouped by their cause (a
#'   dataset missing from the project is one cause, however many records
#'   name it), each linked to its datasets;
#' * for each dataset, its summary as [provenance()] prints it, its problems,
#'   its processing log as a table with every parameter in full, a picture
#'   of its cells and genes over the steps (drawn by the page's own script
#'   when it comes into view), and a link to download its record and log as
#'   the JSON document of [provenance_to_json()].
#'
#' On a narrow screen (a phone) the tables become stacked cards and the
#' lineage is shown as its text. Ids and paths break only after their
#' separators (`_`, `/`, `.`).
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
#' Paths on the page are relative to the project's directory (the page names
#' the directory only by its name), so that it holds no path of the machine
#' it was made on. A directory inside a project reports that part of the
#' project (see [folvex_catalog()]).
#'
#' @param dir The project directory: a single string.
#' @param file The HTML file to write: a single string, in an existing
#'   directory.
#' @param title The page's title: a single string; by default "Report:"
#'   and the project's name (the records' `project` field when they all
#'   agree on one) or else the project directory's name.
#' @param replay Whether, and how, the catalog shows each dataset's replay
#'   (see [replay_project()]): `NULL` for no column, `TRUE` to replay the
#'   project now, or the result of an earlier `replay_project()`. A dataset
#'   it did not look at (no saved parent) shows nothing.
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
project_report <- function(dir, file, title = NULL, replay = NULL) {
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
  if (!is.null(replay) && !isTRUE(replay) && !inherits(replay, "tolvane_replay_project")) {
    stop_arg("replay", "NULL, TRUE or the result of replay_project()", replay)
  }
  if (!dir.exists(dir)) stop_arg("dir", "an existing directory", dir)
  scanned <- normalizePath(dir, winslash = "/", mustWork = TRUE)
  root <- project_dir_for(scanned)
  scan <- catalog_scan(root, recursive = TRUE, index = TRUE, wanted = fresh_sidecars(root),
                       part = path_under(scanned, root))
  catalog <- scan$catalog
  content <- report_content(catalog, scan)
  problems <- check_lineage(catalog)
  if (isTRUE(replay)) replay <- replay_project(root)
  if (!is.null(replay)) catalog$replay <- replay_text(catalog, replay)
  if (is.null(title)) title <- report_title(catalog, root)
  html <- report_page(catalog, content, problems, title, root)
  write_atomic(file, bytes_writer(charToRaw(enc2utf8(html))))
  invisible(file)
}

# Which sidecars the catalog's scan is to hand its contents on for: those
# that changed since the index was written, or close to it, which the scan
# reads anyway. The others the index serves; asking for them would have
# the scan read them and hash their data files again.
fresh_sidecars <- function(root) {
  function(sidecars) {
    written <- unclass(file.mtime(index_path(root)))
    is.na(written) | is.na(sidecars$mtime) |
      pmax(sidecars$mtime, sidecars$ctime) >= written - index_settle
  }
}

# Every catalog row's sidecar contents, read once: those the scan read and
# handed on, the others read here in one go (NULL for a sidecar that cannot
# be read).
report_content <- function(catalog, scan) {
  content <- vector("list", nrow(catalog))
  content[scan$kept] <- scan$content
  rest <- setdiff(seq_len(nrow(catalog)), scan$kept)
  content[rest] <- read_sidecars(catalog$sidecar[rest])$content
  content
}

# The page's default title: the project's name when its records agree on
# one, else the project's directory's name.
report_title <- function(catalog, root) {
  named <- unique(catalog$project[!is.na(catalog$project) & nzchar(catalog$project)])
  name <- if (length(named) == 1L) named else basename(root)
  paste("Report:", name)
}

# Each catalog row's replay, as replay_project() found it: "reproduced",
# "differs at step 3: ...", "not replayable: ...", NA where it did not look.
replay_text <- function(catalog, replay) {
  at <- match(normalizePath(catalog$data_file, winslash = "/", mustWork = FALSE),
              normalizePath(replay$data_file, winslash = "/", mustWork = FALSE))
  text <- ifelse(replay$status == "reproduced", "reproduced", paste0(
    replay$status, ifelse(is.na(replay$step), "", sprintf(" at step %d", replay$step)),
    ifelse(is.na(replay$note), "", paste0(": ", replay$note))))
  text[at]
}

# The page ------------------------------------------------------------------

report_page <- function(catalog, content, problems, title, root) {
  # the page shows plain text: no colour codes are made
  old <- options(cli.num_colors = 1L)
  on.exit(options(old), add = TRUE)
  # paths under the project's directory alone: the page holds no path of
  # the machine it was made on, and means the same after a move
  shown <- function(x) strip_root(x, root)
  catalog$sidecar <- shown(catalog$sidecar)
  catalog$data_file <- shown(catalog$data_file)
  if (!is.null(catalog$root)) catalog$root <- rep(".", nrow(catalog))
  problems$object <- shown(problems$object)
  problems$detail <- shown(problems$detail)
  rows <- dataset_parts(report_rows(catalog, content))
  # the catalog rows each problem is about (several for a repeated id)
  where <- ifelse(is.na(catalog$object_id), catalog$sidecar, catalog$object_id)
  problem_rows <- lapply(problems$object, function(o) which(where == o))
  by_row <- split(rep(seq_len(nrow(problems)), lengths(problem_rows)),
                  factor(unlist(problem_rows), levels = seq_len(nrow(catalog))))
  causes <- problem_causes(problems)
  datasets <- vapply(seq_len(nrow(catalog)), function(i) {
    k <- by_row[[i]]
    paste(dataset_section(catalog, i, rows, problems$kind[k], problems$detail[k]),
          collapse = "\n")
  }, "")
  page_html(title, c(
    report_header(title, nrow(catalog), problems, causes, root),
    "<main>",
    catalog_section(catalog, rows, by_row),
    lineage_section(catalog, problems),
    problems_section(problems, causes, problem_rows, rows),
    "<section id=\"datasets\"><h2>Datasets</h2>", datasets, "</section>",
    "</main>",
    log_data(rows)))
}

# The page's title, what it holds and the links to its sections.
report_header <- function(title, n, problems, causes, root) {
  found <- if (nrow(problems)) {
    sprintf("%s from %s", count_of(nrow(problems), "problem"),
            count_of(length(unique(causes$key)), "cause"))
  } else "no problems"
  c("<header>",
    sprintf("<h1>%s</h1>", esc_id(title)),
    sprintf("<p class=\"meta\">%s, %s. Made by Tolvane %s on %s from <code>%s</code>.</p>",
            esc(count_of(n, "saved dataset")), esc(found),
            esc(as.character(utils::packageVersion("Tolvane"))),
            esc(format(Sys.time(), "%Y-%m-%d %H:%M %z")), esc_id(basename(root))),
    "<nav><a href=\"#catalog\">Catalog</a> <a href=\"#lineage\">Lineage</a>",
    sprintf("<a href=\"#problems\">Problems (%d)</a> <a href=\"#datasets\">Datasets</a></nav>",
            nrow(problems)),
    "</header>")
}

# The whole page around its body: its style sheet and script (from
# inst/report), and a policy that lets no script but its own run and
# nothing load from outside it.
page_html <- function(title, body) {
  nonce <- report_nonce()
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
    "<style>", report_asset("report.css"), "</style>",
    "</head>",
    "<body>",
    body,
    sprintf("<script nonce=\"%s\">", nonce), report_asset("report.js"), "</script>",
    "</body>",
    "</html>",
    ""), collapse = "\n")
}

# The page's style sheet or script, kept as files in inst/report.
report_asset <- function(name) {
  path <- system.file("report", name, package = "Tolvane")
  if (!nzchar(path)) {
    abort("file", sprintf("the report's %s is missing from the installed package", name))
  }
  paste(readLines(path, encoding = "UTF-8", warn = FALSE), collapse = "\n")
}

# A fresh value for the page's script nonce, made without touching the
# session's random number stream (tempfile() names come from the C library).
report_nonce <- function() {
  hex <- gsub("[^0-9a-f]", "", basename(tempfile(paste(rep("", 4L), collapse = ""))))
  paste0(hex, gsub("[^0-9a-f]", "", basename(tempfile(""))),
         sprintf("%x", as.integer(Sys.getpid())))
}

# What the sections show of each catalog row: its label and anchor, and its
# record and log as the catalog's scan read them (NULL for a sidecar that
# cannot be read; a record or log that the readers refuse is still shown,
# the catalog's problem says why).
report_rows <- function(catalog, content) {
  n <- nrow(catalog)
  label <- ifelse(is.na(catalog$object_id), basename(catalog$sidecar),
                  catalog$object_id)
  lost <- !is.na(catalog$problem) & is.na(catalog$object_id)
  held <- lapply(seq_len(n), function(i) {
    x <- content[[i]]
    if (lost[[i]] || !is.list(x)) NULL else list(record = x$record, log = x$log)
  })
  # "3 steps", made once for each length
  n_steps <- vapply(held, function(h) length(h$log), 0L)
  counts <- unique(n_steps)
  said <- vapply(counts, count_of, "", noun = "step")
  list(label = label, anchor = sprintf("dataset-%d", seq_len(n)), held = held,
       steps = said[match(n_steps, counts)])
}

# A link to a dataset's section; an id of up to 30 characters is kept on
# one line, a longer one breaks after its separators.
dataset_link <- function(rows, i) {
  label <- rows$label[i]
  whole <- is_short(label)
  sprintf("<a href=\"#%s\"%s>%s</a>", rows$anchor[i],
          ifelse(whole, " class=\"whole\"", ""), ifelse(whole, esc(label), esc_id(label)))
}

is_short <- function(x, most = 30L) nchar(x, type = "width", allowNA = TRUE) %in% seq_len(most)

# An id or a file name as HTML: up to `most` characters kept on one line, a
# longer one broken after its separators.
whole_or_wrapped <- function(x, most = 30L) {
  ifelse(is_short(x, most), paste0("<span class=\"whole\">", esc(x), "</span>"), esc_id(x))
}

# Sections ------------------------------------------------------------------

catalog_section <- function(catalog, rows, by_row) {
  n_problems <- lengths(by_row)
  cells <- catalog_cells(catalog, rows, n_problems)
  head <- vapply(cells, function(col) {
    sprintf("<th data-type=\"%s\" aria-sort=\"none\"><button type=\"button\">%s</button></th>",
            col$type, col$label)
  }, "")
  tds <- lapply(cells, function(col) {
    sort <- if (is.null(col$key)) "" else {
      sprintf(" data-sort=\"%s\"", ifelse(is.na(col$key), "", as.character(col$key)))
    }
    cls <- switch(col$type, number = " class=\"num\"",
                  switch(col$label, Notes = " class=\"notes\"", Date = " class=\"time\"", ""))
    sprintf("<td%s data-label=\"%s\"%s>%s</td>", cls, col$label, sort, col$html)
  })
  body <- if (nrow(catalog)) {
    paste0("<tr", ifelse(n_problems > 0L, " class=\"has-problem\"", ""), ">",
           do.call(paste0, tds), "</tr>")
  }
  c("<section id=\"catalog\"><h2>Catalog</h2>",
    "<div class=\"tools\"><label>Filter <input id=\"catalog-filter\" type=\"search\" ",
    "placeholder=\"any text in a row\"></label> <span id=\"catalog-count\"></span> ",
    paste0("<a download=\"catalog.csv\" href=\"#\" data-text=\"catalog-csv\" ",
           "data-mime=\"text/csv\">Download as CSV</a></div>"),
    sprintf("<div hidden id=\"catalog-csv\">%s</div>", esc_text(catalog_csv(catalog))),
    "<p class=\"hint\">Click a column's header to sort by it; click again to reverse.</p>",
    "<div class=\"wide\"><table id=\"catalog-table\" class=\"cards\">",
    paste0("<thead><tr>", paste(head, collapse = ""), "</tr></thead>"),
    "<tbody>", body, "</tbody></table></div></section>")
}

# The catalog table's columns: label, type, cells (HTML) and sort keys
# (NULL: the cell's text); a column the catalog does not have is left out.
catalog_cells <- function(catalog, rows, n_problems) {
  n <- nrow(catalog)
  col <- function(label, html, key = NULL, type = if (is.null(key)) "text" else "number") {
    list(label = label, type = type, html = html, key = key)
  }
  text_col <- function(name) {
    v <- catalog[[name]]
    if (is.null(v)) rep("", n) else esc_id(na_blank(v))
  }
  ids <- catalog$object_id
  parents <- vapply(catalog$parents, function(p) {
    at <- match(p, ids)
    paste(ifelse(is.na(at), esc_id(p), dataset_link(rows, at)), collapse = ", ")
  }, "")
  data_file <- ifelse(is.na(catalog$data_file), "", basename(catalog$data_file))
  # unknown (NA) for a sidecar that cannot be read, which names no file
  missing <- ifelse(catalog$data_exists %in% FALSE, " <span class=\"bad\">(missing)</span>", "")
  children <- lengths(catalog$children)
  cells <- list(
    col("Dataset", dataset_link(rows, seq_len(n)), esc(rows$label), "text"),
    col("Parents", parents),
    col("Children", as.character(children), children),
    col("Sample", sample_text(catalog)),
    col("Date", text_col("date")),
    col("Notes", text_col("notes")),
    col("Data file", paste0(whole_or_wrapped(data_file, 20L), missing)),
    if (!is.null(catalog$data_class)) col("Class", esc(na_blank(catalog$data_class))),
    col("Steps", number_text(catalog$n_log_entries), catalog$n_log_entries),
    col("Last step", whole_or_wrapped(na_blank(catalog$last_step))),
    col("Cells", number_text(catalog$last_n_cells), catalog$last_n_cells),
    col("Genes", number_text(catalog$last_n_genes), catalog$last_n_genes),
    if (!is.null(catalog$replay)) col("Replay", esc(na_blank(catalog$replay))),
    col("Problems", ifelse(n_problems > 0L, sprintf(
      "<a class=\"bad\" href=\"#%s-problems\">%d</a>", rows$anchor, n_problems), "0"),
      n_problems))
  cells[!vapply(cells, is.null, NA)]
}

report_named_nodes <- 300L

# A catalog row's species and tissue, as "human, blood".
sample_text <- function(catalog) {
  parts <- lapply(c("species", "tissue"), function(f) {
    v <- catalog[[f]]
    if (is.null(v)) rep(NA_character_, nrow(catalog)) else as.character(v)
  })
  text <- ifelse(is.na(parts[[1]]), na_blank(parts[[2]]),
                 ifelse(is.na(parts[[2]]), parts[[1]], paste0(parts[[1]], ", ", parts[[2]])))
  esc_id(text)
}

lineage_section <- function(catalog, problems) {
  # the lineage's nodes, made once for the picture and the text
  nodes <- lineage_nodes(catalog, problems)
  n <- length(nodes$id)
  picture <- if (!requireNamespace("igraph", quietly = TRUE)) {
    "<p class=\"note\">The picture needs the igraph package, which is not installed.</p>"
  } else {
    # names of a few hundred datasets find no room on any page: a larger
    # project is drawn without them, and its text lists every one
    svg_picture(function() lineage_picture(nodes, "Lineage of the project",
                                           n <= report_named_nodes),
                11, min(12, max(5, 3 + 0.25 * n)), "lineage-",
                "The lineage of the project's datasets")
  }
  if (n > report_named_nodes) {
    picture <- c(picture, sprintf(
      "<p class=\"note\">The picture names no datasets: %d are too many to name in it; the text below lists them all.</p>", n))
  }
  # narrow enough for a phone, where it stands in for the picture; no
  # colours are made (see report_page())
  tree <- tree_lines(nodes, 40L, utf8 = TRUE)
  c("<section id=\"lineage\"><h2>Lineage</h2>",
    sprintf("<div class=\"plot\">%s</div>", picture),
    "<details id=\"lineage-text\"><summary>The lineage as text</summary>",
    sprintf("<pre>%s</pre>", paste(esc_id(tree), collapse = "\n")),
    "</details></section>")
}

# What each problem comes from: a dataset that is not in the catalog
# causes a problem in each record that names it, grouped as one cause;
# other problems are grouped by their kind.
problem_causes <- function(problems) {
  gone <- "^(parent|child) (\".*\") is not in the catalog$"
  lost <- grepl(gone, problems$detail)
  name <- sub(gone, "\\2", problems$detail)
  key <- ifelse(lost, paste0("gone:", name), paste0("kind:", problems$kind))
  title <- ifelse(lost, paste(name, "is not in the catalog"), problems$kind)
  data.frame(key = key, title = title, stringsAsFactors = FALSE)
}

problems_section <- function(problems, causes, problem_rows, rows) {
  if (!nrow(problems)) {
    return(c("<section id=\"problems\"><h2>Problems</h2>",
             "<p>check_lineage() finds no problems in this project.</p></section>"))
  }
  links <- vapply(problem_rows, function(r) {
    if (!length(r)) return("")
    paste(dataset_link(rows, r), collapse = ", ")
  }, "")
  object <- ifelse(nzchar(links), links, esc_id(problems$object))
  groups <- split(seq_len(nrow(problems)), factor(causes$key, levels = unique(causes$key)))
  # the causes with the most problems first
  groups <- groups[order(-lengths(groups))]
  blocks <- vapply(groups, function(k) {
    paste0("<div class=\"cause\"><h3>", esc_id(causes$title[[k[[1L]]]]), " (",
           esc(count_of(length(k), "problem")), ")</h3><ul>",
           paste0("<li>", object[k], ": <span class=\"kind\">", esc(problems$kind[k]),
                  "</span>, ", esc_id(problems$detail[k]), "</li>", collapse = ""),
           "</ul></div>")
  }, "")
  c("<section id=\"problems\"><h2>Problems</h2>",
    sprintf("<p>check_lineage() finds %s, from %s.</p>",
            esc(count_of(nrow(problems), "problem")), esc(count_of(length(groups), "cause"))),
    "<div id=\"problems-list\">", blocks, "</div></section>")
}

dataset_section <- function(catalog, i, rows, kind, detail) {
  anchor <- rows$anchor[[i]]
  out <- c(sprintf("<article class=\"dataset\" id=\"%s\">", anchor),
           sprintf("<h3>%s</h3>", esc_id(rows$label[[i]])),
           sprintf("<p class=\"meta\">Sidecar <code>%s</code></p>",
                   esc_id(catalog$sidecar[[i]])))
  if (length(kind)) {
    out <- c(out, sprintf("<div class=\"problems\" id=\"%s-problems\"><h4>Problems</h4><ul>",
                          anchor),
             sprintf("<li><span class=\"kind\">%s</span>: %s</li>",
                     esc(kind), esc_id(detail)),
             "</ul></div>")
  }
  if (is.null(rows$held[[i]])) {
    return(c(out, "<p class=\"note\">The sidecar could not be read.</p></article>"))
  }
  download <- if (is.na(rows$json[[i]])) "" else {
    c(sprintf(paste0("<p><a download=\"%s.json\" href=\"#\" data-text=\"%s-json\" ",
                     "data-mime=\"application/json\">%s</a></p>"),
              esc(file_stem(rows$label[[i]])), anchor, "Download the record and log as JSON"),
      sprintf("<div hidden id=\"%s-json\">%s</div>", anchor, rows$json[[i]]))
  }
  c(out,
    sprintf("<pre class=\"summary\">%s</pre>", rows$summary[[i]]),
    download,
    sprintf("<h4>Processing log (%s)</h4>", rows$steps[[i]]),
    rows$log[[i]],
    if (length(rows$held[[i]]$log)) {
      sprintf("<div class=\"plot log-plot\" data-log=\"%s\" data-label=\"%s\"></div>",
              anchor, esc(paste("Cells and genes over the steps of", rows$label[[i]])))
    },
    "</article>")
}

# What each readable dataset's section shows, made for all of them at once
# (escaping many texts in one call is much faster than one at a time): its
# summary as provenance() prints it, its JSON document (NA where the log
# cannot be written as JSON) and its log as a table.
dataset_parts <- function(rows) {
  held <- rows$held
  summary <- vapply(held, function(h) {
    if (is.null(h)) return(NA_character_)
    text <- tryCatch(
      format(provenance(h$record), width = 100L),
      error = function(e) paste("The summary could not be made:", conditionMessage(e)))
    # the rule after the title fills a console's width, not a page's
    text[[1L]] <- sub("\\s*\u2500{3,}\\s*$", "", text[[1L]], perl = TRUE)
    paste(text, collapse = "\n")
  }, "")
  json <- vapply(held, function(h) {
    if (is.null(h)) return(NA_character_)
    tryCatch(provenance_to_json(h$record, h$log), error = function(e) NA_character_)
  }, "")
  rows$summary <- esc_id(summary)
  rows$json <- ifelse(is.na(json), NA_character_, esc_text(json))
  rows$tables <- lapply(held, function(h) if (length(h$log)) log_table(h$log))
  rows$log <- logs_html(rows$tables, rows)
  rows
}

# The numbers that the page's script draws the log pictures from, a column
# each for all the logs at once: each log's anchor and its number of steps,
# then every step's name, cells, genes and features in use (in the log of
# each anchor that `w`ith features recorded some).
log_data <- function(rows) {
  some <- which(!vapply(rows$tables, is.null, NA))
  if (!length(some)) return(character())
  tabs <- rows$tables[some]
  column <- function(name) unlist(lapply(tabs, `[[`, name), use.names = FALSE)
  step <- column("step")
  n <- vapply(tabs, nrow, 0L)
  features <- column("n_features") %||% rep(NA_real_, sum(n))
  data <- list(id = rows$anchor[some], n = n,
               s = ifelse(is.na(step), "<no step>", clean_text(step)),
               c = as.numeric(column("n_cells")), g = as.numeric(column("n_genes")),
               f = as.numeric(features),
               w = as.vector(tapply(!is.na(features), rep(seq_along(n), n), any)))
  json <- jsonlite::toJSON(data, na = "null", digits = NA)
  sprintf("<div hidden id=\"log-data\">%s</div>", esc_text(json))
}

# The logs' tables (of log_table(), NULL for an empty log) as HTML tables,
# every parameter's value in full: one HTML text a log, made for all the
# logs at once; a merge's inputs linked to their sections among `sections`
# (report_rows()). The features column only in the tables of logs that
# recorded some.
logs_html <- function(tables, sections = NULL) {
  out <- rep("<p class=\"note\">The processing log has no steps.</p>", length(tables))
  some <- which(!vapply(tables, is.null, NA))
  if (!length(some)) return(out)
  tabs <- tables[some]
  of <- rep(seq_along(tabs), vapply(tabs, nrow, 0L))
  column <- function(name) unlist(lapply(tabs, `[[`, name), use.names = FALSE)
  params <- log_params_html(unlist(lapply(tabs, `[[`, "params"), recursive = FALSE,
                                   use.names = FALSE), sections)
  show_features <- tapply(nzchar(params$features), of, any)
  change <- function(v) ifelse(is.na(v), "", ifelse(v > 0, paste0("+", number_text(v)),
                                                    number_text(v)))
  td <- function(label, cls, text) paste0("<td", cls, " data-label=\"", label, "\">", text, "</td>")
  rows <- paste0(
    "<tr>", td("#", " class=\"num\"", unlist(lapply(tabs, function(t) seq_len(nrow(t))))),
    td("Step", "", esc_id(na_blank(column("step")))),
    td("Time", " class=\"time\"", esc(na_blank(column("time")))),
    td("Cells", " class=\"num\"", number_text(column("n_cells"))),
    td("&#916; cells", " class=\"num d\"", change(column("d_cells"))),
    td("Genes", " class=\"num\"", number_text(column("n_genes"))),
    td("&#916; genes", " class=\"num d\"", change(column("d_genes"))),
    ifelse(show_features[of], td("Features", " class=\"num\"", params$features), ""),
    td("Parameters", " class=\"params\"", params$html), "</tr>")
  head <- vapply(c(FALSE, TRUE), function(features) {
    names <- c("#", "Step", "Time", "Cells", "&#916; cells", "Genes", "&#916; genes",
               if (features) "Features", "Parameters")
    paste0("<div class=\"wide\"><table class=\"log cards\"><thead><tr>",
           paste0("<th>", names, "</th>", collapse = ""), "</tr></thead><tbody>\n")
  }, "")
  body <- vapply(split(rows, of), paste, "", collapse = "\n")
  out[some] <- paste0(head[show_features + 1L], body, "\n</tbody></table></div>")
  out
}

# The steps' parameters (log_table()'s params, one a step) as the HTML of
# their cells, one line a parameter, "name = value", values in full (the
# reserved member left out but for its call, shown under them), made for
# all the steps at once; and the number of features each step used (""
# where it recorded none).
log_params_html <- function(params, sections) {
  meta <- lapply(params, function(p) {
    m <- if (is.list(p)) p[[params_meta_name]]
    if (is.list(m)) m else list()
  })
  one <- function(m, name, test) {
    v <- m[[name]]
    length(v) == 1L && test(v) && !is.na(v)
  }
  features <- vapply(meta, function(m) {
    if (one(m, "n_features", is.numeric)) mark_thousands(m[["n_features"]]) else ""
  }, "")
  call <- vapply(meta, function(m) if (one(m, "call", is.character)) m[["call"]] else "", "")
  parts <- lapply(params, param_parts, rows = sections)
  of <- factor(rep(seq_along(parts), vapply(parts, function(x) length(x$key), 0L)),
               levels = seq_along(parts))
  key <- unlist(lapply(parts, `[[`, "key"), use.names = FALSE)
  html <- unlist(lapply(parts, `[[`, "html"), use.names = FALSE)
  todo <- is.na(html)
  html[todo] <- folded(key[todo], unlist(lapply(parts, `[[`, "text"), use.names = FALSE)[todo])
  cell <- vapply(split(html, of), paste, "", collapse = "<br>", USE.NAMES = FALSE)
  cell <- paste0(cell, ifelse(!nzchar(call), "", paste0("<br><span class=\"call\">",
                                                       esc(call), "</span>")))
  list(html = cell, features = features)
}

# A step's parameters as lines to show: each one's name (or "") and the text
# of its value, or (for a merge's inputs, no parameters, or parameters that
# are not a list) its HTML already made.
param_parts <- function(p, rows = NULL) {
  if (is.list(p)) p[names(p) %in% params_meta_name] <- NULL
  if (is.null(p) || (is.list(p) && !length(p))) {
    return(list(key = "", text = "", html = "<span class=\"note\">none</span>"))
  }
  if (!is.list(p)) return(list(key = "", text = "", html = esc(param_text(p))))
  keys <- names(p) %||% rep("", length(p))
  keys[is.na(keys)] <- ""
  merge <- keys == "inputs"
  merge[merge] <- vapply(p[merge], is_merge_inputs, NA, USE.NAMES = FALSE)
  html <- rep(NA_character_, length(p))
  html[merge] <- vapply(p[merge], merge_inputs_html, "", rows = rows, USE.NAMES = FALSE)
  text <- vapply(seq_along(p), function(k) if (merge[[k]]) "" else param_text(p[[k]]), "")
  list(key = keys, text = text, html = html)
}

# A merge's inputs: a list of each input's id, linked to its section when
# the report has one, with its count of steps and its last step.
merge_inputs_html <- function(v, rows) {
  at <- if (!is.null(rows)) match(names(v), rows$label) else rep(NA_integer_, length(v))
  links <- ifelse(is.na(at), esc(names(v)), dataset_link(rows, at))
  items <- sprintf("<li>%s (%s)</li>", links, esc(merge_input_notes(v)))
  paste0("<b>inputs</b>:<ul class=\"inputs\">", paste(items, collapse = ""), "</ul>")
}

# Parameters' lines: "name = value" (the name in bold), a long value folded
# under its start, which a click unfolds to the whole.
folded <- function(key, text, width = 240L) {
  label <- ifelse(nzchar(key), paste0("<b>", esc_id(key), "</b> = "), "")
  n <- nchar(text, type = "chars")
  out <- paste0(label, esc(text))
  long <- which(n > width)
  out[long] <- sprintf(
    "<details class=\"long\"><summary>%s%s ... (%s)</summary>%s</details>", label[long],
    esc(substr(text[long], 1L, 60L)), esc(vapply(n[long], count_of, "", noun = "character")),
    esc(text[long]))
  out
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
    # format_doubles() tells NaN from NA
    s <- if (is.double(v)) format_doubles(v) else as.character(v)
    s[is.na(s)] <- "NA"
    if (!is.null(names(v))) s <- paste0(ifelse(is.na(names(v)), "NA", names(v)), "=", s)
    return(paste(s, collapse = ", "))
  }
  sprintf("<%s>", class(v)[[1L]])
}

# Doubles as the shortest text that reads back as the same number.
format_doubles <- function(v) {
  s <- sprintf("%.15g", v)
  finite <- is.finite(v)
  redo <- finite
  redo[finite] <- as.numeric(s[finite]) != v[finite]
  s[redo] <- sprintf("%.17g", v[redo])
  s[is.na(v)] <- "NA"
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

# An id or a path as HTML text that a browser may break only after its
# separators ("_", "/" and "."), never within a name.
esc_id <- function(x) {
  gsub("([_/.])", "\\1<wbr>", esc(x), perl = TRUE)
}

# Text as the content of an element, for a script to read back exactly
# (its textContent): only "&", "<" and ">" escaped.
esc_text <- function(x) {
  x <- gsub("&", "&amp;", enc2utf8(x), fixed = TRUE)
  x <- gsub("<", "&lt;", x, fixed = TRUE)
  x <- gsub(">", "&gt;", x, fixed = TRUE)
  # an HTML parser turns a carriage return into a line feed
  gsub("\r", "&#13;", x, fixed = TRUE)
}

na_blank <- function(x) ifelse(is.na(x), "", as.character(x))

# Numbers as "2,147,483,647", "" for NA.
number_text <- function(x) {
  out <- mark_thousands(x)
  out[is.na(x)] <- ""
  out
}

# A file name made from an id: letters, digits, "-", "_" and "." only.
file_stem <- function(id) {
  stem <- gsub("[^A-Za-z0-9._-]+", "_", id)
  if (!nzchar(gsub("[._]", "", stem))) "dataset" else stem
}

# The catalog as CSV text, list columns joined with "; ", every text cell
# safe to open in a spreadsheet.
catalog_csv <- function(catalog) {
  frame <- as.data.frame(catalog)
  for (k in seq_along(frame)) {
    if (is.list(frame[[k]])) {
      frame[[k]] <- vapply(frame[[k]], function(v) {
        paste(as.character(v), collapse = "; ")
      }, "")
    }
    if (is.character(frame[[k]])) frame[[k]] <- csv_safe(frame[[k]])
  }
  tmp <- tempfile("tolvane-catalog-", fileext = ".csv")
  on.exit(unlink(tmp), add = TRUE)
  utils::write.csv(frame, tmp, row.names = FALSE, na = "", fileEncoding = "UTF-8")
  text <- readChar(tmp, file.size(tmp), useBytes = TRUE)
  Encoding(text) <- "UTF-8"
  text
}

# Text that a spreadsheet shows as text: a cell that starts with "=", "+",
# "-", "@", a tab or a carriage return would be read as a formula, so it
# gets a leading single quote, which spreadsheets take as "text follows".
csv_safe <- function(x) {
  risky <- !is.na(x) & grepl("^[-=+@\t\r]", x, perl = TRUE)
  x[risky] <- paste0("'", x[risky])
  x
}
