# Saved datasets, their sidecars, the project catalog and lineage checks.

# Real data: the PBMC dataset that SeuratObject ships, as a Seurat object and
# as a SingleCellExperiment made from its counts.
pbmc_seurat <- function(id = "pbmc") {
  skip_if_not_installed("SeuratObject")
  obj <- SeuratObject::pbmc_small
  folvex(obj) <- build_folvex(id, species = "human", tissue = "blood")
  processing_log(obj) <- append_log_entry(
    list(), build_log_entry("load", ncol(obj), nrow(obj), list(source = "pbmc_small")))
  obj
}

pbmc_sce <- function(id = "pbmc") {
  skip_if_not_installed("SeuratObject")
  skip_if_not_installed("SingleCellExperiment")
  counts <- SeuratObject::GetAssayData(SeuratObject::pbmc_small, slot = "counts")
  sce <- SingleCellExperiment::SingleCellExperiment(
    assays = list(counts = as.matrix(counts)))
  folvex(sce) <- build_folvex(id, species = "human", tissue = "blood")
  processing_log(sce) <- append_log_entry(
    list(), build_log_entry("load", ncol(sce), nrow(sce), list(source = "pbmc_small")))
  sce
}

containers <- list(SingleCellExperiment = pbmc_sce, Seurat = pbmc_seurat)

new_project <- function(name = "project") {
  dir <- tempfile(name)
  dir.create(dir)
  dir
}

# Every file in dir, hidden ones included, without "." and "..".
all_files <- function(dir) {
  sort(list.files(dir, all.files = TRUE, recursive = TRUE, no.. = TRUE))
}

# A minimal container (an S3 list class) whose accessors the package's
# generics find, so that child processes need not load the large container
# packages.
register_box <- function() {
  ns <- asNamespace("Tolvane")
  get_slot <- function(name, empty) function(x, ...) {
    v <- unclass(x)[[name]]
    if (is.null(v)) empty else v
  }
  set_slot <- function(name) function(x, ..., value) {
    y <- unclass(x)
    y[name] <- list(value)
    structure(y, class = "tolvane_test_box")
  }
  registerS3method("folvex", "tolvane_test_box", get_slot("folvex", NULL), envir = ns)
  registerS3method("folvex<-", "tolvane_test_box", set_slot("folvex"), envir = ns)
  registerS3method("processing_log", "tolvane_test_box",
                   get_slot("processing_log", list()), envir = ns)
  registerS3method("processing_log<-", "tolvane_test_box",
                   set_slot("processing_log"), envir = ns)
  invisible()
}
box <- function(record, values = NULL) {
  register_box()
  structure(list(values = values, folvex = record, processing_log = list()),
            class = "tolvane_test_box")
}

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

# Writes one project with good datasets and every kind of broken sidecar.
broken_sidecars <- list(
  empty = list(write = function(p) file.create(p), reason = "the sidecar is empty"),
  truncated = list(write = function(p) {
    good <- file.path(tempdir(), "whole.rds")
    saveRDS(list(format = "tolvane-sidecar", version = 1L,
                 record = build_folvex("t", notes = strrep("n", 5000)),
                 log = list(), data_file = "t.rds"), good)
    bytes <- readBin(good, "raw", file.size(good))
    writeBin(bytes[seq_len(length(bytes) %/% 2)], p)
  }, reason = "not a complete RDS file"),
  random_bytes = list(write = function(p) {
    set.seed(11)
    writeBin(as.raw(sample(0:255, 300, replace = TRUE)), p)
  }, reason = "not a complete RDS file"),
  number = list(write = function(p) saveRDS(42, p),
                reason = "not a Tolvane sidecar: it holds a number \\(42\\)"),
  list_without_fields = list(write = function(p) saveRDS(list(a = 1), p),
                             reason = "not a Tolvane sidecar: it holds a list of length 1"),
  record_without_fields = list(write = function(p) {
    saveRDS(list(format = "tolvane-sidecar", version = 1L,
                 record = list(object_id = "x"), log = list(), data_file = "x.rds"), p)
  }, reason = "the sidecar's record is not a folvex record: it lacks `rds_self`"),
  newer_version = list(write = function(p) {
    saveRDS(list(format = "tolvane-sidecar", version = 7L), p)
  }, reason = "has version 7"),
  directory = list(write = function(p) dir.create(p),
                   reason = "it is a directory"),
  no_permission = list(write = function(p) {
    saveRDS(list(format = "tolvane-sidecar"), p)
    Sys.chmod(p, "000")
  }, reason = "no read permission")
)

