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
#' parameters as a plain list. Vectors are kept, with their names; a
#' factor, date or other classed vector becomes character; a list or data
#' frame becomes a plain list of its elements, each made plain in turn; a
#' formula or other call becomes its deparsed text; a function becomes the
#' text `"<function>"`; any other value (an S4 object, an environment)
#' becomes its class in angle brackets, such as `"<dgCMatrix>"`. The entries
#' are in the order of their time stamps.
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
  if (!length(commands)) return(list())
  stamps <- vapply(commands, function(cmd) {
    as.numeric(methods::slot(cmd, "time.stamp"))[1L]
  }, 0)
  entries <- lapply(commands[order(stamps)], command_entry)
  unname(entries)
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

# A value made of base vectors and lists only, as log_from_seurat_commands()
# describes.
plain_value <- function(value) {
  if (is.null(value)) return(NULL)
  if (is.language(value)) return(paste(deparse(value), collapse = " "))
  if (is.function(value)) return("<function>")
  if (is.atomic(value)) {
    if (is.object(value)) {
      text <- as.character(value)
      names(text) <- names(value)
      return(text)
    }
    attributes(value) <- attributes(value)[
      intersect(names(attributes(value)), c("names", "dim", "dimnames"))]
    return(value)
  }
  if (is.list(value) && !isS4(value)) {
    out <- lapply(unclass(value), plain_value)
    attributes(out) <- NULL
    if (!is.null(names(value))) names(out) <- names(value)
    return(out)
  }
  sprintf("<%s>", paste(class(value), collapse = "/"))
}

