"""The cluster driver (cluster/scan_cluster.py) on a local Dask cluster,
against one run of `arcfilter scan --json` over the same tree.

    python3 scan_cluster_test.py --arcfilter PATH --driver PATH

Runs with the interpreter it is started by, which must have Dask's
distributed scheduler; without it the test fails.
"""
import argparse
import ipaddress
import json
import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import types
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ARCHIVES_PER_KIND = 300
DAMAGED_PER_KIND = 12

options = None  # --arcfilter and --driver
tree = None  # the tree every case scans
expected = None  # its lines from one run of the command, sorted
work = None  # a folder for each case's files


def setUpModule():
    global tree, expected, work
    try:
        import distributed  # noqa: F401
    except ImportError:
        raise AssertionError(f"{sys.executable} has no Dask distributed scheduler (Debian: python3-distributed)")
    work = tempfile.mkdtemp(prefix="arcfilter-cluster-")
    tree = os.path.join(work, "tree")
    subprocess.run([sys.executable, os.path.join(HERE, "make_tree.py"), tree, str(ARCHIVES_PER_KIND),
                    "--damaged", str(DAMAGED_PER_KIND)], check=True)
    done = subprocess.run([options.arcfilter, "scan", "--json", "--jobs", "4", tree], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL)
    # Damaged files make the command's status non-zero.
    assert done.returncode not in (0, 2), f"scan --json exited with {done.returncode}"
    expected = sorted(done.stdout.splitlines(keepends=True))
    assert len(expected) > 2 * ARCHIVES_PER_KIND, "the single-machine scan printed too few lines"


def tearDownModule():
    if work is not None:
        shutil.rmtree(work, ignore_errors=True)


def run_driver(output, *extra, arcfilter=None, wait=True):
    command = [sys.executable, options.driver, tree, "--output", output, "--arcfilter", arcfilter or options.arcfilter]
    command += list(extra)
    if not wait:
        return subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=240)


def read_sorted(path):
    with open(path, "rb") as f:
        return sorted(f.read().splitlines(keepends=True))


def summary(stdout):
    fields = dict(line.split(": ", 1) for line in stdout.decode().splitlines() if ": " in line)
    return {name: int(fields[name]) for name in ("files", "entries", "bytes", "failures")}


def fresh_folder(name):
    folder = os.path.join(work, name)
    os.makedirs(folder)
    return folder


def recording_command(folder, delay, poison=None, hang=None):
    """A stand-in for the command on the workers: it keeps each list it is
    given as marks/PID.list, waits `delay` seconds so that tasks are still
    running when the test acts, and runs the command on the list. Given
    `poison`, a list naming that file kills it instead, as a crash would.
    Given `hang`, a list naming that file gets the lines of the files
    before it, then nothing more: the stand-in notes its PID as
    marks/PID.hang and sleeps."""
    marks = os.path.join(folder, "marks")
    os.makedirs(marks)
    script = os.path.join(folder, "arcfilter")
    command = shlex.quote(options.arcfilter)
    poison_check = ""
    if poison is not None:
        poison_check = f'grep -qxF {shlex.quote(poison)} "$list" && kill -KILL $$\n'
    hang_check = ""
    if hang is not None:
        hang_check = (f'at=$(grep -nxF {shlex.quote(hang)} "$list" | cut -d: -f1)\n'
                      f'if [ -n "$at" ]; then\n'
                      f'  head -n $((at - 1)) "$list" | {command} "$@"\n'
                      f'  echo $$ > {shlex.quote(marks)}/$$.hang\n'
                      f'  exec sleep 3600\n'
                      f'fi\n')
    with open(script, "w") as f:
        f.write(f"#!/bin/sh\nlist={shlex.quote(marks)}/$$.list\ncat > \"$list\"\nsleep {delay}\n{poison_check}"
                f"{hang_check}exec {command} \"$@\" < \"$list\"\n")
    os.chmod(script, 0o755)
    return script, marks


def running(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


def lists_in(marks):
    return [name for name in os.listdir(marks) if name.endswith(".list")]


def wait_for(condition, what, seconds=60):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"gave up waiting for {what}")
        time.sleep(0.02)


def parent_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        # The command name, in parentheses, may hold spaces.
        return int(f.read().rsplit(")", 1)[1].split()[1])


