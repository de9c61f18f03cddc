#!/usr/bin/env bash
# Benchmarks of the arcfilter command against bsdtar and 7zz, on archives the
# script makes. Writes docs/refhost_bench.md and, with gnuplot, the plot
# docs/refhost_scaling.png.
#
#   bench/refhost_bench.sh [BUILD_DIR]      (default: build/linux)
#
# BENCH_RUNS (default 3) sets how many timed runs each figure takes the best
# of; BENCH_QUICK=1 shrinks every archive for a smoke run.
set -euo pipefail

source "$(dirname "$0")/common.sh" "$@"
for tool in 7zz bsdtar python3; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is needed" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/arcfilter-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

# A folder of N small files in folders of 100, packed as one solid 7z.
make_many() {  # count archive
  local count=$1 archive=$2 src=$work/src-$1
  if [ ! -d "$src" ]; then
    python3 - "$src" "$count" <<'PY'
import os, sys
root, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    d = os.path.join(root, f"d{i // 100:04d}")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"file{i:06d}.txt"), "w") as f:
        f.write(f"entry {i}\n" * (1 + i % 40))
PY
  fi
  (cd "$src" && 7zz a -bso0 -bsp0 -mx1 -ms=on "$archive" . >/dev/null)
}

report=$work/report.md
{
  echo "# arcfilter benchmarks"
  echo
  echo "Made by \`bench/refhost_bench.sh\` on $(date -u +%Y-%m-%d), $cores cores${BENCH_CPUS:+ (the commands kept to CPUs $BENCH_CPUS of $(nproc) while other work ran on the rest)}; best of $runs runs of each command ($((runs * 4)) for the 20,000-entry listing, $((runs * 2)) for the large entry and the extraction of small files), taken in turns with"
  echo "the commands it is compared with; load average when it started: $(cut -d' ' -f1-3 /proc/loadavg)."
  echo
  echo "| Measure | arcfilter | reference | ratio | target | met |"
  echo "|---|---|---|---|---|---|"
} > "$report"

row() {  # label ours theirs ratio target met
  printf '| %s | %s | %s | %s | %s | %s |\n' "$@" >> "$report"
}
ratio() { python3 -c "print(f'{$1 / $2:.2f}')"; }
meets() { python3 -c "print('yes' if $1 else 'no')"; }

# 1. Listing 20,000 entries; peak memory of the same.
n=$(scale 20000)
make_many "$n" "$work/list.7z"
read -r ours ours_mem theirs theirs_mem < <(runs=$((runs * 4)) measure "'$arcfilter' list '$work/list.7z'" "bsdtar -tvf '$work/list.7z'")
r=$(ratio "$ours" "$theirs")
row "list $n entries (s)" "$ours" "$theirs (bsdtar -tvf)" "$r" "<= 0.7" "$(meets "$r <= 0.7")"
m=$(ratio "$ours_mem" "$theirs_mem")
row "peak memory of that listing (KiB)" "$ours_mem" "$theirs_mem (bsdtar -tvf)" "$m" "<= 2.0" "$(meets "$m <= 2.0")"

# 2. Extracting every entry of a solid 7z of 10,000 small files: with the
# writer threads (the default --jobs) and with one writer, against bsdtar
# and 7zz, in turns. The removal of the last run's files is untimed.
n=$(scale 10000)
make_many "$n" "$work/solid.7z"
read -r ours ours_mem serial _ bsd _ sz _ < <(runs=$((runs * 2)) measure \
  "'$arcfilter' extract -q '$work/solid.7z' --all -d '$work/x1'|rm -rf '$work/x1'" \
  "'$arcfilter' extract -q --jobs 1 '$work/solid.7z' --all -d '$work/x1'|rm -rf '$work/x1'" \
  "bsdtar -xf '$work/solid.7z' -C '$work/x2'|rm -rf '$work/x2' && mkdir '$work/x2'" \
  "7zz x -bso0 -bsp0 -o'$work/x3' '$work/solid.7z'|rm -rf '$work/x3'")
