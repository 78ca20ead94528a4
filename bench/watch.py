#!/usr/bin/env python3
"""The watcher's figures on a generated tree, under fanotify and under inotify.

    python3 bench/watch.py VOSKET ROOT

ROOT is a tree of bench/gentree.cc with its index (bench/run.sh makes them; run.sh's
`watch` word runs this on its trees). For each way the watcher can follow the drive
(fanotify needs root; inotify is had in a user namespace, where no file system may be
marked), it measures:

- latency: from mkdir of a new directory (50, in directories spread over the tree) to the
  first `vosket l NAME` that finds it, searched for every 25 ms;
- idle: the watcher's CPU time over 60 s in which nothing changes on the drive (every
  thread, from schedstat), and its resident memory;
- burst: 10,000 files in 1,000 new directories made within 5 s: the watcher's CPU time
  until 3 s after the last change, against one full one-core rebuild of the tree, and how
  long after the last change a search finds the last directory;
- for inotify, the kernel's slab memory that the watches take (from /proc/slabinfo).

Everything it makes is removed at the end and the index recorded anew.
"""
import math
import os
import random
import re
import resource
import shutil
import signal
import subprocess
import sys
import time
import functools

print = functools.partial(print, flush=True)  # a log read while it runs

vosket, root = sys.argv[1], os.path.realpath(sys.argv[2])
env = dict(os.environ, VOSKET_DRIVES="C=" + root, LC_ALL="C")
rng = random.Random(1)
made = []  # top-level paths this bench made, removed at the end


def found(name):
    return subprocess.run([vosket, "l", name], env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


def wait_found(name, limit=30.0):
    t0 = time.monotonic()
    while not found(name):
        if time.monotonic() - t0 > limit:
            return None
        time.sleep(0.025)  # a search every few ms would keep the commit from its lock
    return time.monotonic()


def recorded_dirs():
    out = []
    with open(os.path.join(root, "FINDFIL1.DAT"), "rb") as f:
        for line in f:
            path = line.rstrip(b"\r\n").split(b" ", 1)[1][2:].replace(b"\\", b"/")
            # /XX is an escaped byte (a blank, a control)
            path = re.sub(rb"/([0-9A-F]{2})", lambda m: bytes([int(m.group(1), 16)]), path)
            out.append(os.fsdecode(root.encode() + path))
    return [d for d in out if d.isascii() and os.path.isdir(d)]  # plain names, for mkdir


def recorded_count():
    with open(os.path.join(root, "FINDFIL1.DAT"), "rb") as f:
        return sum(1 for _ in f)


def cpu_all_threads_ns(pid):
    total = 0
    for t in os.listdir(f"/proc/{pid}/task"):
        try:
            total += int(open(f"/proc/{pid}/task/{t}/schedstat").read().split()[0])
        except OSError:
            pass
    return total


def cpu_ticks_s(pid):  # user + system of the process, exited threads included
    f = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(f[11]) + int(f[12])) / os.sysconf("SC_CLK_TCK")


def status_kib(pid, key):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(key + ":"):
            return int(line.split()[1])
    return -1


def slab_bytes():
    total = 0
    try:
        for line in open("/proc/slabinfo"):
            f = line.split()
            if f and (f[0].startswith("inotify") or f[0].startswith("fsnotify")):
                total += int(f[2]) * int(f[3])
    except OSError:
        return None
    return total


def one_core_rebuild_cpu():  # of a full walk
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run(["taskset", "-c", "0", vosket, "m", "ZZQQXJ"],
                   env=dict(env, VOSKET_FULL_WALK="1"),  # a full walk, nothing reused
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=False)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def measure(way, prefix):
    slab0 = slab_bytes()
    p = subprocess.Popen(prefix + [vosket, "--watch"], env=env, cwd="/",
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True)
    try:
        follow(way, p, slab0)
    finally:
        p.terminate()
        p.wait()
    print(f"  ended with status {p.returncode}")


