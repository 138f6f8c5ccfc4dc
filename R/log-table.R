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
  held <- lapply(log, function(e) {
    p <- if (is.list(e)) e[["params"]]
    v <- if (is.list(p) && !is.object(p)) p[["inputs"]]
    if (is_merge_inputs(v)) v
  })
  do.call(c, unname(Filter(Negate(is.null), held))) %||% list()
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

# Under a table that shows a merge: how to see an input's log whole.
merge_hint <- function(params) {
  for (p in rev(unclass(params))) {
    v <- if (is.list(p) && !is.object(p)) p[["inputs"]]
    if (is_merge_inputs(v)) {
      return(cli::col_grey(sprintf(
        "An input's own log: log_table(x, input = %s)",
        encodeString(clean_text(names(v)[[1L]]), quote = "\""))))
    }
  }
  NULL
}

# A merge's inputs in a line: each input's id with its count of steps and
# its last step, "pbmc_g1 (2 steps, last subset)"; ids alone when `short`.
merge_inputs_text <- function(v, short = FALSE) {
  ids <- clean_text(names(v))
  if (short) return(param_value_short(ids))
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
  items <- param_items(p, param_value_short)
  if (!length(items)) return("")
  shorten(paste(items, collapse = " "), width)
}

# The parameters as "name=value" items, each value as `value` shows it.
param_items <- function(p, value) {
  if (is.null(p)) return(character())
  if (!is.list(p) || is.object(p)) p <- list(p)
  p <- params_shown(p)
  if (length(p) == 0L) return(character())
  keys <- names(p)
  if (is.null(keys)) keys <- rep("", length(p))
  values <- vapply(p, value, "", USE.NAMES = FALSE)
  # a merge's inputs as their ids, steps and last steps, not their logs
  for (k in which(keys %in% "inputs")) {
    if (is_merge_inputs(p[[k]])) {
      values[[k]] <- merge_inputs_text(p[[k]], identical(value, param_value_short))
    }
  }
  keys <- clean_text(keys)
  ifelse(!is.na(keys) & nzchar(keys), paste0(keys, "=", values), values)
}

param_value_short <- function(v) {
  if (is.null(v)) return("NULL")
  if (is.atomic(v) && !is.object(v) || is.factor(v)) {
    v <- clean_text(as.character(v))
    if (length(v) == 1L) return(if (is.na(v)) "NA" else shorten(v, 24L))
    if (length(v) == 0L) return("<none>")
    shown <- paste(utils::head(v, 3L), collapse = ",")
    if (length(v) > 3L) shown <- sprintf("%s,...(%d)", shown, length(v))
    return(shorten(shown, 24L))
  }
  if (inherits(v, c("Date", "POSIXt")) && length(v) == 1L) return(format(v))
  if (is.list(v) && !is.object(v)) return(sprintf("<list of %d>", length(v)))
  if (is.function(v)) return("<function>")
  sprintf("<%s>", class(v)[[1L]])
}

