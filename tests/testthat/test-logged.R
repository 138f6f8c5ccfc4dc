# logged() on pbmc_small, as a Seurat object and as a SingleCellExperiment.

skip_if_no_analysis <- function() {
  for (p in c("Seurat", "SingleCellExperiment", "scuttle", "scran")) {
    skip_if_not_installed(p)
  }
}

# The inputs of the table below, each with a record and a log of one entry.
logged_fixtures <- function() {
  seurat <- with_provenance(pbmc_seurat(), "pbmc")
  sce <- with_provenance(pbmc_sce(), "pbmc_sce")
  normalized <- quietly(scuttle::logNormCounts(sce))
  list(
    seurat = seurat,
    neighbours = quietly(Seurat::FindNeighbors(seurat, dims = 1:5,
                                               verbose = FALSE)),
    sce = sce,
    normalized = normalized,
    a = with_provenance(first_cells(pbmc_seurat(), 40), "pbmc_a"),
    b = with_provenance(pbmc_seurat()[, 41:80], "pbmc_b"),
    sce_a = with_provenance(sce[, 1:40], "sce_a"),
    sce_b = with_provenance(sce[, 41:80], "sce_b")
  )
}

# The entry's params without the package's own member (nor a merge's
# inputs' logs, checked on their own).
user_params <- function(entry) {
  p <- entry$params
  p[[".tolvane"]] <- NULL
  p$inputs <- NULL
  if (length(p)) p else list()
}

test_that("a wrapped call is logged with its step, params, counts, package and version", {
  skip_if_no_analysis()
  fx <- logged_fixtures()
  r <- 0.6
  min_features <- 40
  hvg <- rownames(fx$normalized)[1:20]
  # input, the call as written, its step, params, package, a new dataset
  cases <- list(
    list("seurat", quote(logged(Seurat::NormalizeData(x, scale.factor = 1e4,
                                                      verbose = FALSE))),
         "NormalizeData", list(scale.factor = 1e4, verbose = FALSE), "Seurat"),
    list("seurat", quote(logged(Seurat::FindVariableFeatures(
      x, nfeatures = 120, verbose = FALSE))),
         "FindVariableFeatures", list(nfeatures = 120, verbose = FALSE), "Seurat"),
    list("neighbours", quote(logged(Seurat::FindClusters(x, resolution = r,
                                                         verbose = FALSE))),
         "FindClusters", list(resolution = 0.6, verbose = FALSE), "Seurat"),
    list("seurat", quote(x |> subset(subset = nFeature_RNA > min_features) |>
                           logged()),
         "subset", list(subset = "nFeature_RNA > min_features"), "SeuratObject"),
    # positional: named by the method's formals
    list("seurat", quote(logged(subset(x, nFeature_RNA > 40))),
         "subset", list(subset = "nFeature_RNA > 40"), "SeuratObject"),
    list("sce", quote(logged(scuttle::logNormCounts(x))),
         "logNormCounts", list(), "scuttle"),
    list("sce", quote(logged(x[, x$nFeature_RNA >= 30])),
         "subset", list(j = "x$nFeature_RNA >= 30"), "SingleCellExperiment"),
    list("normalized", quote(logged(scran::fixedPCA(x, rank = 5,
                                                    subset.row = hvg))),
         "fixedPCA", list(rank = 5, subset.row = hvg), "scran"),
    list("seurat", quote(logged(Seurat::as.SingleCellExperiment(x))),
         "as.SingleCellExperiment", list(), "Seurat"),
    list("normalized", quote(logged(Seurat::as.Seurat(x, data = "logcounts"))),
         "as.Seurat", list(data = "logcounts"), "Seurat"),
    list(c("a", "b"), quote(logged(merge(x, y, add.cell.ids = c("a", "b")),
                                   object_id = "pbmc_ab")),
         "merge", list(add.cell.ids = c("a", "b")), "SeuratObject"),
    list(c("sce_a", "sce_b"), quote(logged(SummarizedExperiment::cbind(x, y), object_id = "sce_ab")),
         "cbind", list(), "SingleCellExperiment")
  )
  for (case in cases) {
    env <- environment()
    x <- fx[[case[[1]][1]]]
    y <- if (length(case[[1]]) > 1) fx[[case[[1]][2]]]
    before <- processing_log(x)
    res <- quietly(eval(case[[2]], env))
    label <- case[[3]]
    log <- processing_log(res)
    entry <- log[[length(log)]]
    expect_identical(entry$step, case[[3]], label = label)
    expect_identical(user_params(entry), case[[4]], label = label)
    expect_identical(c(entry$n_cells, entry$n_genes),
                     c(ncol(res), nrow(res)), label = label)
    meta <- entry$params$.tolvane
    expect_identical(meta$package, case[[5]], label = label)
    expect_identical(meta$version, as.character(utils::packageVersion(case[[5]])),
                     label = label)
    inner <- if (identical(case[[2]][[1]], quote(logged))) case[[2]][[2]] else case[[2]]
    expect_identical(meta$call, paste(deparse(inner, width.cutoff = 500L),
                                      collapse = " "), label = label)
    if (is.null(y)) {
      # one input: its record kept or carried over, its log continued
      expect_identical(folvex(res), folvex(x), label = label)
      expect_identical(log[-length(log)], before, label = label)
    } else {
      # a combination: the merged record, and one entry, the call's, with
      # the inputs' logs
      expect_identical(folvex(res)$parent_ids,
                       c(folvex(x)$object_id, folvex(y)$object_id))
      expect_identical(log[[1]]$params$inputs,
                       stats::setNames(list(before, processing_log(y)),
                                       folvex(res)$parent_ids))
      expect_length(log, 1)
    }
  }
})

