"""Starts the built program and looks at what a user sees: its window on the X display, the
log file, the exit code. Runs inside tests/as-user and tests/with-display (a temporary HOME, a
private Xvfb and session bus)."""

import ctypes
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

import gi

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk  # noqa: E402

BINARY = os.environ.get("BM_APP", "")
CONSOLE_RUNTIME = os.environ.get("BM_CONSOLE_RUNTIME", "")
ARTIFACTS = os.environ.get("BM_ARTIFACTS", tempfile.gettempdir())

BACKGROUND = (0x1D, 0x1F, 0x24)
LINE_FORM = re.compile(
    r"^\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[(ERROR|WARN|INFO)\]\[[^\]\s]+\] .*$"
)


# Under a sanitizer the program runs a few times slower; every wait of the tests grows with it.
SLOWDOWN = float(os.environ.get("BM_SLOWDOWN", "1"))


def eventually(predicate, limit, what, step=0.1):
    """Asks `predicate` every `step` seconds until it gives a true value, and returns that value;
    after `limit` seconds (grown by the build's slowdown) it fails the test, naming `what` (a text,
    or a function that gives it then, for what can be seen only at the end) and how long it
    waited. A test waits for the event it expects this way, never for a fixed time."""
    started = time.monotonic()
    end = started + limit * SLOWDOWN
    while True:
        value = predicate()
        if value or time.monotonic() >= end:
            break
        time.sleep(max(0.0, min(step, end - time.monotonic())))
    if not value:
        raise AssertionError("%s: not within %.1f s" % (what() if callable(what) else what,
                                                         time.monotonic() - started))
    return value


def free_port():
    """A port on 127.0.0.1 that nothing listens on at the moment."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_env(home, pairs):
    """The state root's .env with these pairs (the program keeps a file that is there)."""
    root = os.path.join(home, ".brindlemoorix")
    os.makedirs(root, exist_ok=True)
    with open(os.path.join(root, ".env"), "w") as f:
        f.write("".join("%s=%s\n" % item for item in pairs.items()))


def resource_dir():
    """A resource folder whose `runtime` is the stand-in console (when it was built)."""
    folder = tempfile.mkdtemp(prefix="bm-resources-")
    if CONSOLE_RUNTIME and os.path.isdir(CONSOLE_RUNTIME):
        os.symlink(CONSOLE_RUNTIME, os.path.join(folder, "runtime"))
    return folder


