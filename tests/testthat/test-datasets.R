# ---- Saving and reading -----------------------------------------------------

test_that("a saved dataset reads back with its record and log, in either format", {
  for (kind in names(dataset_containers)) for (format in names(dataset_formats())) {
    label <- paste(kind, format)
    x <- dataset_containers[[kind]]()
    dir <- new_project()
    file <- paste0("pbmc", dataset_formats()[[format]])
    path <- file.path(dir, file)
    saved <- save_dataset(x, path)
    sidecar <- sidecar_path(path)
    expect_identical(folvex(saved)$rds_self, path, label = label)
    expect_identical(all_files(dir), sort(c(file, basename(sidecar),
                                            paste0(".", basename(sidecar), ".lock"))),
                     label = label)
    expect_identical(read_folvex(path), folvex(saved), label = label)
    expect_identical(read_folvex(sidecar), folvex(saved), label = label)
    expect_identical(read_processing_log(path), processing_log(x), label = label)
    back <- read_dataset(path)
    expect_s4_class(back, class(x))
    expect_identical(folvex(back), folvex(saved), label = label)
    expect_identical(dim(back), dim(x), label = label)
    expect_identical(folvex(read_dataset(sidecar)), folvex(saved), label = label)
    side <- readRDS(sidecar)
    expect_identical(names(side), c("format", "version", "record", "log",
      "data_file", "data_size", "data_format", "data_class", "time_zone",
      "utc_offset", "data_checksum", "data_time", "generation"), label = label)
    expect_identical(side$data_checksum, if (format == "qs2") {
      digest::digest(readBin(path, "raw", 24L), algo = "xxhash64", serialize = FALSE)
    } else {
      digest::digest(file = path, algo = "xxhash64")
    })
    expect_identical(side[c("format", "version", "data_file", "data_size",
                            "data_format", "data_class")],
                     list(format = "tolvane-sidecar", version = 3L,
                          data_file = file, data_size = file.size(path),
                          data_format = format, data_class = class(x)[1]),
                     label = label)
    expect_identical(side$utc_offset, format(Sys.time(), "%z"))
    expect_true(is.character(side$time_zone) && length(side$time_zone) == 1L)
    expect_lt(file.size(sidecar), 2000)
  }
  if ("qs2" %in% names(dataset_formats())) {
    path <- file.path(new_project(), "fast.qs2")
    save_dataset(dataset_sce(), path)
    expect_identical(readBin(path, "raw", 4), as.raw(c(0x0b, 0x0e, 0x0a, 0xc1)))
  }
})

test_that("the sidecar's name follows one rule", {
  cases <- c(
    "spleen_m12.rds" = "spleen_m12.folvex.rds",
    "dir/spleen_m12.RDS" = "dir/spleen_m12.folvex.rds",
    "/abs/x.y.rds" = "/abs/x.y.folvex.rds",
    "data.qs2" = "data.qs2.folvex.rds",
    "noext" = "noext.folvex.rds",
    "x.rds.bak" = "x.rds.bak.folvex.rds",
    "a.folvex.rds" = "a.folvex.rds"
  )
  expect_identical(vapply(names(cases), sidecar_path, ""), cases)
  expect_error(sidecar_path(NA_character_), "`path` must be a single non-empty string, not a character \\(NA\\)",
               class = "tolvane_error_argument")
  expect_error(sidecar_path(c("a", "b")), "`path` must be .* length 2")
})

test_that("data files that would share a sidecar cannot take each other's", {
  dir <- new_project()
  first <- save_dataset(dataset_sce("first"), file.path(dir, "x.rds"))
  before <- tools::md5sum(file.path(dir, c("x.rds", "x.folvex.rds")))
  for (name in c("x", "x.RDS", "x.Rds")) {
    expect_error(save_dataset(dataset_sce("second"), file.path(dir, name)),
                 "cannot have the sidecar .*x.folvex.rds.*: it is the sidecar of .*x.rds.* \\(the dataset \"first\"\\), which exists",
                 class = "tolvane_error_sidecar")
    expect_false(file.exists(file.path(dir, name)))
  }
  expect_identical(tools::md5sum(file.path(dir, c("x.rds", "x.folvex.rds"))), before)
  # a file that another dataset's sidecar does not name is not read under it
  file.copy(file.path(dir, "x.rds"), file.path(dir, "x"))
  for (read in list(read_dataset, read_folvex, read_processing_log)) {
    expect_error(read(file.path(dir, "x")),
                 "the sidecar .*x.folvex.rds.* belongs to the data file \"x.rds\", not to",
                 class = "tolvane_error_sidecar")
  }
  expect_error(update_folvex(file.path(dir, "x"), identity), "belongs to the data file",
               class = "tolvane_error_sidecar")
  # the owner of the sidecar is unaffected, and a file with a sidecar's name
  # that is no sidecar is never overwritten
  expect_identical(folvex(read_dataset(file.path(dir, "x.rds"))), folvex(first))
  writeLines("my notes", file.path(dir, "notes.folvex.rds"))
  expect_error(save_dataset(dataset_sce("n"), file.path(dir, "notes.rds")),
               "is in the way of the sidecar of .*: the sidecar is not a complete RDS file",
               class = "tolvane_error_sidecar")
  expect_identical(readLines(file.path(dir, "notes.folvex.rds")), "my notes")
})

