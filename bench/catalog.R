# Benchmarks of the project catalog and its index.
#
#   Rscript bench/catalog.R [data dir]     (from the repository root, against
#                                           the installed package)
#
# Writes bench/results/catalog.md. The projects of 10,000 and 100,000
# version-2 sidecars (each beside a small data file, in directories of
# 1,000) are generated once into the data directory (TOLVANE_BENCH_DATA, by
# default /work/bench-data) and reused: generating 100,000 takes minutes.
# Sidecars are read from the page cache (a warm-up pass reads them first),
# which is the cheapest readRDS() can be and so the strictest baseline.
# The floors are what no catalog can skip: for a warm scan, listing the tree
# with fs::dir_ls() and file.info() of the sidecars; for check_lineage(),
# one stat of each distinct location and matching the ids of parents and
# children.
suppressPackageStartupMessages(library(Tolvane))

args <- commandArgs(TRUE)
data_dir <- if (length(args)) args[[1]] else Sys.getenv("TOLVANE_BENCH_DATA", "/work/bench-data")
out_file <- file.path("bench", "results", "catalog.md")
sizes <- c(10000L, 100000L)
# TOLVANE_BENCH_GENERATE_ONLY=1 generates the projects and stops.
generate_only <- identical(Sys.getenv("TOLVANE_BENCH_GENERATE_ONLY"), "1")

# A sound project of n sidecars: chains of ten datasets, each derived from the
# one before, with relative locations (so check_lineage() finds nothing).
generate <- function(n, dir) {
  dir.create(dir, showWarnings = FALSE, recursive = TRUE)
  log <- list(build_log_entry("load", 2700, 32738, list(source = "10x")),
              build_log_entry("qc", 2600, 20000, list(min_genes = 200L, max_mt = 5)),
              build_log_entry("normalize", 2600, 20000,
                              list(method = "LogNormalize", scale.factor = 1e4)))
  for (i in seq_len(n)) {
    sub <- file.path(dir, sprintf("d%03d", (i - 1L) %/% 1000L))
    if ((i - 1L) %% 1000L == 0L) dir.create(sub, showWarnings = FALSE)
    id <- sprintf("ds_%06d", i)
    loc <- function(j) sprintf("d%03d/ds_%06d.rds", (j - 1L) %/% 1000L, j)
    first <- i - (i - 1L) %% 10L
    before <- seq_len(i - first) + first - 1L
    after <- if (i %% 10L != 0L && i < n) i + 1L else integer()
    rec <- build_folvex(id, loc(i), species = "mouse", tissue = "lung",
                        animal_id = sprintf("M%d", i %% 50L), project = "bench",
                        parent_id = if (length(before)) sprintf("ds_%06d", i - 1L) else NA_character_,
                        rds_parent = if (length(before)) loc(i - 1L) else NA_character_,
                        lineage = sprintf("ds_%06d", before),
                        children = sprintf("ds_%06d", after), rds_children = loc(after))
    data <- file.path(sub, paste0(id, ".rds"))
    saveRDS(i, data)
    saveRDS(list(format = "tolvane-sidecar", version = 2L, record = rec, log = log,
                 data_file = basename(data), data_size = file.size(data),
                 data_format = "rds", data_class = "SingleCellExperiment",
                 time_zone = "UTC", utc_offset = "+0000"),
            file.path(sub, paste0(id, ".folvex.rds")))
  }
  # every file older than the index's settling time, as in a real project
  Sys.setFileTime(list.files(dir, recursive = TRUE, full.names = TRUE),
                  Sys.time() - 3600)
}

secs <- function(expr) system.time(expr, gcFirst = TRUE)[["elapsed"]]
median_of <- function(k, f) stats::median(vapply(seq_len(k), function(i) f(), 0))
fmt <- function(s) ifelse(s < 1, sprintf("%.0f ms", s * 1e3), sprintf("%.2f s", s))

# Changes `share` of the sidecars (a new note, so a new size or time) as an
# edit would.
touch_some <- function(files, share, round) {
  picked <- files[seq(round, length(files), by = round(1 / share))]
  for (f in picked) {
    side <- readRDS(f)
    side$record$notes <- sprintf("edited in round %d", round)
    saveRDS(side, f)
  }
  Sys.setFileTime(picked, Sys.time() - 60)
  length(picked)
}

