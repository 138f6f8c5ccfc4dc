test_that("a record holds the 18 standard fields in order", {
  lineage <- c("raw", "qc")
  children <- c("c1", "c2", "c3")
  empty <- character()
  rec <- build_folvex("obj", "obj.rds", "M1", NA_character_, "F", "8w", "ctrl", "lung",
                      "proj", utf8_text, "2024-01-02", "", "par", "par.rds",
                      lineage, children, empty)
  expect_identical(names(attributes(rec)), "names")
  expect_identical(names(rec), folvex_names)
  expect_identical(
    unname(unlist(rec[c(1:2, 4:15)])),
    c("obj", "obj.rds", "M1", NA_character_, "F", "8w", "ctrl", "lung", "proj",
      utf8_text, "2024-01-02", "", "par", "par.rds")
  )
  expect_identical(Encoding(rec$researcher), "UTF-8")
  expect_type(rec$created, "character")
  expect_length(rec$created, 1)
  expect_false(is.na(rec$created))
  expect_identical(address(rec$lineage), address(lineage))
  expect_identical(address(rec$children), address(children))
  expect_identical(address(rec$rds_children), address(empty))
  expect_true(validate_folvex(rec))
})

test_that("extra pairs set or append fields", {
  # keys, values, then the fields after the 18 standard ones and the standard
  # fields that the pairs replace
  cases <- list(
    list(c("batch", "lane"), c("B1", "L2"), list(batch = "B1", lane = "L2")),
    list("species", "mouse", no_extras, list(species = "mouse")),
    list("Species", "mouse", list(Species = "mouse"), list(species = NA_character_)),
    list("lineage", "x", no_extras, list(lineage = "x")),
    list("created", "then", no_extras, list(created = "then")),
    list("children", "kid", no_extras, list(children = "kid")),
    list(c("a", "b", "a"), c("1", "2", "3"), list(a = "3", b = "2")),
    list(c("", "k", "a"), c("v", "", "1"), list(a = "1")),
    list(c("a", "a"), c("", "2"), list(a = "2")),
    list(NA, "x", list("NA" = "x")),
    list("k", NA, list(k = "NA")),
    list(c("k", " k", "K"), c("1", "2", "3"), list(k = "1", " k" = "2", K = "3")),
    list("a", c("1", "surplus"), list(a = "1"))
  )
  for (case in cases) {
    lineage <- c("l1", "l2")
    rec <- expect_silent(build_folvex("a", lineage = lineage,
                                      extra_keys = case[[1]],
                                      extra_values = case[[2]]))
    expect_identical(extra_fields(rec), case[[3]])
    expect_identical(names(rec)[1:18], folvex_names)
    if (length(case) > 3) {
      expect_identical(rec[names(case[[4]])], case[[4]])
    }
    expect_identical(lineage, c("l1", "l2"))
    expect_true(validate_folvex(rec))
  }
})

test_that("extra keys and values keep their bytes and encoding marks", {
  keys <- c(utf8_text, latin1_text, "plain")
  values <- c(latin1_text, utf8_text, "text")
  rec <- build_folvex("a", extra_keys = keys, extra_values = values)
  extra <- extra_fields(rec)
  expect_identical(Encoding(names(extra)), Encoding(keys))
  expect_identical(lapply(names(extra), charToRaw), lapply(keys, charToRaw))
  expect_identical(Encoding(unlist(extra, use.names = FALSE)), Encoding(values))
  expect_identical(unname(unlist(extra)), values)

})