test_that("FindVariableFeatures records the features it found apart from the genes", {
  skip_if_no_analysis()
  x <- with_provenance(pbmc_seurat(), "pbmc")
  x <- quietly(logged(Seurat::FindVariableFeatures(x, nfeatures = 50)))
  entry <- processing_log(x)[[2]]
  expect_identical(entry$params$.tolvane$n_features, 50L)
  expect_identical(entry$n_genes, 230L)
})

test_that("each argument is recorded from its text, evaluating nothing", {
  x <- with_provenance(pbmc_seurat(), "pbmc")
  ran <- 0
  touched <- 0
  step_fn <- function(object, a, b, c, d, e, f, g, h, k, m, n, o, p, ...) {
    ran <<- ran + 1
    force(p)
    force(..1)
    object
  }
  touch <- function(v) {
    touched <<- touched + 1
    v
  }
  small <- c(lo = 1, hi = 2)
  day <- as.Date("2026-12-21")
  big <- seq_len(500)
  counts <- stored_counts(x)
  res <- logged(step_fn(x, 1L, "s", TRUE, NULL, -2, c(k = 1, j = 2), 1:3,
                        list(u = "v", w = NA), small, day, big, counts, mean,
                        touch(7), q = nCount_RNA, z = not_a_variable))
  expect_identical(c(ran = ran, touched = touched), c(ran = 1, touched = 1))
  params <- user_params(processing_log(res)[[2]])
  expect_identical(params, list(
    a = 1L, b = "s", c = TRUE, d = NULL, e = -2, f = c(k = 1, j = 2),
    g = 1:3, h = list(u = "v", w = NA), k = c(lo = 1, hi = 2),
    m = "2026-12-21", n = "<integer of length 500>",
    o = "<dgCMatrix 230 x 80>", p = "<function>", "touch(7)",
    q = "nCount_RNA", z = "not_a_variable"))
  # a function of no package
  own <- local(function(object) object, envir = new.env(parent = globalenv()))
  meta <- processing_log(logged(own(x)))[[2]]$params$.tolvane
  expect_identical(meta[c("package", "replayable", "why")],
                   list(package = "(session)", replayable = FALSE,
                        why = "`own` is a function defined in the session"))
  expect_false("version" %in% names(meta))
})

test_that("inputs in c() or list() combine, and are left out of the params", {
  a <- with_provenance(pbmc_seurat(), "pbmc_a")
  b <- with_provenance(pbmc_seurat(), "pbmc_b")
  c <- with_provenance(pbmc_seurat(), "pbmc_c")
  join <- function(x, y, label) {
    merge(x, y = y, add.cell.ids = c("a", "b", "c"))
  }
  res <- logged(join(a, y = list(b, c), label = "abc"), step = "join three",
                object_id = "pbmc_abc")
  expect_identical(folvex(res)$parent_ids, c("pbmc_a", "pbmc_b", "pbmc_c"))
  entry <- processing_log(res)[[1]]
  expect_identical(entry$step, "join three")
  expect_identical(user_params(entry), list(label = "abc"))
})

test_that("a function reading its arguments unevaluated sees them as written", {
  x <- with_provenance(pbmc_seurat(), "pbmc")
  seen <- NULL
  nse <- function(object, cond) {
    seen <<- substitute(cond)
    object
  }
  res <- logged(nse(x, nFeature_RNA > 40 & undefined_thing))
  expect_identical(seen, quote(nFeature_RNA > 40 & undefined_thing))
  expect_identical(user_params(processing_log(res)[[2]]),
                   list(cond = "nFeature_RNA > 40 & undefined_thing"))
})

test_that("an object_id makes the result a new dataset derived from its input", {
  skip_if_no_analysis()
  x <- with_provenance(pbmc_seurat(), "pbmc")
  sub <- logged(x[, 1:10], object_id = "pbmc_10", rds_self = "pbmc_10.rds",
                notes = "ten cells")
  expect_identical(folvex(sub)[c("object_id", "rds_self", "parent_id",
                                 "rds_parent", "lineage", "notes")],
                   list(object_id = "pbmc_10", rds_self = "pbmc_10.rds",
                        parent_id = "pbmc", rds_parent = "pbmc.rds",
                        lineage = "pbmc", notes = "ten cells"))
  expect_identical(processing_log(sub)[1], processing_log(x))
  expect_identical(processing_log(sub)[[2]]$n_cells, 10L)
  # a conversion saved on its own
  sce <- quietly(logged(Seurat::as.SingleCellExperiment(x), object_id = "pbmc_sce"))
  expect_identical(folvex(sce)$parent_id, "pbmc")
  expect_identical(folvex(x)$object_id, "pbmc")
})

test_that("what cannot be logged is refused before the call runs", {
  x <- with_provenance(pbmc_seurat(), "pbmc")
  y <- with_provenance(pbmc_seurat(), "pbmc_y")
  bare <- pbmc_seurat()
  doubled <- x
  methods::slot(doubled, "misc") <- c(methods::slot(x, "misc"),
                                      methods::slot(y, "misc"))
  ran <- 0
  f <- function(...) {
    ran <<- ran + 1
    ..1
  }
  inner <- function(v) {
    ran <<- ran + 1
    v
  }
  # the call to logged(), and what the error says
  cases <- list(
    list(quote(logged(f(bare))), "`bare` is an object of class <Seurat> without one"),
    list(quote(logged(f(inner(x)))), "`inner(x)` is a call, which would run twice"),
    list(quote(logged(f(x, y))), "`object_id` must be given: the call combines 2 records (`x`, `y`)"),
    list(quote(logged(f(doubled))), "`doubled` holds 2 folvex records"),
    list(quote(logged(f(x), step = NA_character_)), "`step` must be a single string other than NA"),
    list(quote(logged(f(x), object_id = 3)), "`object_id` must be a single string other than NA"),
    list(quote(logged(f(x), object_id = "pbmc")), "pbmc"),
    list(quote(logged(f(x), rds_self = 1)), "`rds_self` must be a single string"),
    list(quote(logged(f(x), notes = "n")), "give `object_id` too"),
    list(quote(logged(f(x), object_id = "z", colour = "red")), "unused argument"),
    list(quote(logged(f(x, y), object_id = "pbmc_y")), "pbmc_y"),
    list(quote(logged(f(x, y), object_id = "xy", colour = "red")), "colour"),
    list(quote(logged(x)), "`call` must be a function call written out"),
    list(quote(logged((function(v) v)(x))), "must call a function by its name"),
    list(quote(logged(no_such_function(x))), "`no_such_function`, which is not found")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE,
                 label = deparse(case[[1]]))
  }
  expect_identical(ran, 0)
  expect_identical(folvex(x)$object_id, "pbmc")
  expect_s3_class(tryCatch(logged(f(bare)), error = identity),
                  "tolvane_error_argument")
})

test_that("a result that is not a container, or cannot be logged, is kept", {
  x <- with_provenance(pbmc_seurat(), "pbmc")
  y <- with_provenance(pbmc_seurat(), "pbmc_y")
  expect_warning(n <- logged(ncol(x)), "nothing was logged: `ncol` returned an integer (80)",
                 fixed = TRUE, class = "tolvane_warning")
  expect_identical(n, 80L)
  # a combination whose result holds a record of its own: merge_provenance()
  # refuses it after the call, and the result comes back as it was
  other <- function(a, b) {
    folvex(a) <- build_folvex("someone_else")
    a
  }
  expect_warning(res <- logged(other(x, y), object_id = "xy"),
                 "nothing was logged: the result of `other` is returned as it is")
  expect_identical(folvex(res)$object_id, "someone_else")
  # a second container without a record: the input's provenance alone
  bare <- pbmc_seurat()
  both <- function(a, b) a
  expect_warning(res <- logged(both(x, bare)),
                 "`bare` holds no folvex record: the result keeps the provenance of `x` alone",
                 fixed = TRUE)
  expect_identical(folvex(res)$object_id, "pbmc")
})

test_that("the long refusals read well", {
  x <- with_provenance(pbmc_seurat(), "pbmc")
  y <- with_provenance(pbmc_seurat(), "pbmc_y")
  bare <- pbmc_seurat()
  f <- function(...) ..1
  expect_snapshot(error = TRUE, {
    logged(f(bare))
    logged(f(x, y))
    logged(f(identity(x)))
  })
  expect_snapshot(error = TRUE, {
    log_step(x, "s", list(model = y ~ x))
    log_step(x, "s", list(inner = list(when = Sys.time(), cells = x)))
  })
})

# Attaches SingleCellExperiment (and with it S4Vectors' generics of subset()
# and merge()) and SeuratObject, as a user loading both containers does;
# detaches what it attached when `env` ends.
attach_both_containers <- function(env = parent.frame()) {
  for (p in c("Seurat", "SingleCellExperiment", "scuttle")) skip_if_not_installed(p)
  before <- search()
  suppressPackageStartupMessages({
    library("SingleCellExperiment", character.only = TRUE)
    library("SeuratObject", character.only = TRUE)
  })
  added <- setdiff(search(), before)
  do.call(on.exit, list(bquote(for (p in .(added)) detach(p, character.only = TRUE)),
                        add = TRUE), envir = env)
}

# The reserved member of the last entry of x's log.
last_meta <- function(x) {
  log <- processing_log(x)
  log[[length(log)]]$params$.tolvane
}

test_that("the package recorded is the one whose method ran, with both containers attached", {
  attach_both_containers()
  seu <- with_provenance(pbmc_seurat(), "pbmc")
  sce <- with_provenance(pbmc_sce(), "pbmc_sce")
  a <- with_provenance(pbmc_seurat()[, 1:40], "a")
  b <- with_provenance(pbmc_seurat()[, 41:80], "b")
  sa <- with_provenance(pbmc_sce()[, 1:40], "sa")
  sb <- with_provenance(pbmc_sce()[, 41:80], "sb")
  own <- local(function(object, scale = 1) object,
               envir = new.env(parent = globalenv()))
  # the call, the package that ran (NA: defined in the session)
  cases <- list(
    list(quote(subset(seu, subset = nFeature_RNA > 40)), "SeuratObject"),
    list(quote(seu[, 1:10]), "SeuratObject"),
    list(quote(merge(a, b)), "SeuratObject"),
    list(quote(Seurat::NormalizeData(seu, verbose = FALSE)), "Seurat"),
    list(quote(subset(sce, select = nFeature_RNA > 40)), "S4Vectors"),
    list(quote(sce[, 1:10]), "SingleCellExperiment"),
    list(quote(SummarizedExperiment::cbind(sa, sb)), "SingleCellExperiment"),
    list(quote(scuttle::logNormCounts(sce)), "scuttle"),
    list(quote(own(sce)), NA)
  )
  for (case in cases) {
    label <- deparse(case[[1]])
    res <- quietly(eval(bquote(logged(.(case[[1]]), object_id = "new"))))
    meta <- last_meta(res)
    if (is.na(case[[2]])) {
      expect_identical(meta[c("package", "replayable")],
                       list(package = "(session)", replayable = FALSE), label = label)
      expect_null(meta$version)
    } else {
      expect_identical(meta[c("package", "version")],
                       list(package = case[[2]],
                            version = as.character(utils::packageVersion(case[[2]]))),
                       label = label)
    }
  }
})

