"""Dictation in the window: the stand-in dashboard's dictation panel, in the shell's real window,
bridge and command handler (tests/probe/shell_probe.cpp with --dictation), dictating from an ALSA
"default" that reads a named pipe filled at real-time pace, with the generated tiny whisper model
installed as the base model (it answers "hello" to every segment)."""

import json
import os
import subprocess
import tempfile
import threading
import time
import unittest

from stt import BASE_MODEL_FILE, BASE_MODEL_SIZE, TINY_MODEL_TOOL

PROBE = os.environ.get("BM_PROBE", "")
HERE = os.path.dirname(os.path.abspath(__file__))
PUBLIC = os.path.join(HERE, "..", "..", "console", "web", "public")


class PacedMicrophone:
    """Feeds a named pipe with 16 kHz mono S16_LE at real-time pace, 20 ms a write: the script,
    then silence. Each reader that opens it gets the script from where it stands."""

    def __init__(self, fifo, script):
        self.fifo, self.script, self.at = fifo, script, 0
        self.done = False
        os.mkfifo(fifo, 0o600)
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.done:
            try:
                out = open(self.fifo, "wb", buffering=0)
            except OSError:
                return
            step = time.monotonic()
            try:
                while not self.done:
                    piece = self.script[self.at:self.at + 640] or b"\0" * 640
                    out.write(piece)
                    self.at += len(self.script[self.at:self.at + 640])
                    step += len(piece) / 32000.0
                    time.sleep(max(0.0, step - time.monotonic()))
            except (BrokenPipeError, OSError):
                pass  # the reader went away; the next one reopens the pipe
            finally:
                try:
                    out.close()
                except OSError:
                    pass

    def close(self):
        self.done = True
        try:  # releases a writer that still waits for a reader
            fd = os.open(self.fifo, os.O_RDONLY | os.O_NONBLOCK)
            self.thread.join(timeout=5)
            os.close(fd)
        except OSError:
            pass


def speech_bytes(folder, text):
    wav = os.path.join(folder, "speech.wav")
    subprocess.run(["espeak-ng", "-v", "en", "-s", "160", "-w", wav, text], check=True,
                   stderr=subprocess.DEVNULL)
    return subprocess.run(["sox", wav, "-t", "raw", "-r", "16000", "-c", "1", "-e", "signed",
                           "-b", "16", "-L", "-"], check=True, capture_output=True).stdout


# Scripts the probe runs in the panel's page, one after another.
PANEL_SHOWN = """
const deadline = Date.now() + 20000;
while (document.getElementById('dictation-panel').hidden && Date.now() < deadline)
  await new Promise(r => setTimeout(r, 50));
return {shown: !document.getElementById('dictation-panel').hidden,
        state: document.getElementById('dp-state').textContent};
"""


def wait_for_event(name, limit_ms):
    return """
const deadline = Date.now() + %d;
while (!window.dictationEvents.some(e => e.event === %s) && Date.now() < deadline)
  await new Promise(r => setTimeout(r, 50));
return window.dictationEvents;
""" % (limit_ms, json.dumps(name))


def click(button):
    return ("document.getElementById(%s).click(); await new Promise(r => setTimeout(r, 200));"
            " return document.getElementById('dp-message').textContent;" % json.dumps(button))


START_AGAIN = """
try { await window.__DESKTOP__.core.invoke('dictation_start'); return 'started'; }
catch (e) { return String(e); }
"""

STAMP_EVENTS = """
window.stamps = [];
for (const name of ['dictation://ready', 'dictation://ended'])
  window.__DESKTOP__.event.listen(name, () => window.stamps.push([name, performance.now()]));
await new Promise(r => setTimeout(r, 200));
return true;
"""


# A start, then at once a stop, awaited in that order, five times over; what each start answered
# and the events that came with it.
START_THEN_STOP = """
const events = window.dictationEvents, rounds = [];
const invoke = (command) => window.__DESKTOP__.core.invoke(command);
for (let i = 0; i < 5; i++) {
  const before = events.length;
  const start = invoke('dictation_start');
  await invoke('dictation_stop');
  let answer = 'started';
  try { await start; } catch (e) { answer = String(e); }
  const deadline = Date.now() + 20000;
  while (!events.slice(before).some(e => e.event === 'dictation://ended') && Date.now() < deadline)
    await new Promise(r => setTimeout(r, 50));
  while ((await invoke('dictation_status')).state !== 'idle' && Date.now() < deadline)
    await new Promise(r => setTimeout(r, 50));
  rounds.push({answer: answer, events: events.slice(before).filter(e => e.event !== 'dictation://level')});
}
return rounds;
"""


