# The processing log as a table, printed and drawn.

#' A processing log as a table
#'
#' Lays a processing log out as a data frame, one row per entry, with the
#' change in the numbers of cells and genes from one step to the next.
#'
#' An entry that lacks a field, or holds a value of the wrong kind in it, is
#' still given its row, with `NA` in that column (and an empty list for
#' missing parameters): [log_problems()] says what is wrong.
#'
#' The number of features a step used, apart from the genes the object
#' holds (the `n_features` that [log_step()] keeps in the entry's reserved
#' parameter `.tolvane`), has a column of its own; `n_genes` stays the
#' object's genes.
#'
#' The table prints within the console's width (`getOption("width")`):
#' every parameter's value is shown in full, wrapped onto the following
#' lines, unless `params = "short"` asks for one shortened line per step.
#' Text breaks at spaces, else after the separators of names, paths and
#' lists (`_`, `.`, `/`, `,`, `;`, `=`), never inside a word: a word wider
#' than the width is shown whole, and a step too long for its column goes
#' on a line of its own above its row.
#' A log that spans several days gives each day a line of its own and each
#' step its time of day. A long log shows its last steps (see `n`).
#'
#' A merge (see [merge_provenance()]) is one step, whose parameter `inputs`
#' holds every input's log: the table shows each input by its `object_id`
#' with its count of steps and its last step, and `input` gives the table of
#' an input's own log, so that a merge of merges can be followed down.
#'
#' @param x A processing log (a list of entries, `NULL` for none), or a
#'   container holding one (see [processing_log()]).
#' @param input `NULL` (the default) for the log of `x`, or the `object_id`
#'   of an input of a merge in it, for that input's log: a string, or
#'   several to go down through merges of merges
#'   (`c("pbmc_g1", "pbmc_s1")`, the input `pbmc_s1` of the merge in the log
#'   of `pbmc_g1`).
#' @param n The number of last steps to print, a whole number from 0 up
#'   (`Inf` for all); the earlier ones are counted.
#' @param width The width to print within, in characters.
#' @param params `"full"` (the default) to show every parameter's value in
#'   full, `"short"` for one line per step, long values shortened, `"all"`
#'   for the full values and also, for a step that [logged()] recorded, the
#'   package and version that ran (first, in brackets) and the defaults in
#'   effect (after `defaults:`).
#' @param ... Passed on to other methods.
#'
#' @return A data frame of class `tolvane_log_table` with the columns
#'   `step`, `time` (character), `n_cells`, `n_genes`, `n_features`,
#'   `d_cells`, `d_genes` (integers; the `d_` columns are the changes from
#'   the previous entry, `NA` for the first) and `params`, a list column of
#'   class `tolvane_params` holding each entry's parameters as they are. An
#'   empty log gives zero rows with the same columns.
#' @seealso [log_step()], [plot_log()]
#' @export
#' @examples
#' log <- log_step(NULL, "load", n_cells = 2700, n_genes = 32738)
#' log <- log_step(log, "qc_filter", list(min_genes = 200, max_mito = 5),
#'   n_cells = 2638, n_genes = 32738)
#' log <- log_step(log, "normalize",
#'   list(method = "LogNormalize", scale.factor = 10000),
#'   n_cells = 2638, n_genes = 32738)
#' tab <- log_table(log)
#' tab
#' print(tab, params = "short", n = 2)
#' tab$d_cells
#' tab$params[[2]]
log_table <- function(x, input = NULL) {
  log <- log_of(x, "x")
  if (!is.null(input)) log <- input_log(log, input)
  n <- length(log)
  # well-formed entries are read with `[[` alone, the others field by field
  ok <- entries_ok(log, params = FALSE)
  good <- log[ok]
  bad <- log[!ok]
  names(good) <- names(bad) <- NULL
  fields <- entry_field_table
  columns <- list()
  for (i in seq_len(nrow(fields))) {
    f <- fields$name[[i]]
    kind <- fields$kind[[i]]
    if (kind == "params") {
      v <- vector("list", n)
      v[ok] <- lapply(good, `[[`, f)
      if (length(bad)) v[!ok] <- lapply(bad, entry_params)
    } else {
      count <- kind == "count"
      v <- if (count) integer(n) else character(n)
      v[ok] <- vapply(good, `[[`, if (count) 0L else "", f)
      if (length(bad)) {
        v[!ok] <- if (count) {
          vapply(bad, entry_count, NA_integer_, f)
        } else {
          vapply(bad, entry_string, NA_character_, f)
        }
      }
    }
    columns[[f]] <- v
  }
  params <- columns[[fields$name[fields$kind == "params"]]]
  # the counts that the reserved member of the parameters records
  meta <- params_meta_fields$name[params_meta_fields$kind == "count"]
  # only the entries whose parameters name the reserved member are looked
  # into, found from all the names at once
  keys <- lapply(params, names)
  hit <- unique(rep.int(seq_len(n), lengths(keys))[unlist(keys, use.names = FALSE) %in%
                                                      params_meta_name])
  held <- lapply(params[hit], params_meta)
  for (f in meta) {
    v <- rep(NA_integer_, n)
    v[hit] <- vapply(held, entry_count, NA_integer_, f, USE.NAMES = FALSE)
    columns[[f]] <- v
  }
  steps_change <- function(v) if (n) c(NA_integer_, diff(v)) else integer()
  counts <- fields$name[fields$kind == "count"]
  changes <- lapply(columns[counts], steps_change)
  names(changes) <- change_name(counts)
  others <- fields$name[fields$kind != "params"]
  structure(
    c(columns[c(others, meta)], changes,
      stats::setNames(list(structure(params, class = "tolvane_params")),
                      fields$name[fields$kind == "params"])),
    class = c("tolvane_log_table", "data.frame"),
    row.names = .set_row_names(n)
  )
}