jobs=$(( cores < 8 ? cores : 8 ))
r=$(ratio "$ours" "$bsd")
row "extract --all, $n entries, solid, $jobs writers (s)" "$ours" "$bsd (bsdtar -xf)" "$r" "<= 0.4" "$(meets "$r <= 0.4")"
r=$(ratio "$ours" "$sz")
row "the same against 7zz (s)" "$ours" "$sz (7zz x)" "$r" "<= 0.4" "$(meets "$r <= 0.4")"
r=$(ratio "$serial" "$bsd")
row "the same with --jobs 1 (s)" "$serial" "$bsd (bsdtar -xf)" "$r" "-" "-"
row "peak memory of the $jobs writers' extraction (KiB)" "$ours_mem" "-" "-" "-" "-"

# 2b. The same 10,000 files in an AES-256 7z (names in the clear): the key
# is derived once for the archive, not once an entry. The password comes
# from the environment, as a user's script gives it.
(cd "$work/src-$n" && 7zz a -bso0 -bsp0 -mx1 -ms=on -pbench "$work/aes.7z" . >/dev/null)
read -r ours _ sz _ < <(runs=$((runs * 2)) measure \
  "ARCFILTER_PASSWORD=bench '$arcfilter' extract -q '$work/aes.7z' --all -d '$work/x1'|rm -rf '$work/x1'" \
  "7zz x -bso0 -bsp0 -pbench -o'$work/x3' '$work/aes.7z'|rm -rf '$work/x3'")
r=$(ratio "$ours" "$sz")
row "extract --all, $n entries, solid, AES-256 (s)" "$ours" "$sz (7zz x -p)" "$r" "<= 0.4" "$(meets "$r <= 0.4")"
rm -f "$work/aes.7z"

# 3. One 200 MB entry to /dev/null through the filter's 32 KiB copy.
mb=$(scale 200)
python3 -c "
import random, sys
random.seed(5)
words = [b'archive ', b'entry ', b'stream ', b'filter ', b'host\n']
with open('$work/big.bin', 'wb') as f:
    for _ in range($mb * 1024):
        f.write(b''.join(random.choice(words) for _ in range(160))[:1024])
"
(cd "$work" && 7zz a -bso0 -bsp0 -mx1 big.7z big.bin >/dev/null)
read -r ours _ theirs _ sz _ < <(runs=$((runs * 2)) measure "'$arcfilter' extract -q '$work/big.7z' 1 --stdout" \
  "bsdtar -xOf '$work/big.7z'" "7zz x -so '$work/big.7z' 2>/dev/null")
r=$(ratio "$theirs" "$ours")
row "one ${mb} MB entry to /dev/null, throughput ratio" "$ours s" "$theirs s (bsdtar -xOf)" "$r" ">= 1.0" "$(meets "$r >= 1.0")"
# 7zz decodes its stretches of 1 MiB on every core too.
r=$(ratio "$sz" "$ours")
row "the same against 7zz, throughput ratio" "$ours s" "$sz s (7zz x -so)" "$r" ">= 1.0" "$(meets "$r >= 1.0")"
# The same entry extracted into a folder, written as it is read, never
# held whole: the memory stays that of a small archive, far below the
# 32 MiB the writers' queue may hold.
read -r ours ours_mem theirs _ < <(runs=$((runs * 2)) measure \
  "'$arcfilter' extract -q '$work/big.7z' --all -d '$work/b1'|rm -rf '$work/b1'" \
  "bsdtar -xf '$work/big.7z' -C '$work/b2'|rm -rf '$work/b2' && mkdir '$work/b2'")
r=$(ratio "$theirs" "$ours")
row "extract --all of that ${mb} MB entry, throughput ratio" "$ours s" "$theirs s (bsdtar -xf)" "$r" ">= 0.95" "$(meets "$r >= 0.95")"
row "peak memory of that extraction (KiB)" "$ours_mem" "-" "-" "<= 40960" "$(meets "$ours_mem <= 40960")"
# The same entry under the ARM64 branch filter, as 7zz writes programs: the
# stretches still decode on the workers, the filter runs once on their
# output in order. bsdtar (libarchive 3.6) cannot read the filter.
(cd "$work" && 7zz a -bso0 -bsp0 -mx1 -mf=ARM64 arm64.7z big.bin >/dev/null)
read -r ours _ sz _ < <(runs=$((runs * 2)) measure "'$arcfilter' extract -q '$work/arm64.7z' 1 --stdout" \
  "7zz x -so '$work/arm64.7z' 2>/dev/null")
