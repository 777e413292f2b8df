#!/usr/bin/env python3
"""Whole runs of vordex on many small files and on one large file, warm (in the page cache)
and cold (each fixture file's pages evicted before every run), beside the floor (walk, open,
read, close on N threads, no checksum), `find | xargs cat`, vordex with one reader, and
hashdeep on all cores where it is installed. Runs are interleaved, round by round, so that
the machine's drift touches every command alike; prints medians and each vordex figure's
ratio to the others.

  bench/disk_compare.py VORDEX FLOOR DATA_DIR [--rounds N] [--small N,N] [--big-gib G]
                        [--baseline OTHER_VORDEX] [--baseline-readers 1|default]
                        [--cores N,N]

--baseline adds another build of vordex (an earlier version, say) to every case, run with
one reader (VORDEX_THREADS=1), as versions before the reader pool read, or with its default
readers (--baseline-readers default). --cores adds every case again on N cores only
(taskset -c 0-(N-1)), with the floor on N threads: vordex sizes its readers from the CPUs it
may run on. The floor walks a tree on all its threads at once (a shared queue of
directories); "floor, serial walk" walks it on one thread first, as std::filesystem does;
"floor with status" also reads each open file's status before reading it, as a build must
(the floor of a check reads a status before each file already); "floor, own tables" is the
honest floor: each thread with a descriptor table of its own, as vordex's readers have, a
status on each open file, one read for a small file.

Fixtures (made once under DATA_DIR): trees of N files of 0 to 16 KiB, 100 to a directory,
and one file of G GiB."""
import argparse
import os
import random
import shlex
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def make_tree(path, count, seed):
    if os.path.isdir(path):
        return
    rng = random.Random(seed)
    tmp = path + ".tmp"
    for i in range(count):
        sub = os.path.join(tmp, "d%04d" % (i // 100))
        if i % 100 == 0:
            os.makedirs(sub, exist_ok=True)
        with open(os.path.join(sub, "f%03d.dat" % (i % 100)), "wb") as f:
            f.write(rng.randbytes(rng.randint(0, 16384)))
    os.rename(tmp, path)


def make_big(path, gib):
    size = gib << 30
    if os.path.exists(path) and os.path.getsize(path) == size:
        return
    chunk = random.Random(7).randbytes(1 << 20)
    with open(path, "wb") as f:
        for i in range(size >> 20):
            f.write(chunk[i % 4096:] + chunk[:i % 4096])


def pinned(prefix, command):
    """The command, every process of it, under prefix (a taskset), if any."""
    return prefix + "sh -c " + shlex.quote(command) if prefix else command


def timed(command, env=None):
    start = time.perf_counter()
    subprocess.run(command, shell=True, check=False, env=env,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    p = argparse.ArgumentParser()
    p.add_argument("vordex")
    p.add_argument("floor")
    p.add_argument("data")
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--small", default="20000,200000")
    p.add_argument("--big-gib", type=int, default=8)
    p.add_argument("--only", default="", help="run only cases whose name holds this")
    p.add_argument("--baseline", default="", help="another vordex binary to compare with")
    p.add_argument("--baseline-readers", default="1", choices=["1", "default"])
    p.add_argument("--cores", default="", help="also run every case on this many cores only")
    a = p.parse_args()
    os.makedirs(a.data, exist_ok=True)
    data = os.path.abspath(a.data)
    cores = os.cpu_count() or 1
    have_hashdeep = subprocess.run("command -v hashdeep", shell=True,
                                   stdout=subprocess.DEVNULL).returncode == 0
    env = dict(os.environ)
    env.pop("VORDEX_THREADS", None)
    one = dict(env, VORDEX_THREADS="1")
    v, fl = os.path.abspath(a.vordex), os.path.abspath(a.floor)
    base = os.path.abspath(a.baseline) if a.baseline else ""

    base_env = one if a.baseline_readers == "1" else env
    cases = []
    for n in [int(x) for x in a.small.split(",") if x and int(x) > 0]:
        tree = os.path.join(data, "tree%d" % n)
        make_tree(tree, n, n)
        lst = os.path.join(data, "tree%d.crc" % n)
        subprocess.run([v, "-b", tree, lst], stdout=subprocess.DEVNULL, env=env, check=True)
        out = os.path.join(data, "out%d.crc" % n)
        cmds = {
            "vordex": (f"{v} -b {tree} {out}", env),
            "vordex, 1 reader": (f"{v} -b {tree} {out}", one),
            "floor, {cores} threads": (f"{fl} {{cores}} {tree}", env),
            "floor, serial walk": (f"{fl} {{cores}} --serial {tree}", env),
            "floor with status": (f"{fl} {{cores}} --status {tree}", env),
            "floor, own tables": (f"{fl} {{cores}} --own {tree}", env),
            "find | xargs cat": (f"find {tree} -type f -print0 | xargs -0 cat", env),
        }
        if have_hashdeep:
            cmds["hashdeep -j {cores}"] = (f"hashdeep -c md5 -r -j {{cores}} {tree}", env)
        if base:
            cmds["baseline"] = (f"{base} -b {tree} {out}", base_env)
        cases.append((f"build {n} files", [tree], cmds))
        cmds = dict(cmds)
        del cmds["floor, serial walk"]
        del cmds["floor with status"]
        cmds["vordex"] = (f"{v} {lst}", env)
        cmds["vordex, 1 reader"] = (f"{v} {lst}", one)
        if base:
            cmds["baseline"] = (f"{base} {lst}", base_env)
        cmds["floor, {cores} threads"] = (f"{fl} {{cores}} --list {lst}", env)
        cmds["floor, own tables"] = (f"{fl} {{cores}} --own --list {lst}", env)
        cases.append((f"check {n} files", [tree], cmds))
    if a.big_gib > 0:
        big = os.path.join(data, "big%dG.bin" % a.big_gib)
        make_big(big, a.big_gib)
        lst = os.path.join(data, "big%dG.crc" % a.big_gib)
        with open(lst, "w") as f:
            f.write("00000000 %s\n" % big)
        cmds = {
            "vordex": (f"{v} {lst}", env),
            "vordex, 1 reader": (f"{v} {lst}", one),
            "dd bs=1M": (f"dd if={big} of=/dev/null bs=1M", env),
            "floor, {cores} threads": (f"{fl} {{cores}} --list {lst}", env),
        }
        if base:
            cmds["baseline"] = (f"{base} {lst}", base_env)
        cases.append((f"check one {a.big_gib} GiB file", [big], cmds))

    # Each case on all cores, then on each --cores count alone: every command of it under
    # taskset, the floor and hashdeep with as many threads.
    runs = [(cores, "", "")]
    for k in [int(x) for x in a.cores.split(",") if x and 0 < int(x) < cores]:
        runs.append((k, f"taskset -c 0-{k - 1} ", f" ({k} cores)"))
    placed = []
    for k, prefix, suffix in runs:
        for name, fixtures, cmds in cases:
            placed.append((name + suffix, fixtures,
                           {c.format(cores=k): (pinned(prefix, command.format(cores=k)), e)
                            for c, (command, e) in cmds.items()}))
    cases = placed

    for temperature in ("warm", "cold"):
        for name, fixtures, cmds in cases:
            if a.only and a.only not in f"{temperature} {name}":
                continue
            times = {c: [] for c in cmds}
            for _ in range(a.rounds + 1):  # the first round warms up and is not counted
                for c, (command, e) in cmds.items():
                    if temperature == "cold":
                        subprocess.run([sys.executable, os.path.join(HERE, "evict.py")] + fixtures)
                    times[c].append(timed(command, e))
            med = {c: statistics.median(t[1:]) for c, t in times.items()}
            print(f"{temperature:4} {name}")
            for c in cmds:
                ratio = med["vordex"] / med[c]
                print(f"     {c:<22} {med[c]:8.3f} s   vordex / this {ratio:5.2f}")
            sys.stdout.flush()


main()
