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

test_that("conversion drops provenance; transfer_provenance() brings it across and logs it", {
  skip_if_not_installed("Seurat")
  so <- with_provenance(pbmc_seurat(), "pbmc_so", species = "human",
                        extra_keys = "chemistry", extra_values = "10x v1")
  sce <- with_provenance(pbmc_sce(), "pbmc_sce", species = "human")
  for (converted in list(quietly(Seurat::as.SingleCellExperiment(so)),
                         quietly(Seurat::as.Seurat(sce, data = NULL)))) {
    expect_null(folvex(converted))
    expect_identical(processing_log(converted), list())
  }
  # each row: the original, the converted object, the cells it has, and the
  # params of the conversion's entry
  conversions <- list(
    list(so, quietly(Seurat::as.SingleCellExperiment(so)), 80L,
         list(from = "Seurat", to = "SingleCellExperiment")),
    list(sce, quietly(Seurat::as.Seurat(sce, data = NULL)), 80L,
         list(from = "SingleCellExperiment", to = "Seurat")),
    list(so, first_cells(pbmc_sce(), 20), 20L,
         list(from = "Seurat", to = "SingleCellExperiment")),
    # a subset, which keeps the record and log of `from` itself
    list(sce, first_cells(sce, 20), 20L,
         list(from = "SingleCellExperiment", to = "SingleCellExperiment"))
  )
  # each row: the arguments after `to`, and the record that `to` gets
  records <- list(
    list(list(), function(from) from),
    list(list("copy", "copy.rds", notes = "converted", inherit_extras = TRUE),
         function(from) derive_folvex(from, "copy", "copy.rds",
                                      notes = "converted", inherit_extras = TRUE))
  )
  for (case in conversions) {
    from <- case[[1]]
    for (row in records) {
      to <- do.call(transfer_provenance, c(list(from, case[[2]]), row[[1]]))
      record <- folvex(to)
      expected <- row[[2]](folvex(from))
      expected$created <- record$created
      expect_identical(record, expected)
      log <- processing_log(to)
      expect_identical(log[-length(log)], processing_log(from))
      expect_identical(log[[length(log)]][c("step", "n_cells", "n_genes", "params")],
                       list(step = "convert", n_cells = case[[3]],
                            n_genes = 230L, params = case[[4]]))
    }
  }
})

test_that("transfer_provenance() refuses to overwrite, and bad arguments", {
  so <- with_provenance(pbmc_seurat(), "so")
  sce <- with_provenance(pbmc_sce(), "sce")
  # a log of its own, not a copy of the log of `so`
  processing_log(sce) <- append_log_entry(list(), build_log_entry("filter", 80, 230))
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
    list(list(bare, sce), "^`from` holds no folvex record$"),
    list(list(twice, bare), "^`from` holds 2 values named \"folvex\""),
    list(list(so, twice), "^`to` already holds 2 folvex records and "),
    list(list(list(), bare), "^`from` is a list of length 0, which holds no provenance"),
    list(list(so, "sce"), "^`to` is a character \\(\"sce\"\\), which holds no provenance"),
    list(list(so, bare, overwrite = NA), "^`overwrite` must be TRUE or FALSE, not a logical \\(NA\\)$"),
    # the third argument used to be `overwrite`
    list(list(so, bare, FALSE), "^`object_id` must be NULL or a single string other than NA \\(give `overwrite` by name\\), not a logical \\(FALSE\\)$"),
    list(list(so, bare, NA_character_), "^`object_id` must be NULL or a single string other than NA, not a character \\(NA\\)$"),
    list(list(so, bare, rds_self = "c.rds"), "^`rds_self` describes a new record and needs `object_id`$"),
    list(list(so, bare, notes = "n", date = "d"), "^`notes`, `date` describe a new record and need `object_id`$"),
    list(list(so, bare, "c", colour = "red"), "^`...` takes `date`, `notes`, `extra_keys`, `extra_values`, `inherit_extras`, not `colour`$"),
    list(list(so, bare, "so"), "^`object_id` \\(\"so\"\\) is the id of a record in `folvex\\(from\\)`: a record cannot be its own parent$"),
    list(list(so, bare, "c", extra_keys = "parent_ids", extra_values = "p"), "^`extra_keys` cannot hold \"parent_ids\"")
  )
  for (case in cases) {
    expect_error(do.call(transfer_provenance, case[[1]]), case[[2]],
                 class = "tolvane_error")
  }
  bad <- bare
  S4Vectors::metadata(bad)$folvex <- list(object_id = "x")
  expect_error(transfer_provenance(bad, sce),
               "^`folvex\\(from\\)` is not a folvex record: it lacks `rds_self`")
})

