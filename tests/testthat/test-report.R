# project_report(): the page's content and safety, checked in its text and
# in a real browser (headless chromium).

# The pbmc_small project of helper-report.R, plus a dataset whose id, step
# and parameters are markup, and a sidecar that cannot be read.
evil_id <- "<script>window.__pwned = 1</script>"
evil_step <- "<img src=x onerror=\"window.__pwned = 2\">"

report_fixture <- function(env = parent.frame()) {
  dir <- new_project("report")
  cleanup <- substitute(unlink(d, recursive = TRUE), list(d = dir))
  do.call(on.exit, list(cleanup, add = TRUE), envir = env)
  report_project(dir)
  x <- SeuratObject::pbmc_small[, 1:5]
  folvex(x) <- build_folvex(evil_id, species = "</pre><b>human</b>")
  x <- log_step(x, evil_step, list(`<i>key</i>` = "</td></tr><script>window.__pwned = 3</script>"))
  save_dataset(x, file.path(dir, "evil.rds"))
  y <- SeuratObject::pbmc_small[, 1:4]
  folvex(y) <- build_folvex("odd_numbers")
  y <- log_step(y, "score", list(ratio = NaN, top = Inf, bottom = -Inf, none = NA_real_,
                                 both = c(1.5, NaN, NA)))
  save_dataset(y, file.path(dir, "odd_numbers.rds"))
  writeBin(as.raw(c(0x1f, 0x8b, 1:20)), file.path(dir, "broken.folvex.rds"))
  dir
}

# An id as the page writes it: a place to break after each separator.
wbr <- function(x) gsub("([_/.])", "\\1<wbr>", x)

# The text that the page keeps for a download (element `id`), as a script
# reads it.
kept_text <- function(html, id) {
  m <- regmatches(html, regexpr(sprintf("<div hidden id=\"%s\">[^<]*</div>", id), html))
  if (!length(m)) return(NULL)
  text <- sub("^<div[^>]*>", "", sub("</div>$", "", m))
  for (r in list(c("&lt;", "<"), c("&gt;", ">"), c("&#13;", "\r"), c("&amp;", "&"))) {
    text <- gsub(r[[1]], r[[2]], text, fixed = TRUE)
  }
  text
}

page_text <- function(file) {
  text <- readChar(file, file.size(file), useBytes = TRUE)
  Encoding(text) <- "UTF-8"
  text
}

# Every value of the attribute `attr` in `text`.
attr_values <- function(text, attr) {
  m <- gregexpr(sprintf("\\s%s=\"([^\"]*)\"", attr), text, perl = TRUE)[[1]]
  if (m[[1]] < 0) return(character())
  starts <- attr(m, "capture.start")[, 1]
  substring(text, starts, starts + attr(m, "capture.length")[, 1] - 1L)
}

