#!/usr/bin/env bash
# Under ThreadSanitizer: the concurrency suite, the Cabinet suite (whose
# entry streams hand bytes from a decoder thread to the reader), the
# command's file library (its writer pool and commits from several
# threads), the reference host's suite and the command's, which runs the
# command, built with ThreadSanitizer too, with its writer threads (a race
# in the command shows on its standard error, which those tests check).
# Configures the tsan preset (build/tsan), builds the suites and what they
# load (the filter, the host libraries, the command), runs them, and fails
# on any race report.
#   bash tests/reliability/tsan.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

cmake --preset tsan >/dev/null
suites=(concurrency_tests cabinet_tests cli_tests refhost_tests command_tests)
if ! cmake --build --preset tsan --target "${suites[@]}" >build/tsan/build.log 2>&1; then
  tail -n 40 build/tsan/build.log
  echo "tsan: build failed; see build/tsan/build.log"
  exit 1
fi

# A race report makes a program exit with 66 even when every test passed.
# A suite that hangs is stopped after `limit` seconds and fails.
limit=${ARCFILTER_SUITE_LIMIT:-1200}
status=0
for suite in "${suites[@]}"; do
  log=build/tsan/$suite.log
  rc=0
  TSAN_OPTIONS="halt_on_error=0 exitcode=66 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
    timeout --kill-after=10 "$limit" "build/tsan/bin/$suite" >"$log" 2>&1 || rc=$?
  if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
    echo "$suite under ThreadSanitizer did not end within ${limit}s; its last lines:"
    tail -n 5 "$log"
    status=1
  elif [ "$rc" -ne 0 ]; then
    grep -m1 -A40 "WARNING: ThreadSanitizer" "$log" || tail -n 40 "$log"
    echo "$suite under ThreadSanitizer FAILED; see $log"
    status=1
  elif grep -q "ThreadSanitizer" "$log"; then
    grep -m1 -A40 "ThreadSanitizer" "$log"
    echo "$suite: ThreadSanitizer reported; see $log"
    status=1
  else
    echo "$suite: $(grep -E "threads,|PASSED" "$log" | tr '\n' ' ')"
  fi
done
exit $status
