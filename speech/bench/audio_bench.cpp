// Throughput of the resampler and the segmenter against real time: the counter "x_realtime"
// is how many seconds of audio one second of one core processes.
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "speech/audio.hpp"
#include "speech/vad.hpp"

namespace {

// Ten seconds of something like speech: a wavering tone in bursts, over low noise.
std::vector<float> speechlike(std::uint32_t rate, double seconds = 10.0) {
  std::mt19937 random(7);
  std::normal_distribution<float> noise(0.0f, 0.003f);
  std::vector<float> v(static_cast<std::size_t>(rate * seconds));
  for (std::size_t i = 0; i < v.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    const bool burst = std::fmod(t, 2.0) < 1.2;
    const double tone = burst ? 0.3 * std::sin(2 * M_PI * (180 + 40 * std::sin(3 * t)) * t) : 0.0;
    v[i] = static_cast<float>(tone) + noise(random);
  }
  return v;
}

void BM_Resample(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  const auto chunk = static_cast<std::size_t>(state.range(1));
  const auto input = speechlike(rate);
  for (auto _ : state) {
    speech::Resampler resampler(rate);
    std::size_t produced = 0;
    for (std::size_t at = 0; at < input.size(); at += chunk) {
      const std::size_t n = std::min(chunk, input.size() - at);
      produced += resampler.resample(std::span<const float>(input).subspan(at, n)).size();
    }
    benchmark::DoNotOptimize(produced);
  }
  const double audio_seconds = static_cast<double>(input.size()) / rate;
  state.counters["x_realtime"] =
      benchmark::Counter(audio_seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetItemsProcessed(static_cast<std::int64_t>(input.size()) * state.iterations());
}
// A capture stream's chunks (10 ms at 48 kHz, 1024 frames at 44.1 kHz) and a whole upload.
BENCHMARK(BM_Resample)->Args({48000, 480})->Args({44100, 1024})->Args({44100, 441000})->Args({8000, 80})
    ->Unit(benchmark::kMillisecond);

void BM_Segment(benchmark::State& state) {
  const auto chunk = static_cast<std::size_t>(state.range(0));
  const auto input = speechlike(16000);
  for (auto _ : state) {
    speech::Segmenter segmenter;
    std::size_t segments = 0;
    for (std::size_t at = 0; at < input.size(); at += chunk) {
      const std::size_t n = std::min(chunk, input.size() - at);
      segments += segmenter.push(std::span<const float>(input).subspan(at, n)).size();
    }
    segments += segmenter.flush() ? 1 : 0;
    benchmark::DoNotOptimize(segments);
  }
  const double audio_seconds = static_cast<double>(input.size()) / 16000.0;
  state.counters["x_realtime"] =
      benchmark::Counter(audio_seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetItemsProcessed(static_cast<std::int64_t>(input.size()) * state.iterations());
}
BENCHMARK(BM_Segment)->Arg(160)->Arg(1600)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