# A value in full: every element of a vector, a list as (name=value, ...).
param_value_full <- function(v) {
  if (is.null(v)) return("NULL")
  if (is.atomic(v) && !is.object(v) || is.factor(v)) {
    v <- clean_text(as.character(v))
    if (length(v) == 0L) return("<none>")
    v[is.na(v)] <- "NA"
    return(paste(v, collapse = ","))
  }
  if (inherits(v, c("Date", "POSIXt"))) return(paste(format(v), collapse = ","))
  if (is.list(v) && !is.object(v)) {
    return(sprintf("(%s)", paste(param_items(v, param_value_full), collapse = ", ")))
  }
  if (is.function(v)) return("<function>")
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
    return(wrap_lines(out, width, soft = FALSE))
  }
  total <- nrow(x)
  header <- sprintf("Processing log: %s", count_with_marks(total, "step"))
  if (total == 0L) return(wrap_lines(header, width))
  first <- if (n >= total) 1L else total - n + 1L
  shown <- if (n == 0) integer() else seq.int(first, total)
  hidden <- total - length(shown)
  days <- log_days(x[["time"]])
  span <- unique(days[!is.na(days)])
  if (length(span) == 1L && all(!is.na(days) | is.na(x[["time"]]))) {
    header <- paste0(header, if (hidden > 0L && length(shown)) {
      sprintf(", the last %d on %s", length(shown), span)
    } else {
      paste(", on", span)
    })
  } else if (length(span) > 1L) {
    header <- paste0(header, sprintf(", %s to %s", min(span), max(span)))
  }
  note <- if (hidden > 0L) {
    sprintf("  ... %s not shown (print(x, n = Inf) shows all)",
            count_with_marks(hidden, if (length(shown)) "earlier step" else "step"))
  }
  lines <- if (length(shown)) {
    log_rows(x, shown, width, params, one_day = length(span) <= 1L, note = note)
  } else {
    note
  }
  wrap_lines(c(header, lines, merge_hint(x[["params"]][shown])), width,
             soft = FALSE)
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
  marked <- format(n, big.mark = ",", scientific = FALSE)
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
  counts <- entry_field_table$name[entry_field_table$kind == "count"]
  meta <- params_meta_fields$name[params_meta_fields$kind == "count"]
  meta <- meta[vapply(meta, function(f) any(!is.na(x[[f]][rows])), NA)]
  step <- clean_text(x[["step"]][rows])
  step[is.na(x[["step"]][rows])] <- "<no step>"
  time <- clean_text(x[["time"]][rows])
  time[is.na(time)] <- "NA"
  days <- log_days(x[["time"]][rows])
  time[!is.na(days)] <- substring(time[!is.na(days)], 12L)

  number <- format(row.names(x)[rows])
  step_cap <- 24L
  stacked <- FALSE
  repeat {
    cells <- list(
      list(head = "", lines = as.list(number), left = FALSE),
      list(head = "step", lines = lapply(step, wrap_line, width = step_cap), left = TRUE),
      list(head = "time", lines = lapply(time, wrap_line, width = 19L), left = TRUE))
    for (f in counts) {
      cells[[length(cells) + 1L]] <- count_cells(sub("^n_", "", f), x[[f]][rows],
                                                 x[[change_name(f)]][rows], stacked)
    }
    for (f in meta) {
      cells[[length(cells) + 1L]] <- count_cells(sub("^n_", "", f), x[[f]][rows],
                                                 NULL, stacked, blank_na = TRUE)
    }
    widths <- vapply(cells, function(cl) {
      max(text_width(c(cl$head, unlist(cl$lines))))
    }, 0)
    used <- sum(widths) + 2 * length(widths)
    if (used <= width) break
    if (!stacked) {
      stacked <- TRUE
    } else if (step_cap > 8L) {
      step_cap <- max(8L, step_cap - (used - width))
    } else {
      break
    }
  }
  values <- lapply(x[["params"]][rows], function(p) {
    if (params == "all") {
      c(meta_package_item(p), param_items(p, param_value_full), meta_default_items(p))
    } else if (params == "full") param_items(p, param_value_full) else {
      items <- param_items(p, param_value_short)
      if (length(items)) paste(items, collapse = " ") else character()
    }
  })
  room <- width - used
  # the parameters go in a column of their own when it is wide, or when
  # each step's fit on one line there
  one_line <- vapply(values, function(items) text_width(paste(items, collapse = " ")), 0)
  inline <- room >= 40 || room >= 12 && all(one_line <= room)
  indent <- 4L
  param_lines <- lapply(values, function(items) {
    if (!length(items)) return(character())
    room <- if (inline) room else width - indent
    if (params == "short") return(shorten(items, room))
    wrap_items_within(items, room)
  })
  pad <- function(text, w, left) {
    gap <- strrep(" ", pmax(w - text_width(text), 0))
    if (left) paste0(text, gap) else paste0(gap, text)
  }
  join <- function(parts) sub(" +$", "", paste(parts, collapse = "  "))
  head <- join(c(mapply(pad, vapply(cells, `[[`, "", "head"), widths,
                        vapply(cells, `[[`, NA, "left")),
                 if (inline && any(lengths(param_lines))) "params"))
  out <- head
  previous_day <- NULL
  for (r in seq_along(rows)) {
    if (!one_day && !identical(days[[r]], previous_day) && !is.na(days[[r]])) {
      out <- c(out, days[[r]])
      previous_day <- days[[r]]
    }
    parts <- lapply(cells, function(cl) cl$lines[[r]])
    p <- param_lines[[r]]
    height <- max(lengths(parts), if (inline) length(p), 1L)
    block <- vapply(seq_len(height), function(k) {
      row <- mapply(function(part, w, left) {
        pad(if (k <= length(part)) part[[k]] else "", w, left)
      }, parts, widths, vapply(cells, `[[`, NA, "left"))
      join(c(row, if (inline && k <= length(p)) p[[k]]))
    }, "")
    if (!inline && length(p)) block <- c(block, paste0(strrep(" ", indent), p))
    out <- c(out, block)
  }
  if (!is.null(note)) out <- c(out[[1L]], note, out[-1L])
  out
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
  c("defaults:", param_items(d, param_value_full))
}

