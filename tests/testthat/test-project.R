# Projects: use_project(), the project root of a folder inside a project,
# projects that move, stale saves, the order of saving, and repair_lineage().

# Runs code with dir as the session's project (and the given record
# defaults), leaving it afterwards whatever happens.
with_project <- function(dir, code, ...) {
  old <- use_project(dir, ...)
  on.exit(do.call(use_project, c(list(old$dir), old$defaults)), add = TRUE)
  force(code)
}

# A copy of the project dir (its hidden files included) in a new directory.
copy_project <- function(dir, name = "copied") {
  to <- tempfile(name)
  dir.create(to)
  file.copy(list.files(dir, full.names = TRUE, all.files = TRUE, no.. = TRUE),
            to, recursive = TRUE)
  to
}

file_bytes <- function(dir) {
  files <- list.files(dir, recursive = TRUE, full.names = TRUE)
  lapply(stats::setNames(files, files), function(f) readBin(f, "raw", file.size(f)))
}

# ---- use_project() ----------------------------------------------------------

test_that("use_project() marks the project at once, sets the defaults, and leaves", {
  dir <- file.path(tempfile("proj"), "atlas")
  dir.create(dirname(dir))
  before <- Tolvane:::session_project_dir()
  old <- with_project(dir, species = "mouse", date = as.Date("2026-12-01"), {
    expect_true(dir.exists(file.path(dir, ".tolvane")))
    expect_identical(Tolvane:::session_project_dir(), normalizePath(dir))
    expect_identical(Tolvane:::session_project_defaults(),
                     list(species = "mouse", date = "2026-12-01"))
    # a folder inside the project is that project: no second .tolvane
    dir.create(file.path(dir, "sub"))
    expect_message(inner <- use_project(file.path(dir, "sub")), "inside the project")
    expect_identical(inner$defaults, list(species = "mouse", date = "2026-12-01"))
    expect_false(dir.exists(file.path(dir, "sub", ".tolvane")))
    expect_identical(Tolvane:::session_project_dir(), normalizePath(dir))
    expect_identical(Tolvane:::session_project_defaults(), list())
    left <- use_project(NULL)
    expect_identical(left$dir, normalizePath(dir))
    expect_null(Tolvane:::session_project_dir())
  })
  expect_identical(Tolvane:::session_project_dir(), before)
})

test_that("use_project() refuses bad input before it changes anything", {
  parent <- tempfile("proj")
  dir.create(parent)
  dir <- file.path(parent, "new")
  plain <- file.path(parent, "file.txt")
  writeLines("x", plain)
  cases <- list(
    list(args = list(dir, colour = "red"), arg = "colour", "`colour`, which is not a record field"),
    list(args = list(dir, object_id = "a"), arg = "object_id", "belongs to each dataset alone"),
    list(args = list(dir, children = "a"), arg = "children", "belongs to each dataset alone"),
    list(args = list(dir, "mouse"), arg = "...", "has no name"),
    list(args = list(dir, species = "a", species = "b"), arg = "...", "`species` twice"),
    list(args = list(dir, species = list(1)), arg = "species", "value of `species`"),
    list(args = list(dir, sex = "f", date = c("a", "b")), arg = "date", "value of `date`"),
    list(args = list(NULL, species = "a"), arg = "...", "must be empty"),
    list(args = list(NA_character_), arg = "dir", "single non-empty string"),
    list(args = list(plain), arg = "dir", "must be a directory")
  )
  before <- Tolvane:::session_project_dir()
  for (case in cases) {
    err <- expect_error(do.call(use_project, case$args), case[[3]],
                        class = "tolvane_error_argument")
    expect_identical(err$arg, case$arg)
    expect_false(dir.exists(dir))
    expect_identical(Tolvane:::session_project_dir(), before)
  }
})

