#!/usr/bin/env python3
"""Scans every archive below a folder on a Dask cluster.

    scan_cluster.py DIR --output FILE [--scheduler ADDRESS | --workers N]
                    [--jobs J] [--partition-bytes B] [--partition-files F]
                    [--file-timeout SECONDS] [--arcfilter PATH] [--verbose]

Walks DIR (links are not followed), splits its files into partitions of at
most B bytes and F files, and runs one task a partition on the cluster:
`arcfilter scan --json --jobs J --files-from -` with the partition's paths on
standard input. Tasks start while the walk goes on. Each completed
partition's lines are appended to a temporary file beside FILE, which is
renamed to FILE once every partition is in, so FILE holds each file's lines
exactly once or does not change at all. The lines are in the order
partitions completed.

A file that kills the command (a signal) is found by scanning the
partition again in halves, and becomes a failure line, exit 128 + N. A run
whose output stays silent for --file-timeout seconds (default 600) is
killed, and its files are scanned again each on its own: a file the command
spends longer than that on becomes a failure line, exit 124.

Without --scheduler the cluster is a local one: N worker processes of one
thread each, listening on the loopback interface only.

Exit status: 0 when every file scanned, 1 when some files failed (their
failure lines are in FILE), 2 for bad arguments (among them a FILE that is
a folder, or a malformed scheduler address, refused before the walk), 4
when the run could not finish and 130 when it was interrupted (FILE is left
as it was).
"""
import argparse
import collections
import concurrent.futures
import errno
import json
import logging
import math
import os
import re
import selectors
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

EXIT_FAILURES = 1
EXIT_BAD_ARGUMENTS = 2
EXIT_INCOMPLETE = 4
# A file's failure line when the command took too long over it, as
# timeout(1) exits.
EXIT_TIMED_OUT = 124
DEFAULT_FILE_TIMEOUT = 600

# Tasks raise only when the command could not scan its partition at all
# (it is missing, or broke); Dask runs them again that many times. A worker
# that dies under a task is a separate count, the scheduler's
# allowed-failures, set here for a local cluster.
TASK_RETRIES = 2
ALLOWED_WORKER_DEATHS = 4
# How long a scheduler has to answer, and to have a worker.
CONNECT_SECONDS = 30
LOOPBACK = "127.0.0.1"


class Incomplete(Exception):
    """The run cannot finish; FILE is left as it was."""


# ---------------------------------------------------------------------------
# The task. The workers receive it by value (this file need not be installed
# on them), so it uses the standard library only, and it depends on nothing
# but its arguments: a retry on another worker gives the same lines.


def worker_jobs():
    """The cores of this worker's machine over the worker's threads."""
    from distributed import get_worker

    return max(1, (os.cpu_count() or 1) // max(1, get_worker().state.nthreads))


def run_command(command, stdin, cwd, limit):
    """Runs `command` with the bytes `stdin` on its standard input; returns
    its output, its error output and its status. A run whose output and
    error output stay silent for `limit` seconds is killed; its status is
    then None."""
    try:
        process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   cwd=cwd)
    except OSError as error:
        raise RuntimeError(f"cannot run {command[0]}: {error}") from None
    with process:

        def feed():
            try:
                process.stdin.write(stdin)
                process.stdin.close()
            except OSError:  # it ended, or was killed, before reading it all
                pass

        # Written beside the reading: a long list fills the pipe.
        feeder = threading.Thread(target=feed, daemon=True)
        feeder.start()
        streams = {process.stdout.fileno(): [], process.stderr.fileno(): []}
        last = time.monotonic()
        silent = False
        with selectors.DefaultSelector() as selector:
            selector.register(process.stdout, selectors.EVENT_READ)
            selector.register(process.stderr, selectors.EVENT_READ)
            while selector.get_map() and not silent:
                for key, _ in selector.select(max(0, last + limit - time.monotonic())):
                    data = os.read(key.fd, 1 << 16)
                    if data:
                        streams[key.fd].append(data)
                        last = time.monotonic()
                    else:
                        selector.unregister(key.fileobj)
                silent = time.monotonic() - last >= limit
        if not silent:
            try:
                process.wait(max(0, last + limit - time.monotonic()))
            except subprocess.TimeoutExpired:
                silent = True
        if silent:
            process.kill()
            process.wait()
        feeder.join(limit)
        stdout, stderr = (b"".join(streams[stream.fileno()]) for stream in (process.stdout, process.stderr))
    return stdout, stderr, None if silent else process.returncode