def descendants(pid):
    """`pid` and every process below it."""
    children = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                children.setdefault(parent_of(int(name)), []).append(int(name))
            except (FileNotFoundError, ProcessLookupError):
                continue
    found, pending = [], [pid]
    while pending:
        current = pending.pop()
        found.append(current)
        pending.extend(children.get(current, []))
    return found


def listening_sockets(pids):
    """The addresses (host, port) the processes `pids` listen on, TCP over
    IPv4 and IPv6, from /proc/net."""
    inodes = set()
    for pid in pids:
        try:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
                if target.startswith("socket:["):
                    inodes.add(target[8:-1])
        except (FileNotFoundError, ProcessLookupError):
            continue
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for row in f.read().splitlines()[1:]:
                fields = row.split()
                local, state, inode = fields[1], fields[3], fields[9]
                if state == "0A" and inode in inodes:  # listening
                    host, port = local.split(":")
                    # The kernel prints the address as 32-bit words in host order.
                    raw = b"".join(int(host[i:i + 8], 16).to_bytes(4, sys.byteorder) for i in range(0, len(host), 8))
                    found.append((str(ipaddress.ip_address(raw)), int(port, 16)))
    return found


def failure_lines(lines):
    return [json.loads(line) for line in lines if "error" in json.loads(line)]


class SameLinesAsOneMachine(unittest.TestCase):
    def test_three_workers_give_the_lines_of_one_scan(self):
        folder = fresh_folder("same")
        output = os.path.join(folder, "lines.json")
        done = run_driver(output, "--workers", "3", "--jobs", "2", "--partition-bytes", "8192")
        self.assertEqual(done.returncode, 1, done.stderr.decode())  # the damaged files failed
        got = read_sorted(output)
        self.assertEqual(len(got), len(expected))
        self.assertEqual(got, expected)
        self.assertEqual(os.listdir(folder), ["lines.json"], "the temporary file is left behind")

        records = [json.loads(line) for line in expected]
        regular = sum(1 for top, _, names in os.walk(tree) for name in names
                      if not os.path.islink(os.path.join(top, name)))
        self.assertEqual(summary(done.stdout), {
            "files": regular,
            "entries": sum(1 for r in records if "error" not in r),
            "bytes": sum(r["size"] or 0 for r in records if "error" not in r),
            "failures": sum(1 for r in records if "error" in r),
        })

    def test_each_damaged_file_is_one_failure_line(self):
        folder = fresh_folder("damaged")
        output = os.path.join(folder, "lines.json")
        done = run_driver(output, "--workers", "3", "--partition-files", "7")
        self.assertEqual(done.returncode, 1, done.stderr.decode())
        failures = failure_lines(read_sorted(output))
        damaged = sorted(os.path.join(tree, "damaged", name) for name in os.listdir(os.path.join(tree, "damaged")))
        self.assertEqual(len(damaged), 2 * DAMAGED_PER_KIND)
        self.assertEqual(sorted(f["file"] for f in failures), damaged)
        for failure in failures:
            self.assertIsInstance(failure["error"], str)
            self.assertTrue(failure["error"])
            self.assertNotEqual(failure["exit"], 0)

    def test_a_file_that_kills_the_command_is_a_failure_line(self):
        # The rest of its partition is still listed, and nothing twice.
        folder = fresh_folder("poison")
        poison = os.path.join(tree, "7z", "f0001", "a00060.7z")
        command, _ = recording_command(folder, 0, poison=poison)
        output = os.path.join(folder, "lines.json")
        done = run_driver(output, "--workers", "3", "--partition-files", "25", arcfilter=command)
        self.assertEqual(done.returncode, 1, done.stderr.decode())
        got = read_sorted(output)
        others = [line for line in expected if json.loads(line)["file"] != poison]
        self.assertLess(len(others), len(expected), "the file to crash on should have entries")
        crashed = [line for line in got if json.loads(line)["file"] == poison]
        self.assertEqual(len(crashed), 1, crashed)
        self.assertEqual(json.loads(crashed[0])["exit"], 128 + signal.SIGKILL)
        self.assertIn("signal 9", json.loads(crashed[0])["error"])
        self.assertEqual(sorted(line for line in got if line not in crashed), others)

    def test_a_file_the_command_hangs_on_is_a_failure_line(self):
        # The stand-in prints the lines of the files before it in its list,
        # then hangs: the run is killed once silent for --file-timeout, and
        # the partition's files scanned each on its own, where the file
        # alone hangs again.
        folder = fresh_folder("hang")
        hang = os.path.join(tree, "cab", "f0002", "a00117.cab")
        command, marks = recording_command(folder, 0, hang=hang)
        output = os.path.join(folder, "lines.json")
        done = run_driver(output, "--workers", "3", "--partition-files", "25", "--file-timeout", "3",
                          arcfilter=command)
        self.assertEqual(done.returncode, 1, done.stderr.decode())
        got = read_sorted(output)
        others = [line for line in expected if json.loads(line)["file"] != hang]
        self.assertLess(len(others), len(expected), "the file to hang on should have entries")
        stopped = [json.loads(line) for line in got if json.loads(line)["file"] == hang]
        self.assertEqual(len(stopped), 1, stopped)
        self.assertEqual(stopped[0]["exit"], 124)
        self.assertIn("more than 3 s", stopped[0]["error"])
        self.assertEqual(sorted(line for line in got if json.loads(line)["file"] != hang), others)
        self.assertEqual(summary(done.stdout)["failures"], 2 * DAMAGED_PER_KIND + 1)

        # Its partition's run and the file's own run hung, and were killed:
        # two waits, not one for each halving of the partition.
        hung = [name for name in os.listdir(marks) if name.endswith(".hang")]
        self.assertEqual(len(hung), 2, hung)
        for name in hung:
            self.assertFalse(running(int(name.split(".")[0])), f"the hung stand-in {name} still runs")


