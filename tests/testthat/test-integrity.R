# Nothing damaged is trusted: every file the package reads is checked before
# it is unserialized, a sidecar that cannot be opened leaves no connection
# open, and the readers and the catalog agree on what is sound.

test_that("a damaged file of any kind is an error or rebuilt, never a crash or other values", {
  lib <- installed_library()
  stress <- identical(Sys.getenv("TOLVANE_STRESS"), "1")
  n <- if (stress) as.integer(Sys.getenv("TOLVANE_FLIPS", "1000")) else 40L
  kinds <- flip_fixtures()
  seeds <- seq_along(kinds) + if (stress) as.integer(Sys.time()) %% 100000L else 0L
  counts <- list()
  for (k in seq_along(kinds)) {
    args <- kinds[[k]]
    args$cases <- flip_cases(n, file.size(args$file), seeds[[k]])
    counts[[names(kinds)[k]]] <- run_flips(args, lib)
  }
  counts <- do.call(rbind, counts)
  if (stress || sum(counts[, c("crash", "wrong", "unclassed")])) {
    cat("seeds:", seeds, "\n")
    print(counts)
  }
  expect_identical(sum(counts[, "crash"]), 0L)
  expect_identical(sum(counts[, "wrong"]), 0L)
  expect_identical(sum(counts[, "unclassed"]), 0L)
  # every case was run, and most damages were seen as such
  expect_true(all(rowSums(counts) == n))
  expect_true(all(counts[, "error"] + counts[, "rebuilt"] >= n / 2))
  expect_identical(counts["index", "error"], 0L)
})

test_that("a sidecar that cannot be opened is a problem row, and leaves no connection open", {
  dir <- new_project()
  save_dataset(box(build_folvex("good"), 1:10), file.path(dir, "good.rds"))
  dir.create(file.path(dir, "dir.folvex.rds"))
  file.symlink(file.path(dir, "nowhere.folvex.rds"), file.path(dir, "dangling.folvex.rds"))
  writeBin(as.raw(1:100), file.path(dir, "locked.folvex.rds"))
  Sys.chmod(file.path(dir, "locked.folvex.rds"), "000")
  as_root <- identical(unname(Sys.info()[["effective_user"]]), "root")
  before <- nrow(showConnections(all = TRUE))
  for (i in seq_len(500)) cat <- folvex_catalog(dir, index = i %% 2L == 0L)
  # one deleted between the listing and its reading
  gone <- file.path(dir, "gone.folvex.rds")
  for (i in seq_len(500)) read <- Tolvane:::read_sidecar_files(gone)
  for (bad in c("dir", "dangling", "locked")) {
    for (i in seq_len(50)) try(read_folvex(file.path(dir, paste0(bad, ".folvex.rds"))), silent = TRUE)
  }
  expect_identical(nrow(showConnections(all = TRUE)), before)
  expect_identical(read$problem, "the sidecar does not exist")
  problem <- stats::setNames(cat$problem, basename(cat$sidecar))
  expect_match(problem[["dir.folvex.rds"]], "it is a directory")
  expect_match(problem[["dangling.folvex.rds"]], "is a symbolic link to .*nowhere.folvex.rds.*, which does not exist")
  expect_match(problem[["locked.folvex.rds"]],
               if (as_root) "not a complete RDS file" else "cannot be read \\(no read permission\\)")
  expect_identical(problem[["good.folvex.rds"]], NA_character_)
})

test_that("the readers refuse what the catalog reports, and the catalog reports what they refuse", {
  dir <- new_project()
  make <- function(id) save_dataset(box(build_folvex(id), 1:10), file.path(dir, paste0(id, ".rds")))
  rewrite <- function(id, change) {
    path <- sidecar_path(file.path(dir, paste0(id, ".rds")))
    Tolvane:::write_sidecar_atomic(path, change(readRDS(path)))
  }
  swap <- function(a, b) {
    pa <- file.path(dir, paste0(a, ".folvex.rds"))
    pb <- file.path(dir, paste0(b, ".folvex.rds"))
    tmp <- file.path(dir, "swap")
    file.rename(pa, tmp)
    file.rename(pb, pa)
    file.rename(tmp, pb)
  }
  cases <- list(
    sound = list(change = function() NULL, says = NA),
    csv = list(change = function() rewrite("csv", function(s) within(s, data_format <- "csv")),
               says = "names the data format \"csv\""),
    numeric_class = list(change = function() rewrite("numeric_class", function(s) within(s, data_class <- 1)),
                         says = "`data_class` is not a single string"),
    swapped = list(change = function() swap("swapped", "other"),
                   says = "names the data file \"other.rds\", whose sidecar is \"other.folvex.rds\""),
    unpaired_children = list(change = function() rewrite("unpaired_children", function(s) {
      s$record$children <- c("c1", "c2")
      s
    }), says = "record is malformed \\(`rds_children`"),
    entry_without_time = list(change = function() rewrite("entry_without_time", function(s) {
      s$log <- list(list(step = "qc"))
      s
    }), says = "log is malformed \\(entry 1 `time`: is missing")
  )
  for (name in names(cases)) make(name)
  make("other")
  for (case in cases) case$change()
  cat <- folvex_catalog(dir, index = FALSE)
  problem <- stats::setNames(cat$problem, sub("\\.folvex\\.rds$", "", basename(cat$sidecar)))
  for (name in names(cases)) {
    path <- file.path(dir, paste0(name, ".rds"))
    if (is.na(cases[[name]]$says)) {
      expect_identical(problem[[name]], NA_character_)
      expect_identical(read_folvex(path)$object_id, name)
      next
    }
    expect_match(problem[[name]], cases[[name]]$says, label = name)
    expect_error(read_folvex(path), cases[[name]]$says, class = "tolvane_error_sidecar",
                 label = name)
    expect_error(read_dataset(path), class = "tolvane_error_sidecar", label = name)
  }
  # an update mends a record that the readers refuse
  update_folvex(file.path(dir, "unpaired_children.rds"), function(r) {
    r$rds_children <- c("c1.rds", "c2.rds")
    r
  })
  expect_identical(read_folvex(file.path(dir, "unpaired_children.rds"))$children, c("c1", "c2"))
})

