#!/usr/bin/env bash
# Copies the package source, without build products, into the directory $1,
# so that a special build (sanitizers, LTO) never mixes its objects with
# those of the working tree.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p "$1"
tar -c --exclude=.git --exclude='*.o' --exclude='*.so' --exclude='*.Rcheck' \
  --exclude='Tolvane_*.tar.gz' . | tar -x -C "$1"