test_that("the caller's variables that an argument reads are recorded, however deep", {
  attach_both_containers()
  seu <- with_provenance(pbmc_seurat(), "pbmc")
  sce <- with_provenance(pbmc_sce(), "pbmc_sce")
  min_features <- 40
  lim <- c(lo = 100, hi = 500)
  big <- 60
  weights <- seq_len(500)
  nCount_RNA <- "a variable that the column hides"
  in_frame <- function(x, k) {
    cutoff <- 30
    logged(x[, x$nFeature_RNA > cutoff & x$nCount_RNA > k])
  }
  # the call, its values, its digests' descriptions
  cases <- list(
    list(quote(logged(subset(seu, subset = nFeature_RNA > min_features))),
         list(min_features = 40), NULL),
    list(quote(logged(subset(seu, subset = nCount_RNA > lim[["lo"]] &
                               nCount_RNA < lim[["hi"]] * 2))),
         list(lim = c(lo = 100, hi = 500)), NULL),
    list(quote(logged(sce[, sce$nFeature_RNA >= big])), list(big = 60), NULL),
    list(quote(logged(sce[, weights[seq_len(ncol(sce))] > big])),
         list(big = 60), list(weights = "<integer of length 500>")),
    list(quote(in_frame(seu, 200)), list(cutoff = 30, k = 200), NULL),
    list(quote(in_frame(sce, k = min_features * 5)), list(cutoff = 30, k = 200), NULL)
  )
  for (case in cases) {
    label <- deparse(case[[1]])
    res <- eval(case[[1]])
    meta <- last_meta(res)
    expect_identical(meta$values, case[[2]], label = label)
    expect_identical(if (length(meta$digests)) lapply(meta$digests, `[[`, "description"),
                     case[[3]], label = label)
  }
  # the digest tells whether a replay has the same value
  res <- logged(sce[, weights[seq_len(ncol(sce))] > big])
  expect_identical(last_meta(res)$digests$weights$xxhash64,
                   digest::digest(weights, algo = "xxhash64"))
  # the expression's text stays as written
  res <- logged(subset(seu, subset = nFeature_RNA > min_features))
  expect_identical(processing_log(res)[[2]]$params$subset,
                   "nFeature_RNA > min_features")
})

test_that("the defaults in effect are recorded beside the arguments given", {
  x <- with_provenance(pbmc_seurat(), "pbmc")
  step_fn <- function(object, a = 1, b = c("x", "y"), d = a * 2, e, ...,
                      f = NULL) object
  res <- logged(step_fn(x, a = 3, e = 1))
  entry <- processing_log(res)[[2]]
  expect_identical(user_params(entry), list(a = 3, e = 1))
  expect_identical(entry$params$.tolvane$defaults,
                   list(b = c("x", "y"), d = "a * 2", f = NULL))
  # a method's defaults, for the class that dispatched
  res <- logged(subset(x, subset = nFeature_RNA > 40))
  expect_identical(last_meta(res)$defaults$return.null, FALSE)
  # what is typed shows by default; params = "all" adds the package and
  # the defaults
  full <- format(log_table(res), width = 80)
  all <- format(log_table(res), width = 80, params = "all")
  expect_false(any(grepl("defaults:", full, fixed = TRUE)))
  expect_true(any(grepl(sprintf("[SeuratObject %s]",
                                utils::packageVersion("SeuratObject")),
                        all, fixed = TRUE)))
  expect_true(any(grepl("defaults:", all, fixed = TRUE)))
  expect_true(any(grepl("return.null=FALSE", all, fixed = TRUE)))
  expect_true(all(nchar(all) <= 80))
})

