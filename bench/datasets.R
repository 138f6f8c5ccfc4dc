# Benchmarks of saved datasets and the project catalog.
#
#   Rscript bench/datasets.R          (from the repository root, against the
#                                      installed package)
#
# Writes bench/results/datasets.md. Needs SingleCellExperiment and about
# 2 GB of free disk space in tempdir() (TOLVANE_BENCH_DIR to choose another
# place). Takes several minutes: the large objects are saved with gzip.
suppressPackageStartupMessages({
  library(Tolvane)
  library(bench)
  library(SingleCellExperiment)
})

args <- commandArgs(TRUE)
out_dir <- if (length(args)) args[[1]] else file.path("bench", "results")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
work <- Sys.getenv("TOLVANE_BENCH_DIR", tempfile("tolvane-bench-"))
dir.create(work, showWarnings = FALSE, recursive = TRUE)
on.exit(unlink(work, recursive = TRUE), add = TRUE)

# A SingleCellExperiment of these counts, with a record and a log of one
# step.
recorded_sce <- function(counts, id) {
  sce <- SingleCellExperiment(assays = list(counts = counts))
  folvex(sce) <- build_folvex(id, species = "mouse", tissue = "spleen")
  processing_log(sce) <- append_log_entry(list(), build_log_entry(
    "load", ncol(sce), nrow(sce), list(source = "bench")))
  sce
}

set.seed(42)
# A SingleCellExperiment of integer counts of about `mb` megabytes.
count_sce <- function(mb, id) {
  genes <- 2000L
  cells <- as.integer(mb * 1e6 / 4 / genes)
  counts <- matrix(rpois(genes * cells, 0.6), genes, cells,
                   dimnames = list(sprintf("gene%04d", seq_len(genes)),
                                   sprintf("cell%06d", seq_len(cells))))
  recorded_sce(counts, id)
}

secs <- function(expr) {
  t <- system.time(expr, gcFirst = TRUE)[["elapsed"]]
  t
}
med <- function(m) as.numeric(m$median)
fmt <- function(s) {
  ifelse(s < 1e-3, sprintf("%.1f \u00b5s", s * 1e6),
         ifelse(s < 1, sprintf("%.2f ms", s * 1e3), sprintf("%.2f s", s)))
}
rows <- list()
add_row <- function(what, time, note = "") {
  rows[[length(rows) + 1L]] <<- data.frame(what = what, time = fmt(time),
                                           note = note)
  message(what, ": ", fmt(time), " ", note)
}
checks <- list()
add_check <- function(what, value, limit, cmp = c("<=", ">=")) {
  cmp <- match.arg(cmp)
  ok <- if (cmp == "<=") value <= limit else value >= limit
  checks[[length(checks) + 1L]] <<- data.frame(
    target = what, measured = format(signif(value, 4), big.mark = ",", scientific = FALSE),
    limit = paste(cmp, limit),
    met = if (ok) "yes" else "NO")
}

