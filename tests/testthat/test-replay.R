# Replays on pbmc_small: a project built step by step with logged(), each
# derived dataset saved beside its saved parent, then rebuilt from the log.

# A project with the raw dataset saved in it; `path(name)` is a file in it.
replay_fixture <- function(x) {
  dir <- new_project("replay")
  dir.create(file.path(dir, ".tolvane"))
  list(dir = dir, path = function(name) file.path(dir, name))
}

# The SingleCellExperiment pipeline: QC, a subset by a threshold variable,
# normalisation, a random subset, and a merge of two subsets.
sce_pipeline <- function(p) {
  skip_if_not_installed("scuttle")
  sce <- dataset_sce("raw")
  sce <- save_dataset(sce, p$path("raw.rds"))
  min_detected <- 30
  qc <- logged(scuttle::addPerCellQCMetrics(sce))
  qc <- logged(qc[, qc$detected >= min_detected], object_id = "qc",
               rds_self = p$path("qc.rds"))
  qc <- logged(scuttle::logNormCounts(qc))
  qc <- save_dataset(qc, p$path("qc.rds"))
  set.seed(7)
  random <- logged(qc[, sample(ncol(qc), 40)], object_id = "random",
                   rds_self = p$path("random.rds"))
  random <- save_dataset(random, p$path("random.rds"))
  a <- logged(qc[, 1:30], object_id = "a", rds_self = p$path("a.rds"))
  a <- save_dataset(a, p$path("a.rds"))
  b <- logged(qc[, 31:60], object_id = "b", rds_self = p$path("b.rds"))
  b <- save_dataset(b, p$path("b.rds"))
  ab <- logged(SummarizedExperiment::cbind(a, b), object_id = "ab", rds_self = p$path("ab.rds"))
  save_dataset(ab, p$path("ab.rds"))
  c(qc = "qc.rds", random = "random.rds", merge = "ab.rds")
}

# The Seurat pipeline: normalisation, a subset by a threshold variable, and
# a conversion to a SingleCellExperiment.
seurat_pipeline <- function(p) {
  skip_if_not_installed("Seurat")
  seu <- dataset_seurat("raw")
  seu <- save_dataset(seu, p$path("raw.rds"))
  min_features <- 40
  kept <- quietly(logged(subset(seu, subset = nFeature_RNA > min_features),
                         object_id = "kept", rds_self = p$path("kept.rds")))
  kept <- quietly(logged(Seurat::NormalizeData(kept, verbose = FALSE)))
  kept <- save_dataset(kept, p$path("kept.rds"))
  sce <- quietly(logged(Seurat::as.SingleCellExperiment(kept), object_id = "converted",
                        rds_self = p$path("converted.rds")))
  save_dataset(sce, p$path("converted.rds"))
  c(subset = "kept.rds", conversion = "converted.rds")
}

test_that("saved datasets are rebuilt from their saved ancestors, step by step", {
  for (pipeline in list(sce_pipeline, seurat_pipeline)) {
    p <- replay_fixture()
    files <- pipeline(p)
    before <- file.info(list.files(p$dir, recursive = TRUE, all.files = TRUE,
                                   full.names = TRUE))[, c("size", "mtime")]
    for (case in names(files)) {
      r <- quietly(replay_dataset(p$path(files[[case]])))
      expect_s3_class(r, "tolvane_replay")
      expect_true(r$identical, label = case)
      expect_true(all(r$steps$match), label = case)
      expect_identical(r$steps$replayed_cells, r$steps$recorded_cells)
      expect_match(format(r)[[2]], "^Reproduced", label = case)
    }
    after <- file.info(list.files(p$dir, recursive = TRUE, all.files = TRUE,
                                  full.names = TRUE))[, c("size", "mtime")]
    expect_identical(after, before) # a replay writes nothing
    project <- quietly(replay_project(p$dir))
    expect_s3_class(project, "tolvane_replay_project")
    expect_true(all(project$status == "reproduced"))
  }
})

