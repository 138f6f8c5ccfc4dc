# Replaying a log: the R code that rebuilds a dataset from its nearest saved
# ancestor, and a replay that runs that code and compares its result with
# the saved data.
#
# Both read the same plan: the ancestor (or, for a merge, the saved inputs),
# the steps logged since, and for each step what it needs to run again (its
# call's text, the input's variable name, the recorded values of the
# caller's variables, the random-number state) or why it cannot run.

#' Write the R code that rebuilds a dataset from its log
#'
#' `provenance_script()` turns a dataset's processing log into an R script
#' that rebuilds the dataset from its nearest saved ancestor: the dataset's
#' saved parent (the file its record's `rds_parent` names) whose log is the
#' start of this one, or, for a merge, its saved inputs.
#'
#' The script has a header naming the R version and each package and
#' version that the steps used, `library()` calls for those packages, a
#' [read_dataset()] of the ancestor's file (relative to the project, so
#' run the script from the project directory), and one line per logged
#' step, as it was written, with the recorded values of the caller's
#' variables assigned first and the random-number state set before each
#' step that drew random numbers.
#'
#' A step that cannot be replayed is written as a comment that says why: an
#' entry typed with [log_step()] (there is no call to run), a function
#' defined in the session, a value recorded only as a digest, or a step
#' done outside R. The lines after such a step are comments too, since the
#' object they would start from is not rebuilt.
#'
#' @param x A container holding a folvex record and log (see [folvex()]),
#'   or the path of a saved dataset (its record and log are read without
#'   the data).
#' @param file Where to write the script, or `NULL` for none.
#' @return The script's lines, a character vector (invisibly when `file` is
#'   given). The text parses with [parse()].
#' @seealso [replay_dataset()] to run it and compare the result with the
#'   saved data.
#' @export
#' @examples
#' if (requireNamespace("SeuratObject", quietly = TRUE)) {
#'   dir <- file.path(tempdir(), "script-example")
#'   dir.create(dir, showWarnings = FALSE)
#'   pbmc <- SeuratObject::pbmc_small
#'   folvex(pbmc) <- build_folvex("pbmc", species = "human")
#'   pbmc <- save_dataset(pbmc, file.path(dir, "pbmc.rds"))
#'   min_features <- 40
#'   small <- logged(subset(pbmc, subset = nFeature_RNA > min_features),
#'                   object_id = "pbmc_40",
#'                   rds_self = file.path(dir, "pbmc_40.rds"))
#'   writeLines(provenance_script(small))
#' }
provenance_script <- function(x, file = NULL) {
  if (!is.null(file)) check_path(file, "file")
  held <- provenance_of(x, "x")
  plan <- replay_plan(held$record, held$log, held$near, NULL)
  lines <- script_lines(plan)
  if (!is.null(file)) {
    write_lines_atomic(lines, file)
    return(invisible(lines))
  }
  lines
}

