test_that("a saved dataset reads back with its record and log, and only the sidecar is read for the record", {
  for (kind in names(containers)) {
    x <- containers[[kind]]()
    dir <- new_project()
    path <- file.path(dir, "pbmc.rds")
    saved <- save_dataset(x, path)
    expect_identical(folvex(saved)$rds_self, path, label = kind)
    expect_identical(all_files(dir),
                     c(".pbmc.folvex.rds.lock", "pbmc.folvex.rds", "pbmc.rds"),
                     label = kind)
    expect_identical(read_folvex(path), folvex(saved), label = kind)
    expect_identical(read_folvex(sidecar_path(path)), folvex(saved), label = kind)
    expect_identical(read_processing_log(path), processing_log(x), label = kind)
    back <- read_dataset(path)
    expect_s4_class(back, class(x))
    expect_identical(folvex(back), folvex(saved), label = kind)
    expect_identical(dim(back), dim(x), label = kind)
    expect_identical(folvex(read_dataset(sidecar_path(path))), folvex(saved))
    # the sidecar is a small list beside the data file
    side <- readRDS(sidecar_path(path))
    expect_identical(side[c("format", "version", "data_file", "data_size")],
                     list(format = "tolvane-sidecar", version = 1L,
                          data_file = "pbmc.rds", data_size = file.size(path)))
    expect_lt(file.size(sidecar_path(path)), 2000)
  }
})

test_that("the sidecar's name follows one rule", {
  cases <- c(
    "spleen_m12.rds" = "spleen_m12.folvex.rds",
    "dir/spleen_m12.RDS" = "dir/spleen_m12.folvex.rds",
    "/abs/x.y.rds" = "/abs/x.y.folvex.rds",
    "data.qs" = "data.qs.folvex.rds",
    "noext" = "noext.folvex.rds",
    "x.rds.bak" = "x.rds.bak.folvex.rds",
    "a.folvex.rds" = "a.folvex.rds"
  )
  expect_identical(vapply(names(cases), sidecar_path, ""), cases)
  expect_error(sidecar_path(NA_character_), "`path` must be a single non-empty string, not a character \\(NA\\)")
  expect_error(sidecar_path(c("a", "b")), "`path` must be .* length 2")
})

test_that("saveRDS options are passed on to the data file", {
  x <- pbmc_sce()
  dir <- new_project()
  path <- file.path(dir, "plain.rds")
  save_dataset(x, path, compress = FALSE)
  expect_identical(readBin(path, "raw", 2), charToRaw("X\n"))
  save_dataset(x, path)
  expect_identical(readBin(path, "raw", 2), as.raw(c(0x1f, 0x8b)))
})

test_that("save_dataset refuses what it cannot save and writes nothing", {
  x <- pbmc_sce()
  dir <- new_project()
  no_record <- x
  S4Vectors::metadata(no_record) <- list()
  no_id <- x
  folvex(no_id) <- build_folvex(NA_character_)
  cases <- list(
    list(x = no_id, path = "a.rds", msg = "`folvex\\(x\\)` has no `object_id`"),
    list(x = list(folvex = folvex(x)), path = "a.rds", msg = "`x` must be a container .* not a plain list"),
    list(x = 42, path = "a.rds", msg = "`x` is a number \\(42\\), which holds no provenance"),
    list(x = no_record, path = "a.rds", msg = "`x` holds no folvex record"),
    list(x = x, path = NA_character_, msg = "`path` must be a single non-empty string"),
    list(x = x, path = "", msg = "`path` must be a single non-empty string"),
    list(x = x, path = "a.folvex.rds", msg = "`path` must name a data file, not a sidecar"),
    list(x = x, path = ".", msg = "`path` names a directory"),
    list(x = x, path = "no/such/dir/a.rds", msg = "`path` is in a directory that does not exist")
  )
  for (case in cases) {
    p <- if (is.na(case$path) || !nzchar(case$path) || case$path == ".") {
      if (identical(case$path, ".")) dir else case$path
    } else file.path(dir, case$path)
    expect_error(save_dataset(case$x, p), case$msg)
  }
  expect_identical(all_files(dir), character())
})

test_that("a save that fails leaves the old files as they were and no temporary file", {
  x <- pbmc_sce()
  dir <- new_project()
  path <- file.path(dir, "pbmc.rds")
  save_dataset(x, path)
  before <- tools::md5sum(c(path, sidecar_path(path)))
  renamed <- x
  folvex(renamed)$notes <- "second save"
  expect_error(save_dataset(renamed, path, version = 99))
  expect_identical(tools::md5sum(c(path, sidecar_path(path))), before)
  expect_identical(all_files(dir),
                   c(".pbmc.folvex.rds.lock", "pbmc.folvex.rds", "pbmc.rds"))
})