def follow(way, p, slab0):
    first = p.stderr.readline().strip()
    print(f"\n{way}: {first}")
    if "following" not in first:
        return
    time.sleep(4)  # the commit that follows a first record under inotify
    slab1 = slab_bytes()
    dirs = recorded_dirs()
    lat = []
    for i in range(50):
        name = f"WNEW{way[:3].upper()}{i:03d}"
        parent = rng.choice(dirs)
        path = os.path.join(parent, name)
        os.mkdir(path)
        made.append(path)
        t0 = time.monotonic()
        t1 = wait_found(name)
        lat.append(float("inf") if t1 is None else t1 - t0)
        time.sleep(1.1)
    lat.sort()
    p95 = lat[math.ceil(0.95 * len(lat)) - 1]
    print(f"  mkdir to found, 50 changes: median {lat[len(lat) // 2] * 1000:.0f} ms, "
          f"p95 {p95 * 1000:.0f} ms, max {lat[-1] * 1000:.0f} ms  (goal p95 <= 2000 ms)")

    time.sleep(3)
    c0 = cpu_all_threads_ns(p.pid)
    time.sleep(60)
    c1 = cpu_all_threads_ns(p.pid)
    print(f"  idle 60 s: {(c1 - c0) / 1e6:.2f} ms CPU (goal < 10 ms); "
          f"RSS {status_kib(p.pid, 'VmRSS') / 1024:.1f} MiB, peak "
          f"{status_kib(p.pid, 'VmHWM') / 1024:.1f} MiB (goal <= 64 MiB)")
    if slab0 is not None and slab1 is not None and way == "inotify":
        print(f"  kernel slab of inotify and fsnotify, after the watches were added: "
              f"+{(slab1 - slab0) / 2**20:.1f} MiB for {recorded_count():,} directories")

    u0 = cpu_ticks_s(p.pid)
    t_start = time.monotonic()
    last = None
    for d in range(1000):
        path = os.path.join(rng.choice(dirs), f"WB{way[:3].upper()}{d:04d}")
        os.mkdir(path)
        made.append(path)
        for f in range(10):
            open(os.path.join(path, f"f{f}.txt"), "w").close()
        last = os.path.basename(path)
        # 200 directories a second: the burst takes 5 s
        ahead = t_start + (d + 1) / 200 - time.monotonic()
        if ahead > 0:
            time.sleep(ahead)
    t_last = time.monotonic()
    t_found = wait_found(last)
    time.sleep(max(0.0, t_last + 3 - time.monotonic()))
    u1 = cpu_ticks_s(p.pid)
    print(f"  burst, 10,000 files in 1,000 directories over {t_last - t_start:.1f} s: "
          f"watcher CPU {u1 - u0:.2f} s (goal < one-core rebuild {rebuild_cpu:.2f} s); "
          f"found {'never' if t_found is None else f'{(t_found - t_last) * 1000:.0f} ms'} "
          f"after the last change (goal <= 2000 ms)")


def interrupted(*_):
    raise KeyboardInterrupt  # the clean-up below runs: the watcher ended, the tree as it was


signal.signal(signal.SIGINT, interrupted)  # also when started in the background
signal.signal(signal.SIGTERM, interrupted)
# The least of three: the first may read a cold cache, and the burst is measured warm.
rebuilds = [one_core_rebuild_cpu() for _ in range(3)]
rebuild_cpu = min(rebuilds)
print("one full one-core rebuild: " + ", ".join(f"{c:.2f}" for c in rebuilds) +
      f" s CPU; the least, {rebuild_cpu:.2f} s, is the burst's bound")
try:
    if os.geteuid() == 0:
        measure("fanotify", [])
    if subprocess.run(["unshare", "-Ur", "true"]).returncode == 0:
        measure("inotify", ["unshare", "-Ur"])
finally:
    for path in made:
        shutil.rmtree(path, ignore_errors=True)
    subprocess.run([vosket, "--rebuild"], env=env, stdout=subprocess.DEVNULL)
