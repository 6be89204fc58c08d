#pragma once
// The speech engine as its callers see it: one shared object that turns 16 kHz mono
// samples into text, usable from several threads at once.
#include <optional>
#include <span>
#include <string>

#include "base/result.hpp"

namespace speech {

class Transcriber {
 public:
  virtual ~Transcriber() = default;

  // Blocking and processor-heavy. `language` is a whisper language code, or none to let the
  // engine detect it. A failure leaves the engine usable. The errors read as `TranscribeFn`'s.
  virtual base::Result<std::string> transcribe(std::span<const float> samples,
                                               const std::optional<std::string>& language) const = 0;
};

}  // namespace speech
