# Benchmarks of the shared catalog: incremental against full syncs, and
# queries against a primary-key lookup, on SQLite and PostgreSQL.
#
#   bash tools/postgres.sh Rscript bench/database.R   (from the repository
#                                                      root, against the
#                                                      installed package)
#
# Writes bench/results/database.md. Without a PostgreSQL server (libpq's
# environment variables, as tools/postgres.sh sets them) only SQLite is
# measured. The 10,000-sidecar project is written once under
# TOLVANE_BENCH_DATA (default /work/bench-data/db) and kept for later runs;
# the 100,000-dataset catalog for the queries is written straight into the
# database. Takes a few minutes.
suppressPackageStartupMessages({
  library(Tolvane)
  library(bench)
  library(DBI)
})

args <- commandArgs(TRUE)
out_dir <- if (length(args)) args[[1]] else file.path("bench", "results")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
data_dir <- Sys.getenv("TOLVANE_BENCH_DATA", "/work/bench-data/db")
dir.create(data_dir, showWarnings = FALSE, recursive = TRUE)
work <- tempfile("tolvane-bench-db-")
dir.create(work)

kinds <- "sqlite"
if (requireNamespace("RPostgres", quietly = TRUE) &&
    isTRUE(tryCatch({
      dbDisconnect(suppressWarnings(dbConnect(RPostgres::Postgres())))
      TRUE
    }, error = function(e) FALSE))) {
  kinds <- c(kinds, "postgres")
}

# A fresh database of the kind: a new SQLite file, or a new PostgreSQL
# database on the server of the environment.
databases <- character()
connect <- function(kind, name) {
  if (kind == "sqlite") return(dbConnect(RSQLite::SQLite(), file.path(work, paste0(name, ".sqlite"))))
  admin <- dbConnect(RPostgres::Postgres())
  dbExecute(admin, paste("DROP DATABASE IF EXISTS", name, "WITH (FORCE)"))
  dbExecute(admin, paste("CREATE DATABASE", name))
  dbDisconnect(admin)
  databases <<- c(databases, name)
  dbConnect(RPostgres::Postgres(), dbname = name)
}

fmt <- function(s) {
  ifelse(s < 1e-3, sprintf("%.0f \u00b5s", s * 1e6),
         ifelse(s < 1, sprintf("%.2f ms", s * 1e3), sprintf("%.2f s", s)))
}
rows <- list()
# a time, or the median (and min) of several runs
add_row <- function(kind, what, time, note = "") {
  shown <- if (length(time) > 1L) {
    sprintf("%s (min %s)", fmt(stats::median(time)), fmt(min(time)))
  } else fmt(time)
  rows[[length(rows) + 1L]] <<- data.frame(database = kind, what = what,
                                           time = shown, note = note)
  message(kind, " ", what, ": ", shown, " ", note)
}
checks <- list()
add_check <- function(kind, what, value, limit) {
  checks[[length(checks) + 1L]] <<- data.frame(
    database = kind, target = what, measured = sprintf("%.3f", value),
    limit = paste("<=", limit), met = if (value <= limit) "yes" else "NO")
}
secs <- function(expr) system.time(expr, gcFirst = TRUE)[["elapsed"]]

# ---- A project of 10,000 saved datasets --------------------------------------
# A minimal container whose accessors the package's generics find: the
# sidecars are what the sync reads, and the data files stay small.
ns <- asNamespace("Tolvane")
registerS3method("folvex", "bench_box", function(x, ...) unclass(x)$folvex, envir = ns)
registerS3method("folvex<-", "bench_box", function(x, ..., value) {
  y <- unclass(x)
  y$folvex <- value
  structure(y, class = "bench_box")
}, envir = ns)
registerS3method("processing_log", "bench_box",
                 function(x, ...) unclass(x)$log, envir = ns)
registerS3method("processing_log<-", "bench_box", function(x, ..., value) {
  y <- unclass(x)
  y$log <- value
  structure(y, class = "bench_box")
}, envir = ns)