def scan_partition(paths, arcfilter, jobs, cwd, file_timeout):
    """Scans the files `paths` (bytes) with one run of the command; returns
    the command's lines and their counts. When the command dies of a
    signal, the lines it printed may stop in mid-file: the partition is
    scanned again in halves, down to the file that does it, which becomes a
    failure line. When its output stays silent for `file_timeout` seconds
    it is killed, and the partition's files are scanned again each on its
    own, `jobs` at a time; a file that keeps one run silent that long
    becomes a failure line. The command writes a file's lines once it is
    done, so such a file took that long; a run of many may also be silent
    while its lines wait in the command's buffer, which costs only the
    files' second scan. One file at a time, not halves: each half that
    holds the file would wait the limit again."""
    jobs = jobs or worker_jobs()
    if cwd is not None and not os.path.isdir(cwd):
        raise RuntimeError(f"this worker has no folder {cwd} that the relative paths start from")

    def complaint(stderr):
        # Its last lines, as one.
        return "; ".join(stderr.decode(errors="replace").strip().splitlines())[-2000:]

    def scan(files):
        command = [arcfilter, "scan", "--json", "--jobs", str(jobs if len(files) > 1 else 1), "--files-from", "-"]
        stdout, stderr, status = run_command(command, b"".join(f + b"\n" for f in files), cwd, file_timeout)
        if status is None and len(files) > 1:
            with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
                return b"".join(pool.map(lambda file: scan([file]), files))
        if status is None:
            return failure_line(files[0], f"{arcfilter} spent more than {file_timeout:g} s on it and was stopped "
                                f"(--file-timeout)", EXIT_TIMED_OUT)
        if status < 0 and len(files) > 1:
            half = len(files) // 2
            return scan(files[:half]) + scan(files[half:])
        if status < 0:
            return failure_line(files[0], f"{arcfilter} died of signal {-status}", 128 - status)
        # The command's status is its first failure's; with no failure line
        # to explain it, the command itself failed (bad arguments, no filter).
        if status > 0 and not FAILURE_LINE.search(stdout):
            raise RuntimeError(f"{arcfilter} exited with {status}: {complaint(stderr)}")
        return stdout

    lines = scan(paths)
    entries, size, failures = count_lines(lines)
    return {"lines": lines, "files": len(paths), "entries": entries, "bytes": size, "failures": failures}


# The command's JSON lines: an entry, whose first key is "archive" and which
# has "size"; or a failure, which has "error" ("file", "error", "exit", with
# "container" and "depth" before them for an archive inside another). Other
# keys may come between. A quote inside a JSON string is escaped, so the
# first `,"size":` of an entry line is its key, and `"error":` can only be a
# key. Matched on the whole output at once, at a fraction of the cost of
# decoding each line.
ENTRY_LINE = re.compile(rb'^\{"archive":.*?,"size":(\d+|null)[,}].*$', re.MULTILINE)
FAILURE_LINE = re.compile(rb'^\{(?!"archive":)(?:.*,)?"error":.*$', re.MULTILINE)


def failure_line(path, error, code):
    """A failure line as the command writes one."""
    name = os.fsdecode(path)
    record = {"file": name, "error": f"{name}: {error}", "exit": code}
    return json.dumps(record, separators=(",", ":")).encode() + b"\n"


