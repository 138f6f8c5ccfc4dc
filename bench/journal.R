# What a save's journal costs: the journal written and deleted alone, the
# look for unfinished journals that every save, read and catalog makes, and
# whole saves and reads of a small and a 30 MB dataset.
#
#   Rscript bench/journal.R        (from the repository root, against the
#                                   installed package)
#
# Writes bench/results/journal.md.
suppressPackageStartupMessages({
  library(Tolvane)
  library(bench)
  library(SingleCellExperiment)
})

out_dir <- file.path("bench", "results")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
work <- tempfile("tolvane-bench-journal-")
dir.create(file.path(work, ".tolvane"), recursive = TRUE)
on.exit(unlink(work, recursive = TRUE), add = TRUE)

set.seed(42)
recorded_sce <- function(mb, id) {
  genes <- 2000L
  cells <- max(10L, as.integer(mb * 1e6 / 4 / genes))
  counts <- matrix(rpois(genes * cells, 0.6), genes, cells)
  sce <- SingleCellExperiment(assays = list(counts = counts))
  folvex(sce) <- build_folvex(id, species = "mouse")
  sce
}

small <- recorded_sce(0.1, "small")
large <- recorded_sce(30, "large")
parent <- save_dataset(small, file.path(work, "parent.rds"))
child <- small
folvex(child) <- derive_folvex(folvex(parent), "child")

ns <- asNamespace("Tolvane")
plan <- list(action = "save", object_id = "x", path = file.path(work, "x.rds"))
deep <- file.path(work, "a", "b", "c")
dir.create(deep, recursive = TRUE)

m <- bench::mark(
  "journal written and deleted" = ns$end_journal(ns$begin_journal(work, plan)),
  "look for unfinished journals (none)" = ns$finish_journals(deep),
  "read_folvex()" = read_folvex(file.path(work, "parent.rds")),
  "save_dataset(), 0.1 MB, with a parent" = save_dataset(child, file.path(work, "child.rds")),
  "save_dataset(), 30 MB, uncompressed" =
    save_dataset(large, file.path(work, "large.rds"), compress = FALSE),
  check = FALSE, min_iterations = 5, max_iterations = 200, filter_gc = FALSE
)
rows <- data.frame(what = m$expression |> as.character(),
                   median = format(m$median), iterations = m$n_itr)
lines <- c("# The journal of a save", "",
           sprintf("%s, R %s, %s.", format(Sys.Date()), getRversion(), R.version$platform), "",
           "| what | median | iterations |", "|---|---|---|",
           sprintf("| %s | %s | %d |", rows$what, rows$median, rows$iterations))
writeLines(lines, file.path(out_dir, "journal.md"))
writeLines(lines)
