#!/usr/bin/env bash
# Installs a clean copy of the package source into the library $1/lib,
# optionally with the compiler flags of the Makevars file $2, so that a
# special build (sanitizers, LTO) never mixes its objects with those of the
# working tree. The install log is $1/install.log.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$1
mkdir -p "$work/lib" "$work/pkg"
tar -c --exclude=.git --exclude='*.o' --exclude='*.so' --exclude='*.Rcheck' \
  --exclude='Tolvane_*.tar.gz' . | tar -x -C "$work/pkg"
if [ $# -gt 1 ]; then export R_MAKEVARS_USER=$2; fi
R CMD INSTALL --no-test-load --library="$work/lib" "$work/pkg" \
  >"$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }
