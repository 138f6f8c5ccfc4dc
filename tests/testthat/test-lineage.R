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

test_that("the lineage helpers refuse lists that are not records", {
  expect_error(derive_folvex(list(object_id = "x"), "c"),
               "`parent` is not a folvex record: it lacks rds_self, created")
  expect_error(register_child(parent_record(), list()), "`child` is not a folvex")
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