test_that("a save inside a project stores locations relative to it from the first save, outside one absolute", {
  for (make in dataset_containers) {
    x <- make("raw")
    # a directory made by hand is no project: absolute locations
    plain <- new_project("plain")
    saved <- save_dataset(x, file.path(plain, "raw.rds"))
    expect_identical(folvex(saved)$rds_self, file.path(normalizePath(plain), "raw.rds"))

    dir <- tempfile("proj")
    with_project(dir, {
      dir.create(file.path(dir, "qc"))
      raw <- save_dataset(x, file.path(dir, "raw.rds"))
      sub <- x[, 1:20]
      folvex(sub) <- derive_folvex(folvex(raw), "sub")
      sub <- save_dataset(sub, file.path(dir, "qc", "sub.rds"))
      expect_identical(folvex(raw)$rds_self, "raw.rds")
      expect_identical(read_folvex(file.path(dir, "qc", "sub.rds"))[c("rds_self", "rds_parent")],
                       list(rds_self = "qc/sub.rds", rds_parent = "raw.rds"))
      expect_identical(read_folvex(file.path(dir, "raw.rds"))$rds_children, "qc/sub.rds")
    })
  }
})

# ---- Moved and copied projects, folders inside a project -------------------

test_that("a project moved or copied whole checks clean, and its report and JSON hold no path of the machine", {
  x <- dataset_seurat("raw")
  dir <- tempfile("proj")
  with_project(dir, {
    dir.create(file.path(dir, "qc"))
    raw <- save_dataset(x, file.path(dir, "raw.rds"))
    a <- x[, 1:30]
    folvex(a) <- derive_folvex(folvex(raw), "a")
    b <- x[, 31:60]
    folvex(b) <- derive_folvex(folvex(raw), "b")
    a <- save_dataset(a, file.path(dir, "qc", "a.rds"))
    b <- save_dataset(b, file.path(dir, "b.rds"))
  })
  places <- c(copied = copy_project(dir), moved = tempfile("moved"))
  expect_true(file.rename(dir, places[["moved"]]))
  for (where in names(places)) {
    root <- places[[where]]
    catalog <- suppressMessages(folvex_catalog(root))
    expect_identical(nrow(check_lineage(catalog)), 0L, label = where)
    page <- tempfile(fileext = ".html")
    suppressMessages(project_report(root, page))
    html <- paste(readLines(page, warn = FALSE), collapse = "\n")
    csv <- sub(".*<div hidden id=\"catalog-csv\">([^<]*)</div>.*", "\\1", html)
    json <- tempfile(fileext = ".jsonl")
    write_catalog_json(catalog, json)
    for (text in list(html, csv, paste(readLines(json), collapse = "\n"))) {
      expect_false(grepl(tempdir(), text, fixed = TRUE), label = where)
      expect_false(grepl(dirname(tempdir()), text, fixed = TRUE), label = where)
    }
  }
})

test_that("a folder inside a project is listed, reported and synced as part of the project", {
  x <- dataset_sce("raw")
  dir <- tempfile("proj")
  with_project(dir, {
    dir.create(file.path(dir, "qc", "deep"), recursive = TRUE)
    raw <- save_dataset(x, file.path(dir, "raw.rds"))
    sub <- x[, 1:20]
    folvex(sub) <- derive_folvex(folvex(raw), "sub")
    save_dataset(sub, file.path(dir, "qc", "deep", "sub.rds"))
  })
  qc <- file.path(dir, "qc")
  cases <- list(
    catalog = function() {
      cat <- folvex_catalog(qc)
      expect_identical(cat$object_id, "sub")
      expect_identical(unique(cat$root), normalizePath(dir))
      expect_identical(cat$rds_self, "qc/deep/sub.rds")
    },
    report = function() {
      page <- tempfile(fileext = ".html")
      project_report(qc, page)
      expect_match(paste(readLines(page), collapse = "\n"), "qc/deep/sub.folvex.rds", fixed = TRUE)
    },
    sync = function() {
      skip_if_not_installed("RSQLite")
      con <- DBI::dbConnect(RSQLite::SQLite(), tempfile(fileext = ".sqlite"))
      on.exit(DBI::dbDisconnect(con))
      sync_catalog(qc, con)
      synced <- DBI::dbGetQuery(con, "SELECT object_id FROM datasets ORDER BY object_id")
      expect_identical(synced$object_id, c("raw", "sub"))
    })
  for (name in names(cases)) {
    cases[[name]]()
    hidden <- list.files(dir, pattern = "^\\.tolvane$", all.files = TRUE,
                         recursive = TRUE, include.dirs = TRUE)
    expect_identical(hidden, ".tolvane", label = name)
  }
  expect_identical(nrow(check_lineage(folvex_catalog(dir))), 0L)
})