# The cells' metadata of a container, as a data frame.
cell_metadata <- function(x) {
  if (methods::is(x, "Seurat")) x[[]]
  else as.data.frame(SummarizedExperiment::colData(x))
}

# Two samples of pbmc_small, its first and last 40 cells, combined with the
# container's own operation, and where each cell of the result comes from.
halves <- rep(c("pbmc_a", "pbmc_b"), each = 40)
combine_cases <- list(
  "SingleCellExperiment, cbind()" = list(
    make = pbmc_sce, origin = halves,
    combine = function(a, b) SummarizedExperiment::cbind(a, b)),
  "Seurat, merge()" = list(
    make = pbmc_seurat, origin = halves,
    combine = function(a, b) merge(a, b)),
  "Seurat, merge() with add.cell.ids" = list(
    make = pbmc_seurat, origin = halves,
    combine = function(a, b) merge(a, b, add.cell.ids = c("A", "B"))),
  "SingleCellExperiment, cbind() then the cells reversed" = list(
    make = pbmc_sce, origin = rev(halves),
    combine = function(a, b) SummarizedExperiment::cbind(a, b)[, 80:1]),
  "Seurat, merge() then a subset" = list(
    make = pbmc_seurat, origin = rep(c("pbmc_a", "pbmc_b"), each = 5),
    combine = function(a, b) {
      both <- merge(a, b)
      subset(both, cells = colnames(both)[c(1:5, 41:45)])
    })
)

for (kind in names(combine_cases)) {
  case <- combine_cases[[kind]]

  test_that(sprintf("merge_provenance() on %s: one record, a merge entry, each cell's origin", kind), {
    x <- case$make()
    a <- with_provenance(first_cells(x, 40), "pbmc_a", species = "human",
                         condition = "control", extra_keys = "chemistry",
                         extra_values = "10x v1")
    b <- with_provenance(x[, 41:80], "pbmc_b", species = "human",
                         condition = "stimulated", extra_keys = "chemistry",
                         extra_values = "10x v1")
    processing_log(b) <- list()
    both <- case$combine(a, b)
    merged <- merge_provenance(both, list(a, b), "pbmc_ab", "pbmc_ab.rds",
                               notes = "two halves")
    record <- folvex(merged)
    expected <- merge_folvex(list(folvex(a), folvex(b)), "pbmc_ab",
                             "pbmc_ab.rds", notes = "two halves")
    expected$created <- record$created
    expect_identical(record, expected)
    expect_identical(record[c("species", "condition", "chemistry", "parent_ids")],
                     list(species = "human", condition = NA_character_,
                          chemistry = "10x v1",
                          parent_ids = c("pbmc_a", "pbmc_b")))
    log <- processing_log(merged)
    expect_length(log, 1L)
    counts <- object_counts(both)
    expect_identical(log[[1]][c("step", "n_cells", "n_genes")],
                     list(step = "merge", n_cells = counts[["n_cells"]],
                          n_genes = 230L))
    expect_identical(log[[1]]$params,
                     list(inputs = list(pbmc_a = processing_log(a),
                                        pbmc_b = list())))
    cells <- cell_metadata(merged)
    expect_identical(cells$folvex_source, case$origin)
    expect_identical(cells[names(cells) != "folvex_source"], cell_metadata(both))
    expect_identical(address(stored_counts(merged)), address(stored_counts(both)))
  })
}