test_that("read_dataset refuses a sidecar that does not belong to its data file", {
  dir <- new_project()
  a <- save_dataset(dataset_sce("a"), file.path(dir, "a.rds"))
  b <- dataset_sce("b")
  folvex(b)$notes <- "b"
  b <- save_dataset(b, file.path(dir, "b.rds"))
  cases <- list(
    # the data file replaced by hand by another of another size
    list(setup = function() saveRDS(1:10, file.path(dir, "a.rds")),
         class = "tolvane_error_sidecar",
         msg = "the data file .*a.rds.* is not the one saved with its sidecar .*: it has \\d+ bytes, the sidecar saved \\d+ bytes"),
    # another dataset's sidecar copied beside the data file, made to fit by
    # name and size: the id inside the data tells
    # (a sidecar of version 2, which has no checksum of its data file)
    list(setup = function() {
      side <- readRDS(file.path(dir, "b.folvex.rds"))
      side$data_file <- "a.rds"
      side$data_size <- file.size(file.path(dir, "a.rds"))
      side$version <- 2L
      saveRDS(side[1:10], file.path(dir, "a.folvex.rds"))
    }, class = "tolvane_error_sidecar",
    msg = "holds the dataset \"a\", but its sidecar .* is the record of \"b\""),
    # the same with version 3: the checksum of the data file tells first
    list(setup = function() {
      side <- readRDS(file.path(dir, "b.folvex.rds"))
      side$data_file <- "a.rds"
      side$data_size <- file.size(file.path(dir, "a.rds"))
      Tolvane:::write_sidecar_atomic(file.path(dir, "a.folvex.rds"), side)
    }, class = "tolvane_error_sidecar",
    msg = "the data file .*a.rds.* is not the one saved with its sidecar .*a.folvex.rds.*: its checksum is [0-9a-f]{16}, the sidecar saved [0-9a-f]{16}"),
    # a sidecar of version 3 written without its checksum
    list(setup = function() {
      saveRDS(readRDS(file.path(dir, "a.folvex.rds")), file.path(dir, "a.folvex.rds"))
    }, class = "tolvane_error_sidecar",
    msg = "says it has version 3 but has no checksum"),
    # the data file renamed: the message names the file the sidecar names
    list(setup = function() file.rename(file.path(dir, "a.rds"), file.path(dir, "a2.rds")),
         class = "tolvane_error_file",
         msg = "the sidecar .*a.folvex.rds.* names the data file .*/a.rds.*, which is missing"),
    list(setup = function() {
      side <- readRDS(file.path(dir, "a.folvex.rds"))
      side$data_format <- "zarr"
      Tolvane:::write_sidecar_atomic(file.path(dir, "a.folvex.rds"), side)
    }, class = "tolvane_error_sidecar",
    msg = "names the data format \"zarr\", which this version of Tolvane cannot read")
  )
  for (case in cases) {
    unlink(list.files(dir, full.names = TRUE))
    a <- save_dataset(dataset_sce("a"), file.path(dir, "a.rds"))
    b <- save_dataset(b, file.path(dir, "b.rds"))
    case$setup()
    expect_error(read_dataset(file.path(dir, "a.folvex.rds")), case$msg, class = case$class)
  }
})

test_that("a damaged data file of the saved size is an error, never data", {
  dir <- new_project()
  flip <- function(path, at) {
    bytes <- readBin(path, "raw", file.size(path))
    at <- at(length(bytes))
    bytes[at] <- xor(bytes[at], as.raw(0xff))
    writeBin(bytes, path)
  }
  # the data file's checksum, which its sidecar saved, is checked before
  # anything reads the data; a qs2 file's body is checked by qs2 against the
  # hash in its header, which the sidecar's checksum covers
  mismatch <- list(msg = "is not the one saved with its sidecar .*its checksum is",
                   class = "tolvane_error_sidecar")
  cases <- list(
    c(list(file = "end.rds", at = function(n) n - 5L), mismatch),
    c(list(file = "middle.rds", at = function(n) n %/% 2L), mismatch),
    c(list(file = "plain.rds", at = function(n) n %/% 2L, compress = FALSE), mismatch),
    c(list(file = "header.qs2", at = function(n) 20L), mismatch),
    c(list(file = "flags.qs2", at = function(n) 8L), mismatch),
    list(file = "middle.qs2", at = function(n) n %/% 2L,
         msg = "cannot read the data file .*hash mismatch", class = "tolvane_error_file")
  )
  if (!requireNamespace("qs2", quietly = TRUE)) cases <- cases[1:3]
  for (case in cases) {
    path <- file.path(dir, case$file)
    x <- dataset_sce(sub("\\.", "_", case$file))
    if (isFALSE(case$compress)) save_dataset(x, path, compress = FALSE) else save_dataset(x, path)
    flip(path, case$at)
    expect_error(read_dataset(path), case$msg, class = case$class, label = case$file)
  }
  # a sidecar of version 2 has no checksum of its data: R's own checks
  path <- file.path(dir, "old.rds")
  save_dataset(dataset_sce("old"), path)
  side <- readRDS(sidecar_path(path))
  side$version <- 2L
  saveRDS(side[1:10], sidecar_path(path))
  flip(path, function(n) n - 5L)
  expect_error(read_dataset(path), "is damaged \\(invalid or incomplete compressed data\\)",
               class = "tolvane_error_file")
})

test_that("a qs2 file under an RDS name, or qs2 missing, is a clear error", {
  skip_if_not_installed("qs2")
  dir <- new_project()
  path <- file.path(dir, "fast.qs2")
  save_dataset(dataset_sce("fast"), path)
  file.copy(path, file.path(dir, "renamed.rds"))
  expect_error(read_dataset(file.path(dir, "renamed.rds")),
               "renamed.rds.* is a qs2 file, but its name says it is an RDS file",
               class = "tolvane_error_file")
  # a name that says no format: the content tells
  file.copy(path, file.path(dir, "copied"))
  expect_warning(back <- read_dataset(file.path(dir, "copied")), "has no sidecar")
  expect_identical(folvex(back)$object_id, "fast")
  expect_error(save_dataset(dataset_sce(), file.path(dir, "y.rds"), format = "qs2"),
               "`path` ends in .rds but `format` is \"qs2\"", class = "tolvane_error_argument")
  expect_error(save_dataset(dataset_sce(), file.path(dir, "y.qs2"), format = "rds"),
               "`path` ends in .qs2 but `format` is \"rds\"", class = "tolvane_error_argument")
  # qs2 asked for explicitly with another name ending
  save_dataset(dataset_sce("plain"), file.path(dir, "plain"), format = "qs2")
  expect_identical(readRDS(file.path(dir, "plain.folvex.rds"))$data_format, "qs2")
  expect_identical(folvex(read_dataset(file.path(dir, "plain")))$object_id, "plain")
  before <- all_files(dir)
  with_package_binding("has_qs2", function() FALSE, {
    expect_error(save_dataset(dataset_sce("z"), file.path(dir, "z.qs2")),
                 "needs the qs2 package, which is not installed; install it with",
                 class = "tolvane_error_file")
    expect_error(read_dataset(path), "reading .*fast.qs2.* needs the qs2 package",
                 class = "tolvane_error_file")
    expect_identical(read_folvex(path)$object_id, "fast")
  })
  expect_identical(all_files(dir), before)
})

