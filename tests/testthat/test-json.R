# The JSON form of a record and its log.

# A check of parsed JSON against the shipped schema, for the keywords the
# schema uses: type, const, enum, pattern, required, properties,
# additionalProperties, items, minItems, anyOf, not and $ref into $defs.
schema_file <- function() {
  file <- system.file("schema", "tolvane-provenance.schema.json",
                      package = "Tolvane")
  if (!nzchar(file)) file <- test_path("..", "..", "inst", "schema",
                                       "tolvane-provenance.schema.json")
  file
}

provenance_schema <- jsonlite::read_json(schema_file(), simplifyVector = FALSE)

json_type <- function(x) {
  if (is.null(x)) return("null")
  if (is.list(x)) return(if (is.null(names(x))) "array" else "object")
  switch(typeof(x), character = "string", logical = "boolean",
         integer = "integer", double = "number")
}

schema_problems <- function(x, s, path = "$") {
  if (!is.null(s[["$ref"]])) {
    s <- provenance_schema[["$defs"]][[sub("^#/\\$defs/", "", s[["$ref"]])]]
  }
  known <- c("$schema", "$id", "title", "description", "type", "const", "enum",
             "required", "properties", "additionalProperties", "items",
             "minItems", "minimum", "maximum", "anyOf", "not", "$defs", "pattern")
  stopifnot(all(names(s) %in% known))
  type <- json_type(x)
  if (!is.null(s$type)) {
    allowed <- unlist(s$type)
    if (!(type %in% allowed || (type == "integer" && "number" %in% allowed))) {
      return(sprintf("%s: %s is not %s", path, type, paste(allowed, collapse = "/")))
    }
  }
  if (!is.null(s$const) && !identical(x, s$const)) return(paste(path, "is not the const"))
  if (is.numeric(x) && ((!is.null(s$minimum) && x < s$minimum) ||
                        (!is.null(s$maximum) && x > s$maximum))) {
    return(paste(path, "is out of range"))
  }
  if (!is.null(s$pattern) && is.character(x) && !grepl(s$pattern, x, perl = TRUE)) {
    return(paste(path, "does not match the pattern"))
  }
  if (!is.null(s$enum) && !(is.character(x) && x %in% unlist(s$enum))) {
    return(paste(path, "is not in the enum"))
  }
  if (!is.null(s$anyOf)) {
    ok <- vapply(s$anyOf, function(b) !length(schema_problems(x, b, path)), NA)
    if (!any(ok)) return(paste(path, "matches no branch of anyOf"))
  }
  if (!is.null(s$not) && !length(schema_problems(x, s$not, path))) {
    return(paste(path, "matches the schema under not"))
  }
  out <- character()
  if (type == "object") {
    missing <- setdiff(unlist(s$required), names(x))
    if (length(missing)) return(sprintf("%s lacks %s", path, paste(missing, collapse = ", ")))
    for (key in names(x)) {
      sub_schema <- s$properties[[key]]
      if (is.null(sub_schema)) sub_schema <- s$additionalProperties
      if (isFALSE(sub_schema)) {
        out <- c(out, sprintf("%s has the unknown member %s", path, key))
      } else if (is.list(sub_schema)) {
        out <- c(out, schema_problems(x[[key]], sub_schema, paste0(path, ".", key)))
      }
    }
  }
  if (type == "array") {
    if (!is.null(s$minItems) && length(x) < s$minItems) {
      return(paste(path, "has too few items"))
    }
    if (!is.null(s$items)) {
      for (i in seq_along(x)) {
        out <- c(out, schema_problems(x[[i]], s$items, sprintf("%s[%d]", path, i - 1L)))
      }
    }
  }
  out
}

# The JSON of a record and log: checked against the schema, read back, and
# compared with what was written.
expect_round_trip <- function(record, log = list()) {
  json <- provenance_to_json(record, log)
  expect_type(json, "character")
  expect_length(json, 1L)
  expect_true(validUTF8(json))
  expect_identical(schema_problems(jsonlite::parse_json(json), provenance_schema),
                   character())
  back <- provenance_from_json(json)
  expect_identical(back, list(record = record, log = log))
  expect_identical(provenance_from_json(provenance_to_json(record, log, pretty = TRUE)),
                   back)
  invisible(json)
}

fixture_record <- function() {
  build_folvex("pbmc_d3", "data/pbmc_d3.rds", species = "human",
               sex = "NA", age = NA_character_, notes = latin1_text,
               tissue = utf8_text, lineage = c("pbmc_raw", NA, ""),
               extra_keys = c("batch", "lane"), extra_values = c("B1", "NA"))
}

entry <- function(params = list(), step = "filter", n_cells = 2700L,
                  n_genes = 13714L) {
  build_log_entry(step, n_cells, n_genes, params)
}