test_that("Seurat merge() drops misc and the command log", {
  a <- with_provenance(first_cells(pbmc_seurat(), 40), "a")
  b <- with_provenance(pbmc_seurat()[, 41:80], "b")
  expect_identical(methods::slot(merge(a, b), "misc"), list())
  expect_length(methods::slot(merge(a, b), "commands"), 0L)
})

test_that("cells are placed by position or by name, and NA when neither tells", {
  sce <- pbmc_sce()
  a <- with_provenance(sce[, 1:40], "a", species = "human")
  overlap <- with_provenance(sce[, 21:60], "b", species = "human")
  renamed <- SummarizedExperiment::cbind(a, overlap)
  colnames(renamed) <- paste0("cell", 1:80)
  twice <- a
  colnames(twice) <- rep(colnames(a)[1:20], 2)
  unnamed <- lapply(list(a, overlap), function(x) {
    colnames(x) <- NULL
    x
  })
  # Seurat samples with the same cell names: merge() renames them
  so_a <- with_provenance(first_cells(pbmc_seurat(), 40), "a")
  so_b <- SeuratObject::RenameCells(pbmc_seurat()[, 41:80],
                                    new.names = colnames(so_a))
  so_b <- with_provenance(so_b, "b")
  # each row: the combined object, its inputs, where its cells come from
  cases <- list(
    # names that both inputs have: by name, NA (cells 21 to 40)
    list(SummarizedExperiment::cbind(a, overlap)[, c(1, 30, 70)],
         list(a, overlap), c("a", NA, "b")),
    # names that neither input has
    list(renamed, list(a, overlap), rep(NA_character_, 80)),
    # a name twice in one input is still that input's
    list(SummarizedExperiment::cbind(twice, overlap)[, c(1, 21, 80)],
         list(twice, overlap), c("a", "a", "b")),
    # no names at all: by position
    list(do.call(SummarizedExperiment::cbind, unnamed), unnamed,
         rep(c("a", "b"), each = 40)),
    # names made unique by merge(): by position
    list(quietly(merge(so_a, so_b)), list(so_a, so_b), rep(c("a", "b"), each = 40))
  )
  for (case in cases) {
    merged <- merge_provenance(case[[1]], case[[2]], "ab")
    expect_identical(cell_metadata(merged)$folvex_source, case[[3]])
  }
})

test_that("an input without a record gives its cells NA and a warning naming it", {
  # each row: the container, and how the second sample is made: bare, or
  # with a log of its own (log_step() needs no record), which cbind() keeps
  cases <- list(
    list(pbmc_seurat, function(b) b, function(a, b) merge(a, b)),
    list(pbmc_sce, function(b) log_step(b, "filter", list(min_cells = 3)),
         function(a, b) SummarizedExperiment::cbind(a, b))
  )
  for (case in cases) {
    x <- case[[1]]()
    a <- with_provenance(first_cells(x, 40), "a", species = "human")
    b <- case[[2]](x[, 41:80])
    expect_warning(
      merged <- merge_provenance(case[[3]](a, b), list(a, b), "ab"),
      paste0("^`inputs\\[\\[2\\]\\]` holds no folvex record: its 40 cells get NA ",
             "as their origin, and the merged record does not name it as a parent$"))
    expect_identical(merged$folvex_source,
                     rep(c("a", NA), each = 40), ignore_attr = TRUE)
    record <- folvex(merged)
    # what b's cells share with a's is not known
    expect_identical(record[c("species", "parent_ids", "lineage")],
                     list(species = NA_character_, parent_ids = "a",
                          lineage = "a"))
    expect_identical(names(processing_log(merged)[[1]]$params$inputs), "a")
  }
  a <- with_provenance(first_cells(pbmc_seurat(), 40), "a", species = "human")
  b <- pbmc_seurat()[, 41:80]
  expect_error(merge_provenance(quietly(merge(b, b)), list(b, b), "bb"),
               "^none of `inputs` holds a folvex record", class = "tolvane_error_record")
})