test_that("options are passed on to the writer, and unknown ones refused", {
  x <- dataset_sce()
  dir <- new_project()
  path <- file.path(dir, "plain.rds")
  save_dataset(x, path, compress = FALSE)
  expect_identical(readBin(path, "raw", 2), charToRaw("X\n"))
  save_dataset(x, path)
  expect_identical(readBin(path, "raw", 2), as.raw(c(0x1f, 0x8b)))
  expect_error(save_dataset(x, path, compress = "xz"),
               "`compress` must be TRUE, FALSE or \"gzip\"", class = "tolvane_error_argument")
  expect_error(save_dataset(x, path, nthreads = 2),
               "takes the options `compress` and `version` for the rds format, not `nthreads`",
               class = "tolvane_error_argument")
  if (requireNamespace("qs2", quietly = TRUE)) {
    save_dataset(x, file.path(dir, "fast.qs2"), nthreads = 2L, compress_level = 1L)
    expect_identical(dim(read_dataset(file.path(dir, "fast.qs2"))), dim(x))
    old <- options(Tolvane.nthreads = 0)
    on.exit(options(old))
    expect_error(read_dataset(file.path(dir, "fast.qs2")),
                 "the option `Tolvane.nthreads` must be a whole number of threads, not a number \\(0\\)",
                 class = "tolvane_error_argument")
  }
})

test_that("save_dataset refuses what it cannot save and writes nothing", {
  x <- dataset_sce()
  dir <- new_project()
  no_record <- x
  S4Vectors::metadata(no_record) <- list()
  no_id <- x
  folvex(no_id) <- build_folvex(NA_character_)
  cases <- list(
    list(x = no_id, path = "a.rds", msg = "`folvex\\(x\\)` has no `object_id`", class = "record"),
    list(x = list(folvex = folvex(x)), path = "a.rds", msg = "`x` must be a container .* not a plain list", class = "argument"),
    list(x = no_record, path = "a.rds", msg = "`x` holds no folvex record", class = "record"),
    list(x = x, path = NA_character_, msg = "`path` must be a single non-empty string", class = "argument"),
    list(x = x, path = "", msg = "`path` must be a single non-empty string", class = "argument"),
    list(x = x, path = "a.folvex.rds", msg = "`path` must name a data file, not a sidecar", class = "argument"),
    list(x = x, path = ".", msg = "`path` names a directory", class = "argument"),
    list(x = x, path = "no/such/dir/a.rds", msg = "`path` is in a directory that does not exist", class = "argument"),
    list(x = x, path = "a.rds", format = "zip", msg = "`format` must be \"rds\" or \"qs2\", not a character \\(\"zip\"\\)", class = "argument"),
    list(x = x, path = "a.rds", register = NA, msg = "`register` must be TRUE or FALSE", class = "argument")
  )
  for (case in cases) {
    p <- if (is.na(case$path) || !nzchar(case$path)) case$path else
      if (case$path == ".") dir else file.path(dir, case$path)
    args <- c(list(case$x, p), case[intersect(names(case), c("format", "register"))])
    expect_error(do.call(save_dataset, args), case$msg,
                 class = paste0("tolvane_error_", case$class))
  }
  expect_error(save_dataset(42, file.path(dir, "a.rds")), "`x` is a number \\(42\\)")
  expect_identical(all_files(dir), character())
})

test_that("a save that fails leaves the old files as they were and no temporary file", {
  x <- dataset_sce()
  dir <- new_project()
  path <- file.path(dir, "pbmc.rds")
  save_dataset(x, path)
  before <- tools::md5sum(c(path, sidecar_path(path)))
  renamed <- x
  folvex(renamed)$notes <- "second save"
  expect_error(save_dataset(renamed, path, version = 99), class = "tolvane_error_file")
  expect_identical(tools::md5sum(c(path, sidecar_path(path))), before)
  expect_identical(all_files(dir),
                   c(".pbmc.folvex.rds.lock", "pbmc.folvex.rds", "pbmc.rds"))
})

test_that("a symlinked data file is written through the link", {
  dir <- new_project()
  store <- new_project("store")
  target <- file.path(store, "pbmc.rds")
  saveRDS("placeholder", target)
  path <- file.path(dir, "pbmc.rds")
  skip_if_not(file.symlink(target, path), "cannot make symbolic links here")
  saved <- save_dataset(dataset_sce(), path)
  expect_identical(Sys.readlink(path), target)
  expect_identical(folvex(readRDS(target)), folvex(saved))
  expect_identical(readRDS(sidecar_path(path))$data_size, file.size(target))
  expect_identical(folvex(read_dataset(path)), folvex(saved))
  expect_identical(list.files(store, all.files = TRUE, no.. = TRUE), "pbmc.rds")
  # a link that leads nowhere is an error that says so
  dangling <- file.path(dir, "dangling.rds")
  file.symlink(file.path(store, "gone", "d.rds"), dangling)
  expect_error(save_dataset(dataset_sce("d"), dangling),
               "could not write .*dangling.rds.*: it is a symbolic link to .*gone/d.rds.*, in a directory that does not exist",
               class = "tolvane_error_file")
  expect_identical(Sys.readlink(dangling), file.path(store, "gone", "d.rds"))
})

test_that("lock files get the mode that the umask gives new files", {
  old <- Sys.umask("002")
  on.exit(Sys.umask(old))
  dir <- new_project()
  path <- file.path(dir, "shared.rds")
  save_dataset(dataset_sce(), path)
  expect_identical(format(file.mode(file.path(dir, ".shared.folvex.rds.lock"))), "664")
  expect_identical(format(file.mode(path)), "664")
  Sys.umask("077")
  update_folvex(file.path(dir, "shared.rds"), identity)
  expect_identical(format(file.mode(file.path(dir, ".shared.folvex.rds.lock"))), "664")
  save_dataset(dataset_sce("private"), file.path(dir, "private.rds"))
  expect_identical(format(file.mode(file.path(dir, ".private.folvex.rds.lock"))), "600")
})

