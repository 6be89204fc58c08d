#!/usr/bin/env bash
# Builds and runs the dictation benchmarks: resampler and segmenter throughput against real time,
# and the local speech-to-text server's overhead against direct engine calls and whisper-cli.
#   dictation/bench/run.sh [build folder] [-- options of dictation_server_bench, e.g. --model FILE]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build}"
shift || true
[ "${1:-}" = "--" ] && shift
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target dictation_audio_bench dictation_server_bench whisper-cli -j"$(nproc)"
"$build/dictation/dictation_audio_bench"
"$build/dictation/dictation_server_bench" --whisper-cli "$build/bin/whisper-cli" "$@" 2>&1 | grep -v '^\[DEBUG\]'
