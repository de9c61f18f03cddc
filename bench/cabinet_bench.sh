#!/usr/bin/env bash
# Benchmarks of the arcfilter command on Cabinet files against cabextract (and
# 7zz for extraction), side by side in one run, on cabinets the script makes
# with gcab (uncompressed and MSZIP). Writes docs/cabinet_bench.md.
#
#   bench/cabinet_bench.sh [BUILD_DIR]      (default: build/linux)
#
# BENCH_RUNS (default 3) sets how many timed runs each figure takes the best
# of; BENCH_QUICK=1 shrinks every cabinet for a smoke run.
set -euo pipefail

source "$(dirname "$0")/common.sh" "$@"
for tool in gcab cabextract 7zz python3; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is needed" >&2; exit 1; }
done

load_start=$(cut -d' ' -f1-3 /proc/loadavg)
work=$(mktemp -d "${TMPDIR:-/tmp}/arcfilter-cabbench-XXXXXX")
trap 'rm -rf "$work"' EXIT

# N small files in folders of 100, packed into one cabinet folder each way:
# many.cab uncompressed, manyz.cab MSZIP.
make_many() {  # count
  local count=$1 src=$work/src
  python3 - "$src" "$count" <<'PY'
import os, sys
root, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    d = os.path.join(root, f"d{i // 100:04d}")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"file{i:06d}.txt"), "w") as f:
        f.write(f"entry {i}\n" * (1 + i % 40))
PY
  local names
  mapfile -t names < <(cd "$src" && find . -type f | sed 's|^\./||' | sort)
  (cd "$src" && gcab -c "$work/many.cab" "${names[@]}" && gcab -c -z "$work/manyz.cab" "${names[@]}")
  rm -rf "$src"
}

# Files of N MiB, each the one entry of its own cabinet: random words
# (stored and MSZIP), numbered text lines, which compress well (MSZIP),
# and random bytes, which MSZIP keeps as they are; and cabinets of the
# words' first KiB to compare peak memory with.
make_big() {  # mib
  python3 - "$work/big" "$1" <<'PY'
import os, random, sys
root, mib = sys.argv[1], int(sys.argv[2])
os.makedirs(root, exist_ok=True)
random.seed(7)
words = [b"cabinet ", b"folder ", b"entry ", b"stream ", b"block ", b"host\n", b"filter "]
with open(os.path.join(root, "words.bin"), "wb") as f:
    for _ in range(mib):
        f.write(b"".join(random.choices(words, k=200000))[:1 << 20])
with open(os.path.join(root, "text.bin"), "wb") as f:
    left, line = mib << 20, 0
    while left > 0:
        block = b"".join(b"line %08d of the sample log: archive filter host stream entry\n" % (line + i)
                         for i in range(16384))[:left]
        f.write(block)
        left -= len(block)
        line += 16384
noise = random.Random(9)
with open(os.path.join(root, "noise.bin"), "wb") as f:
    for _ in range(mib):
        f.write(noise.randbytes(1 << 20))
PY
  head -c 1024 "$work/big/words.bin" > "$work/big/small.bin"
  (cd "$work/big" && gcab -c "$work/words.cab" words.bin && gcab -c -z "$work/wordsz.cab" words.bin &&
    gcab -c -z "$work/textz.cab" text.bin && gcab -c -z "$work/noisez.cab" noise.bin)
  (cd "$work/big" && gcab -c "$work/small.cab" small.bin && gcab -c -z "$work/smallz.cab" small.bin)
  rm -rf "$work/big"
}

ratio() { python3 -c "print(f'{$1 / $2:.2f}')"; }
meets() { python3 -c "print('yes' if $1 else 'no')"; }
mib() { python3 -c "print(f'{$1 / 1024:.1f}')"; }

rows=$work/rows.md
: > "$rows"
row() {  # case ours theirs ratio target met rss
  printf '| %s | %s | %s | %s | %s | %s | %s |\n' "$@" >> "$rows"
}

