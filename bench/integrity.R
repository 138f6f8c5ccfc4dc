# What the data file's checksum costs a save and a read of a large dataset.
#
#   Rscript bench/integrity.R      (from the repository root, against the
#                                   installed package)
#
# Writes bench/results/integrity.md. The dataset is synthetic: a
# SingleCellExperiment whose counts are a sparse matrix of about 300 MB
# (25 million non-zero Poisson counts over 30,000 genes and 20,000 cells).
# The checksum is taken from the file just written (in the page cache) on a
# save and before the data is read on a read; its cost is measured apart
# (of the saved file) and set against the rest of the operation. For RDS it
# is the xxhash64 of the file's bytes; for qs2, the xxhash64 of its 24-byte
# header, which holds qs2's own hash of the rest (checked by qs2 on every
# read); the xxhash64 of a whole qs2 file is measured too, to show why.
suppressPackageStartupMessages({
  library(Tolvane)
  library(SingleCellExperiment)
  library(Matrix)
})

out_file <- file.path("bench", "results", "integrity.md")
runs <- as.integer(Sys.getenv("TOLVANE_BENCH_RUNS", "2"))

set.seed(42)
genes <- 30000L
cells <- 20000L
nnz <- 25e6
counts <- sparseMatrix(i = sample.int(genes, nnz, replace = TRUE),
                       j = sort(sample.int(cells, nnz, replace = TRUE)),
                       x = as.double(rpois(nnz, 3) + 1), dims = c(genes, cells),
                       use.last.ij = TRUE)
x <- SingleCellExperiment(assays = list(counts = counts))
folvex(x) <- build_folvex("large", species = "mouse")
size_mb <- as.double(object.size(counts)) / 2^20

dir <- tempfile("integrity-bench")
dir.create(dir)
secs <- function(expr) system.time(expr, gcFirst = TRUE)[["elapsed"]]
checksum <- getFromNamespace("data_checksum", "Tolvane")
whole <- getFromNamespace("file_xxhash64", "Tolvane")

formats <- c(rds = "large.rds", qs2 = "large.qs2")
if (!requireNamespace("qs2", quietly = TRUE)) formats <- formats["rds"]
rows <- list()
for (format in names(formats)) {
  path <- file.path(dir, formats[[format]])
  for (r in seq_len(runs)) {
    save_time <- secs(save_dataset(x, path))
    hash_time <- secs(checksum(path, format))
    whole_time <- secs(whole(path))
    read_time <- secs(y <- read_dataset(path))
    rm(y)
    rows[[length(rows) + 1L]] <- data.frame(
      format = format, run = r, file_mb = file.size(path) / 2^20,
      save = save_time, read = read_time, checksum = hash_time, whole = whole_time)
  }
}
res <- do.call(rbind, rows)
agg <- aggregate(cbind(file_mb, save, read, checksum, whole) ~ format, res, stats::median)
# the operations include the checksum: their share is checksum / (time - checksum)
agg$save_share <- agg$checksum / (agg$save - agg$checksum)
agg$read_share <- agg$checksum / (agg$read - agg$checksum)

pct <- function(v) sprintf("%.1f %%", 100 * v)
lines <- c(
  "# The data file's checksum: benchmark results", "",
  sprintf("%s, %s. %d cores; files in the page cache. Medians of %d runs. Written by bench/integrity.R.",
          R.version.string, format(Sys.Date()), parallel::detectCores(), runs), "",
  sprintf("A synthetic SingleCellExperiment: a %d x %d dgCMatrix of %.0f million counts, %.0f MB in memory.",
          genes, cells, nnz / 1e6, size_mb), "",
  "| format | data file | save_dataset() | read_dataset() | checksum | xxhash64 of the whole file | share of the save | share of the read | limit | met |",
  "| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |",
  sprintf("| %s | %.0f MB | %.2f s | %.2f s | %.1f ms | %.0f ms | %s | %s | <= 5 %% | %s |",
          agg$format, agg$file_mb, agg$save, agg$read, agg$checksum * 1e3, agg$whole * 1e3,
          pct(agg$save_share), pct(agg$read_share),
          ifelse(agg$save_share <= 0.05 & agg$read_share <= 0.05, "yes", "NO")))
dir.create(dirname(out_file), showWarnings = FALSE, recursive = TRUE)
writeLines(lines, out_file)
cat(lines, sep = "\n")
unlink(dir, recursive = TRUE)