test_that("records come back exactly: NA, \"NA\", empty and one-element fields, extras, order, text", {
  rec <- fixture_record()
  merged <- rec
  merged$parent_id <- NA_character_
  merged$parent_ids <- c("pbmc_a", "pbmc_b")
  merged$rds_parents <- c("a.rds", NA)
  merged$empty_extra <- character()
  odd <- rec
  odd$notes <- paste0("quote \" backslash \\ newline \n tab \t bell \a \001 ",
                      "\u2028 \U1F600")
  odd$children <- "only_child"
  odd$object_id <- ""
  reordered <- c(list(first = "extra before"), rec)
  records <- list(plain = build_folvex("m1"), fixture = rec, merged = merged,
                  odd = odd, reordered = reordered)
  for (name in names(records)) {
    json <- expect_round_trip(records[[name]])
  }
  doc <- jsonlite::parse_json(provenance_to_json(rec))
  expect_identical(names(doc), c("format", "version", "time_zone", "utc_offset",
                                 "record", "log"))
  expect_identical(doc$version, 2L)
  expect_identical(doc$utc_offset, format(Sys.time(), "%z"))
  expect_identical(names(doc$record), names(rec))
  expect_identical(doc$record$sex, "NA")
  expect_null(doc$record$age)
  expect_identical(doc$record$children, list())
  expect_identical(doc$record$lineage, list("pbmc_raw", NULL, ""))
  expect_identical(Encoding(provenance_from_json(provenance_to_json(rec))$record$notes),
                   "UTF-8")
  # One string fields are strings, the lineage fields always arrays.
  expect_match(provenance_to_json(odd), "\"children\":[\"only_child\"]", fixed = TRUE)
  expect_match(provenance_to_json(merged), "\"parent_ids\":[\"pbmc_a\",\"pbmc_b\"]",
               fixed = TRUE)
  expect_match(provenance_to_json(merged), "\"empty_extra\":[]", fixed = TRUE)
})

test_that("logs come back exactly, counts as integers and NA as null", {
  log <- list(entry(list(min_features = 200L)),
              entry(step = "NA", n_cells = NA, n_genes = NA),
              entry(list(), n_cells = .Machine$integer.max, n_genes = 0L))
  log[[2]]$time <- NA_character_
  expect_round_trip(fixture_record(), log)
  expect_round_trip(fixture_record(), list())
  doc <- jsonlite::parse_json(provenance_to_json(build_folvex("m1"), log))
  expect_identical(doc$log[[2]][c("step", "time", "n_cells", "n_genes")],
                   list(step = "NA", time = NULL, n_cells = NULL, n_genes = NULL))
  expect_identical(doc$log[[1]]$params, list(min_features = 200L))
  # a step without parameters is {} and reads back as list()
  expect_match(provenance_to_json(build_folvex("m1"), log[3]), "\"params\":{}}]}",
               fixed = TRUE)
})

# Parameter values, each written as the params of an entry and as an
# element of a list.
param_values <- list(
  "NULL" = NULL,
  string = "log", text_NA = "NA", na_string = NA_character_,
  strings = c("a", NA, ""), no_strings = character(), named_string = c(a = "x"),
  utf8 = utf8_text, latin1 = latin1_text, escapes = "\"\\/\n\r\t\b\f\001\037",
  flag = TRUE, na_flag = NA, flags = c(TRUE, NA, FALSE), no_flags = logical(),
  int = 1L, na_int = NA_integer_, ints = c(1L, NA, -5L), no_ints = integer(),
  int_range = c(.Machine$integer.max, -.Machine$integer.max),
  named_ints = c(x = 1L, y = 2L), na_names = setNames(1:3, c("a", NA, "")),
  empty_names = setNames(integer(), character()),
  whole_double = 1, double = 0.1, third = 1 / 3, big = 1e300, tiny = 5e-324,
  negative_zero = -0, above_2_53 = 2^53 + 2, ten_thousand = 1e4,
  doubles = c(1, 2.5, NA), na_double = NA_real_, nan = NaN, inf = Inf,
  minus_inf = -Inf, specials = c(NA, NaN, Inf, -Inf, 1.5), no_doubles = double(),
  random = runif(200) * 10^sample(-300:300, 200, replace = TRUE),
  empty_list = list(), named_empty_list = setNames(list(), character()),
  null_element = list(NULL), nulls = list(1, NULL, "a"), named_null = list(a = NULL),
  nested = list(a = list(b = list(c = 1:3, d = list()))),
  list_of_vectors = list(1:2, c(0.5, NA), character()),
  # a parser that makes vectors of arrays would read these as c(1, 2.5),
  # c(1L, NA) and c(NA, -2147483647L)
  mixed_numbers = list(1L, 2.5), int_and_null = list(1L, NULL),
  int_min = list(NULL, -.Machine$integer.max),
  type_name = list("$type" = "x", values = 1L),
  duplicate_names = list(a = 1, a = 2), partial_names = list(a = 1, 2),
  utf8_names = setNames(list(1L), utf8_text),
  deep = Reduce(function(x, i) list(x), 1:60, 1L)
)

test_that("parameter values come back with their types, names and NULLs", {
  rec <- build_folvex("m1")
  for (name in names(param_values)) {
    value <- param_values[name]
    expect_round_trip(rec, list(entry(value[[1]]), entry(value)))
  }
  expect_round_trip(rec, list(entry(param_values)))
})

