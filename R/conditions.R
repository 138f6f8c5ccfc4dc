# The conditions of the R layer. Every error it raises has the class
# "tolvane_error" and one of a few kinds below it, so that callers can catch
# a whole family:
#
# * "tolvane_error_argument": an argument of the wrong kind or value;
# * "tolvane_error_record": a record or log that is not what it must be;
# * "tolvane_error_json": a JSON document that cannot be read or written;
# * "tolvane_error_sidecar": a saved dataset's sidecar that is missing,
#   unreadable or does not belong to its data file;
# * "tolvane_error_file": a file that cannot be written, read or locked;
# * "tolvane_error_database": a shared catalog that cannot be used.
#
# The routines of the native library keep the conditions of their own
# (Rcpp::not_compatible and C++Error); an argument error of an R function
# that wraps one may carry those classes too (`class`).

condition_kinds <- c("argument", "record", "json", "sidecar", "file", "database")

# Signals a Tolvane error of the given kind. The message is the text of
# `...` pasted together; `data` adds fields to the condition (a path, an
# argument's name) for handlers to read.
abort <- function(kind, ..., data = list(), class = NULL, call = NULL) {
  kind <- match.arg(kind, condition_kinds)
  msg <- paste0(...)
  stop(structure(
    class = c(class, paste0("tolvane_error_", kind), "tolvane_error", "error",
              "condition"),
    c(list(message = msg, call = call), data)))
}

# "1 sidecar", "3 sidecars": a count and its noun, the noun singular when
# the count's whole part is 1 (as cli's pluralisation takes it). The noun's
# plural is `plural` when it is not the noun with an "s".
count_of <- function(n, noun, plural = paste0(noun, "s")) {
  paste(n, if (!is.na(n) && trunc(n) == 1) noun else plural)
}
