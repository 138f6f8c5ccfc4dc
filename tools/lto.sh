#!/usr/bin/env bash
# Builds the package with link-time optimisation and fails on any compiler
# or linker warning, the LTO type-mismatch and ODR warnings among them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh Rcpp

work=$(mktemp -d)
mkdir -p "$work/lib"
bash tools/copy-source.sh "$work/pkg"
lto="-flto=auto -Wlto-type-mismatch -Wodr"
cat >"$work/Makevars" <<MAKEVARS
CXXFLAGS = -g -O2 -Wall -pedantic $lto
CXX14FLAGS = -g -O2 -Wall -pedantic $lto
LDFLAGS = $lto
MAKEVARS
R_MAKEVARS_USER="$work/Makevars" R CMD INSTALL --library="$work/lib" \
  "$work/pkg" >"$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }
grep -q -- "-flto" "$work/install.log"
if grep -E "warning:|error:" "$work/install.log"; then
  echo "LTO build: warnings (log in $work/install.log)"
  exit 1
fi
R_LIBS="$work/lib" Rscript -e 'library(Tolvane); stopifnot(validate_folvex(build_folvex("a")))'
echo "LTO build: clean"
