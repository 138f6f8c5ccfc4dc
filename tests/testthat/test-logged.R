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
         "[", list(j = "x$nFeature_RNA >= 30"), "SingleCellExperiment"),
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
  expect_identical(meta[c("package", "version")],
                   list(package = NA_character_, version = NA_character_))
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