test_that("the catalog reports every broken sidecar with its reason and lists every good dataset", {
  # root can read a file without read permission; that case only counts for
  # other users
  as_root <- identical(unname(Sys.info()[["effective_user"]]), "root")
  cases <- if (as_root) broken_sidecars[names(broken_sidecars) != "no_permission"] else broken_sidecars
  dir <- new_project()
  dir.create(file.path(dir, "sub"))
  good <- c(file.path(dir, "a.rds"), file.path(dir, "sub", "b.rds"))
  x <- pbmc_sce()
  for (p in good) {
    folvex(x)$object_id <- basename(p)
    save_dataset(x, p)
  }
  for (name in names(cases)) cases[[name]]$write(file.path(dir, paste0(name, ".folvex.rds")))
  # an interrupted save leaves temporary files, and a data file can vanish
  writeBin(as.raw(1:10), file.path(dir, ".tolvane-tmp-1a2b"))
  writeBin(as.raw(1:10), file.path(dir, "sub", ".tolvane-tmp-3c4d"))
  folvex(x)$object_id <- "gone"
  save_dataset(x, file.path(dir, "gone.rds"))
  unlink(file.path(dir, "gone.rds"))

  cat <- folvex_catalog(dir)
  expect_identical(nrow(cat), length(cases) + 3L)
  expect_false(any(grepl("tolvane-tmp", cat$sidecar)))
  rows <- match(file.path(dir, paste0(names(cases), ".folvex.rds")), cat$sidecar)
  expect_false(anyNA(rows))
  for (i in seq_along(cases)) {
    expect_match(cat$problem[rows[i]], cases[[i]]$reason, label = names(cases)[i])
    expect_true(is.na(cat$object_id[rows[i]]), label = names(cases)[i])
  }
  ok <- match(vapply(good, sidecar_path, ""), cat$sidecar)
  expect_identical(cat$problem[ok], c(NA_character_, NA_character_))
  expect_identical(cat$object_id[ok], c("a.rds", "b.rds"))
  expect_identical(cat$data_exists[ok], c(TRUE, TRUE))
  expect_identical(cat$last_n_cells[ok], c(80L, 80L))
  expect_identical(cat$last_step[ok], c("load", "load"))
  gone <- cat$sidecar == file.path(dir, "gone.folvex.rds")
  expect_identical(cat$data_exists[gone], FALSE)
  expect_match(cat$problem[gone], "data file beside the sidecar is missing")

  # the problems reach check_lineage(), which goes on with the good rows
  problems <- check_lineage(cat)
  expect_setequal(problems$object[problems$kind == "sidecar problem"],
                  c(file.path(dir, paste0(names(cases), ".folvex.rds")), "gone"))

  top <- folvex_catalog(dir, recursive = FALSE)
  expect_false(file.path(dir, "sub", "b.folvex.rds") %in% top$sidecar)
  expect_identical(nrow(top), nrow(cat) - 1L)
  expect_error(folvex_catalog(file.path(dir, "nothing")), "`dir` must be an existing directory")
  expect_error(folvex_catalog(dir, recursive = NA), "`recursive` must be TRUE or FALSE")
})

