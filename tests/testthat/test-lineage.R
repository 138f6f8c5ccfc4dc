parent_record <- function() {
  build_folvex("p1", "p1.rds", "M1", "mouse", "F", "8w", "ctrl", "lung",
               "proj", "res", "2024-01-01", "parent notes",
               lineage = c("root"), extra_keys = "batch", extra_values = "B1")
}

test_that("a derived record inherits the sample and points at its parent", {
  parent <- parent_record()
  child <- derive_folvex(parent, "c1", "c1.rds", date = "2024-02-02",
                         notes = "subset", extra_keys = "k", extra_values = "v")
  expect_true(validate_folvex(child))
  inherited <- c("animal_id", "species", "sex", "age", "condition", "tissue",
                 "project", "researcher")
  expect_identical(child[inherited], parent[inherited])
  expect_identical(
    child[c("object_id", "rds_self", "date", "notes", "parent_id",
            "rds_parent", "lineage", "children", "rds_children", "k")],
    list(object_id = "c1", rds_self = "c1.rds", date = "2024-02-02",
         notes = "subset", parent_id = "p1", rds_parent = "p1.rds",
         lineage = c("root", "p1"), children = character(),
         rds_children = character(), k = "v")
  )
  expect_null(child$batch)
  grandchild <- derive_folvex(child, "g1")
  expect_identical(grandchild$lineage, c("root", "p1", "c1"))
})

test_that("children are registered once each, with their RDS locations", {
  original <- parent_record()
  c1 <- derive_folvex(original, "c1", "c1.rds")
  c2 <- derive_folvex(original, "c2", "c2.rds")
  parent <- register_child(register_child(original, c1), c2)
  expect_identical(parent[c("children", "rds_children")],
                   list(children = c("c1", "c2"),
                        rds_children = c("c1.rds", "c2.rds")))
  parent <- register_child(parent, derive_folvex(original, "c1", "moved.rds"))
  expect_identical(parent$children, c("c1", "c2"))
  expect_identical(parent$rds_children, c("moved.rds", "c2.rds"))
  expect_true(validate_folvex(parent))
  others <- setdiff(names(original), c("children", "rds_children"))
  expect_identical(parent[others], original[others])
  expect_identical(names(parent), names(original))
})

test_that("the lineage helpers refuse bad arguments", {
  parent <- parent_record()
  cases <- list(
    list(quote(derive_folvex(list(object_id = "x"), "c")),
         "^`parent` is not a folvex record: it lacks `rds_self`, `created`"),
    list(quote(derive_folvex("p1", "c")),
         "^`parent` is not a folvex record: it is a character \\(\"p1\"\\)$"),
    list(quote(derive_folvex(parent, "c", inherit_extras = "yes")),
         "^`inherit_extras` must be TRUE or FALSE, not a character \\(\"yes\"\\)$"),
    list(quote(derive_folvex(parent, "p1")),
         "^`object_id` \\(\"p1\"\\) is the id of a record in `parent`: a record cannot be its own parent$"),
    # an ancestor's id, as a copy converted back might be given
    list(quote(derive_folvex(derive_folvex(parent, "c1"), "root")),
         "^`object_id` \\(\"root\"\\) is in the lineage of `parent`: a record cannot be its own ancestor$"),
    list(quote(derive_folvex(parent, NA_character_)),
         "^`object_id` must be a single string other than NA, not a character \\(NA\\)$"),
    list(quote(derive_folvex(parent, "c", extra_keys = c("k", "parent_ids"),
                             extra_values = c("v", "a"))),
         "^`extra_keys` cannot hold \"parent_ids\": a derived record keeps its lineage and parents there$"),
    list(quote(derive_folvex(parent, "c", extra_keys = "rds_parents", extra_values = "a.rds")),
         "^`extra_keys` cannot hold \"rds_parents\""),
    list(quote(derive_folvex(parent, "c", extra_keys = "parent_id", extra_values = "q")),
         "^`extra_keys` cannot hold \"parent_id\""),
    # an extra key would set the child's id to its parent's
    list(quote(derive_folvex(parent, "c", extra_keys = "object_id", extra_values = "p1")),
         "^`extra_keys` cannot hold \"object_id\": a derived record takes its identity from `object_id` and `rds_self`$"),
    list(quote(register_child(parent, list())), "^`child` is not a folvex record"),
    list(quote(register_child(NULL, parent)), "^`parent` is not a folvex record: it is NULL$")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]])
})

