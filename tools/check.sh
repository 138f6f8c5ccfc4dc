#!/usr/bin/env bash
# Builds the package and runs R CMD check --as-cran on the tarball with the
# test suite, offline: only the checks that need the network are off.
# Ends non-zero unless the check ends in Status: OK.
set -euo pipefail
cd "$(dirname "$0")/.."

# the package's own dependencies, the containers and tools the tests and the
# vignette use (none of them is skipped here: the DESCRIPTION's Imports and
# Suggests), and Debian's Python with pip, setuptools, pandas and anndata for
# the Python package (installed by the tests) and the round trip through an
# h5ad file
bash tools/install-deps.sh --imports --suggests deb:pandoc deb:qpdf \
  deb:python3-anndata deb:python3-pandas deb:python3-setuptools deb:python3-pip \
  deb:libpq-dev deb:postgresql deb:chromium

out=${TOLVANE_CHECK_DIR:-$(mktemp -d)}
mkdir -p "$out"
R CMD build --no-manual . >"$out/build.log" 2>&1 || { cat "$out/build.log"; exit 1; }
tarball=$(ls -t Tolvane_*.tar.gz | head -n 1)
mv "$tarball" "$out/"

# the tarball leaves python/ out; its tests install it from here
export TOLVANE_PYTHON_PACKAGE="$PWD/python"
cd "$out"
export _R_CHECK_CRAN_INCOMING_=FALSE _R_CHECK_SYSTEM_CLOCK_=FALSE NOT_CRAN=true
status=0
R CMD check --as-cran --no-manual "$tarball" | tee check.log || status=$?
if [ -f Tolvane.Rcheck/tests/testthat.Rout.fail ]; then
  cat Tolvane.Rcheck/tests/testthat.Rout.fail
fi
grep -q '^Status: OK' check.log || exit 1
exit "$status"