#' Replay a saved dataset's log and compare the result with its data
#'
#' `replay_dataset()` reads a saved dataset's nearest saved ancestor (see
#' [provenance_script()]), or `from`, runs the steps logged since then in
#' a fresh environment, and compares the rebuilt object with the saved
#' data. Nothing on disk is written.
#'
#' @section How the steps run:
#' Each step's call runs as it was written, in a new environment that holds
#' the input under the variable name the call used and the recorded values
#' of the caller's variables; above it are the exports of the packages the
#' steps used and the attached packages, but not the global environment,
#' so a variable of this session never stands in for a value the log did
#' not record. A step that drew random numbers runs from the recorded
#' random-number state; the session's own state and kind are put back
#' afterwards. A step that fails is caught and reported as the step that
#' differs, with its error message; the replay stops there, and so it does
#' at a step that cannot be replayed.
#'
#' @section What is compared:
#' After each step that returns a container, its numbers of cells and genes
#' against the recorded ones. At the end, the rebuilt object against the
#' saved data: the gene names, the cell names, the assays (every assay of
#' a SingleCellExperiment; the counts, data and scale.data of every assay
#' of a Seurat object) and the cell metadata, numbers compared with
#' [all.equal()] at `tolerance` (their mean relative difference), other
#' values exactly. The record and log are not compared: the replay's
#' times are its own. Packages whose installed versions differ from the
#' recorded ones are listed and do not stop the replay; a package that is
#' not installed does.
#'
#' @param path The saved dataset's data file (or sidecar).
#' @param from The saved dataset to start from, or `NULL` for the nearest
#'   saved ancestor. Its log must be the start of the dataset's log.
#' @param tolerance The tolerance for numbers, as in [all.equal()].
#' @return A `tolvane_replay` object: a list with `dataset` (the id),
#'   `from` (the ids started from), `steps` (a data frame, one row per
#'   replayed step, with `index`, `step`, `recorded_cells`,
#'   `replayed_cells`, `recorded_genes`, `replayed_genes`, `match` and
#'   `note`), `identical` (whether the rebuilt object equals the saved data,
#'   `NA` when the replay could not run every step), `difference` (the
#'   first difference, or `NA`), `versions` (a data frame of the packages
#'   whose versions differ) and `object` (the rebuilt object, or the last
#'   one rebuilt). Its print method says in a few lines whether the dataset
#'   is reproduced and, if not, the first step that differs.
#' @seealso [replay_project()] for every dataset of a project,
#'   [provenance_script()] for the code itself.
#' @export
#' @examples
#' if (requireNamespace("SeuratObject", quietly = TRUE)) {
#'   dir <- file.path(tempdir(), "replay-example")
#'   dir.create(dir, showWarnings = FALSE)
#'   pbmc <- SeuratObject::pbmc_small
#'   folvex(pbmc) <- build_folvex("pbmc", species = "human")
#'   pbmc <- save_dataset(pbmc, file.path(dir, "pbmc.rds"))
#'   min_features <- 40
#'   small <- logged(subset(pbmc, subset = nFeature_RNA > min_features),
#'                   object_id = "pbmc_40",
#'                   rds_self = file.path(dir, "pbmc_40.rds"))
#'   save_dataset(small, file.path(dir, "pbmc_40.rds"))
#'   replay_dataset(file.path(dir, "pbmc_40.rds"))
#' }
replay_dataset <- function(path, from = NULL, tolerance = 1.5e-8) {
  check_path(path, "path")
  if (!is.null(from)) check_path(from, "from")
  if (!is.numeric(tolerance) || length(tolerance) != 1L || is.na(tolerance) ||
      tolerance < 0) {
    stop_arg("tolerance", "a single number, 0 or more", tolerance)
  }
  saved <- read_saved(path)
  plan <- replay_plan(saved$record, saved$log, dirname(absolute_path(path)), from)
  versions <- check_versions(plan)
  run <- run_plan(plan)
  difference <- if (run$complete) dataset_difference(run$object, read_dataset(path), tolerance)
  structure(list(dataset = saved$record$object_id,
                 from = vapply(plan$sources, `[[`, "", "id"), steps = run$steps,
                 identical = if (run$complete) is.null(difference) else NA,
                 difference = difference %||% NA_character_,
                 versions = versions, object = run$object),
            class = "tolvane_replay")
}

#' @export
format.tolvane_replay <- function(x, ...) {
  steps <- x$steps
  head <- sprintf("Replay of %s from %s: %s", shown_path(x$dataset),
                  paste(shown_path(x$from), collapse = " and "),
                  count_of(nrow(steps), "step"))
  bad <- which(!steps$match %in% TRUE)
  verdict <- if (isTRUE(x$identical)) {
    "Reproduced: the rebuilt object equals the saved data."
  } else if (length(bad)) {
    row <- steps[bad[[1L]], ]
    sprintf("Not reproduced: step %d (%s) %s.", row$index, row$step, row$note)
  } else if (identical(x$identical, FALSE)) {
    sprintf("Not reproduced: every step's counts match, but %s.", x$difference)
  } else {
    "Not reproduced."
  }
  versions <- x$versions
  lines <- c(head, verdict)
  if (nrow(versions)) {
    lines <- c(lines, sprintf("Package versions differ: %s.", paste(sprintf(
      "%s %s (recorded %s)", versions$package, versions$installed,
      versions$recorded), collapse = ", ")))
  }
  wrap_text(lines, getOption("width"), exdent = 2L)
}

#' @export
print.tolvane_replay <- function(x, ...) {
  writeLines(format(x, ...))
  invisible(x)
}

#' Replay every dataset of a project
#'
#' Runs [replay_dataset()] for every dataset in the project whose parent
#' (or, for a merge, every input) is saved in it, parents before children.
#' Nothing on disk is written.
#'
#' @param dir The project directory.
#' @param tolerance As in [replay_dataset()].
#' @return A `tolvane_replay_project` data frame, one row per dataset that
#'   was looked at, with `dataset`, `data_file`, `status` (`"reproduced"`,
#'   `"differs"` or `"not replayable"`), `step` (the first step that
#'   differs or cannot be replayed, `NA` otherwise) and `note` (why).
#'   [project_report()] shows the status per dataset when given it.
#' @export
replay_project <- function(dir, tolerance = 1.5e-8) {
  catalog <- folvex_catalog(dir)
  rows <- as.data.frame(catalog)
  rows <- rows[!is.na(rows$object_id) & rows$data_exists %in% TRUE, , drop = FALSE]
  saved_ids <- rows$object_id
  has_parent <- vapply(seq_len(nrow(rows)), function(i) {
    parents <- c(unlist(rows$parents[[i]]), rows$parent_id[[i]])
    parents <- parents[!is.na(parents)]
    length(parents) > 0L && all(parents %in% saved_ids)
  }, logical(1))
  rows <- rows[has_parent, , drop = FALSE]
  # parents before children: fewer ancestors first
  rows <- rows[order(lengths(rows$lineage)), , drop = FALSE]
  result <- lapply(seq_len(nrow(rows)), function(i) {
    replayed <- tryCatch(replay_dataset(rows$data_file[[i]], tolerance = tolerance),
                         tolvane_error = function(e) e)
    replay_status(rows$object_id[[i]], rows$data_file[[i]], replayed)
  })
  out <- do.call(rbind, c(list(replay_row()), result))
  rownames(out) <- NULL
  class(out) <- c("tolvane_replay_project", "data.frame")
  out
}

