#!/usr/bin/env bash
# The speech engine's speed on this processor with each build of whisper.cpp's CPU code: the
# portable baseline (AVX2), the shipped build, and a build for this processor alone
# (-march=native), on the same generated base-size model and the same ten seconds of speech.
#   speech/bench/engine.sh [RUNS]
# Each build gets a folder of its own (build-engine-KIND/); only the benchmark is built there.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
runs="${1:-3}"
kinds=(baseline shipped native)
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

for kind in "${kinds[@]}"; do
  folder="$root/build-engine-$kind"
  option=()
  [ "$kind" = shipped ] || option=(-DBM_ENGINE_CPU="$kind")
  cmake -S "$root" -B "$folder" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -UBM_ENGINE_CPU "${option[@]}" >/dev/null
  cmake --build "$folder" --target speech_engine_bench -j"$(nproc)" >/dev/null
done

"$root/build-engine-baseline/speech/speech_engine_bench" --write-model "$work/base.bin"
espeak-ng -w "$work/spoken.wav" "Please open the quarterly report. The weather is lovely this afternoon. \
Send the results to the whole team before the meeting on Friday."
sox "$work/spoken.wav" -r 16000 -c 1 -b 16 "$work/ten.wav" pad 0 5 trim 0 10

echo "processor: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')"
echo "vector flags: $(grep -m1 '^flags' /proc/cpuinfo | tr ' ' '\n' | grep -E '^(sse4_2|avx|avx2|fma|f16c|bmi2|avx512.*|avx_vnni|amx.*)$' | tr '\n' ' ')"
for kind in "${kinds[@]}"; do
  printf '%-9s ' "$kind"
  "$root/build-engine-$kind/speech/speech_engine_bench" "$work/base.bin" "$work/ten.wav" "$runs"
done
