# provenance(): what a user reads on the console.

pbmc_record <- function() {
  parent <- build_folvex("pbmc_small", "pbmc_small.rds", species = "human",
                         tissue = "blood", project = "PBMC atlas",
                         researcher = "A. Lovelace", lineage = "pbmc_raw")
  derive_folvex(parent, "pbmc_c1", "pbmc_c1.rds", date = as.Date("2026-12-21"),
                notes = "cluster 1 only", extra_keys = "batch",
                extra_values = "B1")
}

test_that("provenance shows a record, a log, or a container holding both", {
  local_reproducible_output(width = 80)
  rec <- pbmc_record()
  log <- log_step(NULL, "load", n_cells = 80, n_genes = 230)
  log <- log_step(log, "qc_filter", list(min_genes = 50), 78, 230)

  lines <- format(provenance(rec))
  expect_match(lines[1], "^-- Provenance of pbmc_c1 -+$")
  expected <- c(
    "Identity  pbmc_c1  (pbmc_c1.rds)",
    "Sample    species human, tissue blood",
    "          not recorded: animal_id, sex, age, condition",
    "Project   PBMC atlas; researcher A. Lovelace",
    "Notes     cluster 1 only",
    "Lineage   pbmc_raw > pbmc_small",
    "          2 ancestors, oldest first",
    "Parents   pbmc_small  (pbmc_small.rds)",
    "Children  none",
    "Extra     batch = B1")
  expect_identical(lines[c(2, 4:12)], expected)
  expect_match(lines[3], "^          created .*; date 2026-12-21$")
  expect_false(any(grepl("^Log", lines)))

  lines <- format(provenance(log))
  expect_match(lines[1], "^-- Provenance -+$")
  expect_identical(lines[2], "Record    none")
  expect_match(lines[3], "^Log       2 steps, on ")
  expect_match(lines[6], "^2  qc_filter  [0-9:]{8} +78 \\(-2\\) +230  min_genes=50$")

  for (kind in c("SingleCellExperiment", "Seurat")) {
    x <- pbmc_containers[[kind]]()
    folvex(x) <- rec
    processing_log(x) <- log
    lines <- format(provenance(x))
    expect_identical(lines[2], "Identity  pbmc_c1  (pbmc_c1.rds)")
    expect_match(lines[13], "^Log       2 steps")
    expect_length(lines, 16)
    expect_identical(capture.output(print(provenance(x))), lines)
  }
  x <- pbmc_sce()
  expect_identical(format(provenance(x))[-1],
                   c("Record    none", "Log       no steps yet"))
})

test_that("provenance shows every parent of a merged record, and the problems", {
  local_reproducible_output(width = 80)
  rec <- pbmc_record()
  rec$parent_id <- NA_character_
  rec$parent_ids <- c("donor_a", "donor_b")
  rec$rds_parents <- c("a.rds", NA)
  rec$children <- sprintf("c%02d", 1:20)
  rec$lineage <- sprintf("step%d", 1:9)
  lines <- format(provenance(rec))
  at <- match("Parents   2, merged:", lines)
  expect_identical(lines[at + 1:2], c("          donor_a  (a.rds)", "          donor_b"))
  expect_true("Lineage   step1, step2, ... 5 more ..., step8, step9" %in% lines)
  expect_true(any(grepl("^Children  c01, c02, .* and 9 more$", lines)))
  expect_true(any(grepl("^Problems  `rds_children` has 0 elements but `children` has 20", lines)))
  expect_false("Extra     parent_ids" %in% substr(lines, 1, 20))
})

test_that("a long log shows its last steps and the count of the others", {
  local_reproducible_output(width = 80)
  log <- c(steps_log(10000), list("junk"))
  lines <- format(provenance(log), n = 3)
  expect_match(lines[3], "^Log       10,001 steps, the last 3 on [0-9-]{10}$")
  expect_identical(lines[5], "  ... 9,998 earlier steps not shown (print(x, n = Inf) shows all)")
  expect_match(lines[8], "^10001  <no step>")
  expect_identical(lines[9], "Problems  1 in the log (entry 10001)")
})

test_that("provenance refuses what holds no provenance", {
  cases <- list(
    list(NULL, "`x` must be a folvex record, a processing log or a container holding them, not NULL"),
    list("pbmc", "not a character (\"pbmc\")"),
    list(data.frame(a = 1), "class <data.frame>"),
    list(list(object_id = "x", species = "human"),
         "`x` is neither a processing log nor a folvex record: it lacks `rds_self`"),
    list(structure(list(), class = "other"), "class <other>, which holds no provenance")
  )
  for (case in cases) expect_error(provenance(case[[1]]), case[[2]], fixed = TRUE)
})

test_that("provenance fits the width whatever the record and log hold", {
  skip_if_not_installed("SeuratObject")
  # the cases hold non-ASCII text, shown as it is only in a UTF-8 locale
  skip_if_not(l10n_info()[["UTF-8"]], "needs a UTF-8 locale")
  long <- strrep("pbmc_\u00e9chantillon_", 12)
  odd <- build_folvex(long, paste0(long, ".rds"), species = "human",
                      notes = paste(rep("a note that goes on", 12), collapse = " "),
                      extra_keys = "m\u00e9thode", extra_values = long)
  odd$created <- "2026-12-21 10:00:00"
  cases <- list(
    odd = odd,
    seurat_log = log_from_seurat_commands(SeuratObject::pbmc_small),
    empty_log = list()
  )
  for (width in c(80, 120)) {
    local_reproducible_output(width = width, unicode = FALSE)
    for (name in names(cases)) {
      out <- capture.output(print(provenance(cases[[name]])))
      expect_true(all(nchar(out, type = "width") <= width), label = name)
      expect_snapshot(print(provenance(cases[[name]]), n = 3),
                      variant = paste0("width-", width))
    }
  }
  expect_error(print(provenance(odd), n = -2), "`n` must be a single whole number",
               class = "tolvane_error_argument")
})

