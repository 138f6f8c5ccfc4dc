#!/usr/bin/env bash
# The whole test suite with the gctorture comparison at every allocation
# (gctorture(TRUE)); the normal suite collects every 20 allocations.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh Rcpp testthat
lib=$(mktemp -d)
bash tools/copy-source.sh "$lib/src"
R CMD INSTALL --library="$lib" "$lib/src" >"$lib/install.log" 2>&1 ||
  { cat "$lib/install.log"; exit 1; }
R_LIBS="$lib" TOLVANE_GCTORTURE_STEP=1 Rscript -e '
  library(testthat); library(Tolvane)
  res <- as.data.frame(test_dir("tests/testthat", package = "Tolvane",
    load_package = "installed", reporter = "summary", stop_on_failure = FALSE))
  cat(sprintf("\n%d passed, %d failed\n", sum(res$passed), sum(res$failed)))
  quit(status = any(res$failed > 0) || any(res$error))'
