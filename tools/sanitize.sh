#!/usr/bin/env bash
# The test suite against the package compiled with AddressSanitizer and
# UndefinedBehaviorSanitizer (R itself uninstrumented, the runtimes preloaded
# into the R process), with gctorture at every allocation for the gctorture
# test; then a leak run (LeakSanitizer on) over the failure-path tests.
# Fails on any AddressSanitizer, LeakSanitizer or "runtime error:" report.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh Rcpp testthat

work=$(mktemp -d)
lib="$work/lib"
mkdir -p "$lib"
bash tools/copy-source.sh "$work/pkg"
san="-fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=undefined"
cat >"$work/Makevars" <<MAKEVARS
CXXFLAGS = -g -O1 -fno-omit-frame-pointer $san
CXX11FLAGS = -g -O1 -fno-omit-frame-pointer $san
CXX14FLAGS = -g -O1 -fno-omit-frame-pointer $san
CXX17FLAGS = -g -O1 -fno-omit-frame-pointer $san
LDFLAGS = $san
MAKEVARS
R_MAKEVARS_USER="$work/Makevars" R CMD INSTALL --preclean --no-test-load \
  --library="$lib" "$work/pkg" >"$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }
grep -q -- "-fsanitize=address" "$work/install.log"

preload="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)"
run_tests() {  # $1: log file, $2: test filter (regex, empty for all)
  LD_PRELOAD="$preload" R_LIBS="$lib" TOLVANE_GCTORTURE_STEP=${TORTURE_STEP:-1} \
    Rscript -e 'library(testthat); library(Tolvane)
      filter <- Sys.getenv("TOLVANE_TEST_FILTER"); if (!nzchar(filter)) filter <- NULL
      res <- as.data.frame(test_dir("tests/testthat", package = "Tolvane",
        load_package = "installed", filter = filter, stop_on_failure = FALSE,
        reporter = "summary"))
      cat(sprintf("\n%d passed, %d failed\n", sum(res$passed), sum(res$failed)))
      quit(status = any(res$failed > 0) || any(res$error))' \
    >"$1" 2>&1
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
