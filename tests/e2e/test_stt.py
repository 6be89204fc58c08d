"""The built program's speech-to-text service while a burst of long transcriptions keeps it busy:
the supervisor's boot still runs its blocking steps to the end, the service still answers, and
SIGTERM still ends the program in its normal time."""

import os
import signal
import threading
import unittest

from harness import AppCase, eventually
from stt import exchange, free_port, health, prepare_state_root, speech_wav, upload_request

SPEECH = "Please open the quarterly report and send the results to the whole team before Friday."


class ExitDuringTranscriptions(AppCase):
    def running(self):
        return any(l.endswith("] [Supervisor] Running") for l in self.log_lines())

    def test_sigterm_during_a_burst_of_long_transcriptions(self):
        port = free_port()
        prepare_state_root(self.home, port)
        wav = speech_wav(os.path.join(self.home, "long.wav"), SPEECH, seconds=30)
        proc = self.start()
        eventually(lambda: health(port, 1.0)[0] == 200, 90, "the service's answer on its port")

        request = upload_request(port, wav)
        statuses = []
        lock = threading.Lock()

        def upload():
            status, _ = exchange(port, request, 600)
            with lock:
                statuses.append(status)

        # The service answers before the supervisor's boot has run its blocking steps: the burst
        # starts while they are still to come.
        uploads = [threading.Thread(target=upload, daemon=True) for _ in range(24)]
        for t in uploads:
            t.start()
        eventually(lambda: self.running(), 120,
                   lambda: "the boot's end while the uploads decode; the log's end:\n%s" % "\n".join(self.log_lines()[-15:]),
                   step=0.2)
        with lock:
            answered_when_running = statuses.count(200)
        self.assertLess(answered_when_running, 24, "the boot did not wait for the burst to end")
        status, _ = health(port)
        self.assertEqual(status, 200, "the service answers beside the decodes")

        proc.send_signal(signal.SIGTERM)
        # The limit only guards a hang: the exit does not wait for the uploads still in line.
        self.assertEqual(proc.wait(timeout=60), 0)
        for t in uploads:
            t.join(timeout=30)
        with lock:
            answered = statuses.count(200)
            ended = len(statuses)
        self.assertEqual(ended, 24, "every upload's connection ended with the process")
        self.assertLess(answered, 24, "the process ended while uploads still waited for a decoder")
        sigterm = [l for l in self.log_lines() if l.endswith("] [Shell] SIGTERM: quitting")]
        self.assertEqual(len(sigterm), 1)


if __name__ == "__main__":
    unittest.main()