# The log of the input named `input` of a merge in `log` (the last merge
# that has one of that name), and so on down for several names.
input_log <- function(log, input) {
  if (!is.character(input) || !length(input) || anyNA(input)) {
    stop_arg("input", "the object_id of an input of a merge in the log", input)
  }
  for (k in seq_along(input)) {
    held <- merge_inputs_of(log)
    at <- if (length(held)) match(input[[k]], rev(names(held)))
    if (is.null(at) || is.na(at)) {
      where <- if (k == 1L) "the log" else
        sprintf("the log of %s", encodeString(input[[k - 1L]], quote = "\""))
      known <- unique(names(held))
      abort("argument", sprintf(
        "`input` (%s) names no input of a merge in %s%s",
        encodeString(input[[k]], quote = "\""), where,
        if (length(known)) sprintf(", whose inputs are %s",
                                   paste0("\"", known, "\"", collapse = ", "))
        else ", which has no merge"),
        data = list(arg = "input"))
    }
    log <- rev(held)[[at]]
  }
  log
}

# The inputs' logs of every merge in a log, in order, named by the inputs'
# ids.
merge_inputs_of <- function(log) {
  params <- lapply(log, function(e) if (is.list(e)) e[["params"]])
  do.call(c, unname(merges_in(params))) %||% list()
}

# The `inputs` of each merge among steps' parameters, in order.
merges_in <- function(params) {
  Filter(is_merge_inputs, lapply(params, function(p) {
    if (is.list(p) && !is.object(p)) p[["inputs"]]
  }))
}

# Whether a parameter is the `inputs` of a merge: a list of logs named by
# the inputs' ids.
is_merge_inputs <- function(v) {
  is.list(v) && !is.object(v) && length(v) > 0L && !is.null(names(v)) &&
    !anyNA(names(v)) && all(nzchar(names(v))) &&
    all(vapply(v, function(log) {
      is.list(log) && !is.object(log) &&
        all(vapply(log, function(e) is.list(e) && !is.null(e[["step"]]), NA))
    }, NA))
}

