#!/usr/bin/env bash
# Smoke fuzzing: builds the fuzz targets and runs each for about a minute on
# its seeds (fuzz/run.sh); fails on any crash, leak or failed check, and
# when one of the targets was not built.
#   bash tests/reliability/fuzz_smoke.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/../.."

rm -f build/fuzz/*_fuzz.log
bash fuzz/run.sh "${1:-60}"
for target in locator_fuzz hostile_host_fuzz pipeline_fuzz deflate64_fuzz; do
  if ! grep -q "stat::number_of_executed_units" "build/fuzz/$target.log" 2>/dev/null; then
    echo "$target did not run"
    exit 1
  fi
done