# ---- qs2 against gzip RDS on a ~300 MB sparse SingleCellExperiment -------
# Run alone with TOLVANE_BENCH_PART=formats (about 3 minutes); writes
# datasets-formats.md.
sparse_sce <- function(genes, cells, per_cell, id) {
  i <- unlist(lapply(seq_len(cells), function(j) sort(sample.int(genes, per_cell))))
  counts <- new("dgCMatrix", i = i - 1L, p = c(0L, cumsum(rep(per_cell, cells))),
                x = as.double(rpois(length(i), 1.5) + 1), Dim = c(genes, cells),
                Dimnames = list(sprintf("gene%05d", seq_len(genes)),
                                sprintf("cell%06d", seq_len(cells))))
  recorded_sce(counts, id)
}
formats_part <- function() {
  threads <- as.integer(Sys.getenv("TOLVANE_BENCH_THREADS", "4"))
  sce <- sparse_sce(20000L, 25000L, 1000L, "formats")
  mb <- as.numeric(object.size(sce)) / 1e6
  message(sprintf("object of %.0f MB", mb))
  rds <- file.path(work, "plain.rds")
  fast <- file.path(work, "fast.qs2")
  folvex(sce)$rds_self <- fast
  t_saverds <- secs(saveRDS(sce, rds))
  t_readrds <- median(vapply(1:3, function(i) secs(readRDS(rds)), 0))
  # save_dataset() against qs2::qs_save() of the same object, interleaved
  raw_qs2 <- file.path(work, "raw.qs2")
  t_qs2 <- t_qs_save <- numeric()
  for (i in 1:3) {
    t_qs2[i] <- secs(save_dataset(sce, fast, nthreads = threads))
    t_qs_save[i] <- secs(qs2::qs_save(sce, raw_qs2, nthreads = threads))
  }
  t_qs2_1 <- secs(save_dataset(sce, fast, nthreads = 1L))
  t_read <- vapply(1:3, function(i) secs(read_dataset(fast)), 0)
  size_rds <- file.size(rds)
  size_qs2 <- file.size(fast)
  as_rds <- sce
  folvex(as_rds) <- derive_folvex(folvex(sce), "formats_rds")
  t_save_rds_ds <- secs(save_dataset(as_rds, file.path(work, "ds.rds"), register = FALSE))
  message(sprintf("saveRDS %.1f s, readRDS %.2f s, qs2 save %.2f s (1 thread %.2f s), read %.2f s",
                  t_saverds, t_readrds, median(t_qs2), t_qs2_1, median(t_read)))
  time_rows <- data.frame(
    what = c("saveRDS(), gzip", "save_dataset(), rds (gzip)",
             sprintf("qs2::qs_save(), %d threads", threads),
             sprintf("save_dataset(format = \"qs2\"), %d threads", threads),
             "save_dataset(format = \"qs2\"), 1 thread",
             "readRDS() of the gzip file", "read_dataset() of the qs2 file"),
    time = fmt(c(t_saverds, t_save_rds_ds, median(t_qs_save), median(t_qs2), t_qs2_1,
                 t_readrds, median(t_read))),
    note = c("1 run", "1 run", sprintf("min %s, median of 3", fmt(min(t_qs_save))),
             sprintf("min %s, median of 3, interleaved", fmt(min(t_qs2))), "1 run",
             "median of 3", "median of 3"))
  qs2_ratio <- c(min(t_qs2) / min(t_qs_save), median(t_qs2) / median(t_qs_save))
  target_rows <- data.frame(
    target = c("save_dataset(qs2) / qs2::qs_save() (min, median)",
               "save_dataset(qs2) / saveRDS(gzip)", "read_dataset(qs2) / readRDS(gzip)",
               "qs2 file / gzip RDS file"),
    measured = c(paste(format(signif(qs2_ratio, 3)), collapse = ", "),
                 format(signif(c(median(t_qs2) / t_saverds, median(t_read) / t_readrds,
                                 size_qs2 / size_rds), 3))),
    limit = c("<= 1.1", "<= 0.1", "<= 0.3", "<= 1.3"))
  target_rows$met <- ifelse(c(qs2_ratio[[2]] <= 1.1, median(t_qs2) / t_saverds <= 0.1,
                              median(t_read) / t_readrds <= 0.3,
                              size_qs2 / size_rds <= 1.3), "yes", "NO")
  md <- function(df) c(paste("|", paste(names(df), collapse = " | "), "|"),
                       paste("|", paste(rep("---", ncol(df)), collapse = " | "), "|"),
                       apply(df, 1, function(r) paste("|", paste(r, collapse = " | "), "|")))
  writeLines(c(
    "# Saved datasets: qs2 against gzip RDS", "",
    sprintf(paste0("%s, %s, %s, %d cores, qs2 %s. A SingleCellExperiment of ",
                   "%.0f MB: a sparse (dgCMatrix) counts matrix of 20,000 genes x ",
                   "25,000 cells, 1,000 non-zero counts per cell. Files on %s; ",
                   "reads are of files just written (in the page cache)."),
            R.version.string, R.version$platform, format(Sys.Date()),
            parallel::detectCores(), packageVersion("qs2"), mb, work), "",
    sprintf("Files: gzip RDS %.1f MB, qs2 %.1f MB.", size_rds / 1e6, size_qs2 / 1e6), "",
    "## Targets", "", md(target_rows), "", "## Times", "", md(time_rows), ""),
    file.path(out_dir, "datasets-formats.md"))
  unlink(c(rds, fast, raw_qs2, file.path(work, "ds.rds")))
}
if (identical(Sys.getenv("TOLVANE_BENCH_PART"), "formats")) {
  formats_part()
  quit(save = "no")
}

# ---- read_folvex, update_folvex, readRDS on 1 MB and 300 MB datasets -----
small <- count_sce(1, "small")
small_path <- file.path(work, "small.rds")
small <- save_dataset(small, small_path)
large <- count_sce(300, "large")
large_mb <- as.numeric(object.size(large)) / 1e6
large_path <- file.path(work, "large.rds")
t_large_save <- secs(large <- save_dataset(large, large_path))
message(sprintf("saved the %.0f MB object in %.1f s", large_mb, t_large_save))
large_file_mb <- file.size(large_path) / 1e6

