#!/usr/bin/env bash
# The concurrency suite under ThreadSanitizer: configures build/tsan with
# -fsanitize=thread, builds the suite and what it loads (the filter, the
# host libraries), runs it, and fails on any race report.
#   bash tests/reliability/tsan.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

flags="-fsanitize=thread -fno-omit-frame-pointer"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread >/dev/null
cmake --build build/tsan --target concurrency_tests >/dev/null

# A race report makes the program exit with 66 even when every test passed.
log=build/tsan/concurrency.log
if ! TSAN_OPTIONS="halt_on_error=0 exitcode=66 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
     build/tsan/bin/concurrency_tests >"$log" 2>&1; then
  grep -m1 -A40 "WARNING: ThreadSanitizer" "$log" || tail -n 40 "$log"
  echo "concurrency suite under ThreadSanitizer FAILED; see $log"
  exit 1
fi
if grep -q "ThreadSanitizer" "$log"; then
  grep -m1 -A40 "ThreadSanitizer" "$log"
  echo "ThreadSanitizer reported; see $log"
  exit 1
fi
grep -E "threads,|PASSED" "$log"