class WorkerKilled(unittest.TestCase):
    def test_every_file_once_after_a_worker_dies_mid_task(self):
        folder = fresh_folder("killed")
        command, marks = recording_command(folder, 0.1)
        output = os.path.join(folder, "lines.json")
        driver = run_driver(output, "--workers", "3", "--jobs", "2", "--partition-files", "10",
                            arcfilter=command, wait=False)
        try:
            wait_for(lambda: len(lists_in(marks)) >= 6, "tasks to start")
            victim = None
            while victim is None:
                for name in lists_in(marks):
                    try:
                        worker = parent_of(int(name.split(".")[0]))
                        # A task's process, still running under a worker
                        # process of the driver's local cluster.
                        if worker != driver.pid and parent_of(worker) == driver.pid:
                            victim, victim_list = worker, name
                            break
                    except (FileNotFoundError, ProcessLookupError, IndexError, ValueError):
                        continue
                self.assertIsNone(driver.poll(), "the run ended before a worker could be killed")
            os.kill(victim, signal.SIGKILL)
            stdout, stderr = driver.communicate(timeout=240)
        finally:
            if driver.poll() is None:
                driver.kill()
                driver.wait()
        self.assertEqual(driver.returncode, 1, stderr.decode())
        self.assertEqual(read_sorted(output), expected)

        # The killed task's partition ran again.
        with open(os.path.join(marks, victim_list), "rb") as f:
            lost = f.read()
        runs = 0
        for name in lists_in(marks):
            with open(os.path.join(marks, name), "rb") as f:
                runs += f.read() == lost
        self.assertGreaterEqual(runs, 2, "the killed worker's partition was not run again")
        self.assertEqual(summary(stdout)["failures"], 2 * DAMAGED_PER_KIND)


class LocalCluster(unittest.TestCase):
    def test_listens_on_loopback_only(self):
        folder = fresh_folder("loopback")
        command, marks = recording_command(folder, 0.1)
        driver = run_driver(os.path.join(folder, "lines.json"), "--workers", "3", "--partition-files", "10",
                            arcfilter=command, wait=False)
        try:
            # The workers are up once tasks run on them.
            wait_for(lambda: len(lists_in(marks)) >= 3, "tasks to start")
            processes = descendants(driver.pid)
            sockets = listening_sockets(processes)
            _, stderr = driver.communicate(timeout=240)
        finally:
            if driver.poll() is None:
                driver.kill()
                driver.wait()
        self.assertEqual(driver.returncode, 1, stderr.decode())
        self.assertGreaterEqual(len(processes), 4, "the driver and its three workers")
        # The scheduler and each worker: a port for the cluster, one for HTTP.
        self.assertGreaterEqual(len(sockets), 8, sockets)
        self.assertEqual([s for s in sockets if not ipaddress.ip_address(s[0]).is_loopback], [])


