#!/usr/bin/env python3
"""The finder's speed at each key, on a pseudo-terminal, beside fzf.

    bench/finder.py VOSKET ROOT [KEYS]

Runs `vosket --pick` on the drive ROOT (its index already recorded) in a pseudo-terminal
of 40 rows and 120 columns, types a run of keys (letters, Backspace, several words), one
at a time, and for each measures the time from the key's write to the end of the screen
that shows its text and new matches (the frame ends with the cursor put back on the
prompt). Prints the median, p95 and maximum of those times and the finder's peak
resident memory (VmHWM), then, where fzf is installed, the time from start to fzf's first
screen with every path read and its peak memory, fed by `vosket --paths0` and by
`fdfind -0` (when fd-find is installed). The keys are typed as a person would: the next
only once the screen has answered the last.
"""
import os, pty, re, select, signal, struct, subprocess, sys, time, fcntl, termios

ROWS, COLS = 40, 120

# Words a user looks for on the tree, typed, partly erased and typed again; several words.
WORDS = ["readme", "qmodem", "src", "txt doc", "zzqq", "lib main", "a b c", "test",
         "include", "readme txt", "mod", "data 1", "x y", "config", "bin", "tmp",
         "old new", "cache", "note", "log"]


def key_run():
    keys = []
    for w in WORDS:
        keys += list(w)
        keys += ["\x7f"] * min(3, len(w))
        keys += list(w[-min(3, len(w)):])
        keys += ["\x15"]  # Ctrl-U: the line cleared
    return keys


def spawn(argv, env):
    pid, fd = pty.fork()
    if pid == 0:
        os.execvpe(argv[0], argv, env)
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, COLS, 0, 0))
    return pid, fd


def read_until(fd, buf, pred, timeout):
    end = time.monotonic() + timeout
    while not pred(buf):
        left = end - time.monotonic()
        if left <= 0:
            return buf, False
        r, _, _ = select.select([fd], [], [], left)
        if r:
            try:
                chunk = os.read(fd, 1 << 16)
            except OSError:
                return buf, False
            if not chunk:
                return buf, False
            buf += chunk
    return buf, True


def hwm_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return -1


def fzf_of(shell):
    """The fzf process that the shell runs at the end of its pipeline."""
    for p in os.listdir("/proc"):
        if not p.isdigit():
            continue
        try:
            with open(f"/proc/{p}/stat") as f:
                st = f.read()
        except OSError:
            continue
        comm = st[st.index("(") + 1:st.rindex(")")]
        ppid = int(st[st.rindex(")") + 2:].split()[1])
        if comm == "fzf" and (ppid == shell or int(p) == shell):
            return int(p)
    return shell


def pct(v, p):
    s = sorted(v)
    return s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))]


def frame_done(text):
    prompt = ("> " + text).encode()
    def pred(buf):
        at = buf.rfind(b"\x1b[?25l\x1b[H" + prompt + b"\x1b[K")
        return at >= 0 and buf.find(b"\x1b[?25h", at) >= 0
    return pred


def bench_vosket(vosket, root):
    env = dict(os.environ, VOSKET_DRIVES="C=" + root, TERM="xterm")
    env.pop("VOSKET_CD_FILE", None)
    t0 = time.monotonic()
    pid, fd = spawn([vosket, "--pick"], env)
    buf, ok = read_until(fd, b"", frame_done(""), 30)
    start_ms = (time.monotonic() - t0) * 1000
    if not ok:
        sys.exit("no first screen from vosket --pick")
    text, times = "", []
    for k in key_run():
        if k == "\x7f":
            text = text[:-1]
        elif k == "\x15":
            text = ""
        else:
            text += k
        buf = b""
        t = time.monotonic()
        os.write(fd, k.encode())
        buf, ok = read_until(fd, buf, frame_done(text), 10)
        if not ok:
            sys.exit(f"no screen for {text!r}")
        times.append((time.monotonic() - t) * 1000)
    peak = hwm_kib(pid)
    os.write(fd, b"\x1b")
    os.waitpid(pid, 0)
    os.close(fd)
    return start_ms, times, peak


def bench_fzf(feed, root):
    """fzf fed by a command: the time to its first screen with every path counted."""
    env = dict(os.environ, VOSKET_DRIVES="C=" + root, TERM="xterm", FZF_DEFAULT_OPTS="")
    t0 = time.monotonic()
    pid, fd = spawn(["sh", "-c", feed + " | exec fzf --read0 --no-sort"], env)
    count = None
    def loaded(buf):
        nonlocal count
        m = re.findall(rb"(\d+)/(\d+)", buf[-4096:])
        if not m:
            return False
        shown, total = m[-1]
        # Loaded once the counter stops growing and no spinner is left.
        count = int(total)
        return count == expected[0]
    expected = [int(subprocess.run(["sh", "-c", feed + " | tr -cd '\\0' | wc -c"], env=env,
                                   capture_output=True, text=True).stdout)]
    buf, ok = read_until(fd, b"", loaded, 60)
    ms = (time.monotonic() - t0) * 1000
    peak = hwm_kib(fzf_of(pid))
    os.write(fd, b"\x1b")
    try:
        os.waitpid(pid, 0)
    except ChildProcessError:
        pass
    os.close(fd)
    return ms if ok else None, peak, expected[0]


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    vosket, root = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    start_ms, times, peak = bench_vosket(vosket, root)
    print(f"vosket --pick: first screen {start_ms:.1f} ms; {len(times)} keys: median "
          f"{pct(times, 50):.2f} ms, p95 {pct(times, 95):.2f} ms, max {max(times):.2f} ms; "
          f"peak RSS {peak / 1024:.1f} MiB")
    slow = sorted(range(len(times)), key=lambda i: -times[i])[:5]
    print("  slowest keys at:", ", ".join(f"#{i} {times[i]:.1f} ms" for i in slow))
    have = lambda p: any(os.access(os.path.join(d, p), os.X_OK)
                         for d in os.environ.get("PATH", "").split(":"))
    if not have("fzf"):
        print("fzf: not installed (apt-get install fzf)")
        return
    feeds = [("vosket --paths0", f"'{vosket}' --paths0")]
    if have("fdfind"):
        feeds.append(("fdfind -0", f"fdfind -0 -H -u . '{root}'"))
    else:
        print("fdfind: not installed (apt-get install fd-find)")
    for name, feed in feeds:
        ms, peak, n = bench_fzf(feed, root)
        shown = f"{ms:.0f} ms" if ms is not None else "did not finish"
        print(f"fzf fed by {name}: {n} paths, first full screen {shown}; "
              f"peak RSS of fzf {peak / 1024:.1f} MiB")


if __name__ == "__main__":
    main()