# ---- Stale saves -------------------------------------------------------------

test_that("a stale object never undoes a change on disk", {
  changes <- list(
    notes = list(change = function(p) update_folvex(p, function(r) {
      r$notes <- "checked by hand"
      r
    }), fields = "notes"),
    log = list(change = function(p) update_processing_log(p, function(log) {
      log_step(log, "cellranger_reanalyze", list(version = "7.1"), n_cells = 80L,
               n_genes = 230L)
    }), fields = "processing log"),
    both = list(change = function(p) {
      update_folvex(p, function(r) {
        r$tissue <- "spleen"
        r
      })
      update_processing_log(p, function(log) list())
    }, fields = c("tissue", "processing log")))
  for (container in names(dataset_containers)) {
    for (name in names(changes)) {
      dir <- new_project()
      path <- file.path(dir, "raw.rds")
      saved <- save_dataset(dataset_containers[[container]]("raw"), path)
      read <- read_dataset(path)
      # the generation follows the object through logged() steps
      stale <- list(saved = saved, read = read,
                    stepped = logged(read[, 1:40]))
      changes[[name]]$change(path)
      on_disk <- file_bytes(dir)
      for (kind in names(stale)) {
        label <- paste(container, name, kind)
        err <- expect_error(save_dataset(stale[[kind]], path), "is stale",
                            class = "tolvane_stale", label = label)
        expect_s3_class(err, "tolvane_error_record")
        expect_identical(err$fields, changes[[name]]$fields, label = label)
        expect_match(conditionMessage(err), "overwrite = TRUE", fixed = TRUE)
        expect_identical(file_bytes(dir), on_disk, label = label)
      }
      # read again, it saves; overwrite = TRUE replaces knowingly
      expect_no_error(save_dataset(read_dataset(path), path))
      back <- save_dataset(stale$saved, path, overwrite = TRUE)
      expect_identical(read_folvex(path)$notes, folvex(saved)$notes)
      expect_identical(read_processing_log(path), processing_log(saved))
      expect_no_error(save_dataset(back, path))
    }
  }
})

test_that("a save keeps children registered on disk since, and a record built anew replaces the saved one", {
  x <- dataset_sce("raw")
  dir <- new_project()
  path <- file.path(dir, "raw.rds")
  raw <- save_dataset(x, path)
  update_folvex(path, function(r) register_child(r, build_folvex("by_hand", "by_hand.rds")))
  sub <- raw[, 1:10]
  folvex(sub) <- derive_folvex(folvex(raw), "sub")
  save_dataset(sub, file.path(dir, "sub.rds"))
  again <- save_dataset(log_step(raw, "more", list(k = 1L)), path)
  expect_identical(folvex(again)$children, c("by_hand", "sub"))
  # a derived object carries no generation of its parent, and a new record
  # of the same id replaces the saved dataset, as before
  expect_no_error(save_dataset(sub, file.path(dir, "sub.rds")))
  update_folvex(path, function(r) {
    r$notes <- "changed"
    r
  })
  expect_no_error(save_dataset(x, path))
  expect_true(is.na(read_folvex(path)$notes))
  # a stale object does not move either
  stale <- read_dataset(path)
  update_folvex(path, function(r) {
    r$notes <- "changed again"
    r
  })
  on_disk <- file_bytes(dir)
  expect_error(save_dataset(stale, file.path(dir, "moved.rds"), move = TRUE),
               class = "tolvane_stale")
  expect_identical(file_bytes(dir), on_disk)
})

test_that("a sidecar without a generation reads as generation 0, and a broken one is named", {
  dir <- new_project()
  path <- file.path(dir, "raw.rds")
  x <- save_dataset(dataset_sce("raw"), path)
  side <- readRDS(sidecar_path(path))
  expect_identical(side$generation, 1L)
  side$generation <- NULL
  Tolvane:::write_sidecar_atomic(sidecar_path(path), side)
  expect_identical(Tolvane:::read_sidecar(sidecar_path(path))$generation, 0L)
  update_folvex(path, identity)
  expect_identical(readRDS(sidecar_path(path))$generation, 1L)
  for (bad in list(-1L, 1.5, "2", c(1L, 2L), NA_integer_)) {
    side$generation <- bad
    expect_match(Tolvane:::sidecar_problem(side), "`generation` is not a count")
  }
})

