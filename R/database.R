# The shared catalog: projects' catalogs kept in a database through DBI
# (SQLite embedded, PostgreSQL for a lab), synced incrementally and queried
# there. Every value reaches the database as a bound parameter; the only
# text pasted into SQL is placeholders, table names fixed in this file and
# the names of the catalog's columns (catalog_columns), quoted by DBI.

# ---- The schema ---------------------------------------------------------------

# The version this code reads and writes; a database at an older one is
# upgraded by the steps of schema_steps() in turn.
schema_version <- 3L

# The catalog's columns kept in `datasets` (see catalog_columns: its `db`
# is their SQL type there), with the schema version that added each; the
# dataset's key (`sidecar`) and the project's location (`root`) are kept
# apart.
db_columns <- function() {
  catalog_columns[catalog_columns$db %in% c("TEXT", "INTEGER", "BOOLEAN"), ]
}

# The catalog's list columns, one row per element in `dataset_links`.
db_link_fields <- function() catalog_columns$name[catalog_columns$db %in% "link"]

# Fields that find_datasets() looks up as indexed columns.
db_indexed_fields <- c("object_id", "animal_id", "species", "tissue", "project",
                       "condition")

# Names as the connection quotes them (ANSI double quotes by default, for
# statements made before there is a connection).
db_names <- function(names, con = DBI::ANSI()) {
  as.character(DBI::dbQuoteIdentifier(con, names))
}

# An index for look-ups by value. PostgreSQL's B-tree indexes refuse values
# longer than about 2,700 bytes, so there each value gets a hash index
# (equality only, any length); SQLite's B-trees take any value.
value_index <- function(kind, name, table, columns, con) {
  quoted <- db_names(columns, con)
  if (kind == "postgres") {
    sprintf("CREATE INDEX %s_%s ON %s USING HASH (%s)", name, columns, table, quoted)
  } else {
    sprintf("CREATE INDEX %s ON %s (%s)", name, table, paste(quoted, collapse = ", "))
  }
}

# The statements that take a schema from version k - 1 to version k.
schema_steps <- function(kind, con = DBI::ANSI()) {
  stored <- db_columns()
  added <- function(v) paste(db_names(stored$name[stored$since == v], con),
                             stored$db[stored$since == v])
  per_dataset <- function(table, more) {
    sprintf("CREATE TABLE %s (project_id TEXT NOT NULL, sidecar TEXT NOT NULL, %s)",
            table, paste(more, collapse = " "))
  }
  indexes <- c(
    unlist(lapply(db_indexed_fields, function(f) {
      value_index(kind, paste0("datasets_", f), "datasets", f, con)
    })),
    value_index(kind, "dataset_links_value", "dataset_links", c("field", "value"),
                con)[if (kind == "postgres") 2L else 1L],
    value_index(kind, "dataset_extras_value", "dataset_extras", c("field", "value"), con))
  list(
    c("CREATE TABLE tolvane_schema (version INTEGER NOT NULL)",
      paste("CREATE TABLE projects (project_id TEXT PRIMARY KEY,",
            "location TEXT NOT NULL, host TEXT, synced_at TEXT NOT NULL)"),
      sprintf("CREATE TABLE datasets (%s)", paste(c(
        "project_id TEXT NOT NULL, sidecar TEXT NOT NULL, fingerprint TEXT NOT NULL",
        added(1L), "PRIMARY KEY (project_id, sidecar)"), collapse = ", ")),
      per_dataset("dataset_links", c(
        "field TEXT NOT NULL, position INTEGER NOT NULL, value TEXT,",
        "PRIMARY KEY (project_id, sidecar, field, position)")),
      per_dataset("dataset_extras", c(
        "ordinal INTEGER NOT NULL, field TEXT NOT NULL,",
        "position INTEGER NOT NULL, value TEXT,",
        "PRIMARY KEY (project_id, sidecar, ordinal, position)")),
      per_dataset("log_steps", c(
        "position INTEGER NOT NULL, step TEXT, time TEXT, n_cells INTEGER,",
        "n_genes INTEGER, params TEXT,",
        "PRIMARY KEY (project_id, sidecar, position)")),
      indexes, "INSERT INTO tolvane_schema (version) VALUES (1)"),
    paste("ALTER TABLE datasets ADD COLUMN", added(2L)),
    # params in the document's JSON form: every dataset is written again by
    # the sync that upgrades (its fingerprint carries the schema version too)
    "UPDATE datasets SET fingerprint = ''"
  )
}

# ---- Connections and statements ------------------------------------------------

# "sqlite" or "postgres" for a live connection of either kind; an error
# naming the argument otherwise.
db_kind <- function(con) {
  if (!requireNamespace("DBI", quietly = TRUE)) {
    abort("database", paste0(
      "the shared catalog needs the DBI package, with RSQLite or RPostgres: ",
      "install.packages(c(\"DBI\", \"RSQLite\"))"))
  }
  kind <- if (methods::is(con, "SQLiteConnection")) {
    "sqlite"
  } else if (methods::is(con, "PqConnection")) {
    "postgres"
  }
  if (is.null(kind)) {
    stop_arg("con", "a DBI connection to SQLite (RSQLite) or PostgreSQL (RPostgres)", con)
  }
  if (!DBI::dbIsValid(con)) {
    abort("database", paste0("`con` is not a live connection: it was closed ",
                             "or lost; connect again"), data = list(arg = "con"))
  }
  kind
}

# The statement for the connection's driver: "?" placeholders become $1, $2,
# ... for PostgreSQL. Only the fixed statements of this file pass here.
db_sql <- function(kind, sql) {
  if (kind != "postgres" || !grepl("?", sql, fixed = TRUE)) return(sql)
  pieces <- strsplit(paste0(sql, " "), "?", fixed = TRUE)[[1L]]
  n <- length(pieces) - 1L
  out <- paste0(c(rbind(pieces[-length(pieces)], paste0("$", seq_len(n))),
                  pieces[length(pieces)]), collapse = "")
  substr(out, 1L, nchar(out) - 1L)
}

db_failed <- function(what, e) {
  abort("database", sprintf("cannot %s: %s", what,
                            gsub("\\s+", " ", trimws(conditionMessage(e)))))
}

# A statement run by `fun` (DBI::dbGetQuery or DBI::dbExecute) with its
# values bound; a failure says what could not be done.
db_call <- function(fun, con, kind, sql, params, what) {
  sql <- db_sql(kind, sql)
  tryCatch(if (!length(params)) fun(con, sql) else fun(con, sql, params = unname(params)),
           error = function(e) db_failed(what, e))
}

db_get <- function(con, kind, sql, params = NULL, what = "read the shared catalog") {
  db_call(DBI::dbGetQuery, con, kind, sql, params, what)
}

db_run <- function(con, kind, sql, params = NULL, what = "write the shared catalog") {
  db_call(DBI::dbExecute, con, kind, sql, params, what)
}

db_append <- function(con, table, rows) {
  if (!nrow(rows)) return(invisible(0L))
  refuse_invalid_text(rows, table)
  tryCatch(DBI::dbAppendTable(con, table, rows),
           error = function(e) db_failed(sprintf("write the table %s", table), e))
}

