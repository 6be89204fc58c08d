"""The application's main job, end to end: the private PostgreSQL, the schema, the worker and the
dashboard start and stop for real, the window ends on the dashboard through the desktop login
ticket, and the boot attaches to a dashboard someone else runs. Each test starts the built
program as the test account, in a fresh HOME, on the stand-in console."""

import ctypes
import datetime
import http.server
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

from harness import (ARTIFACTS, BACKGROUND, CONSOLE_RUNTIME, SILENT_DASHBOARD, AppCase, X, page_drawn,
                     runtime_with, eventually)

# The boot's phases, as the supervisor logs them when they change.
STARTED = re.compile(r"\[Supervisor\] Started the (db|worker|web) \(pid (\d+), generation \d+\)")


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    # A zombie has ended; only its parent has not looked yet.
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def sampled(raw, colour):
    """Of every seventh pixel, how many have this colour, and how many were looked at."""
    pixels = len(raw) // 3
    return sum(1 for i in range(0, pixels, 7) if tuple(raw[3 * i:3 * i + 3]) == colour), pixels // 7


def on_boot_page(raw):
    """Whether the pixels are mostly the boot page's background (a failure's log tail included)."""
    if not raw:
        return False
    dark, looked_at = sampled(raw, BACKGROUND)
    return dark > looked_at * 0.5


def shows_failure(raw):
    """Whether the boot page has drawn a failure: its log box (#111) covers a good part of it."""
    return bool(raw) and sampled(raw, (0x11, 0x11, 0x11))[0] > 500


def lowest_light_spot(raw, width, height):
    """The lowest row with a light pixel, and that row's leftmost one: the bottom-left corner of
    the boot page's first button (Retry) under a failure."""
    for y in range(height - 1, -1, -1):
        row = raw[3 * width * y:3 * width * (y + 1)]
        for x in range(width):
            if min(row[3 * x:3 * x + 3]) > 225:
                return x, y
    return None


def click(x, y):
    """A left click at a point of the screen, through the XTest extension."""
    x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
    xtst = ctypes.cdll.LoadLibrary("libXtst.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XFlush.argtypes = x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
    xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
    display = x11.XOpenDisplay(None)
    xtst.XTestFakeMotionEvent(display, -1, x, y, 0)
    xtst.XTestFakeButtonEvent(display, 1, 1, 0)
    xtst.XTestFakeButtonEvent(display, 1, 0, 0)
    x11.XFlush(display)
    x11.XCloseDisplay(display)


def postgres_ms(stamp, zone):
    """Milliseconds since the epoch of a PostgreSQL log time ("2026-12-26 13:55:49.123", "UTC")."""
    when = datetime.datetime.strptime(stamp, "%Y-%m-%d %H:%M:%S.%f")
    if zone in ("UTC", "GMT"):
        when = when.replace(tzinfo=datetime.timezone.utc)
    return int(when.timestamp() * 1000)


def http_get(port, path, token=None, timeout=5):
    """(status, body) of one GET on 127.0.0.1, or (None, error) when nothing answers."""
    request = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path))
    if token:
        request.add_header("X-Internal-Token", token)
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open(request, timeout=timeout) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()
    except OSError as e:
        return None, str(e)


