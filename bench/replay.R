# Benchmarks of replay_dataset(): what a replay costs against running its
# steps by hand, beyond reading the saved ancestor and the saved data it
# compares with, and what the random-number record adds to a step's entry.
#
#   Rscript bench/replay.R            (from the repository root)
#
# Writes bench/results/replay.md. The dataset is pbmc_small's cells
# repeated to 8,000 as a SingleCellExperiment; the steps are scuttle's
# quality control and normalisation, a subset by a threshold variable and
# a random subset.
suppressPackageStartupMessages({
  library(Tolvane)
  library(SingleCellExperiment)
  library(scuttle)
})

args <- commandArgs(TRUE)
out_dir <- if (length(args)) args[[1]] else file.path("bench", "results")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)

pbmc <- SeuratObject::pbmc_small
counts <- SeuratObject::GetAssayData(pbmc, slot = "counts")
counts <- do.call(cbind, rep(list(counts), 100))
colnames(counts) <- paste0("cell", seq_len(ncol(counts)))

dir <- tempfile("replay-bench")
dir.create(file.path(dir, ".tolvane"), recursive = TRUE)
raw <- SingleCellExperiment(list(counts = counts))
folvex(raw) <- build_folvex("raw", species = "human")
raw <- save_dataset(raw, file.path(dir, "raw.rds"), compress = FALSE)

min_detected <- 30
steps <- function(x) {
  x <- addPerCellQCMetrics(x)
  x <- x[, x$detected >= min_detected]
  x <- logNormCounts(x)
  set.seed(11)
  x[, sample(ncol(x), 4000)]
}
x <- logged(addPerCellQCMetrics(raw))
x <- logged(x[, x$detected >= min_detected], object_id = "child",
            rds_self = file.path(dir, "child.rds"))
x <- logged(logNormCounts(x))
set.seed(11)
x <- logged(x[, sample(ncol(x), 4000)])
save_dataset(x, file.path(dir, "child.rds"), compress = FALSE)

time_of <- function(expr, n = 5) {
  expr <- substitute(expr)
  env <- parent.frame()
  median(vapply(seq_len(n), function(i) {
    gc()
    system.time(eval(expr, env))[["elapsed"]]
  }, 0))
}

t_steps <- time_of(steps(raw))
t_read_ancestor <- time_of(read_dataset(file.path(dir, "raw.rds")))
t_read_saved <- time_of(read_dataset(file.path(dir, "child.rds")))
t_replay <- time_of(replay_dataset(file.path(dir, "child.rds")))
check <- replay_dataset(file.path(dir, "child.rds"))
stopifnot(isTRUE(check$identical))
beyond <- (t_replay - t_read_ancestor - t_read_saved) / t_steps

log <- read_processing_log(file.path(dir, "child.rds"))
rng_bytes <- vapply(log, function(e) {
  rng <- e$params$.tolvane$rng
  if (is.null(rng)) return(0)
  nchar(jsonlite::toJSON(rng, auto_unbox = TRUE, digits = NA), "bytes")
}, 0)

lines <- c(
  "# replay_dataset()",
  "",
  sprintf("8,000 cells, 230 genes; median of 5 runs; R %s.", getRversion()),
  "",
  "| measure | seconds |",
  "| --- | --- |",
  sprintf("| the steps run by hand | %.3f |", t_steps),
  sprintf("| read_dataset() of the ancestor | %.3f |", t_read_ancestor),
  sprintf("| read_dataset() of the saved data | %.3f |", t_read_saved),
  sprintf("| replay_dataset() | %.3f |", t_replay),
  "",
  sprintf("Replay beyond its two reads / the steps: **%.2f** (target 1.2).", beyond),
  "",
  sprintf("Random-number record per step, bytes of JSON: %s (only the random subset draws).",
          paste(sprintf("%s %d", vapply(log, `[[`, "", "step"), as.integer(rng_bytes)),
                collapse = ", ")))
writeLines(lines, file.path(out_dir, "replay.md"))
writeLines(lines)