def count_lines(lines):
    """Entries, their bytes and failures in the command's lines; raises on a
    line that is neither an entry nor a failure."""
    if lines and not lines.endswith(b"\n"):
        raise RuntimeError(f"the command's lines end in mid-line: {lines[-200:]!r}")
    sizes = ENTRY_LINE.findall(lines)
    failures = len(FAILURE_LINE.findall(lines))
    if len(sizes) + failures != lines.count(b"\n"):
        odd = next((line for line in lines.split(b"\n")[:-1]
                    if not ENTRY_LINE.fullmatch(line) and not FAILURE_LINE.fullmatch(line)), b"")
        raise RuntimeError(f"the command printed a line that is neither an entry nor a failure: {odd[:200]!r}")
    return len(sizes), sum(int(size) for size in sizes if size != b"null"), failures


# ---------------------------------------------------------------------------
# The driver.


def walk(root):
    """Yields the regular files below `root` a folder at a time, depth first
    and in name order, as ([(path, size), ...], [failure line, ...]), the
    failures being names or folders that could not be read. Links are not
    followed."""

    def failed(path, what, error):
        code = 3 if error.errno in (errno.ENOENT, errno.ENOTDIR) else 1
        return failure_line(path, f"{what}: {error.strerror}", code)

    top = os.fsencode(root)
    pending = [top]
    while pending:
        folder = pending.pop()
        files, folders, failures = [], [], []
        try:
            with os.scandir(folder) as it:
                for entry in it:
                    try:
                        if entry.is_dir(follow_symlinks=False):
                            folders.append(entry.path)
                        elif entry.is_file(follow_symlinks=False):
                            files.append((entry.path, entry.stat(follow_symlinks=False).st_size))
                    except OSError as error:
                        failures.append(failed(entry.path, "cannot tell what it is", error))
        except OSError as error:
            if folder is top:
                raise Incomplete(f"{root}: cannot scan: {error.strerror}") from None
            failures.append(failed(folder, "cannot read the folder", error))
        pending += sorted(folders, reverse=True)
        files.sort()
        yield files, failures


def take(files, limit_bytes, limit_files):
    """Takes from the front of the deque `files` of (path, size) the paths of
    at most `limit_bytes` bytes and `limit_files` files (a larger file
    alone); returns them and their bytes."""
    paths, size = [], 0
    while files and (not paths or (size + files[0][1] <= limit_bytes and len(paths) < limit_files)):
        path, file_size = files.popleft()
        paths.append(path)
        size += file_size
    return paths, size


def split(files, limit_bytes, limit_files):
    """`files` (path, size) cut into consecutive partitions by `take`."""
    files = collections.deque(files)
    partitions = []
    while files:
        partitions.append(take(files, limit_bytes, limit_files)[0])
    return partitions


def partition_limits(total_bytes, total_files, threads, limit_bytes, limit_files):
    """The limits, made smaller where they would leave a worker thread fewer
    than four partitions of the files left."""
    parts = 4 * max(1, threads)
    return (max(1, min(limit_bytes, math.ceil(total_bytes / parts))),
            max(1, min(limit_files, math.ceil(total_files / parts))))


class Partitioner:
    """Cuts the walk into partitions as it goes, so that tasks start while
    it goes on: a partition of the limits each time twice that is waiting.
    What is left when the walk ends is cut to give each worker thread four
    parts: the cluster idles at the end of a run while the last, largest
    partitions finish."""

    def __init__(self, limit_bytes, limit_files, threads):
        self.limit_bytes, self.limit_files, self.threads = limit_bytes, limit_files, threads
        self.waiting = collections.deque()
        self.waiting_bytes = 0

    def add(self, files):
        """Files found, in walk order; returns the partitions now ready."""
        self.waiting.extend(files)
        self.waiting_bytes += sum(size for _, size in files)
        ready = []
        while self.waiting_bytes >= 2 * self.limit_bytes or len(self.waiting) >= 2 * self.limit_files:
            paths, size = take(self.waiting, self.limit_bytes, self.limit_files)
            self.waiting_bytes -= size
            ready.append(paths)
        return ready

    def finish(self):
        """The partitions of the files still waiting."""
        limits = partition_limits(self.waiting_bytes, len(self.waiting), self.threads, self.limit_bytes,
                                  self.limit_files)
        partitions = split(self.waiting, *limits)
        self.waiting.clear()
        self.waiting_bytes = 0
        return partitions


