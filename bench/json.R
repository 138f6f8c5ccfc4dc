# Benchmark of the JSON form of a record and log: provenance_to_json() and
# provenance_from_json() on logs of 1,000 and 10,000 entries, against
# jsonlite writing and parsing the same data without Tolvane's type handling,
# and, for reference, the parsers alone: jsonlite::parse_json(), which the
# reader uses, and yyjsonr::read_json_str(), which it cannot (it makes
# vectors of arrays, so that list(1L, 2.5) and list(1L, NULL) read back as
# c(1, 2.5) and c(1L, NA), and it reads -2147483648 as NA).
#
#   Rscript bench/json.R            (from the repository root)
#
# Writes bench/results/json.md. Targets on 10,000 entries: writing at most
# 0.1 times jsonlite::toJSON(), reading at most 1.5 times
# jsonlite::fromJSON(simplifyVector = FALSE).
suppressPackageStartupMessages({
  library(Tolvane)
  library(bench)
})

args <- commandArgs(TRUE)
out_dir <- if (length(args)) args[[1]] else file.path("bench", "results")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)

set.seed(1)
rec <- build_folvex("pbmc_d3", "data/pbmc_d3.rds", species = "human",
                    tissue = "blood", lineage = c("pbmc_raw", "pbmc_qc"),
                    extra_keys = "batch", extra_values = "B1")

# Entries shaped like the parameters of Seurat's commands: strings, doubles,
# integers, flags, a feature vector, a range of dimensions, a nested list,
# and now and then a value that needs a tag (an NA, an empty vector).
make_entry <- function(i) {
  build_log_entry(
    sprintf("step_%d", i), 2700L - i %% 100L, 13714L,
    list(assay = "RNA", method = "LogNormalize", scale.factor = 1e4,
         resolution = runif(1), k.param = 20L, verbose = i %% 2 == 0,
         features = sprintf("GENE%d", sample(1e4, 10)), dims = 1:10,
         seed = if (i %% 10 == 0) NA_integer_ else 42L,
         options = list(prune = 1 / 15, n.start = 10, exclude = character())))
}
logs <- list(`1000` = lapply(seq_len(1000), make_entry),
             `10000` = lapply(seq_len(10000), make_entry))

yy_options <- yyjsonr::opts_read_json(
  num_specials = "string", int64 = "double", length1_array_asis = TRUE,
  obj_of_arrs_to_df = FALSE, arr_of_objs_to_df = FALSE, arr_of_arrs_to_matrix = FALSE)

rows <- list()
for (n in names(logs)) {
  log <- logs[[n]]
  text <- provenance_to_json(rec, log)
  plain <- jsonlite::toJSON(list(record = rec, log = log), auto_unbox = TRUE)
  stopifnot(identical(provenance_from_json(text), list(record = rec, log = log)))
  exprs <- alist(
    provenance_to_json = provenance_to_json(rec, log),
    `jsonlite::toJSON` = jsonlite::toJSON(list(record = rec, log = log),
                                          auto_unbox = TRUE),
    provenance_from_json = provenance_from_json(text),
    `jsonlite::fromJSON` = jsonlite::fromJSON(text, simplifyVector = FALSE),
    `jsonlite::parse_json` = jsonlite::parse_json(text, simplifyVector = FALSE),
    `yyjsonr::read_json_str` = yyjsonr::read_json_str(text, opts = yy_options))
  m <- bench::mark(exprs = exprs, check = FALSE, min_iterations = 3,
                   max_iterations = 3, filter_gc = FALSE, memory = FALSE)
  # The allocations in a run of their own: recording them slows R code,
  # which allocates much more than the C of the baselines.
  m$mem_alloc <- bench::mark(exprs = exprs, check = FALSE, iterations = 1)$mem_alloc
  rows[[n]] <- data.frame(entries = as.integer(n), expression = names(m$expression),
                          min_ms = as.numeric(m$min) * 1000,
                          median_ms = as.numeric(m$median) * 1000,
                          mem_mb = as.numeric(m$mem_alloc) / 2^20,
                          text_mb = nchar(text, type = "bytes") / 2^20)
}
res <- do.call(rbind, rows)
med <- function(n, e) res$median_ms[res$entries == n & res$expression == e]
ratio <- function(n, a, b) med(n, a) / med(n, b)
fastest <- function(n, e) res$min_ms[res$entries == n & res$expression == e]
min_ratio <- function(n, a, b) fastest(n, a) / fastest(n, b)

