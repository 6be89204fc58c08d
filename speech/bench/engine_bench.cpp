// The engine's speed on one processor, for comparing builds of whisper.cpp's CPU code.
//   speech_engine_bench --write-model OUT   a generated model with the base model's dimensions
//   speech_engine_bench MODEL WAV [RUNS]    loads MODEL, transcribes WAV RUNS times (default 3)
// The generated model has random weights, so the encoder does the full work of a base-size model
// while the decoder stops after a word: the figures are the encoder's speed, which is what the
// processor's vector instructions change. speech/bench/engine.sh compares three builds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "speech/engine.hpp"
#include "speech/tests/support.hpp"
#include "speech/tools/tiny_model.hpp"
#include "speech/wav.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The published base model: 512-wide states, 8 heads, 6 layers on each side.
speech::ModelHparams base_hparams() {
  speech::ModelHparams h;
  h.n_audio_state = h.n_text_state = 512;
  h.n_audio_head = h.n_text_head = 8;
  h.n_audio_layer = h.n_text_layer = 6;
  h.ftype = 1;
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--write-model") {
    speech::tools::TinyModelOptions options;
    options.hparams = base_hparams();
    if (const auto written = speech::tools::write_tiny_model(argv[2], options); !written) {
      fmt::print(stderr, "cannot write the model: {}\n", written.error());
      return 1;
    }
    return 0;
  }
  if (argc < 3 || argc > 4) {
    fmt::print(stderr, "usage: {} --write-model OUT | MODEL WAV [RUNS]\n", argv[0]);
    return 2;
  }
  const int runs = argc == 4 ? std::max(1, std::atoi(argv[3])) : 3;
  const auto wav = speech::read_wav(speech::testing::read_file(argv[2]));
  if (!wav.ok()) {
    fmt::print(stderr, "cannot read {}\n", argv[2]);
    return 1;
  }

  const auto load_start = Clock::now();
  const auto loaded = speech::load_whisper(argv[1]);
  const double load_ms = ms_since(load_start);
  if (!loaded) {
    fmt::print(stderr, "cannot load {}: {}\n", argv[1], loaded.error());
    return 1;
  }
  std::vector<double> times;
  std::string text;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    const auto result = (*loaded)->transcribe(wav.value().samples, std::string("en"));
    times.push_back(ms_since(start));
    if (!result) {
      fmt::print(stderr, "transcription failed: {}\n", result.error());
      return 1;
    }
    text = *result;
  }
  std::sort(times.begin(), times.end());
  fmt::print("load {:.0f} ms, transcription median {:.0f} ms (min {:.0f}, max {:.0f}) over {} runs, {} threads\n",
             load_ms, times[times.size() / 2], times.front(), times.back(), runs,
             speech::transcription_threads());
  fmt::print("text: \"{}\"\n", text.substr(0, 80));
  return 0;
}
