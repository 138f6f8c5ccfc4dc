# Records and logs kept inside the containers users have: a Seurat object's
# misc slot and a SingleCellExperiment's metadata, on pbmc_small.

for (kind in names(pbmc_containers)) {
  make <- pbmc_containers[[kind]]

  test_that(sprintf("a %s stores, reads and replaces record and log", kind), {
    x <- make()
    expect_null(folvex(x))
    expect_identical(processing_log(x), list())
    expect_identical(object_counts(x), c(n_cells = 80L, n_genes = 230L))

    first <- build_folvex("pbmc", "pbmc.rds", species = "human")
    second <- derive_folvex(first, "pbmc_t")
    log <- append_log_entry(list(), build_log_entry("qc", 80, 230))
    expect_no_warning({
      folvex(x) <- first
      folvex(x) <- second
      processing_log(x) <- log
      processing_log(x) <- log
    })
    expect_identical(folvex(x), second)
    expect_identical(processing_log(x), log)
    processing_log(x) <- NULL
    expect_identical(processing_log(x), list())
    # a subset keeps both
    processing_log(x) <- log
    sub <- first_cells(x, 20)
    expect_identical(folvex(sub), second)
    expect_identical(processing_log(sub), log)
    expect_identical(object_counts(sub), c(n_cells = 20L, n_genes = 230L))
  })

  test_that(sprintf("storing provenance in a %s copies no assay data", kind), {
    x <- make()
    counts <- address(stored_counts(x))
    record <- build_folvex("pbmc")
    folvex(x) <- record
    processing_log(x) <- list()
    expect_identical(address(stored_counts(x)), counts)
    expect_identical(address(folvex(x)), address(record))
  })

  test_that(sprintf("a %s refuses a value that is not a record or log", kind), {
    x <- make()
    folvex(x) <- build_folvex("pbmc")
    before <- folvex(x)
    bad_records <- list(
      list(list(object_id = "a", species = "human"),
           "it lacks `rds_self`, `created`, `animal_id`, `sex`"),
      list(build_folvex("a")[-c(2, 18)], "it lacks `rds_self`, `rds_children`$"),
      list("pbmc", "it is a character \\(\"pbmc\"\\)"),
      list(NULL, "it is NULL"),
      list(data.frame(object_id = "a"), "it is an object of class <data.frame>")
    )
    for (case in bad_records) {
      expect_error(folvex(x) <- case[[1]],
                   paste0("^`value` is not a folvex record: ", case[[2]]))
    }
    for (value in list("qc", data.frame(step = "qc"), 3)) {
      expect_error(processing_log(x) <- value,
                   "^`value` must be a processing log")
    }
    expect_identical(folvex(x), before)
    expect_identical(processing_log(x), list())
  })
}

test_that("other objects are refused, naming their class and the supported ones", {
  objects <- list(
    list(data.frame(a = 1), "an object of class <data.frame>"),
    list(matrix(1:4, 2), "an integer vector of length 4"),
    list(list(folvex = build_folvex("a")), "a list of length 1"),
    list(NULL, "NULL")
  )
  for (case in objects) {
    x <- case[[1]]
    expected <- paste0("^`x` is ", case[[2]], ", which holds no provenance; ",
                       "supported containers are SummarizedExperiment")
    expect_error(folvex(x), expected)
    expect_error(processing_log(x), expected)
    expect_error(object_counts(x), expected)
    expect_error(folvex(x) <- build_folvex("a"), expected)
    expect_error(processing_log(x) <- list(), expected)
  }
})

test_that("cbind() of two SingleCellExperiments leaves two records; one replacement collapses them", {
  a <- with_provenance(first_cells(pbmc_sce(), 40), "a")
  b <- with_provenance(pbmc_sce()[, 41:80], "b")
  both <- SummarizedExperiment::cbind(a, b)
  expect_identical(names(S4Vectors::metadata(both)),
                   c("folvex", "processing_log", "folvex", "processing_log"))
  expect_error(folvex(both), paste0(
    "`x` holds 2 values named \"folvex\" \\(as cbind\\(\\) of several ",
    "objects leaves them\\); combine them into one with merge_provenance\\(\\)"))
  expect_error(processing_log(both), "2 values named \"processing_log\"")
  folvex(both) <- folvex(a)
  expect_identical(names(S4Vectors::metadata(both)),
                   c("folvex", "processing_log", "processing_log"))
  expect_identical(folvex(both), folvex(a))
})

