# A Seurat object's own record of its commands, as log entries.

#' A Seurat object's own command log as processing-log entries
#'
#' Seurat keeps a log of its own in a Seurat object's `commands` slot: one
#' `SeuratCommand` per analysis function run on it (`NormalizeData()`,
#' `RunPCA()`, ...), with the function's name, a time stamp and the
#' parameters it ran with. `log_from_seurat_commands()` turns these into
#' processing-log entries, so that steps taken before the object had a log
#' can be carried over.
#'
#' Each entry's `step` is the command's name (such as `"RunPCA.RNA"`), its
#' `time` the command's time stamp as the package writes its own times
#' (`as.character()` of the time in the session's time zone), its counts
#' `NA` (a command does not record them) and its `params` the command's
#' parameters as a plain list that JSON can carry (see [log_step()], which
#' converts the values it is given the same way):
#'
#' * logical, integer, double and character vectors are kept, with their
#'   names;
#' * a factor becomes its labels, a `Date` its `YYYY-MM-DD` text and a
#'   date-time its ISO 8601 text with the offset from UTC (such as
#'   `"2026-12-21T10:15:00+01:00"`), names kept;
#'
#' and, where [log_step()] would refuse the value because it has no exact
#' plain form:
#'
#' * any other classed vector, and a complex or raw one, becomes its text;
#' * a matrix or array becomes `list(dim = , values = )`;
#' * a list or data frame becomes a plain list of its elements, each made
#'   plain in turn;
#' * a formula or other call becomes its deparsed text;
#' * a function becomes the text `"<function>"`;
#' * any other value (an S4 object, an environment) becomes its class in
#'   angle brackets, such as `"<dgCMatrix>"`.
#'
#' The entries are in the order of their time stamps.
#'
#' @param x A Seurat object.
#'
#' @return A processing log: a list of entries, empty when `x` has no
#'   commands.
#' @seealso [processing_log()]
#' @export
#' @examples
#' if (requireNamespace("SeuratObject", quietly = TRUE)) {
#'   pbmc <- SeuratObject::pbmc_small
#'   log <- log_from_seurat_commands(pbmc)
#'   print(vapply(log, `[[`, "", "step"))
#'   print(log[[1]]$time)
#'   str(log[[1]]$params)
#'   processing_log(pbmc) <- log
#' }
log_from_seurat_commands <- function(x) {
  if (!isS4(x) || !methods::is(x, "Seurat")) {
    stop_arg("x", "a Seurat object", x)
  }
  commands <- methods::slot(x, "commands")
  unname(lapply(commands[order(command_stamps(commands))], command_entry))
}

# The time stamps of Seurat commands, as seconds.
command_stamps <- function(commands) {
  vapply(commands, function(cmd) as.numeric(methods::slot(cmd, "time.stamp"))[1L],
         0, USE.NAMES = FALSE)
}

# One SeuratCommand as a log entry.
command_entry <- function(command) {
  entry <- build_log_entry(methods::slot(command, "name"), NA_integer_,
                           NA_integer_,
                           plain_value(methods::slot(command, "params")))
  stamp <- as.POSIXct(methods::slot(command, "time.stamp"))
  attr(stamp, "tzone") <- NULL
  entry$time <- as.character(stamp)[1L]
  entry
}

# A value made of base vectors and lists only: the one conversion of
# parameter values that log_step(), logged() and log_from_seurat_commands()
# share. What has an exact plain form is converted the same way everywhere:
# a factor becomes its labels, a Date its "YYYY-MM-DD" text and a date-time
# its ISO 8601 text with the offset from UTC, names kept, NA staying NA.
# What has none (a function, an environment, an S4 object, a call, a matrix,
# a data frame or another classed value) is refused naming the element when
# `exact` is TRUE; otherwise it is described, as log_from_seurat_commands()
# documents. `path` names the value in errors ("params$when").
plain_value <- function(value, exact = FALSE, path = "params") {
  if (is.null(value)) return(NULL)
  if (inherits(value, "POSIXlt") || (is.atomic(value) && is.object(value))) {
    return(plain_classed(value, exact, path))
  }
  if (is.atomic(value)) return(plain_atomic(value, exact, path))
  if (is.list(value) && !isS4(value)) return(plain_list(value, exact, path))
  if (exact) {
    hint <- if (is.language(value)) "store its text, deparse() of it, instead" else
      if (is.function(value)) "store its name as text instead"
    what <- if (inherits(value, "formula")) "a formula" else if (isS4(value)) {
      sprintf("an S4 object of class <%s>", class(value)[[1L]])
    } else describe_value(value)
    not_plain(path, what, hint)
  }
  if (is.language(value)) return(paste(deparse(value), collapse = " "))
  if (is.function(value)) return("<function>")
  sprintf("<%s>", paste(class(value), collapse = "/"))
}

# A vector without a class: of a type JSON carries, with its names only.
plain_atomic <- function(value, exact, path) {
  if (!typeof(value) %in% params_atomic_types) {
    if (exact) not_plain(path, describe_value(value))
    return(keep_names(as.character(value), value))
  }
  extra <- setdiff(names(attributes(value)), "names")
  if (!length(extra)) return(value)
  if (!is.null(dim(value))) {
    if (exact) {
      not_plain(path, "a matrix or array",
                "store as.vector() of it and its dim() as two parameters instead")
    }
    return(list(dim = dim(value), values = as.vector(value)))
  }
  if (exact) not_plain(path, sprintf("a vector with %s", attribute_list(NULL, extra)))
  attributes(value) <- attributes(value)["names"]
  value
}

# A list made plain element by element; a classed list or one with other
# attributes than names is refused when `exact`, else stripped.
plain_list <- function(value, exact, path) {
  if (exact && is.object(value)) {
    if (is.data.frame(value)) not_plain(path, "a data frame", "store as.list() of it instead")
    not_plain(path, describe_value(value))
  }
  if (exact && length(setdiff(names(attributes(value)), "names"))) {
    not_plain(path, "a list with attributes other than names")
  }
  nms <- names(value)
  out <- value
  for (i in seq_along(value)) {
    v <- value[[i]]
    # plain vectors, the usual case, are kept as they are
    if (is.null(v) || (typeof(v) %in% params_atomic_types && is.null(attributes(v)))) next
    p <- plain_value(v, exact, element_path(path, nms, i))
    if (is.null(p)) out[i] <- list(NULL) else out[[i]] <- p
  }
  if (!exact) {
    attributes(out) <- NULL
    if (!is.null(nms)) names(out) <- nms
  }
  out
}

# A classed atomic vector: a factor, a Date or a date-time converts exactly;
# anything else is refused, or becomes its text.
plain_classed <- function(value, exact, path) {
  if (is.factor(value)) return(keep_names(as.character(value), value))
  if (inherits(value, "Date")) {
    return(keep_names(format(value, "%Y-%m-%d"), value))
  }
  if (inherits(value, "POSIXt")) {
    value <- as.POSIXct(value)
    text <- vapply(seq_along(value), function(i) iso8601_time(value[i]), "")
    return(keep_names(text, value))
  }
  if (exact) not_plain(path, describe_value(value))
  keep_names(as.character(value), value)
}

keep_names <- function(text, value) {
  names(text) <- names(value)
  text
}

not_plain <- function(path, what, hint = NULL) {
  abort("argument", sprintf(paste0(
    "`%s` is %s, which a processing log cannot hold: a log holds only ",
    "NULL, logical, integer, double and character vectors and lists of ",
    "them%s"), path, what, if (is.null(hint)) "" else paste0("; ", hint)),
    data = list(arg = sub("[$[].*", "", path), element = path))
}
