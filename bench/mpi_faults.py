#!/usr/bin/env python3
"""vordex-mpi under a cluster's faults, one rank per network namespace.

Each rank runs on a host of its own: a network namespace with its own host name, joined to the
others by a bridge. mpirun starts in the first and reaches the rest through an rsh agent that
enters their namespaces, so its daemons, and the ranks' messages over Open MPI's TCP transport,
really cross the bridge. The last rank is the victim of each fault:

  partition         nftables drops all of its traffic from 1 s in, never healed
  partition-healed  the same, with TCP giving up after 3 retries, healed 8 s in
  killed            SIGKILL at 1 s
  node-killed       SIGKILL at 1 s to everything on its host, mpirun's daemon too
  stopped           SIGSTOP at 1 s, never resumed
  stopped-resumed   SIGSTOP at 1 s, SIGCONT 3 s later
  lying             the rank is a program that claims 2^40 marks for a file
  memory            the rank under `ulimit -v` (--limit-kb)

For each, a build and a check of the tree: status, the job's own message, time to end, whether
the list is whole and a byte prefix of plain vordex's (for a check, its standard output), and
whether anything was left running. Needs root, iproute2 and nftables.

  sudo bench/mpi_faults.py --tree /data/t --vordex build/release/src/vordex \\
      --vordex-mpi build/mpi/src/vordex-mpi --nonsense-rank build/mpi/tests/nonsense_rank
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

NS = "vx"
BRIDGE = "vxbr"
NET = "10.77.0"


def sh(*args, check=True):
    return subprocess.run(args, check=check, capture_output=True, text=True)


def host(i):
    return f"{NS}{i}"


def address(i):
    return f"{NET}.{11 + i}"


def teardown(ranks):
    for i in range(ranks):
        sh("ip", "netns", "del", host(i), check=False)
        sh("ip", "link", "del", f"{NS}h{i}", check=False)
        shutil.rmtree(f"/etc/netns/{host(i)}", ignore_errors=True)
    sh("ip", "link", "del", BRIDGE, check=False)


def setup(ranks, work):
    teardown(ranks)
    sh("ip", "link", "add", BRIDGE, "type", "bridge")
    sh("ip", "link", "set", BRIDGE, "up")
    hosts = "127.0.0.1 localhost\n" + "".join(f"{address(i)} {host(i)}\n" for i in range(ranks))
    for i in range(ranks):
        sh("ip", "netns", "add", host(i))
        sh("ip", "link", "add", f"{NS}h{i}", "type", "veth", "peer", "name", "eth0", "netns", host(i))
        sh("ip", "link", "set", f"{NS}h{i}", "master", BRIDGE, "up")
        sh("ip", "-n", host(i), "addr", "add", f"{address(i)}/24", "dev", "eth0")
        sh("ip", "-n", host(i), "link", "set", "eth0", "up")
        sh("ip", "-n", host(i), "link", "set", "lo", "up")
        os.makedirs(f"/etc/netns/{host(i)}", exist_ok=True)
        with open(f"/etc/netns/{host(i)}/hosts", "w") as f:
            f.write(hosts)
    agent = os.path.join(work, "agent")
    with open(agent, "w") as f:
        f.write('#!/bin/sh\nh=$1; shift\nexec ip netns exec "$h" unshare --uts sh -c "hostname $h; $*"\n')
    os.chmod(agent, 0o755)
    hostfile = os.path.join(work, "hostfile")
    with open(hostfile, "w") as f:
        f.write("".join(f"{host(i)} slots=1\n" for i in range(ranks)))
    return agent, hostfile


def mpirun(agent, hostfile, loud, more):
    return ["ip", "netns", "exec", host(0), "unshare", "--uts", "sh", "-c",
            f'hostname {host(0)}; exec "$@"', "sh",
            "mpirun"] + ([] if loud else ["-q"]) + ["--hostfile", hostfile, "--mca", "plm_rsh_agent", agent,
            "--mca", "plm_rsh_no_tree_spawn", "1", "--mca", "pml", "ob1", "--mca", "btl", "tcp,self",
            "--mca", "btl_tcp_if_include", f"{NET}.0/24", "--mca", "oob_tcp_if_include", f"{NET}.0/24",
            "--bind-to", "none"] + more


def rank_pids(i, names):
    out = sh("ip", "netns", "pids", host(i), check=False).stdout.split()
    found = []
    for pid in out:
        try:
            with open(f"/proc/{pid}/comm") as f:
                if f.read().strip() in names:
                    found.append(int(pid))
        except OSError:
            pass
    return found


def partition(i, on):
    if on:
        rules = ("table inet vxcut {\n"
                 " chain in { type filter hook input priority 0; policy drop; iif lo accept; }\n"
                 " chain out { type filter hook output priority 0; policy drop; oif lo accept; }\n}\n")
        subprocess.run(["ip", "netns", "exec", host(i), "nft", "-f", "-"], input=rules, text=True,
                       check=True)
    else:
        sh("ip", "netns", "exec", host(i), "nft", "delete", "table", "inet", "vxcut", check=False)


def retries(ranks, count):
    for i in range(ranks):
        sh("ip", "netns", "exec", host(i), "sysctl", "-q", f"net.ipv4.tcp_retries2={count}")


def whole_prefix(got, want):
    whole = not got or got.endswith(b"\n")
    return whole, want.startswith(got)


def message(text):
    lines = [l for l in text.decode(errors="replace").splitlines() if l.strip()]
    fatal = [l for l in lines if l.startswith("Fatal error")]
    text = fatal[0] if fatal else (lines[-1] if lines else "")
    return text[:72]


def run(a, mode, fault, base, agent, hostfile, ref):
    victim = a.ranks - 1
    names = {"vordex-mpi", "nonsense_rank"}
    vm = os.path.abspath(a.vordex_mpi)
    timeout = ["--rank-timeout", str(a.rank_timeout)] + (["-q"] if a.quiet else [])
    out_list = os.path.join(base, "faults.crc")
    if os.path.exists(out_list):
        os.unlink(out_list)
    args = (timeout + ["-b", os.path.basename(a.tree), out_list] if mode == "build"
            else timeout + [ref["list"]])
    command = mpirun(agent, hostfile, a.loud, a.mpirun_args.split())
    if fault == "none":
        command += ["-n", str(a.ranks), vm] + args
    else:
        command += ["-n", str(a.ranks - 1), vm] + args + [":", "-n", "1"]
    if fault == "none":
        pass
    elif fault == "lying":
        command += [os.path.abspath(a.nonsense_rank), "marks"]
    elif fault == "memory":
        command += ["sh", "-c", f'ulimit -v {a.limit_kb}; exec "$@"', "sh", vm] + args
    else:
        command += [vm] + args
    if fault == "partition-healed":
        retries(a.ranks, 3)
    elif a.tcp_retries is not None:
        retries(a.ranks, a.tcp_retries)
    with open(os.path.join(base, "faults.out"), "wb") as out, \
            open(os.path.join(base, "faults.err"), "wb") as err:
        start = time.monotonic()
        env = dict(os.environ, OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1")
        job = subprocess.Popen(command, cwd=os.path.dirname(a.tree), stdout=out, stderr=err,
                               start_new_session=True, env=env)
        events = {"partition": [(a.at, lambda: partition(victim, True))],
                  "partition-healed": [(a.at, lambda: partition(victim, True)),
                                       (8.0, lambda: partition(victim, False))],
                  "killed": [(a.at, lambda: [os.kill(p, signal.SIGKILL)
                                              for p in rank_pids(victim, names)])],
                  "node-killed": [(a.at, lambda: [os.kill(p, signal.SIGKILL)
                                                   for p in rank_pids(victim, names | {"orted"})])],
                  "stopped": [(a.at, lambda: [os.kill(p, signal.SIGSTOP)
                                               for p in rank_pids(victim, names)])],
                  "stopped-resumed": [(a.at, lambda: [os.kill(p, signal.SIGSTOP)
                                                       for p in rank_pids(victim, names)]),
                                      (a.at + 3, lambda: [os.kill(p, signal.SIGCONT)
                                                          for p in rank_pids(victim, names)])],
                  }.get(fault, [])
        status = None
        while status is None:
            now = time.monotonic() - start
            while events and events[0][0] <= now:
                events.pop(0)[1]()
            if now > a.cap:
                os.killpg(job.pid, signal.SIGKILL)
                job.wait()
                status = "hung"
                break
            try:
                status = job.wait(timeout=0.05)
            except subprocess.TimeoutExpired:
                pass
        took = time.monotonic() - start
    partition(victim, False)
    if fault == "partition-healed" or a.tcp_retries is not None:
        retries(a.ranks, 15)
    left = []
    for i in range(a.ranks):
        for p in rank_pids(i, names | {"orted", "mpirun"}):
            left.append(p)
            os.kill(p, signal.SIGCONT)
            os.kill(p, signal.SIGKILL)
    with open(os.path.join(base, "faults.out"), "rb") as f:
        shown = f.read()
    with open(os.path.join(base, "faults.err"), "rb") as f:
        errors = f.read()
    if a.keep:
        with open(os.path.join(a.keep, f"{mode}-{fault}.txt"), "wb") as f:
            f.write(shown[-2000:] + b"\n--- standard error:\n" + errors[-4000:])
    # The job's own message is a fatal error on its console; else the last line of mpirun's.
    fatal = shown.rfind(b"Fatal error: ")
    said = message(shown[fatal:] if fatal >= 0 else errors)
    if fatal >= 0:
        shown = shown[:fatal]
    if mode == "build":
        try:
            with open(out_list, "rb") as f:
                whole, prefix = whole_prefix(f.read(), ref["built"])
        except FileNotFoundError:
            whole, prefix = True, True
    else:
        # The line being read when the job ended stops in the middle, as vordex's own would.
        whole, prefix = True, ref["checked"].startswith(shown)
    return status, said, took, whole, prefix, len(left)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--tree", required=True)
    p.add_argument("--vordex", required=True)
    p.add_argument("--vordex-mpi", required=True)
    p.add_argument("--nonsense-rank", required=True)
    p.add_argument("--ranks", type=int, default=4)
    p.add_argument("--at", type=float, default=1.0, help="seconds into the run of each fault")
    p.add_argument("--rank-timeout", type=int, default=10)
    p.add_argument("--limit-kb", type=int, default=100000)
    p.add_argument("--cap", type=float, default=120, help="seconds after which a job counts as hung")
    p.add_argument("--faults", default="none,partition,partition-healed,killed,node-killed,stopped,"
                   "stopped-resumed,lying,memory")
    p.add_argument("--modes", default="build,check")
    p.add_argument("--tcp-retries", type=int,
                   help="net.ipv4.tcp_retries2 on every host for the faults but partition-healed")
    p.add_argument("--quiet", action="store_true", help="runs with -q, for the list's rate")
    p.add_argument("--mpirun-args", default="", help="more of mpirun's options, split at blanks")
    p.add_argument("--loud", action="store_true", help="mpirun without -q, for its own messages")
    p.add_argument("--keep", help="a folder for each run's standard error")
    a = p.parse_args()
    a.tree = os.path.abspath(a.tree.rstrip("/"))
    work = tempfile.mkdtemp(prefix="vordex-faults.")
    base = os.path.dirname(a.tree)
    ref = {"list": os.path.join(work, "ref.crc")}
    name = os.path.basename(a.tree)
    subprocess.run([os.path.abspath(a.vordex), "-q", "-b", name, ref["list"]], cwd=base, check=True)
    with open(ref["list"], "rb") as f:
        ref["built"] = f.read()
    ref["checked"] = subprocess.run([os.path.abspath(a.vordex)] + (["-q"] if a.quiet else []) +
                                    [ref["list"]], cwd=base, capture_output=True).stdout
    agent, hostfile = setup(a.ranks, work)
    try:
        print(f"| mode | fault | status | message | time to end | list whole | prefix of vordex's | left running |")
        print("|---|---|---|---|---|---|---|---|")
        for mode in a.modes.split(","):
            for fault in a.faults.split(","):
                status, said, took, whole, prefix, left = run(a, mode, fault, work, agent, hostfile, ref)
                print(f"| {mode} | {fault} | {status} | {said or '(none)'} | {took:.2f} s | "
                      f"{'yes' if whole else 'NO'} | {'yes' if prefix else 'NO'} | {left} |", flush=True)
    finally:
        teardown(a.ranks)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