test_that("inherit_extras copies the parent's extra fields, not its parents", {
  parent <- parent_record()
  parent$lanes <- c("L1", "L2")
  merged <- merge_folvex(list(parent, build_folvex("p2", lineage = "root")),
                         "m1", extra_keys = "batch", extra_values = "B9")
  cases <- list(
    list(parent, FALSE, character(), list()),
    list(parent, TRUE, character(), list(batch = "B1", lanes = c("L1", "L2"))),
    list(parent, TRUE, c("k", "batch"),
         list(lanes = c("L1", "L2"), k = "v1", batch = "v2")),
    list(merged, FALSE, "k", list(k = "v1")),
    list(merged, TRUE, character(), list(batch = "B9"))
  )
  for (case in cases) {
    keys <- case[[3]]
    child <- derive_folvex(case[[1]], "c1", extra_keys = keys,
                           extra_values = paste0("v", seq_along(keys)),
                           inherit_extras = case[[2]])
    expect_identical(names(child)[1:18], folvex_names)
    extras <- child[-(1:18)]
    extras$lineage_parents <- NULL
    expect_identical(extras, if (length(case[[4]])) case[[4]] else no_extras)
    expect_identical(child[c("parent_id", "lineage")],
                     list(parent_id = case[[1]]$object_id,
                          lineage = c(case[[1]]$lineage, case[[1]]$object_id)))
  }
})

test_that("a merged record keeps the standard fields its parents agree on", {
  # each row: the values of three parents, and what the merged record keeps
  agreement <- list(
    list(c("human", "human", "human"), "human"),
    list(c("human", "mouse", "human"), NA_character_),
    list(c("human", NA, "human"), NA_character_),
    list(rep(NA_character_, 3), NA_character_),
    list(c("r\u00e9sum\u00e9", "r\u00e9sum\u00e9", "r\u00e9sum\u00e9"), "r\u00e9sum\u00e9"),
    list(c("Human", "human", "human"), NA_character_)
  )
  fields <- c("animal_id", "species", "sex", "age", "condition", "tissue",
              "project", "researcher", "date", "notes")
  for (case in agreement) {
    for (field in fields) {
      parents <- lapply(1:3, function(i) {
        rec <- build_folvex(paste0("p", i), paste0("p", i, ".rds"))
        rec[[field]] <- case[[1]][[i]]
        rec
      })
      merged <- merge_folvex(parents, "m")
      expect_identical(merged[[field]], case[[2]], label = field)
    }
  }
})