test_that("parameters are plain JSON wherever plain JSON is exact", {
  params <- list(method = "log", k = 20L, scale = 1e4, third = 1 / 3,
                 keep = TRUE, dims = 1:3, features = c("CD3E", NA))
  json <- provenance_to_json(build_folvex("m1"), list(entry(params)))
  expect_match(json, paste0(
    "\"params\":{\"method\":\"log\",\"k\":20,\"scale\":10000.0,",
    "\"third\":0.33333333333333331,\"keep\":true,\"dims\":[1,2,3],",
    "\"features\":[\"CD3E\",null]}"), fixed = TRUE)
  tagged <- list(no = character(), one_na = NA_integer_, named = c(a = 1L),
                 special = c(1, NaN), unnamed_list = list(1L))
  json <- provenance_to_json(build_folvex("m1"), list(entry(tagged)))
  expect_match(json, paste0(
    "{\"no\":{\"$type\":\"character\",\"values\":[]},",
    "\"one_na\":{\"$type\":\"integer\",\"values\":[null]},",
    "\"named\":{\"$type\":\"integer\",\"values\":[1],\"names\":[\"a\"]},",
    "\"special\":{\"$type\":\"double\",\"values\":[1.0,\"NaN\"]},",
    "\"unnamed_list\":{\"$type\":\"list\",\"values\":[1]}}"), fixed = TRUE)
})

test_that("a Seurat object's real command parameters come back exactly", {
  skip_if_not_installed("SeuratObject")
  pbmc <- SeuratObject::pbmc_small
  log <- lapply(pbmc@commands, function(cmd) {
    entry(methods::slot(cmd, "params"), step = methods::slot(cmd, "name"),
          n_cells = ncol(pbmc), n_genes = nrow(pbmc))
  })
  expect_round_trip(build_folvex("pbmc_small"), unname(log))
})

test_that("a merged dataset's record and log, inputs' logs inside, come back exactly", {
  skip_if_not_installed("SeuratObject")
  pbmc <- SeuratObject::pbmc_small
  a <- pbmc[, 1:40]
  b <- pbmc[, 41:80]
  folvex(a) <- build_folvex("pbmc_a", "pbmc_a.rds", species = "human")
  folvex(b) <- build_folvex("pbmc_b", "pbmc_b.rds", condition = utf8_text)
  processing_log(a) <- list(entry(list(min_genes = 10, dims = 1:5), n_cells = 40L))
  processing_log(b) <- list(entry(list(), n_cells = 40L),
                            entry(list(resolution = 0.8), step = "cluster"))
  both <- merge_provenance(merge(a, b), list(a, b), "pbmc_ab", "pbmc_ab.rds")
  rec <- folvex(both)
  expect_identical(rec$parent_ids, c("pbmc_a", "pbmc_b"))
  json <- expect_round_trip(rec, processing_log(both))
  expect_identical(provenance_to_json(both), json)
})

test_that("an object holding a record and log is written as that record and log", {
  skip_if_not_installed("SingleCellExperiment")
  skip_if_not_installed("SeuratObject")
  rec <- fixture_record()
  log <- list(entry(list(k = 1L)))
  sce <- SingleCellExperiment::SingleCellExperiment(
    assays = list(counts = matrix(0, 2, 3)))
  expect_error(provenance_to_json(sce), "holds no folvex record")
  folvex(sce) <- rec
  processing_log(sce) <- log
  seurat <- SeuratObject::pbmc_small
  folvex(seurat) <- rec
  processing_log(seurat) <- log
  for (x in list(sce, seurat)) {
    expect_identical(provenance_to_json(x), provenance_to_json(rec, log))
  }
  expect_error(provenance_to_json(sce, log), "`log` must not be given")
  expect_error(provenance_to_json(data.frame(a = 1)),
               "`record` must be a folvex record or an object holding one")
})

test_that("values JSON cannot carry are errors that name where they are", {
  setClass("TolvaneJsonProbe", representation(x = "numeric"), where = globalenv())
  on.exit(removeClass("TolvaneJsonProbe", where = globalenv()))
  bad <- list(
    "a function" = mean,
    "an environment" = globalenv(),
    "a formula" = y ~ x,
    "an S4 object of class <TolvaneJsonProbe>" = new("TolvaneJsonProbe", x = 1),
    "a factor" = factor("a"),
    "an object of class <Date>" = Sys.Date(),
    "a matrix or array" = matrix(1:4, 2),
    "a value with the attribute `units`" = structure(1, units = "cm"),
    "a complex number (0+1i)" = 1i,
    "a raw byte (01)" = as.raw(1),
    "a symbol" = quote(x),
    "a call" = quote(f(x)),
    "a string that is not valid UTF-8" = "caf\xe9",
    "a string that is not valid UTF-8" = `Encoding<-`("x\xff", "bytes"),
    "names are not valid UTF-8" = setNames(1, "\xff"),
    "a list nested more than 64 deep" = Reduce(function(x, i) list(x), 1:70, 1L)
  )
  rec <- build_folvex("m1")
  for (i in seq_along(bad)) {
    params <- list(outer = list(fine = 1, bad = bad[[i]]))
    expect_error(provenance_to_json(rec, list(entry(), entry(params))),
                 paste0("`log[[2]]$params$outer$bad", if (i == length(bad)) "[[1]]"),
                 fixed = TRUE)
    expect_error(provenance_to_json(rec, list(entry(), entry(params))),
                 names(bad)[[i]], fixed = TRUE)
  }
  expect_error(provenance_to_json(rec, list(entry(list(1, list(`odd name` = mean))))),
               "`log[[1]]$params[[2]][[\"odd name\"]]` is a function", fixed = TRUE)
})