rows <- list()
targets <- list()
per <- list()
for (n in sizes) {
  dir <- file.path(data_dir, sprintf("catalog-sound-%d", n))
  if (!dir.exists(dir)) {
    message("generating ", n, " sidecars in ", dir)
    generate(n, dir)
  }
  if (generate_only) next
  files <- list.files(dir, pattern = "\\.folvex\\.rds$", recursive = TRUE, full.names = TRUE)
  stopifnot(length(files) == n)
  invisible(lapply(files, readRDS))  # warm the page cache
  base <- median_of(3, function() secs(lapply(files, readRDS)))
  full <- median_of(3, function() secs(folvex_catalog(dir, index = FALSE)))
  first <- median_of(3, function() {
    unlink(file.path(dir, ".tolvane", "index.rds"))
    secs(folvex_catalog(dir))
  })
  warm <- median_of(5, function() secs(folvex_catalog(dir)))
  # the same in a new session: the index is read from its file
  forget <- function() {
    memory <- asNamespace("Tolvane")$scan_memory
    rm(list = ls(memory, all.names = TRUE), envir = memory)
  }
  reread <- median_of(3, function() {
    forget()
    secs(folvex_catalog(dir))
  })
  listing <- median_of(3, function() secs({
    listed <- fs::dir_ls(dir, recurse = TRUE)
    file.info(listed[endsWith(listed, ".folvex.rds")], extra_cols = FALSE)
  }))
  changed <- median_of(3, function() {
    k <- touch_some(files, 0.01, sample(50, 1))
    secs(folvex_catalog(dir))
  })
  catalog <- folvex_catalog(dir)
  stopifnot(identical(catalog, folvex_catalog(dir, index = FALSE)))
  lineage <- median_of(3, function() secs(check_lineage(catalog)))
  lineage_floor <- median_of(3, function() secs({
    loc <- unique(c(catalog$rds_self, unlist(catalog$rds_parents), unlist(catalog$rds_children)))
    file.exists(file.path(dir, loc))
    match(unlist(catalog$parents), catalog$object_id)
    match(unlist(catalog$children), catalog$object_id)
  }))
  per[[as.character(n)]] <- c(full = full, first = first, warm = warm, changed = changed,
                              lineage = lineage) / n
  add <- function(what, t, note = "") {
    rows[[length(rows) + 1L]] <<- data.frame(what = what, n = format(n, big.mark = ","),
                                             time = fmt(t), per_sidecar = sprintf("%.1f \u00b5s", t / n * 1e6),
                                             note = note)
  }
  add("lapply(files, readRDS)", base)
  add("folvex_catalog(index = FALSE)", full, sprintf("%.2f x readRDS", full / base))
  add("first scan (writes the index)", first, sprintf("%.2f x readRDS", first / base))
  add("warm scan (nothing changed)", warm, sprintf("%.3f x readRDS", warm / base))
  add("warm scan, index read from its file", reread, sprintf("%.3f x readRDS", reread / base))
  add("floor: dir_ls() + file.info() of the sidecars", listing,
      sprintf("%.3f x readRDS", listing / base))
  add("after 1% changed", changed, sprintf("%.3f x readRDS", changed / base))
  add("check_lineage()", lineage, sprintf("%.3f x full scan, %.2f x its floor", lineage / full,
                                          lineage / lineage_floor))
  add("floor: a stat a location + matching ids", lineage_floor)
  index_size <- file.size(file.path(dir, ".tolvane", "index.rds"))
  add("index file size", 0, sprintf("%.1f MB", index_size / 1e6))
  tgt <- function(what, value, limit) {
    targets[[length(targets) + 1L]] <<- data.frame(
      target = sprintf("%s, %s", what, format(n, big.mark = ",")),
      measured = sprintf("%.3f", value), limit = sprintf("<= %.2f", limit),
      met = if (value <= limit) "yes" else "NO")
  }
  tgt("warm scan / readRDS", warm / base, 0.12)
  tgt("after 1% changed / readRDS", changed / base, 0.15)
  tgt("first scan / readRDS", first / base, 1.2)
  tgt("check_lineage / catalog scan", lineage / full, 0.1)
  if (n == 100000L) tgt("check_lineage() seconds", lineage, 0.5)
  message(n, " done")
}
if (generate_only) quit(save = "no")
ratio <- per[["100000"]] / per[["10000"]]
lin <- data.frame(target = paste0(names(ratio), ": time per sidecar, 100,000 / 10,000"),
                  measured = sprintf("%.2f", ratio), limit = "<= 1.2 (linear)",
                  met = ifelse(ratio <= 1.2, "yes", "NO"))

md_table <- function(df) {
  c(paste0("| ", paste(names(df), collapse = " | "), " |"),
    paste0("|", paste(rep(" --- ", ncol(df)), collapse = "|"), "|"),
    apply(df, 1, function(r) paste0("| ", paste(r, collapse = " | "), " |")))
}
out <- c("# The project catalog and its index: benchmark results", "",
         sprintf("%s, %s, %s. %d cores; sidecars in the page cache.",
                 R.version.string, R.version$platform, format(Sys.Date()),
                 parallel::detectCores()),
         "Medians of 3 runs (5 for the warm scan). Written by bench/catalog.R.", "",
         "## Targets", "", md_table(rbind(do.call(rbind, targets), lin)), "",
         "## Times", "", md_table(do.call(rbind, rows)))
writeLines(out, out_file)
cat(out, sep = "\n")
