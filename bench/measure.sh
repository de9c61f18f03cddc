# Sourced by the benchmark scripts: `measure`, which times commands in
# turns. It reads $runs (runs of each command) and $gnu_time (GNU time).

# Runs each command $runs times, taking turns so that a change in the
# machine's load falls on all of them alike, and prints for each its best
# wall time (s) and largest peak RSS (KiB): "time rss time rss ...". A
# command is given as "command|setup"; the setup, if any, runs untimed
# before each run. GNU time takes the peak RSS: a child forked from this
# Python would carry the interpreter's own high-water mark through exec.
measure() {
  python3 - "$gnu_time" "$runs" "$@" <<'PY'
import subprocess, sys, tempfile, time
gnu_time, runs, given = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
# Each "command|setup" as [command, setup]; a missing setup is empty.
jobs = [(text.split("|", 1) + [""])[:2] for text in given]
best, peak = [None] * len(jobs), [0] * len(jobs)
with tempfile.NamedTemporaryFile() as rss:
    for _ in range(runs):
        for i, (cmd, setup) in enumerate(jobs):
            if setup and subprocess.run(["sh", "-c", setup]).returncode != 0:
                sys.exit("bench: failed: " + setup)
            start = time.perf_counter()
            done = subprocess.run([gnu_time, "-f", "%M", "-o", rss.name, "sh", "-c", cmd],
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
