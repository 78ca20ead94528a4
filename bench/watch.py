#!/usr/bin/env python3
"""The watcher's figures on a generated tree, under inotify and under fanotify.

    python3 bench/watch.py VOSKET ROOT

ROOT is a tree of bench/gentree.cc with its index (bench/run.sh makes them; run.sh's
`watch` word runs this on its trees). The watcher follows a drive that is a folder of a
larger file system with inotify: ROOT as it is. It takes fanotify for a drive that is a
file system of its own: as root, this script copies ROOT into a tmpfs of a private mount
namespace of its own and measures there too. For each way it measures:

- read your writes: 1,000 tries each of a directory made (`vosket d NAME` right after
  `mkdir` finds it), a file made in a new directory (`vosket l NAME` finds it) and a
  directory removed (`vosket d NAME` no longer finds it), while a burst of other changes
  runs (a file made or removed every 2 ms), each try right after the commit that the one
  before brought; and how long those searches took, that is, a commit;
- the cost: `vosket ZZQQXJ` with the watcher running and nothing pending, against the
  same with no watcher (median of 300 runs each);
- latency without a search: from `mkdir` to the commit that holds it (the directory file
  replaced): a single change after a quiet second (50), and back to back, each change
  made right after the commit of the one before (50);
- idle: the watcher's CPU time over 60 s with nothing changed on the drive (every thread,
  from schedstat), and for inotify over 60 s while another program makes 5,000 changes a
  second elsewhere on the drive's file system; its resident memory;
- burst: 10,000 files in 1,000 new directories made within 5 s: the watcher's CPU time
  until 3 s after the last change, against one full one-core rebuild of the tree, and how
  long after the last change the commit holds the last directory;
- for inotify, the kernel's slab memory that the watches take (from /proc/slabinfo).

Everything it makes is removed at the end and the index recorded anew.
"""
import ctypes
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
busy = os.path.join(os.path.dirname(root), "watch-bench-busy")  # elsewhere on its file system