# Under a table that shows a merge: how to see an input's log whole, named
# by the first input of the last merge.
merge_hint <- function(params) {
  held <- merges_in(unclass(params))
  if (!length(held)) return(NULL)
  cli::col_grey(sprintf("An input's own log: log_table(x, input = %s)", encodeString(
    clean_text(names(held[[length(held)]])[[1L]]), quote = "\"")))
}

# A merge's inputs in a line: each input's id with its count of steps and
# its last step, "pbmc_g1 (2 steps, last subset)"; ids alone when `short`.
merge_inputs_text <- function(v, short = FALSE) {
  ids <- clean_text(names(v))
  if (short) return(param_value_text(ids))
  paste(sprintf("%s (%s)", ids, merge_input_notes(v)), collapse = ", ")
}

# What a merge's views say of each input's log: "2 steps, last subset".
merge_input_notes <- function(v) {
  vapply(v, function(log) {
    last <- if (length(log)) entry_string(log[[length(log)]], "step") else NA
    paste0(count_with_marks(length(log), "step"),
           if (!is.na(last)) paste0(", last ", clean_text(last)) else "")
  }, "", USE.NAMES = FALSE)
}

# "n_cells" -> "d_cells": the column of a count's change between steps.
change_name <- function(count) sub("^n_", "d_", count)

# The reserved member of a step's parameters (a list, or NULL).
params_meta <- function(p) {
  m <- if (is.list(p)) p[[params_meta_name]]
  if (is.list(m)) m
}

# A step's parameters without the reserved member.
params_shown <- function(p) {
  if (is.list(p) && !is.null(names(p))) p <- p[!names(p) %in% params_meta_name]
  p
}

# The log that x is or holds; a record or another list-like value that is
# not a log is refused, naming the argument.
log_of <- function(x, arg) {
  if (is.null(x)) return(list())
  if (is.list(x) && !is.object(x)) {
    if (validate_folvex(x)) {
      abort("argument", sprintf(paste0(
        "`%s` is a folvex record, not a processing log; ",
        "provenance() shows a record and its log"), arg),
        data = list(arg = arg))
    }
    return(x)
  }
  if (is.data.frame(x)) {
    stop_arg(arg, "a processing log or a container holding one", x)
  }
  processing_log(x)
}

# The fields of one entry, read so that a malformed entry gives NA.
entry_string <- function(entry, name) {
  read_field(list(if (is.list(entry)) entry[[name]]), "string")
}

# A count: a single whole number from 0 to 2147483647, NA otherwise.
entry_count <- function(entry, name) {
  read_field(list(if (is.list(entry)) entry[[name]]), "count")
}

entry_params <- function(entry) {
  v <- if (is.list(entry)) entry[["params"]]
  if (is.null(v)) list() else v
}

#' @export
format.tolvane_params <- function(x, width = 60L, ...) {
  vapply(unclass(x), format_params, "", width = width, USE.NAMES = FALSE)
}

#' @export
`[.tolvane_params` <- function(x, i) {
  structure(unclass(x)[i], class = "tolvane_params")
}

#' @export
print.tolvane_params <- function(x, ...) {
  print(format(x), quote = FALSE)
  invisible(x)
}

# One step's parameters on one line, "min_genes=200 method=log1p", cut to
# `width`: long values shortened, nested lists and other objects named by
# their kind, the reserved member left out.
format_params <- function(p, width = 60L) {
  items <- param_items(p)
  if (!length(items)) return("")
  shorten(paste(items, collapse = " "), width)
}

# The parameters as "name=value" items, each value as param_value_text() shows it.
param_items <- function(p, full = FALSE) {
  if (is.null(p)) return(character())
  if (!is.list(p) || is.object(p)) p <- list(p)
  p <- params_shown(p)
  if (length(p) == 0L) return(character())
  keys <- clean_text(names(p) %||% rep("", length(p)))
  values <- vapply(p, param_value_text, "", full = full, USE.NAMES = FALSE)
  # a merge's inputs as their ids, steps and last steps, not their logs
  for (k in which(keys %in% "inputs")) {
    if (is_merge_inputs(p[[k]])) values[[k]] <- merge_inputs_text(p[[k]], short = !full)
  }
  ifelse(!is.na(keys) & nzchar(keys), paste0(keys, "=", values), values)
}

