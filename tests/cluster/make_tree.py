#!/usr/bin/env python3
"""Makes a tree of small archives to scan: 7z archives written by 7zz,
Cabinet files written by gcab, truncated copies of some of each, and files
that are no archive (text, an empty file, links that the scan must not
follow), copies of two archives under names that are not ASCII, and a 7z
archive split into three volumes.

    make_tree.py DIR COUNT [--damaged N]

COUNT archives of each kind, spread over folders of 50; N damaged copies of
each kind (default: COUNT / 20). Prints nothing; exits non-zero when an
archiver is missing or fails.
"""
import argparse
import concurrent.futures
import os
import random
import shutil
import subprocess
import sys
import tempfile

PER_FOLDER = 50


def write_sources(folder, index):
    """A few small files whose names and sizes depend on the index, so
    archives differ in entry count, paths and sizes."""
    names = []
    for k in range(1 + index % 4):
        name = os.path.join("docs" if k % 2 else ".", f"note {index}-{k}.txt")
        path = os.path.join(folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(f"archive {index} part {k}\n" * (1 + (index * 7 + k) % 30))
        names.append(os.path.normpath(name))
    return names


def make_archive(kind, target, index):
    with tempfile.TemporaryDirectory(prefix="src-") as src:
        names = write_sources(src, index)
        if kind == "7z":
            command = ["7zz", "a", "-bso0", "-bsp0", "-bse1", target] + names
        else:
            command = ["gcab", "-c"] + (["-z"] if index % 2 else []) + [target] + names
        done = subprocess.run(command, cwd=src, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if done.returncode != 0:
            raise RuntimeError(f"{command[0]} failed on {target}: {done.stdout.decode(errors='replace')}")


def truncated_copy(kind, source, target):
    """A copy cut short where the catalogue is: a 7z archive keeps it at
    its end, a Cabinet file just after its 36-byte header."""
    with open(source, "rb") as f:
        data = f.read()
    with open(target, "wb") as f:
        f.write(data[: len(data) // 2] if kind == "7z" else data[:40])


def main():
    parser = argparse.ArgumentParser(description="Makes a tree of small 7z and Cabinet archives.")
    parser.add_argument("dir")
    parser.add_argument("count", type=int)
    parser.add_argument("--damaged", type=int, default=None)
    args = parser.parse_args()
    damaged = args.count // 20 if args.damaged is None else args.damaged

    for tool in ("7zz", "gcab"):
        if shutil.which(tool) is None:
            sys.exit(f"make_tree: {tool} is needed and is not on PATH")

    root = args.dir
    os.makedirs(root, exist_ok=True)
    jobs = []
    for kind in ("7z", "cab"):
        for i in range(args.count):
            folder = os.path.join(root, kind, f"f{i // PER_FOLDER:04d}")
            os.makedirs(folder, exist_ok=True)
            jobs.append((kind, os.path.join(folder, f"a{i:05d}.{kind}"), i))
    with concurrent.futures.ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 1)) as pool:
        for future in [pool.submit(make_archive, *job) for job in jobs]:
            future.result()

    broken = os.path.join(root, "damaged")
    os.makedirs(broken, exist_ok=True)
    for kind, target, i in [job for job in jobs if job[2] < damaged]:
        truncated_copy(kind, target, os.path.join(broken, f"cut{i:05d}.{kind}"))

    # A 7z archive in three volumes, which scans as one archive of its first.
    with tempfile.TemporaryDirectory(prefix="src-") as src:
        with open(os.path.join(src, "random.bin"), "wb") as f:
            f.write(random.Random(7).randbytes(300 * 1024))
        split = os.path.join(root, "split")
        os.makedirs(split, exist_ok=True)
        subprocess.run(["7zz", "a", "-bso0", "-bsp0", "-mx0", "-v110k", os.path.join(split, "set.7z"), "random.bin"],
                       cwd=src, check=True)

    other = os.path.join(root, "other")
    os.makedirs(other, exist_ok=True)
    with open(os.path.join(other, "readme.txt"), "w") as f:
        f.write("not an archive\n")
    open(os.path.join(other, "empty"), "w").close()
    for kind, target, _ in (jobs[0], jobs[args.count]):
        shutil.copyfile(target, os.path.join(other, f"naïve copy {kind}.{kind}"))
    os.symlink(os.path.abspath(jobs[0][1]), os.path.join(other, "link.7z"))
    os.symlink(os.path.abspath(os.path.join(root, "7z")), os.path.join(other, "linked folder"))


if __name__ == "__main__":
    main()