test_that("the page holds every dataset, escapes the records and needs no other file", {
  dir <- report_fixture()
  file <- tempfile(fileext = ".html")
  on.exit(unlink(file), add = TRUE)
  expect_identical(project_report(dir, file), file)
  html <- page_text(file)
  expect_true(validUTF8(html))
  catalog <- folvex_catalog(dir)
  ids <- catalog$object_id[!is.na(catalog$object_id)]
  expect_silent(project_report(dir, file))
  for (id in setdiff(ids, evil_id)) {
    expect_true(grepl(sprintf("<h3>%s</h3>", wbr(id)), html, fixed = TRUE), label = id)
  }
  expect_true(grepl(sprintf("<h3>%s</h3>", wbr("broken.folvex.rds")), html, fixed = TRUE))
  # a sidecar that cannot be read does not say whether its data file is there
  broken_row <- regmatches(html, regexpr(paste0(
    "<tr[^>]*><td[^>]*><a href=\"#dataset-[0-9]+\" class=\"whole\">broken.folvex.rds</a>.*?</tr>"),
    html, perl = TRUE))
  expect_length(broken_row, 1L)
  expect_false(grepl("(missing)", broken_row, fixed = TRUE))
  # the page's own script and nothing else; the records' markup is text
  expect_length(gregexpr("<script", html, fixed = TRUE)[[1]], 1L)
  expect_false(grepl("<img", html, fixed = TRUE))
  expect_false(grepl("<i>key", html, fixed = TRUE))
  expect_true(grepl(paste0("<h3>", wbr("&lt;script&gt;window.__pwned = 1&lt;/script&gt;"), "</h3>"),
                    html, fixed = TRUE))
  # nothing outside the page: links go to its own anchors or carry their data
  refs <- c(attr_values(html, "href"), attr_values(html, "xlink:href"),
            attr_values(html, "src"))
  expect_true(all(grepl("^(#|data:)", refs)))
  targets <- sub("^#", "", grep("^#.", refs, value = TRUE))
  # a download link ("#") names the element that holds its text
  expect_true(all(attr_values(html, "data-text") %in% attr_values(html, "id")))
  # every id once, the pictures' glyphs and clip paths included
  page_ids <- attr_values(html, "id")
  expect_false(anyDuplicated(page_ids) > 0)
  expect_true(all(targets %in% page_ids))
  # the broken link is listed under its cause and linked to its dataset
  row <- match("pbmc_cluster_1_t_cells", catalog$object_id)
  expect_true(grepl(sprintf(paste0(
    "<h3>parent does not list child (1 problem)</h3><ul><li><a href=\"#dataset-%d\" class=\"whole\">%s</a>: ",
    "<span class=\"kind\">parent does not list child</span>"), row, "pbmc_cluster_1_t_cells"),
    html, fixed = TRUE))
  # each dataset's download is its JSON document, kept in the page
  expect_length(grep("data-mime=\"application/json\"", strsplit(html, "\n")[[1]]), length(ids))
  json <- kept_text(html, sprintf("dataset-%d-json", row))
  back <- provenance_from_json(json)
  expect_identical(back$record, read_folvex(catalog$sidecar[[row]]))
  expect_identical(back$log, read_processing_log(catalog$sidecar[[row]]))
  # NaN, Inf and NA are shown as they are
  odd <- strsplit(html, "<article class=\"dataset\"", fixed = TRUE)[[1]][-1]
  odd <- odd[grepl(wbr("odd_numbers"), odd, fixed = TRUE)][[1]]
  for (shown in c("<b>ratio</b> = NaN", "<b>top</b> = Inf", "<b>bottom</b> = -Inf",
                  "<b>none</b> = NA", "<b>both</b> = 1.5, NaN, NA")) {
    expect_true(grepl(shown, odd, fixed = TRUE), label = shown)
  }
})

test_that("a report replaces the old one whole, and bad arguments change nothing", {
  dir <- new_project("report")
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  out <- new_project("out")
  on.exit(unlink(out, recursive = TRUE), add = TRUE)
  file <- file.path(out, "report.html")
  writeLines("old report", file)
  project_report(dir, file, title = "Empty <project>")
  html <- page_text(file)
  expect_true(grepl("<title>Empty &lt;project&gt;</title>", html, fixed = TRUE))
  # by default the title is the project's name, or its directory's
  named <- file.path(out, "project")
  dir.create(named)
  page <- file.path(out, "default.html")
  project_report(named, page)
  expect_true(grepl("<title>Report: project</title>", page_text(page), fixed = TRUE))
  unlink(c(named, page), recursive = TRUE)
  expect_true(grepl("0 saved datasets, no problems", html, fixed = TRUE))
  expect_identical(all_files(out), "report.html")

  bad <- list(
    list(dir, NA_character_, NULL, "`file` must be a single non-empty string"),
    list(dir, out, NULL, "`file` must be the path of a file, not of a directory"),
    list(dir, file.path(out, "no-such-dir", "r.html"), NULL, "its directory does not exist"),
    list(dir, file, 3, "`title` must be a single string"),
    list(1, file, NULL, "`dir` must be a single non-empty string")
  )
  for (case in bad) {
    expect_error(project_report(case[[1]], case[[2]], case[[3]]), case[[4]],
                 fixed = TRUE, class = "tolvane_error")
  }
  expect_identical(page_text(file), html)
  expect_identical(all_files(out), "report.html")
})