test_that("a merge reads as one step with its inputs, its lineage as parallel inputs", {
  fx <- remerged_pbmc()
  # times change from run to run
  timeless <- function(lines) {
    lines <- gsub("[0-9]{4}-[0-9]{2}-[0-9]{2}", "YYYY-MM-DD", lines)
    gsub("[0-9]{2}:[0-9]{2}:[0-9]{2}", "hh:mm:ss", lines)
  }
  local_reproducible_output(width = 80, unicode = FALSE)
  for (name in c("g12", "part")) {
    lines <- capture.output(print(provenance(fx[[name]])))
    # a screenful at 80 columns
    expect_lte(length(lines), 24L)
    expect_true(all(nchar(lines, type = "width") <= 80L), label = name)
    expect_snapshot(print(provenance(fx[[name]])), transform = timeless,
                    variant = "width-80")
  }
  # an input's log whole, and its inputs' logs in turn
  cases <- list(
    list("pbmc_g1", c("merge", "subset")),
    list(c("pbmc_g1", "pbmc_s2"), "qc"),
    list(c("pbmc_g2", "pbmc_merged"), NULL)
  )
  for (case in cases) {
    if (is.null(case[[2]])) {
      expect_error(log_table(fx$part, input = case[[1]]), paste0(
        "^`input` \\(\"pbmc_merged\"\\) names no input of a merge in the log of ",
        "\"pbmc_g2\", whose inputs are \"pbmc_s1\", \"pbmc_s2\"$"),
        class = "tolvane_error_argument")
    } else {
      expect_identical(log_table(fx$part, input = case[[1]])$step, case[[2]])
    }
  }
  expect_identical(log_table(fx$part, input = "pbmc_g1")$params[[2]],
                   processing_log(fx$g1)[[2]]$params)
  expect_error(log_table(fx$part, input = NA_character_), "^`input` must be",
               class = "tolvane_error_argument")
})

test_that("the report lists a merge's inputs, each linked to its section", {
  fx <- remerged_pbmc()
  rows <- list(label = c("pbmc_g2", "pbmc_g12"), anchor = c("dataset-1", "dataset-2"))
  html <- paste(logs_html(list(log_table(processing_log(fx$g12))), rows), collapse = "\n")
  expect_match(html, paste0(
    "<b>inputs</b>:<ul class=\"inputs\"><li>pbmc_g1 \\(2 steps, last subset\\)</li>",
    "<li><a href=\"#dataset-1\" class=\"whole\">pbmc_g2</a> \\(2 steps, last subset\\)</li></ul>"))
  # no input's log is written out in the page
  expect_false(grepl("NormalizeData|step = qc", html))
})

test_that("a record with broken fields shows what can be read of it, and its problems", {
  local_reproducible_output(width = 80)
  rec <- pbmc_record()
  cases <- list(
    list(field = "parent_id", value = c("pbmc_small", "other"),
         shown = c("Parents   none", "Problems  `parent_id` must be a single string")),
    list(field = "rds_self", value = "",
         shown = "Identity  pbmc_c1"),
    list(field = "parent_ids", value = c("pbmc_small", NA),
         shown = c("Parents   2, merged:", "          pbmc_small", "          NA",
                   "Problems  `parent_ids` holds an NA id"))
  )
  for (case in cases) {
    broken <- rec
    broken[case$field] <- list(case$value)
    lines <- format(provenance(broken))
    for (text in case$shown) {
      expect_true(any(startsWith(lines, text)), label = paste(case$field, text))
    }
  }
})

test_that("items are packed on one line only when the line keeps room for the separator's mark", {
  cases <- list(
    list(items = c("ab", "cd"), sep = ", ", width = 6L, out = c("ab,", "cd")),
    list(items = c("ab", "cd"), sep = ", ", width = 7L, out = "ab, cd"),
    list(items = c("pbmc_small >", "pbmc_c1"), sep = " ", width = 19L,
         out = c("pbmc_small >", "pbmc_c1")),
    list(items = c("pbmc_small >", "pbmc_c1"), sep = " ", width = 20L,
         out = "pbmc_small > pbmc_c1"),
    list(items = "one_item", sep = ", ", width = 7L, out = c("one_", "item")),
    list(items = "one_item", sep = ", ", width = 8L, out = "one_item"),
    list(items = c("\u6570\u636e", "x"), sep = ", ", width = 7L,
         out = c("\u6570\u636e,", "x")),
    list(items = c("\u6570\u636e", "x"), sep = ", ", width = 8L, out = "\u6570\u636e, x"),
    list(items = character(), sep = ", ", width = 10L, out = character())
  )
  for (case in cases) {
    expect_identical(Tolvane:::pack_items(case$items, case$width, case$sep), case$out,
                     label = paste(c(case$items, case$width), collapse = " "))
  }
})