# Text the database could not keep as it is (a string in no encoding that
# is not valid UTF-8) is refused, naming where it is, before anything of the
# sync is committed.
refuse_invalid_text <- function(rows, table) {
  for (name in names(rows)) {
    x <- rows[[name]]
    if (!is.character(x)) next
    bad <- which(!is.na(x) & (Encoding(x) == "bytes" | !validUTF8(x)))
    if (length(bad)) {
      abort("database", sprintf(paste0(
        "cannot store the dataset %s: its %s (table %s) holds text that is ",
        "not valid UTF-8; nothing was written"),
        encodeString(rows$sidecar[[bad[[1L]]]], quote = "\""), name, table))
    }
  }
}

# Runs code() in one transaction: committed when it returns, rolled back when
# it fails or is interrupted. A writing SQLite transaction takes the
# database's write lock at once (BEGIN IMMEDIATE), so two writers queue
# rather than fail halfway; a reading PostgreSQL one sees one snapshot.
db_transaction <- function(con, kind, code, write = TRUE) {
  if (kind == "sqlite" && write) sqlite_wait(con)
  begin <- if (kind == "sqlite") {
    if (write) "BEGIN IMMEDIATE" else "BEGIN"
  } else {
    if (write) "BEGIN" else "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"
  }
  db_run(con, kind, begin, what = "start a transaction")
  done <- FALSE
  # (a lost connection cannot roll back: the server does it)
  on.exit(if (!done) {
    try(suppressWarnings(DBI::dbExecute(con, "ROLLBACK")), silent = TRUE)
  })
  value <- code()
  db_run(con, kind, "COMMIT", what = "commit the changes")
  done <- TRUE
  value
}

# An SQLite connection waits up to a minute for another's lock, unless its
# owner has set a wait of its own. Writers ask at every transaction; a query
# asks only when it found the database locked.
sqlite_wait <- function(con) {
  now <- tryCatch(DBI::dbGetQuery(con, "PRAGMA busy_timeout")[[1L]],
                  error = function(e) NA)
  if (identical(as.numeric(now), 0)) {
    try(DBI::dbExecute(con, "PRAGMA busy_timeout = 60000"), silent = TRUE)
  }
}

# Whether the schema's version table exists where the connection creates
# tables. PostgreSQL is asked through pg_class with the statement's own
# snapshot, which sees a table that another process has just committed even
# when this session's cache of names does not yet.
schema_exists <- function(con, kind) {
  n <- if (kind == "sqlite") {
    db_get(con, kind, paste("SELECT count(*) AS n FROM sqlite_master",
                            "WHERE type = 'table' AND name = ?"),
           list("tolvane_schema"))$n
  } else {
    db_get(con, kind, paste(
      "SELECT count(*) AS n FROM pg_catalog.pg_class c",
      "WHERE c.relname = ? AND c.relnamespace =",
      "(SELECT oid FROM pg_catalog.pg_namespace WHERE nspname = current_schema())"),
      list("tolvane_schema"))$n
  }
  isTRUE(n > 0)
}

# The schema version in the database, NA when there is no catalog yet.
stored_version <- function(con, kind) {
  if (!schema_exists(con, kind)) return(NA_integer_)
  as.integer(db_get(con, kind, "SELECT max(version) AS v FROM tolvane_schema")$v)
}

# Refuses a schema version (NA: none) that this code cannot use: a newer
# one, and unless it is to be upgraded, none or an older one.
refuse_version <- function(version, upgrade = FALSE) {
  if (identical(version, schema_version)) return(invisible())
  if (!is.na(version) && version > schema_version) {
    abort("database", sprintf(paste0(
      "the shared catalog has schema version %d, made by a newer version of ",
      "Tolvane; this one knows versions up to %d: update Tolvane"),
      version, schema_version))
  }
  if (upgrade) return(invisible())
  abort("database", if (is.na(version)) {
    "the database holds no Tolvane catalog yet: sync a project into it with sync_catalog()"
  } else {
    sprintf(paste0("the shared catalog has the older schema version %d: ",
                   "sync_catalog() upgrades it to version %d"), version, schema_version)
  })
}

# One process at a time creates or upgrades the schema (PostgreSQL: an
# advisory lock held to the end of the transaction; SQLite's writing
# transactions are one at a time already).
lock_schema <- function(con, kind) {
  if (kind == "postgres") {
    db_get(con, kind, "SELECT pg_advisory_xact_lock(CAST(? AS BIGINT))",
           list(schema_lock_key), what = "lock the schema")
  }
}

apply_schema_steps <- function(con, kind, from) {
  steps <- schema_steps(kind, con)
  for (k in seq.int(from + 1L, schema_version)) {
    for (sql in steps[[k]]) {
      db_run(con, kind, sql, what = sprintf("create schema version %d", k))
    }
    db_run(con, kind, "UPDATE tolvane_schema SET version = ?", list(k),
           what = sprintf("create schema version %d", k))
  }
}

# Creates the schema in a database that has none, in a transaction of its
# own: tables made by another process's transaction are then seen by the
# next one, which the sync itself is.
create_schema <- function(con, kind) {
  version <- stored_version(con, kind)
  refuse_version(version, upgrade = TRUE)
  if (!is.na(version)) return(invisible())
  db_transaction(con, kind, function() {
    lock_schema(con, kind)
    if (!schema_exists(con, kind)) apply_schema_steps(con, kind, 0L)
  })
}

# Inside the caller's transaction: the schema is the current one, or is
# upgraded to it (write = TRUE), or the call fails saying why (write =
# FALSE: queries never change the schema).
ensure_schema <- function(con, kind, write) {
  version <- stored_version(con, kind)
  if (identical(version, schema_version)) return(invisible(version))
  refuse_version(version, upgrade = write && !is.na(version))
  lock_schema(con, kind)
  version <- stored_version(con, kind)
  refuse_version(version, upgrade = TRUE)
  if (version < schema_version) apply_schema_steps(con, kind, version)
  invisible(schema_version)
}

# After a query that failed or found nothing: why, when the schema is not
# the current one.
check_schema <- function(con, kind) {
  if (kind == "sqlite") sqlite_wait(con)
  refuse_version(suppressWarnings(stored_version(con, kind)))
}

# The key of PostgreSQL's advisory lock around schema changes: a constant
# of this package's own.
schema_lock_key <- "734161920518"

# ---- Sync ------------------------------------------------------------------------