test_that("records and logs of the wrong shape are errors naming the part", {
  rec <- build_folvex("m1")
  bad_records <- list(
    "`record` is not a folvex record" = list(object_id = "x"),
    "`record$species` must be a single string, not a character vector of length 2" =
      replace(rec, "species", list(c("a", "b"))),
    "`record$batch` must be a character vector, not a number (3)" =
      c(rec, batch = 3),
    "`record$lineage` must be a character vector, not an object of class <factor>" =
      replace(rec, "lineage", list(factor("a"))),
    "`record$batch` appears 2 times" = c(rec, batch = "a", batch = "b"),
    "`record$notes` holds a string that is not valid UTF-8" =
      replace(rec, "notes", "caf\xe9")
  )
  for (message in names(bad_records)) {
    expect_error(provenance_to_json(bad_records[[message]]), message, fixed = TRUE)
  }
  ok <- entry()
  bad_logs <- list(
    "`log` must be a processing log (a list of entries): the log is not a list of entries but a number (1)" = 1,
    "`log[[2]]` is not an entry (a list) but a character (\"filter\")" = list(ok, "filter"),
    "`log[[1]]$time` is missing" = list(ok["step"]),
    "`log[[1]]$n_cells` must be a single integer (a count or NA, as build_log_entry() stores it), not a number (2.5)" =
      list(replace(ok, "n_cells", 2.5)),
    "`log[[1]]$n_cells` must be a single integer (a count or NA, as build_log_entry() stores it), not a number (5)" =
      list(replace(ok, "n_cells", 5)),
    "`log[[1]]$n_genes` is negative (-1)" = list(replace(ok, "n_genes", -1L)),
    "`log[[1]]$step` is NA" = list(replace(ok, "step", NA_character_)),
    "`log[[1]]$params` must be a list, not NULL" = list(replace(ok, "params", list(NULL))),
    "`log[[2]]$step` must be a single string, not a character vector of length 2" =
      list(ok, replace(ok, "step", list(c("a", "b"))))
  )
  for (message in names(bad_logs)) {
    expect_error(provenance_to_json(rec, bad_logs[[message]]), message, fixed = TRUE)
  }
  expect_error(provenance_to_json(rec, pretty = NA), "`pretty` must be TRUE or FALSE")
})

