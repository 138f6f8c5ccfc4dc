# Databases for the shared-catalog tests: a new SQLite file, or a new
# database on the PostgreSQL server that tools/postgres.sh starts (it
# exports PGHOST, PGPORT, PGUSER and PGDATABASE). The PostgreSQL tests skip
# only when no server can be reached, and never in CI, where they fail.

db_kinds <- c("sqlite", "postgres")

db_on_ci <- function() isTRUE(as.logical(Sys.getenv("CI", "false")))

db_need_or_fail <- function(ok, why) {
  if (ok) return(invisible(TRUE))
  if (db_on_ci()) stop(why, " (CI=true: the PostgreSQL tests must run)", call. = FALSE)
  skip(why)
}

db_postgres_state <- new.env()

# Whether a PostgreSQL server answers on the libpq settings of the
# environment; asked once.
db_need_postgres <- function() {
  db_need_or_fail(requireNamespace("RPostgres", quietly = TRUE) &&
                 requireNamespace("DBI", quietly = TRUE),
               "RPostgres is not installed")
  if (is.null(db_postgres_state$ok)) {
    db_postgres_state$ok <- tryCatch({
      # (RPostgres asks for the system's time zone, which may warn)
      con <- suppressWarnings(DBI::dbConnect(RPostgres::Postgres()))
      DBI::dbDisconnect(con)
      TRUE
    }, error = function(e) FALSE)
  }
  db_need_or_fail(db_postgres_state$ok, paste(
    "no PostgreSQL server on the libpq settings of the environment;",
    "run the tests through tools/postgres.sh"))
}

# Connects to a database described by `target`; children get this function
# (with the global environment) inside their job file.
connect_database <- function(target) {
  if (target$kind == "sqlite") {
    DBI::dbConnect(RSQLite::SQLite(), target$path)
  } else {
    DBI::dbConnect(RPostgres::Postgres(), dbname = target$dbname)
  }
}
environment(connect_database) <- globalenv()

db_counter <- new.env()

# A new, empty database of the kind and a connection to it:
# list(kind, target, con). The test removes them with drop_database().
new_database <- function(kind) {
  skip_if_not_installed("DBI")
  if (kind == "sqlite") {
    skip_if_not_installed("RSQLite")
    target <- list(kind = "sqlite", path = tempfile("catalog", fileext = ".sqlite"))
  } else {
    db_need_postgres()
    n <- (db_counter$n %||% 0L) + 1L
    db_counter$n <- n
    name <- sprintf("tolvane_test_%d_%d", Sys.getpid(), n)
    admin <- DBI::dbConnect(RPostgres::Postgres())
    DBI::dbExecute(admin, paste("CREATE DATABASE", name))
    DBI::dbDisconnect(admin)
    target <- list(kind = "postgres", dbname = name)
  }
  list(kind = kind, target = target, con = connect_database(target))
}

drop_database <- function(db) {
  if (DBI::dbIsValid(db$con)) DBI::dbDisconnect(db$con)
  if (db$kind == "sqlite") {
    unlink(db$target$path)
  } else {
    admin <- DBI::dbConnect(RPostgres::Postgres())
    DBI::dbExecute(admin, paste("DROP DATABASE IF EXISTS", db$target$dbname, "WITH (FORCE)"))
    DBI::dbDisconnect(admin)
  }
}

# ---- Projects ------------------------------------------------------------------

db_save_record <- function(dir, record, file = paste0(record$object_id, ".rds"),
                        log = list()) {
  path <- file.path(dir, file)
  dir.create(dirname(path), showWarnings = FALSE, recursive = TRUE)
  b <- box(record)
  if (length(log)) b$processing_log <- log
  save_dataset(b, path)
  path
}

# A small project: a root with two subsets and their merge (sound_records()),
# a second animal in a subdirectory, records with extra fields and values
# that pattern characters would confuse, a sidecar that cannot be read and a
# dataset whose data file is gone.
db_project <- function() {
  dir <- normalizePath(new_project("dbproject"))
  recs <- sound_records()
  recs$raw[c("animal_id", "species", "tissue")] <- list("M12", "mouse", "lung")
  recs$raw$batch <- 3
  recs$t[c("animal_id", "species", "tissue")] <- list("M12", "mouse", "lung")
  recs$b[c("animal_id", "species", "tissue")] <- list("M12", "mouse", "Lung")
  recs$tb[c("animal_id", "tissue")] <- list("M12", "lung_t_b")
  log <- log_step(NULL, "load", n_cells = 80L, n_genes = 230L,
                  params = list(source = "pbmc_small"))
  for (r in recs) db_save_record(dir, r, log = log)
  m13 <- build_folvex("m13", species = "mouse", animal_id = "M13",
                      tissue = "liver")
  m13$donor <- c("d1", "d2")
  db_save_record(dir, m13, "m13/m13.rds")
  db_save_record(dir, build_folvex("50%_off*", species = "human", tissue = "blood"),
              "pct.rds")
  db_save_record(dir, build_folvex("50xyoff", species = "human"), "xy.rds")
  db_save_record(dir, build_folvex("a[1]", tissue = "skin"), "bracket.rds")
  db_save_record(dir, build_folvex("a1", tissue = "skin"), "a1.rds")
  gone <- db_save_record(dir, build_folvex("gone", species = "rat"), "gone.rds")
  unlink(gone)
  writeBin(as.raw(1:40), file.path(dir, "broken.folvex.rds"))
  dir
}

