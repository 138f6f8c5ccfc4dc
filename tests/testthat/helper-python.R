# A python3 that imports anndata (and the other modules of `imports`):
# TOLVANE_PYTHON, the first on the PATH, or Debian's own. Skips the test
# when there is none, except in CI, where the tests must run.
anndata_python <- function(imports = "anndata") {
  candidates <- unique(c(Sys.getenv("TOLVANE_PYTHON"), Sys.which("python3"),
                         "/usr/bin/python3"))
  for (python in candidates[nzchar(candidates)]) {
    status <- suppressWarnings(system2(python, shQuote(c("-c", paste("import", imports))),
                                       stdout = FALSE, stderr = FALSE))
    if (identical(status, 0L)) return(python)
  }
  skip_or_fail(paste("no python3 that imports", imports))
}

skip_or_fail <- function(why) {
  if (identical(Sys.getenv("CI"), "true")) fail(paste0(why, "; CI must have it"))
  skip(why)
}

# The source of the Python package (the repository's python/): named by
# TOLVANE_PYTHON_PACKAGE, as CI does for a check of the built package, whose
# tarball leaves it out, or found beside the tests in the source tree.
python_package_source <- function() {
  dirs <- c(Sys.getenv("TOLVANE_PYTHON_PACKAGE"), test_path("..", "..", "python"))
  for (dir in dirs[nzchar(dirs)]) {
    if (file.exists(file.path(dir, "pyproject.toml"))) return(normalizePath(dir))
  }
  skip_or_fail("the Python package's source (python/) is not found")
}

# The package's JSON Schema and the shared table of hostile documents, as
# the installed R package holds them.
packaged_schema_file <- function(name) {
  path <- system.file("schema", name, package = "Tolvane")
  if (!nzchar(path)) path <- test_path("..", "..", "inst", "schema", name)
  normalizePath(path)
}

# Installs the Python package with pip into a temporary target, once per
# session, from a copy of its source beside a copy of the R package's
# schema (the layout of the repository, so that nothing is written into
# it). Gives the target, the copy of the source and the python used.
python_package <- local({
  installed <- NULL
  function() {
    if (!is.null(installed)) return(installed)
    python <- anndata_python("setuptools, pip, anndata, pandas")
    source <- python_package_source()
    root <- tempfile("tolvane-python-")
    dir.create(file.path(root, "inst", "schema"), recursive = TRUE)
    file.copy(source, root, recursive = TRUE)
    copy <- file.path(root, basename(source))
    if (basename(source) != "python") {
      file.rename(copy, file.path(root, "python"))
      copy <- file.path(root, "python")
    }
    unlink(file.path(copy, c("build", "tolvane.egg-info")), recursive = TRUE)
    file.copy(packaged_schema_file("tolvane-provenance.schema.json"),
              file.path(root, "inst", "schema"))
    target <- file.path(root, "target")
    res <- run_python(python, c("-m", "pip", "install", "--no-build-isolation",
                                "--no-index", "--no-deps", "--quiet",
                                "--disable-pip-version-check", "--target", target,
                                copy))
    if (res$status != 0L) {
      fail(paste(c("pip could not install the Python package:", res$output),
                 collapse = "\n"))
    }
    installed <<- list(python = python, target = target, source = copy)
    installed
  }
})

# Runs python with args, without a shell when processx is installed (paths
# quoted for system2() otherwise); gives the status and the output lines.
# `env`: variables to set, such as PYTHONPATH.
run_python <- function(python, args, env = character(), wd = NULL) {
  if (requireNamespace("processx", quietly = TRUE)) {
    res <- processx::run(python, args, error_on_status = FALSE, stderr_to_stdout = TRUE,
                         timeout = 300, env = c("current", env), wd = wd)
    return(list(status = res$status, output = strsplit(res$stdout, "\n")[[1]]))
  }
  old <- if (length(env)) Sys.getenv(names(env), unset = NA) else character()
  if (length(env)) do.call(Sys.setenv, as.list(env))
  on.exit({
    for (k in names(old)) {
      if (is.na(old[[k]])) Sys.unsetenv(k) else do.call(Sys.setenv, as.list(old[k]))
    }
  }, add = TRUE)
  if (!is.null(wd)) {
    here <- setwd(wd)
    on.exit(setwd(here), add = TRUE)
  }
  out <- suppressWarnings(system2(python, shQuote(args), stdout = TRUE, stderr = TRUE))
  list(status = attr(out, "status") %||% 0L, output = as.character(out))
}

# The installed package's python with its own arguments.
run_tolvane_python <- function(args) {
  pkg <- python_package()
  run_python(pkg$python, args, env = c(PYTHONPATH = pkg$target, PYTHONDONTWRITEBYTECODE = "1"))
}

# The text of one case of the shared table of hostile documents: the base
# document with the first occurrence of replace[[1]] replaced, cut to `cut`
# characters, or `text` of its own.
hostile_case_text <- function(table, case) {
  base <- table$base
  if (!is.null(case$text)) return(case$text)
  if (!is.null(case$cut)) return(substr(base, 1L, case$cut))
  if (is.null(case$replace)) return(base)
  old <- case$replace[[1L]]
  at <- regexpr(old, base, fixed = TRUE)
  if (at < 0L) stop(sprintf("case \"%s\": its text to replace is not in the base", case$name))
  paste0(substr(base, 1L, at - 1L), case$replace[[2L]],
         substr(base, at + nchar(old), nchar(base)))
}
