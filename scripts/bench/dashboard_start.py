"""Start to the dashboard: Brindlemoorix Desktop against the same three programs started by hand.
Runs inside a private display and bus (see scripts/bench/dashboard-start).

A: the program, on a state root whose cluster and schema exist (made once beforehand), from its
   start until the dashboard has served its page to the window after the desktop login
   (web.log: "desktop login accepted", then "GET / 200"). Each run ends with SIGTERM.
B: a shell script: pg_ctl start -w, the worker, node server.js, then /api/version polled every
   10 ms until it answers; the same ports and environment. No window.
Where A's time goes is read from desktop.log as it grows (polled every 10 ms). Then: the first
creation of the cluster (a fresh state root; start until "[Db] Initialised") against initdb run
by hand; and the memory of the whole tree 5 s after the dashboard loaded, by process."""

import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
from harness import CONSOLE_RUNTIME, free_port, resource_dir, write_env  # noqa: E402

APP = os.environ["BM_APP"]
PG_BIN = "/usr/lib/postgresql/15/bin"
MARKS = [  # (label, desktop.log text), in boot order
    ("preparation done", "[Supervisor] Starting"),
    ("database started", "[Supervisor] Started the db"),
    ("schema step", "[Supervisor] Starting · migrating"),
    ("worker started", "[Supervisor] Started the worker"),
    ("dashboard started", "[Supervisor] Started the web"),
    ("dashboard answers", "[Supervisor] Running"),
]


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


class StateRoot:
    def __init__(self):
        self.home = tempfile.mkdtemp(prefix="bm-bench-home-")
        self.root = os.path.join(self.home, ".brindlemoorix")
        self.web_port, self.worker_port = free_port(), free_port()
        write_env(self.home, {"WEB_PORT": self.web_port, "WORKER_PORT": self.worker_port})
        self.env = dict(os.environ, HOME=self.home, BRINDLEMOORIX_RESOURCE_DIR=resource_dir(),
                        DICTATION_ON_DEVICE="0", no_proxy="127.0.0.1,localhost")

    def log(self, name):
        return os.path.join(self.root, "logs", name)

    def clear_logs(self):
        for name in ("desktop.log", "web.log"):
            try:
                os.remove(self.log(name))
            except FileNotFoundError:
                pass


def loaded(web_log):
    accepted = web_log.find("desktop login accepted")
    return accepted >= 0 and "GET / 200" in web_log[accepted:]


