#!/usr/bin/env bash
# Builds the package with link-time optimisation and fails on any compiler
# or linker warning, the LTO type-mismatch and ODR warnings among them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh --imports

work=$(mktemp -d)
lto="-flto=auto -Wlto-type-mismatch -Wodr"
printf 'CXXFLAGS = -g -O2 -Wall -pedantic %s\nCXX14FLAGS = -g -O2 -Wall -pedantic %s\nLDFLAGS = %s\n' \
  "$lto" "$lto" "$lto" >"$work/Makevars"
bash tools/install-copy.sh "$work" "$work/Makevars"
grep -q -- "-flto" "$work/install.log"
if grep -E "warning:|error:" "$work/install.log"; then
  echo "LTO build: warnings (log in $work/install.log)"
  exit 1
fi
R_LIBS="$work/lib" Rscript -e 'library(Tolvane); stopifnot(validate_folvex(build_folvex("a")))'
echo "LTO build: clean"