n=$(scale 20000)
make_many "$n"
jobs=$(( cores < 8 ? cores : 8 ))
for kind in none MSZIP; do
  cab=$work/many.cab
  [ "$kind" = MSZIP ] && cab=$work/manyz.cab

  # 1. Listing.
  read -r ours ours_mem theirs theirs_mem < <(runs=$((runs * 4)) measure "'$arcfilter' list '$cab'" "cabextract -l '$cab'")
  r=$(ratio "$ours" "$theirs")
  row "list $n files, $kind" "$ours s" "$theirs s (\`-l\`)" "$r" "<= 1.0" "$(meets "$r <= 1.0")" \
    "$(mib "$ours_mem") / $(mib "$theirs_mem")"

  # 2. Extracting every file into a fresh folder: with the writer threads
  # (the default --jobs) and with one writer, against cabextract and 7zz,
  # in turns. The removal of the last run's files and the flush of their
  # writes are untimed.
  read -r ours ours_mem serial serial_mem theirs theirs_mem sz sz_mem < <(runs=$((runs * 2)) measure \
    "'$arcfilter' extract -q --all -d '$work/x1' '$cab'|rm -rf '$work/x1' && sync" \
    "'$arcfilter' extract -q --jobs 1 --all -d '$work/x1' '$cab'|rm -rf '$work/x1' && sync" \
    "cabextract -q -d '$work/x2' '$cab'|rm -rf '$work/x2' && sync" \
    "7zz x -bso0 -bsp0 -o'$work/x3' '$cab'|rm -rf '$work/x3' && sync")
  diff -r "$work/x1" "$work/x2" >/dev/null || { echo "bench: the extracted trees differ ($kind)" >&2; exit 1; }
  diff -r "$work/x3" "$work/x2" >/dev/null || { echo "bench: 7zz's tree differs ($kind)" >&2; exit 1; }
  rm -rf "$work/x1" "$work/x2" "$work/x3"
  r=$(ratio "$ours" "$theirs")
  row "extract --all, $n files, $kind, $jobs writers" "$ours s" "$theirs s (\`-d\`)" "$r" "<= 0.4" "$(meets "$r <= 0.4")" \
    "$(mib "$ours_mem") / $(mib "$theirs_mem")"
  r=$(ratio "$ours" "$sz")
  row "the same against 7zz" "$ours s" "$sz s (7zz x)" "$r" "-" "-" "$(mib "$ours_mem") / $(mib "$sz_mem")"
  r=$(ratio "$serial" "$theirs")
  row "the same with --jobs 1" "$serial s" "$theirs s (\`-d\`)" "$r" "-" "-" "$(mib "$serial_mem") / $(mib "$theirs_mem")"
done
rm -f "$work/many.cab" "$work/manyz.cab"

size=$(scale 200)
make_big "$size"
for case in "none|words|small|random words" "MSZIP|wordsz|smallz|random words" "MSZIP|textz|smallz|text lines" \
  "MSZIP|noisez|smallz|random bytes"; do
  IFS='|' read -r kind name small data <<< "$case"
  cab=$work/$name.cab small=$work/$small.cab
  cmp <("$arcfilter" extract -q "$cab" 1 --stdout) <(cabextract -q -p "$cab") \
    || { echo "bench: the ${size} MiB entry differs ($kind, $data)" >&2; exit 1; }

  # 3. One large entry to /dev/null: throughput, cabextract's time over ours.
  read -r ours ours_mem theirs theirs_mem small_mem < <(runs=$((runs * 2)) measure "'$arcfilter' extract -q '$cab' 1 --stdout" \
    "cabextract -q -p '$cab'" "'$arcfilter' extract -q '$small' 1 --stdout" | cut -d' ' -f1-4,6)
  r=$(ratio "$theirs" "$ours")
  row "one $size MiB entry to /dev/null, $kind, $data (throughput ratio)" "$ours s" "$theirs s (\`-p\`)" "$r" ">= 1.0" \
    "$(meets "$r >= 1.0")" "$(mib "$ours_mem") / $(mib "$theirs_mem")"

  # 4. Peak memory of that extraction against a 1 KiB entry's: flat when
  # the entry streams through and is never held whole, what the large one
  # adds being the decoder's ring, thread and window, under 1 MiB.
  grow=$(( ours_mem - small_mem ))
  row "peak RSS of arcfilter, $size MiB entry against a 1 KiB one, $kind, $data" "$(mib "$ours_mem") MiB" \
    "— (1 KiB entry: $(mib "$small_mem") MiB)" "$(ratio "$ours_mem" "$small_mem")" "+1.0 MiB at most" \
    "$(meets "$grow <= 1024")" "+$(mib "$grow")"
  rm -f "$cab"
done

# 5. The fixed cost of a run (start-up, loading the filter and its
# libraries) against cabextract's start, both net of what starting a
# command through sh and GNU time costs.
read -r ours _ theirs _ none _ < <(runs=$((runs * 20)) measure "'$arcfilter' info" "cabextract --version" "true")
row "start-up: \`arcfilter info\` against \`cabextract --version\`, net of sh's \`true\`" \
  "$(python3 -c "print(f'{$ours - $none:.4f}')") s" "$(python3 -c "print(f'{$theirs - $none:.4f}')") s" \
  "$(python3 -c "print(f'{($ours - $none) / ($theirs - $none):.2f}')")" "-" "-" "-"

mkdir -p "$docs"
{
  echo "# Cabinet benchmarks"
  echo
  echo "Made by \`bench/cabinet_bench.sh\` on $(date -u +%Y-%m-%d), $cores cores, $(cabextract --version | head -1);"
  echo "best of $runs runs of each command ($((runs * 4)) for the listings, $((runs * 2)) for the extractions and the single entries), taken in turns with the commands it is compared with. The"
  echo "cabinets are made by gcab at run time, each with every file in one folder, uncompressed (none)"
  echo "or MSZIP. For throughput the ratio is cabextract's time over arcfilter's; for the others"
  echo "arcfilter's over cabextract's. Peak RSS in MiB, arcfilter / cabextract; in the memory rows, what"
  echo "the large entry adds to the small one's."
  echo
  echo "| Case | arcfilter | cabextract | ratio | target | met | peak RSS |"
  echo "|---|---|---|---|---|---|---|"
  cat "$rows"
  echo
  echo "Load average when it started: $load_start; when it ended: $(cut -d' ' -f1-3 /proc/loadavg)."
} > "$work/report.md"
cp "$work/report.md" "$docs/cabinet_bench.md"
cat "$work/report.md"
