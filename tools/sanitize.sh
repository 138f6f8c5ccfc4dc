#!/usr/bin/env bash
# The test suite against the package compiled with AddressSanitizer and
# UndefinedBehaviorSanitizer (R itself uninstrumented, the runtimes preloaded
# into the R process), with gctorture at every allocation for the gctorture
# test; then a leak run (LeakSanitizer on) over the failure-path tests.
# Fails on any AddressSanitizer, LeakSanitizer or "runtime error:" report.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh --imports testthat

work=$(mktemp -d)
san="-fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=undefined"
flags="-g -O1 -fno-omit-frame-pointer $san"
printf 'CXXFLAGS = %s\nCXX14FLAGS = %s\nCXX17FLAGS = %s\nLDFLAGS = %s\n' \
  "$flags" "$flags" "$flags" "$san" >"$work/Makevars"
bash tools/install-copy.sh "$work" "$work/Makevars"
grep -q -- "-fsanitize=address" "$work/install.log"

preload="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)"
run_tests() {  # $1: log file; the filter comes from TOLVANE_TEST_FILTER
  LD_PRELOAD="$preload" R_LIBS="$work/lib" \
    TOLVANE_GCTORTURE_STEP=${TORTURE_STEP:-1} Rscript tools/suite.R >"$1" 2>&1
}

status=0
echo "== AddressSanitizer and UndefinedBehaviorSanitizer, whole suite"
ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  TOLVANE_TEST_FILTER= run_tests "$work/asan.log" || status=1
tail -n 1 "$work/asan.log"

echo "== LeakSanitizer, failure paths"
ASAN_OPTIONS=detect_leaks=1:halt_on_error=1 \
  LSAN_OPTIONS="suppressions=$PWD/tools/lsan.supp:print_suppressions=0" \
  TOLVANE_TEST_FILTER="boundary|early-exit|time|folvex" TORTURE_STEP=20 \
  run_tests "$work/lsan.log" || status=1
tail -n 1 "$work/lsan.log"

if grep -E -n "ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:" \
    "$work/asan.log" "$work/lsan.log"; then
  status=1
fi
echo "logs in $work"
if [ "$status" = 0 ]; then echo "sanitizers: clean"; else echo "sanitizers: FAILED"; fi
exit "$status"