replay_row <- function(id = character(), file = character(), status = character(),
                       step = integer(), note = character()) {
  data.frame(dataset = id, data_file = file, status = status, step = step, note = note,
             stringsAsFactors = FALSE)
}

replay_status <- function(id, file, replayed) {
  row <- function(status, step, note) replay_row(id, file, status, step, note)
  if (inherits(replayed, "condition")) {
    return(row("not replayable", NA_integer_, conditionMessage(replayed)))
  }
  if (isTRUE(replayed$identical)) return(row("reproduced", NA_integer_, NA_character_))
  steps <- replayed$steps
  bad <- which(!steps$match %in% TRUE)
  if (length(bad)) {
    first <- steps[bad[[1L]], ]
    status <- if (startsWith(first$note, "cannot be replayed")) "not replayable" else "differs"
    return(row(status, first$index, first$note))
  }
  row("differs", NA_integer_, replayed$difference)
}

#' @export
format.tolvane_replay_project <- function(x, ...) {
  if (!nrow(x)) return("No dataset of the project has a saved parent to replay from.")
  counts <- table(factor(x$status, c("reproduced", "differs", "not replayable")))
  head <- sprintf("Replay of %s: %d reproduced, %d differ, %d not replayable",
                  count_of(nrow(x), "dataset"), counts[[1]], counts[[2]], counts[[3]])
  each <- ifelse(x$status == "reproduced", sprintf("%s: reproduced", x$dataset),
                 sprintf("%s: %s%s: %s", x$dataset, x$status,
                         ifelse(is.na(x$step), "", sprintf(" at step %d", x$step)),
                         x$note))
  c(head, wrap_text(each, getOption("width"), exdent = 2L))
}

#' @export
print.tolvane_replay_project <- print.tolvane_replay

# ---- The plan ---------------------------------------------------------------

# The record and log to replay, and the directory that relative locations
# are seen from: from a container, or from a saved dataset's path.
provenance_of <- function(x, arg) {
  if (is.character(x) && length(x) == 1L && !is.na(x)) {
    saved <- read_saved(x)
    return(list(record = saved$record, log = saved$log,
                near = dirname(absolute_path(x))))
  }
  if (!known_container(x)) {
    stop_arg(arg, "a container holding a folvex record, or a saved dataset's path", x)
  }
  record <- folvex(x)
  if (is.null(record)) {
    abort("record", sprintf("`%s` holds no folvex record: there is no lineage to replay from", arg),
          data = list(arg = arg))
  }
  list(record = record, log = processing_log(x) %||% list(),
       near = session_project_dir() %||% getwd())
}

# Where to start and what to run: `sources`, the saved datasets started
# from (each with its id, path, the location as the record names it, and
# the variable it is read into), and `steps`, the entries to run (with
# their index in the log).
replay_plan <- function(record, log, near, from) {
  merge_at <- merge_entry_index(log)
  if (!is.null(from)) {
    source <- saved_source(from, record$object_id, log, from)
    return(plan_from(record, log, list(source), source$n_log))
  }
  if (!is.na(merge_at)) return(merge_plan(record, log, near, merge_at))
  location <- record$rds_parent
  if (is.null(location) || is.na(location)) {
    abort("record", sprintf(paste0(
      "%s has no saved ancestor: its record names no parent's file ",
      "(rds_parent); give `from`, a saved dataset whose log this one continues"),
      shown_path(record$object_id)), data = list(arg = "from"))
  }
  source <- saved_source(saved_path(location, near), record$object_id, log, location)
  plan_from(record, log, list(source), source$n_log)
}

plan_from <- function(record, log, sources, done) {
  list(record = record, sources = sources, merge = NULL, steps = steps_after(log, done))
}

# Where a location that a record holds points: the first of its candidate
# places that holds a saved dataset, or the likeliest one.
saved_path <- function(location, near) {
  places <- saved_location_candidates(location, near)
  found <- places[file.exists(vapply(places, sidecar_path, ""))]
  if (length(found)) found[[1L]] else places[[1L]]
}

# The plans of a log's entries after its first `done`.
steps_after <- function(log, done) {
  index <- seq_along(log)[seq_along(log) > done]
  lapply(index, function(i) step_plan(log[[i]], i))
}

