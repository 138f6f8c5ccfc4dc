test_that("the lineage tree shows every dataset under its parents, merges under each, problems flagged", {
  s <- sound_records()
  s$orphan <- derive_folvex(build_folvex("lost"), "orphan")
  old <- options(cli.unicode = FALSE, cli.num_colors = 1, width = 80)
  on.exit(options(old))
  lines <- lineage_tree(record_catalog(s))
  out <- capture.output(expect_invisible(print(lines)))
  expect_identical(out, c(
    "raw",
    "+- t",
    "|  `- tb [merge of 2]",
    "`- b",
    "   `- tb [merge of 2; shown above]",
    "lost (not in the catalog)",
    "`- orphan  ! missing parent"
  ))
  expect_identical(format(lines), out)
  cyc <- within(s[c("raw", "t")], raw$parent_id <- "t")
  out <- format(lineage_tree(record_catalog(cyc)))
  # the cycle is walked once: its members come back as no further roots
  expect_identical(out, c(
    "raw  ! parent does not list child, child missing, lineage mismatch, cycle",
    "`- t  ! child missing, cycle",
    "   `- raw [cycle: back to an ancestor]  ! parent does not list child, child",
    "         missing, lineage mismatch, cycle"))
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


# Catalogs that the views must show without failing.
odd_projects <- function() {
  odd <- sound_records()
  odd$raw$object_id <- strrep("\u00e9chantillon_\u5206\u6790_", 12)
  all_na <- record_catalog(sound_records())
  all_na$object_id[] <- NA_character_
  # a dataset that names itself as its parent and child
  self <- sound_records()
  self$t$parent_id <- "t"
  self$t <- register_child(self$t, self$t)
  # ids of characters that take no column (combining accents), too many
  # to name in the graph, so that the key lists them
  accents <- lineage_project(40, long = TRUE)
  new_ids <- function(ids) {
    hit <- grepl("^pbmc_", ids)
    ids[hit] <- paste0(substr(ids[hit], 1, 8), strrep("e\u0301", 100))
    ids
  }
  accents$object_id <- new_ids(accents$object_id)
  for (f in c("lineage", "children", "parents")) accents[[f]] <- lapply(accents[[f]], new_ids)
  list(empty = record_catalog(sound_records())[0, ], one = lineage_project(1),
       all_na = all_na, non_ascii = record_catalog(odd),
       long = lineage_project(10, long = TRUE), self_parent = record_catalog(self),
       accents = accents)
}

test_that("the lineage tree fits the width for odd catalogs", {
  # the cases hold non-ASCII text, shown as it is only in a UTF-8 locale
  skip_if_not(l10n_info()[["UTF-8"]], "needs a UTF-8 locale")
  projects <- odd_projects()
  for (width in c(80, 120)) {
    local_reproducible_output(width = width, unicode = FALSE)
    for (name in names(projects)) {
      out <- format(lineage_tree(projects[[name]]))
      # an id with no place to break (the accents) runs on whole
      expect_true(fits_width(out, width), label = name)
    }
    expect_snapshot(lineage_tree(projects$long), variant = paste0("width-", width))
  }
})

test_that("the label placer draws a label only where it is clear and inside the device", {
  file <- tempfile(fileext = ".png")
  grDevices::png(file, 400, 300)
  on.exit(grDevices::dev.off(), add = TRUE)
  restore <- picture_frame()
  on.exit(restore(), add = TRUE, after = FALSE)
  board <- label_board()
  expect_false(is.null(place_label(board, 0.5, 0.5, "first", "node")))
  board_block(board, c(0.1, 0.1, 0.2, 0.2))
  # where, whether blocked marks count, whether it is placed
  cases <- list(
    list("over the first label", 0.5, 0.5, TRUE, FALSE),
    list("past the device's edge", 0.995, 0.5, TRUE, FALSE),
    list("on a blocked mark", 0.15, 0.15, TRUE, FALSE),
    list("on a blocked mark that may be covered", 0.15, 0.15, FALSE, TRUE),
    list("in free room", 0.5, 0.85, TRUE, TRUE))
  for (case in cases) {
    before <- nrow(board_labels(board))
    box <- place_label(board, case[[2]], case[[3]], "label", "node", obstacles = case[[4]])
    expect_identical(!is.null(box), case[[5]], label = case[[1]])
    expect_identical(nrow(board_labels(board)), before + case[[5]], label = case[[1]])
  }
  ok <- label_boxes_ok(board_labels(board))
  expect_identical(ok$outside, character())
  expect_identical(ok$overlaps, 0L)
})

test_that("the lineage graph's labels stay clear of each other and inside the device", {
  skip_if_not_installed("igraph")
  projects <- odd_projects()
  projects <- c(projects, list(
    ten = lineage_project(10),
    forty_long = lineage_project(40, long = TRUE), two_hundred = lineage_project(200),
    two_hundred_long = lineage_project(200, long = TRUE)))
  devices <- list(png_default = function(f) grDevices::png(f),
                  png_wide = function(f) grDevices::png(f, 1600, 1000),
                  png_tiny = function(f) grDevices::png(f, 50, 50))
  if (capabilities("cairo")) devices$svg <- function(f) grDevices::svg(f)
  for (name in names(projects)) {
    for (dev in names(devices)) {
      file <- tempfile(fileext = if (dev == "svg") ".svg" else ".png")
      devices[[dev]](file)
      g <- expect_no_warning(plot_lineage(projects[[name]]))
      grDevices::dev.off()
      what <- paste(name, dev)
      boxes <- attr(g, "labels")
      ok <- label_boxes_ok(boxes)
      expect_identical(ok$outside, character(), label = what)
      expect_identical(ok$overlaps, 0L, label = what)
      expect_gt(file.size(file), if (dev == "png_tiny") 0 else 1000)
    }
  }
  # a problem says what it is, and no dataset is called sound
  grDevices::png(tempfile(fileext = ".png"), 1600, 1000)
  boxes <- attr(plot_lineage(projects$ten), "labels")
  grDevices::dev.off()
  expect_true("missing parent" %in% boxes$label[boxes$role == "kind"])
  expect_false(any(grepl("sound", boxes$label)))
  expect_true("pbmc_001" %in% boxes$label[boxes$role == "node"])
  # a catalog of unreadable sidecars is not called empty
  grDevices::png(tempfile(fileext = ".png"))
  boxes <- attr(plot_lineage(projects$all_na), "labels")
  grDevices::dev.off()
  expect_identical(boxes$label[boxes$role == "note"],
                   c("4 sidecars that could not be read not shown", "no sidecar could be read"))
})
