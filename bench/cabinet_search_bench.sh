#!/usr/bin/env bash
# How long listing a Cabinet that does not begin its file takes, against
# cabextract, side by side, on Windows programs built with the MinGW
# toolchain:
#   image.exe     a program of 200 MiB (its image holds 200 MiB of data)
#                 with a Cabinet appended at its end, which a search
#                 reaches only by reading the whole file;
#   cabinet.exe   a small program with a Cabinet of 200 MiB appended, the
#                 way self-extracting cabinets are made (its listing is
#                 also set against that of the Cabinet alone);
#   appended.exe  a small program, 200 MiB of other data, then the Cabinet.
# Prints a table; writes nothing else.
#
#   bench/cabinet_search_bench.sh [BUILD_DIR]      (default: build/linux)
#
# BENCH_RUNS (default 3) sets how many timed runs each figure takes the best
# of (times 4 here); BENCH_QUICK=1 shrinks the data for a smoke run.
set -euo pipefail

source "$(dirname "$0")/common.sh" "$@"
gcc=x86_64-w64-mingw32-gcc-posix
for tool in gcab cabextract python3 "$gcc"; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is needed" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/arcfilter-cabsearch-XXXXXX")
trap 'rm -rf "$work"' EXIT
mib=$(scale 200)

# Data no cabinet is found in: pseudo-random bytes, in which the search
# meets the first byte of the signature every 256 bytes or so.
python3 - "$work/filler.bin" "$mib" <<'PY'
import random, sys
path, mib = sys.argv[1], int(sys.argv[2])
random.seed(7)
with open(path, "wb") as f:
    for _ in range(mib):
        f.write(random.randbytes(1 << 20))
PY

# The program: the filler is its read-only data, so the image is 200 MB.
cat > "$work/program.c" <<'C'
#include <stdio.h>
__asm__(".section .rdata,\"dr\"\n.globl blob\nblob:\n.incbin \"filler.bin\"\n.text\n");
extern const unsigned char blob[];
int main(void) { printf("%d\n", blob[12345]); return 0; }
C
printf '#include <stdio.h>\nint main(void) { puts("setup"); return 0; }\n' > "$work/stub.c"
(cd "$work" && "$gcc" -O2 -s -o program.exe program.c && "$gcc" -O2 -s -o stub.exe stub.c)

# The Cabinet: text and noise, MSZIP.
mkdir -p "$work/src"
python3 - "$work/src" <<'PY'
import os, random, sys
random.seed(11)
root = sys.argv[1]
for i in range(20):
    with open(os.path.join(root, f"part{i:02d}.txt"), "w") as f:
        f.write("".join(random.choice(["setup ", "cabinet ", "program\n", "data "]) for _ in range(20000)))
with open(os.path.join(root, "noise.bin"), "wb") as f:
    f.write(random.randbytes(2 << 20))
PY
(cd "$work/src" && gcab -c -z "$work/payload.cab" ./*)
(cd "$work" && gcab -c big.cab filler.bin)
cat "$work/program.exe" "$work/payload.cab" > "$work/image.exe"
cat "$work/stub.exe" "$work/big.cab" > "$work/cabinet.exe"
cat "$work/stub.exe" "$work/filler.bin" "$work/payload.cab" > "$work/appended.exe"
rm -rf "$work/src" "$work/filler.bin" "$work/program.exe"

ratio() { python3 -c "print(f'{$1 / $2:.2f}')"; }
meets() { python3 -c "print('yes' if $1 else 'no')"; }
mib() { python3 -c "print(f'{$1 / 1048576:.0f}')"; }
rss_mib() { python3 -c "print(f'{$1 / 1024:.1f}')"; }

rows=$work/rows.md
: > "$rows"
row() {  # case ours theirs ratio target met rss
  printf '| %s | %s | %s | %s | %s | %s | %s |\n' "$@" >> "$rows"
}
for layout in image cabinet appended; do
  file=$work/$layout.exe
  # Both read the same entries.
  diff <("$arcfilter" list --csv "$file" | tail -n +2 | cut -d, -f3 | tr '\\' '/') \
    <(cabextract -l "$file" | sed -n 's/^ *[0-9]* | [0-9. :]* | //p') >/dev/null \
    || { echo "bench: the listings of $layout.exe differ" >&2; exit 1; }
  read -r ours ours_mem theirs theirs_mem alone alone_mem < <(runs=$((runs * 4)) measure "'$arcfilter' list '$file'" \
    "cabextract -l '$file'" "'$arcfilter' list '$work/big.cab'")
  r=$(ratio "$ours" "$theirs")
  size=$(mib "$(stat -c %s "$file")")
  rss="$(rss_mib "$ours_mem") / $(rss_mib "$theirs_mem")"
  case $layout in
    image)
      row "list, $size MiB: a program whose image holds $mib MiB, the Cabinet appended" "$ours s" "$theirs s" "$r" \
        "<= 1.1" "$(meets "$r <= 1.1")" "$rss" ;;
    cabinet)
      row "list, $size MiB: a small program, a $mib MiB Cabinet appended" "$ours s" "$theirs s" "$r" "—" "—" "$rss"
      r=$(ratio "$ours" "$alone")
      row "the same, against arcfilter listing the Cabinet alone" "$ours s" "— ($alone s alone)" "$r" "<= 1.1" \
        "$(meets "$r <= 1.1")" "$rss" ;;
    appended)
      row "list, $size MiB: a small program, $mib MiB of other data, then the Cabinet" "$ours s" "$theirs s" "$r" "—" \
        "—" "$rss" ;;
  esac
done

echo "Cabinet search, $(date -u +%Y-%m-%d), $cores cores, $(cabextract --version | head -1); best of $((runs * 4)) runs each, in turns."
echo
echo "| Case | arcfilter | cabextract -l | ratio | target | met | peak RSS (MiB), ours / theirs |"
echo "|---|---|---|---|---|---|---|"
cat "$rows"
