# Benchmarks of the processing-log helpers: log_step() against the
# statement a user would write by hand, on a SingleCellExperiment and on a
# Seurat object of 1,600 and of 160,000 cells (pbmc_small's cells repeated),
# and log_table() and provenance() on logs of 1,000 and 10,000 entries.
#
#   Rscript bench/log.R            (from the repository root)
#
# Writes bench/results/log.md.
suppressPackageStartupMessages({
  library(Tolvane)
  library(bench)
  library(S4Vectors)
  library(SingleCellExperiment)
  library(SeuratObject)
})

args <- commandArgs(TRUE)
out_dir <- if (length(args)) args[[1]] else file.path("bench", "results")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)

source(file.path("bench", "log-containers.R"))

step <- "normalize"
params <- list(method = "log1p", scale = 1e4)
by_hand_sce <- function(x) {
  metadata(x)$processing_log <- append_log_entry(
    metadata(x)$processing_log, build_log_entry(step, ncol(x), nrow(x), params))
  x
}
by_hand_seurat <- function(x) {
  x@misc$processing_log <- append_log_entry(
    x@misc$processing_log, build_log_entry(step, ncol(x), nrow(x), params))
  x
}

# Several rounds of the two expressions side by side; the median of each
# over the rounds keeps the ratio steady on a noisy machine.
compare <- function(a, b, rounds = 5) {
  per_round <- lapply(seq_len(rounds), function(i) {
    res <- bench::mark(a = eval(a), b = eval(b), check = FALSE,
                       min_iterations = 20, min_time = 0.3, filter_gc = TRUE,
                       time_unit = "us")
    data.frame(median = as.numeric(res$median),
               mem = as.numeric(res$mem_alloc))
  })
  med <- apply(sapply(per_round, `[[`, "median"), 1, median)
  list(median_us = med, mem = per_round[[1]]$mem)
}

fmt_us <- function(us) ifelse(us >= 1000, sprintf("%.2f ms", us / 1000),
                              sprintf("%.1f µs", us))
fmt_bytes <- function(b) ifelse(b >= 1024^2, sprintf("%.1f MB", b / 1024^2),
                                sprintf("%.2f KB", b / 1024))

step_rows <- list()
for (n in names(containers)) {
  sce <- containers[[n]]$sce
  so <- containers[[n]]$so
  stopifnot(identical(processing_log(log_step(sce, step, params))[[4]][c("n_cells", "n_genes")],
                      processing_log(by_hand_sce(sce))[[4]][c("n_cells", "n_genes")]))
  r <- compare(quote(log_step(sce, step, params)), quote(by_hand_sce(sce)))
  step_rows[[length(step_rows) + 1]] <- data.frame(
    container = "SingleCellExperiment", cells = as.integer(n),
    log_step = r$median_us[1], by_hand = r$median_us[2],
    log_step_mem = r$mem[1], by_hand_mem = r$mem[2])
  r <- compare(quote(log_step(so, step, params)), quote(by_hand_seurat(so)),
               rounds = 3)
  step_rows[[length(step_rows) + 1]] <- data.frame(
    container = "Seurat", cells = as.integer(n),
    log_step = r$median_us[1], by_hand = r$median_us[2],
    log_step_mem = r$mem[1], by_hand_mem = r$mem[2])
}
steps <- do.call(rbind, step_rows)
steps$ratio <- steps$log_step / steps$by_hand
steps$target <- ifelse(steps$container == "Seurat", 1, 1.1)

# log_table() and provenance() on long logs.
make_log <- function(n) {
  lapply(seq_len(n), function(i) {
    build_log_entry(sprintf("step_%d", i), 100000 - i, 2000,
                    list(iteration = i, method = "vst"))
  })
}
log_rows <- list()
for (n in c(1000, 10000, 50000)) {
  log <- make_log(n)
  for (what in c("log_table(log)", "format(provenance(log))",
                 "log_problems(log)")) {
    expr <- parse(text = what)[[1]]
    invisible(gc())
    res <- bench::mark(eval(expr), min_iterations = 20, min_time = 2,
                       check = FALSE, time_unit = "us")
    log_rows[[length(log_rows) + 1]] <- data.frame(
      expression = what, entries = n, median_us = as.numeric(res$median),
      mem = as.numeric(res$mem_alloc))
  }
}
logs <- do.call(rbind, log_rows)
per_entry <- logs$median_us / logs$entries
logs$per_entry_us <- per_entry
growth <- tapply(logs$median_us, logs$expression, function(v) v[2] / v[1])
growth_50 <- tapply(logs$median_us, logs$expression, function(v) v[3] / v[2])

lines <- c(
  "# Processing-log helpers",
  "",
  sprintf("Run on %s, R %s, with `Rscript bench/log.R`.", format(Sys.Date()),
          getRversion()),
  "",
  "## log_step() against the hand-written statement",
  "",
  paste("The hand-written statements are",
        "`metadata(x)$processing_log <- append_log_entry(metadata(x)$processing_log,",
        "build_log_entry(step, ncol(x), nrow(x), params))` on a SingleCellExperiment",
        "and the same on `x@misc` for a Seurat object. Each object already holds",
        "a log of three entries. Times are medians over rounds; memory is what",
        "one call allocates (bench's mem_alloc)."),
  "",
  "| container | cells | log_step() | by hand | ratio | target | log_step() memory | by hand memory |",
  "|---|---:|---:|---:|---:|---:|---:|---:|",
  sprintf("| %s | %s | %s | %s | %.2f | %s %.1f | %s | %s |", steps$container,
          format(steps$cells, big.mark = ","), fmt_us(steps$log_step),
          fmt_us(steps$by_hand), steps$ratio, "≤", steps$target,
          fmt_bytes(steps$log_step_mem), fmt_bytes(steps$by_hand_mem)),
  "",
  "## log_table() and provenance() on long logs",
  "",
  paste("`format(provenance(log))` builds every line that printing shows",
        "(the last ten steps, the problem check of the whole log)."),
  "",
  "| expression | entries | median | per entry | memory |",
  "|---|---:|---:|---:|---:|",
  sprintf("| `%s` | %s | %s | %.2f µs | %s |", logs$expression,
          format(logs$entries, big.mark = ","), fmt_us(logs$median_us),
          logs$per_entry_us, fmt_bytes(logs$mem)),
  "",
  paste("Time on 10,000 entries over time on 1,000 (10 is linear), and on",
        "50,000 over 10,000 (5 is linear):"),
  "",
  sprintf("- `%s`: %.1f and %.1f", names(growth), growth, growth_50)
)
path <- file.path(out_dir, "log.md")
tmp <- tempfile("log-", tmpdir = out_dir, fileext = ".md")
writeLines(lines, tmp)
stopifnot(file.rename(tmp, path))
cat(lines, sep = "\n")
