#!/usr/bin/env bash
# The cluster driver (cluster/scan_cluster.py) on this machine against one
# `arcfilter scan --json --jobs 12` of the same tree of small 7z and Cabinet
# archives, side by side: the driver with 3 workers of 4 jobs each, once
# starting its own local cluster and once on a cluster already running, and
# the driver's own time from connected to the last line written (the walk,
# which tasks overlap, and the scan). Prints a table of best times (of
# alternating runs) and ratios to the single scan.
#
#   bench/cluster_bench.sh [BUILD_DIR]      (default: build/linux)
#
# BENCH_RUNS (default 3; each figure takes the best of twice that),
# BENCH_COUNTS (default "5000 50000 500000": archives in each tree), BENCH_QUICK=1
# (a twentieth of each count), CLUSTER_PYTHON (default /usr/bin/python3: the
# Python with Dask's distributed scheduler).
set -euo pipefail

source "$(dirname "$0")/common.sh" "$@"
arcfilter=$(realpath "$arcfilter")
python=${CLUSTER_PYTHON:-/usr/bin/python3}
driver=$repo/cluster/scan_cluster.py
counts=${BENCH_COUNTS:-5000 50000 500000}
runs=$((runs * 2))
"$python" -c 'import distributed' 2>/dev/null \
  || { echo "bench: $python cannot import Dask's distributed scheduler (python3-distributed)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/arcfilter-clusterbench-XXXXXX")
standing=
cleanup() {
  if [ -n "$standing" ]; then
    kill "$standing" 2>/dev/null || true
    wait "$standing" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# A local cluster like the driver's own (3 workers of one thread, loopback
# only), left running: its address goes to $work/address.
cat > "$work/standing.py" <<'PY'
import logging, os, signal, sys
from distributed import LocalCluster

if __name__ == "__main__":
    cluster = LocalCluster(n_workers=3, threads_per_worker=1, host="127.0.0.1", dashboard_address=None,
                           scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
                           worker_dashboard_address="127.0.0.1:0", silence_logs=logging.ERROR)
    with open(sys.argv[1] + ".part", "w") as f:
        f.write(cluster.scheduler_address)
    os.replace(sys.argv[1] + ".part", sys.argv[1])
    # Until told to stop; then the workers go with it.
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: None)
    signal.pause()
    cluster.close()
PY
"$python" "$work/standing.py" "$work/address" &
standing=$!
for _ in $(seq 600); do [ -s "$work/address" ] && break; sleep 0.1; done
[ -s "$work/address" ] || { echo "bench: the standing cluster did not start" >&2; exit 1; }
address=$(cat "$work/address")

ratio() { python3 -c "print(f'{$1 / $2:.2f}')"; }

# The driver's walk and scan steps (connected to last line) on the standing
# cluster, best of $runs runs.
scan_step() {  # tree
  local best=
  for _ in $(seq "$runs"); do
    local t
    t=$("$python" "$driver" "$1" --output "$work/step.json" --scheduler "$address" --jobs 4 \
        --arcfilter "$arcfilter" --verbose 2>&1 >/dev/null \
        | sed -n 's/^scan_cluster: \(walk\|scan\): \([0-9.]*\) s.*/\2/p' \
        | python3 -c 'import sys; print(sum(float(x) for x in sys.stdin.read().split()))')
    best=$(python3 -c "print(min($t, ${best:-$t}))")
  done
  echo "$best"
}

rows=$work/rows.md
: > "$rows"
base=$work/base
made=0
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
for count in $counts; do
  n=$(scale "$count")
  tree=$work/tree$n
  # The smallest tree is made with 7zz and gcab; larger ones are copies of it.
  if [ "$made" = 0 ]; then
    "$python" "$repo/tests/cluster/make_tree.py" "$base" $((n / 2)) --damaged 0
    rm -rf "$base/other" "$base/split"
    made=$n
  fi
  mkdir -p "$tree"
  for i in $(seq $((n / made))); do cp -r "$base" "$tree/copy$i"; done

  # The driver's lines are the single scan's.
  "$arcfilter" scan --json --jobs 12 "$tree" | sort > "$work/one.sorted"
  "$python" "$driver" "$tree" --output "$work/cluster.json" --scheduler "$address" --jobs 4 --arcfilter "$arcfilter" >/dev/null
  sort "$work/cluster.json" | cmp -s - "$work/one.sorted" \
    || { echo "bench: the driver's lines differ from the scan's ($n archives)" >&2; exit 1; }

  read -r one _ plain _ own _ running _ < <(measure \
    "'$arcfilter' scan --json --jobs 12 '$tree' > '$work/one.json'" \
    "'$arcfilter' scan --jobs 12 '$tree' > /dev/null" \
    "'$python' '$driver' '$tree' --output '$work/own.json' --workers 3 --jobs 4 --arcfilter '$arcfilter'" \
    "'$python' '$driver' '$tree' --output '$work/running.json' --scheduler '$address' --jobs 4 --arcfilter '$arcfilter'")
  step=$(scan_step "$tree")
  printf '| %s | %s s (%s s without --json) | %s s | %s | %s s | %s | %s s | %s |\n' "$n" "$one" "$plain" \
    "$own" "$(ratio "$own" "$one")" "$running" "$(ratio "$running" "$one")" "$step" "$(ratio "$step" "$one")" >> "$rows"
  rm -rf "$tree"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)" >&2

echo "Cluster driver against one scan, $cores cores, best of $runs alternating runs; target: driver <= 1.3 x scan"
echo
echo "| archives | scan --json --jobs 12 | driver, own local cluster | ratio | driver, running cluster | ratio | driver, connected to last line | ratio |"
echo "|---|---|---|---|---|---|---|---|"
cat "$rows"