# A saved dataset that the replay starts from, checked to be an ancestor:
# its log is the start of `log`.
saved_source <- function(path, id, log, location) {
  if (!file.exists(sidecar_path(path))) {
    abort("file", sprintf(paste0(
      "%s has no saved ancestor: %s is not a saved dataset (no sidecar %s); ",
      "save the parent, or give `from`"), shown_path(id), shown_path(location),
      shown_path(sidecar_path(path))), data = list(path = path))
  }
  saved <- read_saved(path)
  own <- saved$log
  if (length(own) > length(log) ||
      !identical(unname(log[seq_along(own)]), unname(own))) {
    abort("record", sprintf(paste0(
      "the log of %s (%s) is not the start of the log of %s: it is not the ",
      "dataset this one was made from, or it was changed after"),
      shown_path(saved$record$object_id), shown_path(location), shown_path(id)),
      data = list(path = path))
  }
  list(id = saved$record$object_id, path = path, location = location,
       n_log = length(own), variable = NA_character_)
}

# The entry of a merge: the first whose params hold the inputs' logs by
# their ids. NA when the log has none.
merge_entry_index <- function(log) {
  for (i in seq_along(log)) {
    if (is.list(log[[i]]$params$inputs) && length(names(log[[i]]$params$inputs))) return(i)
  }
  NA_integer_
}

# A merge's plan: each input read from its saved dataset and brought up to
# the log it had at the merge, then the combining call, then the steps
# after it. logged() writes the combining call and the inputs' logs as one
# entry; merge_provenance() alone writes an entry "merge" without a call,
# which logs of older versions of logged() follow with the call's entry.
merge_plan <- function(record, log, near, at) {
  if (at != 1L) {
    abort("record", sprintf(
      "the log of %s holds a merge at step %d, not first: it cannot be replayed",
      shown_path(record$object_id), at))
  }
  entry <- log[[at]]
  inputs <- entry$params$inputs
  combine_at <- at
  if (is.null(entry$params[[params_meta_name]][["call"]]) && at < length(log) &&
      !is.null(log[[at + 1L]]$params[[params_meta_name]][["call"]])) {
    combine_at <- at + 1L
  }
  combine <- step_plan(log[[combine_at]], combine_at)
  ids <- record[[merge_field("ids")]]
  locations <- as.character(record[[merge_field("locations")]])
  variables <- combine$input %||% rep(NA_character_, length(ids))
  sources <- lapply(seq_along(ids), function(i) {
    location <- locations[[i]]
    if (is.na(location)) {
      abort("record", sprintf(paste0(
        "%s has no saved ancestor for its input %s: the merged record names ",
        "no file for it"), shown_path(record$object_id), shown_path(ids[[i]])))
    }
    input_log <- inputs[[ids[[i]]]] %||% list()
    source <- saved_source(saved_path(location, near), ids[[i]], input_log, location)
    source$variable <- if (i <= length(variables)) variables[[i]] else NA_character_
    source$steps <- steps_after(input_log, source$n_log)
    source
  })
  list(record = record, sources = sources, merge = list(index = at, combine = combine),
       steps = steps_after(log, combine_at))
}

# What one entry needs to run again, or why it cannot: `why` is NULL for a
# step that can run.
step_plan <- function(entry, index) {
  meta <- entry$params[[params_meta_name]]
  call <- meta[["call"]]
  plan <- list(index = index, step = entry$step, n_cells = entry$n_cells,
               n_genes = entry$n_genes, call = call, why = NULL,
               values = meta$values %||% list(), rng = meta$rng,
               assigned = meta$assigned, package = meta$package,
               version = meta$version)
  plan$why <- not_replayable(entry, meta)
  if (is.null(plan$why)) {
    parsed <- tryCatch(str2lang(call), error = function(e) NULL)
    if (is.null(parsed)) {
      plan$why <- "its recorded call does not parse"
    } else {
      plan$expr <- parsed
      plan$input <- meta$input %||% symbol_arguments(parsed)
    }
  }
  plan
}

# Why an entry cannot be replayed, or NULL.
not_replayable <- function(entry, meta) {
  typed <- "it was typed with log_step(), not run by logged(): there is no call to run"
  if (is.null(meta) || !is.list(meta)) return(typed)
  if (isFALSE(meta$replayable)) return(meta$why %||% "logged() recorded it as not replayable")
  if (is.null(meta[["call"]])) {
    if (is.null(meta$package) || identical(meta$package, "base")) return(typed)
    return(sprintf("it was done outside R (%s): there is no R call to run", meta$package))
  }
  if (identical(meta$package, "(session)") ||
      (!is.null(meta$package) && is.na(meta$package))) {
    return("it calls a function defined in the session, outside any package")
  }
  digests <- names(meta$digests)
  if (length(digests)) {
    return(sprintf("the value of %s is recorded only as a digest",
                   paste0("`", digests, "`", collapse = ", ")))
  }
  NULL
}

# The inputs' variables in a call recorded before logged() named them: the
# arguments written as a variable's name, in order (the first is the input
# of a step on one dataset).
symbol_arguments <- function(expr) {
  args <- Filter(function(a) is.symbol(a) && nzchar(as.character(a)), as.list(expr)[-1L])
  if (!length(args)) return(NA_character_)
  vapply(args, as.character, "")
}

