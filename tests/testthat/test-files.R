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
