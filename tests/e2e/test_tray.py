"""The tray as a panel sees it: the menu over the D-Bus menu protocol, its texts and states at
set-up and after each poll of the dashboard, its actions, the notifications and the release
notice. A desktop's tray and notification service run on the private bus (fake_desktop.py)."""

import ctypes
import json
import os
import socket
import threading
import time
import unittest

from harness import AppCase, ARTIFACTS, X, eventually, free_port, write_env
from tray import Dashboard, Desktop, TrayMenu

INTERFACE = ["Auto (browser)", "English", "Español", "Português (Brasil)", "Русский", "Deutsch",
             "日本語", "한국어", "简体中文", "العربية (الإمارات)"]
DICTATION = ["Auto-detect", "English", "Russian", "Ukrainian", "German", "French", "Spanish",
             "Italian", "Portuguese", "Polish", "Dutch", "Turkish", "Chinese", "Japanese", "Korean"]


def shape(entry):
    """An entry as (label, kind, enabled) with its checked state for check items."""
    kind = "separator" if entry["type"] == "separator" else (
        "submenu" if entry["submenu"] else ("check" if entry["toggle"] == "checkmark" else "item"))
    row = (entry["label"], kind, entry["enabled"])
    return row + (entry["checked"],) if kind == "check" else row


def checked(menu, submenu):
    return [e["label"] for e in menu.find(submenu)["children"] if e["checked"]]