class Progress:
    """A progress bar on standard error, when that is a terminal."""

    def __init__(self):
        self.shown = sys.stderr.isatty()
        self.last = 0.0

    def update(self, done, sent, walking, totals, final=False):
        if not self.shown:
            return
        now = time.monotonic()
        if not final and now - self.last < 0.1:
            return
        self.last = now
        width = 30
        filled = width * done // max(1, sent)
        sys.stderr.write(f"\r[{'#' * filled}{'.' * (width - filled)}] {done}/{sent} partitions"
                         f"{' (walking)' if walking else ''}, {totals['files']} files, {totals['entries']} entries, "
                         f"{totals['failures']} failures ")
        if final:
            sys.stderr.write("\n")
        sys.stderr.flush()


class Clock:
    """With `shown`, the time each step took, on standard error."""

    def __init__(self, shown):
        self.shown = shown
        self.last = time.perf_counter()

    def lap(self, step, note=""):
        now = time.perf_counter()
        if self.shown:
            print(f"scan_cluster: {step}: {now - self.last:.3f} s{'; ' + note if note else ''}", file=sys.stderr)
        self.last = now


class ArgumentParser(argparse.ArgumentParser):
    """Bad arguments are one line on standard error, and exit 2."""

    def error(self, message):
        self.exit(EXIT_BAD_ARGUMENTS, f"scan_cluster: {message}\n")


def scheduler_problem(address):
    """What is wrong with a scheduler address, by Dask's reading of one
    ([SCHEME://]HOST:PORT); None when nothing is, or when Dask is missing
    (which the run reports)."""
    try:
        from distributed.comm.addressing import get_address_host_port
    except ImportError:
        return None
    try:
        host, port = get_address_host_port(address)
    except ValueError:
        return "not a scheduler address; give tcp://HOST:PORT"
    if not host or not 0 < port < 65536:
        return "not a scheduler address; give tcp://HOST:PORT with a port from 1 to 65535"
    return None


def parse_arguments(argv):
    parser = ArgumentParser(
        description="Scans every archive below a folder with arcfilter on a Dask cluster; "
                    "writes the JSON lines of `arcfilter scan --json` to FILE.")
    parser.add_argument("dir", metavar="DIR", help="folder to scan")
    parser.add_argument("--output", "-o", metavar="FILE", required=True, help="JSON lines file to write")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS", help="a running Dask scheduler, e.g. tcp://host:8786")
    where.add_argument("--workers", metavar="N", type=int, default=None,
                       help="worker processes of a local cluster on this machine (default: 4)")
    parser.add_argument("--jobs", "-j", metavar="J", type=int, default=None,
                        help="archives each task lists at once (default: the worker machine's cores "
                             "over its worker threads)")
    parser.add_argument("--partition-bytes", metavar="B", type=int, default=256 << 20,
                        help="bytes of files a task scans at most (default: 256 MiB)")
    parser.add_argument("--partition-files", metavar="F", type=int, default=20000,
                        help="files a task scans at most (default: 20000)")
    parser.add_argument("--file-timeout", metavar="SECONDS", type=float, default=DEFAULT_FILE_TIMEOUT,
                        help="seconds the command may spend on one file; past them it is killed and the file "
                             f"is a failure line, exit {EXIT_TIMED_OUT} (default: {DEFAULT_FILE_TIMEOUT})")
    parser.add_argument("--arcfilter", metavar="PATH", default="arcfilter",
                        help="the arcfilter command on the workers (default: arcfilter on their PATH)")
    parser.add_argument("--verbose", "-v", action="store_true",
                        help="the time of each step of the run, on standard error")
    args = parser.parse_args(argv)
    for name in ("workers", "jobs", "partition_bytes", "partition_files"):
        value = getattr(args, name)
        if value is not None and value < 1:
            parser.error(f"--{name.replace('_', '-')} must be at least 1")
    if not 0 < args.file_timeout < math.inf:
        parser.error("--file-timeout must be a number of seconds above 0")
    if args.workers is None and args.scheduler is None:
        args.workers = 4
    if not os.path.isdir(args.dir):
        parser.error(f"{args.dir}: not a folder")
    # FILE is replaced by a rename at the end: it must not be a folder (a
    # name ending in a slash is one) nor a device, fifo or socket.
    if os.path.isdir(args.output) or args.output.endswith(os.sep):
        parser.error(f"--output {args.output}: names a folder; name the file to write")
    if os.path.exists(args.output) and not os.path.isfile(args.output):
        parser.error(f"--output {args.output}: is not a regular file")
    if not os.path.isdir(os.path.dirname(os.path.abspath(args.output))):
        parser.error(f"--output {args.output}: its folder does not exist")
    if args.scheduler is not None:
        problem = scheduler_problem(args.scheduler)
        if problem is not None:
            parser.error(f"--scheduler {args.scheduler}: {problem}")
    if args.scheduler is None:
        found = shutil.which(args.arcfilter)
        if found is None:
            parser.error(f"{args.arcfilter}: no such command")
        # The local workers share this machine's file system: give them
        # the command by a path that does not depend on theirs.
        args.arcfilter = os.path.abspath(found)
    elif os.sep in args.arcfilter:
        # A path, like DIR, as seen from here.
        args.arcfilter = os.path.abspath(args.arcfilter)
    return args