#' Sync a project's catalog into a shared database
#'
#' Writes the catalog of the project in `dir` ([folvex_catalog()]) into a
#' database, where [find_datasets()] and [dataset_lineage()] ask questions
#' across every project synced into it. The database is reached through a
#' DBI connection: an SQLite file ([RSQLite::SQLite()]) on one machine, or
#' a PostgreSQL server ([RPostgres::Postgres()]) shared by a lab.
#'
#' @section The sync:
#' * **Identity.** The project is known by its stable id ([project_id()],
#'   created in `.tolvane/project-id` when missing), not by its path: the
#'   same project synced from another mount point or machine updates its
#'   own rows, and the database keeps the location and host it was last
#'   synced from. `dir` may be given in any form (relative, with `.` or
#'   `..`, through a symbolic link): the project is its real path.
#' * **Copies.** A copy of a project directory carries the original's id.
#'   Its first sync sees that it is not the directory the id was made in
#'   (see the section Copies of [project_id()]) and is refused with an
#'   error of class `tolvane_error_copied_project`, writing nothing:
#'   `project_id(dir, renew = TRUE)` gives the copy an id of its own. A
#'   project id file that cannot be read fails the sync with its cause;
#'   never delete it, since a new id leaves the project's rows behind.
#' * **Incremental.** Each dataset row keeps a fingerprint of its sidecar
#'   (size, modification and status-change times, device and inode) and of
#'   what the catalog found of its data file (`data_exists`, `problem`).
#'   Only datasets whose fingerprint changed are written again; rows of
#'   datasets that are no longer in the project are removed.
#' * **One read.** The catalog's scan reads each changed sidecar once, and
#'   its record, extra fields and log rows are all written from that read
#'   (so `n_log_entries` is always the number of the dataset's `log_steps`
#'   rows). The fingerprint is taken before the read: a save that lands in
#'   between is stored under the older fingerprint, and the next sync
#'   writes the dataset again.
#' * **One transaction.** The rows are written in one transaction: a sync
#'   that fails, is interrupted or killed, or loses its connection leaves
#'   the database as it was. (The first sync into a database creates the
#'   empty tables in a short transaction of its own before that, so that
#'   several processes starting at once agree on them.) Syncs of one
#'   project queue on the project's row (PostgreSQL: a row lock; SQLite:
#'   the database's write lock, taken at the start), and each scans the
#'   project only once it holds it: a sync that waited for another stores
#'   the project as it is then, never an older state, so the database never
#'   goes back. An SQLite connection without a wait of its own is given a
#'   one-minute busy timeout.
#' * **Text.** Every text is stored as UTF-8 (text marked as latin1 is
#'   converted). Text that is not valid UTF-8 and marked as no other
#'   encoding cannot be stored as the record holds it: the sync fails,
#'   naming the dataset and the field, and writes nothing.
#' * **Rights.** Tables are created by the connecting role in its default
#'   schema, with no grants: nobody gets wider rights than that role has.
#'   The package takes a connection and writes no credentials anywhere; for
#'   PostgreSQL, use libpq's environment variables (`PGHOST`, `PGUSER`, ...)
#'   or a service file (`dbConnect(RPostgres::Postgres(), service = "lab")`).
#'
#' @section Schema (version 3):
#' Tables and columns (every text column is UTF-8 text; `NA` is `NULL`):
#' * `tolvane_schema(version)`: one row, the schema's version.
#' * `projects(project_id, location, host, synced_at)`: one row per
#'   project, keyed by `project_id`; `location` is the absolute project
#'   directory of the last sync, `host` the machine it ran on, `synced_at`
#'   its time (UTC, ISO 8601).
#' * `datasets`: one row per sidecar, keyed by `(project_id, sidecar)`,
#'   `sidecar` being the path under the project directory; then
#'   `fingerprint`, the record's single-string fields (`object_id` to
#'   `rds_parent`), and the catalog's `data_file` (under the project
#'   directory), `data_format`, `data_class`, `data_exists`,
#'   `n_log_entries`, `last_step`, `last_n_cells`, `last_n_genes` and
#'   `problem`. Indexed on `object_id`, `animal_id`, `species`, `tissue`,
#'   `project` and `condition`.
#' * `dataset_links(project_id, sidecar, field, position, value)`: the
#'   parent and child links and the lineage, one row per element of the
#'   catalog's list columns (`field` is `lineage`, `children`,
#'   `rds_children`, `parents` or `rds_parents`; `position` counts from 1),
#'   keyed by the first four; indexed on `value`.
#' * `dataset_extras(project_id, sidecar, ordinal, field, position,
#'   value)`: the record's extra fields, one row per element of an atomic
#'   value (as text, as `as.character()` gives it) and one row of JSON for
#'   any other value; `ordinal` is the field's place among the record's
#'   extra fields, and the key is `(project_id, sidecar, ordinal, position)`;
#'   indexed on `field` and `value`.
#' * `log_steps(project_id, sidecar, position, step, time, n_cells,
#'   n_genes, params)`: the processing log, one row per entry in order
#'   (as many as the dataset's `n_log_entries`), `params` as JSON text in
#'   the form of the provenance document (see the section Parameters of
#'   [provenance_to_json()]), `NULL` for params a document cannot hold.
#'
#' Rows of the last four tables belong to the project and dataset their
#' `project_id` and `sidecar` name.
#'
#' @section Upgrades:
#' A database with an older schema is upgraded by the next sync, inside its
#' transaction, one version at a time: version 1 lacked `data_format` and
#' `data_class`, and the upgrade to 2 adds them (the rows are filled by that
#' same sync, since the fingerprints include the catalog's layout); version
#' 2 kept `params` in another JSON form, and the sync that upgrades to 3
#' writes every dataset of its project again (other projects' rows follow
#' at their next sync, since their fingerprints no longer match). The
#' queries never change the schema: they ask for a sync instead. A schema
#' from a newer version of the package is refused, with nothing written.
#'
#' @param dir The project directory: a single string. A directory inside a
#'   project syncs the whole project it is part of.
#' @param con A DBI connection to SQLite or PostgreSQL. It must not be in a
#'   transaction already.
#'
#' @return A one-row data frame, invisibly: `project_id`, `location`, and
#'   the counts `added`, `updated`, `removed` and `unchanged` of datasets.
#' @seealso [find_datasets()], [dataset_lineage()], [project_id()]
#' @export
#' @examples
#' if (requireNamespace("RSQLite", quietly = TRUE) &&
#'     requireNamespace("SeuratObject", quietly = TRUE)) {
#'   dir <- tempfile("project")
#'   dir.create(dir)
#'   pbmc <- SeuratObject::pbmc_small
#'   folvex(pbmc) <- build_folvex("lung_m12", "lung_m12.rds",
#'                                animal_id = "M12", species = "mouse",
#'                                tissue = "lung")
#'   save_dataset(pbmc, file.path(dir, "lung_m12.rds"))
#'   con <- DBI::dbConnect(RSQLite::SQLite(), tempfile(fileext = ".sqlite"))
#'   sync_catalog(dir, con)
#'   # nothing changed: nothing is written
#'   sync_catalog(dir, con)
#'   DBI::dbDisconnect(con)
#' }
sync_catalog <- function(dir, con) {
  kind <- db_kind(con)
  check_path(dir, "dir")
  if (!dir.exists(dir)) {
    abort("file", sprintf("`dir` must be an existing directory, not %s",
                          encodeString(dir, quote = "\"")), data = list(arg = "dir"))
  }
  # a folder inside a project syncs the project it is part of
  dir <- project_dir_for(normalizePath(dir, winslash = "/", mustWork = TRUE))
  root <- normalizePath(dir, winslash = "/", mustWork = TRUE)
  id <- sync_project_id(root, con, kind)
  host <- Sys.info()[["nodename"]]
  now <- format(Sys.time(), "%Y-%m-%dT%H:%M:%SZ", tz = "UTC")
  if (kind == "sqlite") sqlite_wait(con)
  create_schema(con, kind)
  summary <- db_transaction(con, kind, function() {
    ensure_schema(con, kind, write = TRUE)
    last <- lock_project(con, kind, id, root, host, now)
    claim_project(root, id, last$location, last$host)
    # the project is scanned only now, under the lock: a sync that waited
    # for another sees that one's files, or later ones, never older ones
    known <- db_get(con, kind, paste(
      "SELECT sidecar, fingerprint FROM datasets WHERE project_id = ?"), list(id))
    scan <- sync_scan(root, known)
    plan <- sync_plan(known, scan$rows)
    apply_sync_plan(con, kind, id, scan, plan, all = nrow(known))
    db_run(con, kind, paste(
      "UPDATE projects SET location = ?, host = ?, synced_at = ?",
      "WHERE project_id = ?"),
      list(enc2utf8(root), enc2utf8(host), now, id), what = "record the project")
    data.frame(project_id = id, location = root, added = sum(plan$fresh),
               updated = sum(plan$changed), removed = length(plan$gone),
               unchanged = sum(plan$same), stringsAsFactors = FALSE)
  })
  invisible(summary)
}