n_sync <- 10000L
project <- file.path(data_dir, "p10k")
if (length(list.files(project, "\\.folvex\\.rds$", recursive = TRUE)) != n_sync) {
  message("writing the ", n_sync, "-dataset project under ", project)
  unlink(project, recursive = TRUE)
  dir.create(project, recursive = TRUE)
  for (g in sprintf("g%02d", 0:49)) dir.create(file.path(project, g))
  log <- log_step(NULL, "load", n_cells = 2700, n_genes = 32738,
                  params = list(source = "bench"))
  log <- log_step(log, "qc", n_cells = 2650, n_genes = 18000,
                  params = list(min_genes = 200, max_mt = 5))
  log <- log_step(log, "normalize", n_cells = 2650, n_genes = 18000,
                  params = list(method = "log1p", scale = 1e4))
  for (i in seq_len(n_sync)) {
    animal <- sprintf("M%04d", (i - 1L) %/% 10L)
    rec <- build_folvex(sprintf("ds%05d", i), animal_id = animal,
                        species = "mouse", tissue = c("lung", "liver", "spleen")[i %% 3L + 1L],
                        project = "bench", condition = c("ctrl", "treated")[i %% 2L + 1L])
    if (i %% 10L != 1L) {
      rec$parent_id <- sprintf("ds%05d", i - 1L)
      rec$lineage <- sprintf("ds%05d", seq(i - (i - 1L) %% 10L, i - 1L))
    }
    rec$batch <- as.character(i %% 7L)
    save_dataset(structure(list(folvex = rec, log = log), class = "bench_box"),
                 file.path(project, sprintf("g%02d", i %% 50L), sprintf("ds%05d.rds", i)))
  }
}
sidecars <- sort(list.files(project, "\\.folvex\\.rds$", recursive = TRUE,
                            full.names = TRUE))
scan <- median(vapply(1:3, function(i) secs(folvex_catalog(project)), 0))
# a full sync reads every sidecar: the scan without the index
scan_full <- median(vapply(1:3, function(i) secs(folvex_catalog(project, index = FALSE)), 0))
add_row("-", "folvex_catalog(index = FALSE)", scan_full, "the reads of a full sync")
add_row("-", sprintf("folvex_catalog(), %s sidecars", format(n_sync, big.mark = ",")),
        scan, "the scan every sync starts with")

round <- 0L
change_one_percent <- function() {
  round <<- round + 1L
  pick <- sidecars[seq(round %% 100L + 1L, length(sidecars), by = 100L)]
  for (s in pick) update_folvex(s, function(r) {
    r$batch <- as.character(round)
    r
  })
  length(pick)
}

# The time each sync spends in its own catalog scan (sync_scan(), which
# reads the sidecars it writes and hands their contents down), so that the
# database's part of a sync is measured within the same run.
scan_time <- 0
sync_scan <- ns$sync_scan
unlockBinding("sync_scan", ns)
assign("sync_scan", function(...) {
  started <- proc.time()[["elapsed"]]
  on.exit(scan_time <<- proc.time()[["elapsed"]] - started)
  sync_scan(...)
}, envir = ns)
# a sync's time, and its time without its scan
timed_sync <- function(con) {
  t <- secs(res <- sync_catalog(project, con))
  list(res = res, time = t, db = t - scan_time)
}