# A value as text: in full, every element and a list as (name=value, ...);
# else the first three elements within 24 columns and a list by its length.
param_value_text <- function(v, full = FALSE) {
  if (is.null(v)) return("NULL")
  if (is.function(v)) return("<function>")
  if (is.atomic(v) && !is.object(v) || is.factor(v)) {
    v <- clean_text(as.character(v))
    if (length(v) == 0L) return("<none>")
    v[is.na(v)] <- "NA"
    if (full) return(paste(v, collapse = ","))
    shown <- paste(utils::head(v, 3L), collapse = ",")
    if (length(v) > 3L) shown <- sprintf("%s,...(%d)", shown, length(v))
    return(shorten(shown, 24L))
  }
  if (inherits(v, c("Date", "POSIXt")) && (full || length(v) == 1L)) {
    return(paste(format(v), collapse = ","))
  }
  if (is.list(v) && !is.object(v)) {
    return(if (full) sprintf("(%s)", paste(param_items(v, TRUE), collapse = ", "))
           else sprintf("<list of %d>", length(v)))
  }
  sprintf("<%s>", class(v)[[1L]])
}

#' @rdname log_table
#' @export
print.tolvane_log_table <- function(x, n = 20L, width = getOption("width", 80L),
                                    params = c("full", "short", "all"), ...) {
  cat(format(x, n = n, width = width, params = params, ...), sep = "\n")
  invisible(x)
}

#' @rdname log_table
#' @export
format.tolvane_log_table <- function(x, n = 20L, width = getOption("width", 80L),
                                     params = c("full", "short", "all"), ...) {
  n <- check_shown_count(n, "n")
  width <- check_width(width)
  params <- match_choice(params, c("full", "short", "all"), "params")
  counts <- entry_field_table$name[entry_field_table$kind == "count"]
  meta <- params_meta_fields$name[params_meta_fields$kind == "count"]
  columns <- c(entry_field_table$name[entry_field_table$kind != "params"],
               counts, meta, change_name(counts),
               entry_field_table$name[entry_field_table$kind == "params"])
  if (!all(columns %in% names(x))) {
    # a table cut down to other columns prints as the data frame it is
    out <- utils::capture.output(print(as.data.frame(unclass_table(x))))
    return(wrap_lines(out, width))
  }
  total <- nrow(x)
  shown <- if (n == 0 || total == 0L) integer() else seq.int(max(total - n + 1, 1), total)
  hidden <- total - length(shown)
  days <- log_days(x[["time"]])
  header <- log_header(total, length(shown), days, x[["time"]])
  if (total == 0L) return(wrap_lines(header, width))
  note <- if (hidden > 0L) wrap_lines(sprintf(
    "  ... %s not shown (print(x, n = Inf) shows all)",
    count_with_marks(hidden, if (length(shown)) "earlier step" else "step")), width)
  lines <- if (length(shown)) {
    one_day <- length(unique(days[!is.na(days)])) <= 1L
    log_rows(x, shown, width, params, one_day = one_day, note = note)
  } else {
    note
  }
  # the rows are laid out within the width already
  c(wrap_lines(header, width), lines, wrap_lines(merge_hint(x[["params"]][shown]), width))
}

# "Processing log: 12 steps", with the day they were on or the days they
# span.
log_header <- function(total, shown, days, time) {
  header <- sprintf("Processing log: %s", count_with_marks(total, "step"))
  span <- unique(days[!is.na(days)])
  if (length(span) == 1L && all(!is.na(days) | is.na(time))) {
    paste0(header, if (shown < total && shown) {
      sprintf(", the last %d on %s", shown, span)
    } else {
      paste(", on", span)
    })
  } else if (length(span) > 1L) {
    paste0(header, sprintf(", %s to %s", min(span), max(span)))
  } else {
    header
  }
}