test_that("update_folvex changes the sidecar alone, and a failing fun changes nothing", {
  parent <- pbmc_sce("pbmc")
  dir <- new_project()
  path <- file.path(dir, "pbmc.rds")
  parent <- save_dataset(parent, path)
  data_md5 <- tools::md5sum(path)
  child <- derive_folvex(folvex(parent), "pbmc_sub", file.path(dir, "pbmc_sub.rds"))

  expect_invisible(new <- update_folvex(path, function(r) register_child(r, child)))
  expect_identical(new$children, "pbmc_sub")
  expect_identical(read_folvex(path), new)
  expect_identical(tools::md5sum(path), data_md5)
  expect_identical(read_processing_log(path), processing_log(parent))
  # read_dataset takes the sidecar's record, not the one inside the data
  expect_identical(folvex(read_dataset(path))$children, "pbmc_sub")
  expect_identical(folvex(readRDS(path))$children, character())

  side_md5 <- tools::md5sum(sidecar_path(path))
  cases <- list(
    list(fun = function(r) stop("no network"), msg = "`fun` failed, so .* is left as it was: no network"),
    list(fun = function(r) NULL, msg = "`fun` must return a folvex record, .*it is NULL"),
    list(fun = function(r) r[-1], msg = "`fun` must return a folvex record, .*it lacks `object_id`"),
    list(fun = "register_child", msg = "`fun` must be a function, not a character"),
    list(fun = function(r) {r$object_id <- NA; r},
         msg = "the value of `fun` has no `object_id` \\(it is a logical \\(NA\\)\\)")
  )
  for (case in cases) expect_error(update_folvex(path, case$fun), case$msg)
  expect_identical(tools::md5sum(sidecar_path(path)), side_md5)
  # a dataset that is not there: nothing is written, not even a lock file
  before <- list.files(dir, all.files = TRUE, no.. = TRUE)
  expect_error(update_folvex(file.path(dir, "none.rds"), identity),
               "there is no saved dataset at `path`: .*none.folvex.rds.* does not exist")
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), before)
})

test_that("a data file without a sidecar reads back with a warning and its own record", {
  x <- pbmc_sce()
  dir <- new_project()
  path <- file.path(dir, "pbmc.rds")
  saved <- save_dataset(x, path)
  unlink(sidecar_path(path))
  expect_warning(back <- read_dataset(path), "has no sidecar")
  expect_identical(folvex(back), folvex(saved))
  expect_error(read_folvex(path), "the sidecar does not exist")
  expect_error(read_dataset(file.path(dir, "gone.rds")), "`path` names no file")
})

test_that("paths with spaces, quotes and non-ASCII characters work", {
  x <- pbmc_sce("caf\u00e9")
  dir <- file.path(new_project(), "my \"lab's\" pr\u00f6ject $HOME `x`; &")
  dir.create(dir)
  path <- file.path(dir, "sp\u00e4t 'm12' \u03b1.rds")
  x <- save_dataset(x, path)
  expect_true(file.exists(sidecar_path(path)))
  child <- derive_folvex(folvex(x), "child", path)
  update_folvex(path, function(r) register_child(r, child))
  expect_identical(read_folvex(path)$children, "child")
  cat <- folvex_catalog(dirname(dir))
  expect_identical(cat$object_id, "caf\u00e9")
  expect_identical(cat$data_file, path)
  expect_true(cat$data_exists)
  expect_identical(folvex(read_dataset(path))$rds_self, path)
})