test_that("paths with spaces, quotes and non-ASCII characters work", {
  x <- dataset_sce("caf\u00e9")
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

# ---- Locations, registration and identity ----------------------------------

test_that("saved locations resolve wherever the catalog is read from", {
  base <- new_project()
  proj <- file.path(base, "proj")
  dir.create(file.path(proj, ".tolvane"), recursive = TRUE)
  dir.create(file.path(proj, "sub"))
  outside <- file.path(base, "elsewhere")
  dir.create(outside)
  old <- setwd(base)
  on.exit(setwd(old))
  parent <- save_dataset(dataset_sce("p"), "proj/p.rds")
  child <- dataset_sce("c")
  folvex(child) <- derive_folvex(folvex(parent), "c")
  child <- save_dataset(child, "proj/sub/c.rds")
  loose <- save_dataset(dataset_sce("loose"), "elsewhere/loose.rds")
  # inside a project: relative to its root; outside: absolute
  expect_identical(folvex(parent)$rds_self, "p.rds")
  expect_identical(folvex(child)$rds_self, "sub/c.rds")
  expect_identical(folvex(child)$rds_parent, "p.rds")
  expect_identical(folvex(loose)$rds_self,
                   file.path(normalizePath(base), "elsewhere", "loose.rds"))
  setwd(outside)
  cat <- folvex_catalog(proj)
  expect_identical(nrow(check_lineage(cat)), 0L)
  expect_identical(read_folvex(file.path(proj, "p.rds"))$rds_children, "sub/c.rds")
})

test_that("a saved child is registered in each saved parent, once", {
  dir <- new_project()
  a <- save_dataset(dataset_sce("a"), file.path(dir, "a.rds"))
  b <- save_dataset(dataset_sce("b"), file.path(dir, "b.rds"))
  sub <- dataset_sce()
  folvex(sub) <- derive_folvex(folvex(a), "a_sub")
  sub <- save_dataset(sub, file.path(dir, "a_sub.rds"))
  expect_identical(read_folvex(file.path(dir, "a.rds"))$children, "a_sub")
  expect_identical(read_folvex(file.path(dir, "a.rds"))$rds_children,
                   file.path(dir, "a_sub.rds"))
  # a re-save writes the parent's sidecar no more
  side <- tools::md5sum(file.path(dir, "a.folvex.rds"))
  save_dataset(sub, file.path(dir, "a_sub.rds"))
  expect_identical(tools::md5sum(file.path(dir, "a.folvex.rds")), side)
  # a merged record is registered in each of its parents
  ab <- dataset_sce()
  folvex(ab) <- merge_folvex(list(folvex(a), folvex(b)), "ab")
  save_dataset(ab, file.path(dir, "ab.rds"))
  expect_identical(read_folvex(file.path(dir, "a.rds"))$children, c("a_sub", "ab"))
  expect_identical(read_folvex(file.path(dir, "b.rds"))$children, "ab")
  expect_identical(nrow(check_lineage(folvex_catalog(dir))), 0L)
  # register = FALSE leaves the parents alone
  other <- dataset_sce()
  folvex(other) <- derive_folvex(folvex(b), "b_sub")
  save_dataset(other, file.path(dir, "b_sub.rds"), register = FALSE)
  expect_identical(read_folvex(file.path(dir, "b.rds"))$children, "ab")
  # a parent whose sidecar cannot be updated: the child is saved, with a warning
  lost <- dataset_sce()
  folvex(lost) <- derive_folvex(folvex(b), "b_sub2")
  writeLines("garbage", file.path(dir, "b.folvex.rds"))
  expect_warning(save_dataset(lost, file.path(dir, "b_sub2.rds")),
                 "\"b_sub2\" was saved, but not registered as a child in its parent at .*b.rds.*: cannot read the record",
                 class = "tolvane_warning")
  expect_identical(read_folvex(file.path(dir, "b_sub2.rds"))$object_id, "b_sub2")
})

test_that("re-saving a parent keeps the children registered on disk since", {
  dir <- new_project()
  path <- file.path(dir, "parent.rds")
  parent <- save_dataset(dataset_sce("parent"), path)
  stale <- parent
  for (id in c("c1", "c2")) {
    child <- dataset_sce()
    folvex(child) <- derive_folvex(folvex(parent), id)
    save_dataset(child, file.path(dir, paste0(id, ".rds")))
  }
  update_folvex(path, function(r) register_child(r, derive_folvex(r, "c3", "c3.rds")))
  # the object in memory knows none of them; a child it knows comes first
  folvex(stale) <- register_child(folvex(stale), derive_folvex(folvex(stale), "c0", "c0.rds"))
  folvex(stale)$notes <- "re-saved"
  resaved <- save_dataset(stale, path)
  expected <- c("c0", "c1", "c2", "c3")
  expect_identical(read_folvex(path)$children, expected)
  expect_identical(read_folvex(path)$rds_children,
                   c("c0.rds", file.path(dir, c("c1.rds", "c2.rds")), "c3.rds"))
  expect_identical(read_folvex(path)$notes, "re-saved")
  expect_identical(folvex(resaved), read_folvex(path))
  expect_identical(folvex(readRDS(path))$children, expected)
})

test_that("a second dataset with one id is refused, a move is not", {
  dir <- new_project()
  path <- file.path(dir, "orig.rds")
  x <- save_dataset(dataset_sce("orig"), path)
  copy <- x
  expect_error(save_dataset(copy, file.path(dir, "copy.rds")),
               paste0("the dataset \"orig\" is already saved at .*orig.rds.*; saving it at .*copy.rds.* ",
                      "would make a second dataset with the same id. Give the copy its own id ",
                      "\\(derive_folvex\\(\\), or `object_id` of logged\\(\\)\\), or, if the dataset ",
                      "moves, say so with `move = TRUE`"),
               class = "tolvane_error_record")
  expect_false(file.exists(file.path(dir, "copy.rds")))
  # the same path again is fine; so is a copy with its own id
  expect_silent(save_dataset(x, path))
  folvex(copy) <- derive_folvex(folvex(x), "orig_copy")
  save_dataset(copy, file.path(dir, "copy.rds"))
  # a dataset of a project, saved as it is in another place, wherever the
  # session works in that project
  base <- new_project()
  proj <- file.path(base, "proj")
  dir.create(file.path(proj, ".tolvane"), recursive = TRUE)
  dir.create(file.path(proj, "analysis"))
  other <- file.path(base, "other")
  dir.create(file.path(other, ".tolvane"), recursive = TRUE)
  inside <- save_dataset(dataset_sce("inside"), file.path(proj, "inside.rds"))
  expect_identical(folvex(inside)$rds_self, "inside.rds")
  old_wd <- setwd(file.path(proj, "analysis"))
  on.exit(setwd(old_wd))
  for (to in c(base, other)) {
    expect_error(save_dataset(inside, file.path(to, "copy.rds")),
                 "\"inside\" is already saved at .*proj/inside.rds",
                 class = "tolvane_error_record", label = to)
    expect_false(file.exists(file.path(to, "copy.rds")))
  }
  # and a child saved outside it is registered in its parent there
  child <- dataset_sce()
  folvex(child) <- derive_folvex(folvex(inside), "inside_sub")
  save_dataset(child, file.path(other, "inside_sub.rds"))
  expect_identical(read_folvex(file.path(proj, "inside.rds"))$rds_children,
                   file.path(normalizePath(other), "inside_sub.rds"))
  setwd(old_wd)

  # a move saves at the new path and removes the old files
  moved <- save_dataset(x, file.path(dir, "moved.rds"), move = TRUE)
  expect_false(any(file.exists(c(path, sidecar_path(path)))))
  expect_identical(read_folvex(file.path(dir, "moved.rds"))$children, "orig_copy")
  expect_identical(folvex(moved)$rds_self, file.path(dir, "moved.rds"))
  # a child registered at the old place while the dataset moves is carried
  # over, or its registration fails: it is never lost with the old sidecar
  late <- derive_folvex(folvex(moved), "late_child", file.path(dir, "late.rds"))
  real_save <- Tolvane:::save_locked
  registered <- NULL
  with_package_binding("save_locked", function(...) {
    registered <<- tryCatch(update_folvex(file.path(dir, "moved.rds"), function(r) {
      register_child(r, late)
    }), tolvane_error = function(e) NULL)
    real_save(...)
  }, save_dataset(moved, file.path(dir, "again.rds"), move = TRUE))
  if (!is.null(registered)) {
    expect_true("late_child" %in% read_folvex(file.path(dir, "again.rds"))$children)
  }
  expect_false(file.exists(file.path(dir, "moved.folvex.rds")))
  # names that share one sidecar cannot move onto each other
  expect_error(save_dataset(moved, file.path(dir, "again.RDS"), move = TRUE),
               "cannot have the sidecar", class = "tolvane_error_sidecar")
})

test_that("a save or move through a symbolic link never replaces or deletes another's data", {
  dir <- new_project()
  a <- save_dataset(dataset_sce("a"), file.path(dir, "a.rds"))
  o <- save_dataset(dataset_sce("o"), file.path(dir, "o.rds"))
  skip_if_not(file.symlink("a.rds", file.path(dir, "b.rds")), "cannot make symbolic links here")
  alias <- file.path(new_project("alias"), "up")
  file.symlink(dir, alias)
  plain <- file.path(dir, "plain.rds")
  saveRDS("placeholder", plain)
  file.symlink(plain, file.path(dir, "c.rds"))
  c_set <- save_dataset(dataset_sce("c"), file.path(dir, "c.rds"))
  files <- file.path(dir, c("a.rds", "a.folvex.rds", "o.rds", "o.folvex.rds", "plain.rds",
                            "c.folvex.rds"))
  before <- tools::md5sum(files)
  cases <- list(
    # b.rds is a link to a's own data file: the move would delete it
    list(x = a, to = "b.rds", move = TRUE,
         msg = "`path` is .*b.rds.*, a symbolic link to .*a.rds.*, the data file of the saved dataset \"a\": .*save it at .*a.rds.* itself"),
    list(x = a, to = "b.rds", move = FALSE, msg = "a symbolic link to .*a.rds.*, the data file"),
    list(x = o, to = "b.rds", move = FALSE, msg = "dataset \"a\": .*save at a file of its own"),
    # the dataset at c.rds is a link to plain.rds: moving it there would
    # delete the data (c's sidecar, then its link, then plain.rds's sidecar)
    list(x = c_set, to = "plain.rds", move = TRUE,
         msg = "the dataset \"c\" saved at .*c.rds.* leads to that same file")
  )
  for (case in cases) {
    expect_error(save_dataset(case$x, file.path(dir, case$to), move = case$move),
                 case$msg, class = "tolvane_error_argument", label = case$to)
    expect_identical(tools::md5sum(files), before, label = case$to)
    expect_false(file.exists(file.path(dir, "b.folvex.rds")))
  }
  # a path through a link to its directory is the same file: a re-save
  again <- save_dataset(a, file.path(alias, "a.rds"))
  expect_identical(folvex(read_dataset(file.path(dir, "a.rds")))$object_id, "a")
  cat <- folvex_catalog(dir)
  expect_identical(sort(cat$object_id), c("a", "c", "o"))
  expect_identical(nrow(check_lineage(cat)), 0L)
})

test_that("a save whose rename fails is undone, or its journal finishes it", {
  real_rename <- base::file.rename
  # `fail`: which renames onto the data file and the sidecar fail (the
  # first, the second)
  cases <- list(
    list(label = "sidecar of a re-save", fail = list(sidecar = 1), resave = TRUE,
         msg = "could not replace the sidecar .*; the save is undone: the old data file and sidecar are in place"),
    list(label = "data file of a re-save", fail = list(data = 1), resave = TRUE,
         msg = "could not replace .*pbmc.* by the file just written; the save is undone"),
    list(label = "sidecar of a first save", fail = list(sidecar = 1), resave = FALSE,
         msg = "could not replace the sidecar .*; nothing was saved"),
    # the sidecar's rename fails and so does putting the old data back: the
    # journal stays, and the next read finishes the save
    list(label = "sidecar and the undo", fail = list(sidecar = 1, data = 2), resave = TRUE,
         finished = TRUE, msg = "the new data file is in place, .* the journal .* keeps what is needed")
  )
  no_locks <- function(files) files[!grepl("\\.lock$", files)]
  for (format in names(dataset_formats())) for (case in cases) {
    label <- paste(format, case$label)
    dir <- new_project()
    path <- file.path(dir, paste0("pbmc", dataset_formats()[[format]]))
    x <- dataset_sce("pbmc")
    if (case$resave) x <- save_dataset(x, path)
    listed <- no_locks(all_files(dir))
    before <- tools::md5sum(c(path, sidecar_path(path)))
    folvex(x)$notes <- "second save"
    seen <- character()
    with_base_binding("file.rename", function(from, to) {
      kind <- if (grepl("\\.folvex\\.rds$", to)) "sidecar" else
        if (grepl("pbmc\\.(rds|qs2)$", to)) "data" else "other"
      seen <<- c(seen, kind)
      if (sum(seen == kind) %in% case$fail[[kind]]) return(FALSE)
      real_rename(from, to)
    }, expect_error(save_dataset(x, path), case$msg, class = "tolvane_error_file",
                    label = label))
    if (isTRUE(case$finished)) {
      # the next read finishes the save, also where the directory has
      # become a project since
      if (format == "qs2") dir.create(file.path(dir, ".tolvane"))
      expect_identical(read_folvex(path)$notes, "second save", label = label)
      expect_identical(folvex(read_dataset(path))$notes, "second save", label = label)
      expect_identical(readRDS(sidecar_path(path))$data_size, file.size(path), label = label)
    } else {
      expect_identical(tools::md5sum(c(path, sidecar_path(path))), before, label = label)
    }
    expect_identical(no_locks(all_files(dir)), listed, label = label)
  }
})

test_that("a journal is read back as written, and a damaged one is never acted on", {
  dir <- new_project()
  odd <- c("/a b/\"q\" 'x'\t%20%/line\nbreak/caf\u00e9 \u03b1", "", "plain")
  entries <- list(action = "save", path = odd, empty = character(), n = "12")
  file <- file.path(dir, "x.journal")
  writeLines(Tolvane:::journal_lines(entries), file, useBytes = TRUE)
  back <- Tolvane:::read_journal(file)
  expect_identical(back, list(action = "save", path = odd, n = "12"))
  expect_identical(Encoding(back$path[[1]]), "UTF-8")
  bytes <- readBin(file, "raw", file.size(file))
  for (at in c(3L, length(bytes) %/% 2L, length(bytes) - 3L)) {
    damaged <- bytes
    damaged[at] <- xor(damaged[at], as.raw(0x01))
    writeBin(damaged, file)
    expect_type(Tolvane:::read_journal(file), "character")
  }
  # a damaged journal beside a dataset: a warning names it, and it stays
  path <- file.path(dir, "d.rds")
  save_dataset(dataset_sce("d"), path)
  journal <- file.path(dir, ".tolvane-journal", "1-damaged.journal")
  writeBin(damaged, journal)
  expect_warning(read_folvex(path), "the journal .*1-damaged.journal.* cannot be used: it is damaged",
                 class = "tolvane_warning")
  expect_true(file.exists(journal))
})

# ---- Updating a saved dataset ----------------------------------------------

test_that("update_folvex changes the sidecar alone, and a failing fun changes nothing", {
  parent <- dataset_sce("pbmc")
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
    list(fun = "register_child", msg = "`fun` must be a function, not a character", class = "argument"),
    list(fun = function(r) {r$object_id <- NA; r},
         msg = "the value of `fun` has no `object_id` \\(it is a logical \\(NA\\)\\)"),
    list(fun = function(r) {r$object_id <- "other"; r},
         msg = "changes `object_id` from \"pbmc\" to \"other\"; a saved dataset keeps its id"),
    list(fun = function(r) {r$children <- 1:2; r},
         msg = "the record that `fun` returns is malformed \\(`children` must be a character vector"),
    list(fun = function(r) {r$lineage <- c("pbmc", "raw"); r},
         msg = "the record that `fun` returns is malformed \\(`lineage` lists the record itself"),
    # an update inside the update would be overwritten by it
    list(fun = function(r) {
      update_processing_log(path, function(log) log[0])
      r$notes <- "outer"
      r
    }, msg = "`fun` failed, .*: cannot lock .*: this R session is already changing that dataset")
  )
  for (case in cases) {
    expect_error(update_folvex(path, case$fun), case$msg,
                 class = paste0("tolvane_error_", case$class %||% "record"))
  }
  expect_identical(tools::md5sum(sidecar_path(path)), side_md5)
  # a dataset that is not there: nothing is written, not even a lock file
  before <- list.files(dir, all.files = TRUE, no.. = TRUE)
  expect_error(update_folvex(file.path(dir, "none.rds"), identity),
               "there is no saved dataset at `path`: .*none.folvex.rds.* does not exist",
               class = "tolvane_error_sidecar")
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), before)
})