class X:
    """The few X11 looks and actions the tests need (xwininfo, xprop, Gdk, libX11)."""

    @staticmethod
    def listing(*how):
        """xwininfo's list of the root's windows (`-tree` or `-children`). A window that goes
        away while xwininfo walks them ends the walk with an X error and a part of the list (a
        program starting or ending makes and drops windows): they are walked again until one
        walk goes through."""
        for _ in range(50):
            walk = subprocess.run(["xwininfo", "-root", *how], capture_output=True, text=True)
            if walk.returncode == 0:
                return walk.stdout
        raise AssertionError("xwininfo cannot walk the windows: " + walk.stderr)

    @staticmethod
    def windows(title):
        out = X.listing("-tree")
        return [int(m.group(1), 16) for m in re.finditer(r"^\s*(0x[0-9a-f]+) \"([^\"]*)\":", out, re.M)
                if m.group(2) == title]

    @staticmethod
    def shown(title):
        """The mapped windows of that title. The tray icon's stand-in window for desktops without
        a status-notifier host carries the product name too, but is never shown here."""
        return [xid for xid in X.windows(title) if X.info(xid)["mapped"]]

    @staticmethod
    def info(xid):
        out = subprocess.run(["xwininfo", "-id", hex(xid)], capture_output=True, text=True).stdout
        get = lambda key: re.search(key + r":\s+(\S+)", out)
        if not get("Map State"):  # the window is gone
            return {"x": 0, "y": 0, "width": 0, "height": 0, "mapped": False}
        return {
            "x": int(get("Absolute upper-left X").group(1)),
            "y": int(get("Absolute upper-left Y").group(1)),
            "width": int(get("Width").group(1)),
            "height": int(get("Height").group(1)),
            "mapped": get("Map State").group(1) == "IsViewable",
        }

    @staticmethod
    def shown_by(title, pid):
        """The mapped windows of that title that the process `pid` made (its _NET_WM_PID). The
        display gives a window id again once its owner is gone, so an id alone does not tell
        whose window it is from one program's run to the next."""
        owned = []
        for xid in X.shown(title):
            m = re.search(r"= (\d+)", X.prop(xid, "_NET_WM_PID"))
            if m and int(m.group(1)) == pid:
                owned.append(xid)
        return owned

    @staticmethod
    def prop(xid, name):
        """xprop's text of one property of the window (empty when the window is gone)."""
        return subprocess.run(["xprop", "-id", hex(xid), name], capture_output=True, text=True).stdout

    @staticmethod
    def min_size(xid):
        out = X.prop(xid, "WM_NORMAL_HINTS")
        m = re.search(r"minimum size: (\d+) by (\d+)", out)
        return (int(m.group(1)), int(m.group(2))) if m else None

    @staticmethod
    def icon_sizes(xid):
        out = X.prop(xid, "_NET_WM_ICON")
        return [(int(w), int(h)) for w, h in re.findall(r"Icon \((\d+) x (\d+)\)", out)]

    @staticmethod
    def screen_size():
        out = subprocess.run(["xwininfo", "-root"], capture_output=True, text=True).stdout
        return (int(re.search(r"Width: (\d+)", out).group(1)),
                int(re.search(r"Height: (\d+)", out).group(1)))

    @staticmethod
    def screenshot(path, geometry):
        """Saves the window's area of the screen as a PNG; its RGB pixels, row by row."""
        x, y, w, h = geometry["x"], geometry["y"], geometry["width"], geometry["height"]
        if w <= 0 or h <= 0:
            return None
        pixbuf = Gdk.pixbuf_get_from_window(Gdk.get_default_root_window(), x, y, w, h)
        if pixbuf is None:
            return None
        pixbuf.savev(path, "png", [], [])
        data, stride, channels = pixbuf.get_pixels(), pixbuf.get_rowstride(), pixbuf.get_n_channels()
        rows = (data[r * stride:r * stride + w * channels] for r in range(h))
        if channels == 3:
            return b"".join(rows)
        return b"".join(bytes(row[i] for i in range(len(row)) if i % channels < 3) for row in rows)

    @staticmethod
    def close(xid):
        """Asks the window to close, as a window manager's close button does."""
        x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XInternAtom.restype = ctypes.c_ulong
        x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        display = x11.XOpenDisplay(None)

        class ClientMessage(ctypes.Structure):
            _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                        ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                        ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                        ("data", ctypes.c_long * 5)]

        class Event(ctypes.Union):
            _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

        event = Event()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = xid
        event.xclient.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        event.xclient.data[1] = 0  # CurrentTime
        x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                   ctypes.c_void_p]
        x11.XSendEvent(display, xid, 0, 0, ctypes.byref(event))
        x11.XFlush(display)
        x11.XCloseDisplay(display)


def runtime_with(replace):
    """A copy of the stand-in runtime (links) in which some programs are replaced by scripts;
    returns the resource folder that holds it."""
    root = tempfile.mkdtemp(prefix="bm-runtime-")
    runtime = os.path.join(root, "runtime")
    shutil.copytree(CONSOLE_RUNTIME, runtime, symlinks=True,
                    copy_function=lambda src, dst: os.symlink(os.path.abspath(src), dst))
    for relative, script in replace.items():
        target = os.path.join(runtime, relative)
        os.remove(target)
        with open(target, "w") as f:
            f.write(script)
        os.chmod(target, 0o755)
    return root

# A dashboard that starts and never listens: the window stays on the boot page while the
# supervisor waits for it.
SILENT_DASHBOARD = {"apps/web/server.js":
                    "console.log('[web] starting, never listening');\nsetInterval(() => {}, 1000);\n"}


def page_drawn(raw):
    """Whether a window's pixels show the boot page: mostly its background, with light text."""
    if not raw:
        return False
    pixels = len(raw) // 3
    background = light = 0
    for i in range(0, pixels, 5):
        r, g, b = raw[3 * i], raw[3 * i + 1], raw[3 * i + 2]
        if (r, g, b) == BACKGROUND:
            background += 1
        elif r > 180 and g > 180 and b > 180:
            light += 1
    sampled = (pixels + 4) // 5
    return background > sampled * 0.9 and light > 20


