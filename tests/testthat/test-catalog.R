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
      t$rds_children <- rep(NA_character_, 2)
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

test_that("a catalog is written as JSON Lines, one document per good dataset", {
  skip_if_not_installed("SingleCellExperiment")
  dir <- local_dir()
  sce <- SingleCellExperiment::SingleCellExperiment(
    assays = list(counts = matrix(0, 2, 3)))
  for (id in c("a_m1", "b_m2")) {
    folvex(sce) <- build_folvex(id, notes = utf8_text)
    processing_log(sce) <- list(entry(list(k = 1L)))
    save_dataset(sce, file.path(dir, paste0(id, ".rds")))
  }
  writeLines("not an RDS file", file.path(dir, "broken.folvex.rds"))
  catalog <- folvex_catalog(dir)
  out <- file.path(dir, "catalog.jsonl")
  expect_warning(write_catalog_json(catalog, out), "Left out 1 dataset")
  lines <- readLines(out, encoding = "UTF-8")
  expect_length(lines, 2L)
  good <- catalog$sidecar[is.na(catalog$problem)]
  for (i in seq_along(lines)) {
    expect_identical(provenance_from_json(lines[[i]]),
                     list(record = read_folvex(good[[i]]),
                          log = read_processing_log(good[[i]])))
  }
  # A failure leaves the file as it was, and no temporary file behind.
  before <- readLines(out)
  gone <- catalog[is.na(catalog$problem), ]
  gone$sidecar[[1]] <- file.path(dir, "gone.folvex.rds")
  expect_error(write_catalog_json(gone, out))
  expect_identical(readLines(out), before)
  expect_identical(list.files(dir, pattern = "tmp", all.files = TRUE), character())
  write_catalog_json(catalog[0, ], out)
  expect_identical(readLines(out), character())
})

test_that("write_catalog_json() refuses what is not a catalog", {
  expect_error(write_catalog_json(data.frame(a = 1), tempfile()),
               "`catalog` must be a catalog of datasets")
  catalog <- data.frame(sidecar = character(), problem = character())
  expect_error(write_catalog_json(catalog, NA_character_), "`path` must be")
  expect_error(write_catalog_json(catalog, file.path(tempfile(), "x.jsonl")),
               "does not exist")
})

