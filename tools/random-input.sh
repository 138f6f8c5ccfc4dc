#!/usr/bin/env bash
# The random-input test at length: TOLVANE_RANDOM_CALLS calls (default a
# million) of the routines with random values in every argument position.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh --imports testthat
work=$(mktemp -d)
bash tools/install-copy.sh "$work"
R_LIBS="$work/lib" TOLVANE_TEST_FILTER=random-input \
  TOLVANE_RANDOM_CALLS=${TOLVANE_RANDOM_CALLS:-1000000} Rscript tools/suite.R
