// Any bytes as an uploaded WAV file; what it yields is resampled as the server would.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "speech/audio.hpp"
#include "speech/wav.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto result = speech::read_wav(bytes);
  if (!result.ok()) return 0;
  const auto& audio = result.value();
  // Never more samples than the file holds bytes for (16-bit is the densest format).
  if (audio.samples.size() > size / 2) std::abort();
  if (audio.sample_rate < 8000 || audio.sample_rate > 192000) std::abort();
  const auto resampled = speech::Resampler(audio.sample_rate).resample(audio.samples);
  const double expected = static_cast<double>(audio.samples.size()) * 16000.0 / audio.sample_rate;
  if (static_cast<double>(resampled.size()) > expected + 2.0) std::abort();
  return 0;
}
