test_that("the lineage tree shows every dataset under its parents, merges under each, problems flagged", {
  s <- sound_records()
  s$orphan <- derive_folvex(build_folvex("lost"), "orphan")
  old <- options(cli.unicode = FALSE, cli.num_colors = 1)
  on.exit(options(old))
  out <- capture.output(lines <- lineage_tree(record_catalog(s)))
  expect_identical(out, c(
    "raw",
    "+- t",
    "|  `- tb [merge of 2]",
    "`- b",
    "   `- tb [merge of 2; shown above]",
    "lost (not in the catalog)",
    "`- orphan  ! missing parent"
  ))
  expect_identical(lines, out)
  cyc <- within(s[c("raw", "t")], raw$parent_id <- "t")
  out <- capture.output(lineage_tree(record_catalog(cyc)))
  expect_identical(out[1:3], c(
    "raw  ! parent does not list child, child missing, lineage mismatch, cycle",
    "`- t  ! child missing, cycle",
    "   `- raw [cycle: back to an ancestor]  ! parent does not list child, child missing, lineage mismatch, cycle"))
})

test_that("the lineage graph draws parents above children and marks problems", {
  skip_if_not_installed("igraph")
  s <- sound_records()
  s$tb$lineage <- "wrong"
  s$orphan <- derive_folvex(build_folvex("lost"), "orphan")
  png_file <- tempfile(fileext = ".png")
  grDevices::png(png_file, 800, 600)
  g <- plot_lineage(record_catalog(s))
  grDevices::dev.off()
  expect_gt(file.size(png_file), 5000)
  expect_s3_class(g, "igraph")
  edges <- igraph::as_edgelist(g)
  expect_setequal(paste(edges[, 1], edges[, 2]),
                  c("raw t", "raw b", "t tb", "b tb", "lost orphan"))
  layout <- igraph::layout_with_sugiyama(g)$layout
  rownames(layout) <- igraph::V(g)$name
  expect_true(all(layout[edges[, 1], 2] > layout[edges[, 2], 2]))
})

