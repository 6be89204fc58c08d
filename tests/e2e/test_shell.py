"""The built program as a user sees it: the boot window, closing to hide, a second start,
SIGTERM, and the log file."""

import http.server
import os
import re
import shutil
import signal
import subprocess
import threading
import time
import unittest

from harness import AppCase, LINE_FORM, SILENT_DASHBOARD, X, BINARY, eventually, runtime_with


class BootWindow(AppCase):
    def test_opens_centred_on_the_boot_page(self):
        # The dashboard never answers, so the window stays on the boot page to be looked at.
        resources = runtime_with(SILENT_DASHBOARD)
        self.addCleanup(shutil.rmtree, resources, True)
        self.env["BRINDLEMOORIX_RESOURCE_DIR"] = resources
        self.start()
        xid = self.main_window()
        info = X.info(xid)
        self.assertEqual((info["width"], info["height"]), (1440, 920))
        screen_w, screen_h = X.screen_size()
        self.assertEqual((info["x"], info["y"]), ((screen_w - 1440) // 2, (screen_h - 920) // 2),
                         "centred on the screen")
        self.assertEqual(X.min_size(xid), (1024, 700), "cannot be made smaller than 1024x700")
        self.assertEqual(X.icon_sizes(xid), [(32, 32)], "the embedded window icon")
        self.wait_for_page(xid, "boot-page.png", boot_page_only=True)


class CloseAndSecondStart(AppCase):
    def test_close_hides_and_a_second_start_brings_it_back(self):
        first = self.start()
        xid = self.main_window()
        self.wait_for_page(xid, "before-close.png")

        X.close(xid)
        eventually(lambda: not X.info(xid)["mapped"], 10, "closing hiding the window")
        time.sleep(1.0)
        self.assertIsNone(first.poll(), "the process lives on with its window hidden")

        # The second start hands over and ends by itself (the time limit only guards a hang).
        second = subprocess.run([BINARY, "--ignored", "arguments"], env=self.env,
                                capture_output=True, timeout=30, cwd="/")
        self.assertEqual(second.returncode, 0, second.stdout + second.stderr)
        eventually(lambda: X.info(xid)["mapped"], 10, "the window shown again")
        self.assertIsNone(first.poll(), "the first instance keeps running")
        self.assertEqual(X.shown("Brindlemoorix"), [xid], "no second window")
        self.wait_for_page(xid, "after-second-start.png")


class Sigterm(AppCase):
    def test_sigterm_logs_and_ends_with_zero(self):
        proc = self.start()
        xid = self.main_window()
        self.wait_for_page(xid, "before-sigterm.png")
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=30), 0)

        lines = self.log_lines()
        self.assertTrue(lines, "desktop.log was written")
        sigterm = [l for l in lines if l.endswith("] [Shell] SIGTERM: quitting")]
        self.assertEqual(len(sigterm), 1, lines)
        self.assertRegex(sigterm[0], r"^\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[INFO\]"
                                     r"\[brindlemoorix_desktop_lib\] \[Shell\] SIGTERM: quitting$")
        stamp = re.match(r"^\[(\d{4}-\d{2}-\d{2})\]\[(\d{2}:\d{2}):\d{2}\]", sigterm[0])
        self.assertEqual(stamp.group(1), time.strftime("%Y-%m-%d"), "local date")
        for line in lines:
            self.assertRegex(line, LINE_FORM)
        self.assertFalse(any("[DEBUG]" in l or "[TRACE]" in l for l in lines))


def thread_names(pid):
    """Each thread of the process by its id: the name /proc/PID/task/TID/comm gives it."""
    names = {}
    folder = "/proc/%d/task" % pid
    for tid in os.listdir(folder):
        try:
            with open(os.path.join(folder, tid, "comm")) as f:
                names[int(tid)] = f.read().strip()
        except OSError:
            pass  # it ended meanwhile
    return names


class ThreadNames(AppCase):
    def test_the_threads_of_ours_carry_their_jobs_names(self):
        proc = self.start()
        self.wait_for_page(self.main_window(), "thread-names.png")
        # The main thread keeps the program's name, which ps and pgrep look for.
        self.assertEqual(thread_names(proc.pid).get(proc.pid), os.path.basename(BINARY)[:15])
        # The runtime's threads (io, blocking pool, speech pool) and the spawner, there once the
        # console's first program has started, each by its job. (JavaScriptCore starts a thread
        # it leaves unnamed: the module tests check that no thread of ours goes without a name.)
        expected = sorted(["bm-io-%d" % i for i in range(4)] + ["bm-blocking-%d" % i for i in range(16)]
                          + ["bm-speech-%d" % i for i in range(4)] + ["bm-spawner"])
        jobs = lambda: sorted(name for name in thread_names(proc.pid).values() if name.startswith("bm-"))
        eventually(lambda: jobs() == expected,
                   30, lambda: "the threads by their jobs: %s" % sorted(thread_names(proc.pid).items()))
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=30), 0)


