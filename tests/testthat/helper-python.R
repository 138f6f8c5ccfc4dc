# A python3 that imports anndata: TOLVANE_PYTHON, the first on the PATH, or
# Debian's own. Skips the test when there is none, except in CI, where the
# tests must run.
anndata_python <- function() {
  candidates <- unique(c(Sys.getenv("TOLVANE_PYTHON"), Sys.which("python3"),
                         "/usr/bin/python3"))
  for (python in candidates[nzchar(candidates)]) {
    status <- suppressWarnings(system2(python, shQuote(c("-c", "import anndata")),
                                       stdout = FALSE, stderr = FALSE))
    if (identical(status, 0L)) return(python)
  }
  if (identical(Sys.getenv("CI"), "true")) {
    fail("no python3 that imports anndata; CI must install python3-anndata")
  }
  skip("no python3 that imports anndata")
}