test_that("a save killed at any moment leaves the old files or the new ones, never a broken one", {
  lib <- installed_library()
  rounds <- if (nzchar(Sys.getenv("TOLVANE_STRESS"))) 200L else 10L
  set.seed(20)
  values <- runif(3e5)
  values_file <- tempfile(fileext = ".rds")
  saveRDS(values, values_file)
  saver <- function(a) {
    values <- readRDS(a$values_file)
    for (gen in seq_len(50)) {
      rec <- build_folvex("big", extra_keys = "generation",
                          extra_values = as.character(gen))
      x <- structure(list(values = values, generation = gen, folvex = rec,
                          processing_log = list()), class = "tolvane_test_box")
      save_dataset(x, a$path)
    }
  }
  states <- character()
  for (batch in split(seq_len(rounds), ceiling(seq_len(rounds) / 10))) {
    dirs <- vapply(batch, function(i) new_project("killed"), "")
    paths <- file.path(dirs, "big data.rds")
    jobs <- lapply(paths, function(p) {
      start_child(saver, list(path = p, values_file = values_file), lib)
    })
    wait_for(vapply(jobs, `[[`, "", "pid_file"))
    pids <- vapply(jobs, function(j) as.integer(readLines(j$pid_file)), 0L)
    # each child starts saving as soon as it has written its pid; kill it
    # during its first save or any of the next few
    at <- Sys.time() + runif(length(pids), 0, 1.5)
    for (k in order(at)) {
      Sys.sleep(max(0, as.numeric(at[k] - Sys.time(), units = "secs")))
      tools::pskill(pids[k], tools::SIGKILL)
    }
    Sys.sleep(0.3)
    for (k in seq_along(paths)) {
      path <- paths[k]
      sidecar <- sidecar_path(path)
      cat <- folvex_catalog(dirs[k])
      expect_false(any(grepl("tolvane-tmp", cat$sidecar)))
      if (!file.exists(path)) {
        # killed during the first save: nothing is in place yet
        expect_false(file.exists(sidecar))
        expect_identical(nrow(cat), 0L)
        states <- c(states, "before the first save")
        next
      }
      data <- readRDS(path)
      expect_identical(data$values, values)
      if (!file.exists(sidecar)) {
        # killed between the first save's two renames
        expect_identical(nrow(cat), 0L)
        states <- c(states, "between the renames")
        next
      }
      record <- read_folvex(path)
      gen <- as.integer(record$generation)
      expect_identical(nrow(cat), 1L)
      if (gen == data$generation) {
        expect_identical(cat$problem, NA_character_)
        expect_identical(readRDS(sidecar)$data_size, file.size(path))
        states <- c(states, "complete")
      } else {
        # killed between the two renames of a later save: the sidecar is the
        # previous one, and the catalog says so
        expect_identical(gen, data$generation - 1L)
        expect_true(is.na(cat$problem) || grepl("not the one saved", cat$problem))
        states <- c(states, "between the renames")
      }
    }
  }
  if (nzchar(Sys.getenv("TOLVANE_SHOW_STATES"))) print(table(states))
  expect_length(states, rounds)
  expect_true("complete" %in% states)
})

test_that("eight processes registering children in one saved parent lose no update", {
  lib <- installed_library()
  dir <- new_project("shared parent")
  parent_path <- file.path(dir, "pbmc parent.rds")
  save_dataset(pbmc_sce("parent"), parent_path)
  go <- file.path(dir, "go")
  updater <- function(a) {
    while (!file.exists(a$go)) Sys.sleep(0.01)
    for (k in 1:3) {
      id <- sprintf("child_%d_%d", a$i, k)
      update_folvex(a$parent, function(r) {
        Sys.sleep(0.01) # widens the window in which an unlocked update is lost
        register_child(r, derive_folvex(r, id, paste0(id, ".rds")))
      })
    }
  }
  jobs <- lapply(1:8, function(i) {
    start_child(updater, list(i = i, parent = parent_path, go = go), lib)
  })
  wait_for(vapply(jobs, `[[`, "", "pid_file"))
  file.create(go)
  wait_for(vapply(jobs, `[[`, "", "done_file"))
  expect_identical(child_results(jobs), rep("ok", 8))
  record <- read_folvex(parent_path)
  expected <- sprintf("child_%d_%d", rep(1:8, each = 3), 1:3)
  expect_setequal(record$children, expected)
  expect_length(record$children, length(expected))
  expect_identical(record$rds_children, paste0(record$children, ".rds"))
})

test_that("eight processes saving into one directory all reach the catalog", {
  lib <- installed_library()
  dir <- new_project("shared dir")
  go <- file.path(dir, "go")
  saver <- function(a) {
    while (!file.exists(a$go)) Sys.sleep(0.01)
    for (round in 1:2) {
      x <- structure(list(values = runif(1e4), folvex = build_folvex(a$id),
                          processing_log = list()), class = "tolvane_test_box")
      save_dataset(x, file.path(a$dir, paste0(a$id, ".rds")))
    }
  }
  ids <- sprintf("dataset %d", 1:8)
  jobs <- lapply(ids, function(id) start_child(saver, list(id = id, dir = dir, go = go), lib))
  wait_for(vapply(jobs, `[[`, "", "pid_file"))
  file.create(go)
  wait_for(vapply(jobs, `[[`, "", "done_file"))
  expect_identical(child_results(jobs), rep("ok", 8))
  cat <- folvex_catalog(dir)
  expect_identical(sort(cat$object_id), sort(ids))
  expect_identical(cat$problem, rep(NA_character_, 8))
  expect_identical(cat$data_exists, rep(TRUE, 8))
})