def run_app(state, until, limit=180):
    """Starts the program, waits for `until(state)`, and returns (seconds, marks, proc)."""
    start = time.monotonic()
    proc = subprocess.Popen([APP], env=state.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    marks = {}
    while True:
        now = time.monotonic() - start
        log = read(state.log("desktop.log"))
        for label, text in MARKS:
            if label not in marks and text in log:
                marks[label] = now
        if until(state):
            return now, marks, proc
        if now > limit or proc.poll() is not None:
            proc.kill()
            raise RuntimeError("the program did not get there within %d s" % limit)
        time.sleep(0.01)


def quit_app(proc):
    proc.send_signal(signal.SIGTERM)
    proc.wait(timeout=120)


def by_hand(state):
    """The three programs started by hand, until the dashboard answers; then stopped."""
    rt = CONSOLE_RUNTIME
    pgdata = os.path.join(state.root, "pgdata")
    env = dict(state.env, BRINDLEMOORIX_ROOT=state.root, WEB_PORT=str(state.web_port),
               WORKER_PORT=str(state.worker_port), NODE_ENV="production")
    pgenv = dict(line.split("=", 1) for line in read(os.path.join(state.root, "postgres.env")).split("\n") if "=" in line)
    env["DATABASE_URL"] = "postgres://%s:%s@127.0.0.1:%s/brindlemoorix" % (
        pgenv.get("PGUSER", "brindlemoorix"), pgenv.get("PGPASSWORD", ""), pgenv.get("PGPORT", "5433"))
    script = r"""
set -e
"$PG_BIN/pg_ctl" -D "$PGDATA" -l "$LOGS/bench-postgres.log" -w start >/dev/null
"$RT/bin/brindlemoorix-worker" >>"$LOGS/bench-worker.log" 2>&1 &
echo $! > "$LOGS/bench.pids"
(cd "$RT/apps/web" && exec "$RT/node/bin/node" server.js) >>"$LOGS/bench-web.log" 2>&1 &
echo $! >> "$LOGS/bench.pids"
until [ "$(curl -s -o /dev/null -w '%{http_code}' --noproxy '*' "http://127.0.0.1:$WEB_PORT/api/version")" = 200 ]; do
  sleep 0.01
done
"""
    env.update(PG_BIN=PG_BIN, PGDATA=pgdata, LOGS=os.path.join(state.root, "logs"), RT=rt)
    start = time.monotonic()
    subprocess.run(["bash", "-c", script], env=env, check=True, timeout=180)
    seconds = time.monotonic() - start
    for pid in read(os.path.join(state.root, "logs", "bench.pids")).split():
        try:
            os.kill(int(pid), signal.SIGTERM)
        except ProcessLookupError:
            pass
    subprocess.run([os.path.join(PG_BIN, "pg_ctl"), "-D", pgdata, "-m", "fast", "-w", "stop"], env=env,
                   stdout=subprocess.DEVNULL, check=True)
    time.sleep(0.5)
    return seconds


def tree(pid):
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                parents[int(entry)] = int(read("/proc/%s/stat" % entry).rsplit(")", 1)[1].split()[1])
            except (IndexError, ValueError):
                pass
    found, todo = [], [pid]
    while todo:
        current = todo.pop()
        found.append(current)
        todo.extend(p for p, parent in parents.items() if parent == current)
    return found


def memory_by_name(pids):
    rows = {}
    for pid in pids:
        name = read("/proc/%d/comm" % pid).strip() or "?"
        rss = pss = 0
        for line in read("/proc/%d/smaps_rollup" % pid).splitlines():
            if line.startswith("Rss:"):
                rss = int(line.split()[1])
            elif line.startswith("Pss:"):
                pss = int(line.split()[1])
        count, r, p = rows.get(name, (0, 0, 0))
        rows[name] = (count + 1, r + rss, p + pss)
    return rows


def main():
    runs = int(os.environ.get("BM_BENCH_RUNS", "5"))

    # The cluster's first creation, each time in a fresh state root, and initdb by hand.
    creation, initdb = [], []
    for _ in range(min(runs, 3)):
        state = StateRoot()
        seconds, marks, proc = run_app(state, lambda s: "[Db] Initialised" in read(s.log("desktop.log")))
        quit_app(proc)
        creation.append(seconds - marks.get("preparation done", 0))
        folder = tempfile.mkdtemp(prefix="bm-bench-initdb-")
        start = time.monotonic()
        subprocess.run([os.path.join(PG_BIN, "initdb"), "-D", os.path.join(folder, "data"), "-U", "brindlemoorix",
                        "-E", "UTF8", "--no-locale", "--auth=trust"], stdout=subprocess.DEVNULL, check=True)
        initdb.append(time.monotonic() - start)
        shutil.rmtree(folder, ignore_errors=True)
        shutil.rmtree(state.home, ignore_errors=True)

    # One state root with its cluster and schema, used by every run of A and B.
    state = StateRoot()
    _, _, proc = run_app(state, lambda s: loaded(read(s.log("web.log"))))
    quit_app(proc)

    a, b, phases = [], [], []
    for run in range(runs):
        state.clear_logs()
        seconds, marks, proc = run_app(state, lambda s: loaded(read(s.log("web.log"))))
        if run == runs - 1:
            time.sleep(5)
            rows = memory_by_name(tree(proc.pid))
        quit_app(proc)
        a.append(seconds)
        phases.append(marks)
        b.append(by_hand(state))
        print("run %d  app %6.3f s   by hand %6.3f s   ratio %5.2f" % (run + 1, a[-1], b[-1], a[-1] / b[-1]))

    med = statistics.median
    print()
    print("start to the dashboard (median of %d): app %.3f s, by hand %.3f s, ratio %.2f"
          % (runs, med(a), med(b), med(x / y for x, y in zip(a, b))))
    print("where the app's time goes (median seconds since its start):")
    previous = 0.0
    for label, _ in MARKS:
        at = med(m.get(label, float("nan")) for m in phases)
        print("  %-20s %7.3f  (+%.3f)" % (label, at, at - previous))
        previous = at
    print("  %-20s %7.3f  (+%.3f)" % ("page loaded in window", med(a), med(a) - previous))
    print("first creation of the cluster (app, from the end of the preparation): median %.3f s;"
          " initdb by hand: median %.3f s" % (med(creation), med(initdb)))
    print()
    print("memory at rest on the dashboard, by process (5 s after the first load):")
    print("  %-18s %5s %10s %10s" % ("process", "count", "RSS MiB", "PSS MiB"))
    total_r = total_p = 0
    for name, (count, rss, pss) in sorted(rows.items(), key=lambda kv: -kv[1][2]):
        print("  %-18s %5d %10.1f %10.1f" % (name, count, rss / 1024, pss / 1024))
        total_r += rss
        total_p += pss
    print("  %-18s %5s %10.1f %10.1f" % ("all", "", total_r / 1024, total_p / 1024))
    shutil.rmtree(state.home, ignore_errors=True)


if __name__ == "__main__":
    main()
