test_that("log_problems names every faulty entry and field", {
  good <- build_log_entry("a", 1, 2)
  # log, then the expected entry, field and problem columns
  cases <- list(
    list(list(good, good), integer(), character(), character()),
    list(list(), integer(), character(), character()),
    list(list(good, "normalized"), 2L, NA,
         "is not an entry (a list) but a character (\"normalized\")"),
    # NA counts are not known counts, as log_from_seurat_commands() makes them
    list(list(build_log_entry(NA_character_, -5, NA)), c(1L, 1L),
         c("step", "n_cells"), c("is NA", "is negative (-5)")),
    # a double count would come back from JSON as an integer
    list(list(replace(good, "n_cells", list(5))), 1L, "n_cells",
         "must be a single integer (a count or NA, as build_log_entry() stores it), not a number (5)"),
    list(list(good, build_log_entry("pca", 1, 2, list(m = matrix(1:4, 2)))), 2L, "params",
         paste("`params$m` is a matrix or array (store as.vector() of it and its",
               "dim() as two parameters), which JSON cannot carry")),
    list(list(build_log_entry("qc", 1, 2, list(.tolvane = list(n_features = 2.5)))),
         1L, "params",
         "`params$.tolvane$n_features` must be a single integer (a count or NA, as build_log_entry() stores it), not a number (2.5)"),
    list(list(build_log_entry("qc", 1, 2, list(.tolvane = list(calls = "f()")))),
         1L, "params", "`params$.tolvane` holds `calls`, which is not one of `call`, `package`, `version`, `n_features`, `input`, `values`, `digests`, `defaults`, `rng`, `assigned`, `uses`, `replayable`, `why`"),
    list(list(good[c(2, 1, 3:5)]), 1L, NA,
         "has its fields in the order time, step, n_cells, n_genes, params, not step, time, n_cells, n_genes, params"),
    list(list(c(good, extra = 1)), 1L, NA, "has 1 other element besides the five fields: \"extra\""),
    # a name that is NA is no field's name, in the quick check as in the full
    list(list(stats::setNames(good, c("step", NA, "n_cells", "n_genes", "params"))),
         c(1L, 1L), c("time", NA), c("is missing", "has 1 other element besides the five fields: NA")),
    list(list(replace(good, "params", list(NULL))), 1L, "params", "must be a list, not NULL"),
    list(list(good[c("time", "n_cells", "n_genes", "params")]), 1L, "step", "is missing"),
    list(list(list(step = c("a", "b"), time = 1, n_cells = 1.5, n_genes = TRUE,
                   params = "p")),
         rep(1L, 5), c("step", "time", "n_cells", "n_genes", "params"),
         c("must be a single string, not a character vector of length 2",
           "must be a single string, not a number (1)",
           "must be a single integer (a count or NA, as build_log_entry() stores it), not a number (1.5)",
           "must be a single integer (a count or NA, as build_log_entry() stores it), not a logical (TRUE)",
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
    list(c(good, list(batch = "B1", lanes = c("L1", NA))), character(), character()),
    # an extra field is a character vector, as JSON and every reader take it
    list(c(good, list(qc = list(ok = TRUE))), "qc",
         "must be a character vector, not a list of length 1"),
    list(c(good, list(batch = c(a = "B1"))), "batch",
         "must be a character vector without attributes, not one with the attribute `names`"),
    list(edit(notes = "caf\xe9"), "notes", "holds a string that is not valid UTF-8"),
    list(structure(good, class_note = "x"), NA_character_,
         "the record carries the attribute `class_note` besides its names"),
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
    # a merged record is as merge_folvex() makes it
    list(c(good, list(parent_ids = c("a", "b"))), "rds_parents",
         "is missing although `parent_ids` is there: a merged record has both"),
    list(c(edit(parent_id = "a"), list(parent_ids = c("a", "b"), rds_parents = c(NA, "b.rds"))),
         "parent_id", paste("is \"a\" although the record is merged (it has `parent_ids`):",
                            "a merged record's parents are all in `parent_ids`")),
    list(c(good, list(parent_ids = c("a", NA), rds_parents = c(NA, "b.rds"))),
         "parent_ids", "holds an NA id"),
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
  # judged all at once, as a catalog's scan judges them, each record is
  # judged as it is alone
  expect_identical(records_sound(lapply(cases, `[[`, 1L)),
                   vapply(cases, function(case) !length(case[[2]]), NA))
  # validation is unchanged: names only
  expect_true(validate_folvex(edit(object_id = NA_character_)))
})


test_that("every part accepts what the checkers accept, and refuses the rest", {
  rec <- build_folvex("pbmc", "pbmc.rds")
  ok <- build_log_entry("load", 80, 230, list(k = 1L))
  # a record, a log, and whether they are of a shape every part takes
  cases <- list(
    list(rec, list(ok), TRUE),
    list(c(rec, list(batch = character())), list(), TRUE),
    list(replace(rec, "object_id", NA_character_), list(ok), TRUE),
    list(c(rec, list(qc = 1)), list(), FALSE),
    list(replace(rec, "lineage", list(NULL)), list(), FALSE),
    list(rec, list(replace(ok, "n_cells", list(80))), FALSE),
    list(rec, list(replace(ok, "n_cells", NA_integer_)), TRUE),
    list(rec, list(replace(ok, "step", NA_character_)), FALSE),
    list(rec, list(replace(ok, "time", NA_character_)), TRUE),
    list(rec, list(build_log_entry("a", 1, 2, list(f = factor("x")))), FALSE),
    list(rec, list(build_log_entry("a", 1, 2, list(.tolvane = list(call = "f(x)",
                                                                   n_features = 3L)))),
         TRUE)
  )
  for (case in cases) {
    shape_ok <- case[[3]]
    p_rec <- folvex_problems(case[[1]])
    p_log <- log_problems(case[[2]])
    written <- tryCatch(provenance_to_json(case[[1]], case[[2]]),
                        tolvane_error = function(e) NULL)
    expect_identical(!is.null(written), shape_ok)
    stored <- tryCatch(check_folvex(case[[1]], "r"), tolvane_error = function(e) NULL)
    if (shape_ok) {
      expect_identical(provenance_from_json(written),
                       list(record = case[[1]], log = case[[2]]))
      expect_false(is.null(stored))
      expect_identical(nrow(p_log), 0L)
    } else {
      expect_true(nrow(p_rec) + nrow(p_log) > 0L)
    }
  }
})

test_that("the parameter check names the problem a depth-first reading meets", {
  values <- list(
    list(), list(a = 1, b = list(c = "x", d = NULL)), list(1:3, c(a = 1)),
    list(m = matrix(1:4, 2)), list(a = list(f = mean)), list(d = Sys.Date()),
    list(s = "caf\xe9"), setNames(list(1), "\xff"), list(x = 1i),
    list(.tolvane = list(call = "f()")), list(.tolvane = list(n_features = NA_integer_)),
    list(.tolvane = "f()"), list(a = structure(1, units = "cm")),
    Reduce(function(x, i) list(x), 1:63, 1L), Reduce(function(x, i) list(x), 1:64, 1L),
    list(a = list(b = list(c = list(mean)))),
    # several problems: the deeper one comes first in the reading
    list(a = list(b = list(mean)), c = "caf\xe9", d = new.env()),
    list(list(list(1i)), list(mean), `odd name` = list(NULL, quote(x))),
    list(a = list(1, list(2, list(sum))), a = factor("x")),
    list(x = 1, .tolvane = list(n_features = -1L), y = mean)
  )
  found <- params_problems(values, "p")
  oracle <- vapply(values, function(v) params_problem_oracle(v, "p") %||% NA_character_, "")
  expect_identical(found, oracle)
  expect_identical(params_ok(values), is.na(oracle))
  expect_true(anyNA(found) && !all(is.na(found)))
  expect_identical(found[[17]], "`p$a$b[[1]]` is a function, which JSON cannot carry")
  expect_error(check_params(list(m = matrix(1:4, 2))), "`params$m` is a matrix",
               class = "tolvane_error_argument", fixed = TRUE)
})