test_that("a merge keeps the fields and extra fields on which every parent agrees", {
  parent <- function(id, condition, extras) {
    build_folvex(id, paste0(id, ".rds"), species = "human",
                 condition = condition, date = "2026-03-02", notes = "pilot",
                 extra_keys = names(extras), extra_values = unname(extras))
  }
  a <- parent("a", "control", c(chemistry = "10x v1", lane = "L1", batch = "B1"))
  b <- parent("b", "stimulated", c(lane = "L2", chemistry = "10x v1"))
  merged <- merge_folvex(list(a, b), "ab")
  # each row: a field, and what the merged record holds
  kept <- list(
    list("species", "human"),
    list("date", "2026-03-02"),
    list("notes", "pilot"),
    list("condition", NA_character_),
    list("chemistry", "10x v1"),
    list("lane", NA_character_),
    list("batch", NULL)
  )
  for (row in kept) {
    expect_identical(merged[[row[[1]]]], row[[2]], label = row[[1]])
  }
  expect_identical(setdiff(names(merged), folvex_names),
                   c("chemistry", "lane", "lineage_parents", "parent_ids",
                     "rds_parents"))

  # each row: merge_folvex()'s own arguments, fields they give, and the names
  # of the extra fields
  cases <- list(
    list(list(date = "2026-04-01", notes = NA_character_),
         list(date = "2026-04-01", notes = NA_character_, chemistry = "10x v1"),
         c("chemistry", "lane")),
    list(list(extra_keys = c("chemistry", "note"), extra_values = c("10x v2", "n")),
         list(date = "2026-03-02", chemistry = "10x v2", note = "n"),
         c("lane", "chemistry", "note")),
    list(list(inherit_extras = FALSE), list(date = "2026-03-02"), character())
  )
  for (case in cases) {
    merged <- do.call(merge_folvex, c(list(list(a, b), "ab"), case[[1]]))
    expect_identical(merged[names(case[[2]])], case[[2]])
    expect_identical(setdiff(names(merged), folvex_names),
                     c(case[[3]], "lineage_parents", "parent_ids", "rds_parents"))
  }
  # an extra field that is a vector is kept whole where the parents agree
  a$lanes <- b$lanes <- c("L1", "L2")
  expect_identical(merge_folvex(list(a, b), "ab")$lanes, c("L1", "L2"))
})

test_that("a merged record names every parent and the union of their lineages", {
  a <- build_folvex("a", "a.rds", lineage = "root")
  b <- build_folvex("b", NA_character_, lineage = c("root", "x"))
  c <- build_folvex("c", "c.rds")
  merged <- merge_folvex(list(a, b, c), "abc", "abc.rds", date = "2024-03-04",
                         notes = "three samples", extra_keys = "batch",
                         extra_values = "B1")
  expect_true(validate_folvex(merged))
  expect_identical(names(merged), c(folvex_names, "batch", "lineage_parents",
                                    "parent_ids", "rds_parents"))
  expect_identical(
    merged[c("object_id", "rds_self", "date", "notes", "parent_id", "rds_parent",
             "lineage", "children", "rds_children", "batch", "parent_ids",
             "rds_parents")],
    list(object_id = "abc", rds_self = "abc.rds", date = "2024-03-04",
         notes = "three samples", parent_id = NA_character_,
         rds_parent = NA_character_, lineage = c("root", "a", "x", "b", "c"),
         children = character(), rds_children = character(), batch = "B1",
         parent_ids = c("a", "b", "c"), rds_parents = c("a.rds", NA, "c.rds")))
  expect_identical(folvex_parents(merged),
                   data.frame(parent_id = c("a", "b", "c"),
                              rds_parent = c("a.rds", NA, "c.rds")))
  # the order of the parents is the order of the lineage
  expect_identical(merge_folvex(list(c, b, a), "cba")$lineage,
                   c("c", "root", "x", "b", "a"))
  # each parent registers the merged record as a child
  for (p in list(a, b, c)) {
    registered <- register_child(p, merged)
    expect_identical(registered[c("children", "rds_children")],
                     list(children = "abc", rds_children = "abc.rds"))
  }
  # a record derived from the merged one has a single parent again
  child <- derive_folvex(merged, "abc_t")
  expect_identical(child[c("parent_id", "lineage")],
                   list(parent_id = "abc",
                        lineage = c("root", "a", "x", "b", "c", "abc")))
  expect_null(child$parent_ids)
  # and a merge of merged records follows every branch
  d <- build_folvex("d", lineage = "root")
  again <- merge_folvex(list(child, d), "all")
  expect_identical(again$lineage, c("root", "a", "x", "b", "c", "abc", "abc_t", "d"))
})

