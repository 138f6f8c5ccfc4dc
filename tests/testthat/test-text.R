test_that("lines break at spaces or after separators, never inside a word", {
  # text, width, the lines expected
  cases <- list(
    list("short", 10, "short"),
    list("Provenance of pbmc_small_cluster_1", 20,
         c("Provenance of", "pbmc_small_cluster_1")),
    list("pbmc_small_cluster_one_subset.rds", 15,
         c("pbmc_small_", "cluster_one_", "subset.rds")),
    list("/data/project/pbmc_small.rds", 16, c("/data/project/", "pbmc_small.rds")),
    list("genes=CD3E,CD4,CD8A,MS4A1", 12, c("genes=CD3E,", "CD4,CD8A,", "MS4A1")),
    # a word with no place to break runs on whole, past the width
    list("class SingleCellExperiment", 12, c("class", "SingleCellExperiment")),
    list("SingleCellExperiment", 12, "SingleCellExperiment"),
    list("abcdefghij_abcdefghijabcdefghij", 10, c("abcdefghij_", "abcdefghijabcdefghij")),
    # a hyphen, a date, a negative count are words of their own
    list("HLA-DQA1 2026-12-21 (-48)", 9, c("HLA-DQA1", "2026-12-21", "(-48)")),
    # a run of separators stays together
    list("a__b__c", 3, c("a__", "b__", "c")),
    # spaces inside a line are kept, those at a break dropped
    list("1  load    80", 12, c("1  load", "80"))
  )
  for (case in cases) {
    expect_identical(wrap_line(case[[1]], case[[2]]), case[[3]], label = case[[1]])
  }
  # later lines indented, and colour codes kept on the pieces
  expect_identical(wrap_line("Notes about pbmc_small_cluster_1", 16, indent = 2L),
                   c("Notes about", "  pbmc_small_", "  cluster_1"))
  local_reproducible_output(crayon = TRUE)
  red <- wrap_line(paste("see", cli::col_red("pbmc_small_cluster_1")), 12)
  expect_identical(cli::ansi_strip(red), c("see pbmc_", "small_", "cluster_1"))
  expect_true(all(cli::ansi_has_any(red[2:3])))
})

test_that("counts are marked in thousands by one formatter", {
  expect_identical(mark_thousands(c(NA, 0, 999, 2638, -1234567, 2147483647)),
                   c(NA, "0", "999", "2,638", "-1,234,567", "2,147,483,647"))
  expect_identical(count_with_marks(10000L, "step"), "10,000 steps")
})

test_that("the views of real data keep class names, ids and steps whole at 40 columns", {
  skip_if_not_installed("SeuratObject")
  skip_if_not_installed("SingleCellExperiment")
  dir <- withr::local_tempdir("project")
  pbmc <- SeuratObject::pbmc_small
  counts <- SeuratObject::GetAssayData(pbmc, slot = "counts")
  sce <- SingleCellExperiment::SingleCellExperiment(list(counts = counts))
  id <- "pbmc_small_cluster_one_subset_of_t_cells"
  folvex(sce) <- build_folvex(id, file.path(dir, paste0(id, ".rds")))
  sce <- log_step(sce, "FindVariableFeatures.RNA", list(nfeatures = 20L), 80, 230)
  save_dataset(sce, file.path(dir, paste0(id, ".rds")))
  # a subset whose parent is not in the project, for a lineage problem
  orphan <- pbmc[, 1:10]
  folvex(orphan) <- derive_folvex(build_folvex("lost_parent_dataset"), "orphan_cells",
                                  file.path(dir, "orphan_cells.rds"))
  save_dataset(orphan, file.path(dir, "orphan_cells.rds"))
  local_reproducible_output(width = 40, unicode = FALSE)
  catalog <- folvex_catalog(dir)
  views <- list(catalog = catalog, problems = check_lineage(catalog), log = log_table(sce),
                provenance = provenance(sce))
  for (name in names(views)) {
    lines <- capture.output(print(views[[name]]))
    expect_true(fits_width(lines, 40L), label = name)
    words <- unlist(strsplit(trimws(lines), " +"))
    # nothing is cut between the letters of a word
    expect_false(any(c("SingleCellExperimen", "FindVariab", "lost_parent_datase") %in% words),
                 label = name)
  }
  expect_true(any(grepl("SingleCellExperiment", capture.output(print(views$catalog)))))
  expect_true(any(grepl("orphan_cells", capture.output(print(views$problems)))))
  expect_true(any(grepl("FindVariableFeatures.RNA", capture.output(print(views$log)))))
})