class BadArguments(unittest.TestCase):
    def test_refused_before_the_walk_in_one_line(self):
        folder = fresh_folder("arguments")
        command, marks = recording_command(folder, 0)
        existing = fresh_folder("arguments/existing")
        os.mkfifo(os.path.join(folder, "fifo"))
        cases = [  # arguments after DIR, what the message says
            (["--output", existing, "--workers", "1"], "names a folder"),
            (["--output", existing + "/new/", "--workers", "1"], "names a folder"),
            (["--output", "fifo", "--workers", "1"], "is not a regular file"),
            (["--output", "x" * 300, "--workers", "1"], "cannot write in its folder: File name too long"),
            (["--output", "out.json", "--scheduler", "notaurl"], "not a scheduler address"),
            (["--output", "out.json", "--scheduler", "tcp://127.0.0.1:notaport"], "not a scheduler address"),
            (["--output", "out.json", "--scheduler", "tcp://127.0.0.1:70000"], "not a scheduler address"),
            (["--output", "out.json", "--file-timeout", "0"], "--file-timeout must be"),
            (["--output", "out.json", "--file-timeout", "soon"], "--file-timeout"),
        ]
        for extra, message in cases:
            with self.subTest(arguments=extra):
                done = subprocess.run([sys.executable, options.driver, tree, "--arcfilter", command] + extra,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=folder, timeout=60)
                lines = done.stderr.decode().splitlines()
                self.assertEqual(done.returncode, 2, done.stderr.decode())
                self.assertEqual(len(lines), 1, lines)
                self.assertTrue(lines[0].startswith("scan_cluster: "), lines)
                self.assertIn(message, lines[0])
                self.assertEqual(done.stdout, b"")
        self.assertEqual(lists_in(marks), [], "a partition was scanned")
        self.assertEqual(sorted(os.listdir(folder)), ["arcfilter", "existing", "fifo", "marks"])
        self.assertEqual(os.listdir(existing), [])


class RunThatCannotFinish(unittest.TestCase):
    """FILE is as it was, and nothing is left beside it."""

    def test_interrupted_run(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                folder = fresh_folder(f"interrupted-{sig.name}")
                command, marks = recording_command(folder, 0.1)
                outputs = fresh_folder(f"interrupted-{sig.name}/out")
                output = os.path.join(outputs, "lines.json")
                with open(output, "w") as f:
                    f.write("earlier run\n")
                driver = run_driver(output, "--workers", "3", "--partition-files", "10", arcfilter=command,
                                    wait=False)
                try:
                    # Some partitions are in the temporary file by then.
                    wait_for(lambda: len(lists_in(marks)) >= 12, "tasks to run")
                    self.assertIsNone(driver.poll(), "the run ended before it could be interrupted")
                    driver.send_signal(sig)
                    _, stderr = driver.communicate(timeout=120)
                finally:
                    if driver.poll() is None:
                        driver.kill()
                        driver.wait()
                self.assertEqual(driver.returncode, 130, stderr.decode())
                with open(output) as f:
                    self.assertEqual(f.read(), "earlier run\n")
                self.assertEqual(os.listdir(outputs), ["lines.json"])

    def test_command_that_cannot_scan(self):
        folder = fresh_folder("broken")
        command = os.path.join(folder, "arcfilter")
        with open(command, "w") as f:
            f.write("#!/bin/sh\necho 'arcfilter: cannot load the filter library' >&2\nexit 10\n")
        os.chmod(command, 0o755)
        output = os.path.join(folder, "out", "lines.json")
        os.makedirs(os.path.dirname(output))
        done = run_driver(output, "--workers", "2", arcfilter=command)
        self.assertEqual(done.returncode, 4, done.stderr.decode())
        # One sentence naming the partition and what the command said.
        lines = done.stderr.decode().splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0], r"^scan_cluster: the partition of \d+ files? from .* could not be scanned: "
                                   r".*arcfilter exited with 10: arcfilter: cannot load the filter library$")
        self.assertEqual(os.listdir(os.path.dirname(output)), [])


