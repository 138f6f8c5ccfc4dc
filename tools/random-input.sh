#!/usr/bin/env bash
# The random-input test at length: TOLVANE_RANDOM_CALLS calls (default a
# million) of the routines with random values in every argument position.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh Rcpp testthat
lib=$(mktemp -d)
bash tools/copy-source.sh "$lib/src"
R CMD INSTALL --library="$lib" "$lib/src" >"$lib/install.log" 2>&1 ||
  { cat "$lib/install.log"; exit 1; }
R_LIBS="$lib" TOLVANE_RANDOM_CALLS=${TOLVANE_RANDOM_CALLS:-1000000} Rscript -e '
  library(testthat); library(Tolvane)
  res <- as.data.frame(test_dir("tests/testthat", package = "Tolvane",
    load_package = "installed", filter = "random-input", reporter = "summary",
    stop_on_failure = FALSE))
  cat(sprintf("\n%d passed, %d failed\n", sum(res$passed), sum(res$failed)))
  quit(status = any(res$failed > 0) || any(res$error))'