# ---- Order of saving and repair ---------------------------------------------

test_that("a parent saved after its children registers them and fills their empty locations", {
  x <- dataset_seurat("raw")
  other <- dataset_seurat("other")
  dir <- tempfile("proj")
  with_project(dir, {
    dir.create(file.path(dir, "qc"))
    sub <- x[, 1:20]
    folvex(sub) <- derive_folvex(folvex(x), "sub")
    sub <- save_dataset(sub, file.path(dir, "qc", "sub.rds"))
    a <- x[, 21:40]
    folvex(a) <- derive_folvex(folvex(x), "a")
    b <- other[, 1:20]
    folvex(b) <- derive_folvex(folvex(other), "b")
    ab <- logged(merge(a, b), object_id = "ab")
    ab <- save_dataset(ab, file.path(dir, "ab.rds"))
    expect_identical(read_folvex(file.path(dir, "ab.rds"))$rds_parents, c(NA_character_, NA))
    a <- save_dataset(a, file.path(dir, "a.rds"))
    raw <- save_dataset(x, file.path(dir, "raw.rds"))
    save_dataset(b, file.path(dir, "b.rds"))
    save_dataset(other, file.path(dir, "other.rds"))
    parent <- read_folvex(file.path(dir, "raw.rds"))
    expect_identical(stats::setNames(parent$rds_children, parent$children)[c("sub", "a")],
                     c(sub = "qc/sub.rds", a = "a.rds"))
    expect_length(parent$children, 2L)
    expect_identical(read_folvex(file.path(dir, "qc", "sub.rds"))$rds_parent, "raw.rds")
    expect_identical(read_folvex(file.path(dir, "ab.rds"))$rds_parents, c("a.rds", "b.rds"))
    expect_identical(nrow(check_lineage(folvex_catalog(dir))), 0L)
    # the child's object, saved again, keeps the location filled on disk
    save_dataset(log_step(sub, "more", list(k = 1L)), file.path(dir, "qc", "sub.rds"))
    expect_identical(read_folvex(file.path(dir, "qc", "sub.rds"))$rds_parent, "raw.rds")
    expect_length(list.files(file.path(dir, ".tolvane", "waiting")), 0L)
  })
})

# A project with the faults that repair_lineage() mends or leaves alone,
# saved before the directory was a project (absolute locations) and then
# moved.
broken_project <- function() {
  x <- dataset_seurat("raw")
  dir <- new_project()
  raw <- save_dataset(x, file.path(dir, "raw.rds"))
  kid <- x[, 1:20]
  folvex(kid) <- derive_folvex(folvex(raw), "kid")
  save_dataset(kid, file.path(dir, "kid.rds"), register = FALSE)
  orphan <- x[, 1:10]
  folvex(orphan) <- derive_folvex(build_folvex("nowhere"), "orphan")
  save_dataset(orphan, file.path(dir, "orphan.rds"))
  twin <- x[, 1:5]
  folvex(twin) <- build_folvex("twin")
  save_dataset(twin, file.path(dir, "twin1.rds"))
  saveRDS(readRDS(file.path(dir, "twin1.rds")), file.path(dir, "twin2.rds"))
  side <- readRDS(file.path(dir, "twin1.folvex.rds"))
  side$data_file <- "twin2.rds"
  Tolvane:::write_sidecar_atomic(file.path(dir, "twin2.folvex.rds"), side)
  update_folvex(file.path(dir, "raw.rds"), function(r) {
    r$children <- c(r$children, "gone")
    r$rds_children <- c(r$rds_children, "gone.rds")
    r
  })
  dir.create(file.path(dir, ".tolvane"))
  moved <- tempfile("moved")
  file.rename(dir, moved)
  moved
}

