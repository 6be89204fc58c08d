/*
 * Averages interleaved channels into mono and converts the sample rate by linear interpolation. A
 * Resampler carries its read position and last sample from chunk to chunk, so the chunks of one
 * stream must go through one object in order.
 */
#include "speech/audio.hpp"

#include <cmath>
#include <cstddef>
#include <limits>

namespace speech {

std::vector<float> downmix(std::span<const float> samples, unsigned channels) {
  if (channels <= 1) return {samples.begin(), samples.end()};
  // Samples of an incomplete last frame are dropped: 7 samples in 2 channels give 3 frames.
  const std::size_t frames = samples.size() / channels;
  const auto divisor = static_cast<float>(channels);
  std::vector<float> out(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    float sum = 0.0f;
    for (unsigned c = 0; c < channels; ++c) sum += samples[i * channels + c];
    out[i] = sum / divisor;
  }
  return out;
}

Resampler::Resampler(std::uint32_t input_rate)
    : ratio_(static_cast<double>(input_rate) / static_cast<double>(kEngineRate)) {}

std::vector<float> Resampler::resample(std::span<const float> chunk) {
  if (std::abs(ratio_ - 1.0) < std::numeric_limits<double>::epsilon()) {
    return {chunk.begin(), chunk.end()};
  }
  // A rate of 0 would never advance the read position.
  if (!(ratio_ > 0.0)) return {};
  const std::size_t n = chunk.size();
  std::vector<float> out;
  out.reserve(static_cast<std::size_t>(std::floor(static_cast<double>(n) / ratio_)) + 1);
  const double end = static_cast<double>(n) - 1.0;
  while (pos_ < end) {
    const auto i = static_cast<std::ptrdiff_t>(std::floor(pos_));
    const float a = i < 0 ? last_ : chunk[static_cast<std::size_t>(i)];
    const float b = chunk[static_cast<std::size_t>(i + 1)];
    const auto frac = static_cast<float>(pos_ - static_cast<double>(i));
    out.push_back(a + (b - a) * frac);
    pos_ += ratio_;
  }
  // Makes the position relative to the next chunk, where index -1 means last_. With ratio 3,
  // position 0 and 4 samples, one value is produced and 3 - 4 leaves -1.
  pos_ -= static_cast<double>(n);
  if (n > 0) last_ = chunk[n - 1];
  return out;
}

}  // namespace speech