test_that("broken or hostile JSON is an error, never a partial result", {
  good <- jsonlite::parse_json(provenance_to_json(
    build_folvex("m1"), list(entry(list(k = 1L)))))
  text <- provenance_to_json(build_folvex("m1"), list(entry(list(k = 1L))))
  params_with <- function(value) sub("\"params\":{\"k\":1}",
                                     paste0("\"params\":", value), text, fixed = TRUE)
  deep <- function(n) paste0(strrep("[", n), "1", strrep("]", n))
  broken <- list(
    "not valid JSON: parse error" = "{\"format\": ",
    "not valid JSON: lexical error" = "{not json}",
    "not valid JSON: parse error: trailing garbage" = paste(text, "{}"),
    "not valid JSON: parse error: premature EOF" = "",
    "the document` must be an object, not an array" = "[]",
    "it lacks the members \"record\", \"log\"" =
      "{\"format\":\"tolvane-provenance\",\"version\":1}",
    "it has the unknown member \"extra\"" = sub("}$", ",\"extra\":1}", text),
    "its format is \"other\", not \"tolvane-provenance\"" =
      sub("tolvane-provenance", "other", text, fixed = TRUE),
    "its version is 3, newer than the version 2" =
      sub("\"version\":2", "\"version\":3", text, fixed = TRUE),
    "`version` must be an integer, not a string" =
      sub("\"version\":2", "\"version\":\"2\"", text, fixed = TRUE),
    "`version` must be an integer, not a number" =
      sub("\"version\":2", "\"version\":2.0", text, fixed = TRUE),
    "it has the unknown members \"time_zone\", \"utc_offset\" for version 1" =
      sub("\"version\":2", "\"version\":1", text, fixed = TRUE),
    "it lacks the member \"time_zone\"" =
      sub("\"time_zone\":[^,]*,", "", text),
    "`utc_offset` must be a string or null, not a number" =
      sub("\"utc_offset\":[^,]*,", "\"utc_offset\":100,", text),
    "`record` lacks the field \"rds_children\"" =
      sub(",\"rds_children\":[]", "", text, fixed = TRUE),
    "`record$object_id` must be a string or null, not a number" =
      sub("\"object_id\":\"m1\"", "\"object_id\":1", text, fixed = TRUE),
    "`record$lineage` must be an array of strings, not a string" =
      sub("\"lineage\":[]", "\"lineage\":\"a\"", text, fixed = TRUE),
    "`record$lineage[[2]]` must be a string or null, not an object" =
      sub("\"lineage\":[]", "\"lineage\":[\"a\",{}]", text, fixed = TRUE),
    "`record` has the member \"sex\" more than once" =
      sub("\"sex\":null", "\"sex\":null,\"sex\":\"f\"", text, fixed = TRUE),
    "`record$batch` must be a string, null or an array of strings, not a number" =
      sub("\"rds_children\":[]", "\"rds_children\":[],\"batch\":1", text, fixed = TRUE),
    "`log` must be an array of entries, not an object" =
      sub("\"log\":[", "\"log\":{\"a\":", sub("]}$", "}}", text), fixed = TRUE),
    "`log[[1]]` must have the members" = sub(",\"n_genes\":13714", "", text, fixed = TRUE),
    "`log[[1]]$n_cells` must be an integer within R's range or null, not a number" =
      sub("\"n_cells\":2700", "\"n_cells\":3000000000", text, fixed = TRUE),
    "`log[[1]]$step` must be a string, not true or false" =
      sub("\"step\":\"filter\"", "\"step\":true", text, fixed = TRUE),
    "`log[[1]]$step` must be a string, not null" =
      sub("\"step\":\"filter\"", "\"step\":null", text, fixed = TRUE),
    "`log[[1]]$n_cells` must be an integer within R's range or null, not a number" =
      sub("\"n_cells\":2700", "\"n_cells\":-2147483648", text, fixed = TRUE),
    "`log[[1]]$n_cells` is negative (-3)" =
      sub("\"n_cells\":2700", "\"n_cells\":-3", text, fixed = TRUE),
    "`log[[1]]$params$.tolvane` holds `x`, which is not one of" =
      params_with("{\".tolvane\":{\"x\":1}}"),
    "`record$qc` must be an array of strings, not an object" =
      sub("\"rds_children\":[]", "\"rds_children\":[],\"qc\":{}", text, fixed = TRUE),
    "`log[[1]]$params$a` is an array that mixes integer and character" =
      params_with("{\"a\":[1,\"x\"]}"),
    "`log[[1]]$params` is an empty array" = params_with("[]"),
    "`log[[1]]$params` is an array of nulls only" = params_with("[null]"),
    "`log[[1]]$params` is an array that holds arrays or objects" =
      params_with("[[1]]"),
    "`log[[1]]$params$a` has a \"$type\" that is not one of" =
      params_with("{\"a\":{\"$type\":\"complex\",\"values\":[]}}"),
    "`log[[1]]$params` has \"$type\", so it must have the members" =
      params_with("{\"$type\":\"list\"}"),
    "`log[[1]]$params` has 1 names for 2 values" =
      params_with("{\"$type\":\"integer\",\"values\":[1,2],\"names\":[\"a\"]}"),
    "`log[[1]]$params` is a vector of integer values that holds character" =
      params_with("{\"$type\":\"integer\",\"values\":[1,\"2\"]}"),
    "`log[[1]]$params` holds the string \"Infinity\" among double values" =
      params_with("{\"$type\":\"double\",\"values\":[\"Infinity\"]}"),
    "`log[[1]]$params$values[[1]]$a` has a member name more than once" =
      params_with("{\"$type\":\"list\",\"values\":[{\"a\":{\"b\":1,\"b\":2}}]}"),
    "`log[[1]]$params$a$a$a$a$a$a$a$a$a$a$a$a$a$a$a$a$a$a$a$a$a$a$a$a$a$a$a$a$a$a$a$a$a$a$a$a$a$a$a$a$a$a$a$a$a$a$a$a$a$a$a$a$a$a$a$a$a$a$a$a$a$a$a$a` nests more than 64 deep" =
      params_with(paste0(strrep("{\"a\":", 70), "1", strrep("}", 70))),
    "nests more than 64 deep" =
      params_with(paste0(strrep("{\"a\":", 10000), "1", strrep("}", 10000))),
    "`log[[1]]$params` is an array that holds arrays or objects" =
      params_with(deep(10000)),
    "its arrays and objects nest too deeply to be read" = params_with(deep(200000)),
    "a character R strings cannot hold" = sub("m1", "m\\u0000", text, fixed = TRUE),
    "half a surrogate pair" = sub("m1", "m\\ud800", text, fixed = TRUE),
    "half a surrogate pair" = sub("m1", "m\\udc00x", text, fixed = TRUE),
    # after four characters that look like the hex digits of an escape
    "half a surrogate pair" = sub("m1", "cafe\\udc00", text, fixed = TRUE),
    "half a surrogate pair" = sub("m1", "\\u00e9\\udc00", text, fixed = TRUE),
    "half a surrogate pair" = sub("m1", "\\ud800\\u00e9", text, fixed = TRUE),
    "half a surrogate pair" = sub("m1", "\\\\ud800\\udc00", text, fixed = TRUE),
    "a byte-order mark (U+FEFF)" = paste0("\ufeff", text),
    "the text is not valid UTF-8" = sub("m1", "m\xff", text, fixed = TRUE, useBytes = TRUE)
  )
  for (i in seq_along(broken)) {
    cnd <- condition_of(provenance_from_json(broken[[i]]), "error")
    expect_s3_class(cnd, "error")
    expect_match(conditionMessage(cnd), "`json` is not a Tolvane provenance document: ",
                 fixed = TRUE)
    expect_match(conditionMessage(cnd), names(broken)[[i]], fixed = TRUE)
  }
  # What looks like an escape but is escaped text is fine.
  literal <- sub("m1", "\\\\u0000 \\\\ud800", text, fixed = TRUE)
  expect_identical(provenance_from_json(literal)$record$object_id,
                   "\\u0000 \\ud800")
  # A real surrogate pair is a character.
  expect_identical(provenance_from_json(sub("m1", "\\ud83d\\ude00", text,
                                            fixed = TRUE))$record$object_id,
                   "\U1F600")
  expect_error(provenance_from_json(text, max_bytes = 100),
               "more than `max_bytes` (100)", fixed = TRUE)
  expect_error(provenance_from_json(c(text, text)),
               "`json` must be JSON text, a file's path or a connection", fixed = TRUE)
  expect_error(provenance_from_json(NA_character_),
               "`json` must be JSON text, a file's path or a connection", fixed = TRUE)
  expect_error(provenance_from_json(text, max_bytes = -1), "`max_bytes` must be")
  # A long string is text like any other.
  long <- strrep("a", 1e7)
  expect_identical(provenance_from_json(sub("m1", long, text, fixed = TRUE))$record$object_id,
                   long)
})