def search(*words):
    return subprocess.run([vosket, *words], env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode


def dir_file():
    return os.path.join(root, "FINDFIL1.DAT")


def commit_holding(name, limit=30.0, gone=False):
    """When the index first holds (or, gone, no longer holds) a directory name, waiting
    for each commit by the directory file's identity, which every commit replaces."""
    t0 = time.monotonic()
    seen = None
    needle = ("\\" + name + "\r\n").encode()
    while time.monotonic() - t0 < limit:
        try:
            st = os.stat(dir_file())
            ident = (st.st_ino, st.st_mtime_ns)
            if ident != seen:
                seen = ident
                with open(dir_file(), "rb") as f:
                    if (needle in f.read()) != gone:
                        return time.monotonic()
        except OSError:
            pass  # between the removal of the old file and the new one's rename
        time.sleep(0.002)
    return None


def recorded_dirs():
    out = []
    with open(dir_file(), "rb") as f:
        for line in f:
            path = line.rstrip(b"\r\n").split(b" ", 1)[1][2:].replace(b"\\", b"/")
            # /XX is an escaped byte (a blank, a control)
            path = re.sub(rb"/([0-9A-F]{2})", lambda m: bytes([int(m.group(1), 16)]), path)
            out.append(os.fsdecode(root.encode() + path))
    return [d for d in out if d.isascii() and os.path.isdir(d)]  # plain names, for mkdir


def recorded_count():
    with open(dir_file(), "rb") as f:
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


def ms(seconds):
    return f"{seconds * 1000:.0f} ms"


def spread(values):
    values = sorted(values)
    p95 = values[math.ceil(0.95 * len(values)) - 1]
    return f"median {ms(values[len(values) // 2])}, p95 {ms(p95)}, max {ms(values[-1])}"


def search_times(n):
    times = []
    for _ in range(n):
        t0 = time.perf_counter()
        search("ZZQQXJ")
        times.append(time.perf_counter() - t0)
    times.sort()
    return times[len(times) // 2]


CHURN = """
import os, sys, time
d, rate = sys.argv[1], int(sys.argv[2])
os.makedirs(d, exist_ok=True)
t0, n = time.monotonic(), 0
while True:
    p = os.path.join(d, f"f{n % 100}")
    if n % 200 < 100:
        open(p, "w").close()
    else:
        os.unlink(p)
    n += 1
    ahead = t0 + n / rate - time.monotonic()
    if ahead > 0:
        time.sleep(ahead)
"""


def churn(where, rate):
    return subprocess.Popen([sys.executable, "-c", CHURN, where, str(rate)])


def measure(way):
    cost_without = search_times(300)
    slab0 = slab_bytes()
    p = subprocess.Popen([vosket, "--watch"], env=env, cwd="/",
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True)
    try:
        follow(way, p, slab0, cost_without)
    finally:
        p.terminate()
        p.wait()
    print(f"  ended with status {p.returncode}")


def read_your_writes(way, dirs):
    burst_dir = os.path.join(root, "WRYWBURST")
    os.mkdir(burst_dir)
    made.append(burst_dir)
    bursting = churn(burst_dir, 500)  # a file made or removed every 2 ms
    try:
        found = {"a directory made": 0, "a file in a new directory": 0, "a directory removed": 0}
        took = []
        tries = 1000
        for i in range(tries):
            parent = rng.choice(dirs)
            name = f"WRYW{way[:3].upper()}{i:04d}"
            path = os.path.join(parent, name)
            os.mkdir(path)
            made.append(path)
            t0 = time.perf_counter()
            found["a directory made"] += search("d", name) == 0
            took.append(time.perf_counter() - t0)
            fname = f"WRYWF{way[:3].upper()}{i:04d}.TXT"
            os.mkdir(os.path.join(path, "NEW"))
            open(os.path.join(path, "NEW", fname), "w").close()
            found["a file in a new directory"] += search("l", fname) == 0
            shutil.rmtree(path)
            found["a directory removed"] += search("d", name) == 2
        for what, n in found.items():
            print(f"  read your writes, {what}: {n} of {tries} (goal {tries} of {tries})")
        print(f"  those searches of a directory made, each with its commit: {spread(took)}")
    finally:
        bursting.kill()
        bursting.wait()


def latency(way, dirs):
    single = []
    for i in range(50):
        time.sleep(1.1)
        name = f"WLAT{way[:3].upper()}{i:03d}"
        path = os.path.join(rng.choice(dirs), name)
        t0 = time.monotonic()
        os.mkdir(path)
        made.append(path)
        t1 = commit_holding(name)
        single.append(float("inf") if t1 is None else t1 - t0)
    print(f"  mkdir to its commit, a change after a quiet second (50): {spread(single)} "
          f"(goal p95 <= 300 ms)")
    time.sleep(1.1)
    chained = []
    name = f"WB2B{way[:3].upper()}000"
    path = os.path.join(rng.choice(dirs), name)
    os.mkdir(path)
    made.append(path)
    commit_holding(name)
    for i in range(1, 51):
        name = f"WB2B{way[:3].upper()}{i:03d}"
        path = os.path.join(rng.choice(dirs), name)
        t0 = time.monotonic()
        os.mkdir(path)  # right after the commit of the one before
        made.append(path)
        t1 = commit_holding(name)
        chained.append(float("inf") if t1 is None else t1 - t0)
    print(f"  mkdir to its commit, back to back (50): {spread(chained)} (goal p95 <= 1000 ms)")


def follow(way, p, slab0, cost_without):
    first = p.stderr.readline().strip()
    print(f"\n{way}: {first}")
    if "following" not in first:
        return
    time.sleep(4)  # the commit that follows a first record under inotify
    slab1 = slab_bytes()
    dirs = recorded_dirs()
    cost_with = search_times(300)
    print(f"  vosket ZZQQXJ, nothing pending: {cost_with * 1000:.2f} ms with the watcher, "
          f"{cost_without * 1000:.2f} ms without (median of 300; goal <= 1 ms more)")
    read_your_writes(way, dirs)
    latency(way, dirs)

    time.sleep(3)
    c0 = cpu_all_threads_ns(p.pid)
    time.sleep(60)
    c1 = cpu_all_threads_ns(p.pid)
    print(f"  idle 60 s: {(c1 - c0) / 1e6:.2f} ms CPU (goal < 10 ms); "
          f"RSS {status_kib(p.pid, 'VmRSS') / 1024:.1f} MiB, peak "
          f"{status_kib(p.pid, 'VmHWM') / 1024:.1f} MiB (goal <= 64 MiB)")
    if way == "inotify":
        made.append(busy)
        c = churn(busy, 5000)
        try:
            time.sleep(1)
            c0 = cpu_all_threads_ns(p.pid)
            time.sleep(60)
            c1 = cpu_all_threads_ns(p.pid)
        finally:
            c.kill()
            c.wait()
        print(f"  idle 60 s, 5,000 changes a second elsewhere on its file system: "
              f"{(c1 - c0) / 1e6:.2f} ms CPU (goal < 10 ms)")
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
    t_found = commit_holding(last)
    time.sleep(max(0.0, t_last + 3 - time.monotonic()))
    u1 = cpu_ticks_s(p.pid)
    print(f"  burst, 10,000 files in 1,000 directories over {t_last - t_start:.1f} s: "
          f"watcher CPU {u1 - u0:.2f} s (goal < one-core rebuild {rebuild_cpu:.2f} s); "
          f"committed {'never' if t_found is None else ms(t_found - t_last)} "
          f"after the last change (goal <= 2000 ms)")


def own_tmpfs_copy():
    """This process in a mount namespace of its own, ROOT copied into a tmpfs there, and
    root pointed at the copy: a drive that is a file system of its own."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(0x00020000) != 0:  # CLONE_NEWNS
        return False
    MS_REC, MS_PRIVATE = 16384, 1 << 18
    if libc.mount(None, b"/", None, MS_REC | MS_PRIVATE, None) != 0:
        return False
    global root, env
    copy = root + ".tmpfs"
    os.makedirs(copy, exist_ok=True)
    if libc.mount(b"tmpfs", copy.encode(), b"tmpfs", 0, b"mode=0755") != 0:
        return False
    subprocess.run(["cp", "-a", root + "/.", copy], check=True)
    root = copy
    env = dict(env, VOSKET_DRIVES="C=" + root)
    return True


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
    measure("inotify")
finally:
    for path in made:
        shutil.rmtree(path, ignore_errors=True)
    subprocess.run([vosket, "--rebuild"], env=env, stdout=subprocess.DEVNULL)
made = []
if os.geteuid() == 0 and own_tmpfs_copy():
    try:
        measure("fanotify")
    finally:
        ctypes.CDLL(None).umount2(root.encode(), 2)  # MNT_DETACH: the copy goes
        os.rmdir(root)