# Every step of the plan, the inputs' own first, then the combination's,
# then the rest.
plan_steps <- function(plan) {
  c(unlist(lapply(plan$sources, `[[`, "steps"), recursive = FALSE),
    if (!is.null(plan$merge$combine)) list(plan$merge$combine), plan$steps)
}

# The packages the steps used, with their recorded versions.
plan_packages <- function(plan) {
  # a step that cannot run needs no package (one done in Python names its
  # Python package)
  steps <- Filter(function(s) is.null(s$why), plan_steps(plan))
  pkg <- vapply(steps, function(s) s$package %||% NA_character_, "")
  ver <- vapply(steps, function(s) s$version %||% NA_character_, "")
  keep <- !is.na(pkg) & pkg != "(session)" & !duplicated(pkg)
  data.frame(package = pkg[keep], recorded = ver[keep], stringsAsFactors = FALSE)
}

# Packages whose installed version differs from the recorded one; a package
# that is not installed is an error naming it and its version.
check_versions <- function(plan) {
  pkgs <- plan_packages(plan)
  installed <- vapply(pkgs$package, function(p) {
    v <- tryCatch(as.character(utils::packageVersion(p)), error = function(e) NA_character_)
    if (p == "base") v <- as.character(getRversion())
    v
  }, "")
  missing <- is.na(installed)
  if (any(missing)) {
    abort("argument", sprintf(
      "the replay needs %s, which %s not installed: %s",
      if (sum(missing) > 1L) "packages" else "a package",
      if (sum(missing) > 1L) "are" else "is",
      paste(sprintf("%s %s", pkgs$package[missing], pkgs$recorded[missing]),
            collapse = ", ")), data = list(package = pkgs$package[missing]))
  }
  differs <- !is.na(pkgs$recorded) & installed != pkgs$recorded
  data.frame(package = pkgs$package[differs], recorded = pkgs$recorded[differs],
             installed = unname(installed[differs]), stringsAsFactors = FALSE)
}

# ---- Running ----------------------------------------------------------------

run_plan <- function(plan) {
  keep_random_state()
  env <- replay_env(plan)
  rows <- list()
  add <- function(row) rows[[length(rows) + 1L]] <<- row
  objects <- lapply(plan$sources, function(s) read_dataset(s$path))
  for (i in seq_along(plan$sources)) {
    ran <- run_steps(objects[[i]], plan$sources[[i]]$steps, env, add)
    if (!ran$complete) return(run_result(rows, ran))
    objects[[i]] <- ran$object
  }
  ran <- list(object = objects[[1L]])
  if (!is.null(plan$merge)) {
    ran <- run_combination(plan, objects, env, add)
    if (!ran$complete) return(run_result(rows, ran))
  }
  ran <- run_steps(ran$object, plan$steps, env, add)
  run_result(rows, ran)
}

run_result <- function(rows, ran) {
  steps <- do.call(rbind, c(list(step_row(list(index = integer(), step = character()),
                                          integer(), integer(), logical(), character())),
                            rows))
  rownames(steps) <- NULL
  list(steps = steps, object = ran$object, complete = ran$complete)
}

step_row <- function(step, cells, genes, match, note) {
  n <- length(step$index)
  data.frame(index = as.integer(step$index), step = as.character(step$step),
             recorded_cells = as.integer(step$n_cells %||% rep(NA, n)),
             replayed_cells = as.integer(cells),
             recorded_genes = as.integer(step$n_genes %||% rep(NA, n)),
             replayed_genes = as.integer(genes), match = match,
             note = note, stringsAsFactors = FALSE)
}

# The steps of one line of descent, from `object` on; stops at the first
# step that cannot run or differs.
run_steps <- function(object, steps, env, add) {
  for (s in steps) {
    if (!is.null(s$why)) {
      add(step_row(s, NA, NA, FALSE, paste("cannot be replayed:", s$why)))
      return(list(object = object, complete = FALSE))
    }
    ran <- run_one(s, object, env)
    add(ran$row)
    if (!ran$ok) return(list(object = object, complete = FALSE))
    object <- ran$object
  }
  list(object = object, complete = TRUE)
}

# Runs one step on `object` (bound to the step's input variable, or to
# several for a combination).
run_one <- function(s, object, env, inputs = NULL) {
  bind_step(s, object, env, inputs)
  set_recorded_random_state(s$rng)
  value <- tryCatch(eval(s$expr, env), error = function(e) e)
  if (inherits(value, "error")) {
    msg <- gsub("\\s+", " ", conditionMessage(value))
    return(list(ok = FALSE, row = step_row(s, NA, NA, FALSE, paste("failed:", msg))))
  }
  if (!is.null(s$assigned)) {
    assign(s$assigned, value, envir = env)
    if (!known_container(value)) attr(env, "made") <- union(made_names(env), s$assigned)
  }
  if (!known_container(value)) {
    return(list(ok = TRUE, object = object,
                row = step_row(s, NA, NA, TRUE, "made a value other than the dataset")))
  }
  counts <- object_counts(value)
  same <- identical(as.integer(counts[["n_cells"]]), as.integer(s$n_cells)) &&
    identical(as.integer(counts[["n_genes"]]), as.integer(s$n_genes))
  note <- if (same) NA_character_ else sprintf(
    "gave %s and %s, not the recorded %s and %s",
    count_of(counts[["n_cells"]], "cell"), count_of(counts[["n_genes"]], "gene"),
    count_of(s$n_cells, "cell"), count_of(s$n_genes, "gene"))
  list(ok = same, object = value,
       row = step_row(s, counts[["n_cells"]], counts[["n_genes"]], same, note))
}