test_that("odd logs and records still make a page that shows them", {
  skip_if_not_installed("SeuratObject")
  long <- strrep("very_long_step_name_", 10)
  accent <- "\u00e9tape_\u4e2d\u6587"
  entry <- function(step, n_cells = 10L, n_genes = 20L, params = list()) {
    list(step = step, time = "2026-12-21 06:48:20", n_cells = n_cells,
         n_genes = n_genes, params = params)
  }
  # id, log, a text the dataset's section must show
  cases <- list(
    list("empty", list(), "The processing log has no steps."),
    list("one_entry", list(entry("load")), ">load</td>"),
    list("all_na", list(list(step = NA_character_, time = NA_character_,
                             n_cells = NA_integer_, n_genes = NA_integer_,
                             params = list())), "Processing log (1 step)"),
    list("huge_counts", list(entry("a", 2147483647L, 2147483647L),
                             entry("b", 0L, 0L)), "2,147,483,647"),
    list(long, list(entry(long, params = list(key = strrep("v", 300)))),
         paste0("<h3>", wbr(long), "</h3>")),
    list(accent, list(entry(accent, params = list(gene = "\u03b1-actin"))),
         paste0("<h3>", wbr(accent), "</h3>")),
    list("malformed", list(3, list(step = "x"), entry("ok", params = "not a list")),
         "Processing log (3 steps)"),
    list("unwritable", list(entry("fit", params = list(model = as.Date("2026-12-21")))),
         "<b>model</b> = &lt;Date&gt;")
  )
  dir <- new_project("odd")
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  for (i in seq_along(cases)) {
    x <- SeuratObject::pbmc_small[, 1:3]
    folvex(x) <- build_folvex(cases[[i]][[1]])
    processing_log(x) <- cases[[i]][[2]]
    save_dataset(x, file.path(dir, sprintf("d%d.rds", i)))
  }
  file <- tempfile(fileext = ".html")
  on.exit(unlink(file), add = TRUE)
  project_report(dir, file)
  html <- page_text(file)
  articles <- strsplit(html, "<article class=\"dataset\"", fixed = TRUE)[[1]][-1]
  expect_length(articles, length(cases))
  for (i in seq_along(cases)) {
    expect_true(grepl(enc2utf8(cases[[i]][[3]]), articles[[i]], fixed = TRUE),
                label = cases[[i]][[1]])
  }
  # a value shown in full, folded under its start
  expect_true(grepl(strrep("v", 300), html, fixed = TRUE))
  # no JSON download where the log cannot be written as JSON
  expect_false(grepl("application/json", articles[[length(cases)]], fixed = TRUE))
})