class AppCase(unittest.TestCase):
    """One program per test, in this test's HOME, on the stand-in console."""

    private_database = False

    def setUp(self):
        self.assertTrue(BINARY and os.path.exists(BINARY), "BM_APP names the built program")
        self.home = os.environ["HOME"]
        self.resources = resource_dir()
        # No test reaches out for a real speech model; the one that needs a download sets its own.
        self.env = dict(os.environ, BRINDLEMOORIX_RESOURCE_DIR=self.resources, DICTATION_ON_DEVICE="0")
        self.output = open(os.path.join(self.home, "app.out"), "w+")
        self.procs = []
        # The console's services on ports of this test's own, so that tests running side by
        # side (and other programs) never meet on the default ones. A test that does not look at
        # the database names one outside, so that no private cluster is made for it (clusters
        # take the first free port of a fixed range, which tests running side by side share).
        self.web_port, self.worker_port = free_port(), free_port()
        pairs = {"WEB_PORT": self.web_port, "WORKER_PORT": self.worker_port}
        if not self.private_database:
            pairs["DATABASE_URL"] = "postgres://brindlemoorix@127.0.0.1:1/none"
        write_env(self.home, pairs)

    def tearDown(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        self.output.close()
        if self._outcome_failed():
            with open(os.path.join(self.home, "app.out")) as f:
                print("--- program output ---\n" + f.read())

    def _outcome_failed(self):
        # unittest (Python 3.11, the system's) has put this test's failure in the result by the
        # time tearDown runs.
        result = self._outcome.result
        return any(test is self for test, _ in result.errors + result.failures)

    def start(self):
        proc = subprocess.Popen([BINARY], env=self.env, stdout=self.output, stderr=subprocess.STDOUT,
                                cwd=self.home)
        self.procs.append(proc)
        return proc

    def main_window(self, timeout=30):
        xids = eventually(lambda: X.shown("Brindlemoorix"), timeout, "the main window shown")
        self.assertEqual(len(xids), 1, "one main window titled Brindlemoorix is shown")
        return xids[0]

    def wait_for_page(self, xid, name, timeout=30, boot_page_only=False):
        """Waits until the window has drawn its page: the boot page, or the dashboard that the
        stand-in console may already have brought up (unless `boot_page_only`)."""
        path = os.path.join(ARTIFACTS, name)

        def drawn():
            raw = X.screenshot(path, X.info(xid))
            return page_drawn(raw) or (not boot_page_only and shows_content(raw))
        eventually(drawn, timeout, "the page drawn (see %s)" % path, step=0.5)
        return path

    def log_lines(self):
        path = os.path.join(self.home, ".brindlemoorix", "logs", "desktop.log")
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read().splitlines()


def wait_for_boot_page(path, timeout=60):
    """Waits for the shown main window to draw its page and saves a screenshot at `path`."""
    def drawn():
        for xid in X.windows("Brindlemoorix"):
            info = X.info(xid)
            if info["mapped"] and page_drawn(X.screenshot(path, info)):
                return True
        return False
    return eventually(drawn, timeout, "the boot page drawn", step=0.5)


def shows_content(raw):
    """Whether the pixels hold more than an empty page: a page with text on it."""
    if not raw:
        return False
    colours = {raw[i:i + 3] for i in range(0, len(raw) - 2, 3 * 97)}
    return len(colours) > 8


def wait_for_dashboard(path, timeout=60):
    """After the boot page: waits until the window shows another page with content (the
    dashboard), saving a screenshot at `path` each time. 'dashboard', 'boot page' (the start
    stopped there, a failure say) or None (nothing drawn)."""
    try:
        wait_for_boot_page(path, timeout)
    except AssertionError:
        return None

    def left():
        for xid in X.windows("Brindlemoorix"):
            info = X.info(xid)
            raw = X.screenshot(path, info) if info["mapped"] else None
            if raw and not page_drawn(raw) and shows_content(raw):
                return True
        return False
    try:
        return eventually(left, timeout, "another page", step=0.5) and "dashboard"
    except AssertionError:
        return "boot page"


if __name__ == "__main__":
    # scripts/run: `harness.py wait-page SCREENSHOT [TIMEOUT]` prints what the window ends on.
    import sys
    if len(sys.argv) >= 3 and sys.argv[1] == "wait-page":
        limit = float(sys.argv[3]) if len(sys.argv) > 3 else 60
        shown = wait_for_dashboard(sys.argv[2], limit)
        if shown:
            print(shown)
        sys.exit(0 if shown else 1)
    sys.exit("usage: harness.py wait-page SCREENSHOT [TIMEOUT]")