test_that("documents a Python user writes by hand are read in their plain forms", {
  text <- provenance_to_json(build_folvex("m1"), list(entry(list(k = 1L))))
  params_with <- function(value) sub("\"params\":{\"k\":1}",
                                     paste0("\"params\":", value), text, fixed = TRUE)
  read_params <- function(value) provenance_from_json(params_with(value))$log[[1]]$params
  expect_identical(read_params("{\"x\":[1,2.5,null]}"), list(x = c(1, 2.5, NA)))
  expect_identical(read_params("{\"x\":{\"$type\":\"double\",\"values\":[1,2]}}"),
                   list(x = c(1, 2)))
  expect_error(read_params("[true]"), "`log[[1]]$params` must be a list", fixed = TRUE)
  expect_identical(read_params("{\"a\":1e400,\"b\":[-1e400,1.5]}"),
                   list(a = Inf, b = c(-Inf, 1.5)))
  expect_identical(read_params("{}"), list())
  expect_identical(read_params("{\"a\":{}}"), list(a = list()))
  reordered <- sub("\"step\":\"filter\",\"time\":([^,]*),",
                   "\"time\":\\1,\"step\":\"filter\",", text)
  expect_identical(provenance_from_json(reordered), provenance_from_json(text))
})

test_that("the schema rejects documents of another shape", {
  doc <- jsonlite::parse_json(provenance_to_json(build_folvex("m1"), list(entry())))
  expect_identical(schema_problems(doc, provenance_schema), character())
  broken <- list(
    replace(doc, "version", list(3L)),
    doc[setdiff(names(doc), "time_zone")],
    replace(doc, "log", list(list(replace(doc$log[[1]], "n_cells", -1L)))),
    replace(doc, "log", list(list(replace(doc$log[[1]], "step", list(NULL))))),
    replace(doc, "log", list(list(replace(doc$log[[1]], "params",
                                          list(list(.tolvane = list(x = 1L))))))),
    replace(doc, "record", list(doc$record[-1])),
    replace(doc, "log", list(list(c(doc$log[[1]], extra = 1L)))),
    replace(doc, "log", list(list(replace(doc$log[[1]], "n_cells", 1.5)))),
    replace(doc, "log", list(list(replace(doc$log[[1]], "params",
                                          list(list(`$type` = "list"))))))
  )
  for (d in broken) expect_true(length(schema_problems(d, provenance_schema)) > 0)
})

test_that("provenance kept in an AnnData's uns by Python comes back exactly", {
  python <- anndata_python()
  rec <- fixture_record()
  log <- list(entry(list(min_features = 200L, max_mt = 5, method = "vst",
                         features = c("CD3E", NA), none = character())),
              entry(list(dims = 1:10, resolution = 0.8, seed = NA),
                    step = "cluster", n_cells = 2638L, n_genes = NA))
  dir <- local_dir()
  json_in <- file.path(dir, "in.json")
  json_out <- file.path(dir, "out.json")
  writeBin(charToRaw(provenance_to_json(rec, log)), json_in)
  script <- test_path("python", "anndata_roundtrip.py")
  out <- system2(python, shQuote(c(script, json_in, file.path(dir, "d.h5ad"),
                                   json_out)),
                 stdout = TRUE, stderr = TRUE)
  expect_null(attr(out, "status"))
  expect_identical(out, c(
    "object_id: pbmc_d3",
    "n_cells: [2700, 2638]",
    "max_mt: 5.0 float",
    "min_features: 200 int",
    "features: ['CD3E', None]",
    "dims: 1..10"
  ))
  back <- readChar(json_out, file.size(json_out), useBytes = TRUE)
  Encoding(back) <- "UTF-8"
  expect_identical(provenance_from_json(back), list(record = rec, log = log))
})