test_that("a call run again is recorded for the function and methods it meets then", {
  # functions of the session (the tests' own environment is the package's)
  session <- new.env(parent = globalenv())
  session$x <- with_provenance(pbmc_seurat(), "pbmc")
  run <- function(step_fn) {
    session$step_fn <- step_fn
    p <- processing_log(evalq(logged(step_fn(x, 5)), session))[[2]]$params
    list(params = user_params(list(params = p)), defaults = p$.tolvane$defaults)
  }
  # the same text each time: a function defined again, with other formals,
  # matches the positional argument to its own
  seen <- lapply(list(function(object, a = 1, n = 10L) object,
                      function(object, a = 1, n = 20L) object,
                      function(object, b = 2, a = 1) object), run)
  expect_identical(seen, list(
    list(params = list(a = 5), defaults = list(n = 10L)),
    list(params = list(a = 5), defaults = list(n = 20L)),
    list(params = list(b = 5), defaults = list(a = 1))))
  # a generic of the session meets the method defined after its first step
  evalq({
    gen <- function(object, ...) UseMethod("gen")
    gen.default <- function(object, ...) object
  }, session)
  defaults <- function() {
    res <- evalq(logged(gen(x)), session)
    processing_log(res)[[2]]$params$.tolvane$defaults
  }
  first <- defaults()
  evalq(gen.Seurat <- function(object, q = 2, ...) object, session)
  expect_identical(list(first, defaults()), list(NULL, list(q = 2)))
})

test_that("a constructor's dataset gets its record, with the project's defaults for fields not given", {
  for (p in c("SingleCellExperiment", "SeuratObject")) skip_if_not_installed(p)
  counts <- stored_counts(pbmc_seurat())
  old <- session_project$defaults
  on.exit(session_project$defaults <- old, add = TRUE)
  # project defaults, fields given, the record's fields
  cases <- list(
    list(NULL, list(species = "human"),
         list(species = "human", project = NA_character_)),
    list(list(project = "pbmc_study", species = "mouse"), list(species = "human"),
         list(species = "human", project = "pbmc_study")))
  for (case in cases) {
    session_project$defaults <- case[[1]]
    x <- do.call(logged, c(list(quote(SingleCellExperiment::SingleCellExperiment(
      assays = list(counts = counts))), object_id = "s1"), case[[2]]))
    expect_identical(folvex(x)[c("object_id", "species", "project")],
                     c(list(object_id = "s1"), case[[3]]))
    log <- processing_log(x)
    expect_length(log, 1)
    expect_identical(log[[1]][c("step", "n_cells", "n_genes")],
                     list(step = "SingleCellExperiment", n_cells = 80L, n_genes = 230L))
  }
  # a conversion of a container without a record
  session_project$defaults <- NULL
  bare <- pbmc_seurat()
  sce <- quietly(logged(Seurat::as.SingleCellExperiment(bare), object_id = "s2"))
  expect_identical(folvex(sce)$object_id, "s2")
  expect_identical(last_meta(sce)$input, "bare")
  # refused before the constructor runs, naming the argument
  ran <- 0
  make <- function(counts) {
    ran <<- ran + 1
    SingleCellExperiment::SingleCellExperiment(assays = list(counts = counts))
  }
  refusals <- list(
    list(quote(logged(make(counts))), "call", "give its `object_id`"),
    list(quote(logged(make(counts), object_id = "s3", colour = "red")), "colour",
         "`colour` is not a field of the record"))
  for (case in refusals) {
    err <- tryCatch(eval(case[[1]]), error = identity)
    expect_s3_class(err, "tolvane_error_argument")
    expect_identical(err$arg, case[[2]])
    expect_match(conditionMessage(err), case[[3]], fixed = TRUE)
  }
  expect_identical(ran, 0)
})

test_that("a braced block logs each step, in order, and returns the container it ends with", {
  skip_if_no_analysis()
  sce <- quietly(scuttle::logNormCounts(with_provenance(pbmc_sce(), "pbmc_sce")))
  before <- processing_log(sce)
  sce <- logged({
    dec <- scran::modelGeneVar(sce)
    hvg <- scran::getTopHVGs(dec, n = 100)
    scran::fixedPCA(sce, rank = 5, subset.row = hvg)
  })
  expect_s4_class(sce, "SingleCellExperiment")
  expect_identical(SingleCellExperiment::reducedDimNames(sce), "PCA")
  log <- processing_log(sce)
  expect_identical(log[seq_along(before)], before)
  steps <- log[-seq_along(before)]
  meta <- lapply(steps, function(e) e$params$.tolvane)
  expect_identical(vapply(steps, `[[`, "", "step"),
                   c("modelGeneVar", "getTopHVGs", "fixedPCA"))
  expect_identical(lapply(meta, `[[`, "assigned"), list("dec", "hvg", NULL))
  expect_identical(lapply(meta, `[[`, "uses"), list(NULL, "dec", "hvg"))
  expect_identical(vapply(meta, `[[`, "", "package"), rep("scran", 3))
  expect_identical(steps[[2]]$params$n, 100)
  expect_identical(c(steps[[1]]$n_cells, steps[[3]]$n_cells), c(NA_integer_, 80L))
  expect_identical(hvg, meta[[3]]$values$hvg)
  # a block that does not end with a container is refused before it runs
  ran <- 0
  count <- function(v) {
    ran <<- ran + 1
    v
  }
  err <- tryCatch(logged({
    dec <- count(1)
    mean(dec)
  }), error = identity)
  expect_s3_class(err, "tolvane_error_argument")
  expect_match(conditionMessage(err), "does not end with a container", fixed = TRUE)
  expect_identical(ran, 0)
})