test_that("a report reads each sidecar once, checks the lineage once and shows the tree's lines", {
  skip_if_not_installed("SeuratObject")
  dir <- new_project("report")
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  report_project(dir)
  ns <- asNamespace("Tolvane")
  seen <- new.env()
  seen$files <- character()
  seen$checks <- seen$hashes <- 0L
  note_read <- function(files) seen$files <- c(seen$files, files)
  note_check <- function() seen$checks <- seen$checks + 1L
  note_hash <- function() seen$hashes <- seen$hashes + 1L
  suppressMessages({
    trace("read_sidecars", bquote(.(note_read)(files)), print = FALSE, where = ns)
    trace("check_lineage", bquote(.(note_check)()), print = FALSE, where = ns)
    trace("data_checksum", bquote(.(note_hash)()), print = FALSE, where = ns)
  })
  on.exit(suppressMessages({
    untrace("read_sidecars", where = ns)
    untrace("check_lineage", where = ns)
    untrace("data_checksum", where = ns)
  }), add = TRUE, after = FALSE)
  file <- tempfile(fileext = ".html")
  on.exit(unlink(file), add = TRUE)
  # with no index, and again with the index the first report left, once
  # the saves are old enough for the index to trust: then no data file is
  # hashed again
  sidecars <- list.files(dir, "\\.folvex\\.rds$")
  unlink(file.path(dir, ".tolvane", "index.rds"))
  Sys.sleep(2.5)
  for (run in c("no index", "index")) {
    seen$files <- character()
    seen$checks <- seen$hashes <- 0L
    project_report(dir, file)
    expect_setequal(basename(seen$files), sidecars)
    expect_identical(anyDuplicated(seen$files), 0L, label = run)
    expect_identical(seen$checks, 1L, label = run)
  }
  expect_identical(seen$hashes, 0L)
  # the lineage text is the tree of lineage_tree() at a phone's width
  html <- page_text(file)
  text <- sub("(?s).*<summary>The lineage as text</summary>\n<pre>(.*?)</pre>.*", "\\1",
              html, perl = TRUE)
  text <- gsub("<wbr>", "", text, fixed = TRUE)
  for (r in list(c("&lt;", "<"), c("&gt;", ">"), c("&quot;", "\""), c("&#39;", "'"),
                 c("&amp;", "&"))) {
    text <- gsub(r[[1]], r[[2]], text, fixed = TRUE)
  }
  old <- options(width = 40, cli.unicode = TRUE, cli.num_colors = 1)
  on.exit(options(old), add = TRUE)
  expect_identical(strsplit(text, "\n")[[1]],
                   format(lineage_tree(folvex_catalog(dir))))
})

test_that("the CSV download keeps a spreadsheet from reading text as a formula", {
  # note, the cell a spreadsheet is given
  cases <- list(
    c("=HYPERLINK(\"http://example.org\", \"x\")", "'=HYPERLINK(\"http://example.org\", \"x\")"),
    c("@SUM(A1:A9)", "'@SUM(A1:A9)"),
    c("+1 cell", "'+1 cell"),
    c("-2 genes", "'-2 genes"),
    c("\tindented", "'\tindented"),
    c("\rreturned", "'\rreturned"),
    c("a = b, c", "a = b, c"),
    c("plain", "plain")
  )
  dir <- new_project("csv")
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  for (i in seq_along(cases)) {
    id <- sprintf("d%d", i)
    write_sidecar(dir, id, build_folvex(id, paste0(id, ".rds"), notes = cases[[i]][[1]]),
                  list(build_log_entry("load", 10, 20)))
  }
  page <- tempfile(fileext = ".html")
  on.exit(unlink(page), add = TRUE)
  project_report(dir, page)
  csv <- kept_text(page_text(page), "catalog-csv")
  quoted <- function(x) paste0(",\"", gsub("\"", "\"\"", x, fixed = TRUE), "\",")
  for (case in cases) {
    expect_true(grepl(quoted(case[[2]]), csv, fixed = TRUE), label = case[[1]])
  }
  # numbers stay numbers
  back <- utils::read.csv(text = gsub("\r", "", csv), stringsAsFactors = FALSE)
  expect_identical(back$last_n_cells, rep(10L, length(cases)))
})

# ---- In a browser -----------------------------------------------------------

# Debian's chromium (CI installs it), another chromium or chrome on the PATH,
# or TOLVANE_CHROMIUM. Skips when there is none, except in CI, where the
# test must run.
report_browser <- function() {
  candidates <- c(Sys.getenv("TOLVANE_CHROMIUM"), "/usr/bin/chromium",
                  Sys.which(c("chromium", "chromium-browser", "google-chrome")))
  candidates <- candidates[nzchar(candidates) & file.exists(candidates)]
  if (!length(candidates)) {
    if (identical(Sys.getenv("CI"), "true")) {
      fail("no chromium found; CI must install it (Debian package chromium)")
    }
    skip("no chromium to load the report in")
  }
  candidates[[1]]
}