test_that("conversion drops provenance and transfer_provenance() brings it across", {
  skip_if_not_installed("Seurat")
  so <- with_provenance(pbmc_seurat(), "pbmc_so", species = "human")
  sce <- with_provenance(pbmc_sce(), "pbmc_sce", species = "human")
  conversions <- list(
    list(from = so, to = quietly(Seurat::as.SingleCellExperiment(so))),
    list(from = sce, to = quietly(Seurat::as.Seurat(sce, data = NULL)))
  )
  for (case in conversions) {
    expect_null(folvex(case$to))
    expect_identical(processing_log(case$to), list())
    to <- transfer_provenance(case$from, case$to)
    expect_identical(folvex(to), folvex(case$from))
    expect_identical(processing_log(to), processing_log(case$from))
    expect_identical(object_counts(to), object_counts(case$from))
  }
})

test_that("transfer_provenance() refuses to overwrite, and bad arguments", {
  so <- with_provenance(pbmc_seurat(), "so")
  sce <- with_provenance(pbmc_sce(), "sce")
  bare <- pbmc_sce()
  expect_error(transfer_provenance(so, sce), paste0(
    "^`to` already holds a folvex record \\(\"sce\"\\) and a processing log ",
    "of 1 entry; pass `overwrite = TRUE` to replace them$"))
  log_only <- bare
  processing_log(log_only) <- processing_log(sce)
  expect_error(transfer_provenance(so, log_only),
               "^`to` already holds a processing log of 1 entry;")
  expect_identical(folvex(transfer_provenance(so, sce, overwrite = TRUE)),
                   folvex(so))
  twice <- SummarizedExperiment::cbind(sce, with_provenance(pbmc_sce(), "sce2"))
  cases <- list(
    list(bare, sce, FALSE, "^`from` holds no folvex record$"),
    list(twice, bare, FALSE, "^`from` holds 2 values named \"folvex\""),
    list(so, twice, FALSE, "^`to` already holds 2 folvex records and 2 processing logs"),
    list(list(), bare, FALSE, "^`from` is a list of length 0, which holds no provenance"),
    list(so, "sce", FALSE, "^`to` is a character \\(\"sce\"\\), which holds no provenance"),
    list(so, bare, NA, "^`overwrite` must be TRUE or FALSE, not a logical \\(NA\\)$")
  )
  for (case in cases) {
    expect_error(transfer_provenance(case[[1]], case[[2]], case[[3]]), case[[4]])
  }
  bad <- bare
  S4Vectors::metadata(bad)$folvex <- list(object_id = "x")
  expect_error(transfer_provenance(bad, sce),
               "^`folvex\\(from\\)` is not a folvex record: it lacks `rds_self`")
})

# Two samples of pbmc_small, its first and last 40 cells, combined with the
# container's own operation.
combine_cases <- list(
  SingleCellExperiment = list(make = pbmc_sce, combine = function(a, b) SummarizedExperiment::cbind(a, b)),
  Seurat = list(make = pbmc_seurat, combine = function(a, b) merge(a, b))
)

for (kind in names(combine_cases)) {
  case <- combine_cases[[kind]]

  test_that(sprintf("merge_provenance() gives a combined %s one record and a merge entry", kind), {
    x <- case$make()
    a <- with_provenance(first_cells(x, 40), "pbmc_a", species = "human",
                         condition = "control")
    b <- with_provenance(x[, 41:80], "pbmc_b", species = "human",
                         condition = "stimulated")
    processing_log(b) <- list()
    both <- case$combine(a, b)
    merged <- merge_provenance(both, list(a, b), "pbmc_ab", "pbmc_ab.rds",
                               notes = "two halves")
    record <- folvex(merged)
    expected <- merge_folvex(list(folvex(a), folvex(b)), "pbmc_ab",
                             "pbmc_ab.rds", notes = "two halves")
    expected$created <- record$created
    expect_identical(record, expected)
    expect_identical(record[c("species", "condition", "parent_ids")],
                     list(species = "human", condition = NA_character_,
                          parent_ids = c("pbmc_a", "pbmc_b")))
    log <- processing_log(merged)
    expect_length(log, 1L)
    expect_identical(log[[1]][c("step", "n_cells", "n_genes")],
                     list(step = "merge", n_cells = 80L, n_genes = 230L))
    expect_identical(log[[1]]$params,
                     list(inputs = list(pbmc_a = processing_log(a),
                                        pbmc_b = list())))
    expect_identical(address(stored_counts(merged)), address(stored_counts(both)))
  })
}