test_that("the catalog reads records however their fields are laid out", {
  dir <- new_project()
  write_sidecar <- function(name, record, log = list()) {
    file.create(file.path(dir, paste0(name, ".rds")))
    saveRDS(list(format = "tolvane-sidecar", version = 1L, record = record,
                 log = log, data_file = paste0(name, ".rds"), data_size = 0),
            file.path(dir, paste0(name, ".folvex.rds")))
  }
  plain <- build_folvex("plain", "plain.rds", species = "mouse", lineage = "root")
  merged <- build_folvex("merged", lineage = c("a", "b"),
                         extra_keys = "batch", extra_values = "B2")
  merged$parent_ids <- c("a", "b")
  merged$rds_parents <- c("a.rds", "b.rds")
  odd <- rev(build_folvex("odd", species = "rat"))
  odd$sex <- 2L
  odd$children <- NULL
  odd$children <- c("c1", "c2")
  log <- list(build_log_entry("load", 10, 20), build_log_entry("qc", 8, 20))
  write_sidecar("plain", plain, log)
  write_sidecar("merged", merged)
  write_sidecar("odd", odd, list(list(step = "x")))
  cat <- folvex_catalog(dir)
  expect_identical(cat$object_id, c("merged", "odd", "plain"))
  expect_identical(cat$species, c(NA, "rat", "mouse"))
  expect_identical(cat$sex, c(NA, "2", NA))
  expect_identical(cat$lineage, list(c("a", "b"), character(), "root"))
  expect_identical(cat$children, list(character(), c("c1", "c2"), character()))
  expect_identical(cat$parents, list(c("a", "b"), character(), character()))
  expect_identical(cat$rds_parents, list(c("a.rds", "b.rds"), character(), character()))
  expect_identical(cat$n_log_entries, c(0L, 1L, 2L))
  expect_identical(cat$last_step, c(NA, "x", "qc"))
  expect_identical(cat$last_n_cells, c(NA, NA, 8L))
  expect_identical(cat$problem, rep(NA_character_, 3))
})

test_that("a data file replaced behind the catalog's back is reported", {
  x <- pbmc_sce()
  dir <- new_project()
  path <- file.path(dir, "pbmc.rds")
  save_dataset(x, path)
  saveRDS(1:10, path)
  cat <- folvex_catalog(dir)
  expect_match(cat$problem, "data file is not the one saved with this sidecar")
})