# n: a single whole number from 0 up, or Inf.
check_shown_count <- function(n, arg) {
  if (!is.numeric(n) || length(n) != 1L || is.object(n) || is.na(n) || n < 0 ||
      (is.finite(n) && n != trunc(n))) {
    stop_arg(arg, "a single whole number from 0 up, or Inf", n)
  }
  n
}

check_width <- function(width) {
  if (!is.numeric(width) || length(width) != 1L || is.na(width) || width < 1) {
    stop_arg("width", "a single number from 1 up", width)
  }
  max(as.integer(min(width, 10000)), 10L)
}

match_choice <- function(x, choices, arg) {
  if (identical(x, choices)) return(choices[[1L]])
  if (!is.character(x) || length(x) != 1L || is.na(x) || !x %in% choices) {
    stop_arg(arg, paste0("one of ", paste0("\"", choices, "\"", collapse = ", ")), x)
  }
  x
}

unclass_table <- function(x) {
  class(x) <- "data.frame"
  if (!is.null(x$params)) x$params <- format(x$params)
  x
}

# "1 step", "3 steps", "10,000 steps": count_of() with the thousands
# marked.
count_with_marks <- function(n, noun) {
  marked <- mark_thousands(n)
  cli::pluralize("{marked} {cli::qty(n)}", noun, "{?s}")
}

# The day of each time text written "YYYY-MM-DD HH:MM:SS", NA for others.
log_days <- function(time) {
  dated <- !is.na(time) & grepl("^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]", time)
  ifelse(dated, substr(time, 1L, 10L), NA_character_)
}

# The rows `rows` of a log table as text lines within `width`: a header,
# then each step with its cells wrapped in their columns, the parameters in
# the last column when it leaves room for them, else on lines of their own
# below the step. Steps of several days come under a line for each day.
log_rows <- function(x, rows, width, params, one_day, note = NULL) {
  fit <- log_columns(x, rows, width)
  values <- lapply(x[["params"]][rows], param_texts, params = params)
  room <- width - fit$used
  # the parameters go in a column of their own when it is wide, or when
  # each step's fit on one line there
  one_line <- vapply(values, function(items) text_width(paste(items, collapse = " ")), 0)
  inline <- room >= 40 || room >= 12 && all(one_line <= room)
  param_lines <- lapply(values, function(items) {
    if (!length(items)) return(character())
    w <- if (inline) room else width - 4L
    if (params == "short") shorten(items, w) else pack_items(items, w)
  })
  inline <- inline && any(lengths(param_lines))
  widths <- c(fit$widths, if (inline) room)
  right <- c(fit$right, FALSE)
  out <- table_row(as.list(c(fit$head, if (inline) "params")), widths, width, right)
  days <- log_days(x[["time"]][rows])
  day <- NULL
  for (r in seq_along(rows)) {
    if (!one_day && !is.na(days[[r]]) && !identical(days[[r]], day)) {
      out <- c(out, days[[r]])
      day <- days[[r]]
    }
    p <- param_lines[[r]]
    cells <- c(lapply(fit$cells, `[[`, r), if (inline) list(p))
    out <- c(out, table_row(cells, widths, width, right, whole = 2L),
             if (!inline && length(p)) paste0("    ", p))
  }
  if (length(note)) out <- c(out[[1L]], note, out[-1L])
  out
}