class Dashboard:
    """A dashboard of someone else's on 127.0.0.1: answers every GET with 200 and records the
    paths it was asked for."""

    def __init__(self, port):
        self.paths = []
        paths = self.paths

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                paths.append(self.path)
                body = b'{"version":"other"}' if self.path.startswith("/api/") else \
                    b"<html><body style='background:#fff'>another dashboard</body></html>"
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        http.server.ThreadingHTTPServer.allow_reuse_address = True
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class ServicesCase(AppCase):
    private_database = True

    def setUp(self):
        super().setUp()
        self.root = os.path.join(self.home, ".brindlemoorix")
        self.env["no_proxy"] = "127.0.0.1,localhost"

    def tearDown(self):
        super().tearDown()
        log = os.path.join(self.root, "logs", "desktop.log")
        if os.path.exists(log):
            shutil.copy(log, os.path.join(ARTIFACTS, "%s.desktop.log" % self.id().split(".")[-1]))
        # Whatever a test left behind of the console's services ends with it.
        for pid in self.children().values():
            if alive(pid):
                os.kill(pid, signal.SIGKILL)

    # ---- what the program leaves in the state root ----

    def log_text(self):
        return "\n".join(self.log_lines())

    def wait_log(self, text, timeout=60, times=1):
        eventually(lambda: self.log_text().count(text) >= times, timeout,
                   lambda: "desktop.log shows %r; its end:\n%s" % (text, "\n".join(self.log_lines()[-15:])), step=0.2)

    def child_log(self, name):
        try:
            with open(os.path.join(self.root, "logs", name), encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def children(self):
        """children.lock as kind -> pid."""
        try:
            with open(os.path.join(self.root, "run", "children.lock")) as f:
                lines = f.read().splitlines()
        except OSError:
            return {}
        return {w[0]: int(w[1]) for w in (line.split() for line in lines[1:]) if len(w) >= 2}

    def started(self):
        """(kind, pid) of every start the supervisor logged, in order."""
        return [(m.group(1), int(m.group(2))) for m in STARTED.finditer(self.log_text())]

    def token(self):
        out = subprocess.run([os.path.join(CONSOLE_RUNTIME, "bin", "brindlemoorix-admin"), "vault", "get",
                              "global/INTERNAL_API_TOKEN", "--reveal"],
                             env=dict(self.env), capture_output=True, text=True, timeout=30)
        return out.stdout.strip().splitlines()[0] if out.returncode == 0 and out.stdout.strip() else None

    def bridge_report(self):
        """What the dashboard's page learned from the window's bridge, once it has reported."""
        token = self.token()
        status, body = http_get(self.web_port, "/api/desktop/bridge-report", token)
        return json.loads(body)["report"] if status == 200 else None

    def screenshot(self, xid, name):
        path = os.path.join(ARTIFACTS, name)
        return path, X.screenshot(path, X.info(xid))

    def click_retry(self, xid, pixels):
        """Clicks the boot page's Retry button, found in `pixels`, a screenshot of the window."""
        info = X.info(xid)
        spot = lowest_light_spot(pixels, info["width"], info["height"])
        self.assertTrue(spot, "the Retry button is drawn")
        click(info["x"] + spot[0] + 12, info["y"] + spot[1] - 8)

    def quit(self, proc, timeout=90):
        proc.send_signal(signal.SIGTERM)
        return proc.wait(timeout=timeout)

    def boot_to_dashboard(self, timeout=120):
        """Starts the program and waits for the dashboard's page in its window."""
        proc = self.start()
        xid = self.main_window()
        self.wait_log("[Supervisor] Running", timeout)
        report = eventually(self.bridge_report, 60, "the dashboard's page reaching the window's bridge", step=0.5)
        return proc, xid, report


class FreshStart(ServicesCase):
    def test_first_start_creates_everything_and_the_window_shows_the_dashboard(self):
        proc, xid, report = self.boot_to_dashboard()

        # The cluster was created, the schema applied, and the three started in order.
        log = self.log_text()
        self.assertIn("[Db] Initialised", log)
        self.assertIn("[Shell] migrate: Applied", log)
        self.assertEqual([k for k, _ in self.started()], ["db", "worker", "web"])
        for phase in ("db-starting", "migrating", "worker", "web"):
            self.assertIn("[Supervisor] Starting · " + phase, log)

        # Logged in by the ticket, and nowhere in a log.
        web_log = self.child_log("web.log")
        self.assertIn("desktop login accepted", web_log)
        self.assertNotIn("ticket=", web_log + log)
        self.assertEqual(report["origin"], "http://127.0.0.1:%d" % self.web_port)

        # What the page's own shell_status says, and what children.lock names.
        status = report["answers"]["shell_status"]["value"]
        self.assertEqual(status["state"], "running")
        pids = {kind: pid for kind, pid in status["pids"].items()}
        self.assertEqual(sorted(pids), ["db", "web", "worker"])
        self.assertEqual(self.children(), pids)
        self.assertTrue(all(alive(pid) for pid in pids.values()))
        for name in ("postgres.log", "worker.log", "web.log"):
            self.assertTrue(os.path.getsize(os.path.join(self.root, "logs", name)) > 0, name)

        token = self.token()
        self.assertTrue(token)
        self.assertNotIn(token, log + self.child_log("worker.log") + web_log)
        with open("/proc/%d/cmdline" % pids["worker"], "rb") as f:
            self.assertNotIn(token.encode(), f.read())

        path = os.path.join(ARTIFACTS, "services-dashboard.png")
        eventually(lambda: not page_drawn(self.screenshot(xid, "services-dashboard.png")[1]), 30,
                   "the window leaving the boot page (see %s)" % path, step=0.5)

        # SIGTERM: dashboard, worker, database in that order, each within its grace.
        self.assertEqual(self.quit(proc), 0)
        for kind, pid in pids.items():
            self.assertFalse(alive(pid), kind)
        # Each stand-in notes when it was asked to stop; PostgreSQL logs its own time.
        stopped = {
            "web": int(re.search(r"SIGTERM: stopping at (\d+)", self.child_log("web.log")).group(1)),
            "worker": int(re.search(r"stopping at (\d+)", self.child_log("worker.log")).group(1)),
            "db": postgres_ms(*re.search(r"^(\S+ \S+) (\S+) \[\d+\] LOG:  received fast shutdown request",
                                         self.child_log("postgres.log"), re.M).groups()),
        }
        self.assertLessEqual(stopped["web"], stopped["worker"])
        self.assertLessEqual(stopped["worker"], stopped["db"])
        self.assertNotIn("ignored the stop", self.log_text())
        self.assertIn("database system is shut down", self.child_log("postgres.log"))
        self.assertFalse(os.path.exists(os.path.join(self.root, "pgdata", "postmaster.pid")))
        self.assertFalse(os.path.exists(os.path.join(self.root, "run", "children.lock")))

        # Started again: the cluster is started, not created, and the schema step skips.
        before = len(self.log_lines())
        proc, _, report = self.boot_to_dashboard()
        again = "\n".join(self.log_lines()[before:])
        self.assertNotIn("[Db] Initialised", again)
        self.assertIn("[Shell] migrate: Skipped", again)
        self.assertEqual(report["answers"]["shell_status"]["value"]["state"], "running")
        self.assertEqual(self.quit(proc), 0)


class Killed(ServicesCase):
    def test_no_child_outlives_a_killed_application_and_the_next_start_boots(self):
        proc, _, _ = self.boot_to_dashboard()
        pids = self.children()
        self.assertEqual(len(pids), 3)
        proc.kill()
        proc.wait()
        eventually(lambda: not any(alive(pid) for pid in pids.values()), 15,
                   lambda: "every child ending with the application: %s" % {k: p for k, p in pids.items() if alive(p)},
                   step=0.2)

        proc, _, report = self.boot_to_dashboard()
        self.assertEqual(report["answers"]["shell_status"]["value"]["state"], "running")
        self.assertTrue(set(self.children().values()).isdisjoint(pids.values()))
        self.assertEqual(self.quit(proc), 0)


class Attach(ServicesCase):
    def test_a_dashboard_that_answers_is_attached_and_left_running(self):
        other = Dashboard(self.web_port)
        self.addCleanup(other.close)
        proc = self.start()
        xid = self.main_window()
        self.wait_log("[Shell] A dashboard already answers on %d: attach mode" % self.web_port)
        self.wait_log("[Supervisor] Attached")
        # No token exists in a fresh state root: the window goes to the dashboard's root page.
        eventually(lambda: "/" in other.paths, 30, lambda: "the page asked for: %s" % other.paths)
        # The page is asked for before it is drawn: look until the boot page is gone.
        path = os.path.join(ARTIFACTS, "services-attached.png")
        eventually(lambda: not page_drawn(self.screenshot(xid, "services-attached.png")[1]), 30,
                   "the window leaving the boot page (see %s)" % path, step=0.5)

        log = self.log_text()
        self.assertEqual(self.started(), [], "no database, worker or dashboard of ours")
        self.assertFalse(os.path.exists(os.path.join(self.root, "run", "children.lock")))
        self.assertNotIn("[Db] Initialised", log)

        self.assertEqual(self.quit(proc), 0)
        self.assertEqual(http_get(self.web_port, "/api/version")[0], 200, "quitting leaves it running")


class FakeLauncher:
    """A live shell process that children.lock names as the native launcher."""

    def __init__(self, root):
        self.proc = subprocess.Popen(["/bin/sh", "-c", "sleep 300; :"], start_new_session=True)
        run = os.path.join(root, "run")
        os.makedirs(run, exist_ok=True)
        eventually(lambda: os.readlink("/proc/%d/exe" % self.proc.pid).endswith(("sh", "dash", "bash")), 5,
                   "the fake launcher's exec")
        with open(os.path.join(run, "children.lock"), "w") as f:
            f.write("# owner native %d\n" % self.proc.pid)

    def close(self):
        os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait()


class OwnerWait(ServicesCase):
    def launcher(self):
        launcher = FakeLauncher(self.root)
        self.addCleanup(launcher.close)
        return launcher

    def test_the_owners_dashboard_is_waited_for_then_attached(self):
        launcher = self.launcher()
        owner = "the native launcher (pid %d)" % launcher.proc.pid
        proc = self.start()
        xid = self.main_window()
        self.wait_log("[Shell] %s runs the services; waiting for its dashboard on %d" % (owner, self.web_port))
        path = os.path.join(ARTIFACTS, "services-waiting.png")
        eventually(lambda: on_boot_page(X.screenshot(path, X.info(xid))), 20,
                   "the boot page showing the wait (see %s)" % path, step=0.3)
        time.sleep(2)  # the owner's dashboard comes up a little later
        other = Dashboard(self.web_port)
        self.addCleanup(other.close)
        self.wait_log("[Supervisor] Attached", 30)
        self.assertEqual(self.started(), [])
        self.assertEqual(self.quit(proc), 0)

    def test_sigterm_during_the_wait_quits_without_waiting_it_out(self):
        launcher = self.launcher()
        proc = self.start()
        self.main_window()
        self.wait_log("[Shell] the native launcher (pid %d) runs the services" % launcher.proc.pid)
        # The wait is 90 s; the quit comes well inside this test's own limit.
        self.assertEqual(self.quit(proc, timeout=30), 0)
        self.assertIn("[Supervisor] Stop requested while preparing; boot abandoned", self.log_text())

    def test_an_owner_whose_dashboard_never_answers_fails_with_retry(self):
        launcher = self.launcher()
        self.env["BM_TEST_WAITS"] = "owner_wait=2000"
        proc = self.start()
        xid = self.main_window()
        text = ("the native launcher (pid %d) runs the services but its dashboard does not answer on "
                "port %d yet — Retry, or see %s" % (launcher.proc.pid, self.web_port,
                                                     os.path.join(self.root, "logs", "worker.log")))
        self.wait_log("[Supervisor] Crashed — " + text, 60)
        self.assertEqual(self.started(), [])
        self.screenshot(xid, "services-owner-gone.png")
        self.assertEqual(self.quit(proc), 0)


class Restarts(ServicesCase):
    def replaced(self, kind, old):
        """The pid children.lock names for the kind once it differs from `old`."""
        pid = eventually(lambda: self.children().get(kind) not in (None, old) and self.children()[kind], 60,
                         "a new %s" % kind)
        self.assertTrue(alive(pid), "a new %s runs" % kind)
        return pid

    def test_a_killed_worker_and_a_silent_dashboard_are_restarted(self):
        self.env["BM_TEST_WAITS"] = "health_interval=500,stop_grace=2000"
        proc, _, _ = self.boot_to_dashboard()
        first = self.children()

        # A worker that dies while running takes the pair down; the boot is retried after its
        # back-off.
        os.kill(first["worker"], signal.SIGKILL)
        self.wait_log("[Supervisor] The worker exited (code None); restarting the pair", 30)
        self.wait_log("[Supervisor] Starting · restarting — the worker exited (code None)", 30)
        second = dict(worker=self.replaced("worker", first["worker"]), web=self.replaced("web", first["web"]))
        self.wait_log("[Supervisor] Running", 30, times=2)

        # A dashboard that stops answering: after three failed ticks the pair starts again.
        before = len(self.log_lines())
        os.kill(second["web"], signal.SIGSTOP)
        self.wait_log("[Supervisor] Starting · restarting — the web stopped answering", 60)
        self.replaced("web", second["web"])
        self.assertFalse(alive(second["web"]), "the silent one was stopped")
        self.assertEqual(self.children()["db"], first["db"], "the database kept running")
        self.assertEqual(len(re.findall(r"Started the db", "\n".join(self.log_lines()[before:]))), 0)
        self.assertEqual(self.quit(proc), 0)


class EarlierWorker(ServicesCase):
    def manual_worker(self, env):
        proc = subprocess.Popen([os.path.join(CONSOLE_RUNTIME, "bin", "brindlemoorix-worker")],
                                env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                start_new_session=True)
        self.addCleanup(lambda: proc.poll() is None and os.killpg(proc.pid, signal.SIGKILL))
        eventually(lambda: http_get(self.worker_port, "/health")[0] == 200, 20, "the worker's answer on /health")
        return proc

    def test_a_worker_of_an_earlier_run_is_released_with_the_token_or_terminated(self):
        # A first run leaves the secrets store with its token.
        proc, _, _ = self.boot_to_dashboard()
        self.assertEqual(self.quit(proc), 0)
        env = dict(self.env, WORKER_PORT=str(self.worker_port), BRINDLEMOORIX_ROOT=self.root)

        for name, worker_env, outcome in (
                ("released", env, "released: stepping down"),
                # One that cannot read the token refuses the release and is terminated.
                ("terminated", dict(env, VAULT_FILE=os.path.join(self.home, "no-vault")), "stopping")):
            earlier = self.manual_worker(worker_env)
            before = len(self.log_lines())
            proc, _, _ = self.boot_to_dashboard()
            run_log = "\n".join(self.log_lines()[before:])
            self.assertIn("[Shell] A worker from an earlier run still holds port %d" % self.worker_port,
                          run_log, name)
            self.assertNotIn("did not stop", run_log, name)
            earlier.wait(timeout=10)
            self.assertIn(outcome, earlier.stdout.read().decode(), name)
            self.assertEqual(self.quit(proc), 0)


class Adopted(ServicesCase):
    PG_CTL = "/usr/lib/postgresql/15/bin/pg_ctl"

    def test_a_running_server_is_adopted_and_stopped_on_quit_only_when_ours(self):
        proc, _, _ = self.boot_to_dashboard()
        self.assertEqual(self.quit(proc), 0)
        # The cluster's server started by hand, as a run that ended without stopping it left it.
        pgdata = os.path.join(self.root, "pgdata")
        subprocess.run([self.PG_CTL, "-D", pgdata, "-l", os.path.join(self.home, "by-hand.log"), "-w", "start"],
                       env=dict(self.env, LC_ALL="C"), stdout=subprocess.DEVNULL, check=True, timeout=60)
        self.addCleanup(subprocess.run, [self.PG_CTL, "-D", pgdata, "-m", "immediate", "stop"],
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(os.path.join(pgdata, "postmaster.pid")) as f:
            server = int(f.readline())
        lock = os.path.join(self.root, "run", "children.lock")

        for ours in (False, True):
            if ours:  # children.lock of this app's earlier run names the server
                with open(lock, "w") as f:
                    f.write("# owner desktop 999999\ndb %d postgres\n" % server)
            before = len(self.log_lines())
            proc, _, report = self.boot_to_dashboard()
            run_log = "\n".join(self.log_lines()[before:])
            self.assertNotIn("Started the db", run_log, "adopted, not started")
            self.assertNotIn("db", report["answers"]["shell_status"]["value"]["pids"])
            self.assertEqual(self.quit(proc), 0)
            self.assertEqual(alive(server), not ours, "ours: stopped with pg_ctl; else left running")


class Failures(ServicesCase):
    def test_a_dashboard_that_never_answers_crashes_the_boot_and_retry_boots_again(self):
        # The dashboard's script starts, says so, and never listens. Its deadline leaves the
        # mended dashboard time enough to come up on a busy machine.
        self.resources = runtime_with(SILENT_DASHBOARD)
        self.env.update(BRINDLEMOORIX_RESOURCE_DIR=self.resources,
                        BM_TEST_WAITS="start_deadline.web=4000,backoff_base=100,backoff_cap=200,stop_grace=2000")
        proc = self.start()
        xid = self.main_window()
        self.wait_log("[Supervisor] Crashed", 90)
        log = self.log_text()
        self.assertEqual(log.count("[Supervisor] Boot failed: the web did not answer within 4s"), 6)
        # The page draws the failure a moment after the supervisor logs it.
        def failure_drawn():
            shot = self.screenshot(xid, "services-crashed.png")
            return shot if shows_failure(shot[1]) else None
        shot = eventually(failure_drawn, 30, "the boot page showing the failure (see services-crashed.png)", step=0.5)
        path, pixels = shot
        self.assertTrue(on_boot_page(pixels), "the failure is on the boot page (see %s)" % path)
        # The pair is stopped after each failed boot; the database stays up for the next try.
        self.assertEqual(sorted(self.children()), ["db"])

        # The dashboard is mended, and Retry on the boot page boots again.
        server = os.path.join(self.resources, "runtime", "apps", "web", "server.js")
        os.remove(server)
        os.symlink(os.path.join(CONSOLE_RUNTIME, "apps", "web", "server.js"), server)
        self.click_retry(xid, pixels)
        self.wait_log("[Supervisor] Running", 60)
        eventually(self.bridge_report, 60, "the window reaching the dashboard", step=0.5)
        self.assertEqual(self.quit(proc), 0)

    def test_a_worker_that_never_answers_leaves_a_note_and_the_dashboard_runs(self):
        self.resources = runtime_with({"bin/brindlemoorix-worker": "#!/bin/sh\nexec sleep 300\n"})
        # Only the silent worker's deadline is short: the real dashboard keeps its own.
        self.env.update(BRINDLEMOORIX_RESOURCE_DIR=self.resources, BM_TEST_WAITS="start_deadline.worker=1500")
        proc, _, report = self.boot_to_dashboard()
        status = report["answers"]["shell_status"]["value"]
        self.assertEqual(status["state"], "running")
        self.assertIn("The worker is offline (the worker did not answer within 1s); tasks do not run "
                      "until it answers.", status["degraded"])
        self.assertEqual(self.quit(proc), 0)


class GiveUpAfterDashboard(ServicesCase):
    def test_services_failing_for_good_bring_the_window_back_to_the_boot_page_and_retry(self):
        self.resources = runtime_with({})
        self.env.update(BRINDLEMOORIX_RESOURCE_DIR=self.resources,
                        BM_TEST_WAITS="backoff_base=100,backoff_cap=200,stop_grace=2000")
        proc, xid, _ = self.boot_to_dashboard()

        # From now on the dashboard ends as soon as it starts: each boot of the pair after the
        # restart fails until the supervisor gives up.
        server = os.path.join(self.resources, "runtime", "apps", "web", "server.js")
        real = os.readlink(server)
        os.remove(server)
        with open(server, "w") as f:
            f.write("process.exit(3);\n")
        os.kill(self.children()["web"], signal.SIGKILL)
        self.wait_log("[Supervisor] Crashed", 120)

        def failure_drawn():
            shot = self.screenshot(xid, "services-gave-up.png")
            return shot if shows_failure(shot[1]) and on_boot_page(shot[1]) else None
        shot = eventually(failure_drawn, 30, "the boot page back with the failure (see services-gave-up.png)", step=0.5)
        _, pixels = shot

        # The dashboard is mended; Retry on the boot page boots again and the dashboard comes back.
        os.remove(server)
        os.symlink(real, server)
        before = self.log_text().count("[Supervisor] Running")
        self.click_retry(xid, pixels)
        self.wait_log("[Supervisor] Running", 90, times=before + 1)
        eventually(self.bridge_report, 60, "the window reaching the dashboard again", step=0.5)
        eventually(lambda: not on_boot_page(self.screenshot(xid, "services-back.png")[1]), 30,
                   "the window leaving the boot page (see services-back.png)", step=0.5)
        self.assertEqual(self.quit(proc), 0)


if __name__ == "__main__":
    unittest.main()