# Parameters as "name=value" items joined by spaces into lines no wider than
# `width`, an item that does not fit on a line broken within it.
wrap_items_within <- function(items, width) {
  lines <- character()
  current <- ""
  for (item in items) {
    candidate <- if (nzchar(current)) paste(current, item) else item
    if (text_width(candidate) <= width) {
      current <- candidate
      next
    }
    if (nzchar(current)) lines <- c(lines, current)
    pieces <- wrap_line(item, width)
    lines <- c(lines, pieces[-length(pieces)])
    current <- pieces[[length(pieces)]]
  }
  c(lines, if (nzchar(current)) current)
}

# A count column's cells: each count with its change from the previous
# step, "2,638 (-62)", on one line or (stacked) the change below the count.
count_cells <- function(head, v, change, stacked, blank_na = FALSE) {
  counts <- ifelse(is.na(v), if (blank_na) "" else "NA",
                   format(v, big.mark = ",", trim = TRUE, scientific = FALSE))
  delta <- if (is.null(change)) rep("", length(v)) else {
    ifelse(is.na(change) | change == 0L, "",
           sprintf("(%s%s)", ifelse(change > 0L, "+", ""),
                   format(change, big.mark = ",", trim = TRUE, scientific = FALSE)))
  }
  count_w <- max(nchar(c(counts, head)))
  counts <- formatC(counts, width = count_w)
  head <- formatC(head, width = count_w)
  if (any(nzchar(delta))) {
    if (stacked) {
      lines <- mapply(function(cnt, d) if (nzchar(d)) c(cnt, d) else cnt,
                      counts, delta, SIMPLIFY = FALSE, USE.NAMES = FALSE)
      w <- max(nchar(c(counts, delta)))
      lines <- lapply(lines, formatC, width = w)
      return(list(head = formatC(head, width = w), lines = lines, left = FALSE))
    }
    delta <- formatC(delta, width = max(nchar(delta)), flag = "-")
    counts <- paste(counts, delta)
    head <- paste(head, strrep(" ", nchar(delta[[1L]])))
  }
  list(head = head, lines = as.list(counts), left = TRUE)
}