r=$(ratio "$sz" "$ours")
row "that ${mb} MB entry under -mf=ARM64 to standard output, throughput against 7zz" "$ours s" "$sz s (7zz x -so)" "$r" ">= 1.0" "$(meets "$r >= 1.0")"
rm -f "$work/arm64.7z"
# The same entry as Deflate64, which this host decodes itself (neither
# zlib nor libarchive 3.6 does); 7zz alone can read it besides.
(cd "$work" && 7zz a -bso0 -bsp0 -m0=Deflate64 deflate64.7z big.bin >/dev/null)
read -r ours _ sz _ < <(runs=$((runs * 2)) measure "'$arcfilter' extract -q '$work/deflate64.7z' 1 --stdout" \
  "7zz x -so '$work/deflate64.7z' 2>/dev/null")
r=$(ratio "$sz" "$ours")
row "that ${mb} MB entry as Deflate64 to standard output, throughput against 7zz" "$ours s" "$sz s (7zz x -so)" "$r" "-" "-"
rm -f "$work/deflate64.7z"

# 4. scan of 1,000 archives, --jobs cores against --jobs 1.
n=$(scale 1000)
mkdir -p "$work/scan"
# Archives of a few hundred entries, so the listing, not process start-up,
# is what the jobs share out.
scan_entries=400
make_many "$scan_entries" "$work/small.7z"
for i in $(seq 1 "$n"); do cp "$work/small.7z" "$work/scan/a$i.7z"; done
read -r one _ many _ < <(measure "'$arcfilter' scan '$work/scan' --jobs 1" "'$arcfilter' scan '$work/scan' --jobs $cores")
eff=$(python3 -c "print(f'{$one / $many / $cores:.2f}')")
row "scan $n archives of $scan_entries entries, speed-up per core at --jobs $cores" "$many s" "$one s (--jobs 1)" "$eff" ">= 0.7" "$(meets "$eff >= 0.7")"
# The same archives as $cores separate --jobs 1 runs at once, a share each:
# what the machine gives $cores busy cores when nothing is shared in the
# process, the fair measure of what the threads of one scan should reach.
for i in $(seq 1 "$n"); do
  part=$work/parts/p$(( i % cores ))
  mkdir -p "$part"
  ln "$work/scan/a$i.7z" "$part/"
done
read -r apart _ < <(measure "for d in '$work'/parts/*; do '$arcfilter' scan \"\$d\" --jobs 1 & done; wait")
r=$(ratio "$many" "$apart")
row "the same scan as $cores separate --jobs 1 runs at once (s)" "$many s (--jobs $cores)" "$apart s" "$r" "-" "-"
# What no number of jobs shares out: starting the process and loading the
# filter and the decoding libraries.
mkdir -p "$work/none"
read -r fixed _ bsd_fixed _ < <(measure "'$arcfilter' scan '$work/none'" "bsdtar --version")
row "scan of an empty folder: the fixed cost of a run (s)" "$fixed" "$bsd_fixed (bsdtar --version)" "-" "-" "-"

