# Benchmark of repair_lineage() against check_lineage().
#
#   Rscript bench/repair.R [data dir]      (from the repository root, against
#                                           the installed package)
#
# Writes bench/results/repair.md. The project of 10,000 sidecars (chains of
# ten datasets, relative locations, in directories of 1,000, marked as a
# project) is generated once into the data directory (TOLVANE_BENCH_DATA, by
# default /work/bench-data) and reused; each broken copy is made from it
# anew. Both sides scan the project with its catalog index warm, as a user
# running one after the other would: check_lineage(folvex_catalog(dir))
# against repair_lineage(dir), on the sound project (nothing to mend: the
# cost of finding so) and on one where 1% of the children are not listed by
# their parents (the repair then also rewrites those 100 parents).
suppressPackageStartupMessages(library(Tolvane))

args <- commandArgs(TRUE)
data_dir <- if (length(args)) args[[1]] else Sys.getenv("TOLVANE_BENCH_DATA", "/work/bench-data")
out_file <- file.path("bench", "results", "repair.md")
n <- 10000L

generate <- function(n, dir) {
  dir.create(file.path(dir, ".tolvane"), showWarnings = FALSE, recursive = TRUE)
  log <- list(build_log_entry("load", 2700, 32738, list(source = "10x")),
              build_log_entry("qc", 2600, 20000, list(min_genes = 200L, max_mt = 5)))
  loc <- function(j) sprintf("d%03d/ds_%06d.rds", (j - 1L) %/% 1000L, j)
  for (i in seq_len(n)) {
    sub <- file.path(dir, sprintf("d%03d", (i - 1L) %/% 1000L))
    if ((i - 1L) %% 1000L == 0L) dir.create(sub, showWarnings = FALSE)
    id <- sprintf("ds_%06d", i)
    first <- i - (i - 1L) %% 10L
    before <- seq_len(i - first) + first - 1L
    after <- if (i %% 10L != 0L && i < n) i + 1L else integer()
    rec <- build_folvex(id, loc(i), species = "mouse", tissue = "lung",
                        parent_id = if (length(before)) sprintf("ds_%06d", i - 1L) else NA_character_,
                        rds_parent = if (length(before)) loc(i - 1L) else NA_character_,
                        lineage = sprintf("ds_%06d", before),
                        children = sprintf("ds_%06d", after), rds_children = loc(after))
    data <- file.path(sub, paste0(id, ".rds"))
    saveRDS(i, data)
    saveRDS(list(format = "tolvane-sidecar", version = 2L, record = rec, log = log,
                 data_file = basename(data), data_size = file.size(data),
                 data_format = "rds", data_class = "SingleCellExperiment",
                 time_zone = "UTC", utc_offset = "+0000", generation = 1L),
            file.path(sub, paste0(id, ".folvex.rds")))
  }
  Sys.setFileTime(list.files(dir, recursive = TRUE, full.names = TRUE),
                  Sys.time() - 3600)
}

secs <- function(expr) system.time(expr, gcFirst = TRUE)[["elapsed"]]
median_of <- function(k, f) stats::median(vapply(seq_len(k), function(i) f(), 0))
fmt <- function(s) {
  ifelse(s < 0.01, sprintf("%.2f ms", s * 1e3),
         ifelse(s < 1, sprintf("%.0f ms", s * 1e3), sprintf("%.2f s", s)))
}

sound <- file.path(data_dir, sprintf("repair-sound-%d", n))
if (!dir.exists(sound)) {
  message("generating ", n, " sidecars in ", sound)
  generate(n, sound)
}

# A copy of the sound project in which every 100th parent forgot its child.
broken_copy <- function() {
  to <- tempfile("repair-broken-")
  dir.create(to)
  file.copy(list.files(sound, full.names = TRUE, all.files = TRUE, no.. = TRUE),
            to, recursive = TRUE)
  sidecars <- sort(list.files(to, pattern = "folvex\\.rds$", recursive = TRUE,
                              full.names = TRUE))
  picked <- sidecars[seq(5L, length(sidecars), by = 100L)]
  for (f in picked) {
    side <- readRDS(f)
    side$record$children <- character()
    side$record$rds_children <- character()
    saveRDS(side, f)
  }
  Sys.setFileTime(list.files(to, recursive = TRUE, full.names = TRUE),
                  Sys.time() - 3600)
  list(dir = to, n_broken = length(picked))
}

