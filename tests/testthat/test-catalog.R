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
  x <- catalog_pbmc()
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
  expect_identical(cat$problem[gone],
                   "the sidecar names the data file \"gone.rds\", which is missing")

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
  odd$children <- NULL
  odd$children <- c("c1", "c2")
  odd$rds_children <- c("c1.rds", "c2.rds")
  log <- list(build_log_entry("load", 10, 20), build_log_entry("qc", 8, 20))
  write_sidecar("plain", plain, log)
  write_sidecar("merged", merged)
  write_sidecar("odd", odd, list(build_log_entry("x", NA, NA)))
  cat <- folvex_catalog(dir)
  expect_identical(cat$object_id, c("merged", "odd", "plain"))
  expect_identical(cat$species, c(NA, "rat", "mouse"))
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
  x <- catalog_pbmc()
  dir <- new_project()
  path <- file.path(dir, "pbmc.rds")
  save_dataset(x, path)
  saveRDS(1:10, path)
  cat <- folvex_catalog(dir)
  expect_match(cat$problem, "^the data file \"pbmc.rds\" is not the one saved with this sidecar \\(99 bytes, saved as [0-9]+\\)$")
})

test_that("an empty project has an empty catalog with every column", {
  cat <- folvex_catalog(new_project())
  expect_identical(nrow(cat), 0L)
  expect_true(all(c("sidecar", folvex_names, "parents", "data_exists",
                    "n_log_entries", "last_step", "problem") %in% names(cat)))
  expect_identical(nrow(check_lineage(cat)), 0L)
})

test_that("a listing follows no link back into a directory it has listed", {
  outside <- new_project("outside")
  db_save_record(outside, build_folvex("shared"), "shared.rds")
  # each case: links to make (path under the project -> target), and the
  # sidecars the catalog lists besides the project's own two
  cases <- list(
    up = list(links = c("sub/up" = ".."), more = character()),
    two_up = list(links = c("sub/up" = "..", "sub/deep/up2" = "../.."),
                  more = character()),
    each_other = list(links = c("sub/to_b" = "../b", "b/to_sub" = "../sub"),
                      more = character()),
    # above the project: it holds the project, so is not gone into
    ancestor = list(links = c("sub/above" = "../.."), more = character()),
    # a link into the project: its directory is listed at its own path
    inside = list(links = c("a_link" = "sub", "sub/deep/again" = "../../sub"),
                  more = character()),
    # a directory elsewhere is listed once, under the first link to it
    outside_twice = list(links = c("sub/o1" = outside, "sub/o2" = outside),
                         more = "sub/o1/shared.folvex.rds"),
    loop_outside = list(links = c("sub/o1" = outside, "ring" = "sub"),
                        more = "sub/o1/shared.folvex.rds")
  )
  for (case in names(cases)) {
    dir <- new_project("links")
    db_save_record(dir, build_folvex("top"), "top.rds")
    db_save_record(dir, build_folvex("low"), "sub/low.rds")
    dir.create(file.path(dir, "b"))
    dir.create(file.path(dir, "sub", "deep"))
    links <- cases[[case]]$links
    for (k in seq_along(links)) {
      expect_true(file.symlink(links[[k]], file.path(dir, names(links)[[k]])), label = case)
    }
    if (case == "loop_outside") file.symlink(dir, file.path(outside, "back"))
    for (index in c(TRUE, FALSE)) {
      cat <- folvex_catalog(dir, index = index)
      expected <- sort(c("sub/low.folvex.rds", "top.folvex.rds", cases[[case]]$more))
      expect_identical(sort(substring(cat$sidecar, nchar(cat$root) + 2L)), expected,
                       label = paste(case, index))
    }
    if (case == "loop_outside") unlink(file.path(outside, "back"))
  }
})

test_that("a directory or file whose name holds a backslash is listed as it is", {
  skip_on_os("windows")
  dir <- new_project()
  odd <- file.path(dir, "we\\ird")
  dir.create(odd)
  write_sidecar(odd, "ab", build_folvex("ab"))
  # a data file's name cannot hold one, but its sidecar is listed
  write_sidecar(dir, "c\\d", build_folvex("cd"))
  for (index in c(FALSE, TRUE)) {
    cat <- folvex_catalog(dir, index = index)
    expect_identical(cat$sidecar, file.path(dir, c("c\\d.folvex.rds", "we\\ird/ab.folvex.rds")))
    expect_identical(cat$object_id, c(NA, "ab"))
    expect_match(cat$problem[[1]], "not a file name in its directory")
  }
})

