#pragma once
// Down-mixing interleaved audio to mono and streaming resampling to the speech engine's rate.
#include <cstdint>
#include <span>
#include <vector>

namespace speech {

// The rate the speech engine takes.
inline constexpr std::uint32_t kEngineRate = 16000;

// Interleaved frames of `channels` samples to their mean; an incomplete last frame is dropped.
// With 0 or 1 channels the input comes back unchanged.
std::vector<float> downmix(std::span<const float> samples, unsigned channels);

// Linear-interpolation resampler from one input rate to 16000 Hz. Chunks of one stream are
// passed in order and join without a seam: output sample k lies at input position k * ratio.
class Resampler {
 public:
  // `input_rate` must be above 0.
  explicit Resampler(std::uint32_t input_rate);

  std::vector<float> resample(std::span<const float> chunk);

  double ratio() const { return ratio_; }
  double pos() const { return pos_; }
  float last() const { return last_; }

 private:
  double ratio_;
  // Read position of the next output sample, counted from the next chunk's first sample; down to
  // -1.0, when it lies between the previous chunk's last sample and the next chunk's first.
  double pos_ = 0.0;
  float last_ = 0.0f;
};

}  // namespace speech