m_read <- bench::mark(read_folvex(small_path), read_folvex(large_path),
                      check = FALSE, min_iterations = 200, time_unit = "s")
t_readrds <- median(vapply(1:3, function(i) secs(readRDS(large_path)), 0))
child <- derive_folvex(folvex(large), "child", "child.rds")
m_update <- bench::mark(
  update_folvex(small_path, function(r) register_child(r, child)),
  update_folvex(large_path, function(r) register_child(r, child)),
  check = FALSE, min_iterations = 100, time_unit = "s")

add_row("read_folvex(), 1 MB dataset", med(m_read)[1])
add_row(sprintf("read_folvex(), %.0f MB dataset", large_mb), med(m_read)[2],
        sprintf("data file %.0f MB", large_file_mb))
add_row(sprintf("readRDS() of the %.0f MB dataset", large_mb), t_readrds,
        "median of 3")
add_row("update_folvex(), 1 MB parent", med(m_update)[1])
add_row(sprintf("update_folvex(), %.0f MB parent", large_mb), med(m_update)[2])
add_check("read_folvex: 300 MB / 1 MB", med(m_read)[2] / med(m_read)[1], 2)
add_check("readRDS(data) / read_folvex, 300 MB", t_readrds / med(m_read)[2],
          1000, ">=")
add_check("update_folvex: 300 MB / 1 MB", med(m_update)[2] / med(m_update)[1], 2)
rm(large)
invisible(gc())
unlink(large_path)

# ---- save_dataset against saveRDS, same object, default gzip -------------
save_mb <- 80
mid <- count_sce(save_mb, "mid")
mid_mb <- as.numeric(object.size(mid)) / 1e6
mid_path <- file.path(work, "mid.rds")
plain_path <- file.path(work, "plain.rds")
# the object save_dataset() writes has rds_self set; saveRDS() gets the same
folvex(mid)$rds_self <- mid_path
invisible(save_dataset(mid, mid_path))
t_save <- t_plain <- numeric()
for (i in 1:5) {
  t_plain[i] <- secs(saveRDS(mid, plain_path))
  t_save[i] <- secs(save_dataset(mid, mid_path))
}
add_row(sprintf("saveRDS(), %.0f MB object, gzip", mid_mb), median(t_plain),
        "median of 5, interleaved")
add_row(sprintf("save_dataset(), %.0f MB object, gzip", mid_mb), median(t_save),
        "median of 5, interleaved")
add_check(sprintf("save_dataset / saveRDS, %.0f MB", mid_mb),
          median(t_save) / median(t_plain), 1.05)
rm(mid)
invisible(gc())
unlink(c(mid_path, plain_path))

# ---- folvex_catalog on 10,000 and 100,000 sidecars ------------------------
# Sidecars as save_dataset() writes them, 1,000 to a directory, each beside
# a (tiny) data file so that the catalog's checks all run.
make_project <- function(n, dir) {
  dir.create(dir)
  root <- build_folvex("root", "d0001/root.rds")
  log <- append_log_entry(list(), build_log_entry("load", 1000, 2000))
  per_dir <- 1000L
  for (d in seq_len(ceiling(n / per_dir))) {
    sub <- file.path(dir, sprintf("d%04d", d))
    dir.create(sub)
    ids <- sprintf("ds%06d", ((d - 1L) * per_dir + 1L):min(n, d * per_dir))
    for (id in ids) {
      rec <- derive_folvex(root, id, sprintf("d%04d/%s.rds", d, id))
      data <- file.path(sub, paste0(id, ".rds"))
      file.create(data)
      saveRDS(list(format = "tolvane-sidecar", version = 1L, record = rec,
                   log = log, data_file = basename(data), data_size = 0),
              file.path(sub, paste0(id, ".folvex.rds")))
    }
  }
  dir
}
catalog_times <- function(n) {
  dir <- make_project(n, file.path(work, sprintf("project%d", n)))
  files <- list.files(dir, pattern = "\\.folvex\\.rds$", recursive = TRUE,
                      full.names = TRUE)
  t_cat <- t_read <- numeric()
  for (i in 1:3) {
    t_read[i] <- secs(lapply(files, readRDS))
    t_cat[i] <- secs(cat <- folvex_catalog(dir))
  }
  stopifnot(nrow(cat) == n, all(is.na(cat$problem)))
  unlink(dir, recursive = TRUE)
  c(catalog = median(t_cat), readRDS = median(t_read))
}
c10 <- catalog_times(10000)
c100 <- catalog_times(100000)
add_row("lapply(files, readRDS), 10,000 sidecars", c10[["readRDS"]], "median of 3")
add_row("folvex_catalog(), 10,000 sidecars", c10[["catalog"]], "median of 3")
add_row("lapply(files, readRDS), 100,000 sidecars", c100[["readRDS"]], "median of 3")
add_row("folvex_catalog(), 100,000 sidecars", c100[["catalog"]], "median of 3")
add_check("folvex_catalog / lapply(readRDS), 10,000",
          c10[["catalog"]] / c10[["readRDS"]], 1.5)
