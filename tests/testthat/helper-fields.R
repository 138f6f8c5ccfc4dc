# The parameter rule written plainly, depth first, one value at a time: the
# oracle that the package's level-by-level check is held to.
params_problem_oracle <- function(value, path = "params") {
  problem <- value_problem_oracle(value, 1L, path)
  if (!is.null(problem)) return(problem)
  if (is.list(value) && ".tolvane" %in% names(value)) {
    return(meta_problem(value[[".tolvane"]], element_path(path, ".tolvane")))
  }
  NULL
}

value_problem_oracle <- function(x, depth, path) {
  if (is.null(x)) return(NULL)
  type <- typeof(x)
  attrs <- attributes(x)
  carry <- function(why) sprintf("`%s` is %s, which JSON cannot carry", path, why)
  if ((!is.null(attrs) && !identical(names(attrs), "names")) ||
      !(type %in% c("logical", "integer", "double", "character", "list"))) {
    return(carry(unencodable_reason(x)))
  }
  nms <- names(x)
  if (!is.null(nms) && !is_text(nms)) return(carry("a value whose names are not valid UTF-8"))
  if (type == "character") {
    return(if (!is_text(x)) carry("a string that is not valid UTF-8"))
  }
  if (type != "list") return(NULL)
  if (depth > 64L) return(carry("a list nested more than 64 deep"))
  for (i in seq_along(x)) {
    p <- value_problem_oracle(x[[i]], depth + 1L, element_path(path, nms, i))
    if (!is.null(p)) return(p)
  }
  NULL
}