def connect(args):
    """A client of the cluster, and the local cluster if one was started."""
    import dask
    from distributed import Client, LocalCluster

    if args.scheduler is not None:
        try:
            client = Client(args.scheduler, timeout=f"{CONNECT_SECONDS}s")
        except (OSError, TimeoutError) as error:
            raise Incomplete(f"cannot reach the scheduler at {args.scheduler}: {error}") from None
        try:
            client.wait_for_workers(1, timeout=CONNECT_SECONDS)
        except (OSError, TimeoutError):
            client.close()
            raise Incomplete(f"no worker joined the scheduler at {args.scheduler} "
                             f"within {CONNECT_SECONDS} s") from None
        return client, None
    dask.config.set({"distributed.scheduler.allowed-failures": ALLOWED_WORKER_DEATHS})
    # Every server on loopback: the scheduler's and workers' own ports, and
    # the HTTP servers each starts even without a dashboard, which would
    # otherwise listen on every interface.
    cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True, host=LOOPBACK,
                           dashboard_address=None, scheduler_kwargs={"dashboard_address": f"{LOOPBACK}:0"},
                           worker_dashboard_address=f"{LOOPBACK}:0", silence_logs=logging.ERROR)
    return Client(cluster), cluster


def partition_failure(future, first_file, files):
    """The sentence for a partition that could not be scanned: its task
    raised (the command could not scan it), its workers kept dying, or the
    scheduler gave it up."""
    what = (f"the partition of {files} file{'s' if files != 1 else ''} from {os.fsdecode(first_file)} "
            f"could not be scanned")
    if future.status == "cancelled":
        return f"{what}: the scheduler cancelled its task"
    error = future.exception()
    reason = str(error).strip() or type(error).__name__
    return f"{what}: {reason}"