# Loads `page` headless and gives the DOM as the browser left it. Arguments
# go to the browser without a shell: through processx when it is installed,
# quoted for system2() otherwise.
# A window narrower than chromium's smallest (500 px) is a frame of that
# width in a page that takes the probe's result from it.
browser_dom <- function(browser, page, width = 1280L) {
  profile <- tempfile("chromium-profile")
  dir.create(profile)
  on.exit(unlink(profile, recursive = TRUE), add = TRUE)
  if (width < 500L) {
    frame <- tempfile("frame", tmpdir = dirname(page), fileext = ".html")
    on.exit(unlink(frame), add = TRUE)
    writeLines(c(sprintf(
      "<html><body><iframe src=\"%s\" style=\"width:%dpx;height:900px;border:0\"></iframe>",
      basename(page), as.integer(width)),
      "<script>addEventListener('message', function (e) {",
      "  var pre = document.createElement('pre'); pre.setAttribute('data-result', e.data);",
      "  document.body.appendChild(pre); });</script></body></html>"), frame)
    page <- frame
  }
  args <- c("--headless", "--disable-gpu", "--no-first-run",
            "--disable-background-networking", "--disable-component-update",
            "--disable-sync", paste0("--user-data-dir=", profile),
            "--virtual-time-budget=5000", "--disable-quic",
            sprintf("--window-size=%d,900", as.integer(width)),
            # chromium's sandbox refuses to run as root
            if (identical(Sys.info()[["effective_user"]], "root")) "--no-sandbox",
            "--dump-dom", paste0("file://", normalizePath(page)))
  if (requireNamespace("processx", quietly = TRUE)) {
    res <- processx::run(browser, args, error_on_status = FALSE, timeout = 120)
    expect_identical(res$status, 0L)
    return(res$stdout)
  }
  out <- suppressWarnings(system2(browser, shQuote(args), stdout = TRUE, stderr = FALSE))
  expect_null(attr(out, "status"))
  paste(out, collapse = "\n")
}