test_that("update_processing_log changes the log alone, and a malformed one changes nothing", {
  x <- dataset_seurat("pbmc")
  dir <- new_project()
  path <- file.path(dir, "pbmc.rds")
  x <- save_dataset(x, path)
  data_md5 <- tools::md5sum(path)
  expect_invisible(log <- update_processing_log(path, function(log) {
    log_step(log, "reanalyze", list(tool = "cellranger"), n_cells = 80L, n_genes = 230L)
  }))
  expect_identical(vapply(read_processing_log(path), `[[`, "", "step"), c("load", "reanalyze"))
  expect_identical(read_processing_log(path), log)
  expect_identical(read_folvex(path), folvex(x))
  expect_identical(tools::md5sum(path), data_md5)
  expect_identical(processing_log(read_dataset(path)), log)

  side_md5 <- tools::md5sum(sidecar_path(path))
  cases <- list(
    list(fun = function(log) stop("offline"), msg = "`fun` failed, so .* is left as it was: offline"),
    list(fun = function(log) "a log", msg = "`fun` must return a processing log \\(a list of entries\\), not a character"),
    list(fun = function(log) NULL, msg = "must return a processing log .*, not NULL"),
    list(fun = function(log) c(log, list("qc")), msg = "the log that `fun` returns is malformed \\(entry 3: .*\\); .* is left as it was"),
    list(fun = function(log) { log[[1]]$n_cells <- -5L; log },
         msg = "malformed \\(entry 1 `n_cells`: "),
    list(fun = function(log) folvex(x), msg = "malformed \\(the log is a folvex record")
  )
  for (case in cases) {
    expect_error(update_processing_log(path, case$fun), case$msg, class = "tolvane_error_record")
  }
  expect_identical(tools::md5sum(sidecar_path(path)), side_md5)
})