#' Plot the numbers of cells and genes through a processing log
#'
#' Draws two panels with base graphics, the number of cells above and the
#' number of genes below, one point per step, the steps named along the
#' shared axis. A count that is `NA` leaves a gap. The number of features a
#' step used (the `n_features` of [log_table()]) is drawn in the lower panel
#' as a line of its own, so that a step working on a subset of the genes
#' shows no dip in the genes the object holds.
#'
#' Step names are set upright below the lower panel; a name too long for
#' the room there is shortened with "...", and a log with more steps than
#' fit names only some of them. No two labels overlap and none runs off the
#' device.
#'
#' @param x A processing log, or a container holding one (see
#'   [processing_log()]).
#' @param main The title; by default the record's `object_id` when `x`
#'   holds a record.
#' @param col The colours of the cell and the gene panels.
#'
#' @return The table that [log_table()] gives, invisibly, with the attribute
#'   `"labels"`: a data frame of the texts drawn (the title, step names,
#'   counts, the axes' labels and titles, and the key), one row each, with
#'   the columns `label`, `x0`, `y0`, `x1`, `y1` (its box as fractions of
#'   the device, 0 to 1) and `role`.
#' @seealso [log_table()]
#' @export
#' @examples
#' log <- log_step(NULL, "load", n_cells = 2700, n_genes = 32738)
#' log <- log_step(log, "qc_filter", list(min_genes = 200), 2638, 32738)
#' log <- log_step(log, "normalize", list(method = "log1p"), 2638, 32738)
#' log <- log_step(log, "subset_cluster_1", list(cluster = 1), 480, 32738)
#' file <- tempfile(fileext = ".png")
#' grDevices::png(file, width = 800, height = 600, res = 110)
#' tab <- plot_log(log)
#' grDevices::dev.off()
#' attr(tab, "labels")
plot_log <- function(x, main = NULL, col = c("#1f6f9f", "#b8432f")) {
  tab <- log_table(x)
  if (is.null(main)) main <- plot_title(x)
  if (!is.character(main) || length(main) != 1L || is.na(main)) {
    stop_arg("main", "a single string", main)
  }
  if (!is.character(col) || length(col) != 2L || anyNA(col)) {
    stop_arg("col", "two colours (a character vector of length 2)", col)
  }
  n <- nrow(tab)
  # drawn at once on a screen device, and the caller's settings kept
  grDevices::dev.hold()
  # only what the picture changes is put back: all of the settings
  # (par(no.readonly = TRUE)) do not go back on a device too small for
  # the default margins
  op <- c(list(new = graphics::par("new")),
                graphics::par(mar = c(0, 0, 0, 0), oma = c(0, 0, 0, 0)))
  forget_text_sizes()
  on.exit({
    forget_text_sizes()
    graphics::par(op)
    grDevices::dev.flush()
  })
  board <- label_board()
  graphics::plot.new()
  graphics::plot.window(c(0, 1), c(0, 1), xaxs = "i", yaxs = "i")
  din <- graphics::par("din")
  line_y <- graphics::strheight("M", units = "inches") / din[[2L]]
  top <- 1 - draw_title(board, if (nzchar(main)) main, 1 - 0.5 * line_y - 0.01)
  if (n == 0L) {
    place_line(board, "The processing log has no steps yet.", 0.5, 1, "grey20", "note")
    return(invisible(structure(tab, labels = board_labels(board))))
  }
  step <- ifelse(is.na(tab$step), "<no step>", clean_text(tab$step))
  features <- tab[["n_features"]]
  has_features <- any(!is.na(features))
  # room below the lower panel for the upright step names: as much as the
  # longest needs, at most a third of the device
  cex_step <- 0.8
  csi <- graphics::par("csi")
  label_in <- max(graphics::strwidth(step, units = "inches", cex = cex_step)) + 0.1
  room_in <- min(label_in, din[[2L]] / 3)
  # room on the left for the widest count on the axes and the axis title
  tick_in <- max(vapply(list(tab$n_cells, c(tab$n_genes, features)), function(v) {
    max(graphics::strwidth(count_ticks(v)$labels, units = "inches", cex = 0.75))
  }, 0))
  left_in <- tick_in + 2.6 * csi
  right_in <- 0.25
  panel_h <- (top * din[[2L]] - room_in - 2.6 * csi) / 2
  panel_h <- max(panel_h, 0.3)
  # the two panels: cells above, genes (and features) below
  upper <- c(left_in / din[[1L]], 1 - right_in / din[[1L]],
             top - (0.4 * csi + panel_h) / din[[2L]], top - 0.4 * csi / din[[2L]])
  lower <- c(upper[[1L]], upper[[2L]], (room_in + 0.5 * csi) / din[[2L]],
             upper[[3L]] - 0.9 * csi / din[[2L]])
  if (upper[[4L]] <= upper[[3L]] || lower[[4L]] <= lower[[3L]]) {
    place_line(board, "The device is too small for the picture.", 0.5, 1, "grey20", "note")
    return(invisible(structure(tab, labels = board_labels(board))))
  }
  title_line <- tick_in / csi + 1.2
  log_panel(board, tab$n_cells, NULL, "cells", col[[1L]], upper, n, NULL,
            title_line = title_line)
  at <- log_panel(board, tab$n_genes, if (has_features) features, "genes",
                  col[[2L]], lower, n, step, cex_step, room_in, title_line)
  graphics::par(plt = c(0, 1, 0, 1), usr = c(0, 1, 0, 1))
  invisible(structure(tab, labels = board_labels(board)))
}