# Put into a copy of the page: a first script that records errors and
# refused content, and a last one that clicks headers, filters, and writes
# what it saw into the DOM as base64 JSON.
probe_first <- "
window.__errors = [];
window.addEventListener('error', function (e) { window.__errors.push(String(e.message)); });
document.addEventListener('securitypolicyviolation', function (e) {
  window.__errors.push('refused ' + e.violatedDirective + ' ' + e.blockedURI);
});
"
probe_last <- "
(function () {
  var table = document.getElementById('catalog-table');
  var heads = Array.prototype.slice.call(table.tHead.rows[0].cells);
  function col(name) {
    for (var i = 0; i < heads.length; i++) if (heads[i].textContent === name) return i;
    return -1;
  }
  function column(name) {
    var k = col(name);
    return Array.prototype.map.call(table.tBodies[0].rows, function (r) {
      return r.cells[k].textContent;
    });
  }
  function click(name) { heads[col(name)].querySelector('button').click(); }
  var out = { initial: column('Dataset') };
  click('Cells'); out.cells_up = column('Cells'); out.cells_up_ids = column('Dataset');
  click('Cells'); out.cells_down = column('Cells');
  out.cells_sort = heads[col('Cells')].getAttribute('aria-sort');
  click('Dataset'); out.ids_up = column('Dataset');
  var filter = document.getElementById('catalog-filter');
  function search(q) {
    filter.value = q;
    filter.dispatchEvent(new Event('input'));
    return Array.prototype.filter.call(table.tBodies[0].rows, function (r) {
      return !r.hidden;
    }).map(function (r) { return r.cells[0].textContent; });
  }
  out.searches = {};
  ['CLUSTER_1', 'CD3D', 'blood', '2026-12-01', 'louvain', 'subset_markers',
   'pbmc_g1_qc.rds', 'no such text'].forEach(function (q) {
    out.searches[q] = search(q);
  });
  search('CLUSTER_1');
  out.count = document.getElementById('catalog-count').textContent;
  search('');
  out.text = document.body.innerText;
  out.width = document.documentElement.scrollWidth;
  out.viewport = window.innerWidth;
  var cell = table.tBodies[0].rows[0].cells[0];
  out.cell_display = getComputedStyle(cell).display;
  out.cell_padding = parseFloat(getComputedStyle(cell).paddingLeft);
  out.tree_open = document.getElementById('lineage-text').open;
  window.dispatchEvent(new Event('beforeprint'));
  out.log_pictures = Array.prototype.map.call(
    document.querySelectorAll('.log-plot svg'), function (svg) {
      var t = svg.querySelector('text');
      return [svg.getBoundingClientRect().width,
              t ? parseFloat(getComputedStyle(t).fontSize) : 0];
    });
  out.articles = Array.prototype.map.call(
    document.querySelectorAll('article.dataset h3'), function (h) { return h.textContent; });
  out.pictures = document.querySelectorAll('.plot svg').length;
  out.problem_links = Array.prototype.map.call(
    document.querySelectorAll('#problems-list a'), function (a) {
      var target = document.getElementById(a.getAttribute('href').slice(1));
      return target ? target.querySelector('h3').textContent : null;
    });
  out.scripts = document.scripts.length;
  out.pwned = typeof window.__pwned;
  out.errors = window.__errors;
  var pre = document.createElement('pre');
  pre.id = 'probe-result';
  var result = btoa(unescape(encodeURIComponent(JSON.stringify(out))));
  pre.setAttribute('data-result', result);
  document.body.appendChild(pre);
  if (window.parent !== window) window.parent.postMessage(result, '*');
})();
"

probe_page <- function(page) {
  html <- page_text(page)
  nonce <- regmatches(html, regexpr("(?<=<script nonce=\")[^\"]+", html, perl = TRUE))
  tag <- function(code) sprintf("<script nonce=\"%s\">%s</script>", nonce, code)
  html <- sub("<meta charset=\"utf-8\">", paste0("<meta charset=\"utf-8\">", tag(probe_first)),
              html, fixed = TRUE)
  html <- sub("</body>", paste0(tag(probe_last), "</body>"), html, fixed = TRUE)
  probe <- tempfile(fileext = ".html")
  writeBin(charToRaw(enc2utf8(html)), probe)
  probe
}