# 6. One entry of 1 GB of programs, libraries and headers, in an archive
# made by 7zz with its defaults, with -mx9 and with its defaults under the
# ARM64 filter: 7zz's threads write a dictionary reset every 128 MiB and
# 256 MiB, decoded here on the workers within the memory budget (--memory,
# 1 GiB unless given; the bytes decoded ahead beyond it go to a scratch
# file). To standard output and into a folder, against 7zz and bsdtar;
# the default budget and one of half of it.
budget_kib=$((1024 * 1024))
half_kib=$((512 * 1024))
mb=$(scale 1000)
tar -cf - /usr/lib /usr/share/doc /usr/include 2>/dev/null | head -c $((mb * 1000 * 1000)) > "$work/large.tar" || true
for kind in mx5 mx9 arm64; do
  case $kind in
    mx5) switches=(-mx5) label="-mx5" ;;
    mx9) switches=(-mx9) label="-mx9" ;;
    arm64) switches=(-mx5 -mf=ARM64) label="-mx5 -mf=ARM64" ;;
  esac
  (cd "$work" && nice -n 19 7zz a -bso0 -bsp0 "${switches[@]}" "large-$kind.7z" large.tar >/dev/null)
  a=$work/large-$kind.7z
  # bsdtar (libarchive 3.6) cannot read the ARM64 filter.
  bsd_stdout=("bsdtar -xOf '$a'")
  bsd_folder=("bsdtar -xf '$a' -C '$work/l3'|rm -rf '$work/l3' && mkdir '$work/l3'")
  if [ "$kind" = arm64 ]; then bsd_stdout=() bsd_folder=(); fi
  read -r ours ours_mem half half_mem sz sz_mem bsd _ < <(measure \
    "'$arcfilter' extract -q '$a' 1 --stdout" \
    "'$arcfilter' --memory 512M extract -q '$a' 1 --stdout" \
    "7zz x -so '$a' 2>/dev/null" "${bsd_stdout[@]}")
  r=$(ratio "$sz" "$ours")
  row "$label, one ${mb} MB entry to standard output, throughput against 7zz" "$ours s" "$sz s (7zz x -so)" "$r" ">= 1.0" "$(meets "$r >= 1.0")"
  m=$(ratio "$ours_mem" "$sz_mem")
  row "peak memory of that (KiB)" "$ours_mem" "$sz_mem (7zz x -so)" "$m" "<= 0.5" "$(meets "$m <= 0.5")"
  row "the same, peak memory within the budget (KiB)" "$ours_mem" "$budget_kib (--memory)" "-" "<= budget + 16 MiB" "$(meets "$ours_mem <= $budget_kib + 16384")"
  if [ -n "$bsd" ]; then
    r=$(ratio "$bsd" "$ours")
    row "the same against bsdtar, throughput ratio" "$ours s" "$bsd s (bsdtar -xOf)" "$r" ">= 2.5" "$(meets "$r >= 2.5")"
  fi
  r=$(ratio "$sz" "$half")
  row "the same with --memory 512M, throughput against 7zz" "$half s" "$sz s (7zz x -so)" "$r" ">= 1.0" "$(meets "$r >= 1.0")"
  m=$(ratio "$half_mem" "$sz_mem")
  row "peak memory of that (KiB)" "$half_mem" "$sz_mem (7zz x -so)" "$m" "<= 0.5" "$(meets "$m <= 0.5")"
  row "the same, peak memory within the budget (KiB)" "$half_mem" "$half_kib (--memory)" "-" "<= budget + 16 MiB" "$(meets "$half_mem <= $half_kib + 16384")"
  read -r ours ours_mem half half_mem sz sz_mem bsd _ < <(measure \
    "'$arcfilter' extract -q '$a' --all -d '$work/l1'|rm -rf '$work/l1'" \
    "'$arcfilter' --memory 512M extract -q '$a' --all -d '$work/l1'|rm -rf '$work/l1'" \
    "7zz x -bso0 -bsp0 -o'$work/l2' '$a'|rm -rf '$work/l2'" "${bsd_folder[@]}")
  r=$(ratio "$sz" "$ours")
  row "$label, that entry with extract -d, throughput against 7zz" "$ours s" "$sz s (7zz x -o)" "$r" ">= 1.0" "$(meets "$r >= 1.0")"
  m=$(ratio "$ours_mem" "$sz_mem")
  row "peak memory of that (KiB)" "$ours_mem" "$sz_mem (7zz x -o)" "$m" "<= 0.5" "$(meets "$m <= 0.5")"
  if [ -n "$bsd" ]; then
    r=$(ratio "$bsd" "$ours")
    row "the same against bsdtar, throughput ratio" "$ours s" "$bsd s (bsdtar -xf)" "$r" ">= 2.5" "$(meets "$r >= 2.5")"
  fi
  r=$(ratio "$sz" "$half")
  row "the same with --memory 512M, throughput against 7zz" "$half s" "$sz s (7zz x -o)" "$r" ">= 1.0" "$(meets "$r >= 1.0")"
  m=$(ratio "$half_mem" "$sz_mem")
  row "peak memory of that (KiB)" "$half_mem" "$sz_mem (7zz x -o)" "$m" "<= 0.5" "$(meets "$m <= 0.5")"
  rm -f "$a"