test_that("locations are stored relative to a marked project, and absolute outside one", {
  x <- catalog_pbmc()
  for (marked in c(TRUE, FALSE)) {
    dir <- new_project()
    dir.create(file.path(dir, "subsets"))
    # a project is marked by its .tolvane directory (the catalog makes one)
    if (marked) dir.create(file.path(dir, ".tolvane"))
    abs_dir <- normalizePath(dir)
    loc <- function(p) if (marked) p else file.path(abs_dir, p)
    old <- setwd(dir)
    parent <- x
    folvex(parent)$object_id <- "raw"
    parent <- save_dataset(parent, "raw.rds")
    sub <- parent[, 1:20]
    folvex(sub) <- derive_folvex(folvex(parent), "t_cells")
    # the save registers the subset in its saved parent
    sub <- save_dataset(sub, "subsets/t.rds")
    setwd(old)
    expect_identical(read_folvex(file.path(dir, "raw.rds"))$rds_children,
                     loc("subsets/t.rds"))
    expect_identical(read_folvex(file.path(dir, "subsets/t.rds"))$rds_parent,
                     loc("raw.rds"))
    problems <- check_lineage(folvex_catalog(dir))
    expect_identical(nrow(problems), 0L, label = paste("marked:", marked))
    # the project moves: relative locations follow it, absolute ones do not
    moved <- paste0(dir, "-moved")
    file.rename(dir, moved)
    problems <- suppressMessages(check_lineage(folvex_catalog(moved)))
    if (marked) {
      expect_identical(nrow(problems), 0L)
    } else {
      expect_setequal(paste(problems$object, sub(" does not exist$", "", problems$detail)),
                      c(paste("raw rds_self", encodeString(loc("raw.rds"), quote = "\"")),
                        paste("raw rds_children", encodeString(loc("subsets/t.rds"), quote = "\"")),
                        paste("t_cells rds_self", encodeString(loc("subsets/t.rds"), quote = "\"")),
                        paste("t_cells rds_parent", encodeString(loc("raw.rds"), quote = "\""))))
    }
    unlink(moved, recursive = TRUE)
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
    # one parent: the same length with another id, a shorter one, and NA
    single_parent_lineage = list(records = within(s, {
      t$lineage <- "other"
      b$lineage <- character()
    }), expect = c("t lineage mismatch", "b lineage mismatch", "tb lineage mismatch")),
    single_parent_na = list(records = within(s, t$lineage <- NA_character_),
                            expect = c("t lineage mismatch", "tb lineage mismatch")),
    merge_parent_missing = list(records = s[c("raw", "t", "tb")],
                                expect = c("raw child missing", "tb missing parent")),
    cycle = list(records = within(s, {
      raw$parent_id <- "tb"
      raw$lineage <- c("raw", "t", "b", "tb")
      tb$children <- "raw"
      tb$rds_children <- NA_character_
    }), expect = c(paste(c("t", "b"), "lineage mismatch"),
                   paste(c("raw", "t", "b", "tb"), "cycle"))),
    # a record without an id is followed by no link, and is named by its row
    without_ids = list(records = within(s, raw$object_id <- t$object_id <- NA_character_),
                       expect = c("row 1 no object_id", "row 2 no object_id",
                                  "b missing parent", "tb missing parent")),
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
  x <- catalog_pbmc()
  dir <- new_project()
  folvex(x) <- build_folvex("pbmc")
  x <- log_step(x, "load")
  x <- save_dataset(x, file.path(dir, "pbmc.rds"))
  writeLines("junk", file.path(dir, "bad.folvex.rds"))
  catalog <- folvex_catalog(dir)
  expect_s3_class(catalog, "data.frame")
  out <- capture.output(print(catalog))
  expect_match(out[1], "^Catalog of 2 saved datasets( in|$)")
  expect_true(any(grepl("^pbmc +pbmc.rds +Seurat|^pbmc +pbmc.rds +- ", out)))
  expect_true(any(grepl("bad.folvex.rds: the sidecar is not a complete RDS file", out,
                        fixed = TRUE)))
  expect_s3_class(check_lineage(catalog), "data.frame")
  # a selection of columns prints as a plain data frame
  expect_identical(capture.output(print(catalog[, c("object_id", "problem")])),
                   capture.output(print(as.data.frame(catalog)[, c("object_id", "problem")])))
})

test_that("check_lineage reports a saved record without an object_id", {
  x <- catalog_pbmc()
  dir <- new_project()
  folvex(x) <- build_folvex("pbmc")
  x <- save_dataset(x, file.path(dir, "pbmc.rds"))
  # a sidecar written by other means than save_dataset(), with no id
  side <- readRDS(sidecar_path(file.path(dir, "pbmc.rds")))
  side$record$object_id <- NA_character_
  Tolvane:::write_sidecar_atomic(sidecar_path(file.path(dir, "pbmc.rds")), side)
  # the readers refuse it, as update_folvex() would: a problem of its sidecar
  problems <- check_lineage(folvex_catalog(dir))
  expect_identical(problems$kind, "sidecar problem")
  expect_match(problems$detail, "the sidecar's record has no `object_id`")
  expect_error(read_folvex(file.path(dir, "pbmc.rds")), "has no `object_id`",
               class = "tolvane_error_sidecar")
})

test_that("a catalog is written as JSON Lines, one document per good dataset", {
  skip_if_not_installed("SingleCellExperiment")
  dir <- new_project()
  sce <- SingleCellExperiment::SingleCellExperiment(
    assays = list(counts = matrix(0, 2, 3)))
  for (id in c("a_m1", "b_m2")) {
    folvex(sce) <- build_folvex(id, notes = utf8_text)
    processing_log(sce) <- list(build_log_entry("qc", 3, 2, list(k = 1L)))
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
  # a sidecar gone since the catalog was made is left out, named
  gone <- catalog[is.na(catalog$problem), ]
  gone$sidecar[[1]] <- file.path(dir, "gone.folvex.rds")
  expect_warning(write_catalog_json(gone, out), "Left out 1 dataset: \"a_m1\" \\(the sidecar does not exist\\)")
  expect_length(readLines(out), 1L)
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


# ---- The column builder -----------------------------------------------------

test_that("the fast column builder agrees with the plain one on odd records", {
  rec <- function(id, ...) {
    r <- build_folvex(id)
    changes <- list(...)
    for (k in names(changes)) r[k] <- list(changes[[k]])
    r
  }
  side <- function(record, log = list(), ...) {
    c(list(format = "tolvane-sidecar", version = 2L, record = record,
           log = log, data_file = "d.rds", data_size = 3),
      list(data_format = "qs2", data_class = "Seurat", time_zone = NA_character_,
           utc_offset = "+0000"),
      list(...))
  }
  merged <- rec("m", lineage = c("a", "b"))
  merged$parent_ids <- c("a", "b")
  merged$rds_parents <- "a.rds"
  twice <- rec("twice", species = "rat")
  twice <- c(twice, list(species = "mouse"))
  dressed <- rec("dressed", lineage = c(first = "a"))
  cases <- list(
    plain = side(rec("p1", species = "mouse"),
                 list(build_log_entry("load", 10, 20), build_log_entry("qc", 8, 20))),
    empty_string = side(rec("c1", parent_id = character(0))),
    two_strings = side(rec("c2", parent_id = c("p", "q"), species = c("a", "b"))),
    number = side(rec("n", sex = 2L, age = 3.5)),
    logical_na = side(rec("l", notes = NA)),
    factor = side(rec("f", tissue = factor("lung"))),
    list_value = side(rec("lv", project = list("x"))),
    lineage_numbers = side(rec("ln", lineage = 1:2, children = NULL)),
    first_of_two = side(twice),
    named_vector = side(dressed),
    reversed = side(rev(rec("rev", species = "rat"))),
    merged = side(merged),
    merged_odd = side(within(rec("mo"), { parent_ids <- 1:2; rds_parents <- list("a") })),
    non_ascii = side(rec("caf\u00e9", notes = "\u03b1\u03b2")),
    odd_log = side(rec("log"), log = list(list(step = c("a", "b"), n_cells = 2.5, n_genes = -1))),
    log_not_entries = side(rec("log2"), log = list(1, "qc")),
    counts_large = side(rec("big"), log = list(build_log_entry("x", 2147483647, NA))),
    no_class = side(rec("nc"), data_class = NULL),
    bad_record = side(list(object_id = "x")),
    bad_format = list(format = "other"),
    newer = within(side(rec("new")), version <- 9L),
    not_a_list = 42,
    log_not_list = side(rec("nl"), log = "qc"),
    no_data_file = within(side(rec("nd")), data_file <- NA_character_)
  )
  versions <- 1:2
  if (!is.null(asNamespace("Tolvane")$sidecar_problem(side(rec("v2"))))) {
    # the sidecar reader of this tree reads version 1 only
    versions <- 1L
  }
  for (version in versions) {
    table <- lapply(cases, function(x) {
      if (!is.list(x) || version >= 2L || !identical(x$version, 2L)) return(x)
      x <- x[setdiff(names(x), c("data_format", "data_class", "time_zone", "utc_offset"))]
      x$version <- 1L
      x
    })
    # the builder takes what the one judge of sidecars made of each content
    ns <- asNamespace("Tolvane")
    problem <- vapply(table, function(x) ns$sidecar_problem(x) %||% NA_character_, "")
    judged <- Map(function(x, p) if (is.na(p)) ns$sidecar_shape(x), table, problem)
    fast <- ns$sidecar_rows(unname(judged), unname(problem))
    plain <- plain_rows(unname(table))
    for (k in names(plain$columns)) {
      if (k == "field_problem") next
      expect_identical(fast[[k]], plain$columns[[k]], label = paste(k, "version", version))
    }
    # the field problems name exactly the fields that are not of their kind
    for (i in seq_along(table)) {
      named <- regmatches(fast$field_problem[[i]],
                          gregexpr("(?<=^`|; `)[a-z_]+(?=`)", fast$field_problem[[i]], perl = TRUE))[[1]]
      expect_setequal(named, plain$noted[[i]])
    }
    expect_identical(fast$parent_id[names(table) == "two_strings"], NA_character_)
  }
})

test_that("a string field without exactly one string is NA in its own row, never another's", {
  dir <- new_project()
  write_sidecar(dir, "c1", within(build_folvex("c1"), parent_id <- character(0)))
  write_sidecar(dir, "c2", within(build_folvex("c2"), parent_id <- c("p", "q")))
  write_sidecar(dir, "c3", build_folvex("c3", parent_id = "r"), version = 1L)
  cat <- folvex_catalog(dir, index = FALSE)
  expect_identical(cat$parent_id, c(NA, NA, "r"))
  expect_identical(cat$parents, list(character(), character(), "r"))
  expect_match(cat$problem[1:2], "`parent_id` does not hold one string but a character vector of length [02]")
  expect_identical(cat$problem[3], NA_character_)
  expect_identical(cat$data_format, c("rds", "rds", "rds"))
  expect_identical(cat$data_class, c("SingleCellExperiment", "SingleCellExperiment", NA))
  expect_identical(names(cat)[match("data_file", names(cat)) + 1:2], c("data_format", "data_class"))
})

test_that("a renamed data file is named as the missing file its sidecar names", {
  x <- catalog_pbmc()
  dir <- new_project()
  save_dataset(x, file.path(dir, "old.rds"))
  file.rename(file.path(dir, "old.rds"), file.path(dir, "new.rds"))
  cat <- folvex_catalog(dir)
  expect_identical(cat$problem, "the sidecar names the data file \"old.rds\", which is missing")
  expect_false(cat$data_exists)
})

# ---- The index --------------------------------------------------------------

test_that("the indexed catalog is identical to a full scan after any change", {
  x <- catalog_pbmc()
  dir <- new_project()
  for (id in c("a", "b", "c")) {
    folvex(x) <- build_folvex(id)
    save_dataset(x, file.path(dir, paste0(id, ".rds")))
  }
  dir.create(file.path(dir, "sub"))
  sidecar <- function(id) sidecar_path(file.path(dir, paste0(id, ".rds")))
  age <- function(path, secs) Sys.setFileTime(path, Sys.time() - secs)
  settle <- function() {
    # every file older than the index's settling time, as on a real project
    for (f in list.files(dir, recursive = TRUE, full.names = TRUE)) age(f, 3600)
  }
  changes <- list(
    save_new = function() {
      folvex(x) <- build_folvex("d")
      save_dataset(x, file.path(dir, "sub", "d.rds"))
    },
    update = function() update_folvex(file.path(dir, "a.rds"), function(r) {
      r$notes <- "changed"
      r
    }),
    delete = function() unlink(c(sidecar("b"), file.path(dir, "b.rds"))),
    rename = function() {
      file.rename(sidecar("c"), file.path(dir, "sub", "c.folvex.rds"))
      file.rename(file.path(dir, "c.rds"), file.path(dir, "sub", "c.rds"))
    },
    # same size, and the old modification time put back by hand
    edit_same_size = function() {
      path <- file.path(dir, "sub", "d.folvex.rds")
      when <- file.mtime(path)
      side <- readRDS(path)
      side$record$species <- "hamster"
      saveRDS(side, path)
      Sys.setFileTime(path, when)
    },
    clock_forward = function() Sys.setFileTime(sidecar("a"), Sys.time() + 86400),
    clock_back = function() {
      path <- sidecar("a")
      side <- readRDS(path)
      side$record$tissue <- "liver"
      saveRDS(side, path)
      Sys.setFileTime(path, Sys.time() - 86400 * 365)
    },
    data_file_removed = function() unlink(file.path(dir, "a.rds")),
    corrupt_sidecar = function() writeBin(as.raw(1:20), sidecar("a"))
  )
  expect_identical(folvex_catalog(dir), folvex_catalog(dir, index = FALSE))
  for (name in names(changes)) {
    settle()
    folvex_catalog(dir)
    changes[[name]]()
    expect_identical(folvex_catalog(dir), folvex_catalog(dir, index = FALSE), label = name)
    # and again, now from the index that scan wrote
    expect_identical(folvex_catalog(dir), folvex_catalog(dir, index = FALSE), label = name)
  }
  expect_true(file.exists(file.path(dir, ".tolvane", "index.rds")))

  # the project moves: its index names the old place, and is rebuilt
  moved <- paste0(dir, "-moved")
  file.rename(dir, moved)
  expect_message(cat <- folvex_catalog(moved), "written for another directory")
  expect_identical(cat, folvex_catalog(moved, index = FALSE))
  expect_silent(folvex_catalog(moved))
})

test_that("a scan after a settled one sees every change that keeps the index file as it was", {
  x <- catalog_pbmc()
  dir <- new_project()
  dir.create(file.path(dir, "sub"))
  for (id in c("a", "b", "c")) {
    folvex(x) <- build_folvex(id)
    save_dataset(x, file.path(dir, if (id == "c") "sub" else ".", paste0(id, ".rds")))
  }
  data <- function(id) file.path(dir, if (id == "c") "sub" else ".", paste0(id, ".rds"))
  index_file <- file.path(dir, ".tolvane", "index.rds")
  # the changes that follow a scan at once, as if every file had settled
  changes <- list(
    nothing = function() NULL,
    data_file_deleted = function() unlink(data("a")),
    data_file_back = function() {
      folvex(x) <- build_folvex("a")
      save_dataset(x, data("a"))
    },
    data_file_rewritten = function() saveRDS(1:10, data("b")),
    data_file_same_size = function() {
      bytes <- readBin(data("c"), "raw", file.size(data("c")))
      bytes[length(bytes)] <- xor(bytes[length(bytes)], as.raw(1))
      writeBin(bytes, data("c"))
    },
    sidecar_rewritten = function() update_folvex(data("a"), function(r) {
      r$notes <- "changed"
      r
    }),
    sidecar_deleted = function() unlink(sidecar_path(data("c"))),
    index_deleted = function() unlink(index_file)
  )
  with_binding(asNamespace("Tolvane"), "index_settle", -3600, {
    for (name in names(changes)) {
      folvex_catalog(dir)
      changes[[name]]()
      expect_identical(folvex_catalog(dir), folvex_catalog(dir, index = FALSE), label = name)
      expect_identical(folvex_catalog(dir), folvex_catalog(dir, index = FALSE), label = name)
    }
  })
  cat <- folvex_catalog(dir)
  expect_identical(cat$notes[cat$object_id == "a"], "changed")
  expect_match(cat$problem[cat$object_id == "b"], "not the one saved with this sidecar \\(")
})

test_that("a scan after a settled one sees a directory put where a missing data file was", {
  # sidecars of version 2 hold no checksum, so a catalog whose data file is
  # missing is one that a later scan may give again from memory
  cases <- list(
    directory = function(path) dir.create(path),
    link_to_directory = function(path) {
      file.symlink(file.path(dirname(path), "elsewhere"), path)
    }
  )
  with_package_binding("index_settle", -3600, {
    for (name in names(cases)) {
      dir <- new_project()
      dir.create(file.path(dir, "elsewhere"))
      write_sidecar(dir, name, build_folvex(name))
      data <- file.path(dir, paste0(name, ".rds"))
      unlink(data)
      folvex_catalog(dir)
      expect_false(folvex_catalog(dir)$data_exists[[match(name, folvex_catalog(dir)$object_id)]])
      cases[[name]](data)
      cat <- folvex_catalog(dir)
      expect_identical(cat, folvex_catalog(dir, index = FALSE), label = name)
      expect_true(cat$data_exists[[match(name, cat$object_id)]], label = name)
    }
  })
})

test_that("the index is read again when a change falls within the clock's granularity", {
  dir <- new_project()
  path <- write_sidecar(dir, "a", build_folvex("a", species = "rat"))
  folvex_catalog(dir)
  side <- readRDS(path)
  side$record$species <- "cat"
  saveRDS(side, path)
  # as if the change had come within the same clock tick: the index holds the
  # keys of the file as it is now, but it was too fresh to be trusted
  index_file <- file.path(dir, ".tolvane", "index.rds")
  index <- readRDS(index_file)
  info <- file.info(path)
  index$size <- as.double(info$size)
  index$mtime <- unclass(info$mtime)
  index$ctime <- unclass(info$ctime)
  write_index(index, index_file)
  expect_identical(folvex_catalog(dir)$species, "cat")
})

test_that("an index that is corrupt, of another version or from another tree is never trusted", {
  dir <- new_project()
  write_sidecar(dir, "a", build_folvex("a"))
  other <- new_project()
  write_sidecar(other, "z", build_folvex("z"))
  folvex_catalog(other)
  index_file <- file.path(dir, ".tolvane", "index.rds")
  folvex_catalog(dir)
  good <- readRDS(index_file)
  cases <- list(
    garbage = list(write = function() writeBin(as.raw(0:50), index_file),
                   says = "the index has no checksum"),
    empty = list(write = function() file.create(index_file), says = "the index is empty"),
    # an index of the version before, which had no checksum
    unchecked = list(write = function() saveRDS(good, index_file, compress = FALSE),
                     says = "the index has no checksum"),
    damaged = list(write = function() {
      bytes <- readBin(index_file, "raw", file.size(index_file))
      bytes[100] <- xor(bytes[100], as.raw(1))
      writeBin(bytes, index_file)
    }, says = "the index is damaged \\(its checksum does not match"),
    not_an_index = list(write = function() write_index(list(a = 1), index_file),
                        says = "not a catalog index"),
    other_version = list(write = function() write_index(within(good, version <- 99L), index_file),
                         says = "another version"),
    other_package_version = list(write = function() write_index(within(good, tolvane <- "0.0.1"), index_file),
                                 says = "another version"),
    other_tree = list(write = function() file.copy(file.path(other, ".tolvane", "index.rds"),
                                                   index_file, overwrite = TRUE),
                      says = "written for another directory"),
    short_column = list(write = function() {
      bad <- good
      bad$rows$object_id <- character()
      write_index(bad, index_file)
    }, says = "not laid out"),
    wrong_type = list(write = function() {
      bad <- good
      bad$rows$lineage <- list(1)
      write_index(bad, index_file)
    }, says = "not laid out")
  )
  full <- folvex_catalog(dir, index = FALSE)
  for (name in names(cases)) {
    cases[[name]]$write()
    expect_message(got <- folvex_catalog(dir), cases[[name]]$says, label = name)
    expect_identical(got, full, label = name)
    expect_identical(readRDS(index_file)$root, full$root[[1]], label = name)
  }
  # the index leaves the other files of .tolvane/ alone
  writeLines("0d3f-lab-project", file.path(dir, ".tolvane", "project-id"))
  unlink(index_file)
  folvex_catalog(dir)
  expect_identical(readLines(file.path(dir, ".tolvane", "project-id")), "0d3f-lab-project")
  expect_false("project-id" %in% basename(folvex_catalog(dir)$sidecar))
})

test_that("a read-only project still gets its catalog, without an index", {
  skip_on_os("windows")
  skip_if(identical(unname(Sys.info()[["effective_user"]]), "root"), "root can write anywhere")
  dir <- new_project()
  write_sidecar(dir, "a", build_folvex("a"))
  Sys.chmod(dir, "555")
  on.exit(Sys.chmod(dir, "755"), add = TRUE)
  expect_silent(cat <- folvex_catalog(dir))
  expect_identical(cat$object_id, "a")
  expect_false(dir.exists(file.path(dir, ".tolvane")))
})

test_that("processes scanning at once each get the full catalog and leave a sound index", {
  lib <- installed_library()
  dir <- new_project()
  for (i in 1:40) write_sidecar(dir, sprintf("d%02d", i), build_folvex(sprintf("d%02d", i)))
  scanner <- function(args) {
    while (!file.exists(args$go)) Sys.sleep(0.01)
    for (k in 1:15) {
      cat <- folvex_catalog(args$dir)
      if (nrow(cat) != 40L || any(!is.na(cat$problem))) stop("a scan went wrong")
      # each scan finds changed keys, and so writes the index again
      Sys.setFileTime(cat$sidecar[[k]], Sys.time() - k)
    }
  }
  go <- file.path(dir, "..", paste0(basename(dir), "-go"))
  jobs <- lapply(1:4, function(i) start_child(scanner, list(dir = dir, go = go), lib))
  wait_for(vapply(jobs, `[[`, "", "pid_file"))
  file.create(go)
  wait_for(vapply(jobs, `[[`, "", "done_file"))
  expect_identical(child_results(jobs), rep("ok", 4))
  expect_silent(cat <- folvex_catalog(dir))
  expect_identical(cat, folvex_catalog(dir, index = FALSE))
  expect_identical(list.files(file.path(dir, ".tolvane"), all.files = TRUE, no.. = TRUE), "index.rds")
})

# ---- Printing ---------------------------------------------------------------

test_that("catalog and lineage prints fit the width and never split off the names", {
  long <- strrep("cd8_t_cells_", 17)
  log <- list(build_log_entry("load", 80, 230), build_log_entry("cluster", 75, 200))
  make <- list(
    empty = function(dir) NULL,
    one = function(dir) {
      write_sidecar(dir, "pbmc_small", build_folvex("pbmc_small", "pbmc_small.rds"), log,
                    class = "Seurat")
    },
    problems = function(dir) {
      write_sidecar(dir, "raw", build_folvex("raw", "raw.rds"), log)
      write_sidecar(dir, "t_cells", derive_folvex(build_folvex("raw"), "t_cells", "t_cells.rds"),
                    data = FALSE, class = "Seurat")
      write_sidecar(dir, "old", build_folvex("old", "old.rds"), version = 1L)
      writeLines("junk", file.path(dir, "broken.folvex.rds"))
    },
    long_names = function(dir) {
      a <- build_folvex(paste0("a_", substr(long, 1, 198)), "a.rds")
      write_sidecar(dir, substr(long, 1, 120), a, log)
      write_sidecar(dir, "b", derive_folvex(a, paste0("b_", substr(long, 1, 198)), "b.rds"))
    },
    non_ascii = function(dir) {
      write_sidecar(dir, "caf\u00e9", build_folvex("caf\u00e9_\u03b1\u03b2", "caf\u00e9.rds",
                                                   notes = "\u4e2d\u6587"), log, class = "Seurat")
    },
    # ids wider than their column, narrower than the line: each on a line
    # of its own, whole
    wide_ids = function(dir) {
      for (id in c("a_fairly_long_dataset_name_one", "a_fairly_long_dataset_name_two", "short")) {
        write_sidecar(dir, id, build_folvex(id, paste0(id, ".rds")), log)
      }
    }
  )
  for (name in names(make)) {
    dir <- new_project()
    make[[name]](dir)
    cat <- at_root(folvex_catalog(dir))
    problems <- check_lineage(cat)
    for (width in c(80L, 120L)) {
      local_reproducible_output(width = width)
      shown <- c(capture.output(print(cat)), capture.output(print(problems)))
      expect_true(all(nchar(shown, type = "width") <= width), label = paste(name, width))
      expect_snapshot(print(cat), variant = paste0("width-", width))
      expect_snapshot(print(problems), variant = paste0("width-", width))
    }
    # every dataset's name is shown whole (and short data files and
    # classes): on one line when it fits the width, else broken only after
    # its separators
    for (width in c(80L, 120L)) {
      local_reproducible_output(width = width)
      lines <- capture.output(print(cat))
      joined <- paste(trimws(lines), collapse = "")
      ids <- as.character(ifelse(is.na(cat$object_id), basename(cat$sidecar), cat$object_id))
      # a file name or class wider than its column wraps within it
      others <- c(basename(cat$data_file[!is.na(cat$data_file)]),
                  cat$data_class[!is.na(cat$data_class)])
      shown <- c(ids, others[nchar(others, type = "width") <= 20L])
      for (s in shown) {
        whole <- nchar(s, type = "width") <= width
        found <- if (whole) any(grepl(s, lines, fixed = TRUE)) else grepl(s, joined, fixed = TRUE)
        expect_true(found, label = paste(name, width, s))
      }
      # a line of an id too wide for the whole line ends after a separator
      cut <- lines[nchar(lines) > 0 & vapply(lines, function(l) {
        any(startsWith(ids, trimws(l))) && !any(ids == trimws(l))
      }, NA)]
      expect_true(all(grepl("[_./-]$", cut)), label = paste(name, width))
    }
  }
  # a selection of columns, or a frame without the check's columns, prints
  # as the data frame it is
  expect_identical(capture.output(print(problems[, "kind", drop = FALSE])),
                   capture.output(print(as.data.frame(problems)[, "kind", drop = FALSE])))
})

# ---- JSON Lines -------------------------------------------------------------

test_that("the export names what it leaves out, keeps datasets with a missing data file, and resolves against root", {
  # version-1 sidecars, which every reader of sidecars reads
  dir <- new_project()
  write_sidecar(dir, "kept", build_folvex("kept"), list(build_log_entry("qc", 5, 6)), version = 1L)
  write_sidecar(dir, "no_data", build_folvex("no_data"), data = FALSE, version = 1L)
  odd <- build_folvex("odd_extra")
  odd$batch <- 3
  write_sidecar(dir, "odd", odd, version = 1L)
  writeLines("junk", file.path(dir, "broken.folvex.rds"))
  catalog <- folvex_catalog(dir)
  out <- file.path(new_project(), "all.jsonl")
  # from another working directory: the paths resolve against the catalog's root
  relative <- catalog
  relative$sidecar <- basename(relative$sidecar)
  old_wd <- setwd(tempdir())
  on.exit(setwd(old_wd), add = TRUE)
  expect_warning(write_catalog_json(relative, out), paste0(
    "Left out 2 datasets: \"broken.folvex.rds\" \\(the sidecar is not a complete RDS file.*\\); ",
    "\"odd_extra\" \\(the sidecar's record is malformed \\(`batch` must be"))
  docs <- lapply(readLines(out, encoding = "UTF-8"), provenance_from_json)
  expect_identical(vapply(docs, function(d) d$record$object_id, ""), c("kept", "no_data"))
  expect_identical(docs[[1]]$log, read_processing_log(file.path(dir, "kept.rds")))
})

test_that("each exported document pairs the record and log of one save while saves go on", {
  lib <- installed_library()
  dir <- new_project()
  path <- file.path(dir, "busy.rds")
  saver <- function(args) {
    for (k in seq_len(args$rounds)) {
      # the container whose accessors the child's script registers
      x <- structure(list(values = NULL, folvex = build_folvex("busy", notes = as.character(k)),
                          processing_log = list(build_log_entry(as.character(k), k, k))),
                     class = "tolvane_test_box")
      save_dataset(x, args$path)
      if (k == 1L) file.create(args$started)
    }
  }
  started <- file.path(dir, "..", paste0(basename(dir), "-started"))
  job <- start_child(saver, list(path = path, rounds = 400L, started = started), lib)
  wait_for(started)
  catalog <- folvex_catalog(dir)
  out <- file.path(new_project(), "busy.jsonl")
  for (i in 1:40) {
    suppressWarnings(write_catalog_json(catalog, out))
    doc <- provenance_from_json(readLines(out))
    expect_identical(doc$record$notes, doc$log[[1]]$step)
  }
  wait_for(job$done_file)
  expect_identical(child_results(list(job)), "ok")
})
