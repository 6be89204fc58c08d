#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for a while on seeds made here (real WAV
# files from sox, forms as curl sends them, chunked bodies, responses).
#   speech/fuzz/run.sh [seconds per target, default 180] [build folder]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
seconds="${1:-180}"
build="${2:-$root/build-fuzz}"
targets=(fuzz_read_wav fuzz_parse_multipart fuzz_decode_chunked fuzz_parse_response fuzz_route)

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DBM_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target "${targets[@]}" -j"$(nproc)"

work="$build/fuzz-work"
mkdir -p "$work"
seeds="$work/seeds"
rm -rf "$seeds"
mkdir -p "$seeds"/{wav,multipart,chunked,response,route}

# WAV files in the formats an upload may come in, and a few it may not.
i=0
for opts in "-b 16 -e signed-integer -c 1" "-b 16 -e signed-integer -c 2" "-b 32 -e floating-point -c 1" \
            "-b 8 -e unsigned-integer -c 1" "-t wavpcm -b 24 -e signed-integer -c 1" "-b 16 -c 3"; do
  type="-t wav"; case "$opts" in -t*) type="";; esac
  sox -n -r 22050 $opts $type "$seeds/wav/$i.wav" synth 0.01 sine 440 2>/dev/null
  i=$((i + 1))
done
# A form as curl builds it, captured by a listener of our own.
python3 - "$seeds" <<'PY'
import os, socket, subprocess, sys, threading
seeds = sys.argv[1]
wav = os.path.join(seeds, "wav", "0.wav")
srv = socket.socket(); srv.bind(("127.0.0.1", 0)); srv.listen(1)
port = srv.getsockname()[1]
got = []
def serve():
    conn, _ = srv.accept(); data = b""
    conn.settimeout(2)
    try:
        while True:
            chunk = conn.recv(65536)
            if not chunk: break
            data += chunk
    except socket.timeout:
        pass
    got.append(data); conn.close()
t = threading.Thread(target=serve); t.start()
subprocess.run(["curl", "-s", "--noproxy", "*", "--max-time", "3", "-H", "Expect:", "-F", "file=@" + wav,
                "-F", "language=de", f"http://127.0.0.1:{port}/v1/audio/transcriptions"], capture_output=True)
t.join()
raw = got[0]
head, _, body = raw.partition(b"\r\n\r\n")
boundary = head.split(b"boundary=")[1].split(b"\r\n")[0]
open(os.path.join(seeds, "multipart", "curl"), "wb").write(bytes([len(boundary) % 16]) + boundary[:len(boundary) % 16] + body)
open(os.path.join(seeds, "route", "curl"), "wb").write(body.replace(boundary, b"B"))
open(os.path.join(seeds, "response", "request"), "wb").write(head)
PY
printf '5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n' > "$seeds/chunked/a"
printf 'a;ext=1\r\n0123456789\r\n0\r\nTrailer: x\r\n\r\n' > "$seeds/chunked/b"
printf 'HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{"status":"ok"}' > "$seeds/response/a"
printf 'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n' > "$seeds/response/b"

declare -A corpus=([fuzz_read_wav]=wav [fuzz_parse_multipart]=multipart [fuzz_decode_chunked]=chunked
                   [fuzz_parse_response]=response [fuzz_route]=route)
status=0
for t in "${targets[@]}"; do
  dir="$work/corpus-$t"
  mkdir -p "$dir"
  echo "fuzz: $t for ${seconds}s"
  if ! (cd "$work" && "$build/speech/$t" -max_total_time="$seconds" -max_len=70000 -timeout=10 -rss_limit_mb=2048 \
          -print_final_stats=1 "$dir" "$seeds/${corpus[$t]}" > "$work/$t.log" 2>&1); then
    echo "fuzz: $t FOUND A FAULT; see $work/$t.log and the crash file in $work"
    status=1
  fi
  grep -E 'stat::number_of_executed_units|cov:' "$work/$t.log" | tail -2 || true
done
exit $status