done
rm -rf "$work/large.tar" "$work/l1" "$work/l2" "$work/l3"

{
  echo
  echo "Notes on the 1 GB entry: 7zz's time is close to that of its slowest stretch, because it decodes all of them side by side, and its peak memory is about that of the whole entry, because it holds what is decoded ahead of the output. This host decodes the stretches side by side too, but holds in memory only what the budget has room for (the packed bytes read ahead, the dictionaries, the bytes decoded ahead up to the rest); the bytes decoded ahead beyond it go to a scratch file in TMPDIR, read back and given back as the output reaches them. The peak memory shown is the process's; the scratch file's bytes sit in the system's page cache meanwhile, written to disk only if the system needs the memory. At -mx9 each stretch's decoder needs its own dictionary of 256 MiB, so decoding four stretches at once, as 7zz does, takes 1 GiB for the dictionaries alone: within the default budget this host decodes three at once."
} >> "$report"

# 5. Listing and extract-all time against entry count, for the plot; the
# extraction with the writer threads and with --jobs 1.
data=$work/scaling.dat
echo "# entries list_arcfilter list_bsdtar list_7zz extract_arcfilter extract_bsdtar extract_7zz extract_arcfilter_jobs1" > "$data"
for count in 1000 5000 10000 20000 40000 60000; do
  n=$(scale $count)
  make_many "$n" "$work/s$n.7z"
  read -r la _ lb _ lz _ < <(measure "'$arcfilter' list '$work/s$n.7z'" "bsdtar -tvf '$work/s$n.7z'" "7zz l '$work/s$n.7z'")
  read -r xa _ xb _ xz _ x1 _ < <(measure \
    "'$arcfilter' extract -q '$work/s$n.7z' --all -d '$work/e'|rm -rf '$work/e'" \
    "bsdtar -xf '$work/s$n.7z' -C '$work/e'|rm -rf '$work/e' && mkdir '$work/e'" \
    "7zz x -bso0 -bsp0 -o'$work/e' '$work/s$n.7z'|rm -rf '$work/e'" \
    "'$arcfilter' extract -q --jobs 1 '$work/s$n.7z' --all -d '$work/e'|rm -rf '$work/e'")
  echo "$n $la $lb $lz $xa $xb $xz $x1" >> "$data"
  rm -rf "$work/src-$n" "$work/s$n.7z"
done
{
  echo
  echo "Time (s) against entry count, solid 7z of small files (extract arcfilter: $jobs writers):"
  echo
  echo "| entries | list arcfilter | list bsdtar | list 7zz | extract arcfilter | extract arcfilter --jobs 1 | extract bsdtar | extract 7zz |"
  echo "|---|---|---|---|---|---|---|---|"
  grep -v '^#' "$data" | while read -r a b c d e f g h; do echo "| $a | $b | $c | $d | $e | $h | $f | $g |"; done
} >> "$report"

mkdir -p "$docs"
if command -v gnuplot >/dev/null; then
  gnuplot <<GP
set terminal pngcairo size 1000,420
set output '$docs/refhost_scaling.png'
set multiplot layout 1,2
set key left top
set xlabel 'entries'
set ylabel 'seconds'
set title 'list'
plot '$data' using 1:2 with linespoints title 'arcfilter list', '' using 1:3 with linespoints title 'bsdtar -tvf', '' using 1:4 with linespoints title '7zz l'
set title 'extract every entry'
plot '$data' using 1:5 with linespoints title 'arcfilter extract --all ($jobs writers)', '' using 1:8 with linespoints title 'arcfilter extract --all --jobs 1', '' using 1:6 with linespoints title 'bsdtar -xf', '' using 1:7 with linespoints title '7zz x'
unset multiplot
GP
  echo >> "$report"
  echo "![listing and extraction time against entry count](refhost_scaling.png)" >> "$report"
else
  echo "bench: gnuplot is not installed; no plot" >&2
fi
echo >> "$report"
echo "Load average when it ended: $(cut -d' ' -f1-3 /proc/loadavg)." >> "$report"
cp "$report" "$docs/refhost_bench.md"
cat "$report"
