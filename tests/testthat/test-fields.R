test_that("log_problems names every faulty entry and field", {
  good <- build_log_entry("a", 1, 2)
  # log, then the expected entry, field and problem columns
  cases <- list(
    list(list(good, good), integer(), character(), character()),
    list(list(), integer(), character(), character()),
    list(list(good, "normalized"), 2L, NA,
         "is not an entry (a list) but a character (\"normalized\")"),
    list(list(build_log_entry(NA_character_, -5, NA)), c(1L, 1L, 1L),
         c("step", "n_cells", "n_genes"), c("is NA", "is negative (-5)", "is NA")),
    list(list(good[c("time", "n_cells", "n_genes", "params")]), 1L, "step", "is missing"),
    list(list(list(step = c("a", "b"), time = 1, n_cells = 1.5, n_genes = TRUE,
                   params = "p")),
         rep(1L, 5), c("step", "time", "n_cells", "n_genes", "params"),
         c("must be a single string, not a character vector of length 2",
           "must be a single string, not a number (1)",
           "must be a whole number, not a number (1.5)",
           "must be a single count, not a logical (TRUE)",
           "must be a list, not a character (\"p\")")),
    list(1:3, NA_integer_, NA_character_,
         "the log is not a list of entries but an integer vector of length 3"),
    list(build_folvex("r"), NA_integer_, NA_character_,
         "the log is a folvex record, not a list of entries")
  )
  for (case in cases) {
    p <- log_problems(case[[1]])
    expect_identical(names(p), c("entry", "field", "problem"))
    expect_identical(p$entry, case[[2]])
    expect_identical(p$field, as.character(case[[3]]))
    expect_identical(p$problem, case[[4]])
  }
  x <- log_step(pbmc_sce(), "load")
  expect_identical(nrow(log_problems(x)), 0L)
})

test_that("folvex_problems lists what is wrong with a record, field by field", {
  good <- build_folvex("pbmc", "pbmc.rds", species = "human", lineage = "raw",
                       children = c("c1", "c2"), rds_children = c("c1.rds", NA))
  edit <- function(...) utils::modifyList(good, list(...))
  merged <- c(edit(parent_id = NA_character_),
              list(parent_ids = c("a", "pbmc"), rds_parents = "a.rds"))
  # record, then the expected field and problem columns
  cases <- list(
    list(good, character(), character()),
    list(c(good, list(batch = "B1", qc = list(ok = TRUE))), character(), character()),
    list(edit(object_id = NA_character_), "object_id", "is NA: the record has no identity"),
    list(good[-1], "object_id", "is missing"),
    list(edit(object_id = 7), "object_id", "must be a single string, not a number (7)"),
    list(edit(species = c("human", "mouse"), created = NULL), c("created", "species"),
         c("is missing",
           "must be a single string, not a character vector of length 2")),
    list(edit(date = Sys.Date()), "date",
         "must be a single string, not an object of class <Date>"),
    list(edit(lineage = 1:2), "lineage", "must be a character vector, not an integer vector of length 2"),
    list(edit(children = c("c1", NA)), "children", "holds an NA id"),
    list(edit(rds_children = "c1.rds"), "rds_children",
         "has 1 element but `children` has 2: they must pair up"),
    list(edit(children = c("c1", "pbmc")), "children", "lists the record itself (\"pbmc\")"),
    list(edit(parent_id = "pbmc"), "parent_id", "is the record's own id (\"pbmc\")"),
    list(edit(lineage = c("raw", "pbmc")), "lineage", "lists the record itself (\"pbmc\")"),
    list(merged, c("rds_parents", "parent_ids"),
         c("has 1 element but `parent_ids` has 2: they must pair up",
           "lists the record itself (\"pbmc\")")),
    list(c(good, list(species = "mouse", 3)), c(NA, "species"),
         c("1 element without a name", "appears 2 times")),
    list(unname(good), NA_character_, "the record's elements have no names"),
    list("pbmc", NA_character_, "the record is not a list but a character (\"pbmc\")"),
    list(data.frame(object_id = "a"), NA_character_,
         "the record is not a list but an object of class <data.frame>")
  )
  for (case in cases) {
    p <- folvex_problems(case[[1]])
    expect_identical(names(p), c("field", "problem"))
    expect_identical(p$field, case[[2]])
    expect_identical(p$problem, case[[3]])
  }
  # validation is unchanged: names only
  expect_true(validate_folvex(edit(object_id = NA_character_)))
})