test_that("extra keys are matched as R compares strings", {
  marked <- function(bytes, mark) {
    x <- rawToChar(as.raw(bytes))
    Encoding(x) <- mark
    x
  }
  cafe <- c(0x63, 0x61, 0x66)
  cafe_utf8 <- marked(c(cafe, 0xc3, 0xa9), "UTF-8")
  cafe_latin1 <- marked(c(cafe, 0xe9), "latin1")
  cafe_bytes <- marked(c(cafe, 0xc3, 0xa9), "bytes")
  cafe_native <- marked(c(cafe, 0xc3, 0xa9), "unknown")
  # the bytes of cafe_utf8 read as latin1: another text
  mojibake <- marked(c(cafe, 0xc3, 0xa9), "latin1")
  # latin1 0x81 has no character; R translates it as the text <81>, so
  # this latin1 key equals the UTF-8 one, but not the second latin1 one
  odd_latin1 <- marked(c(0xe9, 0x81), "latin1")
  odd_utf8 <- marked(c(0xc3, 0xa9, 0x3c, 0x38, 0x31, 0x3e), "UTF-8")
  odd_latin1_2 <- marked(c(0xe9, 0x3c, 0x38, 0x31, 0x3e), "latin1")
  # keys, values, then the names of the extra fields and their values
  cases <- list(
    list(c(cafe_utf8, cafe_latin1), c("1", "2"), c(cafe_utf8), c("2")),
    list(c(cafe_latin1, cafe_utf8, "x"), c("1", "2", "3"),
         c(cafe_latin1, "x"), c("2", "3")),
    list(c(cafe_latin1, cafe_utf8), c("1", ""), cafe_latin1, "1"),
    list(c(cafe_utf8, cafe_bytes, cafe_latin1, cafe_bytes),
         c("1", "2", "3", "4"), c(cafe_utf8, cafe_bytes), c("3", "4")),
    list(c(cafe_utf8, mojibake), c("1", "2"), c(cafe_utf8, mojibake),
         c("1", "2")),
    list(c(odd_latin1, odd_utf8, odd_latin1_2), c("1", "2", "3"),
         c(odd_latin1, odd_latin1_2), c("2", "3")),
    list(c(cafe_latin1, "species", cafe_latin1), c("1", "mouse", "3"),
         cafe_latin1, "3")
  )
  if (isTRUE(l10n_info()$`UTF-8`)) {
    cases[[length(cases) + 1]] <- list(c(cafe_native, cafe_utf8),
                                       c("1", "2"), cafe_native, "2")
  }
  for (case in cases) {
    rec <- build_folvex("a", extra_keys = case[[1]], extra_values = case[[2]])
    extra <- extra_fields(rec)
    expect_identical(anyDuplicated(names(rec)), 0L)
    expect_identical(lapply(names(extra), charToRaw), lapply(case[[3]], charToRaw))
    expect_identical(Encoding(names(extra)), Encoding(case[[3]]))
    expect_identical(unname(unlist(extra)), case[[4]])
  }
})

test_that("each key without a value warns once and is skipped", {
  expect_warning(
    rec <- build_folvex("a", extra_keys = c("k1", "k2"), extra_values = "v"),
    "subscript out of bounds (index 1 >= vector size 1)", fixed = TRUE
  )
  expect_identical(extra_fields(rec), list(k1 = "v"))

  seen <- character()
  rec <- withCallingHandlers(
    build_folvex("a", extra_keys = c("k1", "k2", "k3")),
    warning = function(w) {
      seen <<- c(seen, conditionMessage(w))
      invokeRestart("muffleWarning")
    }
  )
  expect_identical(seen, sprintf(
    "subscript out of bounds (index %d >= vector size 0)", 0:2))
  expect_identical(names(rec), folvex_names)
})

test_that("a failing clock builds nothing and warns nothing", {
  with_global("as.character", function(x, ...) 1, {
    expect_silent(expect_not_compatible(
      build_folvex("a", extra_keys = c("k1", "k2"), extra_values = "v"),
      "Expecting a single string value: [type=double; extent=1]."
    ))
  })
})

test_that("the validator looks for every standard name, and only at names", {
  rec <- build_folvex("a")
  values <- list(NULL, NA, 1, character(), list(list()))
  all_names <- setNames(rep(values, length.out = 18), folvex_names)
  cases <- list(
    list(list(), FALSE),
    list(setNames(list(), character()), FALSE),
    list(as.list(folvex_names), FALSE),
    list(rec, TRUE),
    list(build_folvex("a", extra_keys = "k", extra_values = "v"), TRUE),
    list(c(list(z = 1), rev(rec), list(q = 2)), TRUE),
    list(all_names, TRUE),
    list(c(all_names, all_names[1:3]), TRUE),
    list(setNames(c(all_names, 1, 2), c(folvex_names, NA, "")), TRUE),
    list(setNames(c(all_names[-18], 1, 2), c(folvex_names[-18], NA, "")), FALSE),
    list(setNames(all_names, sub("^species$", "Species", folvex_names)), FALSE),
    list(setNames(all_names, sub("^sex$", "sex ", folvex_names)), FALSE),
    list(setNames(all_names, sub("^age$", " age", folvex_names)), FALSE),
    list(NULL, FALSE),
    list(data.frame(x = 1), FALSE)
  )
  for (i in seq_along(folvex_names)) {
    cases[[length(cases) + 1]] <- list(rec[-i], FALSE)
  }
  for (case in cases) {
    answer <- validate_folvex(case[[1]])
    expect_identical(answer, case[[2]])
  }
})

