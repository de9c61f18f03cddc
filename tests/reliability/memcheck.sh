#!/usr/bin/env bash
# The real-archive, Cabinet and fault-injection suites under valgrind's
# memcheck: fails on any invalid access, use of undefined memory, or leak.
# memcheck.supp keeps out two reports that are not the project's
# (GoogleTest, the dynamic loader).
# The programs are those of build/linux as the linux preset built them
# (scripts/test.sh builds it first); they are built here only when missing.
#   bash tests/reliability/memcheck.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

if ! command -v valgrind >/dev/null; then
  echo "memcheck: valgrind is not installed (package valgrind)"
  exit 1
fi

needed=(refhost_tests command_tests cabinet_tests reliability_tests arcfilter libarcfilter.so)
for file in "${needed[@]}"; do
  if [ ! -e "build/linux/bin/$file" ]; then
    echo "memcheck: build/linux/bin/$file is missing; building the linux preset's suites"
    [ -f build/linux/build.ninja ] || cmake --preset linux >/dev/null
    if ! cmake --build --preset linux --target refhost_tests command_tests cabinet_tests reliability_tests \
         >build/linux/memcheck-build.log 2>&1; then
      tail -n 40 build/linux/memcheck-build.log
      echo "memcheck: build failed; see build/linux/memcheck-build.log"
      exit 1
    fi
    break
  fi
done

memcheck=(valgrind -q --error-exitcode=99 --leak-check=full --show-leak-kinds=definite,indirect,possible
          --errors-for-leak-kinds=definite,indirect,possible --num-callers=30
          --suppressions=tests/reliability/memcheck.supp)
# Any line in a log is a finding, but for valgrind's notice of an ioctl it
# has no model of (a pseudo-terminal's, opened by the password prompt's
# test), which reports nothing wrong with the program.
notice='noted but unhandled ioctl\|This could cause spurious value errors\|README_MISSING_SYSCALL_OR_IOCTL'
# A suite that hangs is stopped after `limit` seconds and fails.
limit=${ARCFILTER_SUITE_LIMIT:-1500}
status=0
run() {
  local name=$1 log=build/linux/memcheck-$1.log rc=0
  shift
  timeout --kill-after=10 "$limit" "${memcheck[@]}" --log-file="$log" "$@" >"$log.out" 2>&1 || rc=$?
  if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
    echo "$name: did not end under memcheck within ${limit}s; see $log.out"
    tail -n 5 "$log.out"
    status=1
  elif [ "$rc" -eq 99 ] || grep -qv -e "$notice" "$log"; then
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
run command build/linux/bin/command_tests
run cabinet build/linux/bin/cabinet_tests
run faults build/linux/bin/reliability_tests --gtest_filter=*FaultInjection.*
exit $status