# The columns of log_rows() before the parameters, as list(head, cells,
# widths, right, used): the row's number, the step, the time, and each
# count with its change. While they are too wide for `width`, the changes go
# below the counts, then the step's column narrows (a longer step goes on a
# line of its own above its row).
log_columns <- function(x, rows, width) {
  counts <- entry_field_table$name[entry_field_table$kind == "count"]
  meta <- params_meta_fields$name[params_meta_fields$kind == "count"]
  meta <- meta[vapply(meta, function(f) any(!is.na(x[[f]][rows])), NA)]
  step <- clean_text(x[["step"]][rows])
  step[is.na(x[["step"]][rows])] <- "<no step>"
  step_w <- text_width(step)
  time <- clean_text(x[["time"]][rows])
  time[is.na(time)] <- "NA"
  dated <- !is.na(log_days(x[["time"]][rows]))
  time[dated] <- substring(time[dated], 12L)
  fixed <- list(list(head = "", lines = format(row.names(x)[rows]), right = TRUE),
                list(head = "step", lines = step, right = FALSE),
                list(head = "time", lines = time, right = FALSE))
  step_cap <- 24L
  stacked <- FALSE
  repeat {
    cols <- c(fixed,
              lapply(counts, function(f) count_cells(sub("^n_", "", f), x[[f]][rows],
                                                     x[[change_name(f)]][rows], stacked)),
              lapply(meta, function(f) count_cells(sub("^n_", "", f), x[[f]][rows],
                                                   NULL, stacked, blank_na = TRUE)))
    widths <- vapply(cols, function(cl) max(text_width(c(cl$head, unlist(cl$lines)))), 0)
    # a step wider than its column goes above its row
    widths[[2L]] <- max(step_w[step_w <= step_cap], 4L)
    widths[[3L]] <- max(min(widths[[3L]], 19L), word_width(time))
    used <- sum(widths) + 2 * length(widths)
    if (used <= width || stacked && step_cap <= 8L) break
    if (stacked) step_cap <- max(8L, step_cap - (used - width))
    stacked <- TRUE
  }
  list(head = vapply(cols, `[[`, "", "head"), cells = lapply(cols, `[[`, "lines"),
       widths = widths, right = vapply(cols, `[[`, NA, "right"), used = used)
}

# A step's parameters as the texts log_rows() lays out: "name=value" items
# in full (with the package and the defaults for "all"), or one short line.
param_texts <- function(p, params) {
  switch(params,
    all = c(meta_package_item(p), param_items(p, TRUE), meta_default_items(p)),
    full = param_items(p, TRUE),
    short = {
      items <- param_items(p)
      if (length(items)) paste(items, collapse = " ") else character()
    })
}

# The package and version that ran, "[SeuratObject 4.1.3]", from the
# reserved member; none when it does not say.
meta_package_item <- function(p) {
  m <- params_meta(p)
  package <- m[["package"]]
  if (!is.character(package) || length(package) != 1L || is.na(package)) {
    return(character())
  }
  version <- m[["version"]]
  has_version <- is.character(version) && length(version) == 1L && !is.na(version)
  sprintf("[%s]", clean_text(paste(c(package, if (has_version) version),
                                   collapse = " ")))
}

# The defaults in effect, "defaults:" and then "name=value" items.
meta_default_items <- function(p) {
  d <- params_meta(p)[["defaults"]]
  if (!is.list(d) || is.object(d) || !length(d) || is.null(names(d))) {
    return(character())
  }
  c("defaults:", param_items(d, TRUE))
}

# A count column's cells: each count with its change from the previous
# step, "2,638 (-62)", on one line or (stacked) the change below the count.
count_cells <- function(head, v, change, stacked, blank_na = FALSE) {
  counts <- mark_thousands(v)
  counts[is.na(counts)] <- if (blank_na) "" else "NA"
  delta <- if (is.null(change)) rep("", length(v)) else {
    ifelse(is.na(change) | change == 0L, "",
           sprintf("(%s%s)", ifelse(change > 0L, "+", ""), mark_thousands(change)))
  }
  w <- max(nchar(c(counts, head)))
  counts <- formatC(counts, width = w)
  if (!any(nzchar(delta))) {
    return(list(head = formatC(head, width = w), lines = as.list(counts), right = FALSE))
  }
  if (stacked) {
    lines <- Map(function(cnt, d) c(cnt, if (nzchar(d)) d), counts, delta)
    return(list(head = head, lines = unname(lines), right = TRUE))
  }
  delta <- formatC(delta, width = max(nchar(delta)), flag = "-")
  list(head = paste(formatC(head, width = w), strrep(" ", nchar(delta[[1L]]))),
       lines = as.list(paste(counts, delta)), right = FALSE)
}
