#!/usr/bin/env bash
# Archives inside archives: `arcfilter list --recursive` of a 7z holding 200
# inner 7z archives of 100 entries each, against what the peers need for
# the same rows: `7zz l` of the outer archive, extracting it, and `7zz l` of
# each inner archive; and of a bomb of entries of zeros, against `7zz l`.
# Prints the figures as Markdown tables.
#
#   bench/nested_bench.sh [BUILD_DIR]      (default: build/linux)
#
# BENCH_RUNS (default 3) sets how many alternating runs each figure takes
# the best of; BENCH_QUICK=1 shrinks the archives for a smoke run.
set -euo pipefail

source "$(dirname "$0")/common.sh" "$@"
for tool in 7zz python3; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is needed" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/arcfilter-nested-XXXXXX")
trap 'rm -rf "$work"' EXIT

inner=$(scale 200)
entries=100
python3 - "$work/src" "$inner" "$entries" <<'PY'
import os, sys
root, inner, entries = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for i in range(inner):
    d = os.path.join(root, f"in{i:03d}")
    os.makedirs(d, exist_ok=True)
    for k in range(entries):
        with open(os.path.join(d, f"f{k:03d}.txt"), "w") as f:
            f.write(f"inner {i} entry {k}\n" * (1 + k % 20))
PY
mkdir -p "$work/inner"
for d in "$work/src"/in*; do
  (cd "$d" && 7zz a -bso0 -bsp0 -mx1 "$work/inner/$(basename "$d").7z" . >/dev/null)
done
(cd "$work/inner" && 7zz a -bso0 -bsp0 -mx1 -ms=on "$work/outer.7z" . >/dev/null)

peers="7zz l '$work/outer.7z' >/dev/null && 7zz x -y -bso0 -bsp0 -o'$work/x' '$work/outer.7z' >/dev/null \
&& for f in '$work/x'/*.7z; do 7zz l \"\$f\" >/dev/null; done"
read -r ours ours_mem theirs theirs_mem < <(measure \
  "'$arcfilter' list --recursive '$work/outer.7z'" \
  "$peers|rm -rf '$work/x'")
rows=$("$arcfilter" list --recursive --json "$work/outer.7z" | wc -l)
ratio=$(python3 -c "print(f'{$ours / $theirs:.2f}')")
met=$(python3 -c "print('yes' if $ours / $theirs <= 0.5 else 'no')")

echo "Made by \`bench/nested_bench.sh\` on $(date -u +%Y-%m-%d), $cores cores; best of $runs alternating runs;"
echo "load average when it ended: $(cut -d' ' -f1-3 /proc/loadavg). $rows rows: $inner inner 7z archives of $entries entries in one solid 7z."
echo
echo "| Measure | arcfilter list --recursive | 7zz l + 7zz x + 7zz l of each inner | ratio | target | met |"
echo "|---|---|---|---|---|---|"
echo "| time (s) | $ours | $theirs | $ratio | <= 0.5 | $met |"
echo "| peak memory (KiB) | $ours_mem | $theirs_mem | - | - | - |"

# A bomb: entries of zeros, each in a folder of its own, a few hundred
# bytes packed; an inner archive after them. Listing it recursively stops
# each entry at its first bytes and reaches the next without decoding the
# rest, so it takes about what `7zz l` takes to list it, not what decoding
# every entry would.
zeros=$(scale 16)
mkdir -p "$work/bomb"
for i in $(seq 1 "$zeros"); do truncate -s 256M "$work/bomb/zeros$i"; done
cp "$work/inner/in000.7z" "$work/bomb/zz.7z"
(cd "$work/bomb" && 7zz a -bso0 -bsp0 -m0=bzip2 -ms=off "$work/bomb.7z" . >/dev/null)
rm -rf "$work/bomb"
read -r bomb bomb_mem listed listed_mem < <(measure \
  "'$arcfilter' list --recursive '$work/bomb.7z'" \
  "7zz l '$work/bomb.7z' >/dev/null")
met=$(python3 -c "print('yes' if $bomb <= max(0.1, 2 * $listed) else 'no')")
echo
echo "$zeros entries of 256 MiB of zeros, each in a folder of its own, then an inner 7z: $(stat -c %s "$work/bomb.7z") bytes."
echo
echo "| Measure | arcfilter list --recursive | 7zz l | target | met |"
echo "|---|---|---|---|---|"
echo "| time (s) | $bomb | $listed | <= max(0.1, 2 × 7zz l) | $met |"
echo "| peak memory (KiB) | $bomb_mem | $listed_mem | - | - |"