# Binds in env a step's recorded values of the caller's variables, and its
# input (or, for a combination, each of its inputs).
bind_step <- function(s, object, env, inputs) {
  for (name in names(s$values)) assign(name, s$values[[name]], envir = env)
  for (i in seq_along(inputs)) {
    if (!is.na(s$input[i])) assign(s$input[[i]], inputs[[i]], envir = env)
  }
  if (!is.null(inputs)) return(invisible())
  input <- s$input[[1L]]
  # a name that an earlier step of a block made holds that step's value
  if (!is.na(input) && !input %in% made_names(env)) assign(input, object, envir = env)
}

# The combining call of a merge, run on the inputs, and the merged record's
# cell origins set again as merge_provenance() sets them.
run_combination <- function(plan, objects, env, add) {
  s <- plan$merge$combine
  why <- if (is.null(s)) "the log holds no combining call after the merge" else s$why
  if (!is.null(why)) {
    add(step_row(s %||% list(index = plan$merge$index, step = "merge"), NA, NA, FALSE,
                 paste("cannot be replayed:", why)))
    return(list(object = NULL, complete = FALSE))
  }
  s$input <- vapply(plan$sources, `[[`, "", "variable")
  ran <- run_one(s, NULL, env, inputs = objects)
  if (ran$ok && known_container(ran$object)) {
    merged <- tryCatch(suppressWarnings(merge_provenance(
      ran$object, objects, object_id = plan$record$object_id, overwrite = TRUE)),
      error = function(e) e)
    if (inherits(merged, "error")) {
      ran$ok <- FALSE
      ran$row$match <- FALSE
      ran$row$note <- paste("failed:", conditionMessage(merged))
    } else {
      ran$object <- merged
    }
  }
  add(ran$row)
  list(object = ran$object, complete = ran$ok)
}

# A fresh environment for the steps: the exports of the packages they used
# above it, then the attached packages; never the global environment.
replay_env <- function(plan) {
  pkgs <- setdiff(plan_packages(plan)$package, "base")
  top <- new.env(parent = parent.env(globalenv()))
  for (p in rev(pkgs)) {
    if (!requireNamespace(p, quietly = TRUE)) next
    ns <- asNamespace(p)
    for (name in getNamespaceExports(ns)) {
      if (!exists(name, envir = top, inherits = FALSE) &&
          exists(name, envir = ns, inherits = FALSE)) {
        assign(name, get(name, envir = ns), envir = top)
      }
    }
  }
  new.env(parent = top)
}

# The names that steps of a block gave to values other than the dataset.
made_names <- function(env) attr(env, "made") %||% character()

# The session's random-number state and kind are put back when the caller
# (a replay, or a draw of random bytes) returns.
keep_random_state <- function(frame = parent.frame()) {
  kind <- RNGkind()
  seed <- if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
    get(".Random.seed", envir = globalenv())
  }
  do.call(on.exit, list(substitute({
    RNGkind(K[[1L]], K[[2L]], K[[3L]])
    if (is.null(S)) {
      if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
        rm(".Random.seed", envir = globalenv())
      }
    } else assign(".Random.seed", S, envir = globalenv())
  }, list(K = kind, S = seed)), add = TRUE), envir = frame)
}

set_recorded_random_state <- function(rng) {
  if (is.null(rng)) return(invisible())
  kind <- as.character(rng$kind)
  if (!is.null(rng$lcg_seed)) {
    suppressWarnings(set.seed(rng$lcg_seed, kind = kind[[1L]], normal.kind = kind[[2L]],
                              sample.kind = kind[[3L]]))
  } else {
    suppressWarnings(RNGkind(kind[[1L]], kind[[2L]], kind[[3L]]))
    assign(".Random.seed", as.integer(rng$seed), envir = globalenv())
  }
  invisible()
}

# The lines of a script that set a step's recorded random-number state.
random_state_lines <- function(rng) {
  k <- as.character(rng$kind)
  if (!is.null(rng$lcg_seed)) {
    return(sprintf("set.seed(%s, kind = %s, normal.kind = %s, sample.kind = %s)",
                   deparse_value(rng$lcg_seed), deparse_value(k[[1L]]),
                   deparse_value(k[[2L]]), deparse_value(k[[3L]])))
  }
  c(sprintf("RNGkind(%s, %s, %s)", deparse_value(k[[1L]]), deparse_value(k[[2L]]),
            deparse_value(k[[3L]])),
    sprintf(".Random.seed <- %s", deparse_value(as.integer(rng$seed))))
}