def press_key(xid, keysym):
    """Gives window `xid` the input focus and presses a key on it (XTest), as a user would."""
    x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
    xtst = ctypes.cdll.LoadLibrary("libXtst.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XStringToKeysym.restype = ctypes.c_ulong
    x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
    x11.XFlush.argtypes = x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
    display = x11.XOpenDisplay(None)
    x11.XSetInputFocus(display, xid, 2, 0)  # RevertToParent, CurrentTime
    x11.XFlush(display)
    time.sleep(0.3)
    code = x11.XKeysymToKeycode(display, x11.XStringToKeysym(keysym.encode()))
    xtst.XTestFakeKeyEvent(display, code, 1, 0)
    xtst.XTestFakeKeyEvent(display, code, 0, 0)
    x11.XFlush(display)
    x11.XCloseDisplay(display)


def click_first_button(xid):
    """Clicks the left one of a message box's two buttons, which fill its bottom row (XTest)."""
    info = X.info(xid)
    x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
    xtst = ctypes.cdll.LoadLibrary("libXtst.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XFlush.argtypes = x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                          ctypes.c_ulong]
    xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
    display = x11.XOpenDisplay(None)
    xtst.XTestFakeMotionEvent(display, -1, info["x"] + info["width"] // 4,
                              info["y"] + info["height"] - 16, 0)
    x11.XFlush(display)
    time.sleep(0.3)
    xtst.XTestFakeButtonEvent(display, 1, 1, 0)
    xtst.XTestFakeButtonEvent(display, 1, 0, 0)
    x11.XFlush(display)
    x11.XCloseDisplay(display)


def dialog(title, timeout=20):
    """The shown message box titled `title` (the test fails when none shows)."""
    return eventually(lambda: X.shown(title), timeout, "the message box %r shown" % title)[0]


class TrayCase(AppCase):
    def setUp(self):
        super().setUp()
        self.desktop = Desktop(self.home)
        self.addCleanup(self.desktop.stop)
        # The poll every 0.3 s instead of 10 s.
        self.env["BM_TEST_WAITS"] = "tray_poll=300"

    def menu(self):
        name, path = self.desktop.item()
        return TrayMenu(name, path)

    def wait_labels(self, menu, expected, what):
        menu.wait_for(lambda m: all(m.find(label) for label in expected), lambda: "%s: %s" % (what, menu.labels()))


class TrayOnADashboard(TrayCase):
    """A dashboard of the test's own already answers: the application attaches to it."""

    def setUp(self):
        super().setUp()
        self.dashboard = Dashboard(self.web_port)
        self.addCleanup(self.dashboard.stop)

    def test_menu_at_set_up_then_the_poll_and_the_queue_switch(self):
        models = os.path.join(self.home, ".brindlemoorix", "models")
        os.makedirs(models, exist_ok=True)
        with open(os.path.join(models, "language"), "w") as f:
            f.write("de")
        # The first poll waits until the menu at set-up has been read.
        self.dashboard.settings_gate = threading.Event()
        self.start()
        menu = self.menu()
        self.assertEqual(menu.prop("Id"), "main")
        self.assertEqual(menu.prop("Status"), "Active")
        icon = os.path.join(menu.prop("IconThemePath"), menu.prop("IconName") + ".png")
        from gi.repository import GdkPixbuf
        pixbuf = GdkPixbuf.Pixbuf.new_from_file(icon)
        self.assertEqual((pixbuf.get_width(), pixbuf.get_height()), (32, 32), "the window icon")

        self.assertEqual([shape(e) for e in menu.entries()], [
            ("Open Brindlemoorix", "item", True),
            ("", "separator", True),
            ("Starting…", "item", False),
            ("Pause queue", "item", False),
            ("", "separator", True),
            ("Interface language", "submenu", True),
            ("Dictation language", "submenu", True),
            ("On-device dictation for the console…", "item", True),
            ("Quit Brindlemoorix", "item", True),
        ])
        interface = menu.find("Interface language")["children"]
        self.assertEqual([shape(e) for e in interface],
                         [(label, "check", True, label == "Auto (browser)") for label in INTERFACE])
        dictation = menu.find("Dictation language")["children"]
        self.assertEqual([shape(e) for e in dictation],
                         [(label, "check", True, label == "German") for label in DICTATION])

        self.dashboard.settings_gate.set()
        self.dashboard.settings_gate = None
        self.wait_labels(menu, ["No tasks running", "Pause queue"], "after the first poll")
        self.assertTrue(menu.find("Pause queue")["enabled"])
        self.assertFalse(menu.find("No tasks running")["enabled"], "the task line is never enabled")

        menu.click("Pause queue")
        eventually(lambda: self.dashboard.asked("POST", "/api/queue/pause"), 10, "the queue's pause request")
        self.assertEqual(self.dashboard.asked("POST", "/api/queue/pause"), ['{"action":"pause"}'])
        self.wait_labels(menu, ["Resume queue"], "the next poll shows the paused queue")
        self.assertTrue(menu.find("Resume queue")["enabled"])

        self.dashboard.set(queue_status=503)
        self.wait_labels(menu, ["Dashboard not answering"], "a dashboard that stops answering")
        self.assertFalse(menu.find("Resume queue")["enabled"], "the switch is disabled")

        self.dashboard.set(queue_status=200, active=3)
        self.wait_labels(menu, ["3 tasks running"], "the dashboard answers again")
        self.assertTrue(menu.find("Resume queue")["enabled"])
        menu.click("Resume queue")
        eventually(lambda: len(self.dashboard.asked("POST", "/api/queue/pause")) == 2, 10, "the queue's resume request")
        self.assertEqual(self.dashboard.asked("POST", "/api/queue/pause")[1], '{"action":"resume"}')

        # The dictation language of this device.
        menu.click("French")
        menu.wait_for(lambda m: checked(m, "Dictation language") == ["French"],
                      lambda: "French checked: %s" % checked(menu, "Dictation language"))
        with open(os.path.join(models, "language")) as f:
            self.assertEqual(f.read(), "fr")

    def test_interface_language_follows_the_dashboard(self):
        self.start()
        menu = self.menu()
        self.wait_labels(menu, ["No tasks running"], "the first poll")
        eventually(lambda: "listening" in self.dashboard.reports, 30,
                   lambda: "the dashboard page listening to the application's events: %s" % self.dashboard.reports)

        menu.click("Deutsch")
        eventually(lambda: self.dashboard.asked("PUT", "/api/settings"), 10, "the language's push")
        self.assertEqual(self.dashboard.asked("PUT", "/api/settings"),
                         ['{"key":"ui_language","value":"de"}'])
        german = ["Brindlemoorix öffnen", "Keine Aufgaben aktiv", "Warteschlange anhalten",
                  "Oberflächensprache", "Diktiersprache", "Diktat auf dem Gerät für die Konsole…",
                  "Brindlemoorix beenden", "Automatisch (Browser)"]
        self.wait_labels(menu, german, "German texts")
        self.assertEqual(checked(menu, "Oberflächensprache"), ["Deutsch"])
        eventually(lambda: "de" in self.dashboard.reports, 10,
                   lambda: "the page hearing ui-language-changed: %s" % self.dashboard.reports)

        # The dashboard changes its own setting: the next poll follows.
        self.dashboard.set(language="ja")
        self.wait_labels(menu, ["Brindlemoorix を終了", "実行中のタスクはありません"], "Japanese texts")
        self.assertEqual(checked(menu, "表示言語"), ["日本語"])

        # A push the dashboard refuses changes nothing but the log.
        self.dashboard.set(put_status=500)
        menu.click("Español")
        warning = "[Tray] Could not set the interface language: /api/settings answered 500"
        eventually(lambda: any(l.endswith(warning) for l in self.log_lines()), 10,
                   lambda: "the refusal's warning: %s" % self.log_lines()[-5:])
        polls = len(self.dashboard.asked("GET", "/api/settings"))
        eventually(lambda: len(self.dashboard.asked("GET", "/api/settings")) >= polls + 2, 10, "two more polls")
        self.assertTrue(menu.find("Brindlemoorix を終了"))
        self.assertEqual(checked(menu, "表示言語"), ["日本語"])
        self.assertIsNone(menu.find("Salir de Brindlemoorix"))

        # A language the tray does not have means automatic.
        self.dashboard.set(language="fr")
        self.wait_labels(menu, ["Quit Brindlemoorix", "No tasks running"], "automatic: English")
        self.assertEqual(checked(menu, "Interface language"), ["Auto (browser)"])

    def test_open_with_the_window_hidden_then_quit_while_attached(self):
        self.dashboard.set(active=2)
        proc = self.start()
        menu = self.menu()
        self.wait_labels(menu, ["2 tasks running"], "the first poll")
        xid = self.main_window()
        X.close(xid)
        eventually(lambda: not X.info(xid)["mapped"], 10, "closing hiding the window")
        self.dashboard.set(active=5)
        self.wait_labels(menu, ["5 tasks running"], "the tray polls with the window hidden")
        menu.click("Open Brindlemoorix")
        eventually(lambda: X.info(xid)["mapped"], 10, "Open showing the window again")

        # Attached: the services are not this application's, so Quit does not ask.
        menu.click("Quit Brindlemoorix")
        self.assertEqual(proc.wait(timeout=30), 0)
        self.assertEqual(X.windows("Quit Brindlemoorix?"), [], "no confirmation")


    def test_dictation_offer_routes_the_console_to_this_device(self):
        stt_port = free_port()
        write_env(self.home, {"WEB_PORT": self.web_port, "WORKER_PORT": self.worker_port,
                              "DICTATION_LOCAL_PORT": stt_port, "DICTATION_STT_PROVIDER": "cloud"})
        env_file = os.path.join(self.home, ".brindlemoorix", ".env")
        with open(env_file) as f:
            before = f.read()
        self.start()
        menu = self.menu()
        self.wait_labels(menu, ["No tasks running"], "the first poll")

        menu.click("On-device dictation for the console…")
        box = dialog("On-device dictation")
        X.screenshot(os.path.join(ARTIFACTS, "tray-dictation-offer.png"), X.info(box))
        # Closing the box changes nothing.
        press_key(box, "Escape")
        eventually(lambda: not X.info(box)["mapped"], 10, "the message box closed")
        with open(env_file) as f:
            self.assertEqual(f.read(), before)

        menu.click("On-device dictation for the console…")
        box = dialog("On-device dictation")
        click_first_button(box)  # "Use on-device"
        done = "Done. Restart the Brindlemoorix service (brindlemoorix restart) to apply."
        eventually(lambda: any(n["body"] == done for n in self.desktop.notifications()), 10,
                   lambda: "the notification %r: %s" % (done, self.desktop.notifications()))
        self.assertEqual(self.desktop.notifications()[-1]["summary"], "Brindlemoorix")
        with open(env_file) as f:
            self.assertEqual(f.read(), "WEB_PORT=%d\nWORKER_PORT=%d\nDICTATION_LOCAL_PORT=%d\n"
                             "DICTATION_STT_PROVIDER=openai\nDICTATION_ENABLED=true\n"
                             "DICTATION_STT_URL=http://127.0.0.1:%d/v1\n"
                             % (self.web_port, self.worker_port, stt_port, stt_port))
        with open(env_file + ".bak") as f:
            self.assertEqual(f.read(), before)

    def test_dictation_offer_when_dictation_is_off(self):
        write_env(self.home, {"WEB_PORT": self.web_port, "WORKER_PORT": self.worker_port,
                              "DICTATION_ON_DEVICE": "0"})
        self.start()
        menu = self.menu()
        self.wait_labels(menu, ["No tasks running"], "the first poll")
        menu.click("On-device dictation for the console…")
        off = ("On-device dictation is off in this build or by DICTATION_ON_DEVICE / "
               "DICTATION_STT_URL in .env.")
        eventually(lambda: [n["body"] for n in self.desktop.notifications()] == [off], 10,
                   lambda: "the notification %r alone: %s" % (off, self.desktop.notifications()))
        self.assertEqual(X.windows("On-device dictation"), [])


class TrayWithOwnServices(TrayCase):
    """The application runs the stand-in console itself; its worker reports build 812 (rc2)."""

    def setUp(self):
        super().setUp()
        self.stt_port = free_port()
        write_env(self.home, {"WEB_PORT": self.web_port, "WORKER_PORT": self.worker_port,
                              "DICTATION_LOCAL_PORT": self.stt_port})
        self.env.update(BRINDLEMOORIX_STANDIN_LATEST_BUILD="812", BRINDLEMOORIX_STANDIN_LATEST_TAG="rc2",
                        BRINDLEMOORIX_STANDIN_ACTIVE_TASKS="2")
        self.env["BM_TEST_WAITS"] = "tray_poll=300,release_first=500,release_interval=700"

    def update_checks(self):
        path = os.path.join(self.home, ".brindlemoorix", "logs", "worker.log")
        if not os.path.exists(path):
            return 0
        with open(path, errors="replace") as f:
            return sum("GET /internal/update/status 200" in line for line in f)

    def test_release_notice_quit_confirmation_and_dictation_offer(self):
        proc = self.start()
        menu = self.menu()
        self.wait_labels(menu, ["2 tasks running", "Pause queue"], "the booted dashboard")

        # The release notice: once, in the tray's language, with the worker's install command.
        notice = ("Brindlemoorix build 812 (rc2) is available — run this to update:\n"
                  "curl -fsSL https://brindlemoorix.ai/install.sh | bash")
        eventually(lambda: any(n["body"] == notice for n in self.desktop.notifications()), 60,
                   lambda: "the notification %r: %s" % (notice, self.desktop.notifications()))
        record = os.path.join(self.home, ".brindlemoorix", "run", "release_notified")
        eventually(lambda: os.path.exists(record), 10, "the notified build's record")
        with open(record) as f:
            self.assertEqual(f.read(), "812")
        checks = self.update_checks()
        eventually(lambda: self.update_checks() >= checks + 2, 30, "two more checks")
        self.assertEqual([n["body"] for n in self.desktop.notifications()].count(notice), 1)
        self.assertTrue(any(l.endswith("[Release] Build 812 is available; announcing the install command")
                            for l in self.log_lines()))

        # The dictation offer: the worker this application runs already gets the local service.
        menu.click("On-device dictation for the console…")
        already = "Dictation already runs on this device for the dashboard this app runs."
        eventually(lambda: any(n["body"] == already for n in self.desktop.notifications()), 10,
                   "the notification %r" % already)

        # Quit asks while tasks run; closing the box keeps the application.
        self.assertTrue(menu.find("2 tasks running"), menu.labels())
        menu.click("Quit Brindlemoorix")
        box = dialog("Quit Brindlemoorix?")
        self.assertIsNone(proc.poll(), "no exit without the confirmation: %s" % self.log_lines()[-8:])
        shot = os.path.join(ARTIFACTS, "tray-quit-confirmation.png")
        X.screenshot(shot, X.info(box))
        press_key(box, "Escape")
        eventually(lambda: not X.info(box)["mapped"], 10, "the message box closed")
        time.sleep(1)
        self.assertIsNone(proc.poll(), "the application keeps running")
        self.assertTrue(menu.find("2 tasks running"))

        menu.click("Quit Brindlemoorix")
        box = dialog("Quit Brindlemoorix?")
        click_first_button(box)  # "Quit"
        self.assertEqual(proc.wait(timeout=90), 0)
        # The ordered exit stopped the console's services before the process ended.
        for port in (self.web_port, self.worker_port):
            with socket.socket() as s:
                self.assertNotEqual(s.connect_ex(("127.0.0.1", port)), 0, "port %d is closed" % port)


if __name__ == "__main__":
    unittest.main()
