"""What the tray tests need besides the program: a desktop's tray and notification service on
the private bus (fake_watcher.py and the platform tests' fake_notifications.py), the tray menu as a panel reads it over the D-Bus menu
protocol, and a dashboard of the test's own on the web port."""

import http.server
import json
import os
import subprocess
import tempfile
import threading
import time

import dbus

from harness import eventually

HERE = os.path.dirname(os.path.abspath(__file__))
MENU_IFACE = "com.canonical.dbusmenu"
ITEM_IFACE = "org.kde.StatusNotifierItem"


NOTIFICATIONS = os.path.join(HERE, "..", "..", "src-desktop", "src", "platform", "tests",
                             "fake_notifications.py")


def _records(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f]


class Desktop:
    """The fake watcher and notification service, and what they recorded."""

    def __init__(self, folder):
        self.items = tempfile.mktemp(prefix="items-", suffix=".jsonl", dir=folder)
        self.shown = tempfile.mktemp(prefix="notifications-", suffix=".jsonl", dir=folder)
        self.procs = [subprocess.Popen(["/usr/bin/python3", script, record], start_new_session=True)
                      for script, record in ((os.path.join(HERE, "fake_watcher.py"), self.items),
                                             (NOTIFICATIONS, self.shown))]
        for record in (self.items, self.shown):
            eventually(lambda: os.path.exists(record + ".ready"), 20, "the fake desktop services' start")

    def stop(self):
        for proc in self.procs:
            proc.terminate()
            proc.wait(timeout=10)

    def notifications(self):
        """Each shown notification as {"app", "summary", "body"}."""
        return _records(self.shown)

    def item(self, timeout=30):
        """The registered tray item (bus name, object path)."""
        items = eventually(lambda: [r["item"] for r in _records(self.items)], timeout,
                           "a tray item registered with the watcher")
        return items[0]["name"], items[0]["path"]


def _value(v):
    if isinstance(v, (dbus.Int32, dbus.UInt32, dbus.Int64, dbus.Byte)):
        return int(v)
    if isinstance(v, dbus.Boolean):
        return bool(v)
    if isinstance(v, dbus.String):
        return str(v)
    return v


class TrayMenu:
    """The tray item and its menu, as a panel sees them."""

    def __init__(self, name, path):
        self.bus = dbus.SessionBus()
        self.item = self.bus.get_object(name, path)
        menu_path = self.item.Get(ITEM_IFACE, "Menu", dbus_interface=dbus.PROPERTIES_IFACE)
        self.menu = self.bus.get_object(name, menu_path)

    def prop(self, name):
        return _value(self.item.Get(ITEM_IFACE, name, dbus_interface=dbus.PROPERTIES_IFACE))

    def layout(self):
        """The menu as a tree of dicts: id, label, type, enabled, toggle, checked, children."""
        _, root = self.menu.GetLayout(0, -1, [], dbus_interface=MENU_IFACE)

        def node(entry):
            ident, props, children = entry
            props = {str(k): _value(v) for k, v in props.items()}
            return {
                "id": int(ident),
                "label": props.get("label", ""),
                "type": props.get("type", "standard"),
                "enabled": props.get("enabled", True) not in (False, 0),
                "visible": props.get("visible", True) not in (False, 0),
                "toggle": props.get("toggle-type", ""),
                "checked": props.get("toggle-state", 0) == 1,
                "submenu": props.get("children-display", "") == "submenu",
                "children": [node(c) for c in children],
            }
        return node(root)

    def entries(self):
        """The visible top-level entries."""
        return [e for e in self.layout()["children"] if e["visible"]]

    def find(self, label, under=None):
        for entry in (under or self.layout())["children"]:
            if entry["label"] == label:
                return entry
            if entry["children"]:
                found = self.find(label, entry)
                if found:
                    return found
        return None

    def click(self, label):
        entry = self.find(label)
        if entry is None:
            raise AssertionError("no menu item %r" % label)
        self.menu.Event(dbus.Int32(entry["id"]), "clicked", dbus.Int32(0, variant_level=1),
                        dbus.UInt32(int(time.time())), dbus_interface=MENU_IFACE)

    def labels(self):
        return [e["label"] for e in self.entries()]

    def wait_for(self, predicate, what, timeout=20):
        """Until `predicate(menu)` holds; `what` names it (see harness.eventually)."""
        return eventually(lambda: predicate(self), timeout, what, step=0.2)