test_that("an argument the call never evaluates is recorded as its text and never forced", {
  x <- with_provenance(pbmc_seurat(), "pbmc")
  ignores <- function(object, min_cells) object
  wrap <- function(x, k) logged(ignores(x, min_cells = k))
  forced <- 0
  for (res in list(wrap(x), wrap(x, k = {forced <- forced + 1; 3}))) {
    entry <- processing_log(res)[[2]]
    expect_identical(user_params(entry), list(min_cells = "k"))
    expect_null(entry$params$.tolvane$values)
  }
  expect_identical(forced, 0)
  # one that the call evaluates is recorded with its value
  uses <- function(object, min_cells) {
    force(min_cells)
    object
  }
  wrap <- function(x, k) logged(uses(x, min_cells = k))
  expect_identical(user_params(processing_log(wrap(x, 3))[[2]]), list(min_cells = 3))
})

test_that("the inputs of a merge are taken in the order of the formals they bind to", {
  skip_if_not_installed("SeuratObject")
  a <- with_provenance(pbmc_seurat()[, 1:40], "A")
  b <- with_provenance(pbmc_seurat()[, 41:80], "B")
  for (call in list(quote(merge(y = b, x = a)), quote(merge(a, b)))) {
    ab <- quietly(eval(bquote(logged(.(call), object_id = "AB"))))
    expect_identical(folvex(ab)$parent_ids, c("A", "B"))
    expect_identical(unname(ab$folvex_source), rep(c("A", "B"), each = 40))
    expect_identical(last_meta(ab)$input, c("a", "b"))
  }
})

test_that("a step that drew random numbers records the state before it, and replays", {
  for (p in c("SingleCellExperiment", "SeuratObject")) skip_if_not_installed(p)
  had <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  if (had) saved <- get(".Random.seed", envir = globalenv())
  on.exit(if (had) assign(".Random.seed", saved, envir = globalenv()), add = TRUE)
  restore <- function(rng) {
    if (!is.null(rng$lcg_seed)) {
      set.seed(rng$lcg_seed, kind = rng$kind[1], normal.kind = rng$kind[2],
               sample.kind = rng$kind[3])
    } else {
      assign(".Random.seed", rng$seed, envir = globalenv())
    }
  }
  # how the state was left before the step, the member it is recorded in
  cases <- list(
    list(function() set.seed(1), "lcg_seed"),
    list(function() set.seed(-7, kind = "Mersenne-Twister"), "lcg_seed"),
    list(function() {
      set.seed(2)
      stats::runif(3)
    }, "seed"),
    list(function() set.seed(3, kind = "L'Ecuyer-CMRG"), "seed"))
  on.exit(RNGkind("default", "default", "default"), add = TRUE)
  for (make in pbmc_containers) {
    x <- with_provenance(make(), "pbmc")
    for (case in cases) {
      case[[1]]()
      kind <- RNGkind()
      res <- logged(x[, sample(ncol(x), 50)])
      rng <- last_meta(res)$rng
      expect_identical(names(rng), c("kind", case[[2]]))
      expect_identical(rng$kind, kind)
      restore(rng)
      expect_identical(colnames(x[, sample(ncol(x), 50)]), colnames(res))
    }
    RNGkind("default", "default", "default")
  }
  # a step that drew nothing records no state (a Seurat subset sets the
  # seed, and records it)
  expect_null(last_meta(logged(x[, 1:10]))$rng)
  # with no seed set, the state the generator was given is recorded
  rm(".Random.seed", envir = globalenv())
  res <- logged(x[, sample(ncol(x), 5)])
  restore(last_meta(res)$rng)
  expect_identical(colnames(x[, sample(ncol(x), 5)]), colnames(res))
})

