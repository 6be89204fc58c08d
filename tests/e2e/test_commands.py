"""Which pages may call the application's commands, and what the shell's commands answer,
through the real bridge, configuration and command handler (tests/probe/shell_probe.cpp)."""

import http.server
import json
import re
import os
import shutil
import subprocess
import threading
import time
import unittest

from harness import X, eventually

PROBE = os.environ.get("BM_PROBE", "")

DEFAULT_STATUS = {"state": "stopped", "phase": None, "message": None, "restart_count": 0,
                  "pids": {}, "log_tail": [], "degraded": []}


def shown_toplevels():
    out = X.listing("-children")
    xids = [int(x, 16) for x in re.findall(r"^\s+(0x[0-9a-f]+) ", out, re.M)]
    return [x for x in xids if X.info(x)["mapped"] and X.info(x)["width"] >= 200]


def invoke(command, args=None):
    call = "window.__DESKTOP__.core.invoke(%s%s)" % (
        json.dumps(command), "" if args is None else ", " + json.dumps(args))
    return "return await " + call


class Page(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"<!doctype html><html><head><title>probe</title></head><body>probe</body></html>"
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Server:
    def __init__(self, port):
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", port), Page)
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class ProbeCase(unittest.TestCase):
    def probe(self, url, *scripts, window=None, asset=None, crash=None, logs_dir=None):
        self.assertTrue(PROBE and os.path.exists(PROBE), "BM_PROBE names the probe program")
        args = [PROBE, url] + (["--window", window] if window else [])
        args += ["--crash", crash] if crash else []
        args += ["--logs-dir", logs_dir] if logs_dir else []
        args += ["--asset", asset[0], asset[1]] if asset else []
        args += list(scripts)
        env = dict(os.environ, no_proxy="127.0.0.1,localhost")
        run = subprocess.run(args, capture_output=True, text=True, timeout=60, env=env)
        lines = [l for l in run.stdout.splitlines() if l.startswith("{")]
        self.assertEqual(len(lines), len(scripts), run.stdout + run.stderr)
        return [json.loads(l) for l in lines]

    def assertRefused(self, answer):
        self.assertFalse(answer["ok"], answer)
        self.assertNotIn("not found", answer["error"])


class LocalPage(ProbeCase):
    def test_shell_commands_from_the_boot_page(self):
        status, version, case, missing, not_text, language, retry, unknown = self.probe(
            "index.html",
            invoke("shell_status"),
            invoke("app_version"),
            invoke("Shell_Status"),
            invoke("ui_language_changed"),
            invoke("ui_language_changed", {"language": 7}),
            invoke("ui_language_changed", {"language": "de"}),
            invoke("retry_boot"),
            invoke("no_such_command"),
        )
        self.assertEqual(status, {"ok": True, "value": DEFAULT_STATUS})
        self.assertEqual(version, {"ok": True, "value": "2.0.263"})
        for answer in (case, unknown):
            self.assertFalse(answer["ok"])
            self.assertIn("not found", answer["error"])
        for answer in (missing, not_text):
            self.assertFalse(answer["ok"])
            self.assertIn("language", answer["error"])
        self.assertEqual(language, {"ok": True, "value": None})
        self.assertEqual(retry, {"ok": True, "value": None}, "no supervisor, not crashed: nothing")

    def test_the_status_answer_keeps_the_record_field_order(self):
        (keys,) = self.probe(
            "index.html",
            "return Object.keys(await window.__DESKTOP__.core.invoke('shell_status'))")
        self.assertEqual(keys["value"], ["state", "phase", "message", "restart_count", "pids",
                                         "log_tail", "degraded"])

    def test_a_failed_start_shows_on_the_boot_page_and_stays(self):
        # The failure comes with the status event; a busy machine may take a moment to draw it.
        shown = ("const q = id => document.getElementById(id);"
                 " for (let i = 0; i < 50 && getComputedStyle(q('error')).display !== 'block'; i++)"
                 " await new Promise(r => setTimeout(r, 100));"
                 " return {box: getComputedStyle(q('error')).display, message: q('message').textContent,"
                 " log: q('log').textContent, detail: q('detail').textContent,"
                 " retry: q('retry').offsetWidth > 0, logs: q('logs').offsetWidth > 0}")
        wait = "await new Promise(r => setTimeout(r, 1500)); return true"
        now, _, later = self.probe("index.html", shown, wait, shown, crash="It could not start.")
        expected = {"box": "block", "message": "It could not start.", "log": "first line\nsecond line",
                    "detail": "", "retry": True, "logs": True}
        self.assertEqual(now["value"], expected, "shown at once")
        self.assertEqual(later["value"], expected, "and kept: the poll answers the stored status")

    def test_a_second_window_gets_no_command(self):
        (status,) = self.probe("index.html", invoke("shell_status"), window="other")
        self.assertRefused(status)


FAKE_OPENER = """[Desktop Entry]
Type=Application
Name=Fake opener
Exec=/bin/sh -c 'echo "$1" >> "$HOME/opened"' sh %u
MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;inode/directory;
NoDisplay=true
"""


def install_fake_opener(home):
    """Makes the desktop's default browser and file manager a script that notes what it opens."""
    apps = os.path.join(home, ".local", "share", "applications")
    os.makedirs(apps, exist_ok=True)
    os.makedirs(os.path.join(home, ".config"), exist_ok=True)
    with open(os.path.join(apps, "fake-opener.desktop"), "w") as f:
        f.write(FAKE_OPENER)
    with open(os.path.join(home, ".config", "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\n")
        for kind in ("x-scheme-handler/http", "x-scheme-handler/https", "x-scheme-handler/mailto",
                     "inode/directory"):
            f.write("%s=fake-opener.desktop\n" % kind)
    return os.path.join(home, "opened")


def click_blank(url):
    return ("const a = document.createElement('a'); a.href = %s; a.target = '_blank';"
            " document.body.appendChild(a); a.click();"
            " await new Promise(r => setTimeout(r, 1500)); return true" % json.dumps(url))


def open_window(url):
    return ("window.open(%s, '_blank'); await new Promise(r => setTimeout(r, 1500)); return true"
            % json.dumps(url))


class Redirect(http.server.BaseHTTPRequestHandler):
    """Sends every request on to an outside address."""

    def do_GET(self):
        self.send_response(302)
        self.send_header("Location", "http://example.com/after-redirect?from=" + self.path.lstrip("/"))
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


# Follows a link, or sets the location, in place; then tells whether the same document is still
# shown (a mark it set before is there) and where.
def in_place(how, url):
    go = {"link": "const a = document.createElement('a'); a.href = %s; document.body.appendChild(a); a.click();",
          "location": "location.href = %s;"}[how] % json.dumps(url)
    return ("window.__mark = %s; %s await new Promise(r => setTimeout(r, 1500));"
            " return {href: location.href, same: window.__mark === %s}" % (json.dumps(url), go, json.dumps(url)))


class SystemOpener(ProbeCase):
    def setUp(self):
        self.opened = install_fake_opener(os.environ["HOME"])
        if os.path.exists(self.opened):
            os.remove(self.opened)

    def opened_lines(self, count=1):
        """What the opener was asked to open, once it has `count` lines."""
        def written():
            if not os.path.exists(self.opened):
                return False
            with open(self.opened) as f:
                return f.read().count("\n") >= count
        eventually(written, 5, "the opener's record of %d line(s)" % count)
        time.sleep(0.3)  # time for a line that must not come
        with open(self.opened) as f:
            return f.read().splitlines()

    def most_windows_during(self, *scripts):
        """Runs the probe and gives the largest number of shown top-level windows meanwhile."""
        args = [PROBE, "index.html"] + list(scripts)
        proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        most = 0
        while proc.poll() is None:
            most = max(most, len(shown_toplevels()))
            time.sleep(0.1)
        self.assertEqual(proc.returncode, 0)
        return most

    def test_open_logs_opens_the_logs_folder(self):
        (answer,) = self.probe("index.html", invoke("open_logs"))
        self.assertEqual(answer, {"ok": True, "value": None})
        logs = os.path.join(os.environ["HOME"], ".brindlemoorix", "logs")
        self.assertTrue(os.path.isdir(logs))
        self.assertEqual(self.opened_lines(), [logs])

    def test_open_logs_after_a_successful_start_opens_the_contexts_logs_folder(self):
        logs = os.path.join(os.environ["HOME"], "elsewhere", "state", "logs")
        state_logs = os.path.join(os.environ["HOME"], ".brindlemoorix", "logs")
        shutil.rmtree(state_logs, ignore_errors=True)
        (answer,) = self.probe("index.html", invoke("open_logs"), logs_dir=logs)
        self.assertEqual(answer, {"ok": True, "value": None})
        self.assertTrue(os.path.isdir(logs), "created with its missing parents")
        self.assertEqual(self.opened_lines(), [logs])
        self.assertFalse(os.path.exists(state_logs), "not the state root's folder")

    def test_outside_addresses_go_to_the_browser_and_open_no_window(self):
        most = self.most_windows_during(click_blank("https://example.com/docs?q=1"),
                                        open_window("http://example.org/"))
        self.assertEqual(most, 1, "only the main window")
        self.assertEqual(self.opened_lines(2), ["https://example.com/docs?q=1", "http://example.org/"])

    def test_navigations_in_place_go_to_the_opener_and_the_window_stays(self):
        answers = self.probe("index.html", in_place("link", "mailto:someone@example.com"),
                             in_place("location", "https://example.com/in-place"),
                             in_place("link", "http://example.org/linked"))
        for answer in answers:
            self.assertEqual(answer["value"]["href"], "app://localhost/index.html", answer)
            self.assertTrue(answer["value"]["same"], answer)
        self.assertEqual(self.opened_lines(), ["mailto:someone@example.com", "https://example.com/in-place",
                                               "http://example.org/linked"])

    def test_a_local_popup_redirected_outside_goes_to_the_opener_once(self):
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Redirect)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            (answer,) = self.probe("index.html", (
                "const w = window.open('http://127.0.0.1:%d/popup', '_blank');"
                " await new Promise(r => setTimeout(r, 2500));"
                " return {popup: !!w, closed: !w || w.closed, href: location.href}" % server.server_address[1]))
        finally:
            server.shutdown()
            server.server_close()
        self.assertEqual(answer["value"], {"popup": True, "closed": True, "href": "app://localhost/index.html"},
                         "the popup that never showed a page of its own is closed again")
        self.assertEqual(self.opened_lines(), ["http://example.com/after-redirect?from=popup"])

    def test_local_addresses_open_inside_the_application(self):
        most = self.most_windows_during(open_window("http://127.0.0.1:9/somewhere"))
        self.assertEqual(most, 2, "the framework's own new window")
        self.assertFalse(os.path.exists(self.opened), "nothing went to the browser")


class ContentSecurityPolicy(ProbeCase):
    def test_own_script_and_nonced_style_run_inline_script_does_not(self):
        here = os.path.dirname(os.path.abspath(__file__))
        boot_detail, boot_background = self.probe(
            "index.html",
            "for (let i = 0; i < 50 && !document.getElementById('detail').textContent; i++)"
            "  await new Promise(r => setTimeout(r, 100));"
            "return document.getElementById('detail').textContent",
            "return getComputedStyle(document.body).backgroundColor")
        self.assertEqual(boot_detail["value"], "Preparing…", "splash.js ran and asked shell_status")
        self.assertEqual(boot_background["value"], "rgb(29, 31, 36)", "the nonced style applies")

        page = os.path.join(here, "csp-probe.html")
        inline, handler, nonced, plain = self.probe(
            "csp-probe.html", "return window.inlineRan === true",
            "document.getElementById('inline').click(); return window.handlerRan === true",
            "return getComputedStyle(document.getElementById('with-nonce')).color",
            "return getComputedStyle(document.getElementById('without-nonce')).color",
            asset=("/csp-probe.html", page))
        self.assertEqual(inline["value"], False, "an inline script does not run")
        self.assertEqual(handler["value"], False, "an inline handler does not run")
        self.assertEqual(nonced["value"], "rgb(1, 2, 3)")
        self.assertNotEqual(plain["value"], "rgb(4, 5, 6)", "a style without the nonce is ignored")


class RemotePages(ProbeCase):
    def test_another_port_gets_no_command(self):
        server = Server(0)
        try:
            for host in ("127.0.0.1", "localhost"):
                answers = self.probe("http://%s:%d/" % (host, server.port),
                                     invoke("shell_status"), invoke("app_version"),
                                     invoke("event.listen", {"event": "shell://status"}),
                                     "return location.origin")
                for answer in answers[:3]:
                    self.assertRefused(answer)
                self.assertEqual(answers[3]["value"], "http://%s:%d" % (host, server.port))
        finally:
            server.close()

    def test_the_dashboard_port_gets_commands_and_events_only(self):
        server = Server(3200)
        try:
            for host in ("127.0.0.1", "localhost"):
                status, version, listen, dialog, leave, opener = self.probe(
                    "http://%s:3200/" % host,
                    invoke("shell_status"),
                    invoke("app_version"),
                    invoke("event.listen", {"event": "shell://status"}),
                    invoke("dialog.message", {"message": "hello"}),
                    invoke("process.exit", {"code": 3}),
                    invoke("opener.open", {"url": "https://example.com/"}),
                )
                self.assertEqual(status, {"ok": True, "value": DEFAULT_STATUS})
                self.assertEqual(version, {"ok": True, "value": "2.0.263"})
                self.assertTrue(listen["ok"], listen)
                for answer in (dialog, leave, opener):
                    self.assertRefused(answer)
        finally:
            server.close()


if __name__ == "__main__":
    unittest.main()