for (kind in kinds) {
  full <- db_part <- numeric()
  for (rep in 1:3) {
    con <- connect(kind, sprintf("tolvane_bench_sync_%d", rep))
    run <- timed_sync(con)
    stopifnot(run$res$added == n_sync)
    full <- c(full, run$time)
    db_part <- c(db_part, run$db)
    if (rep < 3L) dbDisconnect(con)
  }
  add_row(kind, "full sync into an empty database", full,
          sprintf("%s datasets, 3 log steps each", format(n_sync, big.mark = ",")))
  add_row(kind, "  of which the database work", db_part,
          "the sync minus its own catalog scan")
  # the floor: the rows that sync wrote, appended by dbAppendTable() in one
  # transaction into the empty schema of another database (made by syncing
  # an empty directory)
  tables <- c("datasets", "dataset_links", "dataset_extras", "log_steps")
  written <- lapply(stats::setNames(nm = tables), function(t) dbReadTable(con, t))
  floor_con <- connect(kind, "tolvane_bench_floor")
  empty <- file.path(work, "empty")
  dir.create(empty, showWarnings = FALSE)
  sync_catalog(empty, floor_con)
  appends <- vapply(1:3, function(i) {
    for (t in tables) dbExecute(floor_con, paste("DELETE FROM", t))
    secs({
      dbBegin(floor_con)
      for (t in tables) dbAppendTable(floor_con, t, written[[t]])
      dbCommit(floor_con)
    })
  }, 0)
  append_floor <- median(appends)
  dbDisconnect(floor_con)
  add_row(kind, "dbAppendTable() of the same rows", appends,
          sprintf("%s rows in 4 tables, one transaction",
                  format(sum(vapply(written, nrow, 0L)), big.mark = ",")))
  add_check(kind, "full sync / dbAppendTable() of its rows", median(full) / append_floor, 3)
  add_check(kind, "the same without the catalog scan",
            median(db_part) / append_floor, 3)
  unchanged <- vapply(1:3, function(i) secs(sync_catalog(project, con)), 0)
  add_row(kind, "sync, nothing changed", unchanged)
  # each sync after 1% changed, and the scan inside it
  timed <- vapply(1:3, function(i) {
    n <- change_one_percent()
    run <- timed_sync(con)
    stopifnot(run$res$updated == n, run$res$added == 0L)
    c(sync = run$time, db = run$db)
  }, c(sync = 0, db = 0))
  incremental <- timed["sync", ]
  add_row(kind, "sync after 1% changed", incremental,
          sprintf("%d datasets rewritten", n_sync %/% 100L))
  add_check(kind, "incremental sync (1% changed) / full sync",
            median(incremental) / median(full), 0.1)
  work_part <- median(timed["db", ])
  add_row(kind, "  of which the database work", timed["db", ],
          "the sync minus its own catalog scan")
  add_check(kind, "the same without the catalog scan",
            work_part / median(db_part), 0.1)
  dbDisconnect(con)
}