test_that("a document of version 1 still reads, to the same record and log", {
  rec <- fixture_record()
  log <- list(entry(list(k = 1L)), entry(list(.tolvane = list(call = "f(x)"))))
  text <- provenance_to_json(rec, log)
  v1 <- sub("\"version\":2,\"time_zone\":[^,]*,\"utc_offset\":[^,]*,", "\"version\":1,",
            text)
  expect_false(grepl("time_zone", v1, fixed = TRUE))
  expect_identical(provenance_from_json(v1), list(record = rec, log = log))
  # A step without parameters, as version 1 wrote it.
  old_empty <- sub("\"params\":{\"k\":1}", "\"params\":{\"$type\":\"list\",\"values\":[]}",
                   v1, fixed = TRUE)
  expect_identical(provenance_from_json(old_empty)$log[[1]]$params, list())
  doc <- jsonlite::parse_json(text)
  expect_identical(doc$time_zone, {
    tz <- suppressWarnings(Sys.timezone())
    if (is.na(tz)) NULL else tz
  })
  expect_match(doc$utc_offset, "^[+-][0-9]{4}$")
})

test_that("a document is read from text, a file's path or a connection", {
  rec <- fixture_record()
  log <- list(entry(list(k = 1L, dims = 1:3)), entry(list(), step = "empty"))
  want <- list(record = rec, log = log)
  dir <- local_dir()
  file <- file.path(dir, "prov.json")
  expect_identical(withVisible(write_provenance_json(rec, file, log)),
                   list(value = file, visible = FALSE))
  text <- provenance_to_json(rec, log)
  gz <- file.path(dir, "prov.json.gz")
  con <- gzfile(gz, "wb")
  writeLines(text, con)
  close(con)
  inputs <- list(
    text = function() text,
    path = function() file,
    connection = function() file(file),
    open_text_connection = function() {
      con <- file(file, "r")
      defer_close(con)
      con
    },
    text_connection = function() textConnection(text),
    compressed = function() gzfile(gz)
  )
  defer_close <- function(con, env = parent.frame(2)) {
    do.call(on.exit, list(substitute(close(con), list(con = con)), add = TRUE),
            envir = env)
  }
  for (name in names(inputs)) {
    expect_identical(provenance_from_json(inputs[[name]]()), want, info = name)
  }
  expect_identical(read_provenance_json(file), want)
  # the parsed form writes back the same file
  again <- file.path(dir, "again.json")
  write_provenance_json(read_provenance_json(file), again)
  expect_identical(readBin(again, "raw", 1e6), readBin(file, "raw", 1e6))
  expect_error(write_provenance_json(want, again, log), "`log` must not be given")
  # what is not there, or not a document, is named
  missing <- file.path(dir, "missing.json")
  expect_error(provenance_from_json(missing),
               "it looks like a path, but there is no file", class = "tolvane_error_argument")
  expect_error(read_provenance_json(missing), "there is no file",
               class = "tolvane_error_file")
  bad <- file.path(dir, "bad.json")
  writeLines("{\"format\":\"other\"}", bad)
  expect_error(provenance_from_json(bad),
               sprintf("`json` (the file \"%s\") is not a Tolvane provenance document: its format",
                       bad), fixed = TRUE, class = "tolvane_error_json")
  expect_error(read_provenance_json(bad), "`file` (\"", fixed = TRUE)
  expect_error(read_provenance_json(file, max_bytes = 10), "more than `max_bytes` (10)",
               fixed = TRUE)
  expect_error(provenance_from_json(file(file), max_bytes = 10),
               "more than `max_bytes` (10)", fixed = TRUE)
  writeBin(c(charToRaw("{\"a\":"), as.raw(0), charToRaw("1}")), bad)
  expect_error(read_provenance_json(bad), "NUL byte")
  expect_error(provenance_from_json(42), "`json` must be JSON text, a file's path")
})

# Runs fun(args) in a child R process whose files may grow to `kb` KiB, so
# that a write past the limit fails as on a full disk; returns what the
# child reported.
run_size_limited <- function(fun, args, kb) {
  lib <- installed_library()
  skip_if(!nzchar(Sys.which("bash")), "no bash for ulimit")
  job <- start_child(fun, args, lib, file_limit = kb)
  wait_for(job$done_file)
  readLines(job$done_file)[[1]]
}

test_that("a JSON file is written whole or not at all", {
  dir <- local_dir()
  file <- file.path(dir, "prov.json")
  rec <- build_folvex("m1")
  write_provenance_json(rec, file)
  before <- readBin(file, "raw", 1e6)
  big_log <- lapply(1:2000, function(i) entry(list(features = sprintf("GENE%d", 1:20))))
  # a document the file system cannot hold: an error, and the old file stays
  res <- run_size_limited(function(a) {
    Tolvane::write_provenance_json(a$rec, a$file, a$log)
  }, list(rec = rec, file = file, log = big_log), kb = 64)
  expect_match(res, "^error: <tolvane_error_file[^>]*> could not write")
  expect_identical(readBin(file, "raw", 1e6), before)
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), "prov.json")
  # a directory that is not there
  expect_error(write_provenance_json(rec, file.path(dir, "no", "p.json")))
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), "prov.json")
  expect_error(write_provenance_json(rec, file, list(entry(list(f = mean)))),
               "`log[[1]]$params$f` is a function", fixed = TRUE)
  expect_identical(readBin(file, "raw", 1e6), before)
})