# What a sync does with each dataset of its scan, against the fingerprints
# stored (`known`): `fresh` ones are added, `changed` ones whose sidecar was
# read are written again and the others (only their data file changed) are
# updated in place, `same` ones are left; the stored sidecars that are gone
# are removed.
sync_plan <- function(known, rows) {
  at <- match(rows$sidecar, known$sidecar)
  fresh <- is.na(at)
  same <- !fresh & known$fingerprint[at] == rows$fingerprint
  same[is.na(same)] <- FALSE
  changed <- !fresh & !same
  list(fresh = fresh, same = same, changed = changed,
       read_again = changed & rows$read,
       gone = known$sidecar[!known$sidecar %in% rows$sidecar])
}

# The changes of a plan, inside the sync's transaction; `all` is the number
# of the project's stored datasets (when every one goes, the project's rows
# are removed at once).
apply_sync_plan <- function(con, kind, id, scan, plan, all) {
  rows <- scan$rows
  drop <- c(rows$sidecar[plan$read_again], plan$gone)
  if (length(drop) && length(drop) == all) {
    delete_project_rows(con, kind, id)
  } else {
    delete_dataset_rows(con, kind, id, drop)
  }
  update_data_state(con, kind, id, scan$catalog, rows,
                    which(plan$changed & !rows$read))
  write_dataset_rows(con, id, scan$catalog, rows,
                     which(plan$fresh | plan$read_again), scan$content)
}

# The project's id. One that cannot be read fails with its real cause and
# without the advice to delete the file, which would cut the project off
# from its rows in every shared catalog; the database is asked which id it
# last synced from this directory, to say what the file held.
sync_project_id <- function(root, con, kind) {
  tryCatch(project_id(root), tolvane_error_file = function(e) {
    path <- file.path(root, project_dir_name, project_id_file)
    # a failure with the id in place (recording its origin) is its own
    readable <- file.exists(path) &&
      !is.null(tryCatch(read_project_id(path), error = function(e) NULL))
    if (!file.exists(path) || readable) stop(e)
    cause <- tryCatch({
      close(file(path, "rb"))
      NULL
    }, error = conditionMessage, warning = conditionMessage)
    known <- tryCatch(db_get(con, kind, paste(
      "SELECT project_id FROM projects WHERE location = ?"), list(enc2utf8(root)))$project_id,
      error = function(e) character())
    abort("file", sprintf(paste0(
      "cannot sync %s: its project id file %s %s. Do not delete the file: ",
      "it ties the project to its rows in shared catalogs, and a new id ",
      "would leave them behind. %s; nothing was written"),
      shown_path(root), shown_path(path),
      if (is.null(cause)) "is damaged (it does not hold one id)"
      else paste("cannot be read:", gsub("\\s+", " ", cause)),
      if (length(known) == 1L) {
        sprintf("This catalog last synced this directory as the project %s: restore that line in the file",
                known)
      } else if (is.null(cause)) {
        "Restore it from a backup (the catalog's projects table lists each id with the location it was synced from)"
      } else {
        "Mend the cause and sync again"
      }), data = list(path = path))
  })
}

# Takes the project's row for this transaction (a second sync of the project
# waits here until the first commits: PostgreSQL locks the row, SQLite's
# writing transaction holds the database) and gives where the project was
# last synced from (this sync's own when it is new).
lock_project <- function(con, kind, id, root, host, now) {
  db_run(con, kind, paste(
    "INSERT INTO projects (project_id, location, host, synced_at)",
    "VALUES (?, ?, ?, ?) ON CONFLICT (project_id) DO UPDATE SET",
    "synced_at = projects.synced_at"),
    list(id, enc2utf8(root), enc2utf8(host), now), what = "record the project")
  last <- db_get(con, kind, "SELECT location, host FROM projects WHERE project_id = ?",
                 list(id))
  list(location = last$location[1L], host = last$host[1L])
}

# The scan of a sync: the catalog, reading (once, with the catalog) every
# sidecar whose fingerprint is not the one stored, and keeping what it read
# for the writer. A fingerprint's sidecar part (see sidecar_stamp()) is taken
# before the sidecar is read, so that a change landing in between is stored
# under the older fingerprint and read again at the next sync.
sync_scan <- function(root, known) {
  stored <- stats::setNames(stamp_part(known$fingerprint), known$sidecar)
  stamp <- NULL
  scan <- catalog_scan(root, recursive = TRUE, index = TRUE, wanted = function(sidecars) {
    stamp <<- sidecar_stamp(root, sidecars)
    was <- stored[sidecars$path]
    is.na(was) | was != stamp
  })
  catalog <- scan$catalog
  read <- logical(length(stamp))
  read[scan$kept] <- TRUE
  content <- vector("list", length(stamp))
  content[scan$kept] <- scan$content %||% list()
  # what the catalog found of the data file (there or not, of the size
  # saved or not) is in its problem text
  fingerprint <- paste(stamp, catalog$data_exists, catalog$problem, sep = "|")
  list(catalog = catalog, content = content,
       rows = list(sidecar = scan$sidecars$path,
                   data_file = path_under(as.character(catalog$data_file), root),
                   fingerprint = fingerprint, read = read))
}

# The sidecar part of the fingerprints of the sidecars listed: the schema
# and the catalog's layout (so that a catalog that gains a column writes
# every row again once), the size, modification and status-change times the
# listing saw, and the file's device and inode (a save replaces the file, so
# a change within the clock's granularity is still seen).
sidecar_stamp <- function(root, sidecars) {
  if (!length(sidecars$path)) return(character())
  info <- fs::file_info(file.path(root, sidecars$path), follow = TRUE)
  layout <- sum(utf8ToInt(paste(catalog_columns$name, collapse = ",")) * 31L) %% 1000003L
  sprintf("%d.%d|%.0f|%.6f|%.6f|%.0f:%.0f", schema_version, layout,
          sidecars$size, sidecars$mtime, sidecars$ctime,
          as.double(info$device_id), as.double(info$inode))
}