lines <- c(
  "# JSON form of a record and its log",
  "",
  sprintf("R %s, jsonlite %s, yyjsonr %s, %s. 3 runs each (bench::mark); ratios of medians.",
          getRversion(), packageVersion("jsonlite"), packageVersion("yyjsonr"),
          format(Sys.Date())),
  "",
  "The machine is shared: the medians move with its load, the fastest runs less so.",
  "",
  "Baselines: `jsonlite::toJSON(list(record = rec, log = log), auto_unbox = TRUE)`",
  "and `jsonlite::fromJSON(text, simplifyVector = FALSE)` of the same text, i.e.",
  "the same data without Tolvane's type handling, checks and building. The two",
"parsers alone are shown for reference: the reader parses with `parse_json()`;",
"yyjsonr's is faster but makes vectors of arrays, so that `list(1L, 2.5)` and",
"`list(1L, NULL)` would read back as `c(1, 2.5)` and `c(1L, NA)`.",
  "",
  "| entries | expression | min (ms) | median (ms) | allocated (MB) | text (MB) |",
  "|--:|:--|--:|--:|--:|--:|",
  sprintf("| %d | `%s` | %.1f | %.1f | %.1f | %.2f |", res$entries, res$expression,
          res$min_ms, res$median_ms, res$mem_mb, res$text_mb),
  "",
  "| | 1,000 entries | 10,000 entries | 10,000 / 1,000 | target (10,000) |",
  "|:--|--:|--:|--:|--:|",
  sprintf("| `provenance_to_json()` / `toJSON()` | %.2f | %.2f | | <= 0.10 |",
          ratio(1000, "provenance_to_json", "jsonlite::toJSON"),
          ratio(10000, "provenance_to_json", "jsonlite::toJSON")),
  sprintf("| `provenance_from_json()` / `fromJSON()` | %.2f | %.2f | | <= 1.50 |",
          ratio(1000, "provenance_from_json", "jsonlite::fromJSON"),
          ratio(10000, "provenance_from_json", "jsonlite::fromJSON")),
  sprintf("| the same, ratio of the fastest runs (writing) | %.2f | %.2f | | |",
          min_ratio(1000, "provenance_to_json", "jsonlite::toJSON"),
          min_ratio(10000, "provenance_to_json", "jsonlite::toJSON")),
  sprintf("| the same, ratio of the fastest runs (reading) | %.2f | %.2f | | |",
          min_ratio(1000, "provenance_from_json", "jsonlite::fromJSON"),
          min_ratio(10000, "provenance_from_json", "jsonlite::fromJSON")),
  sprintf("| `provenance_to_json()` time | %.1f ms | %.1f ms | %.1f | |",
          med(1000, "provenance_to_json"), med(10000, "provenance_to_json"),
          med(10000, "provenance_to_json") / med(1000, "provenance_to_json")),
  sprintf("| `provenance_from_json()` time | %.1f ms | %.1f ms | %.1f | |",
          med(1000, "provenance_from_json"), med(10000, "provenance_from_json"),
          med(10000, "provenance_from_json") / med(1000, "provenance_from_json")),
  sprintf("| `toJSON()` time | %.1f ms | %.1f ms | %.1f | |",
          med(1000, "jsonlite::toJSON"), med(10000, "jsonlite::toJSON"),
          med(10000, "jsonlite::toJSON") / med(1000, "jsonlite::toJSON")),
  sprintf("| `fromJSON()` time | %.1f ms | %.1f ms | %.1f | |",
          med(1000, "jsonlite::fromJSON"), med(10000, "jsonlite::fromJSON"),
          med(10000, "jsonlite::fromJSON") / med(1000, "jsonlite::fromJSON"))
)
writeLines(lines, file.path(out_dir, "json.md"))
cat(lines, sep = "\n")