test_that("a data file without a sidecar: read as it is, and the messages say how to give it one", {
  x <- dataset_sce()
  dir <- new_project()
  path <- file.path(dir, "pbmc.rds")
  saved <- save_dataset(x, path)
  unlink(sidecar_path(path))
  expect_warning(back <- read_dataset(path), "has no sidecar .*, so it was not saved with save_dataset\\(\\)",
                 class = "tolvane_warning")
  expect_identical(folvex(back), folvex(saved))
  for (read in list(read_folvex, read_processing_log)) {
    expect_error(read(path),
                 paste0("pbmc.rds.* was not saved with save_dataset\\(\\): it has no sidecar ",
                        "\\(\"pbmc.folvex.rds\"\\) .* save it with `save_dataset\\(x, path\\)`"),
                 class = "tolvane_error_sidecar")
  }
  expect_error(read_folvex(file.path(dir, "gone.rds")), "there is no saved dataset at `path`")
  expect_error(read_dataset(file.path(dir, "gone.rds")), "`path` names no file",
               class = "tolvane_error_file")
})

# ---- Several processes, kills and full disks --------------------------------

test_that("a full disk fails a save or an update with an error and leaves the old files", {
  lib <- installed_library()
  skip_if(Sys.which("bash") == "", "needs bash for the file-size limit")
  set.seed(7)
  noise <- function(n) paste(sample(c(letters, LETTERS, 0:9), n, TRUE), collapse = "")
  big_log <- lapply(1:20, function(i) {
    build_log_entry(sprintf("step_%d", i), 10L, 5L, list(text = noise(200)))
  })
  # what the child does, under a limit (KiB) on the size of the files it
  # writes: a limit of 1 KiB is reached only when the file is closed, the
  # write error that saveRDS() did not report
  cases <- list(
    list(what = "save", format = "rds", values = noise(3000), limit = 1),
    list(what = "save", format = "rds", values = runif(2e5), limit = 200),
    list(what = "save", format = "qs2", values = noise(3000), limit = 1),
    list(what = "save", format = "qs2", values = runif(2e5), limit = 200),
    list(what = "update_folvex", format = "rds", values = noise(3000), limit = 1),
    list(what = "update_processing_log", format = "qs2", values = big_log, limit = 1)
  )
  if (!requireNamespace("qs2", quietly = TRUE)) {
    cases <- Filter(function(case) case$format == "rds", cases)
  }
  writer <- function(a) {
    record <- Tolvane::build_folvex("d", notes = "new")
    x <- structure(list(values = a$values, folvex = record, processing_log = list()),
                   class = "tolvane_test_box")
    done <- tryCatch(switch(a$what,
      save = save_dataset(x, a$path),
      update_folvex = update_folvex(a$path, function(r) {
        r$notes <- a$values
        r
      }),
      update_processing_log = update_processing_log(a$path, function(log) c(log, a$values))),
      error = function(e) e)
    # a failed write leaves no connection open
    if (inherits(done, "error")) {
      done$message <- sprintf("%s [connections left open: %d]", conditionMessage(done),
                              length(getAllConnections()) - 3L)
      stop(done)
    }
  }
  for (case in cases) {
    label <- paste(case$what, case$format, case$limit)
    dir <- new_project("full")
    path <- file.path(dir, paste0("d.", case$format))
    save_dataset(box(build_folvex("d", notes = "old"), values = 1:3), path)
    files <- c(path, sidecar_path(path))
    before <- tools::md5sum(files)
    listed <- all_files(dir)
    job <- start_child(writer, c(case, path = path), lib, file_limit = case$limit)
    wait_for(job$done_file)
    result <- child_results(list(job))
    expect_match(result, "^error: <tolvane_error_file/tolvane_error/", label = label)
    expect_match(result, "left as it was: .*(is the disk full\\?|connection)", label = label)
    expect_match(result, "[connections left open: 0]", fixed = TRUE, label = label)
    expect_identical(tools::md5sum(files), before, label = label)
    expect_identical(all_files(dir), listed, label = label)
    expect_identical(read_folvex(path)$notes, "old", label = label)
    expect_identical(unclass(read_dataset(path))$values, 1:3, label = label)
  }
})

