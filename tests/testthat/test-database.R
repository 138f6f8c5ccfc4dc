# The shared catalog: sync_catalog(), find_datasets(), dataset_lineage() and
# the project's id, on SQLite and on PostgreSQL.

test_that("a project's id is created once and kept, and a damaged one is refused", {
  dir <- new_project()
  expect_identical(project_id(dir, create = FALSE), NA_character_)
  id <- project_id(dir)
  expect_match(id, "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
  expect_identical(project_id(dir), id)
  expect_identical(all_files(dir), c(".tolvane/project-id", ".tolvane/project-origin"))
  # set.seed() does not make two projects share an id
  set.seed(1)
  a <- project_id(new_project())
  set.seed(1)
  expect_false(identical(project_id(new_project()), a))

  damaged <- list(empty = "", two_lines = c(id, id), short = "abc",
                  path = "../../etc/passwd", spaces = "an id with spaces")
  for (case in names(damaged)) {
    writeLines(damaged[[case]], file.path(dir, ".tolvane", "project-id"))
    expect_error(project_id(dir), "does not hold a project id",
                 class = "tolvane_error_file", info = case)
  }
  expect_error(project_id(file.path(dir, "nowhere")), class = "tolvane_error_file")
})

test_that("processes creating a project's id at once all get the same one", {
  lib <- installed_library()
  dir <- new_project()
  jobs <- lapply(1:4, function(i) start_child(function(args) {
    writeLines(Tolvane::project_id(args$dir), file.path(args$out, Sys.getpid()))
  }, list(dir = dir, out = dir), lib))
  wait_for(vapply(jobs, `[[`, "", "done_file"))
  expect_identical(unname(child_results(jobs)), rep("ok", 4))
  ids <- unique(unlist(lapply(setdiff(list.files(dir), "project-id"), function(f) {
    readLines(file.path(dir, f))
  })))
  expect_identical(ids, project_id(dir))
})

for (kind in db_kinds) {

  test_that(paste(kind, "- queries give the catalog's rows computed in R"), {
    db <- new_database(kind)
    on.exit(drop_database(db), add = TRUE)
    dir <- db_project()
    sync_catalog(dir, db$con)
    cat <- db_sorted_catalog(dir)
    extras <- db_extras(cat)
    has_extra <- function(field, values) {
      vapply(extras, function(e) any(as.character(e[[field]]) %in% values), NA)
    }
    cases <- list(
      list(args = list(), rows = rep(TRUE, nrow(cat))),
      list(args = list(tissue = "lung", animal_id = "M12"),
           rows = cat$tissue %in% "lung" & cat$animal_id %in% "M12"),
      list(args = list(species = "mouse"), rows = cat$species %in% "mouse"),
      list(args = list(tissue = c("liver", "Lung")),
           rows = cat$tissue %in% c("liver", "Lung")),
      list(args = list(species = NA), rows = is.na(cat$species)),
      list(args = list(object_id = "50%_off*"), rows = cat$object_id %in% "50%_off*"),
      list(args = list(batch = 3), rows = has_extra("batch", "3")),
      list(args = list(donor = "d2"), rows = has_extra("donor", "d2")),
      list(args = list(children = "tb"),
           rows = vapply(cat$children, function(x) "tb" %in% x, NA)),
      list(args = list(parents = "t"),
           rows = vapply(cat$parents, function(x) "t" %in% x, NA)),
      list(args = list(last_step = "load", species = "mouse"),
           rows = cat$last_step %in% "load" & cat$species %in% "mouse"),
      list(args = list(nothing_has_this = "x"), rows = rep(FALSE, nrow(cat))),
      list(args = list(tissue = "lu*"), match = "glob",
           rows = grepl("^lu", cat$tissue)),
      list(args = list(tissue = "?ung"), match = "glob",
           rows = grepl("^.ung$", cat$tissue)),
      list(args = list(object_id = "50%_*"), match = "glob",
           rows = startsWith(ifelse(is.na(cat$object_id), "", cat$object_id), "50%_")),
      list(args = list(object_id = "50%_off\\*"), match = "glob",
           rows = cat$object_id %in% "50%_off*"),
      list(args = list(object_id = "a[1]"), match = "glob",
           rows = cat$object_id %in% "a[1]"),
      list(args = list(donor = "d*"), match = "glob", rows = has_extra("donor", c("d1", "d2")))
    )
    for (case in cases) {
      found <- do.call(find_datasets, c(list(db$con), case$args,
                                        list(match = case$match %||% "exact")))
      label <- paste(deparse(case$args), case$match %||% "")
      expect_identical(db_catalog_part(found, cat), db_rows(cat, case$rows),
                       label = label)
      expect_identical(unique(found$location), if (any(case$rows)) dir else character(),
                       label = label)
      expect_identical(unique(found$project_id),
                       if (any(case$rows)) project_id(dir) else character(), label = label)
    }
  })

  test_that(paste(kind, "- lineage follows every parent, both ways, through cycles"), {
    db <- new_database(kind)
    on.exit(drop_database(db), add = TRUE)
    dir <- db_project()
    # two records naming each other: the walk ends where it comes back
    x <- build_folvex("cyc_x", parent_id = "cyc_y")
    y <- build_folvex("cyc_y", parent_id = "cyc_x")
    db_save_record(dir, x)
    db_save_record(dir, y)
    sync_catalog(dir, db$con)
    cat <- db_sorted_catalog(dir)
    # the walk in R: generations by breadth-first search over the catalog
    walk <- function(id, up) {
      gen <- rep(NA_integer_, nrow(cat))
      frontier <- which(cat$object_id %in% id)
      gen[frontier] <- 0L
      g <- 0L
      while (length(frontier)) {
        g <- g + 1L
        ids <- cat$object_id[frontier]
        reached <- if (up) {
          which(cat$object_id %in% unlist(cat$parents[frontier]))
        } else {
          which(vapply(cat$parents, function(p) any(p %in% ids), NA))
        }
        frontier <- reached[is.na(gen[reached])]
        gen[frontier] <- g
      }
      rows <- which(gen > 0L)
      rows <- rows[order(gen[rows], cat$sidecar[rows], method = "radix")]
      out <- db_rows(cat, rows)
      out$generation <- gen[rows]
      out
    }
    for (id in c("raw", "t", "tb", "cyc_x", "m13", "no_such_id")) {
      for (direction in c("ancestors", "descendants")) {
        found <- dataset_lineage(db$con, id, direction)
        expected <- walk(id, direction == "ancestors")
        expect_identical(db_catalog_part(found, cat), expected[names(cat)],
                         label = paste(id, direction))
        expect_identical(found$generation, expected$generation,
                         label = paste(id, direction))
      }
    }
    expect_identical(dataset_lineage(db$con, "tb")$object_id, c("b", "t", "raw"))
  })

  test_that(paste(kind, "- a sync writes only what changed and follows a moved project"), {
    db <- new_database(kind)
    on.exit(drop_database(db), add = TRUE)
    dir <- db_project()
    first <- sync_catalog(dir, db$con)
    n <- nrow(folvex_catalog(dir))
    expect_identical(unlist(first[c("added", "updated", "removed", "unchanged")]),
                     c(added = n, updated = 0L, removed = 0L, unchanged = 0L))
    changes <- list(
      nothing = list(fun = function() NULL, counts = c(0L, 0L, 0L)),
      extra_field = list(fun = function() {
        update_folvex(file.path(dir, "m13", "m13.rds"), function(r) {
          r$donor <- "d9"
          r
        })
      }, counts = c(0L, 1L, 0L)),
      new_dataset = list(fun = function() {
        db_save_record(dir, build_folvex("fresh", species = "mouse", tissue = "lung"))
      }, counts = c(1L, 0L, 0L)),
      deleted = list(fun = function() {
        unlink(file.path(dir, c("xy.rds", "xy.folvex.rds")))
      }, counts = c(0L, 0L, 1L)),
      # rewritten by hand, its modification time put back: still seen
      edited_outside = list(fun = function() {
        path <- file.path(dir, "t.folvex.rds")
        when <- file.mtime(path)
        content <- readRDS(path)
        content$record$notes <- "edited by hand"
        Tolvane:::write_sidecar_atomic(path, content)
        Sys.setFileTime(path, when)
      }, counts = c(0L, 1L, 0L)),
      data_file_lost = list(fun = function() unlink(file.path(dir, "a1.rds")),
                            counts = c(0L, 1L, 0L)),
      sidecar_mended = list(fun = function() unlink(file.path(dir, "broken.folvex.rds")),
                            counts = c(0L, 0L, 1L))
    )
    for (case in names(changes)) {
      before <- nrow(folvex_catalog(dir))
      changes[[case]]$fun()
      Sys.sleep(0.01)
      res <- sync_catalog(dir, db$con)
      expected <- changes[[case]]$counts
      expect_identical(unname(unlist(res[c("added", "updated", "removed")])), expected,
                       label = case)
      cat <- db_sorted_catalog(dir)
      expect_identical(db_catalog_part(find_datasets(db$con), cat), cat, label = case)
    }
    expect_identical(find_datasets(db$con, donor = "d9")$object_id, "m13")
    expect_identical(find_datasets(db$con, notes = "edited by hand")$object_id, "t")
    expect_identical(nrow(find_datasets(db$con, donor = "d2")), 0L)

    # the same project at another path is the same project
    moved <- file.path(dirname(dir), paste0(basename(dir), "_moved"))
    expect_true(file.rename(dir, moved))
    res <- sync_catalog(moved, db$con)
    expect_identical(res$project_id, first$project_id)
    expect_identical(res$location, normalizePath(moved))
    expect_identical(res$added, 0L)
    cat <- db_sorted_catalog(moved)
    expect_identical(db_catalog_part(find_datasets(db$con), cat), cat)
    expect_identical(db_table_rows(db$con)[["projects"]], 1L)
  })

  test_that(paste(kind, "- a sync reads each sidecar once and writes its rows from that read"), {
    db <- new_database(kind)
    on.exit(drop_database(db), add = TRUE)
    dir <- db_project()
    sidecars <- basename(list.files(dir, "\\.folvex\\.rds$", recursive = TRUE))
    first <- with_sidecar_reads(sync_catalog(dir, db$con))
    expect_identical(first$reads, stats::setNames(rep(1L, length(sidecars)), sort(sidecars)))
    update_folvex(file.path(dir, "m13", "m13.rds"), function(r) {
      r$donor <- "d9"
      r
    })
    # (sidecars this young are read again by the scan, as its index says:
    # still once each)
    again <- with_sidecar_reads(sync_catalog(dir, db$con))
    expect_identical(again$value$updated, 1L)
    expect_identical(again$reads[["m13.folvex.rds"]], 1L)
    expect_true(all(again$reads == 1L))
    expect_identical(find_datasets(db$con, donor = "d9")$object_id, "m13")
  })

  test_that(paste(kind, "- the schema is created, upgraded, and a newer one refused"), {
    db <- new_database(kind)
    on.exit(drop_database(db), add = TRUE)
    con <- db$con
    dir <- db_project()
    expect_error(find_datasets(con), "holds no Tolvane catalog",
                 class = "tolvane_error_database")
    # a database at version 1 (no data_format or data_class) is upgraded
    for (sql in schema_steps(kind)[[1L]]) DBI::dbExecute(con, sql)
    expect_error(dataset_lineage(con, "raw"), "older schema version 1",
                 class = "tolvane_error_database")
    sync_catalog(dir, con)
    expect_identical(as.integer(DBI::dbGetQuery(con, "SELECT version FROM tolvane_schema")$version), schema_version)
    expect_true(all(c("data_format", "data_class") %in% DBI::dbListFields(con, "datasets")))
    cat <- db_sorted_catalog(dir)
    expect_identical(db_catalog_part(find_datasets(con), cat), cat)

    DBI::dbExecute(con, "UPDATE tolvane_schema SET version = 99")
    before <- db_table_rows(con)
    db_save_record(dir, build_folvex("later"))
    for (call in list(quote(sync_catalog(dir, con)), quote(find_datasets(con)),
                      quote(dataset_lineage(con, "raw")))) {
      expect_error(eval(call), "schema version 99, made by a newer version",
                   class = "tolvane_error_database")
    }
    expect_identical(db_table_rows(con), before)
  })

  test_that(paste(kind, "- hostile ids, fields and values are stored and found exactly"), {
    db <- new_database(kind)
    on.exit(drop_database(db), add = TRUE)
    dir <- normalizePath(new_project("hostile"))
    # R's argument names stop at 10,000 bytes
    extra_name <- function(value) substr(value, 1L, 5000L)
    hostile <- c(
      injection = "'); DROP TABLE datasets; --",
      quotes = "it's \"quoted\"; -- not a comment",
      backslash = "back\\slash\\",
      placeholders = "? $1 :name @p",
      patterns = "%_*?[]",
      newline = "two\nlines\ttab",
      non_ascii = "r\u00e9sum\u00e9 \u03b1\u03b2 \u6f22\u5b57 \U0001f42d",
      long = strrep("x", 1e6)
    )
    for (case in names(hostile)) {
      value <- hostile[[case]]
      rec <- build_folvex(value, species = value, notes = value,
                          parent_id = if (case != "injection") hostile[["injection"]] else NA)
      rec[[extra_name(value)]] <- value
      db_save_record(dir, rec, paste0(case, ".rds"))
    }
    sync_catalog(dir, db$con)
    cat <- db_sorted_catalog(dir)
    for (case in names(hostile)) {
      value <- hostile[[case]]
      want <- cat[cat$object_id %in% value, , drop = FALSE]
      row.names(want) <- NULL
      for (field in c("object_id", "species", "notes")) {
        found <- do.call(find_datasets, stats::setNames(list(db$con, value), c("con", field)))
        expect_identical(db_catalog_part(found, cat), want, label = paste(case, field))
      }
      # an extra field named by the hostile text, holding it
      found <- do.call(find_datasets,
                       stats::setNames(list(db$con, value), c("con", extra_name(value))))
      expect_identical(found$object_id, value, label = paste(case, "extra field"))
      if (case != "long") {
        # a hostile glob is only a pattern: escaped, it matches itself alone
        escaped <- gsub("([*?\\\\])", "\\\\\\1", value)
        found <- find_datasets(db$con, object_id = escaped, match = "glob")
        expect_identical(found$object_id, value, label = paste(case, "glob"))
      }
    }
    children <- dataset_lineage(db$con, hostile[["injection"]], "descendants")
    expect_setequal(children$object_id, hostile[names(hostile) != "injection"])
    expect_identical(dataset_lineage(db$con, hostile[["quotes"]])$object_id,
                     hostile[["injection"]])
    expect_true(all(c("datasets", "projects", "dataset_links") %in% DBI::dbListTables(db$con)))
    expect_identical(db_catalog_part(find_datasets(db$con), cat), cat)

    # text in no encoding that is not UTF-8 cannot be kept: refused, by name
    before <- db_table_rows(db$con)
    db_save_record(dir, build_folvex("bad_bytes", notes = rawToChar(as.raw(c(0x66, 0xff, 0x6f)))))
    expect_error(sync_catalog(dir, db$con), "bad_bytes.folvex.rds.*notes.*not valid UTF-8",
                 class = "tolvane_error_database")
    expect_identical(db_table_rows(db$con), before)
  })

  test_that(paste(kind, "- bad connections and arguments fail clearly, writing nothing"), {
    db <- new_database(kind)
    on.exit(drop_database(db), add = TRUE)
    dir <- db_project()
    sync_catalog(dir, db$con)
    before <- db_table_rows(db$con)
    db_save_record(dir, build_folvex("new_one"))

    expect_error(sync_catalog(dir, "postgres://someone:secret@host/db"),
                 "`con` must be a DBI connection", class = "tolvane_error_argument")
    expect_error(find_datasets(db$con, "lung"), "named by field",
                 class = "tolvane_error_argument")
    expect_error(find_datasets(db$con, n_log_entries = 1), "not one of them",
                 class = "tolvane_error_argument")
    expect_error(find_datasets(db$con, species = list("a")), "vector of values",
                 class = "tolvane_error_argument")
    expect_error(find_datasets(db$con, species = "a", match = "regex"), "`match`",
                 class = "tolvane_error_argument")
    expect_error(dataset_lineage(db$con, NA_character_), "`id`",
                 class = "tolvane_error_argument")
    expect_error(dataset_lineage(db$con, "raw", "sideways"), "`direction`",
                 class = "tolvane_error_argument")

    closed <- connect_database(db$target)
    DBI::dbDisconnect(closed)
    expect_error(sync_catalog(dir, closed), "not a live connection",
                 class = "tolvane_error_database")

    if (kind == "sqlite") {
      read_only <- DBI::dbConnect(RSQLite::SQLite(), db$target$path,
                                  flags = RSQLite::SQLITE_RO)
      on.exit(DBI::dbDisconnect(read_only), add = TRUE)
      expect_error(sync_catalog(dir, read_only), "readonly|read-only",
                   class = "tolvane_error_database")
      # a read-only database still answers queries
      expect_identical(find_datasets(read_only, species = "mouse")$sidecar,
                       find_datasets(db$con, species = "mouse")$sidecar)
    } else {
      # the connection dropped by the server
      lost <- connect_database(db$target)
      pid <- DBI::dbGetQuery(lost, "SELECT pg_backend_pid() AS pid")$pid
      DBI::dbGetQuery(db$con, "SELECT pg_terminate_backend($1)", params = list(pid))
      Sys.sleep(0.2)
      expect_error(sync_catalog(dir, lost), class = "tolvane_error_database")
      try(DBI::dbDisconnect(lost), silent = TRUE)
      # a role that may read but not write
      role <- sprintf("tolvane_reader_%d", Sys.getpid())
      DBI::dbExecute(db$con, sprintf("CREATE ROLE %s LOGIN", role))
      on.exit(db_drop_role(db$con, role), add = TRUE, after = FALSE)
      DBI::dbExecute(db$con, sprintf("GRANT SELECT ON ALL TABLES IN SCHEMA public TO %s", role))
      reader <- DBI::dbConnect(RPostgres::Postgres(), dbname = db$target$dbname, user = role)
      on.exit(DBI::dbDisconnect(reader), add = TRUE, after = FALSE)
      expect_identical(nrow(find_datasets(reader, species = "mouse")),
                       nrow(find_datasets(db$con, species = "mouse")))
      expect_error(sync_catalog(dir, reader), "permission denied",
                   class = "tolvane_error_database")
    }
    expect_identical(db_table_rows(db$con), before)
    expect_identical(nrow(find_datasets(db$con, object_id = "new_one")), 0L)
  })

  test_that(paste(kind, "- syncs from several processes at once leave one row per dataset"), {
    lib <- installed_library()
    db <- new_database(kind)
    on.exit(drop_database(db), add = TRUE)
    dirs <- c(db_project(), db_project())
    # four syncs of one project and two of another, into a database that has
    # no schema yet: they race to create it too
    jobs <- lapply(c(1, 1, 1, 1, 2, 2), function(k) start_child(function(args) {
      con <- args$connect(args$target)
      on.exit(DBI::dbDisconnect(con))
      Tolvane::sync_catalog(args$dir, con)
    }, list(dir = dirs[[k]], target = db$target, connect = connect_database), lib))
    wait_for(vapply(jobs, `[[`, "", "done_file"))
    expect_identical(unname(child_results(jobs)), rep("ok", 6))
    for (dir in dirs) {
      cat <- db_sorted_catalog(dir)
      found <- find_datasets(db$con, project_id = project_id(dir))
      expect_identical(db_catalog_part(found, cat), cat)
    }
    keys <- DBI::dbGetQuery(db$con, "SELECT project_id, sidecar FROM datasets")
    expect_false(anyDuplicated(keys) > 0)
    expect_identical(db_table_rows(db$con)[["projects"]], 2L)
  })

  test_that(paste(kind, "- a sync killed at any moment leaves the old state or the new"), {
    lib <- installed_library()
    db <- new_database(kind)
    on.exit(drop_database(db), add = TRUE)
    dir <- normalizePath(new_project("killed"))
    for (i in 1:150) {
      rec <- build_folvex(sprintf("d%03d", i), species = "mouse", tissue = "lung")
      db_save_record(dir, rec, sprintf("d%03d.rds", i))
    }
    sync_catalog(dir, db$con)
    sidecars <- list.files(dir, "\\.folvex\\.rds$", full.names = TRUE)
    change_all <- function(round) {
      for (s in sidecars) update_folvex(s, function(r) {
        r$round <- as.character(round)
        r$tissue <- sprintf("lung_%d", round)
        r
      })
    }
    sync_in_child <- function() {
      start_child(function(args) {
        con <- args$connect(args$target)
        Tolvane::sync_catalog(args$dir, con)
      }, list(dir = dir, target = db$target, connect = connect_database), lib)
    }
    # how long a started child takes to sync every dataset: kills fall within
    change_all(0L)
    job <- sync_in_child()
    wait_for(job$pid_file)
    started <- Sys.time()
    wait_for(job$done_file)
    span <- as.numeric(Sys.time() - started, units = "secs")
    # odd rounds kill at any moment of the child's life; even rounds wait
    # until its transaction has written something, then kill it within a
    # few milliseconds
    in_transaction <- function() {
      if (kind == "sqlite") return(file.exists(paste0(db$target$path, "-journal")))
      DBI::dbGetQuery(db$con, paste(
        "SELECT count(*) AS n FROM pg_stat_activity WHERE datname = current_database()",
        "AND pid <> pg_backend_pid() AND backend_xid IS NOT NULL"))$n > 0
    }
    caught <- logical()
    for (round in 1:6) {
      old <- db_sorted_catalog(dir)
      change_all(round)
      new <- db_sorted_catalog(dir)
      job <- sync_in_child()
      wait_for(job$pid_file)
      if (round %% 2L) {
        Sys.sleep(stats::runif(1, 0, span))
      } else {
        deadline <- Sys.time() + span + 10
        while (!in_transaction() && !file.exists(job$done_file) && Sys.time() < deadline) {
          Sys.sleep(0.002)
        }
        caught <- c(caught, !file.exists(job$done_file))
        Sys.sleep(stats::runif(1, 0, 0.02))
      }
      tools::pskill(as.integer(readLines(job$pid_file)), tools::SIGKILL)
      Sys.sleep(0.3)
      now <- db_catalog_part(find_datasets(db$con), old)
      state <- if (identical(now, old)) "old" else if (identical(now, new)) "new" else "mixed"
      expect_true(state %in% c("old", "new"), label = paste("round", round, state))
      # the next sync completes the change
      sync_catalog(dir, db$con)
      expect_identical(db_catalog_part(find_datasets(db$con), new), new)
      expect_identical(nrow(find_datasets(db$con, round = as.character(round))), 150L)
    }
    # some kill hit a transaction under way
    expect_true(any(caught))
  })
}

test_that("PostgreSQL tables carry no grants beyond the role that made them", {
  db <- new_database("postgres")
  on.exit(drop_database(db), add = TRUE)
  dir <- db_project()
  role <- sprintf("tolvane_lab_%d", Sys.getpid())
  DBI::dbExecute(db$con, sprintf("CREATE ROLE %s LOGIN PASSWORD 'pw-not-in-files-7731'", role))
  on.exit(db_drop_role(db$con, role), add = TRUE, after = FALSE)
  DBI::dbExecute(db$con, sprintf("CREATE SCHEMA lab AUTHORIZATION %s", role))
  lab <- DBI::dbConnect(RPostgres::Postgres(), dbname = db$target$dbname, user = role,
                        password = "pw-not-in-files-7731",
                        options = "-c search_path=lab")
  on.exit(DBI::dbDisconnect(lab), add = TRUE, after = FALSE)
  sync_catalog(dir, lab)
  tables <- DBI::dbGetQuery(db$con, paste(
    "SELECT c.relname, pg_get_userbyid(c.relowner) AS owner, c.relacl IS NULL AS no_acl",
    "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace",
    "WHERE n.nspname = 'lab' AND c.relkind = 'r'"))
  expect_setequal(tables$relname, c("tolvane_schema", "projects", "datasets",
                                    "dataset_links", "dataset_extras", "log_steps"))
  expect_true(all(tables$owner == role))
  expect_true(all(tables$no_acl))
  # nothing the sync writes holds the credentials
  files <- list.files(dir, all.files = TRUE, recursive = TRUE, full.names = TRUE)
  held <- vapply(files, function(f) {
    length(grepRaw("pw-not-in-files", readBin(f, "raw", file.size(f)), fixed = TRUE)) > 0L
  }, NA)
  expect_false(any(held))
})

for (kind in db_kinds) {

  test_that(paste(kind, "- a sync raced by an update at any read stores one state of each sidecar"), {
    db <- new_database(kind)
    on.exit(drop_database(db), add = TRUE)
    dir <- normalizePath(new_project("raced"))
    log <- log_step(NULL, "load", n_cells = 80L, n_genes = 230L)
    for (name in c("a", "b", "c")) {
      db_save_record(dir, build_folvex(name, tissue = "t0"), log = log)
    }
    id <- sync_catalog(dir, db$con)$project_id
    target <- file.path(dir, "b.rds")
    # one round of changes: the record (tissue and an extra field), then the
    # log; a sync may see the sidecar before, between or after them
    change <- function(round) {
      update_folvex(target, function(r) {
        r$tissue <- sprintf("t%d", round)
        r$round <- as.character(round)
        r
      })
      update_processing_log(target, function(l) {
        c(l, list(list(step = sprintf("step%d", round), time = "2024-01-01T00:00:00Z",
                       n_cells = 80L, n_genes = 230L,
                       params = list(round = round, scale = 0.5, how = "mean"))))
      })
    }
    # (the second of two syncs: the first may read once what later ones keep)
    with_reader_race(0L, function() NULL, sync_catalog(dir, db$con))
    points <- with_reader_race(0L, function() NULL, sync_catalog(dir, db$con))$calls
    expect_gt(points, 3L)
    for (at in seq_len(points)) {
      before <- db_dataset_state(db, id)
      b <- before[before$sidecar == "b.folvex.rds", ]
      raced <- with_reader_race(at, function() change(at), sync_catalog(dir, db$con))
      # (a sync may call the readers a little less often than the one counted)
      if (raced$calls < at) change(at)
      state <- db_dataset_state(db, id)
      # every row is one state of its sidecar: extras, log rows and counts agree
      expect_identical(as.integer(state$steps), as.integer(state$n_log_entries),
                       label = paste("at", at))
      now <- state[state$sidecar == "b.folvex.rds", ]
      states <- list(
        old = c(b$tissue, b$round %||% NA, b$n_log_entries),
        record = c(sprintf("t%d", at), as.character(at), b$n_log_entries),
        both = c(sprintf("t%d", at), as.character(at), b$n_log_entries + 1L))
      seen <- c(now$tissue, now$round, now$n_log_entries)
      expect_true(any(vapply(states, function(s) identical(as.character(s), as.character(seen)), NA)),
                  label = paste("at", at, paste(seen, collapse = " ")))
      # and the next sync stores the sidecar as it is now
      sync_catalog(dir, db$con)
      cat <- db_sorted_catalog(dir)
      expect_identical(db_catalog_part(find_datasets(db$con), cat), cat,
                       label = paste("at", at))
      after <- db_dataset_state(db, id)
      expect_identical(after$round[after$sidecar == "b.folvex.rds"], as.character(at))
      # params as the provenance document writes them
      params <- DBI::dbGetQuery(db$con, paste(
        "SELECT params FROM log_steps WHERE sidecar = 'b.folvex.rds'",
        "ORDER BY position DESC LIMIT 1"))$params
      expect_identical(params, sprintf('{"round":%d,"scale":0.5,"how":"mean"}', at))
      expect_identical(as.integer(after$steps), as.integer(after$n_log_entries))
    }
  })

  test_that(paste(kind, "- a sync that waits for another's lock scans after it, never storing an older state"), {
    lib <- installed_library()
    db <- new_database(kind)
    on.exit(drop_database(db), add = TRUE)
    dir <- db_project()
    id <- sync_catalog(dir, db$con)$project_id
    holder <- connect_database(db$target)
    on.exit(DBI::dbDisconnect(holder), add = TRUE, after = FALSE)
    # this process holds the project as a sync does
    if (kind == "sqlite") {
      DBI::dbExecute(holder, "BEGIN IMMEDIATE")
    } else {
      DBI::dbExecute(holder, "BEGIN")
      DBI::dbGetQuery(holder, "SELECT * FROM projects WHERE project_id = $1 FOR UPDATE",
                      params = list(id))
    }
    started <- file.path(dir, "..", paste0(basename(dir), "-started"))
    job <- start_child(function(args) {
      con <- args$connect(args$target)
      on.exit(DBI::dbDisconnect(con))
      writeLines("", args$started)
      Tolvane::sync_catalog(args$dir, con)
    }, list(dir = dir, target = db$target, connect = connect_database,
            started = started), lib)
    wait_for(started)
    if (kind == "postgres") {
      deadline <- Sys.time() + 60
      repeat {
        waiting <- DBI::dbGetQuery(db$con, paste(
          "SELECT count(*) AS n FROM pg_stat_activity WHERE datname = current_database()",
          "AND wait_event_type = 'Lock'"))$n
        if (waiting > 0 || Sys.time() > deadline) break
        Sys.sleep(0.05)
      }
      expect_gt(waiting, 0)
    } else {
      # time for a scan made before taking the lock to finish
      Sys.sleep(2)
    }
    # the project changes while the waiting sync cannot write
    db_save_record(dir, build_folvex("late", species = "mouse"), "late.rds")
    unlink(file.path(dir, c("xy.rds", "xy.folvex.rds")))
    DBI::dbExecute(holder, "ROLLBACK")
    wait_for(job$done_file)
    expect_identical(unname(child_results(list(job))), "ok")
    cat <- db_sorted_catalog(dir)
    expect_identical(db_catalog_part(find_datasets(db$con), cat), cat)
    expect_identical(nrow(find_datasets(db$con, object_id = "late")), 1L)
  })

  test_that(paste(kind, "- a copied project is refused at its first sync, and takes an id of its own"), {
    db <- new_database(kind)
    on.exit(drop_database(db), add = TRUE)
    copy_of <- function(dir) {
      to <- tempfile("copy")
      dir.create(to)
      file.copy(list.files(dir, full.names = TRUE, all.files = TRUE, no.. = TRUE),
                to, recursive = TRUE)
      normalizePath(to)
    }
    project <- function() {
      dir <- normalizePath(new_project("original"))
      db_save_record(dir, build_folvex("one", tissue = "lung"), "one.rds")
      db_save_record(dir, build_folvex("two", tissue = "lung"), "two.rds")
      dir
    }
    origin_file <- function(dir) file.path(dir, ".tolvane", "project-origin")
    # each case makes a copy (or a move) of a synced project, and says
    # whether its sync is refused, with which remedy
    cases <- list(
      copy = list(make = function(dir) copy_of(dir), refused = "renew = TRUE"),
      # moved to another file system: the original is gone
      moved_away = list(make = function(dir) {
        to <- copy_of(dir)
        unlink(dir, recursive = TRUE)
        to
      }, refused = NULL),
      from_another_machine = list(make = function(dir) {
        to <- copy_of(dir)
        origin <- jsonlite::fromJSON(readLines(origin_file(to)))
        origin$host <- "elsewhere.example"
        writeLines(as.character(jsonlite::toJSON(origin, auto_unbox = TRUE)), origin_file(to))
        to
      }, refused = "moved = TRUE"),
      # an id made before its origin was recorded
      old_id = list(make = function(dir) {
        unlink(origin_file(dir))
        to <- copy_of(dir)
        to
      }, refused = "renew = TRUE")
    )
    for (case in names(cases)) {
      dir <- project()
      first <- sync_catalog(dir, db$con)
      before <- find_datasets(db$con, project_id = first$project_id)
      rows <- db_table_rows(db$con)
      copy <- cases[[case]]$make(dir)
      refused <- cases[[case]]$refused
      if (is.null(refused)) {
        res <- sync_catalog(copy, db$con)
        expect_identical(res$project_id, first$project_id, label = case)
        expect_identical(res$location, copy, label = case)
        expect_identical(unlist(res[c("added", "removed")]), c(added = 0L, removed = 0L))
        next
      }
      err <- expect_error(sync_catalog(copy, db$con), class = "tolvane_error_copied_project",
                          label = case)
      expect_s3_class(err, "tolvane_error_database")
      expect_match(conditionMessage(err), refused, fixed = TRUE, label = case)
      expect_no_match(conditionMessage(err), "delete", label = case)
      # the original's rows are as they were
      expect_identical(db_table_rows(db$con), rows, label = case)
      expect_identical(find_datasets(db$con, project_id = first$project_id), before,
                       label = case)
      # the remedy the error names
      if (refused == "renew = TRUE") {
        new_id <- project_id(copy, renew = TRUE)
        expect_false(identical(new_id, first$project_id))
        res <- sync_catalog(copy, db$con)
        expect_identical(res$project_id, new_id, label = case)
        expect_identical(res$added, 2L, label = case)
        expect_identical(find_datasets(db$con, project_id = first$project_id), before,
                         label = case)
        # and the original syncs as itself still (an old id gets its origin)
        expect_identical(sync_catalog(dir, db$con)$unchanged, 2L, label = case)
        expect_true(file.exists(origin_file(dir)), label = case)
      } else {
        expect_identical(project_id(copy, moved = TRUE), first$project_id)
        res <- sync_catalog(copy, db$con)
        expect_identical(res$location, copy, label = case)
        expect_identical(res$project_id, first$project_id)
      }
    }
    expect_error(project_id(new_project(), moved = TRUE), class = "tolvane_error_file")
    expect_error(project_id(new_project(), renew = TRUE, moved = TRUE),
                 class = "tolvane_error_argument")
  })

  test_that(paste(kind, "- any form of a project's path syncs the one project"), {
    db <- new_database(kind)
    on.exit(drop_database(db), add = TRUE)
    parent <- normalizePath(new_project("forms"))
    dir <- file.path(parent, "proj")
    dir.create(dir)
    db_save_record(dir, build_folvex("one", tissue = "lung"), "one.rds")
    file.symlink(dir, file.path(parent, "link"))
    old <- setwd(parent)
    on.exit(setwd(old), add = TRUE)
    forms <- c("proj", "./proj", "proj/", "link", "link/../proj", file.path(parent, "link"), dir)
    for (form in forms) {
      res <- sync_catalog(form, db$con)
      expect_identical(res$location, dir, label = form)
      expect_identical(res$added + res$unchanged, 1L, label = form)
    }
    expect_identical(db_table_rows(db$con)[["projects"]], 1L)
    expect_identical(find_datasets(db$con)$sidecar, file.path(dir, "one.folvex.rds"))
  })

  test_that(paste(kind, "- a project id that cannot be read is named as such, never to be deleted"), {
    db <- new_database(kind)
    on.exit(drop_database(db), add = TRUE)
    dir <- normalizePath(new_project("unreadable"))
    db_save_record(dir, build_folvex("one"), "one.rds")
    id <- sync_catalog(dir, db$con)$project_id
    path <- file.path(dir, ".tolvane", "project-id")
    cases <- list(
      damaged = list(make = function() writeLines("not an id!", path),
                     says = c("is damaged", id)),
      a_directory = list(make = function() {
        unlink(path)
        dir.create(path)
      }, says = "cannot be read"),
      no_connections = list(make = function() {
        cons <- list()
        repeat {
          con <- tryCatch(file(tempfile(), "w"), error = function(e) NULL)
          if (is.null(con)) break
          cons[[length(cons) + 1L]] <- con
        }
        cons
      }, says = "connections"))
    for (case in names(cases)) {
      writeLines(id, path)
      rows <- db_table_rows(db$con)
      made <- cases[[case]]$make()
      err <- tryCatch(sync_catalog(dir, db$con), error = function(e) e)
      if (case == "no_connections") for (con in made) close(con)
      if (case == "a_directory") unlink(path, recursive = TRUE)
      expect_s3_class(err, "tolvane_error_file")
      for (text in cases[[case]]$says) {
        expect_match(conditionMessage(err), text, fixed = TRUE, label = case)
      }
      expect_match(conditionMessage(err), "Do not delete the file", fixed = TRUE)
      expect_identical(db_table_rows(db$con), rows, label = case)
    }
  })

  test_that(paste(kind, "- lineage walks on rings and many copies of them end where they come back"), {
    db <- new_database(kind)
    on.exit(drop_database(db), add = TRUE)
    dir <- new_project("rings")
    pid <- sync_catalog(dir, db$con)$project_id
    # 26 copies of a ring of 10 ids, two rings sharing an id, and a chain
    # into a ring: rows written straight into the tables
    ring <- sprintf("r%02d", 1:10)
    other <- c("r05", "s1", "s2")
    ids <- c(rep(ring, 26), other[-1], "c1", "c2")
    parents <- c(rep(ring[c(10, 1:9)], 26), "r05", "s1", "c2", "r01")
    datasets <- data.frame(project_id = pid, sidecar = sprintf("d%04d.folvex.rds", seq_along(ids)),
                           fingerprint = "", object_id = ids)
    links <- data.frame(project_id = pid, sidecar = datasets$sidecar, field = "parents",
                        position = 1L, value = parents)
    # s1's second parent closes the second ring
    links <- rbind(links, data.frame(project_id = pid, sidecar = datasets$sidecar[ids == "s1"],
                                     field = "parents", position = 2L, value = "s2"))
    DBI::dbAppendTable(db$con, "datasets", datasets)
    DBI::dbAppendTable(db$con, "dataset_links", links)
    # the walk in R, over the same rows: breadth-first by dataset
    walk <- function(id, up) {
      gen <- rep(NA_integer_, nrow(datasets))
      frontier <- which(datasets$object_id == id)
      gen[frontier] <- 0L
      g <- 0L
      while (length(frontier)) {
        g <- g + 1L
        reached <- if (up) {
          which(datasets$object_id %in% links$value[links$sidecar %in% datasets$sidecar[frontier]])
        } else {
          which(datasets$sidecar %in% links$sidecar[links$value %in% datasets$object_id[frontier]])
        }
        frontier <- reached[is.na(gen[reached])]
        gen[frontier] <- g
      }
      rows <- which(gen > 0L)
      rows[order(gen[rows], datasets$sidecar[rows], method = "radix")]
      data.frame(sidecar = datasets$sidecar[rows], generation = gen[rows])[
        order(gen[rows], datasets$sidecar[rows], method = "radix"), ]
    }
    for (id in c("r01", "r05", "s1", "c1")) {
      for (up in c(TRUE, FALSE)) {
        found <- dataset_lineage(db$con, id, if (up) "ancestors" else "descendants")
        expected <- walk(id, up)
        expect_identical(basename(found$sidecar), expected$sidecar, label = paste(id, up))
        expect_identical(found$generation, expected$generation, label = paste(id, up))
      }
    }
    expect_identical(max(dataset_lineage(db$con, "r01")$generation), 9L)
  })
}