test_that("a data file of another save is refused by the readers and reported by the catalog", {
  # two projects, so that both records hold the location "a.rds"
  dir <- new_project()
  dir.create(file.path(dir, ".tolvane"))
  path <- file.path(dir, "a.rds")
  x <- box(build_folvex("a"), as.double(1:1000))
  save_dataset(x, path, compress = FALSE)
  Sys.setFileTime(list.files(dir, full.names = TRUE), Sys.time() - 3600)
  expect_identical(folvex_catalog(dir)$problem, NA_character_)
  # a re-save of the same size stopped between its two renames: its data
  # file is in place, the sidecar is the earlier save's
  later <- new_project()
  dir.create(file.path(later, ".tolvane"))
  x$values <- as.double(1000:1)
  save_dataset(x, file.path(later, "a.rds"), compress = FALSE)
  expect_identical(file.size(file.path(later, "a.rds")), file.size(path))
  Sys.sleep(0.05)
  file.copy(file.path(later, "a.rds"), path, overwrite = TRUE)
  expect_error(read_dataset(path), paste0(
    "the data file .*a.rds.* \\(written .*\\) is not the one saved with its sidecar .*a.folvex.rds.* ",
    "\\(the save of .*\\): its checksum is .* It is the data of a later save that stopped before it wrote its sidecar"),
    class = "tolvane_error_sidecar")
  # the warm index sees that the data file changed; a full scan hashes all
  for (index in c(TRUE, FALSE)) {
    cat <- folvex_catalog(dir, index = index)
    expect_match(cat$problem, "the data file \"a.rds\" is not the one saved with this sidecar: its checksum is",
                 label = paste("index", index))
    expect_identical(check_lineage(cat)$kind, "sidecar problem")
  }
  # saving again mends it
  save_dataset(x, path, compress = FALSE)
  expect_identical(read_dataset(path)$values, as.double(1000:1))
  expect_identical(folvex_catalog(dir)$problem, NA_character_)
})

test_that("the index sees directories renamed into each other's place", {
  dir <- new_project()
  for (d in c("A", "B")) {
    dir.create(file.path(dir, d))
    save_dataset(box(build_folvex(tolower(strrep(d, 2))), 1:10), file.path(dir, d, "s.rds"))
  }
  files <- list.files(dir, recursive = TRUE, full.names = TRUE)
  Sys.setFileTime(files, Sys.time() - 3600)
  expect_identical(folvex_catalog(dir)$object_id, c("aa", "bb"))
  file.rename(file.path(dir, "A"), file.path(dir, "C"))
  file.rename(file.path(dir, "B"), file.path(dir, "A"))
  file.rename(file.path(dir, "C"), file.path(dir, "B"))
  # as if the two sidecars had the same size and times: only the identity of
  # their directories tells them apart
  index_file <- file.path(dir, ".tolvane", "index.rds")
  index <- readRDS(index_file)
  info <- file.info(file.path(dir, index$path))
  index$size <- as.double(info$size)
  index$mtime <- unclass(info$mtime)
  index$ctime <- unclass(info$ctime)
  write_index(index, index_file)
  cat <- folvex_catalog(dir)
  expect_identical(cat$object_id, c("bb", "aa"))
  expect_identical(cat, folvex_catalog(dir, index = FALSE))
})

test_that("invalid UTF-8 and a project id that cannot be written are named as such", {
  # one line that does not start as JSON does: taken for a path before
  for (bad in c("caf\xe9", "record \xff\xfe")) {
    expect_error(provenance_from_json(bad), "the text is not valid UTF-8",
                 class = "tolvane_error_json")
  }
  dir <- new_project()
  with_package_binding("bytes_writer", function(bytes) function(tmp) {
    file.create(tmp)
    function(tmp) Tolvane:::size_problem(tmp, length(bytes))
  }, expect_error(project_id(dir), paste0(
    "cannot write the project's id into .*: .*bytes were written but the ",
    "file holds 0 bytes \\(is the disk full\\?\\)"), class = "tolvane_error_file"))
  expect_identical(project_id(dir, create = FALSE), NA_character_)
  # the id is checked: a damaged one is never taken for another project's
  id <- project_id(dir)
  file <- file.path(dir, ".tolvane", "project-id")
  lines <- readLines(file)
  expect_match(lines[[2]], "^xxhash64 [0-9a-f]{16}$")
  writeLines(c(sub("^.", if (startsWith(id, "a")) "b" else "a", id), lines[[2]]), file)
  expect_error(project_id(dir), "does not hold a project id.*its checksum does not match",
               class = "tolvane_error_file")
  # an id file of an earlier version (the id alone) still reads
  writeLines(id, file)
  expect_identical(project_id(dir), id)
})
