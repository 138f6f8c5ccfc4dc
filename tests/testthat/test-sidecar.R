# The sidecar's format: every version read in the version-2 shape, and what
# makes one unusable.

test_that("a version-1 sidecar still reads, in the version-2 shape", {
  x <- dataset_sce()
  dir <- new_project()
  path <- file.path(dir, "old.rds")
  x <- save_dataset(x, path)
  side <- readRDS(sidecar_path(path))
  saveRDS(list(format = "tolvane-sidecar", version = 1L, record = side$record,
               log = side$log, data_file = "old.rds", data_size = side$data_size),
          sidecar_path(path))
  content <- Tolvane:::read_sidecar(sidecar_path(path))
  expect_identical(content[c("data_format", "data_class", "time_zone", "utc_offset")],
                   list(data_format = "rds", data_class = NA_character_,
                        time_zone = NA_character_, utc_offset = NA_character_))
  expect_identical(names(content), names(side))
  expect_identical(folvex(read_dataset(path)), folvex(x))
  # an update writes it back as version 3, its data's checksum unknown
  update_folvex(path, function(r) { r$notes <- "updated"; r })
  expect_identical(readRDS(sidecar_path(path))$version, 3L)
  expect_identical(readRDS(sidecar_path(path))$data_checksum, NA_character_)
  expect_identical(read_folvex(path)$notes, "updated")
})

test_that("a sidecar with a broken part is named as such", {
  x <- save_dataset(dataset_sce(), file.path(new_project(), "p.rds"))
  good <- readRDS(sidecar_path(folvex(x)$rds_self))
  expect_null(Tolvane:::sidecar_problem(good))
  broken <- function(part, value) {
    content <- good
    content[part] <- list(value)
    content
  }
  cases <- list(
    list(broken("format", "other"), "the file is not a Tolvane sidecar"),
    list(broken("version", 4L), "has version 4, which this version of Tolvane cannot read"),
    list(broken("record", list(a = 1)), "the sidecar's record is not a folvex record"),
    list(broken("log", "none"), "the sidecar's log is not a list of entries"),
    list(broken("data_file", NA_character_), "the sidecar does not name its data file"),
    list(broken("data_file", "../other/p.rds"), "`data_file` is not a file name in its directory: \"../other/p.rds\""),
    list(broken("data_file", ".."), "`data_file` is not a file name in its directory"),
    list(broken("data_size", "big"), "`data_size` is not a size in bytes: it is a character"),
    list(broken("data_size", -1), "`data_size` is not a size in bytes"),
    list(broken("data_format", "h5ad"), "names the data format \"h5ad\", which this version of Tolvane cannot read \\(it reads \"rds\" and \"qs2\"\\)"),
    list(broken("data_class", 1L), "`data_class` is not a single string: it is an integer"),
    list(broken("time_zone", NULL), "`time_zone` is not a single string: it is NULL"),
    list(broken("utc_offset", c("+0100", "+0200")), "`utc_offset` is not a single string"),
    list(broken("data_checksum", 1), "`data_checksum` is not a single string"),
    list(broken("data_checksum", "abc"), "`data_checksum` is not an xxhash64")
  )
  for (case in cases) expect_match(Tolvane:::sidecar_problem(case[[1]]), case[[2]])
})
