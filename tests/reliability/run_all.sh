#!/usr/bin/env bash
# Every reliability suite from one entry point. Builds what each needs, then
# runs, in this order:
#   - the fault-injection, hostile-archive, large-file and concurrency
#     suites (build/linux, through ctest);
#   - the concurrency and Cabinet suites under ThreadSanitizer (build/tsan);
#   - the real-archive, Cabinet and fault-injection suites under memcheck;
#   - smoke fuzzing: each fuzz target for FUZZ_SECONDS (default 60) on its
#     seeds (build/fuzz).
# Exits non-zero when any step fails; ends with each step's verdict and time.
#   bash tests/reliability/run_all.sh
set -uo pipefail
cd "$(dirname "$0")/../.."

jobs=$(nproc)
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

build_linux() {
  [ -f build/linux/build.ninja ] || cmake --preset linux >/dev/null
  cmake --build build/linux --target reliability_tests concurrency_tests refhost_tests
}

suites() {
  (cd build/linux && ctest --output-on-failure -j"$jobs" -R '^reliability_')
}

start=$SECONDS
step "build (build/linux)" build_linux
step "faults, hostile, large, threads" suites
step "threads, Cabinet under TSan" bash tests/reliability/tsan.sh
step "memcheck" bash tests/reliability/memcheck.sh
step "smoke fuzzing" bash tests/reliability/fuzz_smoke.sh "${FUZZ_SECONDS:-60}"

echo
echo "=== Reliability summary"
printf '%s\n' "${summary[@]}"
echo "total $((SECONDS - start))s"
exit $status