def answer_of(command, args=None):
    return ("try { return {ok: true, value: await window.__DESKTOP__.core.invoke(%s, %s)}; }"
            " catch (e) { return {ok: false, error: String(e)}; }" % (json.dumps(command), json.dumps(args)))


class DictationInTheWindow(unittest.TestCase):
    def setUp(self):
        self.assertTrue(PROBE and os.path.exists(PROBE), "BM_PROBE names the probe program")
        self.home = os.environ["HOME"]
        models = os.path.join(self.home, ".brindlemoorix", "models")
        os.makedirs(models, exist_ok=True)
        subprocess.run([TINY_MODEL_TOOL, os.path.join(models, BASE_MODEL_FILE), str(BASE_MODEL_SIZE)],
                       check=True)
        self.mic = None

    def tearDown(self):
        if self.mic:
            self.mic.close()

    def microphone(self, script):
        folder = tempfile.mkdtemp(dir=self.home)
        fifo = os.path.join(folder, "mic.fifo")
        self.mic = PacedMicrophone(fifo, script)
        config = os.path.join(folder, "asound.conf")
        with open(config, "w") as f:
            f.write('pcm.default { type plug slave { pcm { type file slave.pcm { type null } '
                    'file "/dev/null" infile "%s" format "raw" } format S16_LE rate 16000 channels 1 } }\n'
                    % fifo)
        return config

    def probe(self, config, *scripts, timeout=180, extra=()):
        assets = []
        for path, name in (("/dashboard.html", "index.html"), ("/app.js", "app.js"),
                           ("/dictation.js", "dictation.js"), ("/style.css", "style.css")):
            assets += ["--asset", path, os.path.join(PUBLIC, name)]
        env = dict(os.environ, ALSA_CONFIG_PATH=config, no_proxy="127.0.0.1,localhost",
                   DICTATION_MODEL_BASE_URL="http://127.0.0.1:9")
        run = subprocess.run([PROBE, "dashboard.html", "--dictation"] + list(extra) + assets + list(scripts),
                             capture_output=True, text=True, timeout=timeout, env=env)
        lines = [json.loads(l) for l in run.stdout.splitlines() if l.startswith("{")]
        self.assertEqual(len(lines), len(scripts), run.stdout + run.stderr)
        for line in lines:
            self.assertTrue(line["ok"], line)
        return run, [line["value"] for line in lines]

    def assertOneSession(self, events, reason):
        names = [e["event"] for e in events]
        self.assertEqual(names.count("dictation://ready"), 1, names)
        self.assertEqual(names.count("dictation://ended"), 1, names)
        self.assertEqual(names[0], "dictation://ready", names)
        self.assertEqual(events[-1], {"event": "dictation://ended", "payload": {"reason": reason}})

    def test_a_session_through_the_dashboards_panel(self):
        silence = b"\0" * 16000
        config = self.microphone(silence + speech_bytes(self.home, "Hello there. This is a test of dictation.")
                                 + silence * 4)
        run, (shown, clicked, finals, again, stopped, ended) = self.probe(
            config, PANEL_SHOWN, click("dp-start"), wait_for_event("dictation://final", 90000), START_AGAIN,
            click("dp-stop"), wait_for_event("dictation://ended", 30000))
        self.assertEqual(run.returncode, 0)
        self.assertTrue(shown["shown"], "the panel shows inside the desktop window")
        self.assertTrue(shown["state"].startswith("idle · base"), shown)
        self.assertEqual(clicked, "", "the start was taken")
        self.assertIn({"event": "dictation://final", "payload": {"text": "hello"}}, finals)
        self.assertEqual(again, "mic-in-use: dictation is already running")
        self.assertEqual(stopped, "")
        self.assertOneSession(ended, "stopped")
        for event in ended:
            self.assertNotEqual(event["event"], "dictation://error", event)

    def test_silence_ends_the_session_idle_after_fifteen_seconds(self):
        config = self.microphone(b"")
        run, (_, ready, clicked, ended, stamps) = self.probe(
            config, PANEL_SHOWN, STAMP_EVENTS, click("dp-start"), wait_for_event("dictation://ended", 60000),
            "return window.stamps")
        self.assertEqual(run.returncode, 0)
        self.assertEqual(clicked, "")
        self.assertOneSession(ended, "idle")
        self.assertEqual([name for name, _ in stamps], ["dictation://ready", "dictation://ended"])
        self.assertGreaterEqual(stamps[1][1] - stamps[0][1], 14500, "not before the 15 s without speech")

    def test_the_commands_answers_and_refusals_through_the_bridge(self):
        config = self.microphone(b"")
        _, answers = self.probe(
            config,
            "return Object.keys(await window.__DESKTOP__.core.invoke('dictation_status'))",
            answer_of("dictation_start", {"lang": 7}),
            answer_of("dictation_select_model", {}),
            answer_of("dictation_select_model", {"model": "Base"}),
            answer_of("dictation_select_model", {"model": "base"}),
            answer_of("dictation_select_language", {"language": "xx"}),
            answer_of("dictation_select_language", {"language": "DE"}),
            answer_of("dictation_download_model", {"model": "tiny"}),
            answer_of("dictation_download_model", {"model": "base"}),
            answer_of("dictation_stop", None),
            "return (await window.__DESKTOP__.core.invoke('dictation_status')).device_language")
        keys, bad_lang, no_model, capital, base, unknown_language, german, unknown, installed, stop, language = answers
        self.assertEqual(keys, ["state", "model", "language", "device_language", "languages", "models"])
        for refused, key in ((bad_lang, "lang"), (no_model, "model")):
            self.assertFalse(refused["ok"], refused)
            self.assertIn(key, refused["error"])
        self.assertEqual(capital, {"ok": False, "error": "unknown model Base"})
        self.assertEqual(base, {"ok": True, "value": None})
        self.assertEqual(unknown_language, {"ok": False, "error": "unknown language xx"})
        self.assertEqual(german, {"ok": True, "value": None})
        self.assertEqual(unknown, {"ok": False, "error": "unknown model tiny"})
        self.assertEqual(installed, {"ok": True, "value": None}, "an installed model needs no download")
        self.assertEqual(stop, {"ok": True, "value": None})
        self.assertEqual(language, "de")

    def test_slow_failed_downloads_in_a_row_are_answered_and_the_program_lives_on(self):
        # The small model is not installed and its repository does not answer: each start and each
        # download gives up after its five attempts, here about 12 s each (longer than WebKit keeps
        # an idle JavaScript context), and the page gets every answer.
        config = self.microphone(b"")
        run, answers = self.probe(
            config, answer_of("dictation_select_model", {"model": "small"}),
            answer_of("dictation_start"), answer_of("dictation_start"),
            answer_of("dictation_download_model", {"model": "small"}),
            answer_of("dictation_download_model", {"model": "small"}),
            "return (await window.__DESKTOP__.core.invoke('dictation_status')).model",
            timeout=300, extra=("--retry-unit", "600"))
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        selected, *failed, model = answers
        self.assertEqual(selected, {"ok": True, "value": None})
        self.assertEqual(len(failed), 4)
        for answer in failed:
            self.assertFalse(answer["ok"], answer)
            self.assertIn("could not be downloaded", answer["error"])
        self.assertEqual(model, "small", "answered after the slow ones")

    def test_a_stop_sent_right_after_a_start_ends_that_start(self):
        config = self.microphone(b"")
        run, (_, rounds) = self.probe(config, PANEL_SHOWN, START_THEN_STOP)
        self.assertEqual(run.returncode, 0)
        for n, one in enumerate(rounds):
            self.assertEqual(one["answer"], "started", (n, one))
            ended = [e for e in one["events"] if e["event"] == "dictation://ended"]
            self.assertEqual(ended, [{"event": "dictation://ended", "payload": {"reason": "stopped"}}], (n, one))

    def test_quitting_during_a_session_ends_it_and_exits_0(self):
        config = self.microphone(b"\0" * 16000 + speech_bytes(self.home, "Hello there, and goodbye."))
        run, (_, clicked, ready) = self.probe(
            config, PANEL_SHOWN, click("dp-start"), wait_for_event("dictation://ready", 60000))
        # The probe asks to exit once its scripts are done: the exit sequence ends the live session.
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertEqual(clicked, "")
        self.assertEqual([e["event"] for e in ready][:1], ["dictation://ready"])


if __name__ == "__main__":
    unittest.main()