class NameWithLineBreak(unittest.TestCase):
    def test_is_a_failure_line_beside_the_other_files(self):
        # A list of files cannot carry the name, so the driver reports it.
        folder = fresh_folder("line-break")
        small = os.path.join(folder, "tree")
        os.makedirs(small)
        source = os.path.join(tree, "cab", "f0000", "a00003.cab")
        shutil.copyfile(source, os.path.join(small, "good.cab"))
        shutil.copyfile(source, os.path.join(small, "two\nlines.cab"))
        output = os.path.join(folder, "lines.json")
        command = [sys.executable, options.driver, small, "--output", output, "--arcfilter", options.arcfilter,
                   "--workers", "1"]
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=240)
        self.assertEqual(done.returncode, 1, done.stderr.decode())
        records = [json.loads(line) for line in read_sorted(output)]
        entries = [r for r in records if "error" not in r]
        failures = [r for r in records if "error" in r]
        self.assertEqual({r["file"] for r in entries}, {os.path.join(small, "good.cab")})
        self.assertEqual(len(entries), 4)  # the source archive's entries
        self.assertEqual([r["file"] for r in failures], [os.path.join(small, "two\nlines.cab")])
        self.assertEqual(summary(done.stdout), {"files": 2, "entries": 4, "bytes": sum(r["size"] for r in entries),
                                                "failures": 1})