add_check("folvex_catalog: 100,000 / 10,000", c100[["catalog"]] / c10[["catalog"]], 12)

# ---- check_lineage on synthetic catalogs of 10,000 and 100,000 records ----
# Trees four generations deep, each parent with three children, a merge of
# two siblings in every family, and one record in a hundred with a broken
# link (a parent not listing its child).
synthetic_catalog <- function(n) {
  ids <- sprintf("r%07d", seq_len(n))
  lineage <- vector("list", n)
  # breadth-first: record i's parent is (i - 2) %/% 3 + 1 within its tree of
  # 1 + 3 + 9 + 27 = 40 records
  tree <- (seq_len(n) - 1L) %/% 40L
  pos <- (seq_len(n) - 1L) %% 40L
  parent <- ifelse(pos == 0L, NA_integer_, tree * 40L + (pos - 1L) %/% 3L + 1L)
  for (i in seq_len(n)) {
    p <- parent[i]
    lineage[[i]] <- if (is.na(p)) character() else c(lineage[[p]], ids[p])
  }
  parents <- lapply(seq_len(n), function(i) if (is.na(parent[i])) character() else ids[parent[i]])
  children <- split(ids[!is.na(parent)], factor(parent[!is.na(parent)], levels = seq_len(n)))
  children <- unname(lapply(children, as.character))
  # the last record of each tree is a merge of its two previous siblings
  merged <- which(pos == 39L)
  for (m in merged) {
    ps <- c(m - 2L, m - 1L)
    old <- parent[m]
    children[[old]] <- setdiff(children[[old]], ids[m])
    parents[[m]] <- ids[ps]
    for (p in ps) children[[p]] <- c(children[[p]], ids[m])
    lineage[[m]] <- unique(c(lineage[[ps[1]]], ids[ps[1]], lineage[[ps[2]]], ids[ps[2]]))
  }
  broken <- seq(50L, n, by = 100L)
  for (b in broken) {
    p <- match(parents[[b]][1], ids)
    children[[p]] <- setdiff(children[[p]], ids[b])
  }
  data.frame(
    object_id = ids, rds_self = NA_character_,
    lineage = I(lineage), children = I(children),
    rds_children = I(lapply(children, function(x) rep(NA_character_, length(x)))),
    parents = I(parents), rds_parents = I(lapply(parents, function(x) rep(NA_character_, length(x)))),
    stringsAsFactors = FALSE)
}
lineage_times <- function(n) {
  cat <- synthetic_catalog(n)
  t <- vapply(1:3, function(i) secs(p <- check_lineage(cat)), 0)
  p <- check_lineage(cat)
  stopifnot(nrow(p) == length(seq(50L, n, by = 100L)))
  median(t)
}
l10 <- lineage_times(10000)
l100 <- lineage_times(100000)
add_row("check_lineage(), 10,000 records", l10, "median of 3")
add_row("check_lineage(), 100,000 records", l100, "median of 3")
add_check("check_lineage: 100,000 / 10,000", l100 / l10, 12)

# ---- Results ----------------------------------------------------------------
table_md <- function(df) {
  c(paste("|", paste(names(df), collapse = " | "), "|"),
    paste("|", paste(rep("---", ncol(df)), collapse = " | "), "|"),
    apply(df, 1, function(r) paste("|", paste(r, collapse = " | "), "|")))
}
times <- do.call(rbind, rows)
targets <- do.call(rbind, checks)
lines <- c(
  "# Saved datasets and the catalog: benchmark results", "",
  sprintf("R %s, %s, %s. Data on %s.", getRversion(), R.version$platform,
          format(Sys.Date()), work),
  "Objects are SingleCellExperiments of integer counts (2,000 genes); the",
  "large one is saved with gzip. Fast calls are medians of bench::mark;",
  "slow ones medians of the runs noted. Sidecar files are in the page",
  "cache (just written), as they are after a first scan.", "",
  "## Targets", "", table_md(targets), "",
  "## Times", "", table_md(times), "")
writeLines(lines, file.path(out_dir, "datasets.md"))
formats_part()
cat(lines, sep = "\n")