def run(args, output):
    """Scans into the open file `output`; returns the totals."""
    from distributed import as_completed

    clock = Clock(args.verbose)
    paths_relative = not os.path.isabs(args.dir)
    cwd = os.getcwd() if paths_relative else None
    if paths_relative and args.scheduler is not None:
        print(f"scan_cluster: {args.dir} is relative: the workers must have {cwd} too", file=sys.stderr)

    client, cluster = connect(args)
    clock.lap("connect", "a local cluster started" if cluster is not None else args.scheduler)
    try:
        threads = sum(w.get("nthreads", 1) for w in client.scheduler_info()["workers"].values())
        jobs = args.jobs
        if jobs is None and cluster is not None:
            # The local workers share this machine's cores.
            jobs = max(1, (os.cpu_count() or 1) // args.workers)
        partitioner = Partitioner(args.partition_bytes, args.partition_files, threads)
        completed = as_completed(with_results=True, raise_errors=False)
        totals = {"files": 0, "entries": 0, "bytes": 0, "failures": 0}
        progress = Progress()
        written = set()
        first_files = {}  # the first file of each partition sent, by key
        sent = 0
        walking = True

        def send(partitions):
            nonlocal sent
            if partitions:
                futures = client.map(scan_partition, partitions, arcfilter=args.arcfilter, jobs=jobs, cwd=cwd,
                                     file_timeout=args.file_timeout, pure=True, retries=TASK_RETRIES)
                for future, partition in zip(futures, partitions):
                    first_files[future.key] = (partition[0], len(partition))
                completed.update(futures)
                sent += len(partitions)

        def write(batch):
            for future, result in batch:
                if future.status != "finished":
                    raise Incomplete(partition_failure(future, *first_files[future.key]))
                # A future completes once; the key check keeps a partition's
                # lines single should a scheduler report one twice.
                if future.key in written:
                    continue
                written.add(future.key)
                output.write(result["lines"])
                for name in totals:
                    totals[name] += result[name]
            progress.update(len(written), sent, walking, totals)

        for files, failures in walk(args.dir):
            # A list of files holds one path a line, so a name with a line
            # break cannot be sent; it is a failure here.
            unlistable = [path for path, _ in files if b"\n" in path]
            if unlistable:
                failures += [failure_line(path, "cannot scan: its name holds a line break", 1) for path in unlistable]
                files = [(path, size) for path, size in files if b"\n" not in path]
            output.write(b"".join(failures))
            totals["files"] += len(unlistable)
            totals["failures"] += len(failures)
            send(partitioner.add(files))
            if completed.has_ready():
                write(completed.next_batch(block=False))
        send(partitioner.finish())
        walking = False
        clock.lap("walk", f"{sent} partitions, {len(written)} of them done")
        while not completed.is_empty():
            write(completed.next_batch(block=True))
        progress.update(len(written), sent, walking, totals, final=True)
        clock.lap("scan")
        return totals
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
        clock.lap("close")


def main(argv=None):
    args = parse_arguments(sys.argv[1:] if argv is None else argv)
    try:
        import distributed  # noqa: F401
    except ImportError:
        print("scan_cluster: needs Dask's distributed scheduler (Debian: python3-distributed)", file=sys.stderr)
        return EXIT_INCOMPLETE

    # SIGTERM ends the run as Ctrl-C does, through the clean-up below.
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    target = os.path.abspath(args.output)
    try:
        handle, temporary = tempfile.mkstemp(dir=os.path.dirname(target), prefix=f".{os.path.basename(target)}.",
                                             suffix=".part")
    except OSError as error:
        print(f"scan_cluster: --output {args.output}: cannot write in its folder: {error.strerror}", file=sys.stderr)
        return EXIT_BAD_ARGUMENTS
    try:
        with os.fdopen(handle, "wb") as output:
            totals = run(args, output)
            output.flush()
            os.fsync(output.fileno())
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(temporary, 0o666 & ~umask)
        os.replace(temporary, target)
    except Incomplete as error:
        os.unlink(temporary)
        print(f"scan_cluster: {error}", file=sys.stderr)
        return EXIT_INCOMPLETE
    except KeyboardInterrupt:
        os.unlink(temporary)
        print("scan_cluster: interrupted; no output written", file=sys.stderr)
        return 130
    except BaseException:
        os.unlink(temporary)
        raise
    print(f"files: {totals['files']}\nentries: {totals['entries']}\nbytes: {totals['bytes']}\n"
          f"failures: {totals['failures']}")
    return EXIT_FAILURES if totals["failures"] else 0


if __name__ == "__main__":
    sys.exit(main())
