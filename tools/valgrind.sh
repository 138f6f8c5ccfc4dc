#!/usr/bin/env bash
# The test suite under valgrind's memcheck with full leak checking. Fails on
# any memcheck error, and on bytes definitely lost from a stack that passes
# through the package's library (R's own check option does not fail on
# those: this reads the report).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh --imports testthat

work=$(mktemp -d)
bash tools/install-copy.sh "$work"

R_LIBS="$work/lib" TOLVANE_GCTORTURE_STEP=${TORTURE_STEP:-20} \
  R -d "valgrind --leak-check=full --show-leak-kinds=definite --num-callers=40" \
  --vanilla --slave -f tools/suite.R >"$work/valgrind.log" 2>&1 || true

status=0
grep -E "passed, [0-9]+ failed" "$work/valgrind.log" | tail -n 1
grep -E "ERROR SUMMARY|definitely lost:" "$work/valgrind.log" || status=1
grep -q "ERROR SUMMARY: 0 errors" "$work/valgrind.log" || status=1
grep -Eq "passed, 0 failed" "$work/valgrind.log" || status=1
# a definitely-lost block whose allocation stack names the package
if awk '/definitely lost in/ {block=1; hit=0} block && /Tolvane/ {hit=1}
        block && /^==[0-9]+== *$/ {if (hit) found=1; block=0}
        END {exit !found}' "$work/valgrind.log"; then
  echo "definitely lost in the package's code" >&2
  status=1
fi
echo "log in $work/valgrind.log"
if [ "$status" = 0 ]; then echo "valgrind: clean"; else echo "valgrind: FAILED"; fi
exit "$status"
