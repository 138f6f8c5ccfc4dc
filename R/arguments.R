# Argument checks shared by every topic: each error names the argument and
# says what it got.

# What a value is, for an error message: "NULL", "a number (3)", "a character
# vector of length 2", "an object of class <data.frame>".
describe_value <- function(x) {
  if (is.null(x)) return("NULL")
  cls <- class(x)
  if (is.object(x)) {
    shown <- sprintf("an object of class <%s>", paste(cls, collapse = "/"))
    if (is.atomic(x) && length(x) != 1L) {
      shown <- sprintf("%s of length %d", shown, length(x))
    }
    return(shown)
  }
  kind <- switch(typeof(x),
    character = "a character vector", double = "a double vector",
    integer = "an integer vector", logical = "a logical vector",
    complex = "a complex vector", raw = "a raw vector", list = "a list",
    closure = , builtin = , special = return("a function"),
    environment = return("an environment"),
    symbol = return("a symbol"), language = return("a call"),
    sprintf("a value of type %s", typeof(x)))
  if (is.atomic(x) && length(x) == 1L) {
    shown <- if (is.character(x) && !is.na(x)) encodeString(x, quote = "\"") else format(x)
    one <- switch(typeof(x), character = "a character", double = "a number",
                  integer = "an integer", logical = "a logical",
                  complex = "a complex number", raw = "a raw byte")
    return(sprintf("%s (%s)", one, shown))
  }
  sprintf("%s of length %d", kind, length(x))
}

# Signals the error "`arg` must be <what>, not <what it got>".
stop_arg <- function(arg, what, value, class = NULL) {
  abort("argument", sprintf("`%s` must be %s, not %s", arg, what,
                            describe_value(value)),
        data = list(arg = arg), class = class)
}

# A single string (NA allowed unless na = FALSE): returns it, or fails.
check_string <- function(x, arg, na = TRUE) {
  if (!is.character(x) || length(x) != 1L || is.object(x) || (!na && is.na(x))) {
    stop_arg(arg, if (na) "a single string" else "a single string other than NA", x)
  }
  x
}

# A single TRUE or FALSE.
check_flag <- function(x, arg) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    stop_arg(arg, "TRUE or FALSE", x)
  }
  x
}

check_path <- function(path, arg) {
  if (!is.character(path) || length(path) != 1L || is.na(path) || !nzchar(path)) {
    stop_arg(arg, "a single non-empty string", path)
  }
  path
}

`%||%` <- function(a, b) if (is.null(a)) b else a