test_that("a log edited to another threshold differs at that step", {
  p <- replay_fixture()
  sce_pipeline(p)
  update_processing_log(p$path("qc.rds"), function(log) {
    at <- which(vapply(log, function(e) identical(e$step, "subset"), NA))
    log[[at]]$params$.tolvane$values$min_detected <- 10
    log
  })
  r <- replay_dataset(p$path("qc.rds"))
  expect_false(r$identical %in% TRUE)
  bad <- r$steps[!r$steps$match, ]
  expect_identical(bad$step[[1]], "subset")
  expect_match(bad$note[[1]], "not the recorded")
  expect_match(format(r)[[2]], "Not reproduced: step [0-9]+ \\(subset\\)")
})

test_that("steps that cannot be replayed say why, in the replay and the script", {
  skip_if_not_installed("scuttle")
  # a function of the session, as one typed at the console is
  session_subset <- function(x) x[, 1:20]
  environment(session_subset) <- globalenv()
  big <- matrix(1, 300, 300)
  cases <- list(
    typed = list(run = function(x) log_step(x, "filter", list(min = 3)),
                 why = "typed with log_step"),
    session = list(run = function(x) logged(session_subset(x)),
                   why = "defined in the session"),
    digest = list(run = function(x) logged(x[, colSums(big)[seq_len(ncol(x))] > 0]),
                  why = "recorded only as a digest"),
    outside = list(run = function(x) {
      n <- object_counts(x)
      processing_log(x) <- append_log_entry(processing_log(x), build_log_entry(
        "pca", n[["n_cells"]], n[["n_genes"]],
        list(.tolvane = list(package = "scanpy", version = "1.9.3"))))
      x
    }, why = "done outside R")
  )
  for (case in names(cases)) {
    p <- replay_fixture()
    raw <- save_dataset(dataset_sce("raw"), p$path("raw.rds"))
    child <- logged(raw[, 1:60], object_id = "child", rds_self = p$path("child.rds"))
    child <- cases[[case]]$run(child)
    save_dataset(child, p$path("child.rds"))
    r <- replay_dataset(p$path("child.rds"))
    expect_identical(r$identical, NA, label = case)
    last <- r$steps[nrow(r$steps), ]
    expect_false(last$match, label = case)
    expect_match(last$note, cases[[case]]$why, label = case)
    script <- provenance_script(p$path("child.rds"))
    expect_no_error(parse(text = script))
    expect_true(any(grepl(cases[[case]]$why, script)), label = case)
    expect_match(script[[length(script)]], "stops short")
    status <- replay_project(p$dir)
    expect_identical(status$status, "not replayable", label = case)
  }
})

test_that("replays refuse what they cannot start, and report failing steps", {
  p <- replay_fixture()
  raw <- save_dataset(dataset_sce("raw"), p$path("raw.rds"))
  expect_error(replay_dataset(p$path("raw.rds")), "no saved ancestor",
               class = "tolvane_error_record")
  elsewhere <- dataset_sce("elsewhere")
  unsaved <- logged(elsewhere[, 1:10], object_id = "orphan",
                    rds_self = p$path("orphan.rds"))
  save_dataset(unsaved, p$path("orphan.rds"))
  expect_error(replay_dataset(p$path("orphan.rds")), "no saved ancestor",
               class = "tolvane_error")

  child <- logged(raw[, 1:60], object_id = "child", rds_self = p$path("child.rds"))
  save_dataset(child, p$path("child.rds"))
  update_processing_log(p$path("child.rds"), function(log) {
    n <- length(log)
    log[[n]]$params$.tolvane$package <- "notapackage"
    log[[n]]$params$.tolvane$version <- "9.9"
    log
  })
  expect_error(replay_dataset(p$path("child.rds")), "notapackage 9.9",
               class = "tolvane_error")
  update_processing_log(p$path("child.rds"), function(log) {
    n <- length(log)
    log[[n]]$params$.tolvane$package <- "SingleCellExperiment"
    log[[n]]$params$.tolvane$call <- "raw[, no_such_variable]"
    log
  })
  r <- replay_dataset(p$path("child.rds"))
  expect_match(r$steps$note[[nrow(r$steps)]], "failed: .*no_such_variable")
  expect_error(replay_dataset(p$path("child.rds"), tolerance = -1), "tolerance",
               class = "tolvane_error_argument")
  expect_error(provenance_script(42), "`x`", class = "tolvane_error_argument")
})

