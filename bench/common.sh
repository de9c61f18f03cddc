# Sourced by the benchmark scripts, with their arguments: the settings they
# share (the build folder, BENCH_RUNS, BENCH_QUICK, BENCH_CPUS), `scale`,
# and `measure`, which times commands in turns. BENCH_CPUS (a CPU list as
# taskset takes it, such as 0-7) runs every timed command on those CPUs
# alone, leaving the others to whatever else the machine runs.
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$repo/build/linux}
arcfilter=$build/bin/arcfilter
runs=${BENCH_RUNS:-3}
quick=${BENCH_QUICK:-0}
docs=$repo/docs
pin=()
if [ -n "${BENCH_CPUS:-}" ]; then
  command -v taskset >/dev/null || { echo "bench: taskset is needed for BENCH_CPUS" >&2; exit 1; }
  pin=(taskset -c "$BENCH_CPUS")
fi
cores=$("${pin[@]}" nproc)
[ -x "$arcfilter" ] || { echo "bench: build $arcfilter first" >&2; exit 1; }
gnu_time=$(type -P time) || { echo "bench: GNU time is needed" >&2; exit 1; }

# N, or a twentieth of it for a smoke run.
scale() { if [ "$quick" = 1 ]; then echo $(( $1 / 20 > 0 ? $1 / 20 : 1 )); else echo "$1"; fi; }

# Runs each command $runs times, taking turns so that a change in the
# machine's load falls on all of them alike, and prints for each its best
# wall time (s) and largest peak RSS (KiB): "time rss time rss ...". A
# command is given as "command|setup"; the setup, if any, runs untimed
# before each run. GNU time takes the peak RSS: a child forked from this
# Python would carry the interpreter's own high-water mark through exec.
measure() {
  python3 - "$gnu_time" "$runs" "${BENCH_CPUS:-}" "$@" <<'PY'
import subprocess, sys, tempfile, time
gnu_time, runs, cpus, given = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4:]
pin = ["taskset", "-c", cpus] if cpus else []
# Each "command|setup" as [command, setup]; a missing setup is empty.
jobs = [(text.split("|", 1) + [""])[:2] for text in given]
best, peak = [None] * len(jobs), [0] * len(jobs)
with tempfile.NamedTemporaryFile() as rss:
    for _ in range(runs):
        for i, (cmd, setup) in enumerate(jobs):
            if setup and subprocess.run(["sh", "-c", setup]).returncode != 0:
                sys.exit("bench: failed: " + setup)
            start = time.perf_counter()
            done = subprocess.run([gnu_time, "-f", "%M", "-o", rss.name] + pin + ["sh", "-c", cmd],
                                  stdout=subprocess.DEVNULL)
            elapsed = time.perf_counter() - start
            if done.returncode != 0:
                sys.exit("bench: failed: " + cmd)
            best[i] = elapsed if best[i] is None else min(best[i], elapsed)
            with open(rss.name) as f:
                peak[i] = max(peak[i], int(f.read().split()[-1]))
print(" ".join(f"{t:.4f} {m}" for t, m in zip(best, peak)))
PY
}