class SigtermWhileLoading(AppCase):
    def test_a_sigterm_before_main_still_ends_in_the_ordered_exit(self):
        # Blocked across the exec, the signal waits for the program however early it comes.
        proc = subprocess.Popen([BINARY], env=self.env, stdout=self.output, stderr=subprocess.STDOUT,
                                cwd=self.home,
                                preexec_fn=lambda: signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM}))
        self.procs.append(proc)
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=60), 0)
        quitting = [l for l in self.log_lines() if l.endswith("] [Shell] SIGTERM: quitting")]
        self.assertEqual(len(quitting), 1, self.log_lines())


class StartDuringExit(AppCase):
    def test_a_start_while_the_running_instance_exits_ends_with_it_running(self):
        # The real teardown takes a few milliseconds here: the running instance is frozen
        # (SIGSTOP) in the middle of it, so that the new start reaches it while it exits.
        caught = 0
        for attempt in range(5):
            first = self.start()
            self.main_window()
            quitting = len([l for l in self.log_lines() if l.endswith("[Shell] SIGTERM: quitting")])
            first.send_signal(signal.SIGTERM)
            eventually(lambda: len([l for l in self.log_lines()
                                    if l.endswith("[Shell] SIGTERM: quitting")]) > quitting, 30,
                       "the SIGTERM's line", step=0.001)
            first.send_signal(signal.SIGSTOP)
            mid_exit = first.poll() is None and _alive(first.pid)
            second = self.start()
            time.sleep(1.0)  # the new start finds the name taken and asks the frozen instance
            first.send_signal(signal.SIGCONT)
            self.assertEqual(first.wait(timeout=60), 0)
            # The display lets go of the old instance's window a moment after its end.
            eventually(lambda: not X.shown_by("Brindlemoorix", first.pid), 10, "the old window's end")
            # The new start waited for the old instance to end and runs with a window of its own.
            xid = eventually(lambda: X.shown_by("Brindlemoorix", second.pid), 60,
                             lambda: "the new start's window (its exit status: %s)" % second.poll())[0]
            self.assertIsNone(second.poll(), "the new start keeps running")
            self.assertEqual(X.shown("Brindlemoorix"), [xid], "one window")
            second.send_signal(signal.SIGTERM)
            self.assertEqual(second.wait(timeout=60), 0)
            eventually(lambda: not X.windows("Brindlemoorix"), 10, "the window's end")
            caught += mid_exit
            if caught >= 2:
                break
        self.assertGreaterEqual(caught, 1, "a start reached the instance during its exit")


def _alive(pid):
    """Whether the process is there and not yet a zombie."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class StallingModelServer:
    """A model repository that answers a download with its headers and a little data, then
    keeps the connection open without sending more."""

    def __init__(self):
        self.requested = threading.Event()
        self.release = threading.Event()
        self.open_connections = 0
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                outer.open_connections += 1
                self.send_response(200)
                self.send_header("Content-Length", str(200 * 1024 * 1024))
                self.end_headers()
                self.wfile.write(b"\0" * 4096)
                self.wfile.flush()
                outer.requested.set()
                outer.release.wait(120)
                outer.open_connections -= 1

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.release.set()
        self.httpd.shutdown()
        self.httpd.server_close()


class ExitDuringDownload(AppCase):
    def test_a_running_model_download_does_not_hold_the_exit_back(self):
        server = StallingModelServer()
        self.addCleanup(server.close)
        self.env.pop("DICTATION_ON_DEVICE", None)
        self.env.update(DICTATION_MODEL_BASE_URL="http://127.0.0.1:%d" % server.port,
                        no_proxy="127.0.0.1,localhost")
        proc = self.start()
        self.assertTrue(server.requested.wait(60), "the background model fetch reached the server")
        proc.send_signal(signal.SIGTERM)
        # The download would stall for 45 s before it gave up; the limit here only guards a hang.
        self.assertEqual(proc.wait(timeout=40), 0)
        self.assertEqual(server.open_connections, 1,
                         "the process ended while its download was still in progress")


if __name__ == "__main__":
    unittest.main()
