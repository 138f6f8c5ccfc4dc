# The long randomized version of the shared table of hostile documents: the
# base document changed at random, thousands of times, read by the Python
# package and by R's provenance_from_json(), which must agree on every one.
#
#   Rscript tools/json-agreement.R [N] [SEED]     (from the repository root,
#                                                  Tolvane installed)
#
# Python is TOLVANE_PYTHON or Debian's /usr/bin/python3; the package is put
# on its path from python/. Ends non-zero on a disagreement, and prints it.
library(Tolvane)
args <- commandArgs(TRUE)
n <- if (length(args) >= 1L) as.integer(args[[1L]]) else 5000L
seed <- if (length(args) >= 2L) as.integer(args[[2L]]) else 1L
python <- Sys.getenv("TOLVANE_PYTHON", "/usr/bin/python3")
out <- tempfile(fileext = ".json")
on.exit(unlink(out), add = TRUE)
status <- processx::run(python, c("tests/testthat/python/mutated_documents.py",
                                  "inst/schema/hostile-documents.json", n, seed, out),
                        env = c("current", PYTHONPATH = normalizePath("python")),
                        error_on_status = FALSE, stderr_to_stdout = TRUE)
if (status$status != 0L) stop("the Python side failed:\n", status$stdout)
cases <- jsonlite::read_json(out, simplifyVector = FALSE)
verdict <- vapply(cases, function(case) {
  tryCatch({
    provenance_from_json(case$text)
    TRUE
  }, tolvane_error_json = function(e) FALSE)
}, NA)
python_verdict <- vapply(cases, function(case) isTRUE(case$accepted), NA)
differ <- which(verdict != python_verdict)
cat(sprintf("%d documents, %d accepted by both, %d refused by both, %d disagreements\n",
            length(cases), sum(verdict & python_verdict), sum(!verdict & !python_verdict),
            length(differ)))
for (i in utils::head(differ, 5L)) {
  cat(sprintf("R %s, Python %s:\n%s\n\n", if (verdict[[i]]) "accepts" else "refuses",
              if (python_verdict[[i]]) "accepts" else "refuses", cases[[i]]$text))
}
if (length(differ)) quit(status = 1L)