# ---- Comparing --------------------------------------------------------------

# The first difference between a rebuilt object and the saved data, as
# text, or NULL when they are the same.
dataset_difference <- function(rebuilt, saved, tolerance) {
  a <- replay_parts(rebuilt)
  b <- replay_parts(saved)
  if (!identical(class(rebuilt), class(saved))) {
    return(sprintf("the rebuilt object is of class <%s>, the saved one <%s>",
                   class(rebuilt)[[1L]], class(saved)[[1L]]))
  }
  if (!identical(a$genes, b$genes)) return(names_difference("gene", a$genes, b$genes))
  if (!identical(a$cells, b$cells)) return(names_difference("cell", a$cells, b$cells))
  parts_difference(a$assays, b$assays, tolerance, "the assays are %s, the saved ones %s",
                   "the assay %s differs (%s)") %||%
    parts_difference(a$cell_metadata, b$cell_metadata, tolerance,
                     "the cell metadata's columns are %s, the saved ones %s",
                     "the cell metadata column %s differs (%s)")
}

# The first difference between two named lists of values (the assays, or
# the metadata's columns), or NULL.
parts_difference <- function(a, b, tolerance, names_differ, value_differs) {
  if (!identical(names(a), names(b))) {
    return(sprintf(names_differ, listed_names(names(a)), listed_names(names(b))))
  }
  for (n in names(a)) {
    d <- value_difference(a[[n]], b[[n]], tolerance)
    if (!is.null(d)) return(sprintf(value_differs, shown_path(n), d))
  }
  NULL
}

names_difference <- function(what, a, b) {
  if (length(a) != length(b)) {
    return(sprintf("the rebuilt object has %s, the saved one %s",
                   count_of(length(a), what), count_of(length(b), what)))
  }
  i <- which(a != b | xor(is.na(a), is.na(b)))[1L]
  sprintf("the %s names differ first at %s %d (%s, saved %s)", what, what, i,
          shown_path(a[[i]]), shown_path(b[[i]]))
}

listed_names <- function(x) if (length(x)) paste(shown_path(x), collapse = ", ") else "none"

value_difference <- function(a, b, tolerance) {
  if (!identical(dim(a), dim(b))) {
    return(sprintf("dimensions %s, saved %s", paste(dim(a), collapse = " x "),
                   paste(dim(b), collapse = " x ")))
  }
  if (is.factor(a) || is.factor(b)) {
    a <- as.character(a)
    b <- as.character(b)
  }
  numeric <- (is.numeric(a) || methods::is(a, "Matrix")) &&
    (is.numeric(b) || methods::is(b, "Matrix"))
  if (numeric) {
    same <- all.equal(a, b, tolerance = tolerance, check.attributes = FALSE)
    if (isTRUE(same)) return(NULL)
    return(paste(same, collapse = "; "))
  }
  if (identical(unname(a), unname(b))) return(NULL)
  "its values are not the same"
}

# What a replay compares of a container: genes, cells, assays and the
# cells' metadata.
replay_parts <- function(x) {
  if (methods::is(x, "SummarizedExperiment")) {
    assays <- SummarizedExperiment::assays(x, withDimnames = FALSE)
    return(list(genes = rownames(x), cells = colnames(x),
                assays = stats::setNames(lapply(seq_along(assays), function(i) assays[[i]]),
                                         names(assays)),
                cell_metadata = as.list(as.data.frame(SummarizedExperiment::colData(x),
                                                      optional = TRUE))))
  }
  if (methods::is(x, "Seurat")) {
    assays <- list()
    for (a in names(x@assays)) {
      for (slot in c("counts", "data", "scale.data")) {
        value <- tryCatch(suppressWarnings(
          SeuratObject::GetAssayData(x, slot = slot, assay = a)),
          error = function(e) NULL)
        if (!is.null(value)) assays[[paste(a, slot, sep = "/")]] <- value
      }
    }
    return(list(genes = rownames(x), cells = colnames(x), assays = assays,
                cell_metadata = as.list(x@meta.data)))
  }
  abort("argument", sprintf("cannot compare %s: it is not a container this package reads",
                            describe_value(x)))
}

# ---- The script -------------------------------------------------------------

# The script: its header, then the steps of each input from where it was
# read, the combination of a merge and the steps after it. The lines are
# written into `at`: the lines so far, the variable that holds the dataset
# (`current`), whether a step that cannot be replayed stopped the script,
# and the names that steps gave to values other than the dataset (`made`).
script_lines <- function(plan) {
  at <- list(lines = character(), current = NA_character_, stopped = FALSE,
             made = character())
  for (s in plan$sources) {
    var <- if (is.na(s$variable)) first_input_name(plan) else s$variable
    at$lines <- c(at$lines, sprintf("%s <- read_dataset(%s)", var, deparse_value(s$location)))
    at$current <- var
    at <- script_steps(at, s$steps)
  }
  if (!is.null(plan$merge)) at <- script_merge(at, plan)
  at <- script_steps(at, plan$steps)
  c(script_header(plan), at$lines, "", if (at$stopped) {
    "# The script stops short of the dataset: a step above cannot be replayed."
  } else {
    sprintf("# `%s` now holds %s.", at$current, shown_path(plan$record$object_id))
  })
}