test_that("Seurat merge() drops misc and the command log", {
  a <- with_provenance(first_cells(pbmc_seurat(), 40), "a")
  b <- with_provenance(pbmc_seurat()[, 41:80], "b")
  expect_identical(methods::slot(merge(a, b), "misc"), list())
  expect_length(methods::slot(merge(a, b), "commands"), 0L)
})

test_that("merge_provenance() refuses a record it would lose, and bad arguments", {
  a <- with_provenance(first_cells(pbmc_sce(), 40), "a")
  b <- with_provenance(pbmc_sce()[, 41:80], "b")
  both <- SummarizedExperiment::cbind(a, b)
  merged <- merge_provenance(both, list(a, b), "ab")
  expect_error(merge_provenance(merged, list(a, b), "ab2"), paste0(
    "^`x` already holds a folvex record \\(\"ab\"\\) and a processing log of ",
    "1 entry, not from `inputs`; pass `overwrite = TRUE` to replace them$"))
  again <- merge_provenance(merged, list(a, b), "ab2", overwrite = TRUE)
  expect_identical(folvex(again)$object_id, "ab2")
  # the copies cbind() left of objects other than the inputs are not theirs
  c <- with_provenance(first_cells(pbmc_sce(), 40), "c")
  d <- with_provenance(pbmc_sce()[, 41:80], "d")
  processing_log(c) <- NULL
  processing_log(d) <- NULL
  cd <- SummarizedExperiment::cbind(c, d)
  expect_error(merge_provenance(cd, list(a, b), "ab"), paste0(
    "^`x` already holds 2 folvex records, not from `inputs`; pass ",
    "`overwrite = TRUE` to replace them$"))
  # cbind() of an input with a log and one without leaves a single log
  no_log <- b
  processing_log(no_log) <- NULL
  one_log <- SummarizedExperiment::cbind(a, no_log)
  expect_identical(processing_log(merge_provenance(one_log, list(a, no_log), "ab"))[[1]]$params$inputs,
                   list(a = processing_log(a), b = list()))

  bare <- pbmc_sce()
  cases <- list(
    list(list(both, list(a), "ab"), "^`inputs` must be a list of two or more containers, not a list of length 1$"),
    list(list(both, a, "ab"), "^`inputs` must be a list of two or more containers, not an object of class <SingleCellExperiment>"),
    list(list(both, list(a, bare), "ab"), "^`inputs\\[\\[2\\]\\]` holds no folvex record$"),
    list(list(both, list(a, stored_counts(b)), "ab"), "^`inputs\\[\\[2\\]\\]` is an object of class <dgCMatrix>, which holds no provenance"),
    list(list(both, list(a, both), "ab"), "^`inputs\\[\\[2\\]\\]` holds 2 values named \"folvex\""),
    list(list(both, list(a, a), "ab"), "^`inputs` holds the record \"a\" more than once$"),
    list(list(both, list(a, b), "a"), "^`object_id` \\(\"a\"\\) is the id of a record in `inputs`"),
    list(list(both, list(a, b), NA), "^`object_id` must be a single string other than NA, not a logical \\(NA\\)$"),
    list(list(both, list(a, b), "ab", colour = "red"), "^`...` takes `date`, `notes`, `extra_keys`, `extra_values`, `inherit_extras`, not `colour`$"),
    list(list(data.frame(), list(a, b), "ab"), "^`x` is an object of class <data.frame>, which holds no provenance"),
    list(list(both, list(a, b), "ab", overwrite = "no"), "^`overwrite` must be TRUE or FALSE")
  )
  for (case in cases) {
    expect_error(do.call(merge_provenance, case[[1]]), case[[2]])
  }
})

