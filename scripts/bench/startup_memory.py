"""Start-up time and memory of Brindlemoorix Desktop against WebKitGTK's own MiniBrowser loading
the same boot page. Runs inside a private display and bus (see scripts/bench/startup-memory).

Time: from the program's start until its window shows the boot page drawn (the same pixel test
for both programs). Memory: RSS and PSS of the program and all its descendants (the WebKit web
and network processes) 2 s after that. Reported per run, then as medians and ratios."""

import os
import statistics
import subprocess
import sys
import tempfile
import time

import gi

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
from harness import BACKGROUND, X, resource_dir  # noqa: E402

MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"


def drawn(xid):
    """The window's central area shows the boot page: its background and some light text."""
    info = X.info(xid)
    if not info["mapped"]:
        return False
    w, h = min(info["width"], 900), min(info["height"], 500)
    x = info["x"] + (info["width"] - w) // 2
    y = info["y"] + (info["height"] - h) // 2
    pixbuf = Gdk.pixbuf_get_from_window(Gdk.get_default_root_window(), x, y, w, h)
    if pixbuf is None:
        return False
    data, stride, channels = pixbuf.get_pixels(), pixbuf.get_rowstride(), pixbuf.get_n_channels()
    background = light = total = 0
    for row in range(0, h, 4):
        base = row * stride
        for col in range(0, w, 4):
            i = base + col * channels
            r, g, b = data[i], data[i + 1], data[i + 2]
            total += 1
            if (r, g, b) == BACKGROUND:
                background += 1
            elif r > 180 and g > 180 and b > 180:
                light += 1
    return background > total * 0.8 and light > 5


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        current = todo.pop()
        found.append(current)
        todo.extend(children.get(current, []))
    return found


def memory_kib(pids):
    rss = pss = 0
    for pid in pids:
        try:
            with open("/proc/%d/smaps_rollup" % pid) as f:
                for line in f:
                    if line.startswith("Rss:"):
                        rss += int(line.split()[1])
                    elif line.startswith("Pss:"):
                        pss += int(line.split()[1])
        except OSError:
            pass
    return rss, pss


def measure(argv, env, title="Brindlemoorix", limit=60):
    before = set(X.windows(title))
    start = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        shown = None
        while time.monotonic() - start < limit and shown is None:
            for xid in X.windows(title):
                if xid not in before and drawn(xid):
                    shown = time.monotonic() - start
                    break
            else:
                time.sleep(0.01)
        if shown is None:
            raise RuntimeError("%s did not show the page within %d s" % (argv[0], limit))
        time.sleep(2.0)
        pids = descendants(proc.pid)
        rss, pss = memory_kib(pids)
        return shown, rss, pss, len(pids)
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def main():
    app = os.environ["BM_APP"]
    page = os.environ["BM_SPLASH"]
    runs = int(os.environ.get("BM_BENCH_RUNS", "5"))
    env = dict(os.environ, BRINDLEMOORIX_RESOURCE_DIR=resource_dir())
    results = {"brindlemoorix-desktop": [], "MiniBrowser": []}
    for run in range(runs):
        for name, argv in (("brindlemoorix-desktop", [app]),
                           ("MiniBrowser", [MINIBROWSER, "file://" + page])):
            # A fresh state root each time, so no run profits from another's files.
            run_env = dict(env, HOME=tempfile.mkdtemp(prefix="bm-bench-home-"))
            shown, rss, pss, count = measure(argv, run_env)
            results[name].append((shown, rss, pss))
            print("run %d %-22s page drawn after %6.3f s  RSS %7.1f MiB  PSS %7.1f MiB  (%d processes)"
                  % (run + 1, name, shown, rss / 1024, pss / 1024, count))
    ours, ref = results["brindlemoorix-desktop"], results["MiniBrowser"]
    med = lambda rows, i: statistics.median(r[i] for r in rows)
    print()
    print("%-22s %12s %12s %12s" % ("median", "start (s)", "RSS (MiB)", "PSS (MiB)"))
    for name, rows in results.items():
        print("%-22s %12.3f %12.1f %12.1f" % (name, med(rows, 0), med(rows, 1) / 1024, med(rows, 2) / 1024))
    print("%-22s %12.2f %12.2f %12.2f" % ("ratio (ours/Mini)", med(ours, 0) / med(ref, 0),
                                         med(ours, 1) / med(ref, 1), med(ours, 2) / med(ref, 2)))


if __name__ == "__main__":
    main()