# The sidecar part of stored fingerprints (the first five fields).
stamp_part <- function(fingerprint) {
  sub("^((?:[^|]*\\|){4}[^|]*)\\|.*$", "\\1", fingerprint, perl = TRUE)
}

# Rows whose sidecar is unchanged but whose data file is not as it was: the
# columns that come from the data file, set in place.
update_data_state <- function(con, kind, id, catalog, rows, which) {
  if (!length(which)) return(invisible())
  db_run(con, kind, paste(
    "UPDATE datasets SET fingerprint = ?, data_exists = ?, problem = ?",
    "WHERE project_id = ? AND sidecar = ?"),
    list(rows$fingerprint[which], as.logical(catalog$data_exists[which]),
         utf8_column(catalog$problem[which]), rep(id, length(which)),
         utf8_column(rows$sidecar[which])),
    what = "update the state of data files")
}

per_dataset_tables <- c("dataset_links", "dataset_extras", "log_steps", "datasets")

delete_project_rows <- function(con, kind, id) {
  delete_rows(con, kind, "project_id = ?", list(id), "remove the project's old rows from %s")
}

delete_dataset_rows <- function(con, kind, id, sidecars) {
  if (!length(sidecars)) return(invisible())
  if (kind != "postgres" || length(sidecars) <= 10L) {
    return(delete_rows(con, kind, "project_id = ? AND sidecar = ?",
                       list(rep(id, length(sidecars)), enc2utf8(sidecars)),
                       "remove old rows from %s"))
  }
  # one statement per table rather than one per row and table: the keys go
  # to the server in one copy, into a table that the commit drops
  db_run(con, kind, paste(
    "CREATE TEMPORARY TABLE tolvane_gone (sidecar TEXT PRIMARY KEY)",
    "ON COMMIT DROP"), what = "note the rows to remove")
  db_append(con, "tolvane_gone", data.frame(sidecar = enc2utf8(unique(sidecars)),
                                            stringsAsFactors = FALSE))
  delete_rows(con, kind, "project_id = ? AND sidecar IN (SELECT sidecar FROM tolvane_gone)",
              list(id), "remove old rows from %s")
}

delete_rows <- function(con, kind, where, params, what) {
  for (table in per_dataset_tables) {
    db_run(con, kind, paste("DELETE FROM", table, "WHERE", where), params,
           what = sprintf(what, table))
  }
}

# Text as UTF-8. A string that cannot be converted (invalid bytes, or marked
# as bytes) is left as it is, for refuse_invalid_text() to name: converting
# it would store something else than the record holds.
utf8_column <- function(x) {
  x <- as.character(x)
  enc <- Encoding(x)
  ok <- is.na(x) | (enc != "bytes" & (enc == "latin1" | validUTF8(x)))
  if (all(ok)) return(enc2utf8(x))
  x[ok] <- enc2utf8(x[ok])
  x
}

# The rows of the datasets `write`, from the catalog and from the contents
# of their sidecars that its scan read (the same read).
write_dataset_rows <- function(con, id, catalog, rows, write, content) {
  if (!length(write)) return(invisible())
  key <- utf8_column(rows$sidecar[write])
  db_append(con, "datasets", dataset_frame(id, key, catalog, rows, write))
  fields <- db_link_fields()
  db_append(con, "dataset_links", element_rows(
    id, rep(key, length(fields)), rep(fields, each = length(key)),
    unlist(lapply(fields, function(f) link_values(catalog[[f]][write], length(key))),
           recursive = FALSE)))
  readable <- which(!is.na(catalog$n_log_entries[write]))
  content <- content[write][readable]
  db_append(con, "dataset_extras",
            extra_rows(id, key[readable], lapply(content, `[[`, "record")))
  db_append(con, "log_steps",
            log_step_rows(id, key[readable], lapply(content, `[[`, "log")))
}

# The `datasets` rows of the datasets `write`: their key and fingerprint,
# and every catalog column kept there, as its SQL type.
dataset_frame <- function(id, key, catalog, rows, write) {
  n <- length(write)
  stored <- db_columns()
  columns <- lapply(seq_len(nrow(stored)), function(k) {
    name <- stored$name[[k]]
    value <- if (name == "data_file") rows$data_file[write] else catalog[[name]][write]
    switch(stored$db[[k]],
      TEXT = utf8_column(value %||% rep(NA_character_, n)),
      INTEGER = as.integer(value %||% rep(NA_integer_, n)),
      BOOLEAN = as.logical(value %||% rep(NA, n)))
  })
  names(columns) <- stored$name
  data.frame(project_id = rep(id, n), sidecar = key,
             fingerprint = rows$fingerprint[write], columns,
             stringsAsFactors = FALSE, check.names = FALSE)
}

# A list column's values as character vectors (NULL kept), `n` of them.
link_values <- function(values, n) {
  values <- values %||% vector("list", n)
  plain <- vapply(values, function(v) is.null(v) || is.character(v), NA)
  values[!plain] <- lapply(values[!plain], as.character)
  values
}

# The extra fields of the records, whose datasets are `key`: one row per
# element, numbered by the field's place among the record's extras.
extra_rows <- function(id, key, records) {
  standard <- c(folvex_field_names(), record_merge_fields$name)
  extra <- lapply(records, function(r) {
    nm <- names(r)
    nm[!nm %in% standard & !is.na(nm) & nzchar(nm)]
  })
  n_fields <- lengths(extra)
  owner <- rep(seq_along(records), n_fields)
  fields <- unlist(extra, use.names = FALSE) %||% character()
  values <- .mapply(function(i, f) extra_text(records[[i]][[f]]),
                    list(owner, fields), NULL)
  rows <- element_rows(id, key[owner], fields, values)
  rows$ordinal <- rep(sequence(n_fields), lengths(values))
  rows
}

# One row per element of each vector in `values`, the vectors being the
# fields `field` of the datasets `key` in turn; a NULL value (a catalog row
# whose sidecar could not be read) is one row at position 0, so that it
# reads back as NULL.
element_rows <- function(id, key, field, values) {
  null <- vapply(values, is.null, NA)
  values[null] <- list(NA_character_)
  n <- lengths(values)
  position <- sequence(n)
  position[cumsum(n)[null]] <- 0L
  data.frame(project_id = rep(id, sum(n)), sidecar = rep(key, n),
             field = utf8_column(rep(field, n)), position = position,
             value = utf8_column(unlist(values, use.names = FALSE)),
             stringsAsFactors = FALSE)
}

# An extra field's value as text: an atomic vector element by element, any
# other value as one JSON text (NA when it has none).
extra_text <- function(value) {
  if (is.atomic(value) && !is.null(value)) {
    return(as.character(value))
  }
  tryCatch(as.character(jsonlite::toJSON(value, auto_unbox = TRUE, digits = NA,
                                         null = "null", na = "null")),
           error = function(e) NA_character_)
}

