"""The built program's local speech-to-text service, for tests and benchmarks: a state root with
a generated speech model of the default model's exact size (so that it counts as installed) and
a port of its own, speech WAVs made by espeak-ng and sox, and requests over plain sockets."""

import os
import socket
import subprocess
import tempfile
import time

from harness import free_port  # noqa: F401  (the benchmark and tests take it from here too)

TINY_MODEL_TOOL = os.environ.get("BM_TINY_MODEL", "")
BASE_MODEL_FILE = "ggml-base.bin"
BASE_MODEL_SIZE = 147951465


def prepare_state_root(home, port):
    """Installs the generated base model and points the service at `port`."""
    root = os.path.join(home, ".brindlemoorix")
    models = os.path.join(root, "models")
    os.makedirs(models, exist_ok=True)
    with open(os.path.join(root, ".env"), "a") as env:
        env.write("DICTATION_LOCAL_PORT=%d\n" % port)
    subprocess.run([TINY_MODEL_TOOL, os.path.join(models, BASE_MODEL_FILE), str(BASE_MODEL_SIZE)],
                   check=True)


def speech_wav(path, text, seconds=None):
    """Spoken `text` as 16 kHz mono 16-bit PCM; repeated up to `seconds` when given."""
    with tempfile.TemporaryDirectory() as tmp:
        spoken = os.path.join(tmp, "spoken.wav")
        subprocess.run(["espeak-ng", "-v", "en", "-s", "160", "-w", spoken, text], check=True)
        command = ["sox", spoken, "-r", "16000", "-c", "1", "-b", "16", path]
        if seconds:
            length = float(subprocess.run(["soxi", "-D", spoken], capture_output=True, text=True,
                                          check=True).stdout)
            command += ["repeat", str(int(seconds / length) + 1), "trim", "0", str(seconds)]
        subprocess.run(command, check=True)
    with open(path, "rb") as f:
        return f.read()


def upload_request(port, wav, language="en", extra_headers=""):
    boundary = "BMBOUNDARY"
    form = (b"--" + boundary.encode() + b"\r\nContent-Disposition: form-data; name=\"file\"; "
            b"filename=\"speech.wav\"\r\nContent-Type: audio/wav\r\n\r\n" + wav +
            b"\r\n--" + boundary.encode() + b"\r\nContent-Disposition: form-data; name=\"language\"\r\n\r\n" +
            language.encode() + b"\r\n--" + boundary.encode() + b"--\r\n")
    head = ("POST /v1/audio/transcriptions HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n%s"
            "Content-Type: multipart/form-data; boundary=%s\r\nContent-Length: %d\r\n\r\n"
            % (port, extra_headers, boundary, len(form)))
    return head.encode() + form


def exchange(port, request, timeout):
    """Sends `request` and reads to the end: (status or None, body bytes). None when the
    connection ended without an answer."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.settimeout(timeout)
            s.sendall(request)
            answer = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                answer += chunk
    except OSError:
        return None, b""
    head, _, body = answer.partition(b"\r\n\r\n")
    parts = head.split(b" ", 2)
    if len(parts) < 2 or not parts[1].isdigit():
        return None, answer
    return int(parts[1]), body


def health(port, timeout=10.0):
    """(status or None, seconds the answer took)."""
    start = time.monotonic()
    status, _ = exchange(port, b"GET /health HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port, timeout)
    return status, time.monotonic() - start
