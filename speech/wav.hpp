#pragma once
// Reading an uploaded WAV file into mono samples.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace speech {

struct WavAudio {
  std::vector<float> samples;  // mono
  std::uint32_t sample_rate = 0;  // as the file states it
};

// 16-bit integer PCM and 32-bit float, any channel count, 8000 to 192000 Hz. The error is one
// of four texts ("not a RIFF/WAVE file", "no data chunk", "unsupported WAV format {tag}/{bits}
// bit", "unsupported sample rate {rate} Hz").
base::Result<WavAudio> read_wav(std::string_view bytes);

}  // namespace speech