test_that("repair_lineage() mends what is certain, lists the rest, and a second run finds nothing", {
  dir <- broken_project()
  before <- file_bytes(dir)
  dry <- suppressMessages(repair_lineage(dir, dry_run = TRUE))
  expect_identical(file_bytes(dir), before)
  key <- function(t) paste(t$object, t$field, t$entry, t$to)
  expected_changes <- c("raw rds_self NA raw.rds", "raw children kid kid.rds",
                        "kid rds_self NA kid.rds", "kid rds_parent raw raw.rds",
                        "orphan rds_self NA orphan.rds")
  expected_left <- c("raw children gone NA", "orphan rds_parent nowhere NA",
                     "twin object_id NA NA", "twin object_id NA NA")
  expect_setequal(key(dry[dry$action == "would change", ]), expected_changes)
  expect_setequal(key(dry[dry$action == "left alone", ]), expected_left)
  expect_match(dry$detail[dry$entry %in% "nowhere"], "not saved in the project")
  shown <- format(dry, width = 80)
  expect_true(all(nchar(shown, type = "width") <= 80))
  expect_match(shown[[1]], "5 would change, 4 left alone", fixed = TRUE)

  done <- repair_lineage(dir)
  expect_setequal(key(done[done$action == "changed", ]), expected_changes)
  kinds <- check_lineage(folvex_catalog(dir))$kind
  expect_setequal(unique(kinds), c("duplicate id", "missing parent", "child missing",
                                   "missing file"))
  expect_identical(read_folvex(file.path(dir, "kid.rds"))$rds_parent, "raw.rds")
  again <- repair_lineage(dir)
  expect_setequal(key(again), expected_left)
  # the repaired project moves clean but for what was left alone
  moved <- tempfile("again")
  file.rename(dir, moved)
  expect_identical(nrow(repair_lineage(moved)), length(expected_left))
})

test_that("repair_lineage() refuses what is not a project, and a read-only project", {
  plain <- new_project()
  err <- expect_error(repair_lineage(plain), "not a project", class = "tolvane_error_argument")
  expect_identical(err$arg, "dir")
  expect_error(repair_lineage(file.path(plain, "none")), "existing directory",
               class = "tolvane_error_argument")
  expect_error(repair_lineage(plain, dry_run = NA), class = "tolvane_error_argument")
  dir <- broken_project()
  before <- file_bytes(dir)
  refused <- function() {
    expect_error(repair_lineage(dir), "read-only", class = "tolvane_error_file")
    expect_identical(file_bytes(dir), before)
  }
  if (identical(Sys.info()[["effective_user"]], "root")) {
    # root writes where permissions say no: the project is made to look
    # read-only
    with_package_binding("writable_dir", function(path) FALSE, refused())
  } else {
    Sys.chmod(c(dir, file.path(dir, ".tolvane")), "0555")
    on.exit(Sys.chmod(c(dir, file.path(dir, ".tolvane")), "0755"))
    refused()
  }
})

test_that("a repair killed at any rename leaves every dataset readable, and running it again finishes it", {
  lib <- installed_library()
  template <- broken_project()
  killer <- function(a) {
    n <- 0L
    trace("file.rename", where = baseenv(), print = FALSE, tracer = function() {
      n <<- n + 1L
      if (n == a$k) tools::pskill(Sys.getpid(), tools::SIGKILL)
    })
    suppressMessages(repair_lineage(a$dir))
  }
  k <- 0L
  repeat {
    k <- k + 1L
    dir <- copy_project(template, "killed")
    job <- start_child(killer, list(dir = dir, k = k), lib)
    finished <- FALSE
    deadline <- Sys.time() + 120
    while (!file.exists(job$done_file) && Sys.time() < deadline) {
      if (file.exists(job$pid_file)) {
        pid <- as.integer(readLines(job$pid_file))
        if (!tools::pskill(pid, 0L)) break
      }
      Sys.sleep(0.05)
    }
    finished <- file.exists(job$done_file)
    sidecars <- list.files(dir, pattern = "folvex\\.rds$", full.names = TRUE)
    for (s in sidecars) expect_no_error(read_folvex(s))
    suppressMessages(repair_lineage(dir))
    left <- suppressMessages(repair_lineage(dir))
    expect_true(all(left$action == "left alone"), label = sprintf("killed at rename %d", k))
    if (finished || k > 30L) break
  }
  expect_gt(k, 3L)
})
