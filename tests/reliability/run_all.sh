#!/usr/bin/env bash
# The reliability steps the presets' test runs do not cover, from one entry
# point. The reliability suites themselves (faults, hostile archives, large
# files, threads) are ctest tests of the linux preset and run there. This
# runs, in this order:
#   - the concurrency and Cabinet suites under ThreadSanitizer (tsan preset,
#     build/tsan);
#   - the real-archive, Cabinet and fault-injection suites under memcheck,
#     over build/linux as the linux preset built it (built here only when
#     missing);
#   - smoke fuzzing: each fuzz target for FUZZ_SECONDS (default 60) on its
#     seeds (fuzz preset, build/fuzz).
# Exits non-zero when any step fails; ends with each step's verdict and time.
#   bash tests/reliability/run_all.sh
set -uo pipefail
cd "$(dirname "$0")/../.." || exit 1

status=0
summary=()

step() {
  local name=$1 start=$SECONDS verdict=passed
  shift
  echo
  echo "=== $name"
  "$@" || { verdict=FAILED; status=1; }
  summary+=("$(printf '%-34s %-7s %5ss' "$name" "$verdict" $((SECONDS - start)))")
}

start=$SECONDS
step "threads, Cabinet under TSan" bash tests/reliability/tsan.sh
step "memcheck" bash tests/reliability/memcheck.sh
step "smoke fuzzing" bash tests/reliability/fuzz_smoke.sh "${FUZZ_SECONDS:-60}"

echo
echo "=== Reliability summary"
printf '%s\n' "${summary[@]}"
echo "total $((SECONDS - start))s"
exit $status