test_that("merge_folvex() refuses bad arguments, naming them", {
  a <- build_folvex("a")
  b <- build_folvex("b")
  cases <- list(
    list(list(list(a), "m"), "^`parents` must be a list of two or more folvex records, not a list of length 1$"),
    list(list(a, "m"), "^`parents` must be a list of two or more folvex records, not a single record$"),
    list(list("a", "m"), "^`parents` must be a list of two or more folvex records, not a character \\(\"a\"\\)$"),
    list(list(list(a, b[-1]), "m"), "^`parents\\[\\[2\\]\\]` is not a folvex record: it lacks `object_id`$"),
    list(list(list(a, build_folvex(NA_character_)), "m"), "^`parents\\[\\[2\\]\\]` has no object_id"),
    list(list(list(a, b, a), "m"), "^`parents` holds the record \"a\" more than once$"),
    list(list(list(a, b), "b"), "^`object_id` \\(\"b\"\\) is the id of a record in `parents`"),
    list(list(list(a, derive_folvex(b, "b1")), "b"), "^`object_id` \\(\"b\"\\) is in the lineage of `parents`: a record cannot be its own ancestor$"),
    list(list(list(a, b), NA_character_), "^`object_id` must be a single string other than NA, not a character \\(NA\\)$"),
    list(list(list(a, b), c("m", "n")), "^`object_id` must be a single string other than NA, not a character vector of length 2$"),
    list(list(list(a, b), "m", 3), "^`rds_self` must be a single string, not a number \\(3\\)$"),
    list(list(list(a, b), "m", inherit_extras = NA), "^`inherit_extras` must be TRUE or FALSE"),
    list(list(list(a, b), "m", extra_keys = c("k", "parent_ids"), extra_values = c("v", "w")),
         "^`extra_keys` cannot hold \"parent_ids\": a merged record keeps its lineage and parents there$"),
    list(list(list(a, b), "m", extra_keys = "lineage", extra_values = "x"),
         "^`extra_keys` cannot hold \"lineage\""),
    list(list(list(a, b), "m", extra_keys = c("created", "rds_self"), extra_values = c("x", "y")),
         "^`extra_keys` cannot hold \"created\", \"rds_self\": a merged record takes its identity from `object_id` and `rds_self`$")
  )
  for (case in cases) {
    expect_error(do.call(merge_folvex, case[[1]]), case[[2]])
  }
})

test_that("lineage follows pbmc_small through a subset, a merge and a conversion", {
  skip_if_not_installed("Seurat")
  pbmc <- pbmc_seurat()
  folvex(pbmc) <- build_folvex("pbmc_small", "pbmc_small.rds", species = "human",
                               tissue = "blood", lineage = "10x_pbmc")
  processing_log(pbmc) <- log_from_seurat_commands(pbmc)
  clusters <- split(colnames(pbmc), SeuratObject::Idents(pbmc))
  parts <- lapply(names(clusters)[1:2], function(k) {
    part <- subset(pbmc, cells = clusters[[k]])
    folvex(part) <- derive_folvex(folvex(pbmc), paste0("pbmc_c", k),
                                  paste0("pbmc_c", k, ".rds"))
    part
  })
  for (part in parts) folvex(pbmc) <- register_child(folvex(pbmc), folvex(part))
  expect_identical(folvex(pbmc)$children, c("pbmc_c0", "pbmc_c1"))
  expect_length(processing_log(parts[[1]]), 10L)

  both <- merge_provenance(merge(parts[[1]], parts[[2]]), parts, "pbmc_c01",
                           "pbmc_c01.rds")
  record <- folvex(both)
  expect_identical(record$lineage, c("10x_pbmc", "pbmc_small", "pbmc_c0", "pbmc_c1"))
  expect_identical(record[c("species", "tissue")],
                   list(species = "human", tissue = "blood"))
  expect_identical(folvex_parents(record)$parent_id, c("pbmc_c0", "pbmc_c1"))
  n_cells <- sum(lengths(clusters[1:2]))
  expect_identical(processing_log(both)[[1]]$n_cells, n_cells)
  expect_length(processing_log(both)[[1]]$params$inputs$pbmc_c1, 10L)

  sce <- transfer_provenance(both, quietly(Seurat::as.SingleCellExperiment(both)))
  expect_identical(folvex(sce), record)
  expect_identical(object_counts(sce), c(n_cells = n_cells, n_genes = 230L))
})

