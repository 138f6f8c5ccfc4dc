#!/usr/bin/env bash
# The whole test suite with the gctorture comparison at every allocation
# (gctorture(TRUE)); the normal suite collects every 20 allocations.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh --imports testthat
work=$(mktemp -d)
bash tools/install-copy.sh "$work"
R_LIBS="$work/lib" TOLVANE_GCTORTURE_STEP=1 Rscript tools/suite.R