test_that("a full disk during a registration is an error, and the journal finishes it", {
  lib <- installed_library()
  skip_if(Sys.which("bash") == "", "needs bash for the file-size limit")
  dir <- new_project("full parent")
  dir.create(file.path(dir, ".tolvane"))
  parent_path <- file.path(dir, "parent.rds")
  parent <- save_dataset(box(build_folvex("parent"), values = 1:3), parent_path)
  # the parent's sidecar grows beyond the limit, the child's files do not
  set.seed(3)
  noise <- paste(sample(c(letters, LETTERS, 0:9), 12000, TRUE), collapse = "")
  update_processing_log(parent_path, function(log) {
    log_step(log, "noise", list(text = noise), n_cells = 3L, n_genes = 1L)
  })
  saver <- function(a) {
    x <- structure(list(values = 1:3, folvex = Tolvane::derive_folvex(a$parent, "child"),
                        processing_log = list()), class = "tolvane_test_box")
    Tolvane::save_dataset(x, a$path)
  }
  child_path <- file.path(dir, "child.rds")
  job <- start_child(saver, list(parent = folvex(parent), path = child_path), lib,
                     file_limit = 6)
  wait_for(job$done_file)
  result <- child_results(list(job))
  expect_match(result, "^error: <tolvane_error_file/tolvane_error/")
  expect_match(result, paste0(
    "\"child\" was saved at .*child.rds.*, but is not yet registered as a child in its ",
    "parent at .*parent.rds.*: could not write .*(is the disk full\\?|problem writing).*The journal .*",
    "\\.journal.* keeps the registration, and the next save, read or catalog here finishes it"))
  expect_length(readRDS(sidecar_path(parent_path))$record$children, 0L)
  expect_length(list.files(file.path(dir, ".tolvane", "journal"), "\\.journal$"), 1L)
  # the next read (of either) finishes it
  expect_identical(read_folvex(child_path)$object_id, "child")
  expect_identical(read_folvex(parent_path)$children, "child")
  expect_identical(list.files(file.path(dir, ".tolvane", "journal")), character())
  expect_identical(nrow(check_lineage(folvex_catalog(dir))), 0L)
})