test_that("parsed provenance goes onto a container in one call", {
  skip_if_not_installed("SeuratObject")
  pbmc <- SeuratObject::pbmc_small
  rec <- build_folvex("pbmc_small", "pbmc_small.rds", species = "human")
  log <- list(entry(list(k = 1L), n_cells = 80L, n_genes = 230L))
  prov <- provenance_from_json(provenance_to_json(rec, log))
  pbmc <- set_provenance(pbmc, prov)
  expect_identical(folvex(pbmc), rec)
  expect_identical(processing_log(pbmc), log)
  expect_identical(provenance_from_json(provenance_to_json(pbmc)), prov)
  # nothing is set when either part is wrong
  fresh <- SeuratObject::pbmc_small
  expect_error(set_provenance(fresh, list(record = rec, log = list("x"))),
               "`provenance$log[[1]]` is not an entry", fixed = TRUE)
  expect_error(set_provenance(fresh, rec), "`provenance` must be a list of `record` and `log`")
  expect_error(set_provenance(fresh, list(record = rec["object_id"], log = log)),
               "`provenance$record` is not a folvex record", fixed = TRUE)
})

test_that("parameter values read the same alone as among many, and refusals name their place", {
  text <- provenance_to_json(build_folvex("m1"), list(entry(list(k = 1L))))
  with_p <- function(value) sub("{\"k\":1}", paste0("{\"p\":", value, "}"), text, fixed = TRUE)
  read <- list(
    "1" = 1L, "1.5" = 1.5, "\"a\"" = "a", "true" = TRUE, "null" = NULL,
    "[1,2]" = 1:2, "[1,2.5,null]" = c(1, 2.5, NA), "[\"a\",null]" = c("a", NA),
    "[true,false]" = c(TRUE, FALSE), "{}" = list(),
    "{\"a\":1,\"b\":{\"c\":[1,2]}}" = list(a = 1L, b = list(c = 1:2)),
    "{\"a\":{}}" = list(a = list()),
    "{\"$type\":\"character\",\"values\":[]}" = character(),
    "{\"$type\":\"list\",\"values\":[1,null]}" = list(1L, NULL),
    "{\"$type\":\"integer\",\"values\":[1,null],\"names\":[\"a\",null]}" =
      setNames(c(1L, NA), c("a", NA)),
    "{\"$type\":\"double\",\"values\":[\"NaN\",\"Inf\",1]}" = c(NaN, Inf, 1),
    "{\"$type\":\"list\",\"values\":[],\"names\":[]}" = setNames(list(), character()),
    "[1e400,-1e400]" = c(Inf, -Inf))
  refused <- c(
    "[1,\"x\"]" = "`p` is an array that mixes integer and character",
    "[]" = "`p` is an empty array",
    "[null]" = "`p` is an array of nulls only",
    "[[1]]" = "`p` is an array that holds arrays or objects",
    "{\"a\":1,\"a\":2}" = "`p` has a member name more than once",
    "{\"$type\":\"complex\",\"values\":[]}" = "`p` has a \"$type\" that is not one of",
    "{\"$type\":\"integer\",\"values\":[1.5]}" = "`p` is a vector of integer values that holds double",
    "{\"\":1}" = "`p` has a member with an empty name",
    "{\"x\":[true,1]}" = "`p$x` is an array that mixes logical and integer",
    "{\"x\":{\"$type\":\"logical\",\"values\":[1]}}" =
      "`p$x` is a vector of logical values that holds integer",
    "{\"$type\":\"list\",\"values\":[{\"a\":[]}]}" = "`p$values[[1]]$a` is an empty array")
  for (value in names(read)) {
    got <- provenance_from_json(with_p(value))$log[[1]]$params
    expect_identical(got, list(p = read[[value]]), info = value)
  }
  # all at once, each in an entry of its own, as a log is read
  many <- lapply(read, function(v) entry(list(p = v)))
  expect_identical(provenance_from_json(provenance_to_json(build_folvex("m1"), unname(many)))$log,
                   unname(many))
  for (value in names(refused)) {
    expect_error(provenance_from_json(with_p(value)),
                 paste0("`log[[1]]$params$", substring(refused[[value]], 2L)),
                 fixed = TRUE, class = "tolvane_error_json", info = value)
  }
  # the entry named is the first that cannot be read
  two <- sub("]}$", paste0(",", sub(".*\"log\":\\[(.*)\\]}$", "\\1", with_p("[]")), "]}"),
             with_p("1"))
  expect_error(provenance_from_json(two), "`log[[2]]$params$p` is an empty array", fixed = TRUE)
})