# The script's comments on what it rebuilds and with what, and its library()
# calls.
script_header <- function(plan) {
  pkgs <- plan_packages(plan)
  r_version <- pkgs$recorded[pkgs$package == "base"]
  r_version <- if (length(r_version) && !is.na(r_version)) {
    sprintf("R %s", r_version)
  } else {
    sprintf("R %s (the R this script was written with)", getRversion())
  }
  others <- pkgs[pkgs$package != "base", , drop = FALSE]
  c(sprintf("# Rebuilds %s from %s.", shown_path(plan$record$object_id),
            paste(shown_path(vapply(plan$sources, `[[`, "", "id")), collapse = " and ")),
    "# Written by provenance_script() from the dataset's processing log.",
    "# Run it from the project directory: locations are relative to it.",
    sprintf("# The steps ran with %s.", r_version),
    if (nrow(others)) sprintf("# Packages the steps used: %s.", paste(
      sprintf("%s %s", others$package, ifelse(is.na(others$recorded), "(version not recorded)",
                                               others$recorded)), collapse = ", ")),
    "",
    "library(Tolvane)",
    if (nrow(others)) sprintf("library(%s)", others$package),
    "")
}

script_steps <- function(at, steps) {
  for (st in steps) {
    out <- step_lines(st, at$current, at$stopped, made = at$made)
    at$lines <- c(at$lines, out$lines)
    at$current <- out$current
    at$stopped <- out$stopped
    at$made <- c(at$made, out$made)
  }
  at
}

# The combining call of a merge, and the merge_provenance() that sets the
# cells' origins as the merge did.
script_merge <- function(at, plan) {
  combine <- plan$merge$combine
  if (is.null(combine)) {
    at$stopped <- TRUE
    at$lines <- c(at$lines,
                  "# the merge is not followed by its combining call: it cannot be replayed")
    return(at)
  }
  inputs <- vapply(plan$sources, `[[`, "", "variable")
  # the combined object gets a name of its own: its inputs are needed again
  # to set the cells' origins
  result <- make.unique(c(inputs, "merged"))[[length(inputs) + 1L]]
  out <- step_lines(combine, NA_character_, at$stopped, result = result)
  at$stopped <- out$stopped
  at$lines <- c(at$lines, out$lines, commented(sprintf(
    "%s <- merge_provenance(%s, list(%s), object_id = %s, overwrite = TRUE)", result, result,
    paste(inputs, collapse = ", "), deparse_value(plan$record$object_id)), at$stopped))
  at$current <- result
  at
}

first_input_name <- function(plan) {
  for (s in plan_steps(plan)) {
    if (!is.null(s$input) && !is.na(s$input[[1L]])) return(s$input[[1L]])
  }
  "x"
}

# The lines of one step: its values, random-number state and call, each a
# comment once the script has stopped.
step_lines <- function(s, current, stopped, result = NULL, made = character()) {
  title <- sprintf("# step %d: %s", s$index, s$step)
  if (!is.null(s$why)) {
    return(list(lines = c(title, sprintf("# cannot be replayed: %s", s$why),
                          if (!is.null(s$call)) paste("#", s$call)),
                current = current, stopped = TRUE))
  }
  input <- s$input[[1L]]
  lines <- title
  if (is.null(result) && !is.na(input) && !is.na(current) && input != current &&
      !input %in% made) {
    lines <- c(lines, sprintf("%s <- %s", input, current))
  }
  lines <- c(lines, sprintf("%s <- %s", names(s$values), vapply(s$values, deparse_value, "")))
  if (!is.null(s$rng)) lines <- c(lines, random_state_lines(s$rng))
  target <- s$assigned %||% result %||% if (is.na(input)) current else input
  lines <- c(lines, sprintf("%s <- %s", target, s$call))
  # a block's step assigned to another name made a value other than the
  # dataset, which stays where it was
  kept <- !is.null(s$assigned) && !identical(s$assigned, input)
  list(lines = commented(lines, stopped, keep = 1L),
       current = if (kept) current else target, stopped = stopped,
       made = if (kept) s$assigned)
}

commented <- function(lines, stopped, keep = 0L) {
  if (!stopped) return(lines)
  i <- seq_along(lines) > keep
  lines[i] <- paste("#", lines[i])
  lines
}

deparse_value <- function(x) {
  paste(deparse(x, width.cutoff = 500L,
                control = c("keepNA", "keepInteger", "niceNames", "showAttributes",
                            "digits17")), collapse = " ")
}