test_that("missing_folvex_fields names what validation misses", {
  rec <- parent_record()
  expect_identical(missing_folvex_fields(rec), character())
  expect_identical(missing_folvex_fields(rec[-c(3, 18)]),
                   c("created", "rds_children"))
  expect_identical(missing_folvex_fields(NULL), names(rec)[1:18])
  expect_identical(missing_folvex_fields(setNames(rec, toupper(names(rec)))),
                   names(rec)[1:18])
})

# Merges of merges ------------------------------------------------------------

# Each container's way to merge two objects and to take some of its cells,
# both through logged() as a user writes them.
remerge_cases <- list(
  Seurat = list(
    make = pbmc_seurat, step = "merge",
    merge = function(a, b, id) logged(merge(a, b), object_id = id),
    part = function(x, cells, id) logged(subset(x, cells = colnames(x)[cells]),
                                         object_id = id)),
  SingleCellExperiment = list(
    make = pbmc_sce, step = "cbind",
    merge = function(a, b, id) {
      logged(SummarizedExperiment::cbind(a, b), object_id = id)
    },
    part = function(x, cells, id) logged(x[, cells], object_id = id))
)

for (kind in names(remerge_cases)) {
  case <- remerge_cases[[kind]]
  test_that(sprintf("parts of a merged %s merge again, keeping every merge's origins", kind), {
    attach_containers()
    x <- case$make()
    s1 <- with_provenance(x[, 1:40], "pbmc_s1", species = "human")
    s2 <- with_provenance(x[, 41:80], "pbmc_s2", species = "human")
    merged <- case$merge(s1, s2, "pbmc_merged")
    odd <- seq(1, 80, 2)
    # each round merges the odd and the even cells of the last merge
    rounds <- list(
      list(parts = c("pbmc_g1", "pbmc_g2"), id = "pbmc_g12",
           lineage = c("pbmc_s1", "pbmc_s2", "pbmc_merged", "pbmc_g1", "pbmc_g2"),
           shape = c("", "", "1,2", "3", "3"),
           shown = "(pbmc_s1 + pbmc_s2) > pbmc_merged > (pbmc_g1 + pbmc_g2)"),
      list(parts = c("pbmc_h1", "pbmc_h2"), id = "pbmc_h12",
           lineage = c("pbmc_s1", "pbmc_s2", "pbmc_merged", "pbmc_g1", "pbmc_g2",
                       "pbmc_g12", "pbmc_h1", "pbmc_h2"),
           shape = c("", "", "1,2", "3", "3", "4,5", "6", "6"),
           shown = NULL)
    )
    origins <- list(rep(c("pbmc_s1", "pbmc_s2"), each = 40))
    for (round in rounds) {
      p1 <- case$part(merged, odd, round$parts[[1]])
      p2 <- case$part(merged, -odd, round$parts[[2]])
      expect_no_warning(again <- case$merge(p1, p2, round$id))
      record <- folvex(again)
      expect_identical(record[c("object_id", "parent_ids", "lineage", "lineage_parents")],
                       list(object_id = round$id, parent_ids = round$parts,
                            lineage = round$lineage, lineage_parents = round$shape))
      log <- processing_log(again)
      expect_length(log, 1L)
      expect_identical(log[[1]]$step, case$step)
      expect_identical(names(log[[1]]$params$inputs), round$parts)
      expect_identical(log[[1]]$params$inputs[[1]], processing_log(p1))
      # the latest origins, and every earlier merge's under a numbered name
      origins <- c(list(rep(round$parts, each = 40)),
                   lapply(origins, function(o) c(o[odd], o[-odd])))
      columns <- c("folvex_source", paste0("folvex_source_", rev(seq_along(origins[-1]))))
      cells <- if (kind == "Seurat") again[[]] else SummarizedExperiment::colData(again)
      expect_identical(lapply(columns, function(col) cells[[col]]), origins,
                       ignore_attr = TRUE)
      if (!is.null(round$shown)) {
        lines <- format(provenance(again), width = 80)
        expect_true(paste("Lineage  ", round$shown) %in% lines)
      }
      merged <- again
    }
    save_to <- withr::local_tempdir()
    expect_no_error(save_dataset(merged, file.path(save_to, "pbmc_h12.rds")))
  })
}