invisible(suppressMessages(folvex_catalog(sound)))   # the index, warm
check <- function(dir) secs(check_lineage(folvex_catalog(dir)))
repair <- function(dir, dry_run = FALSE) secs(repair_lineage(dir, dry_run = dry_run))

rows <- list()
add <- function(what, check_s, repair_s) {
  rows[[length(rows) + 1L]] <<- data.frame(
    case = what, check = fmt(check_s), repair = fmt(repair_s),
    ratio = sprintf("%.2f", repair_s / check_s), stringsAsFactors = FALSE)
}

c_sound <- median_of(5, function() check(sound))
r_sound <- median_of(5, function() repair(sound))
add("sound project, nothing to mend", c_sound, r_sound)

catalog <- folvex_catalog(sound)
plan_only <- median_of(5, function() secs(Tolvane:::repair_plan(catalog, normalizePath(sound))))
check_only <- median_of(5, function() secs(check_lineage(catalog)))
add("the catalog already made: check_lineage(catalog) vs the repair's planning",
    check_only, plan_only)

dry <- broken_copy()
invisible(suppressMessages(folvex_catalog(dry$dir)))
c_dry <- median_of(5, function() check(dry$dir))
r_dry <- median_of(5, function() repair(dry$dir, dry_run = TRUE))
add(sprintf("%d parents not listing a child, dry_run = TRUE", dry$n_broken), c_dry, r_dry)

fixes <- lapply(1:3, function(i) {
  b <- broken_copy()
  invisible(suppressMessages(folvex_catalog(b$dir)))
  c_b <- check(b$dir)
  r_b <- repair(b$dir)
  stopifnot(nrow(check_lineage(folvex_catalog(b$dir))) == 0L)
  unlink(b$dir, recursive = TRUE)
  c(c_b, r_b)
})
fixes <- do.call(rbind, fixes)
add(sprintf("%d parents not listing a child, mended", dry$n_broken),
    stats::median(fixes[, 1]), stats::median(fixes[, 2]))
unlink(dry$dir, recursive = TRUE)

# What a save pays for the order of saving and the stale check, in the
# project of 10,000: the save of a small SingleCellExperiment child, beside
# the two steps alone (the notes of its parents and children, and the
# comparison with the sidecar it replaces).
save_cost <- NULL
if (requireNamespace("SingleCellExperiment", quietly = TRUE)) {
  work <- broken_copy()$dir
  sce <- SingleCellExperiment::SingleCellExperiment(list(counts = matrix(1:200, 20)))
  folvex(sce) <- build_folvex("ds_000001", "d000/ds_000001.rds")
  child <- sce
  folvex(child) <- derive_folvex(folvex(sce), "bench_child")
  path <- file.path(work, "d000", "bench_child.rds")
  saved <- save_dataset(child, path)
  content <- Tolvane:::read_sidecar(sidecar_path(path))
  save_s <- median_of(5, function() secs(for (i in 1:20) saved <- save_dataset(saved, path))) / 20
  content <- Tolvane:::read_sidecar(sidecar_path(path))
  steps_s <- median_of(5, function() secs(for (i in 1:200) {
    Tolvane:::register_waiting(folvex(saved), path)
    Tolvane:::check_not_stale(saved, folvex(saved), content, sidecar_path(path), FALSE)
  })) / 200
  save_cost <- sprintf(paste0(
    "A save of a small SingleCellExperiment in that project takes %s (median ",
    "of 5 runs of 20), of which the order-of-saving notes and the stale check take %s (%.1f%%)."),
    fmt(save_s), fmt(steps_s), 100 * steps_s / save_s)
  unlink(work, recursive = TRUE)
}

table <- do.call(rbind, rows)
lines <- c(
  "# repair_lineage() against check_lineage()",
  "",
  sprintf(paste0("%s datasets (chains of ten, relative locations), catalog index warm; ",
                 "medians of 5 runs (of 3 for the mending, each on a fresh copy). ",
                 "`check` is check_lineage(folvex_catalog(dir)), `repair` is ",
                 "repair_lineage(dir)."), format(n, big.mark = ",")),
  sprintf("Made on %s, R %s, Tolvane %s.", format(Sys.time(), "%Y-%m-%d"),
          getRversion(), utils::packageVersion("Tolvane")),
  "",
  "| case | check | repair | repair / check |",
  "|---|---:|---:|---:|",
  sprintf("| %s | %s | %s | %s |", table$case, table$check, table$repair, table$ratio),
  if (!is.null(save_cost)) c("", save_cost))

writeLines(lines, out_file)
cat(lines, sep = "\n")