test_that("the reserved member's new parts go through JSON unchanged, and bad ones are refused", {
  skip_if_no_analysis()
  x <- with_provenance(pbmc_seurat(), "pbmc")
  lim <- c(lo = 100, hi = NA)
  big <- seq_len(500)
  x <- logged(subset(x, subset = nCount_RNA > lim[["lo"]] & nFeature_RNA > big[[40]]))
  set.seed(2)
  stats::runif(1)
  x <- logged(x[, sample(ncol(x), 30)])
  x <- logged({
    n <- ncol(x)
    keep <- colnames(x)[seq_len(n - 5)]
    subset(x, cells = keep)
  })
  log <- processing_log(x)
  expect_identical(provenance_from_json(provenance_to_json(folvex(x), log))$log, log)
  bad <- list(
    list(input = character()), list(values = list(1)),
    list(digests = list(v = list(description = "d"))),
    list(rng = list(kind = "Mersenne-Twister", lcg_seed = 1L)),
    list(rng = list(kind = c("a", "b", "c"), seed = 1.5)),
    list(replayable = NA))
  for (meta in bad) {
    expect_error(log_step(NULL, "s", list(.tolvane = meta), 1, 1),
                 class = "tolvane_error_argument", label = names(meta))
  }
})

test_that("the same call meets the methods defined, or removed, since the last one", {
  skip_if_not_installed("SingleCellExperiment")
  # two callers: `plain` sees the packages' methods, `own` defines its own
  # S3 method for Seurat objects; and a class of the session extending
  # SingleCellExperiment, so that a method set and removed for it leaves
  # the package's own in place
  plain <- new.env(parent = globalenv())
  own <- new.env(parent = globalenv())
  plain$seu <- own$seu <- with_provenance(pbmc_seurat(), "pbmc")
  evalq(subset.Seurat <- function(x, cells = NULL, extra = 3, ...) x, own)
  where <- globalenv()
  methods::setClass("LoggedTestSCE", contains = "SingleCellExperiment", where = where)
  on.exit(methods::removeClass("LoggedTestSCE", where = where), add = TRUE)
  plain$sce <- methods::new("LoggedTestSCE", with_provenance(pbmc_sce(), "pbmc_sce"))
  s4_set <- function() {
    methods::setMethod("[", "LoggedTestSCE", evalq(
      function(x, i, j, ..., drop = FALSE) methods::callNextMethod(), plain),
      where = where)
  }
  s4_removed <- function() methods::removeMethod("[", "LoggedTestSCE", where = where)
  on.exit(if (methods::existsMethod("[", "LoggedTestSCE", where = where)) s4_removed(),
          add = TRUE, after = FALSE)
  subset_call <- quote(subset(seu, cells = colnames(seu)[1:20]))
  bracket_call <- quote(sce[, 1:10])
  # in order: the caller, what changes before the call, the call, the
  # package recorded and a default left
  cases <- list(
    list(plain, NULL, subset_call, "SeuratObject", "features"),
    list(own, NULL, subset_call, "(session)", "extra"),
    list(plain, NULL, subset_call, "SeuratObject", "features"),
    list(plain, NULL, bracket_call, "SingleCellExperiment", "drop"),
    list(plain, s4_set, bracket_call, "(session)", "drop"),
    list(plain, s4_removed, bracket_call, "SingleCellExperiment", "drop")
  )
  drop_default <- c(`SingleCellExperiment` = TRUE, `(session)` = FALSE)
  for (i in seq_along(cases)) {
    case <- cases[[i]]
    if (!is.null(case[[2]])) case[[2]]()
    res <- suppressWarnings(eval(bquote(logged(.(case[[3]]))), case[[1]]))
    meta <- last_meta(res)
    label <- sprintf("case %d, %s", i, deparse(case[[3]]))
    expect_identical(meta$package, case[[4]], label = label)
    expect_true(case[[5]] %in% names(meta$defaults), label = label)
    if (case[[5]] == "drop") {
      expect_identical(meta$defaults$drop, drop_default[[case[[4]]]], label = label)
    }
  }
})