test_that("the random-number state before a step is restored for its replay", {
  p <- replay_fixture()
  raw <- save_dataset(dataset_sce("raw"), p$path("raw.rds"))
  set.seed(99)
  child <- logged(raw[, sample(ncol(raw), 30)], object_id = "child",
                  rds_self = p$path("child.rds"))
  save_dataset(child, p$path("child.rds"))
  set.seed(1)
  state <- .Random.seed
  r <- replay_dataset(p$path("child.rds"))
  expect_true(r$identical)
  expect_identical(.Random.seed, state) # the session's own state is kept
})

test_that("the script parses and, run on its own, rebuilds the same object", {
  skip_if_not_installed("processx")
  lib <- installed_library()
  p <- replay_fixture()
  files <- sce_pipeline(p)
  for (case in c("qc", "random", "merge")) {
    path <- p$path(files[[case]])
    script <- provenance_script(path)
    expect_no_error(parse(text = script))
    last <- sub("^# `([^`]+)` now holds.*$", "\\1", script[[length(script)]])
    file <- tempfile(fileext = ".R", tmpdir = p$dir)
    out <- tempfile(fileext = ".rds")
    writeLines(c(script, sprintf("saveRDS(%s, Sys.getenv(\"TOLVANE_REBUILT\"))", last)),
               file)
    run <- processx::run(file.path(R.home("bin"), "Rscript"), c("--vanilla", file),
                         wd = p$dir, env = c("current", TOLVANE_REBUILT = out,
                                             R_LIBS = paste(c(lib, .libPaths()), collapse = ":")),
                         error_on_status = FALSE, stderr_to_stdout = TRUE)
    expect(run$status == 0L, paste(c(case, script, run$stdout), collapse = "\n"))
    expect_null(dataset_difference(readRDS(out), read_dataset(path), 1.5e-8),
                label = case)
  }
})

test_that("an ancestor saved without a log is replayed from its first step", {
  skip_if_not_installed("scuttle")
  p <- replay_fixture()
  raw <- pbmc_sce()
  folvex(raw) <- build_folvex("bare", species = "human")
  raw <- save_dataset(raw, p$path("bare.rds"))
  child <- logged(scuttle::logNormCounts(raw), object_id = "child",
                  rds_self = p$path("child.rds"))
  save_dataset(child, p$path("child.rds"))
  r <- replay_dataset(p$path("child.rds"))
  expect_identical(r$steps$step, "logNormCounts")
  expect_true(r$identical)
})

test_that("the report shows each dataset's replay when asked", {
  p <- replay_fixture()
  raw <- save_dataset(dataset_sce("raw"), p$path("raw.rds"))
  child <- logged(raw[, 1:60], object_id = "child", rds_self = p$path("child.rds"))
  save_dataset(child, p$path("child.rds"))
  page <- tempfile(fileext = ".html")
  project_report(p$dir, page, replay = TRUE)
  html <- paste(readLines(page, warn = FALSE), collapse = "\n")
  expect_match(html, "<th[^>]*><button type=\"button\">Replay</button></th>")
  expect_match(html, "data-label=\"Replay\">reproduced</td>")
  plain <- tempfile(fileext = ".html")
  project_report(p$dir, plain)
  expect_false(grepl("data-label=\"Replay\"", paste(readLines(plain), collapse = "\n")))
  expect_error(project_report(p$dir, plain, replay = "yes"), "`replay`",
               class = "tolvane_error_argument")
})
