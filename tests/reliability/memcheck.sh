#!/usr/bin/env bash
# The real-archive, Cabinet and fault-injection suites under valgrind's
# memcheck (build/linux): fails on any invalid access, use of undefined
# memory, or leak. memcheck.supp keeps out two reports that are not the
# project's (GoogleTest, the dynamic loader).
#   bash tests/reliability/memcheck.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

[ -f build/linux/build.ninja ] || cmake --preset linux >/dev/null
cmake --build build/linux --target refhost_tests cabinet_tests reliability_tests >/dev/null

memcheck=(valgrind -q --error-exitcode=99 --leak-check=full --show-leak-kinds=definite,indirect,possible
          --errors-for-leak-kinds=definite,indirect,possible --num-callers=30
          --suppressions=tests/reliability/memcheck.supp)
status=0
run() {
  local name=$1 log=build/linux/memcheck-$1.log rc=0
  shift
  "${memcheck[@]}" --log-file="$log" "$@" >"$log.out" 2>&1 || rc=$?
  if [ -s "$log" ] || [ "$rc" -eq 99 ]; then
    echo "$name: memcheck found errors; see $log"
    head -n 60 "$log"
    status=1
  elif [ "$rc" -ne 0 ]; then
    echo "$name: tests failed under memcheck; see $log.out"
    grep -E "^\[  FAILED  \]" "$log.out" || tail -n 20 "$log.out"
    status=1
  else
    echo "$name: clean, $(grep -E '^\[  PASSED  \]' "$log.out")"
  fi
}
run refhost build/linux/bin/refhost_tests
run cabinet build/linux/bin/cabinet_tests
run faults build/linux/bin/reliability_tests --gtest_filter=*FaultInjection.*
exit $status