test_that("a save killed at any moment leaves the old files or the new ones, never a broken one", {
  lib <- installed_library()
  rounds <- if (nzchar(Sys.getenv("TOLVANE_STRESS"))) 200L else 10L
  formats <- names(dataset_formats())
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
      if (gen == 1L) file.create(a$saved)
    }
  }
  register_box()
  states <- character()
  for (batch in split(seq_len(rounds), ceiling(seq_len(rounds) / 10))) {
    dirs <- vapply(batch, function(i) new_project("killed"), "")
    paths <- file.path(dirs, paste0("big data.", rep_len(formats, length(dirs))))
    saved <- file.path(dirs, "first save done")
    jobs <- Map(function(p, s) {
      start_child(saver, list(path = p, saved = s, values_file = values_file), lib)
    }, paths, saved)
    wait_for(vapply(jobs, `[[`, "", "pid_file"))
    pids <- vapply(jobs, function(j) as.integer(readLines(j$pid_file)), 0L)
    # half the children are killed at a random moment after they start, the
    # other half at a random moment after their first save: however slow the
    # machine, some are killed during their first save and some later
    for (k in seq_along(pids)) {
      if (k %% 2L == 0L) wait_for(saved[k])
      Sys.sleep(runif(1, 0, 0.4))
      kill_child(pids[k])
    }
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
      data <- unclass(if (grepl("qs2$", path)) qs2::qs_read(path) else readRDS(path))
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
        expect_identical(unclass(read_dataset(path))$generation, gen)
        states <- c(states, "complete")
      } else {
        # killed between the two renames of a later save: the sidecar is the
        # previous one, and when the sizes differ the catalog and
        # read_dataset() say so
        expect_identical(gen, data$generation - 1L)
        if (readRDS(sidecar)$data_size != file.size(path)) {
          expect_false(is.na(cat$problem))
          expect_error(read_dataset(path), "is not the one saved with its sidecar",
                       class = "tolvane_error_sidecar")
        }
        states <- c(states, "between the renames")
      }
    }
  }
  if (nzchar(Sys.getenv("TOLVANE_SHOW_STATES"))) print(table(states))
  expect_length(states, rounds)
  expect_true(any(states != "before the first save"))
})

test_that("eight processes updating one saved parent's record and log lose no update", {
  lib <- installed_library()
  dir <- new_project("shared parent")
  parent_path <- file.path(dir, "pbmc parent.rds")
  save_dataset(box(build_folvex("parent"), values = 1:3), parent_path)
  go <- file.path(dir, "go")
  updater <- function(a) {
    while (!file.exists(a$go)) Sys.sleep(0.01)
    for (k in 1:3) {
      id <- sprintf("child_%d_%d", a$i, k)
      update_folvex(a$parent, function(r) {
        Sys.sleep(0.01) # widens the window in which an unlocked update is lost
        register_child(r, derive_folvex(r, id, paste0(id, ".rds")))
      })
      update_processing_log(a$parent, function(log) {
        Sys.sleep(0.01)
        log_step(log, id, n_cells = 3L, n_genes = 1L)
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
  steps <- vapply(read_processing_log(parent_path), `[[`, "", "step")
  expect_setequal(steps, expected)
  expect_length(steps, length(expected))
})

test_that("a parent re-saved while its children are saved by another process keeps them all", {
  lib <- installed_library()
  dir <- new_project("parent and children")
  parent_path <- file.path(dir, "parent.rds")
  parent <- save_dataset(box(build_folvex("parent"), values = runif(1e4)), parent_path)
  go <- file.path(dir, "go")
  parent_saver <- function(a) {
    while (!file.exists(a$go)) Sys.sleep(0.01)
    for (k in 1:15) save_dataset(a$parent, a$path)
  }
  child_saver <- function(a) {
    while (!file.exists(a$go)) Sys.sleep(0.01)
    for (k in 1:15) {
      rec <- derive_folvex(a$record, sprintf("child_%02d", k))
      x <- structure(list(values = runif(1e4), folvex = rec, processing_log = list()),
                     class = "tolvane_test_box")
      save_dataset(x, file.path(a$dir, sprintf("child_%02d.rds", k)))
    }
  }
  jobs <- list(
    start_child(parent_saver, list(parent = parent, path = parent_path, go = go), lib),
    start_child(child_saver, list(record = folvex(parent), dir = dir, go = go), lib)
  )
  wait_for(vapply(jobs, `[[`, "", "pid_file"))
  file.create(go)
  # a deadlock would show as children that never finish
  wait_for(vapply(jobs, `[[`, "", "done_file"), timeout = 120)
  expect_identical(child_results(jobs), c("ok", "ok"))
  expected <- sprintf("child_%02d", 1:15)
  expect_identical(read_folvex(parent_path)$children, expected)
  cat <- folvex_catalog(dir)
  expect_identical(nrow(check_lineage(cat)), 0L)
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

test_that("the long errors of saved datasets read well", {
  dir <- new_project()
  scrub <- function(lines) {
    for (d in unique(c(normalizePath(dir), dir))) lines <- gsub(d, "<dir>", lines, fixed = TRUE)
    gsub("[0-9]+ bytes", "<n> bytes", lines)
  }
  x <- save_dataset(dataset_sce("orig"), file.path(dir, "x.rds"))
  saveRDS(folvex(x), file.path(dir, "plain.rds"))
  expect_snapshot(error = TRUE, transform = scrub, {
    save_dataset(x, file.path(dir, "copy.rds"))
    save_dataset(dataset_sce("other"), file.path(dir, "x.RDS"))
    read_folvex(file.path(dir, "plain.rds"))
  })
  saveRDS(1:3, file.path(dir, "x.rds"))
  expect_snapshot(error = TRUE, transform = scrub, read_dataset(file.path(dir, "x.rds")))
})
