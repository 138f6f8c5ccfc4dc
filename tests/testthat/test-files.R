# The checked writer of text files (the catalog's JSON Lines go through it).

test_that("lines of text are written whole, or not at all", {
  dir <- new_project()
  path <- file.path(dir, "export.jsonl")
  lines <- c("{\"id\":\"caf\u00e9\"}", "{\"id\":\"\u03b1\"}")
  Tolvane:::write_lines_atomic(lines, path)
  expect_identical(readLines(path, encoding = "UTF-8"), lines)
  expect_identical(all_files(dir), "export.jsonl")

  lib <- installed_library()
  skip_if(Sys.which("bash") == "", "needs bash for the file-size limit")
  before <- tools::md5sum(path)
  writer <- function(a) Tolvane:::write_lines_atomic(a$lines, a$path)
  # too long to fit under the limit: reached in the writes, or only at the
  # close of a file shorter than the connection's buffer
  for (n in c(40L, 4000L)) {
    long <- rep(strrep("x", 99), n)
    job <- start_child(writer, list(lines = long, path = path), lib, file_limit = 2)
    wait_for(job$done_file)
    expect_match(child_results(list(job)), "^error: <tolvane_error_file/.*left as it was")
    expect_identical(tools::md5sum(path), before)
    expect_identical(all_files(dir), "export.jsonl")
  }
})

test_that("a file that a full disk cut short is named as such by its check", {
  dir <- new_project()
  whole <- file.path(dir, "whole.rds")
  saveRDS(runif(100), whole)
  bytes <- readBin(whole, "raw", file.size(whole))
  cut <- function(n) {
    f <- tempfile(tmpdir = dir)
    writeBin(bytes[seq_len(n)], f)
    f
  }
  # a full disk leaves nothing, part of the header, or all but the end
  cases <- list(empty = 0L, header = 10L, most = length(bytes) - 4L)
  for (name in names(cases)) {
    problem <- Tolvane:::gzip_problem(cut(cases[[name]]), 800)
    expect_match(problem, "the compressed file is incomplete .*is the disk full\\?",
                 label = name)
  }
  expect_null(Tolvane:::gzip_problem(whole, 831))
  expect_match(Tolvane:::size_problem(cut(3L), 10), "10 bytes were written but the file holds 3 bytes")
})

test_that("an object holding closures and environments passes its read-back", {
  # read back, a closure or an environment is a new one with the same
  # content, which identical() alone would call another object
  dir <- local_dir()
  env <- new.env()
  assign("k", 3, envir = env)
  cases <- list(
    closure = list(f = local(function(x) x + k, envir = env)),
    environment = list(e = env),
    nested = list(params = list(model = list(fit = function(y) y, data = env)))
  )
  for (name in names(cases)) {
    path <- file.path(dir, paste0(name, ".rds"))
    write_rds_atomic(cases[[name]], path)
    expect_identical(serialize(readRDS(path), NULL), serialize(cases[[name]], NULL),
                     label = name)
  }
  # a log built by hand with a function among its params still saves
  skip_if_not_installed("SeuratObject")
  x <- SeuratObject::pbmc_small[, 1:3]
  folvex(x) <- build_folvex("fitted")
  processing_log(x) <- list(list(step = "fit", time = "2026-12-21 08:00:00",
                                 n_cells = 3L, n_genes = 230L,
                                 params = list(model = function(x) x)))
  path <- file.path(dir, "fitted.rds")
  save_dataset(x, path)
  expect_identical(read_processing_log(path)[[1]]$step, "fit")
})

test_that("a path is below a root only past a separator", {
  path_under <- Tolvane:::path_under
  cases <- list(
    list("/p/a/x.rds", "/p/a", "x.rds"),
    list("/p/a/x.rds", "/p/a/", "x.rds"),
    list("/p/a/sub/x.rds", "/p/a", "sub/x.rds"),
    # a sibling whose name starts with root's is not below it
    list("/p/ab/x.rds", "/p/a", NA_character_),
    list("/p/a", "/p/a", ""),
    list("/p/a", "/p/a/", ""),
    list("/q/x.rds", "/p/a", NA_character_),
    list(NA_character_, "/p/a", NA_character_),
    list("/x.rds", "/", "x.rds"))
  for (case in cases) {
    expect_identical(path_under(case[[1]], case[[2]]), case[[3]],
                     label = paste(case[[1]], "under", case[[2]]))
  }
  # one root for all paths, or one per path
  expect_identical(path_under(c("/p/a/x", "/p/ab/y", "/p/a"), "/p/a"), c("x", NA, ""))
  expect_identical(path_under(c("/p/a/x", "/q/y"), c("/p/a", "/q")), c("x", "y"))
})

test_that("bytes are written whole and checked, or the target is left as it was", {
  dir <- local_dir()
  target <- file.path(dir, "page.html")
  writeLines("old", target)
  bytes <- charToRaw(enc2utf8("<p>caf\u00e9</p>\n"))
  Tolvane:::write_bytes_atomic(bytes, target)
  expect_identical(readBin(target, "raw", 100L), bytes)

  # a temporary file damaged after its write: same size, other bytes
  damaged <- function(tmp) {
    check <- Tolvane:::bytes_writer(bytes, read_back = TRUE)(tmp)
    con <- file(tmp, "r+b")
    writeBin(as.raw(0x21), con)
    close(con)
    check
  }
  writeLines("old", target)
  expect_error(Tolvane:::write_atomic(target, damaged),
               "left as it was: the file read back is not what was written",
               class = "tolvane_error_file")
  expect_identical(readLines(target), "old")
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), "page.html")
})
