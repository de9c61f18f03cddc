#!/usr/bin/env bash
# Builds the fuzz targets (the fuzz preset: clang 14, build/fuzz) and runs
# each for a while on its seeds.
#   bash fuzz/run.sh [SECONDS] [TARGET...]
# SECONDS per target (default 60); targets default to every one built.
# New inputs found go to build/fuzz/corpus/<target>; crashes to build/fuzz/crashes.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
shift || true

for compiler in clang-14 clang++-14; do
  if ! command -v "$compiler" >/dev/null; then
    echo "fuzz: $compiler is not installed (packages clang-14 libfuzzer-14-dev libclang-rt-14-dev)"
    exit 1
  fi
done

cmake --preset fuzz >/dev/null
if ! cmake --build --preset fuzz --target fuzz_targets >build/fuzz/build.log 2>&1; then
  tail -n 40 build/fuzz/build.log
  echo "fuzz: build failed; see build/fuzz/build.log"
  exit 1
fi

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for t in build/fuzz/bin/*_fuzz; do
    [ -x "$t" ] && targets+=("$(basename "$t")")
  done
  if [ ${#targets[@]} -eq 0 ]; then
    echo "fuzz: no fuzz target was built in build/fuzz/bin"
    exit 1
  fi
fi

mkdir -p build/fuzz/crashes
status=0
for target in "${targets[@]}"; do
  seeds="fuzz/corpus/${target%_fuzz}"
  work="build/fuzz/corpus/${target%_fuzz}"
  mkdir -p "$work"
  [ -d "$seeds" ] && cp -n "$seeds"/* "$work"/ 2>/dev/null || true
  echo "== $target: ${seconds}s"
  if ! "build/fuzz/bin/$target" -max_total_time="$seconds" -print_final_stats=1 \
       -artifact_prefix=build/fuzz/crashes/ "$work" 2>build/fuzz/$target.log; then
    echo "$target FAILED; see build/fuzz/$target.log"
    tail -n 30 "build/fuzz/$target.log"
    status=1
  else
    grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "build/fuzz/$target.log" | sed "s/^/   /"
  fi
done
exit $status
