#!/usr/bin/env bash
# The long run of the multi-process tests of saved datasets: 200 saves
# killed at random moments instead of 10, and the concurrent updates and
# saves; then saves with parents, re-saves, moves and qs2 saves killed at
# random calls of file.rename() and unlink() (TOLVANE_CRASH_POINTS per
# kind, 100 by default) and at random moments (TOLVANE_CRASH_ROUNDS, 400).
# Installs the package into a library of its own first (the child
# processes load it from there). Prints how the kills fell.
set -euo pipefail
cd "$(dirname "$0")/.."
lib=${TOLVANE_STRESS_LIB:-$(mktemp -d)}
R CMD INSTALL --library="$lib" . >"$lib/install.log" 2>&1 || { cat "$lib/install.log"; exit 1; }
R_LIBS="$lib" TOLVANE_STRESS=1 TOLVANE_SHOW_STATES=1 TOLVANE_TEST_FILTER=datasets \
  Rscript tools/suite.R
R_LIBS="$lib" TOLVANE_STRESS=1 TOLVANE_SHOW_STATES=1 TOLVANE_TEST_FILTER=crash-points \
  Rscript tools/suite.R

# The long byte-flip table: TOLVANE_FLIPS (1000) random damages of one to
# three bytes in each kind of file the package reads (sidecars of versions 2
# and 3, the catalog's index, the project id, data files in RDS, gzip or
# not, and qs2), each read in a child process; prints the outcomes.
R_LIBS="$lib" TOLVANE_STRESS=1 TOLVANE_FLIPS="${TOLVANE_FLIPS:-1000}" \
  TOLVANE_TEST_FILTER=integrity Rscript tools/suite.R
