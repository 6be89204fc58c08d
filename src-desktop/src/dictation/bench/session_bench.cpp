// What a dictation session costs against real time:
//  - the capture callback's work (convert, mix down, resample, queue) per second of 48 kHz stereo
//    audio, for each supported format;
//  - the decode thread's real-time factor on finished segments and on partials (the open segment
//    of a growing utterance), with the tiny generated model or a real one (--model FILE);
//  - the delay from the end of speech to its final event in a whole session, from an ALSA
//    "default" fed at real-time pace by a named pipe.
//   dictation_session_bench [--model FILE] [--runs N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "dictation/commands.hpp"
#include "speech/engine.hpp"
#include "dictation/tests/alsa_device.hpp"
#include "speech/tools/tiny_model.hpp"
#include "platform/runtime.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace bm::dictation;
using bm::platform::audio::InputData;
using bm::platform::audio::SampleFormat;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <SampleFormat Format, class Sample>
double callback_cost(const char* name) {
  // 20 ms blocks of 48 kHz stereo, one minute of audio.
  constexpr std::size_t kBlock = 960 * 2;
  std::vector<Sample> block(kBlock);
  for (std::size_t i = 0; i < kBlock; ++i)
    block[i] = static_cast<Sample>(std::is_floating_point_v<Sample> ? 0.25 * std::sin(static_cast<double>(i) * 0.05)
                                                                    : static_cast<double>((i * 37) % 2000));
  auto [sender, receiver] = make_audio_channel();
  CaptureCallback state{std::move(sender), speech::Resampler(48000), 2};
  const InputData data{Format, block.data(), kBlock};
  const int blocks = 3000;
  const auto start = Clock::now();
  for (int i = 0; i < blocks; ++i) {
    on_input_data<Format>(state, data);
    if (i % 50 == 49)
      while (receiver.try_receive()) {
      }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double audio = blocks * 0.02;
  std::printf("  %-4s %8.2f us per second of audio  (%.5f of real time)\n", name, seconds / audio * 1e6, seconds / audio);
  return seconds / audio;
}

void decode_factors(const speech::Transcriber& engine, const std::vector<float>& utterance, int runs) {
  std::vector<double> whole;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    (void)engine.transcribe(utterance, std::string("en"));
    whole.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  const double audio = static_cast<double>(utterance.size()) / 16000;
  std::printf("  segment of %.1f s: %.2f s to decode, real-time factor %.2f\n", audio, median(whole), median(whole) / audio);
  for (double open : {1.0, 2.0, 4.0}) {
    if (open * 16000 > static_cast<double>(utterance.size())) break;
    std::vector<double> times;
    const std::span<const float> part(utterance.data(), static_cast<std::size_t>(open * 16000));
    for (int i = 0; i < runs; ++i) {
      const auto start = Clock::now();
      (void)engine.transcribe(part, std::string("en"));
      times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    std::printf("  partial of %.1f s: %.2f s, real-time factor %.2f (partials stay on below 0.80)\n", open,
                median(times), median(times) / std::max(open, 1.0));
  }
}

// One session: speech, then silence; the time from the end of the speech to its final event.
void final_delay(const std::filesystem::path& model, const std::vector<float>& speech) {
  speech::testing::TempDir home;
  setenv("HOME", home.path().c_str(), 1);
  const auto models = home / ".brindlemoorix" / "models";
  std::filesystem::create_directories(models);
  std::filesystem::create_symlink(model, models / "ggml-base.bin");
  std::vector<float> script(8000, 0.0F);
  script.insert(script.end(), speech.begin(), speech.end());
  const double speech_end = static_cast<double>(script.size()) / 16000;
  script.resize(script.size() + 16000 * 4, 0.0F);
  bm::dictation::testing::PacedSource source(home / "mic.fifo", script);
  bm::dictation::testing::write_alsa_config(home.path(), home / "mic.fifo", "S16_LE", 16000, 1);

  DictationState state;
  bm::platform::Runtime runtime(2, 4);
  std::mutex mutex;
  std::optional<Clock::time_point> final_at;
  double written_at_final = 0;
  DictationApp app;
  app.state = &state;
  app.runtime = &runtime;
  app.emit = [&](std::string_view event, std::string) {
    std::lock_guard lock(mutex);
    if (event == kFinalEvent && !final_at) {
      final_at = Clock::now();
      written_at_final = source.written_seconds();
    }
  };
  const auto started = asio::co_spawn(runtime.io(), dictation_start(app, std::nullopt), asio::use_future).get();
  if (!started) {
    std::printf("  session did not start: %s\n", started.error().c_str());
    return;
  }
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  for (;;) {
    {
      std::lock_guard lock(mutex);
      if (final_at || Clock::now() > deadline) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  dictation_stop(state);
  {
    std::lock_guard lock(state.session_mutex);
    if (state.session && state.session->decode_thread) state.session->decode_thread->join();
    state.session.reset();
  }
  if (!final_at) {
    std::printf("  no final within 60 s\n");
    return;
  }
  // The pipe's writer is the clock of the microphone: how much audio had been played past the
  // end of speech when the final came (the 0.6 s of silence that ends a segment included).
  std::printf("  final %.2f s after the end of speech (%.2f s of it the silence that ends a segment)\n",
              written_at_final - speech_end, 20 * 480 / 16000.0);
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path model;
  int runs = 3;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--model") == 0) model = argv[++i];
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[++i]));
  }
  speech::testing::TempDir dir;
  if (model.empty()) {
    model = dir / "ggml-base.bin";
    speech::tools::TinyModelOptions options;
    options.exact_size = speech::MODELS[0].size;
    if (const auto written = speech::tools::write_tiny_model(model, options); !written) {
      std::fprintf(stderr, "tiny model: %s\n", written.error().c_str());
      return 1;
    }
    std::printf("model: the tiny generated model (engine path only; a real model is slower)\n");
  } else {
    std::printf("model: %s\n", model.c_str());
  }

  std::printf("capture callback, 48 kHz stereo in 20 ms blocks:\n");
  callback_cost<SampleFormat::I16, std::int16_t>("I16");
  callback_cost<SampleFormat::I32, std::int32_t>("I32");
  callback_cost<SampleFormat::F32, float>("F32");
  callback_cost<SampleFormat::F64, double>("F64");

  const auto speech = bm::dictation::testing::speech(dir, "Hello there. This is a benchmark of dictation, spoken for a while.");
  const auto loaded = speech::load_whisper(model);
  if (!loaded || !*loaded) {
    std::fprintf(stderr, "model: %s\n", loaded ? "?" : loaded.error().c_str());
    return 1;
  }
  std::printf("decode thread, %d runs each (median):\n", runs);
  decode_factors(**loaded, speech, runs);
  std::printf("a whole session on a paced microphone:\n");
  final_delay(std::filesystem::absolute(model), speech);
  return 0;
}