test_that("cells renamed by a merge are placed by name, however they are ordered", {
  sce <- pbmc_sce()
  # two samples of 20 cells under the same names, told apart by prefixes
  a <- with_provenance(sce[, 1:20], "a")
  b <- with_provenance(sce[, 21:40], "b")
  colnames(b) <- colnames(a)
  both <- SummarizedExperiment::cbind(a, b)
  colnames(both) <- c(paste0("A_", colnames(a)), paste0("B_", colnames(b)))
  # samples sharing 20 of their 40 cell names
  c <- with_provenance(sce[, 1:40], "c")
  d <- with_provenance(sce[, 21:60], "d")
  cd <- SummarizedExperiment::cbind(c, d)
  colnames(cd) <- c(paste0("C_", colnames(c)), paste0("D_", colnames(d)))
  # Seurat's own renaming of clashing names: numbered suffixes
  so_a <- with_provenance(pbmc_seurat()[, 1:20], "a")
  so_b <- SeuratObject::RenameCells(pbmc_seurat()[, 21:40], new.names = colnames(so_a))
  so_b <- with_provenance(so_b, "b")
  numbered <- quietly(merge(so_a, so_b))
  prefixed <- merge(so_a, so_b, add.cell.ids = c("A", "B"))
  ab <- rep(c("a", "b"), each = 20)
  # each row: the combined object, its inputs, where its cells come from
  cases <- list(
    list(both, list(a, b), ab),
    # the two halves swapped: the place alone would swap all 40
    list(both[, c(21:40, 1:20)], list(a, b), rev(ab)),
    list(both[, c(40:21, 1:20)], list(a, b), rev(ab)),
    # one input's cells with their prefix read by name, the shared ones too
    list(cd[, 80:1], list(c, d), rep(c("d", "c"), each = 40)),
    list(cd[, c(41, 21, 60, 1)], list(c, d), c("d", "c", "d", "c")),
    # a subset after merge(): numbered suffixes, then prefixes
    list(subset(numbered, cells = colnames(numbered)[c(2, 21, 40)]),
         list(so_a, so_b), c("a", "b", "b")),
    list(subset(prefixed, cells = colnames(prefixed)[c(1, 39)]),
         list(so_a, so_b), c("a", "b"))
  )
  for (case in cases) {
    merged <- merge_provenance(case[[1]], case[[2]], "ab")
    expect_identical(merged$folvex_source, case[[3]], ignore_attr = TRUE)
  }
})

test_that("a combination that cannot be logged names the call and the caller's variables", {
  attach_containers()
  a <- with_provenance(pbmc_sce()[, 1:40], "pbmc_a")
  b <- with_provenance(pbmc_sce()[, 41:80], "pbmc_b")
  first <- function(x, y) x
  expect_warning(res <- logged(first(a, b), object_id = "pbmc_ab"), paste0(
    "^nothing was logged: the result of `first` is returned as it is, because ",
    "`first\\(a, b\\)` holds the record of `a` \\(\"pbmc_a\"\\) alone and has ",
    "its 40 cells, not the 80 of `inputs` together"), class = "tolvane_warning")
  expect_identical(res, a)
})