# The processing logs of the datasets `key`: one row per entry at its place
# in the log, so that each dataset has as many rows as its n_log_entries
# (an entry that is not a list has only its position).
log_step_rows <- function(id, key, logs) {
  logs <- lapply(logs, function(log) if (is.list(log) && !is.object(log)) log else list())
  n <- lengths(logs)
  if (!sum(n)) return(data.frame())
  entries <- unlist(unname(logs), recursive = FALSE)
  entries[!vapply(entries, is.list, NA)] <- list(list())
  owner <- rep(seq_along(logs), n)
  fields <- entry_field_table$name
  # each field of every entry in one pass: its value where it is one atomic
  # value, else NA
  one <- function(name, cast) {
    values <- lapply(entries, .subset2, name)
    single <- lengths(values) == 1L & vapply(values, is.atomic, NA, USE.NAMES = FALSE)
    out <- rep(cast(NA), length(values))
    out[single] <- cast(unlist(values[single], use.names = FALSE))
    out
  }
  counts <- function(name) read_field(lapply(entries, .subset2, name), "count")
  params <- params_to_json(lapply(entries, .subset2, fields[[5L]]))
  data.frame(project_id = rep(id, length(entries)), sidecar = key[owner],
             position = sequence(n),
             step = utf8_column(one(fields[[1L]], as.character)),
             time = utf8_column(one(fields[[2L]], as.character)),
             n_cells = counts(fields[[3L]]),
             n_genes = counts(fields[[4L]]),
             params = utf8_column(params), stringsAsFactors = FALSE)
}

# ---- Queries ---------------------------------------------------------------------

#' Find datasets in a shared catalog
#'
#' Looks up, across every project synced into the database with
#' [sync_catalog()], the datasets whose fields hold the given values. The
#' query runs in the database; fields among `object_id`, `animal_id`,
#' `species`, `tissue`, `project` and `condition` are indexed.
#'
#' Each condition is `field = values`: a dataset matches when the field
#' holds any of the values, and it must match every condition. A field is
#' * one of the record's single-string fields (`object_id`, `species`,
#'   `tissue`, `animal_id`, `project`, `condition`, `researcher`, ...), or
#'   one of the catalog's text columns (`data_format`, `data_class`,
#'   `last_step`, `problem`), or `project_id`;
#' * one of the list fields (`lineage`, `children`, `rds_children`,
#'   `parents`, `rds_parents`): any of its elements matches;
#' * any other name: the record's extra field of that name, any of whose
#'   elements matches (numbers and logicals are compared as the text
#'   `as.character()` gives them, e.g. `batch = 3`).
#'
#' A name of the first two kinds always means that column or list field,
#' never an extra field of the same name. An `NA` value matches a missing
#' value (`NULL` in the database).
#'
#' @section Patterns:
#' With `match = "glob"` each value is a pattern in the form of file-name
#' globs: `*` matches any run of characters (also none), `?` exactly one
#' character, and a backslash makes the character after it literal: the
#' pattern `50\*` matches the text `50*` alone (in R source, `"50\\*"`).
#' Anything else matches itself, including `%`, `_` and `[`. Matching is
#' case-sensitive on both databases, and a pattern must match the whole
#' value: `"lung*"` finds `"lung"` and `"lung_left"`, not `"left_lung"`.
#'
#' @param con A DBI connection to the database, SQLite or PostgreSQL.
#' @param ... Conditions, `field = values`, each named; values are a
#'   character vector (or numbers or logicals, compared as text). With no
#'   condition every dataset is returned.
#' @param match `"exact"` (the default) or `"glob"` for patterns.
#'
#' @return A data frame of class `tolvane_catalog` with the columns of
#'   [folvex_catalog()] (`sidecar`, `data_file` and `root` as absolute paths
#'   under the project's last-synced location), plus `project_id`,
#'   `location` (the project directory when it was last synced) and `host`
#'   (the machine that synced it); one row per dataset, ordered by project
#'   id and sidecar.
#' @seealso [sync_catalog()], [dataset_lineage()]
#' @export
#' @examples
#' if (requireNamespace("RSQLite", quietly = TRUE) &&
#'     requireNamespace("SeuratObject", quietly = TRUE)) {
#'   dir <- tempfile("project")
#'   dir.create(dir)
#'   pbmc <- SeuratObject::pbmc_small
#'   folvex(pbmc) <- build_folvex("lung_m12", "lung_m12.rds",
#'                                animal_id = "M12", species = "mouse",
#'                                tissue = "lung")
#'   save_dataset(pbmc, file.path(dir, "lung_m12.rds"))
#'   con <- DBI::dbConnect(RSQLite::SQLite(), tempfile(fileext = ".sqlite"))
#'   sync_catalog(dir, con)
#'   found <- find_datasets(con, tissue = "lung", animal_id = "M12")
#'   found[, c("object_id", "sidecar")]
#'   nrow(find_datasets(con, tissue = "lu*", match = "glob"))
#'   DBI::dbDisconnect(con)
#' }
find_datasets <- function(con, ..., match = c("exact", "glob")) {
  kind <- db_kind(con)
  if (!is.character(match) || !length(match) || !match[[1L]] %in% c("exact", "glob")) {
    stop_arg("match", "\"exact\" or \"glob\"", match)
  }
  match <- match[[1L]]
  conditions <- list(...)
  where <- dataset_conditions(con, kind, conditions, match)
  catalog_query(con, kind, paste(
    "SELECT d.*, p.location AS location, p.host AS host,", version_column,
    "FROM datasets d JOIN projects p ON p.project_id = d.project_id WHERE",
    where$sql), paste(
    "SELECT l.project_id, l.sidecar, l.field, l.position, l.value",
    "FROM dataset_links l JOIN datasets d ON d.project_id = l.project_id",
    "AND d.sidecar = l.sidecar WHERE", where$sql), where$params,
    what = "find datasets")
}

# The schema version, read along with a query's rows.
version_column <- "(SELECT max(version) FROM tolvane_schema) AS schema_version"

# Runs a query of datasets and the query of their links in one read
# transaction, and makes catalog rows of them. The schema version comes with
# the rows; the schema is looked at separately only when the query fails or
# finds nothing, to say why or to make sure nothing was missed.
catalog_query <- function(con, kind, rows_sql, links_sql, params, what,
                          extra = character(), again = TRUE) {
  read <- tryCatch(db_transaction(con, kind, write = FALSE, function() {
    found <- db_get(con, kind, rows_sql, params, what = what)
    if (nrow(found) && !identical(as.integer(found$schema_version[[1L]]), schema_version)) {
      return(NULL)
    }
    links <- db_get(con, kind, paste(
      links_sql, "ORDER BY l.project_id, l.sidecar, l.field, l.position"),
      params, what = what)
    list(found = found, links = links)
  }), tolvane_error_database = function(e) e)
  if (again && kind == "sqlite" && inherits(read, "error") &&
      grepl("database is locked", conditionMessage(read), fixed = TRUE)) {
    # a sync was committing: wait for it as writers do, then ask again
    sqlite_wait(con)
    return(catalog_query(con, kind, rows_sql, links_sql, params, what, extra,
                         again = FALSE))
  }
  if (is.null(read) || inherits(read, "error") || !nrow(read$found)) {
    check_schema(con, kind)
    if (inherits(read, "error")) stop(read)
  }
  result_frame(read$found, read$links, extra = extra)
}