test_that("an empty project has an empty catalog with every column", {
  cat <- folvex_catalog(new_project())
  expect_identical(nrow(cat), 0L)
  expect_true(all(c("sidecar", folvex_names, "parents", "data_exists",
                    "n_log_entries", "last_step", "problem") %in% names(cat)))
  expect_identical(nrow(check_lineage(cat)), 0L)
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

test_that("relative locations resolve against the project directory, absolute ones as they are", {
  x <- pbmc_sce()
  for (style in c("relative", "absolute")) {
    dir <- new_project()
    dir.create(file.path(dir, "subsets"))
    abs_dir <- normalizePath(dir)
    loc <- function(p) if (style == "relative") p else file.path(abs_dir, p)
    old <- setwd(dir)
    parent <- x
    folvex(parent)$object_id <- "raw"
    parent <- save_dataset(parent, loc("raw.rds"))
    sub <- parent[, 1:20]
    folvex(sub) <- derive_folvex(folvex(parent), "t_cells", loc("subsets/t.rds"))
    sub <- save_dataset(sub, loc("subsets/t.rds"))
    update_folvex(loc("raw.rds"), function(r) register_child(r, folvex(sub)))
    setwd(old)
    expect_identical(read_folvex(file.path(dir, "raw.rds"))$rds_children, loc("subsets/t.rds"))

    problems <- check_lineage(folvex_catalog(dir))
    expect_identical(nrow(problems), 0L, label = style)
    # the project moves: relative locations follow it, absolute ones do not
    moved <- paste0(dir, "-moved")
    file.rename(dir, moved)
    problems <- check_lineage(folvex_catalog(moved))
    if (style == "relative") {
      expect_identical(nrow(problems), 0L)
    } else {
      expect_setequal(paste(problems$object, sub(" does not exist$", "", problems$detail)),
                      c(paste("raw rds_self", encodeString(loc("raw.rds"), quote = "\"")),
                        paste("raw rds_children", encodeString(loc("subsets/t.rds"), quote = "\"")),
                        paste("t_cells rds_self", encodeString(loc("subsets/t.rds"), quote = "\"")),
                        paste("t_cells rds_parent", encodeString(loc("raw.rds"), quote = "\""))))
      expect_true(all(endsWith(problems$detail, "does not exist")))
    }
  }
})

# A catalog made from records alone, as check_lineage() reads it.
record_catalog <- function(records) {
  cat <- data.frame(object_id = vapply(records, `[[`, "", "object_id"),
                    rds_self = NA_character_, stringsAsFactors = FALSE)
  for (f in c("lineage", "children", "rds_children")) {
    cat[[f]] <- lapply(records, function(r) as.character(r[[f]]))
  }
  parents <- lapply(records, folvex_parents)
  cat$parents <- lapply(parents, `[[`, "parent_id")
  cat$rds_parents <- lapply(parents, function(p) rep(NA_character_, nrow(p)))
  cat
}

# A small sound project: a root, two subsets and a merge of them.
sound_records <- function() {
  raw <- build_folvex("raw", lineage = character())
  t <- derive_folvex(raw, "t")
  b <- derive_folvex(raw, "b")
  tb <- build_folvex("tb", lineage = c("raw", "t", "b"))
  tb$parent_ids <- c("t", "b")
  tb$rds_parents <- c(NA_character_, NA_character_)
  raw <- register_child(register_child(raw, t), b)
  t <- register_child(t, tb)
  b <- register_child(b, tb)
  list(raw = raw, t = t, b = b, tb = tb)
}

test_that("check_lineage finds each kind of broken link", {
  s <- sound_records()
  cases <- list(
    sound = list(records = s, expect = character()),
    duplicate_id = list(records = c(s, list(dup = s$b)),
                        expect = c("b duplicate id", "b duplicate id")),
    missing_parent = list(records = s[c("t", "b", "tb")],
                          expect = c("t missing parent", "b missing parent")),
    parent_does_not_list_child = list(
      records = within(s, raw$children <- "t"),
      expect = c("raw length mismatch", "b parent does not list child")),
    child_missing = list(records = within(s, {
      raw$children <- c(raw$children, "ghost")
      raw$rds_children <- c(raw$rds_children, NA)
    }), expect = "raw child missing"),
    child_names_another_parent = list(records = within(s, {
      t$children <- c("tb", "b")
      t$rds_children <- c(NA, NA)
    }), expect = "t child names another parent"),
    length_mismatch = list(records = within(s, raw$rds_children <- character()),
                           expect = "raw length mismatch"),
    lineage_mismatch = list(records = within(s, tb$lineage <- c("raw", "t")),
                            expect = "tb lineage mismatch"),
    merge_parent_missing = list(records = s[c("raw", "t", "tb")],
                                expect = c("raw child missing", "tb missing parent")),
    cycle = list(records = within(s, {
      raw$parent_id <- "tb"
      raw$lineage <- c("raw", "t", "b", "tb")
      tb$children <- "raw"
      tb$rds_children <- NA_character_
    }), expect = c(paste(c("t", "b"), "lineage mismatch"),
                   paste(c("raw", "t", "b", "tb"), "cycle"))),
    self_parent = list(records = list(loop = within(build_folvex("loop"), {
      parent_id <- "loop"
      lineage <- "loop"
      children <- "loop"
      rds_children <- NA_character_
    })), expect = c("loop lineage mismatch", "loop cycle"))
  )
  for (name in names(cases)) {
    got <- check_lineage(record_catalog(cases[[name]]$records))
    expect_identical(names(got), c("object", "kind", "detail"))
    expect_setequal(paste(got$object, got$kind), cases[[name]]$expect)
    expect_false(anyNA(got$detail))
  }
  got <- check_lineage(record_catalog(cases$child_names_another_parent$records))
  expect_identical(got$detail, "child \"b\" names other parents: \"raw\"")
  got <- check_lineage(record_catalog(cases$lineage_mismatch$records))
  expect_identical(got$detail, "lineage is raw > t, expected raw > t > b")
})

test_that("check_lineage reads a catalog with single parent columns, and refuses other input", {
  s <- sound_records()[c("raw", "t")]
  s$raw$children <- "t"
  s$raw$rds_children <- NA_character_
  s$t$children <- s$t$rds_children <- character()
  cat <- record_catalog(s)
  cat$parents <- cat$rds_parents <- NULL
  cat$parent_id <- c(NA, "raw")
  cat$rds_parent <- NA_character_
  expect_identical(nrow(check_lineage(cat)), 0L)
  cat$parent_id <- c(NA, "nobody")
  expect_identical(check_lineage(cat)$kind, c("child names another parent", "missing parent"))
  expect_error(check_lineage(list()), "`catalog` must be a data frame made by folvex_catalog\\(\\), not a list")
  expect_error(check_lineage(data.frame(object_id = "a")),
               "`catalog` lacks the columns `rds_self`, `lineage`")
})

test_that("the lineage tree shows every dataset under its parents, merges under each, problems flagged", {
  s <- sound_records()
  s$orphan <- derive_folvex(build_folvex("lost"), "orphan")
  old <- options(cli.unicode = FALSE, cli.num_colors = 1)
  on.exit(options(old))
  out <- capture.output(lines <- lineage_tree(record_catalog(s)))
  expect_identical(out, c(
    "raw",
    "+- t",
    "|  `- tb [merge of 2]",
    "`- b",
    "   `- tb [merge of 2; shown above]",
    "lost (not in the catalog)",
    "`- orphan  ! missing parent"
  ))
  expect_identical(lines, out)
  cyc <- within(s[c("raw", "t")], raw$parent_id <- "t")
  out <- capture.output(lineage_tree(record_catalog(cyc)))
  expect_identical(out[1:3], c(
    "raw  ! parent does not list child, child missing, lineage mismatch, cycle",
    "`- t  ! child missing, cycle",
    "   `- raw [cycle: back to an ancestor]  ! parent does not list child, child missing, lineage mismatch, cycle"))
})

test_that("the lineage graph draws parents above children and marks problems", {
  skip_if_not_installed("igraph")
  s <- sound_records()
  s$tb$lineage <- "wrong"
  s$orphan <- derive_folvex(build_folvex("lost"), "orphan")
  png_file <- tempfile(fileext = ".png")
  grDevices::png(png_file, 800, 600)
  g <- plot_lineage(record_catalog(s))
  grDevices::dev.off()
  expect_gt(file.size(png_file), 5000)
  expect_s3_class(g, "igraph")
  edges <- igraph::as_edgelist(g)
  expect_setequal(paste(edges[, 1], edges[, 2]),
                  c("raw t", "raw b", "t tb", "b tb", "lost orphan"))
  layout <- igraph::layout_with_sugiyama(g)$layout
  rownames(layout) <- igraph::V(g)$name
  expect_true(all(layout[edges[, 1], 2] > layout[edges[, 2], 2]))
})

# ---- Several processes ------------------------------------------------------
# Child processes run Rscript with the library where this process found
# Tolvane, so they need it installed: R CMD check installs it; under
# load_all() (test_local) these tests are skipped. Paths reach the children
# inside an RDS file, never through a command line. TOLVANE_STRESS=1 runs
# the long version (200 kills instead of 10): tools/stress.sh.

installed_library <- function() {
  pkg <- system.file(package = "Tolvane")
  if (!nzchar(pkg) || !file.exists(file.path(pkg, "Meta", "package.rds"))) {
    skip("child processes need Tolvane installed; here it is loaded from its sources")
  }
  skip_on_os("windows")
  dirname(pkg)
}

child_script <- c(
  "job <- readRDS(commandArgs(TRUE)[[1]])",
  ".libPaths(c(job$lib, .libPaths()))",
  "suppressPackageStartupMessages(library(Tolvane))",
  "job$register_box()",
  "note <- function(text, file) {",
  "  writeLines(text, paste0(file, '.tmp'))",
  "  file.rename(paste0(file, '.tmp'), file)",
  "}",
  "note(as.character(Sys.getpid()), job$pid_file)",
  "res <- tryCatch({ job$fun(job$args); 'ok' },",
  "  error = function(e) paste('error:', conditionMessage(e)))",
  "note(res, job$done_file)"
)

# Starts fun(args) in a new R process and returns where it reports its pid
# and its result.
start_child <- function(fun, args, lib) {
  dir <- tempfile("child")
  dir.create(dir)
  environment(fun) <- globalenv()
  box <- register_box
  environment(box) <- globalenv()
  job <- list(fun = fun, args = args, lib = lib, register_box = box,
              pid_file = file.path(dir, "pid"), done_file = file.path(dir, "done"))
  saveRDS(job, file.path(dir, "job.rds"))
  writeLines(child_script, file.path(dir, "child.R"))
  system2(file.path(R.home("bin"), "Rscript"),
          c("--vanilla", shQuote(file.path(dir, "child.R")),
            shQuote(file.path(dir, "job.rds"))),
          stdout = file.path(dir, "out"), stderr = file.path(dir, "err"),
          wait = FALSE)
  job[c("pid_file", "done_file")]
}

# Waits until every one of files exists; fails after timeout seconds.
wait_for <- function(files, timeout = 120) {
  deadline <- Sys.time() + timeout
  while (!all(file.exists(files))) {
    if (Sys.time() > deadline) {
      errs <- file.path(dirname(files[!file.exists(files)]), "err")
      fail(paste(c("child processes did not finish:",
                   unlist(lapply(errs[file.exists(errs)], readLines))), collapse = "\n"))
      return(FALSE)
    }
    Sys.sleep(0.02)
  }
  TRUE
}

child_results <- function(jobs) {
  vapply(jobs, function(j) readLines(j$done_file)[[1]], "")
}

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

test_that("a catalog prints one line per dataset and lists its problems", {
  x <- pbmc_seurat()
  dir <- new_project()
  folvex(x) <- build_folvex("pbmc")
  x <- log_step(x, "load")
  x <- save_dataset(x, file.path(dir, "pbmc.rds"))
  writeLines("junk", file.path(dir, "bad.folvex.rds"))
  catalog <- folvex_catalog(dir)
  expect_s3_class(catalog, "data.frame")
  out <- capture.output(print(catalog))
  expect_match(out[1], "^Catalog of 2 saved datasets in ")
  expect_true(any(grepl("^ pbmc +- +0 +yes +load +80 +230", out)))
  expect_true(any(grepl("bad.folvex.rds: the sidecar is not a complete RDS file", out,
                        fixed = TRUE)))
  # a selection of columns prints as a plain data frame
  expect_identical(capture.output(print(catalog[, c("object_id", "problem")])),
                   capture.output(print(as.data.frame(catalog)[, c("object_id", "problem")])))
})

test_that("check_lineage reports a saved record without an object_id", {
  x <- pbmc_seurat()
  dir <- new_project()
  folvex(x) <- build_folvex("pbmc")
  x <- save_dataset(x, file.path(dir, "pbmc.rds"))
  # a sidecar written by other means than save_dataset(), with no id
  side <- readRDS(sidecar_path(file.path(dir, "pbmc.rds")))
  side$record$object_id <- NA_character_
  saveRDS(side, sidecar_path(file.path(dir, "pbmc.rds")))
  problems <- check_lineage(folvex_catalog(dir))
  expect_identical(problems$kind, "no object_id")
})