class Dashboard:
    """A dashboard on 127.0.0.1 whose answers the test sets, recording what it was asked."""

    PAGE = b"""<!doctype html><title>Dashboard</title><body>dashboard<script>
    function report(value) { fetch('/report', {method: 'POST', body: JSON.stringify(value)}); }
    function hook() {
      const bridge = window.__DESKTOP__;
      if (!bridge || !bridge.event) return setTimeout(hook, 100);
      Promise.resolve(bridge.event.listen('ui-language-changed', (e) => report(e.payload)))
        .then(() => report('listening'), (e) => report('no events: ' + e));
    }
    hook();
    </script></body>"""

    def __init__(self, port):
        self.lock = threading.Lock()
        self.language = ""
        self.active = 0
        self.paused = False
        self.queue_status = 200     # answer of GET /api/queue
        self.put_status = 200       # answer of PUT /api/settings
        self.settings_gate = None   # an Event that GET /api/settings waits for
        self.requests = []          # (method, path, body)
        self.reports = []           # what the page reported
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def answer(self, status, value, content_type="application/json"):
                data = value if isinstance(value, bytes) else json.dumps(value).encode()
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(data)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(data)

            def body(self):
                length = int(self.headers.get("Content-Length") or 0)
                return self.rfile.read(length).decode() if length else None

            def do_GET(self):
                outer.note("GET", self.path, None)
                if self.path == "/api/version":
                    return self.answer(200, {"version": "test"})
                if self.path == "/api/settings":
                    gate = outer.settings_gate
                    if gate is not None:
                        gate.wait(30)
                    with outer.lock:
                        return self.answer(200, {"ui_language": outer.language})
                if self.path == "/api/queue":
                    with outer.lock:
                        if outer.queue_status != 200:
                            return self.answer(outer.queue_status, {"error": "down"})
                        return self.answer(200, {"active": outer.active, "paused": outer.paused})
                if self.path == "/" or self.path.startswith("/api/auth/desktop"):
                    return self.answer(200, outer.PAGE, "text/html")
                return self.answer(404, {"error": "no such endpoint"})

            def do_POST(self):
                body = self.body()
                outer.note("POST", self.path, body)
                if self.path == "/report":
                    with outer.lock:
                        outer.reports.append(json.loads(body))
                    return self.answer(200, {})
                if self.path == "/api/queue/pause":
                    action = json.loads(body).get("action")
                    with outer.lock:
                        outer.paused = action == "pause"
                    return self.answer(200, {"paused": outer.paused})
                return self.answer(404, {"error": "no such endpoint"})

            def do_PUT(self):
                body = self.body()
                outer.note("PUT", self.path, body)
                if self.path == "/api/settings":
                    with outer.lock:
                        if outer.put_status != 200:
                            return self.answer(outer.put_status, {"error": "broken"})
                        outer.language = json.loads(body)["value"]
                    return self.answer(200, {})
                return self.answer(404, {"error": "no such endpoint"})

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def note(self, method, path, body):
        with self.lock:
            self.requests.append((method, path, body))

    def asked(self, method, path):
        with self.lock:
            return [body for m, p, body in self.requests if m == method and p == path]

    def set(self, **values):
        with self.lock:
            for key, value in values.items():
                setattr(self, key, value)

    def stop(self):
        if self.settings_gate is not None:
            self.settings_gate.set()
        self.server.shutdown()
        self.server.server_close()