class DriverInternals(unittest.TestCase):
    """The driver's walk, its split into partitions, and its count of the
    command's lines."""

    @classmethod
    def setUpClass(cls):
        sys.dont_write_bytecode = True  # no __pycache__ beside the driver
        # The driver is a script, not an installed module: run its source
        # into a module of its own.
        cls.driver = types.ModuleType("scan_cluster")
        cls.driver.__file__ = options.driver
        with open(options.driver, "rb") as source:
            exec(compile(source.read(), options.driver, "exec"), cls.driver.__dict__)

    def test_split(self):
        files = [(b"a", 4), (b"b", 4), (b"c", 30), (b"d", 1), (b"e", 1), (b"f", 1), (b"g", 9)]
        cases = [  # limit bytes, limit files, partitions
            (10, 100, [[b"a", b"b"], [b"c"], [b"d", b"e", b"f"], [b"g"]]),
            (10, 2, [[b"a", b"b"], [b"c"], [b"d", b"e"], [b"f", b"g"]]),
            (1, 100, [[b"a"], [b"b"], [b"c"], [b"d"], [b"e"], [b"f"], [b"g"]]),
            (1000, 100, [[b"a", b"b", b"c", b"d", b"e", b"f", b"g"]]),
        ]
        for limit_bytes, limit_files, partitions in cases:
            with self.subTest(limit_bytes=limit_bytes, limit_files=limit_files):
                self.assertEqual(self.driver.split(files, limit_bytes, limit_files), partitions)
        self.assertEqual(self.driver.split([], 10, 10), [])

    def test_small_trees_give_each_thread_several_partitions(self):
        mib = 1 << 20
        cases = [  # total bytes, total files, threads, limits, partition limits
            (1024 * mib, 100, 4, (256 * mib, 20000), (64 * mib, 7)),
            (1 << 40, 10 ** 7, 4, (256 * mib, 20000), (256 * mib, 20000)),
            (1000, 5000, 3, (256 * mib, 20000), (84, 417)),
            (0, 0, 3, (256 * mib, 20000), (1, 1)),
            (1000, 40, 0, (256 * mib, 20000), (250, 10)),
        ]
        for total_bytes, total_files, threads, limits, result in cases:
            with self.subTest(total_bytes=total_bytes, total_files=total_files, threads=threads):
                self.assertEqual(self.driver.partition_limits(total_bytes, total_files, threads, *limits), result)

    def test_partitions_leave_while_the_walk_goes_on(self):
        # Folders of 7 files of 10 bytes; limits of 50 bytes and 4 files.
        folders = [[(f"d{d}/f{i}".encode(), 10) for i in range(7)] for d in range(6)]
        partitioner = self.driver.Partitioner(50, 4, threads=2)
        sent = []
        for number, folder in enumerate(folders):
            ready = partitioner.add(folder)
            # Twice a partition's worth stays back for the end's finer cut.
            for partition in ready:
                self.assertEqual(len(partition), 4)
            sent += ready
            self.assertLess(len(partitioner.waiting), 8)
            self.assertEqual(partitioner.waiting_bytes, 10 * len(partitioner.waiting))
        self.assertGreaterEqual(len(sent), 8, "nothing left during the walk")
        left = partitioner.waiting_bytes
        rest = partitioner.finish()
        # What was left is cut for 2 threads x 4 parts.
        self.assertEqual(len(rest), min(8, left // 10))
        self.assertEqual(partitioner.finish(), [])
        everything = [path for partition in sent + rest for path in partition]
        self.assertEqual(everything, [path for folder in folders for path, _ in folder])

    def test_lines_counted(self):
        entry = b'{"archive":"a.7z","number":1,"path":"p","size":12,"modified":null,"file":"a.7z"}\n'
        # A path holding the text of a key, escaped as JSON escapes it.
        tricky = b'{"archive":"a.7z","number":2,"path":"x,\\"size\\":99","size":null,"modified":null,"file":"a.7z"}\n'
        failure = b'{"file":"b.cab","error":"b.cab: says \\"error\\"","exit":5}\n'
        # Keys the command may add: an archive inside another that failed,
        # a name's bytes beside its text.
        inner = b'{"container":["a.7z","b.cab"],"depth":2,"file":"a.7z","error":"a.7z: b.cab: damaged","exit":5}\n'
        named = (b'{"archive":"c\\ufffd.7z","archive_bytes":"Y/8uN3o=","number":1,"path":"p","size":3,'
                 b'"modified":null,"file":"c\\ufffd.7z","file_bytes":"Y/8uN3o="}\n')
        named_failure = b'{"file":"c\\ufffd.7z","file_bytes":"Y/8uN3o=","error":"c\\ufffd.7z: damaged","exit":5}\n'
        cases = [  # lines, (entries, bytes, failures)
            (b"", (0, 0, 0)),
            (entry, (1, 12, 0)),
            (entry + tricky + failure + entry, (3, 24, 1)),
            (failure, (0, 0, 1)),
            (self.driver.failure_line(b"c\xff.7z", "died", 137), (0, 0, 1)),
            (entry + inner + named + named_failure, (2, 15, 2)),
        ]
        for lines, counts in cases:
            with self.subTest(lines=lines):
                self.assertEqual(self.driver.count_lines(lines), counts)
        for odd in (b"not json\n", entry + b"\n", entry[:-1], entry + b'{"other":1}\n', b'{"depth":1,"exit":5}\n'):
            with self.subTest(odd=odd):
                with self.assertRaises(RuntimeError):
                    self.driver.count_lines(odd)

    def test_a_run_is_killed_after_its_limit_of_silence(self):
        # Output that keeps coming holds a run however long it lasts.
        cases = [  # shell script, standard input, limit, (output, status)
            ("cat", b"x" * (4 << 20), 5, (b"x" * (4 << 20), 0)),
            ("echo a; exit 3", b"", 5, (b"a\n", 3)),
            ("echo a; sleep 30", b"", 1, (b"a\n", None)),
            ("exec >&-; exec sleep 30", b"", 1, (b"", None)),
            ("exec >&- 2>&-; exec sleep 30", b"", 1, (b"", None)),
            ("for i in 1 2 3 4 5; do echo $i; sleep 0.4; done", b"", 1.5, (b"1\n2\n3\n4\n5\n", 0)),
            ("for i in 1 2 3 4 5; do echo $i >&2; sleep 0.4; done; echo end", b"", 1.5, (b"end\n", 0)),
        ]
        for script, stdin, limit, result in cases:
            with self.subTest(script=script):
                started = time.monotonic()
                stdout, _, status = self.driver.run_command(["sh", "-c", script], stdin, None, limit)
                self.assertEqual((stdout, status), result)
                self.assertLess(time.monotonic() - started, 20)

    def test_walk_follows_no_link(self):
        files, failures = [], []
        for folder_files, folder_failures in self.driver.walk(tree):
            files += folder_files
            failures += folder_failures
        self.assertEqual(failures, [])
        paths = [path for path, _ in files]
        self.assertEqual(len(paths), len(set(paths)))
        regular = sum(1 for top, _, names in os.walk(tree) for name in names
                      if not os.path.islink(os.path.join(top, name)))
        self.assertEqual(len(paths), regular)
        self.assertNotIn(os.fsencode(os.path.join(tree, "other", "link.7z")), paths)
        self.assertFalse(any(b"linked folder" in path for path in paths))
        self.assertIn(os.fsencode(os.path.join(tree, "other", "empty")), paths)
        for path, size in files:
            self.assertEqual(size, os.path.getsize(path))


def main():
    global options
    parser = argparse.ArgumentParser()
    parser.add_argument("--arcfilter", required=True)
    parser.add_argument("--driver", required=True)
    options, rest = parser.parse_known_args()
    options.arcfilter = os.path.abspath(options.arcfilter)
    options.driver = os.path.abspath(options.driver)
    unittest.main(argv=[sys.argv[0], "-v"] + rest)


if __name__ == "__main__":
    main()