# The WHERE clause of find_datasets(): its text (fixed column names and
# placeholders only) and the values bound to it.
dataset_conditions <- function(con, kind, conditions, match) {
  if (!length(conditions)) return(list(sql = "1 = 1", params = list()))
  fields <- names(conditions)
  if (is.null(fields) || any(is.na(fields) | !nzchar(fields))) {
    stop_arg("...", "conditions named by field, e.g. `species = \"mouse\"`",
             conditions)
  }
  parts <- Map(function(field, values) {
    condition_sql(con, kind, field, condition_values(field, values), match)
  }, fields, conditions)
  list(sql = paste(vapply(parts, `[[`, "", "sql"), collapse = " AND "),
       params = unlist(lapply(parts, `[[`, "params"), recursive = FALSE,
                       use.names = FALSE) %||% list())
}

# A condition's values, checked: NA and the distinct other values as UTF-8.
condition_values <- function(field, values) {
  stored <- db_columns()
  arg <- sprintf("`%s`", field)
  if (field %in% c("sidecar", "fingerprint", "data_file", "root",
                   stored$name[stored$db != "TEXT"])) {
    abort("argument", sprintf(paste0(
      "find_datasets() matches record fields and text columns; %s is not ",
      "one of them"), arg), data = list(arg = field))
  }
  if (!is.atomic(values) || is.null(values) || !length(values) ||
      is.object(values) && !is.factor(values)) {
    abort("argument", sprintf(
      "%s must be a vector of values to match, not %s", arg,
      describe_value(values)), data = list(arg = field))
  }
  values <- as.character(values)
  list(values = enc2utf8(unique(values[!is.na(values)])), missing = anyNA(values))
}

# One condition's SQL and parameters: a text column of `datasets`, or an
# element of a list field (`dataset_links`) or of an extra field
# (`dataset_extras`) that holds one of the values.
condition_sql <- function(con, kind, field, wanted, match) {
  values <- wanted$values
  if (match == "glob") values <- glob_pattern(kind, values)
  test <- function(target) {
    op <- if (match == "exact") "= ?" else if (kind == "sqlite") "GLOB ?" else "LIKE ? ESCAPE '\\'"
    tests <- c(rep(paste(target, op), length(values)),
               if (wanted$missing) paste(target, "IS NULL"))
    paste0("(", paste(tests, collapse = " OR "), ")")
  }
  if (field %in% c(db_columns()$name, "project_id")) {
    return(list(sql = test(paste0("d.", db_names(field, con))), params = as.list(values)))
  }
  table <- if (field %in% db_link_fields()) "dataset_links" else "dataset_extras"
  list(sql = sprintf(paste(
    "EXISTS (SELECT 1 FROM %s x WHERE x.project_id = d.project_id",
    "AND x.sidecar = d.sidecar AND x.field = ? AND %s)"), table, test("x.value")),
    params = c(list(enc2utf8(field)), as.list(values)))
}

# A glob (* any run, ? one character, \ makes the next literal) in the form
# of the database's own pattern: GLOB for SQLite, LIKE for PostgreSQL.
glob_pattern <- function(kind, patterns) {
  to <- if (kind == "sqlite") {
    list(any = "*", one = "?", special = c("*", "?", "["), quote = function(t) paste0("[", t, "]"))
  } else {
    list(any = "%", one = "_", special = c("%", "_", "\\"), quote = function(t) paste0("\\", t))
  }
  vapply(patterns, function(p) {
    tokens <- regmatches(p, gregexpr("(?s)\\\\.|.", p, perl = TRUE))[[1L]]
    literal <- startsWith(tokens, "\\") & nchar(tokens) == 2L
    tokens[literal] <- substring(tokens[literal], 2L)
    any_run <- !literal & tokens == "*"
    one <- !literal & tokens == "?"
    special <- !any_run & !one & tokens %in% to$special
    tokens[special] <- to$quote(tokens[special])
    tokens[any_run] <- to$any
    tokens[one] <- to$one
    paste(tokens, collapse = "")
  }, "", USE.NAMES = FALSE)
}

#' Ancestors or descendants of a dataset in a shared catalog
#'
#' Follows the parent links of the datasets synced with [sync_catalog()]
#' with one recursive query in the database: the ancestors are the parents
#' of the dataset `id`, their parents, and so on; the descendants are the
#' datasets that name it as a parent (see [folvex_parents()]: every parent
#' of a merged record counts), their children, and so on. Links go by
#' object id across every project in the database, so a dataset derived in
#' one project from a parent kept in another is found. The walk, done in
#' the recursive query itself, takes each object id once, at the generation
#' it is first reached: a cycle of links ends where it comes back, and
#' copies of datasets (one id in several places) are walked once.
#'
#' @param con A DBI connection to the database, SQLite or PostgreSQL.
#' @param id The object id of the dataset: a single string.
#' @param direction `"ancestors"` (the default) or `"descendants"`.
#'
#' @return A data frame like [find_datasets()]'s with one more column,
#'   `generation`: 1 for parents (or children), 2 for grandparents (or
#'   grandchildren), and so on, by the shortest path. Rows are ordered by
#'   generation, then project id and sidecar. The dataset itself is not
#'   included; a dataset with that id found in several places (copies in two
#'   projects) has the ancestors or descendants of all of them.
#' @seealso [find_datasets()], [check_lineage()] for the links within one
#'   project
#' @export
#' @examples
#' if (requireNamespace("RSQLite", quietly = TRUE) &&
#'     requireNamespace("SeuratObject", quietly = TRUE)) {
#'   dir <- tempfile("project")
#'   dir.create(dir)
#'   pbmc <- SeuratObject::pbmc_small
#'   raw <- build_folvex("lung_m12", "lung_m12.rds", animal_id = "M12",
#'                       tissue = "lung")
#'   sub <- derive_folvex(raw, "lung_m12_t", "lung_m12_t.rds")
#'   folvex(pbmc) <- register_child(raw, sub)
#'   save_dataset(pbmc, file.path(dir, "lung_m12.rds"))
#'   folvex(pbmc) <- sub
#'   save_dataset(pbmc, file.path(dir, "lung_m12_t.rds"))
#'   con <- DBI::dbConnect(RSQLite::SQLite(), tempfile(fileext = ".sqlite"))
#'   sync_catalog(dir, con)
#'   dataset_lineage(con, "lung_m12", "descendants")[, c("object_id", "generation")]
#'   DBI::dbDisconnect(con)
#' }
dataset_lineage <- function(con, id, direction = c("ancestors", "descendants")) {
  kind <- db_kind(con)
  check_string(id, "id", na = FALSE)
  if (!is.character(direction) || !length(direction) ||
      !direction[[1L]] %in% c("ancestors", "descendants")) {
    stop_arg("direction", "\"ancestors\" or \"descendants\"", direction)
  }
  walk <- lineage_walk(kind, direction[[1L]])
  id <- enc2utf8(id)
  params <- c(list(id, "parents"), if (direction[[1L]] == "descendants") list("parents", id))
  catalog_query(con, kind, paste(
    walk, "SELECT d.*, p.location AS location, p.host AS host, r.generation,",
    version_column,
    "FROM reached r JOIN datasets d ON d.project_id = r.project_id AND",
    "d.sidecar = r.sidecar JOIN projects p ON p.project_id = d.project_id"), paste(
    walk, "SELECT l.project_id, l.sidecar, l.field, l.position, l.value",
    "FROM reached r JOIN dataset_links l ON l.project_id = r.project_id AND",
    "l.sidecar = r.sidecar"),
    params, what = "follow the lineage", extra = "generation")
}