test_that("in chromium the report shows every dataset, sorts, filters and runs no record", {
  browser <- report_browser()
  dir <- report_fixture()
  page <- tempfile(fileext = ".html")
  project_report(dir, page)
  probe <- probe_page(page)
  on.exit(unlink(c(page, probe)), add = TRUE)
  dom <- browser_dom(browser, probe)
  result <- regmatches(dom, regexpr("(?<=data-result=\")[^\"]+", dom, perl = TRUE))
  expect_length(result, 1L)
  seen <- jsonlite::fromJSON(rawToChar(jsonlite::base64_dec(result)))

  catalog <- folvex_catalog(dir)
  labels <- ifelse(is.na(catalog$object_id), basename(catalog$sidecar), catalog$object_id)
  expect_identical(seen$errors, list())
  expect_identical(seen$pwned, "undefined")
  expect_identical(seen$scripts, 3L)
  expect_identical(seen$initial, labels)
  expect_identical(seen$articles, labels)
  # the lineage picture and one log picture per readable dataset
  expect_identical(seen$pictures, 1L + sum(!is.na(catalog$object_id)))
  # numbers sort as numbers, empty cells last, ties in catalog order
  cells <- catalog$last_n_cells
  up <- order(cells, na.last = TRUE)
  expect_identical(seen$cells_up_ids, labels[up])
  expect_identical(seen$cells_up, ifelse(is.na(cells[up]), "", as.character(cells[up])))
  down <- order(-cells, na.last = TRUE)
  expect_identical(seen$cells_down, ifelse(is.na(cells[down]), "", as.character(cells[down])))
  expect_identical(seen$cells_sort, "descending")
  expect_identical(seen$ids_up, labels[order(tolower(labels), method = "radix")])
  # the filter searches every column shown: ids, notes, tissue, date,
  # steps, data files
  pbmc <- grep("^pbmc_", labels, value = TRUE)
  found <- list(
    CLUSTER_1 = c("pbmc_cluster_1", "pbmc_cluster_1_t_cells"),
    CD3D = "pbmc_cluster_1_t_cells",
    blood = pbmc,
    `2026-12-01` = c("pbmc_g1", "pbmc_g2"),
    louvain = c("pbmc_clustered"),
    subset_markers = "pbmc_cluster_1_t_cells",
    pbmc_g1_qc.rds = "pbmc_g1_qc",
    `no such text` = character())
  for (q in names(found)) {
    expect_setequal(as.character(unlist(seen$searches[[q]])), found[[q]])
  }
  expect_identical(seen$count, sprintf("showing 2 of %d", nrow(catalog)))
  # each problem links to the datasets it is about
  problems <- check_lineage(catalog)
  where <- ifelse(is.na(catalog$object_id), catalog$sidecar, catalog$object_id)
  expect_setequal(seen$problem_links, labels[match(problems$object, where)])
  expect_true(evil_id %in% seen$articles)
  expect_identical(seen$cell_display, "table-cell")
  expect_lte(seen$width, seen$viewport)
  # one log picture a readable dataset, its labels legible
  expect_identical(nrow(seen$log_pictures), sum(!is.na(catalog$object_id)))
  expect_true(all(seen$log_pictures[, 2] >= 11))
})

test_that("in chromium at 390 px the report is cards without sideways scrolling, with whole ids", {
  browser <- report_browser()
  dir <- report_fixture()
  page <- tempfile(fileext = ".html")
  project_report(dir, page)
  probe <- probe_page(page)
  on.exit(unlink(c(page, probe)), add = TRUE)
  catalog <- folvex_catalog(dir)
  labels <- ifelse(is.na(catalog$object_id), basename(catalog$sidecar), catalog$object_id)
  for (width in c(1280L, 390L)) {
    dom <- browser_dom(browser, probe, width)
    result <- regmatches(dom, regexpr("(?<=data-result=\")[^\"]+", dom, perl = TRUE))
    expect_length(result, 1L)
    seen <- jsonlite::fromJSON(rawToChar(jsonlite::base64_dec(result)))
    expect_identical(seen$errors, list())
    expect_identical(seen$viewport, width)
    # the page text holds every id whole and shows NaN as NaN
    for (id in labels) expect_true(grepl(id, seen$text, fixed = TRUE), label = paste(width, id))
    expect_true(grepl("ratio = NaN", seen$text, fixed = TRUE))
    expect_true(grepl("bottom = -Inf", seen$text, fixed = TRUE))
    expect_setequal(unlist(seen$searches$CD3D), "pbmc_cluster_1_t_cells")
    if (width == 390L) {
      expect_identical(seen$cell_display, "block")
      # each value beside its column's name, not over it
      expect_gt(seen$cell_padding, 60)
      expect_lte(seen$width, width)
      # the lineage as text, the log pictures within the screen, labels legible
      expect_true(seen$tree_open)
      sizes <- seen$log_pictures
      expect_true(all(sizes[, 1] <= width & sizes[, 2] >= 11))
    }
  }
})