# The catalog as find_datasets() orders it (by sidecar, bytewise), as a
# plain data frame.
db_sorted_catalog <- function(dir) {
  cat <- as.data.frame(folvex_catalog(dir))
  cat <- cat[order(cat$sidecar, method = "radix"), , drop = FALSE]
  row.names(cat) <- NULL
  cat
}

# Rows of a catalog, numbered afresh.
db_rows <- function(cat, rows) {
  out <- cat[rows, , drop = FALSE]
  row.names(out) <- NULL
  out
}

db_drop_role <- function(con, role) {
  DBI::dbExecute(con, sprintf("DROP OWNED BY %s", role))
  DBI::dbExecute(con, sprintf("DROP ROLE %s", role))
}

# A query's result with the catalog's columns only.
db_catalog_part <- function(found, cat) {
  out <- as.data.frame(found)[names(cat)]
  row.names(out) <- NULL
  out
}

# Every extra field value of every dataset in the catalog, as text (NULL for
# rows that cannot be read).
db_extras <- function(cat) {
  lapply(cat$sidecar, function(s) {
    # a record the readers refuse (an extra field that is a number) is still
    # the catalog's row, with its problem, and the shared catalog's
    content <- read_sidecar(s, keep = TRUE)
    if (is.character(content)) return(NULL)
    rec <- content$record
    rec[setdiff(names(rec), c(folvex_names, "parent_ids", "rds_parents"))]
  })
}

# Rows of every table of the shared catalog, for comparing states.
db_table_rows <- function(con) {
  tables <- c("projects", "datasets", "dataset_links", "dataset_extras", "log_steps")
  vapply(tables, function(t) {
    as.integer(DBI::dbGetQuery(con, paste("SELECT count(*) AS n FROM", t))$n)
  }, 0L)
}

# ---- Races ---------------------------------------------------------------------

# Evaluates code with base's readers (readRDS, readBin, file.info, file.size,
# list.files) counting their calls; just before the call numbered `at`,
# `action()` runs once, with the readers as they were. Gives code's value
# and the number of calls, so that a first run with at = 0 tells how many
# points there are to race at.
with_reader_race <- function(at, action, code) {
  readers <- c("readRDS", "readBin", "file.info", "file.size", "list.files")
  originals <- mget(readers, envir = baseenv())
  state <- new.env()
  state$n <- 0L
  state$busy <- FALSE
  wrap <- function(name) {
    original <- originals[[name]]
    function(...) {
      if (!state$busy) {
        state$n <- state$n + 1L
        if (state$n == at) {
          state$busy <- TRUE
          on.exit(state$busy <- FALSE)
          action()
          state$busy <- FALSE
        }
      }
      original(...)
    }
  }
  env <- baseenv()
  for (name in readers) {
    unlockBinding(name, env)
    assign(name, wrap(name), envir = env)
  }
  on.exit(for (name in readers) {
    assign(name, originals[[name]], envir = env)
    lockBinding(name, env)
  })
  value <- force(code)
  list(value = value, calls = state$n)
}

# What the shared catalog holds of each dataset of a project, one row per
# dataset: its tissue, its extra field `round`, n_log_entries, the number of
# its log_steps rows and the step of its last one.
db_dataset_state <- function(db, id) {
  DBI::dbGetQuery(db$con, db_sql(db$kind, paste(
    "SELECT d.sidecar, d.tissue, d.n_log_entries,",
    "(SELECT min(x.value) FROM dataset_extras x WHERE x.project_id = d.project_id",
    " AND x.sidecar = d.sidecar AND x.field = 'round') AS round,",
    "(SELECT count(*) FROM log_steps s WHERE s.project_id = d.project_id",
    " AND s.sidecar = d.sidecar) AS steps,",
    "(SELECT s.step FROM log_steps s WHERE s.project_id = d.project_id",
    " AND s.sidecar = d.sidecar ORDER BY s.position DESC LIMIT 1) AS last_step",
    "FROM datasets d WHERE d.project_id = ? ORDER BY d.sidecar")), params = list(id))
}

# Evaluates code counting the reads of each sidecar (base's readBin() of a
# path ending in ".folvex.rds"): list(value, reads), reads named by file.
with_sidecar_reads <- function(code) {
  env <- baseenv()
  original <- get("readBin", envir = env)
  reads <- new.env()
  unlockBinding("readBin", env)
  assign("readBin", function(con, ...) {
    if (is.character(con) && endsWith(con, ".folvex.rds")) {
      reads[[basename(con)]] <- (reads[[basename(con)]] %||% 0L) + 1L
    }
    original(con, ...)
  }, envir = env)
  on.exit({
    assign("readBin", original, envir = env)
    lockBinding("readBin", env)
  })
  value <- force(code)
  list(value = value, reads = unlist(as.list(reads))[order(names(reads))])
}