test_that("merge_provenance() refuses a taken column, an input as x, a record it would lose, and bad arguments", {
  a <- with_provenance(first_cells(pbmc_sce(), 40), "a")
  b <- with_provenance(pbmc_sce()[, 41:80], "b")
  both <- SummarizedExperiment::cbind(a, b)
  merged <- merge_provenance(both, list(a, b), "ab")
  # a column taken is kept under a numbered name (see the merges of merges
  # in test-lineage.R)
  again <- merge_provenance(merged, list(a, b), "ab2", overwrite = TRUE,
                            source_column = "origin")
  expect_identical(folvex(again)$object_id, "ab2")
  expect_identical(again$origin, again$folvex_source)
  expect_error(merge_provenance(merged, list(a, b), "ab2"), paste0(
    "^`x` already holds a folvex record \\(\"ab\"\\) and a processing log of ",
    "1 entry, not from `inputs`; pass `overwrite = TRUE` to replace them$"))
  renamed <- a
  colnames(renamed) <- paste0("A_", colnames(a))
  for (x in list(a, b, renamed)) {
    expect_error(merge_provenance(x, list(a, b), "ab", overwrite = TRUE),
                 "^`x` holds the record of `inputs\\[\\[[12]\\]\\]` \\(\"[ab]\"\\) alone and has its 40 cells, not the 80 of `inputs` together")
  }
  # a part of the combination that has as many cells as an input, but not
  # that input's cells, is no input
  bare <- pbmc_sce()[, 41:80]
  part <- quietly(SummarizedExperiment::cbind(a, bare))[, 41:80]
  expect_identical(quietly(merge_provenance(part, list(a, bare), "ab"))$folvex_source,
                   rep(NA_character_, 40))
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
    list(list(both, list(a, stored_counts(b)), "ab"), "^`inputs\\[\\[2\\]\\]` is an object of class <dgCMatrix>, which holds no provenance"),
    list(list(both, list(a, both), "ab"), "^`inputs\\[\\[2\\]\\]` holds 2 values named \"folvex\""),
    list(list(both, list(a, a), "ab"), "^`inputs` holds the record \"a\" more than once$"),
    list(list(both, list(bare, a, a), "ab"), "^`inputs` holds the record \"a\" more than once$"),
    list(list(both, list(a, b), "a"), "^`object_id` \\(\"a\"\\) is the id of a record in `inputs`"),
    list(list(both, list(a, b), NA), "^`object_id` must be a single string other than NA, not a logical \\(NA\\)$"),
    list(list(both, list(a, b), "ab", colour = "red"), "^`...` takes `date`, `notes`, `extra_keys`, `extra_values`, `inherit_extras`, not `colour`$"),
    list(list(both, list(a, b), "ab", NA, "x"), "^`...` takes .*, not an unnamed argument$"),
    list(list(both, list(a, b), "ab", extra_keys = "rds_parents", extra_values = "x"), "^`extra_keys` cannot hold \"rds_parents\""),
    list(list(data.frame(), list(a, b), "ab"), "^`x` is an object of class <data.frame>, which holds no provenance"),
    list(list(both, list(a, b), "ab", overwrite = "no"), "^`overwrite` must be TRUE or FALSE"),
    list(list(both, list(a, b), "ab", source_column = ""), "^`source_column` must be a non-empty string, not a character \\(\"\"\\)$"),
    list(list(both, list(a, b), "ab", source_column = NA_character_), "^`source_column` must be a single string other than NA")
  )
  for (case in cases) {
    expect_error(do.call(merge_provenance, case[[1]]), case[[2]],
                 class = "tolvane_error")
  }
})
