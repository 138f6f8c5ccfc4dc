# Benchmark of dataset_lineage() on cycles: 26 copies of a ring of 10
# datasets (one id in 26 places, each naming the next id as its parent),
# written straight into the tables, on SQLite and PostgreSQL.
#
#   bash tools/postgres.sh Rscript bench/lineage-rings.R   (from the
#                                                           repository root)
#
# Writes bench/results/lineage-rings.md. Without a PostgreSQL server only
# SQLite is measured.
suppressPackageStartupMessages({
  library(Tolvane)
  library(DBI)
})

args <- commandArgs(TRUE)
out_dir <- if (length(args)) args[[1]] else file.path("bench", "results")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)

kinds <- "sqlite"
if (requireNamespace("RPostgres", quietly = TRUE) &&
    isTRUE(tryCatch({
      dbDisconnect(suppressWarnings(dbConnect(RPostgres::Postgres())))
      TRUE
    }, error = function(e) FALSE))) {
  kinds <- c(kinds, "postgres")
}

connect <- function(kind) {
  if (kind == "sqlite") return(dbConnect(RSQLite::SQLite(), tempfile(fileext = ".sqlite")))
  admin <- dbConnect(RPostgres::Postgres())
  dbExecute(admin, "DROP DATABASE IF EXISTS tolvane_bench_rings WITH (FORCE)")
  dbExecute(admin, "CREATE DATABASE tolvane_bench_rings")
  dbDisconnect(admin)
  dbConnect(RPostgres::Postgres(), dbname = "tolvane_bench_rings")
}

rows <- list()
ring <- 10L
copies <- 26L
for (kind in kinds) {
  con <- connect(kind)
  empty <- tempfile("empty")
  dir.create(empty)
  pid <- sync_catalog(empty, con)$project_id
  ids <- sprintf("r%02d", seq_len(ring))
  sidecar <- sprintf("c%02d/%s.folvex.rds", rep(seq_len(copies), each = ring), ids)
  dbAppendTable(con, "datasets", data.frame(project_id = pid, sidecar = sidecar,
                                            fingerprint = "bench",
                                            object_id = rep(ids, copies)))
  dbAppendTable(con, "dataset_links", data.frame(
    project_id = pid, sidecar = sidecar, field = "parents", position = 1L,
    value = rep(ids[c(ring, seq_len(ring - 1L))], copies)))
  for (direction in c("ancestors", "descendants")) {
    found <- dataset_lineage(con, "r01", direction)
    stopifnot(nrow(found) == (ring - 1L) * copies, max(found$generation) == ring - 1L)
    m <- bench::mark(dataset_lineage(con, "r01", direction), min_iterations = 20,
                     time_unit = "s")
    rows[[length(rows) + 1L]] <- data.frame(
      database = kind, direction = direction, rows = nrow(found),
      median = sprintf("%.1f ms", as.numeric(m$median) * 1e3))
  }
  dbDisconnect(con)
  if (kind == "postgres") {
    admin <- dbConnect(RPostgres::Postgres())
    dbExecute(admin, "DROP DATABASE IF EXISTS tolvane_bench_rings WITH (FORCE)")
    dbDisconnect(admin)
  }
}
table <- do.call(rbind, rows)
lines <- c(
  "# dataset_lineage() on rings",
  "",
  sprintf("Run %s, R %s; %d copies of a ring of %d datasets, walked from one id.",
          format(Sys.Date()), getRversion(), copies, ring),
  "",
  "| database | direction | rows | median |",
  "| --- | --- | --- | --- |",
  sprintf("| %s | %s | %d | %s |", table$database, table$direction, table$rows, table$median))
writeLines(lines, file.path(out_dir, "lineage-rings.md"))
writeLines(lines)