# ---- Queries among 100,000 datasets ---------------------------------------------
# 10,000 chains of 10 generations written straight into the tables, as a
# sync would leave them.
n_query <- 100000L
for (kind in kinds) {
  con <- connect(kind, "tolvane_bench_query")
  ns$create_schema(con, kind)
  fields <- dbListFields(con, "datasets")
  i <- seq_len(n_query)
  id <- sprintf("q%06d", i)
  generation <- (i - 1L) %% 10L
  datasets <- as.data.frame(stats::setNames(
    rep(list(rep(NA_character_, n_query)), length(fields)), fields),
    stringsAsFactors = FALSE)
  datasets$project_id <- "bench-project-0001"
  datasets$sidecar <- sprintf("g%03d/%s.folvex.rds", i %% 100L, id)
  datasets$fingerprint <- "bench"
  datasets$object_id <- id
  datasets$animal_id <- sprintf("A%05d", (i - 1L) %/% 10L)
  datasets$species <- "mouse"
  datasets$tissue <- c("lung", "liver", "spleen")[i %% 3L + 1L]
  datasets$data_exists <- TRUE
  datasets$n_log_entries <- 3L
  datasets$last_n_cells <- 2650L
  datasets$last_n_genes <- 18000L
  has_parent <- generation > 0L
  links <- data.frame(project_id = "bench-project-0001",
                      sidecar = datasets$sidecar[has_parent], field = "parents",
                      position = 1L, value = id[which(has_parent) - 1L],
                      stringsAsFactors = FALSE)
  dbBegin(con)
  dbExecute(con, paste("INSERT INTO projects (project_id, location, host, synced_at)",
                       "VALUES ('bench-project-0001', '/bench', 'bench', 'now')"))
  dbAppendTable(con, "datasets", datasets)
  dbAppendTable(con, "dataset_links", links)
  dbCommit(con)
  if (kind == "postgres") dbExecute(con, "ANALYZE")
  last <- id[n_query]
  root <- id[n_query - 9L]
  stopifnot(nrow(find_datasets(con, animal_id = "A05000")) == 10L,
            nrow(dataset_lineage(con, last)) == 9L,
            nrow(dataset_lineage(con, root, "descendants")) == 9L)
  pk_sql <- if (kind == "sqlite") {
    "SELECT * FROM datasets WHERE project_id = ? AND sidecar = ?"
  } else {
    "SELECT * FROM datasets WHERE project_id = $1 AND sidecar = $2"
  }
  pk_params <- list("bench-project-0001", datasets$sidecar[[54321L]])
  m <- bench::mark(
    pk = dbGetQuery(con, pk_sql, params = pk_params),
    find = find_datasets(con, animal_id = "A05432"),
    ancestors = dataset_lineage(con, last),
    descendants = dataset_lineage(con, root, "descendants"),
    check = FALSE, min_iterations = 50, time_unit = "s")
  t <- stats::setNames(as.numeric(m$median), as.character(m$expression))
  add_row(kind, "primary-key lookup (one row)", t[["pk"]],
          "dbGetQuery() on the same connection")
  add_row(kind, "find_datasets(animal_id = ) (10 rows)", t[["find"]],
          sprintf("among %s datasets", format(n_query, big.mark = ",")))
  add_row(kind, "dataset_lineage(), ancestors of generation 10", t[["ancestors"]], "9 rows")
  add_row(kind, "dataset_lineage(), descendants of a root", t[["descendants"]], "9 rows")
  add_check(kind, "find_datasets() / primary-key lookup", t[["find"]] / t[["pk"]], 10)
  add_check(kind, "dataset_lineage() ancestors / primary-key lookup",
            t[["ancestors"]] / t[["pk"]], 10)
  add_check(kind, "dataset_lineage() descendants / primary-key lookup",
            t[["descendants"]] / t[["pk"]], 10)
  dbDisconnect(con)
}

if (length(databases)) {
  admin <- dbConnect(RPostgres::Postgres())
  for (name in unique(databases)) dbExecute(admin, paste("DROP DATABASE IF EXISTS", name, "WITH (FORCE)"))
  dbDisconnect(admin)
}
unlink(work, recursive = TRUE)

table_md <- function(df) {
  c(paste("|", paste(names(df), collapse = " | "), "|"),
    paste("|", paste(rep("---", ncol(df)), collapse = " | "), "|"),
    apply(df, 1, function(r) paste("|", paste(r, collapse = " | "), "|")))
}
versions <- vapply(c("DBI", "RSQLite", if ("postgres" %in% kinds) "RPostgres"),
                   function(p) paste(p, as.character(utils::packageVersion(p))), "")
lines <- c(
  "# Shared catalog benchmarks",
  "",
  sprintf("Run %s on %s, R %s, %s; %s.",
          format(Sys.time(), "%Y-%m-%d", tz = "UTC"), Sys.info()[["nodename"]],
          getRversion(), paste(versions, collapse = ", "),
          if ("postgres" %in% kinds) {
            paste("PostgreSQL from tools/postgres.sh (Unix socket, fsync off)")
          } else "no PostgreSQL server"),
  "Medians (and minimums) of 3 runs; the 1% syncs rewrite a different 1% of",
  "the sidecars each time (update_folvex() of an extra field). Every sync",
  "starts with the catalog's scan, which reads (once) the sidecars it writes;",
  "where that scan reads every sidecar, it is most of the sync, and the rows",
  "\"of which the database work\" and \"without the catalog scan\" take out",
  "the time of the scan inside the same sync.",
  "",
  "## Targets", "",
  table_md(do.call(rbind, checks)),
  "", "## Timings", "",
  table_md(do.call(rbind, rows)),
  "")
writeLines(lines, file.path(out_dir, "database.md"))
cat(lines, sep = "\n")