test_that("string fields take a Date, a date-time, a logical NA or a factor", {
  paris <- as.POSIXct("2026-12-21 10:15:00", tz = "Europe/Paris")
  # argument, value given, field as stored
  cases <- list(
    list("date", as.Date("2026-12-21"), "2026-12-21"),
    list("date", as.Date(NA), NA_character_),
    list("date", paris, "2026-12-21T10:15:00+01:00"),
    list("date", as.POSIXlt(paris, tz = "UTC"), "2026-12-21T09:15:00+00:00"),
    list("date", as.POSIXct("2026-07-01 08:00:00", tz = "America/New_York"),
         "2026-07-01T08:00:00-04:00"),
    list("notes", NA, NA_character_),
    list("species", factor("mouse", levels = c("human", "mouse")), "mouse"),
    list("parent_id", factor(NA), NA_character_)
  )
  for (case in cases) {
    args <- list(object_id = "x")
    args[case[[1]]] <- list(case[[2]])
    rec <- do.call(build_folvex, args)
    expect_identical(rec[[case[[1]]]], case[[3]])
    expect_true(validate_folvex(rec))
  }
})

test_that("a value of the wrong kind is refused with the argument's name", {
  # argument, value, message
  cases <- list(
    list("date", 3, "`date` must be a single string, a Date or a date-time, not a number (3)"),
    list("date", Sys.Date() + 0:1,
         "`date` must be a single string, a Date or a date-time, not an object of class <Date> of length 2"),
    list("object_id", NA, NULL),
    list("object_id", 1L, "`object_id` must be a single string, not an integer (1)"),
    list("species", c("mouse", "rat"),
         "`species` must be a single string, not a character vector of length 2"),
    list("tissue", character(),
         "`tissue` must be a single string, not a character vector of length 0"),
    list("sex", TRUE, "`sex` must be a single string, not a logical (TRUE)"),
    list("notes", Sys.Date(), "`notes` must be a single string, not an object of class <Date>"),
    list("rds_parent", NULL, "`rds_parent` must be a single string, not NULL"),
    list("age", factor(c("8w", "9w")),
         "`age` must be a single string, not an object of class <factor> of length 2"),
    list("lineage", NULL, "`lineage` must be a character vector, not NULL"),
    list("children", list("a"), "`children` must be a character vector, not a list of length 1"),
    list("extra_values", mean, "`extra_values` must be a character vector, not a function")
  )
  for (case in cases) {
    args <- list(object_id = "x")
    args[case[[1]]] <- list(case[[2]])
    if (is.null(case[[3]])) {
      # a logical NA is a missing id: built, and left for folvex_problems()
      expect_identical(do.call(build_folvex, args)$object_id, NA_character_)
      next
    }
    cnd <- expect_not_compatible(do.call(build_folvex, args), case[[3]])
    # the routine's own classes, and the package's below them
    expect_identical(class(cnd), c("Rcpp::not_compatible", "C++Error",
                                   "tolvane_error_argument", "tolvane_error",
                                   "error", "condition"))
  }
  # the first wrong argument is reported, and no warning about extras escapes
  expect_silent(expect_not_compatible(
    build_folvex(1, date = 2, extra_keys = "k"),
    "`object_id` must be a single string, not a number (1)"))
})

test_that("the standard names come from the library's own record", {
  expect_identical(folvex_field_names(), folvex_names)
  expect_identical(folvex_field_names(), names(build_folvex("x"))[1:18])
})


test_that("the merge fields are refused as extra keys, naming them", {
  for (keys in list("parent_ids", c("batch", "rds_parents"), c("rds_parents", "parent_ids"))) {
    cnd <- condition_of(build_folvex("a", extra_keys = keys,
                                     extra_values = rep("x", length(keys))), "error")
    expect_s3_class(cnd, "tolvane_error_argument")
    for (k in intersect(keys, c("parent_ids", "rds_parents"))) {
      expect_match(conditionMessage(cnd), sprintf("\"%s\"", k), fixed = TRUE)
    }
    expect_match(conditionMessage(cnd), "merge_folvex()", fixed = TRUE)
  }
  expect_identical(build_folvex("a", extra_keys = "parent", extra_values = "p")$parent, "p")
})
