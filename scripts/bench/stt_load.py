"""Load on the built program's local speech-to-text service (a benchmark, not a test): n parallel
transcriptions of one speech WAV against n times one alone, the program's peak and resting
memory, and /health's latency while many idle, slow, garbage or long-decoding connections are
open. Runs inside a private display and bus (see scripts/bench/stt-load); the model is a
generated one of the default model's exact size, so times measure the service, not a real model."""

import os
import random
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
from harness import eventually, resource_dir  # noqa: E402
from stt import exchange, free_port, health, prepare_state_root, speech_wav, upload_request  # noqa: E402

APP = os.environ["BM_APP"]
LONG_SECONDS = float(os.environ.get("BM_BENCH_LONG_SECONDS", "180"))
LONG_COUNT = int(os.environ.get("BM_BENCH_LONG_COUNT", "24"))
SPEECH = "Please open the quarterly report and send the results to the whole team before Friday."


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Peak:
    """The program's largest RSS since the last reset, sampled every 20 ms."""

    def __init__(self, pid):
        self.pid, self.peak, self.stop = pid, 0, False
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while not self.stop:
            try:
                self.peak = max(self.peak, rss_kib(self.pid))
            except OSError:
                return
            time.sleep(0.02)

    def take(self):
        value, self.peak = self.peak, rss_kib(self.pid)
        return value


def parallel(port, request, n, timeout=600):
    results = [None] * n

    def one(i):
        results[i] = exchange(port, request, timeout)[0]

    threads = [threading.Thread(target=one, args=(i,)) for i in range(n)]
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return time.monotonic() - start, results


class HealthProbe:
    """GET /health every 100 ms in the background; latencies and failures."""

    def __init__(self, port):
        self.port, self.latencies, self.failures, self.stop = port, [], 0, False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop:
            status, took = health(self.port, 30.0)
            if status == 200:
                self.latencies.append(took)
            else:
                self.failures += 1
            time.sleep(0.1)

    def finish(self):
        self.stop = True
        self.thread.join()
        lat = sorted(self.latencies) or [float("nan")]
        return "/health p50 %6.1f ms  max %7.1f ms  answered %d  failed %d" % (
            1000 * statistics.median(lat), 1000 * lat[-1], len(self.latencies), self.failures)


def connections(port, n):
    socks = []
    for _ in range(n):
        s = socket.socket()
        s.settimeout(5)
        try:
            s.connect(("127.0.0.1", port))
            socks.append(s)
        except OSError:
            s.close()
    return socks


def flood_idle(port, seconds=5):
    socks = connections(port, 1000)
    time.sleep(seconds)
    for s in socks:
        s.close()
    return "%d opened" % len(socks)


def flood_slow(port, seconds=6):
    socks = connections(port, 300)
    head = b"POST /v1/audio/transcriptions HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Length: 100000\r\n\r\n" % port
    end, sent = time.monotonic() + seconds, 0
    while time.monotonic() < end:
        for s in socks:
            try:
                s.send(head[sent % len(head):sent % len(head) + 1])
            except OSError:
                pass
        sent += 1
        time.sleep(0.5)
    for s in socks:
        s.close()
    return "%d opened, one byte each every 0.5 s" % len(socks)


def flood_garbage(port):
    answered = 0
    for _ in range(500):
        status, _ = exchange(port, os.urandom(random.randint(1, 8192)) + b"\r\n\r\n", 5)
        answered += status is not None
    return "500 sent, %d answered" % answered


def main():
    home = os.environ["HOME"]
    port = free_port()
    prepare_state_root(home, port)
    tmp = tempfile.mkdtemp(prefix="bm-stt-bench-")
    wav = speech_wav(os.path.join(tmp, "speech.wav"), SPEECH)
    long_wav = speech_wav(os.path.join(tmp, "long.wav"), SPEECH, seconds=LONG_SECONDS)
    env = dict(os.environ, BRINDLEMOORIX_RESOURCE_DIR=resource_dir(), DICTATION_ON_DEVICE="0",
               no_proxy="127.0.0.1,localhost")
    out = open(os.path.join(tmp, "app.out"), "w")
    proc = subprocess.Popen([APP], env=env, stdout=out, stderr=subprocess.STDOUT, cwd=home)
    try:
        try:
            eventually(lambda: health(port, 1.0)[0] == 200, 90, "the service's answer on port %d" % port)
        except AssertionError as not_up:
            print(not_up)
            return 1
        request = upload_request(port, wav)
        status, body = exchange(port, request, 120)  # loads the engine
        if status != 200:
            print("the first upload was answered %s: %s" % (status, body[:200]))
            return 1
        time.sleep(2)
        peak = Peak(proc.pid)
        rest_before = rss_kib(proc.pid)
        print("program %s" % APP)
        print("WAV %.1f s of speech (%d bytes); long uploads %.0f s each" % (
            (len(wav) - 44) / 32000, len(wav), LONG_SECONDS))
        singles = []
        for _ in range(9):
            start = time.monotonic()
            exchange(port, request, 120)
            singles.append(time.monotonic() - start)
        single = statistics.median(singles)
        print("single request median %.3f s; resting RSS %d MiB" % (single, rest_before // 1024))
        peak.take()
        # The generated model decodes random tokens, so one request's time varies from run to
        # run, and the machine may be shared: each parallel run is set against the same number of
        # requests sent one after another just before it, as well as against the single median.
        for n in (1, 2, 4, 8, 16, 32):
            start = time.monotonic()
            for _ in range(n):
                exchange(port, request, 120)
            serial = time.monotonic() - start
            peak.take()
            wall, statuses = parallel(port, request, n)
            ok = statuses.count(200)
            print("n=%2d  parallel %7.3f s  one after another %7.3f s  ratio %5.2f  to n x single %5.2f"
                  "  200s %2d/%2d  peak RSS %5d MiB" % (
                      n, wall, serial, wall / serial, wall / (n * single), ok, n, peak.take() // 1024))
        time.sleep(3)
        print("resting RSS 3 s after the bursts %d MiB" % (rss_kib(proc.pid) // 1024))

        for name, flood in (("1000 idle connections", flood_idle), ("300 slow connections", flood_slow),
                            ("500 garbage connections", flood_garbage)):
            probe = HealthProbe(port)
            what = flood(port)
            print("%-26s %-40s %s" % (name, what, probe.finish()))
        probe = HealthProbe(port)
        peak.take()
        long_request = upload_request(port, long_wav)
        wall, statuses = parallel(port, long_request, LONG_COUNT, timeout=1800)
        print("%-26s %-40s %s" % ("%d long uploads" % LONG_COUNT, "%d answered 200 in %.1f s" % (
            statuses.count(200), wall), probe.finish()))
        print("peak RSS during the long uploads %d MiB" % (peak.take() // 1024))
        time.sleep(3)
        print("resting RSS 3 s after them %d MiB" % (rss_kib(proc.pid) // 1024))
        peak.stop = True
        start = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        code = proc.wait(timeout=180)
        print("SIGTERM: exit code %d after %.2f s" % (code, time.monotonic() - start))
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
