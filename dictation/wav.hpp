#pragma once
// Reading an uploaded WAV file into mono samples.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dictation {

struct WavAudio {
  std::vector<float> samples;  // mono
  std::uint32_t sample_rate = 0;  // as the file states it
};

// Either the audio or one of the four error texts ("not a RIFF/WAVE file", "no data chunk",
// "unsupported WAV format {tag}/{bits} bit", "unsupported sample rate {rate} Hz").
struct WavResult {
  std::variant<WavAudio, std::string> value;

  bool ok() const { return value.index() == 0; }
  const WavAudio& audio() const { return std::get<0>(value); }
  WavAudio& audio() { return std::get<0>(value); }
  const std::string& error() const { return std::get<1>(value); }
};

// 16-bit integer PCM and 32-bit float, any channel count, 8000 to 192000 Hz.
WavResult read_wav(std::string_view bytes);

}  // namespace dictation
