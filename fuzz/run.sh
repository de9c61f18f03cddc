#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for a while on its seeds.
#   bash fuzz/run.sh [SECONDS] [TARGET...]
# SECONDS per target (default 60); targets default to every one built.
# New inputs found go to build/fuzz/corpus/<target>; crashes to build/fuzz/crashes.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
shift || true

CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DARCFILTER_FUZZ=ON -DARCFILTER_BUILD_TESTS=OFF >/dev/null
cmake --build build/fuzz --target fuzz_targets >/dev/null

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for t in build/fuzz/bin/*_fuzz; do targets+=("$(basename "$t")"); done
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
