#!/usr/bin/env bash
# Builds and runs the speech library's benchmarks: resampler and segmenter throughput against real time,
# and the local speech-to-text server's overhead against direct engine calls and whisper-cli.
#   speech/bench/run.sh [build folder] [-- options of speech_server_bench, e.g. --model FILE]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build}"
shift || true
[ "${1:-}" = "--" ] && shift
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target speech_audio_bench speech_server_bench whisper-cli -j"$(nproc)"
"$build/speech/speech_audio_bench"
"$build/speech/speech_server_bench" --whisper-cli "$build/bin/whisper-cli" "$@" 2>&1 | grep -v '^\[DEBUG\]'