# The recursive query of dataset_lineage(), ending in the table `reached`
# (project_id, sidecar, generation). The walk goes by object id, one
# generation per row: the ids of the generation (`frontier`) and every id
# met before it (`before`), as an array (PostgreSQL) or a JSON array
# (SQLite). The next generation is the ids linked to the frontier's that
# neither holds, so each id is taken once, at its shortest distance, and the
# walk ends when a generation brings nothing new: a cycle ends where it
# comes back, and copies of a dataset (one id) are walked once.
# Its placeholders: the id, the link field; for descendants, the link field
# and the id again.
lineage_walk <- function(kind, direction) {
  q <- walk_dialect(kind == "postgres")
  step <- walk_step(q, direction)
  paste(
    "WITH RECURSIVE walk (generation, frontier, before) AS (",
    "SELECT 0,", q$start, "UNION ALL SELECT w.generation + 1,",
    "(SELECT", q$gather(step$next_id), step$linked, q$not_null(step$next_id), "AND",
    q$outside(step$next_id, "w.frontier"), "AND", q$outside(step$next_id, "w.before"),
    "),", q$met, "FROM walk w WHERE", q$more, "),", step$reached)
}

# The walk's pieces in the dialect of PostgreSQL (`pg`: arrays) or SQLite
# (JSON arrays).
walk_dialect <- function(pg) {
  each <- function(set, alias) {
    if (pg) sprintf("unnest(%s) AS %s(value)", set, alias) else sprintf("json_each(%s) %s", set, alias)
  }
  list(
    each = each,
    outside = function(value, set) {
      sprintf("%s NOT IN (SELECT s.value FROM %s)", value, each(set, "s"))
    },
    gather = function(value) {
      if (pg) sprintf("COALESCE(array_agg(DISTINCT %s), CAST(ARRAY[] AS TEXT[]))", value)
      else sprintf("json_group_array(DISTINCT %s)", value)
    },
    start = if (pg) "ARRAY[CAST(? AS TEXT)], CAST(ARRAY[] AS TEXT[])" else "json_array(?), json_array()",
    met = if (pg) "w.before || w.frontier" else paste(
      "(SELECT json_group_array(u.value) FROM (SELECT value FROM json_each(w.before)",
      "UNION ALL SELECT value FROM json_each(w.frontier)) u)"),
    more = if (pg) "cardinality(w.frontier) > 0" else "json_array_length(w.frontier) > 0",
    # each step goes from the frontier's ids to the datasets and links they
    # lead to, in that order (SQLite keeps the order of a CROSS JOIN)
    from = function(...) paste("FROM", paste(c(...), collapse = if (pg) ", " else " CROSS JOIN ")),
    # (in SQLite a unary plus keeps the test from steering the link's
    # look-up to the index of values)
    not_null = function(value) paste(if (pg) value else paste0("+", value), "IS NOT NULL"))
}

# The direction's part of the walk: the next generation's ids (`next_id`,
# from the tables of `linked`) and the datasets `reached`.
walk_step <- function(q, direction) {
  f <- q$each("w.frontier", "f")
  if (direction == "ancestors") {
    return(list(next_id = "l.value", linked = paste(
      q$from(f, "datasets d", "dataset_links l"),
      "WHERE d.object_id = f.value AND l.project_id = d.project_id AND",
      "l.sidecar = d.sidecar AND l.field = ? AND"), reached = paste(
      "reached AS (SELECT d.project_id, d.sidecar, w.generation",
      q$from("walk w", f, "datasets d"), "WHERE d.object_id = f.value AND w.generation > 0)")))
  }
  on <- paste("WHERE l.field = ? AND l.value = f.value AND",
              "n.project_id = l.project_id AND n.sidecar = l.sidecar AND")
  list(next_id = "n.object_id", linked = paste(q$from(f, "dataset_links l", "datasets n"), on),
       reached = paste(
         "reached AS (SELECT l.project_id, l.sidecar, min(w.generation) + 1 AS generation",
         q$from("walk w", f, "dataset_links l", "datasets n"), on,
         "(n.object_id IS NULL OR n.object_id <> ?) GROUP BY l.project_id, l.sidecar)"))
}

# Query results as catalog rows: the stored columns under the catalog's
# names and types, list columns from the links, paths made absolute under
# each project's location; ordered by project id and sidecar (by generation
# first when the query gives one).
result_frame <- function(found, links, extra = character()) {
  found <- unclass(found)
  links <- unclass(links)
  by <- c(if ("generation" %in% extra) "generation", "project_id", "sidecar")
  rows <- do.call(order, c(unname(found[by]), method = "radix"))
  found <- lapply(found, `[`, rows)
  key <- paste(found$project_id, found$sidecar, sep = "/")
  link_key <- factor(paste(links$project_id, links$sidecar, sep = "/"), levels = key)
  location <- as.character(found$location)
  columns <- lapply(seq_len(nrow(catalog_columns)), function(k) {
    name <- catalog_columns$name[[k]]
    if (catalog_columns$db[[k]] %in% "link") return(stored_links(links, link_key, name))
    switch(name,
      sidecar = file.path(location, found$sidecar),
      root = location,
      data_file = under_location(location, found$data_file),
      match.fun(paste0("as.", catalog_columns$type[[k]]))(
        found[[name]] %||% rep(NA, length(rows))))
  })
  names(columns) <- catalog_columns$name
  columns$project_id <- as.character(found$project_id)
  columns$location <- location
  columns$host <- as.character(found$host)
  for (name in extra) columns[[name]] <- as.integer(found[[name]])
  structure(columns, class = c("tolvane_catalog", "data.frame"),
            row.names = .set_row_names(length(rows)))
}

# Paths kept under each project's location, made absolute (NA kept).
under_location <- function(location, path) {
  known <- !is.na(path)
  path[known] <- file.path(location[known], path[known])
  as.character(path)
}

# The list column `field` from the links rows (position 0 is a NULL value),
# one element per key.
stored_links <- function(links, link_key, field) {
  of <- links$field == field
  pick <- of & links$position > 0L
  values <- unname(split(as.character(links$value[pick]), link_key[pick]))
  null <- of & links$position == 0L
  if (any(null)) values[unique(as.integer(link_key[null]))] <- list(NULL)
  values
}