# One panel of plot_log() in the figure region `region` (x0, x1, y0, y1 as
# fractions of the device): counts through the steps, their values above
# the points when there is room, step names below when `labels` are given,
# and features in use as a dashed line when `features` are.
log_panel <- function(board, v, features, what, col, region, n, labels,
                      cex_label = 0.8, room_in = 0, title_line = 4) {
  graphics::par(plt = region, new = TRUE)
  axis <- count_ticks(c(v, features))
  top <- axis$top
  ticks <- axis$at
  graphics::plot.window(xlim = c(0.5, n + 0.5), ylim = c(0, top * 1.2),
                        xaxs = "i", yaxs = "i")
  graphics::abline(h = ticks, col = "grey90")
  if (all(is.na(c(v, features)))) {
    mid <- to_device(n / 2 + 0.5, top * 0.6)
    text <- sprintf("no numbers of %s recorded", what)
    box <- text_box(mid[[1L]], mid[[2L]], text, 0.8)
    if (board_fits(board, box)) {
      device_text(mid[[1L]], mid[[2L]], text, cex = 0.8, col = "grey40")
      board_add(board, box, text, "note")
    }
  }
  graphics::lines(seq_len(n), v, col = col, lwd = 2)
  feature_col <- "#6a51a3"
  if (!is.null(features)) {
    graphics::lines(seq_len(n), features, col = feature_col, lwd = 2, lty = 2)
    graphics::points(seq_len(n), features, pch = 24, col = feature_col,
                     bg = "white", cex = if (n <= 60L) 0.9 else 0.5)
  }
  if (n <= 60L) graphics::points(seq_len(n), v, pch = 19, col = col, cex = 1.1)
  if (n == 1L) graphics::points(1, v, pch = 19, col = col, cex = 1.1)
  din <- graphics::par("din")
  if (!is.null(features)) {
    key <- c("genes in the object", "features in use")
    p <- c(region[[2L]] - 0.02, region[[4L]] - 0.01)
    # a key of the two lines, from the right: a sample of each line, then
    # its name
    sample_w <- 0.3 / din[[1L]]
    for (k in 2:1) {
      box <- text_box(p[[1L]], p[[2L]], key[[k]], 0.7, adj = c(1, 1), font = 2L)
      if (!board_fits(board, box)) next
      device_text(p[[1L]], p[[2L]], key[[k]], cex = 0.7, adj = c(1, 1),
                  col = c(col, feature_col)[[k]], font = 2)
      board_add(board, box, key[[k]], "key")
      mid <- (box[[2L]] + box[[4L]]) / 2
      from <- from_device(box[[1L]] - sample_w - 0.05 / din[[1L]], mid)
      to <- from_device(box[[1L]] - 0.05 / din[[1L]], mid)
      graphics::segments(from[[1L]], from[[2L]], to[[1L]], to[[2L]],
                         col = c(col, feature_col)[[k]], lwd = 2, lty = k, xpd = NA)
      p[[1L]] <- box[[1L]] - sample_w - 0.25 / din[[1L]]
    }
  }
  # the axis, its labels and its title first, each where it finds room (on
  # a small device a panel may be lower than its title), then the values
  graphics::axis(2, at = ticks, labels = FALSE, col = "grey60", tcl = -0.3)
  csi <- graphics::par("csi")
  for (k in seq_along(ticks)) {
    at <- to_device(0, ticks[[k]])
    x <- region[[1L]] - 0.5 * csi / din[[1L]]
    box <- text_box(x, at[[2L]], axis$labels[[k]], 0.75, adj = c(1, 0.5))
    if (board_fits(board, box)) {
      device_text(x, at[[2L]], axis$labels[[k]], cex = 0.75, adj = c(1, 0.5))
      board_add(board, box, axis$labels[[k]], "axis")
    }
  }
  # the panel's height for the title: "number of cells", else "cells"
  room <- (region[[4L]] - region[[3L]]) * din[[2L]]
  title <- sprintf("number of %s", what)
  if (graphics::strwidth(title, units = "inches", cex = 0.8, font = 2L) > room) {
    title <- shorten_to_fit(what, room, 0.8)
  }
  x <- region[[1L]] - title_line * csi / din[[1L]]
  y <- (region[[3L]] + region[[4L]]) / 2
  box <- text_box(x, y, title, 0.8, adj = c(0.5, 0), srt = 90, font = 2L)
  if (board_fits(board, box)) {
    device_text(x, y, title, cex = 0.8, adj = c(0.5, 0), srt = 90, col = col, font = 2)
    board_add(board, box, title, "axis")
  }
  # values above the points, each where it finds room
  if (n <= 30L) {
    for (i in which(!is.na(v))) {
      text <- format(v[[i]], big.mark = ",", trim = TRUE, scientific = FALSE)
      p <- to_device(i, v[[i]])
      box <- text_box(p[[1L]], p[[2L]] + 0.07 / din[[2L]], text, 0.7, adj = c(0.5, 0))
      if (board_fits(board, box)) {
        device_text(p[[1L]], p[[2L]] + 0.07 / din[[2L]], text, cex = 0.7,
                    adj = c(0.5, 0), col = "grey25")
        board_add(board, box, text, "count")
      }
    }
  }
  graphics::box(col = "grey60")
  if (is.null(labels)) return(invisible())
  # upright step names below the panel, as many as fit side by side
  step_in <- (region[[2L]] - region[[1L]]) * din[[1L]] / n
  line_in <- graphics::strheight("M", units = "inches", cex = cex_label) * 1.6
  every <- max(1L, ceiling(line_in / step_in))
  at <- unique(c(seq(1L, n, by = every)))
  graphics::axis(1, at = at, labels = FALSE, col = "grey60", tcl = -0.25)
  y <- region[[3L]] - 0.12 / din[[2L]]
  for (i in at) {
    text <- labels[[i]]
    x <- to_device(i, 0)[[1L]]
    fit <- shorten_to_fit(text, room_in - 0.1, cex_label)
    box <- text_box(x, y, fit, cex_label, adj = c(1, 0.5), srt = 90)
    if (board_fits(board, box)) {
      device_text(x, y, fit, cex = cex_label, adj = c(1, 0.5), srt = 90)
      board_add(board, box, fit, "step")
    }
  }
  invisible(at)
}

# The ticks of a count axis from 0 to above the largest count, and their
# labels ("2,500").
count_ticks <- function(v) {
  top <- suppressWarnings(max(v, na.rm = TRUE))
  if (!is.finite(top) || top <= 0) top <- 1
  at <- pretty(c(0, top), n = 4L)
  at <- at[at <= top * 1.2]
  list(top = top, at = at,
       labels = format(at, big.mark = ",", scientific = FALSE, trim = TRUE))
}

# The default title of plot_log(): the record's id when x holds one.
plot_title <- function(x) {
  if (is.null(x) || is.list(x) && !is.object(x)) return("Processing log")
  rec <- tryCatch(folvex(x), error = function(e) NULL)
  id <- if (is.list(rec)) rec[["object_id"]]
  if (is.character(id) && length(id) == 1L && !is.na(id)) {
    sprintf("Processing log of %s", id)
  } else {
    "Processing log"
  }
}
