// Any bytes as the body of an upload, routed as the server does, with a transcriber that
// checks what reaches it.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "speech/route.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const speech::TranscribeFn transcribe = [size](std::span<const float> samples,
                                                    const std::optional<std::string>& language) {
    // Upsampling 8000 Hz doubles the count: never more than the body has bytes.
    if (samples.size() > size + 2) std::abort();
    if (language && language->empty()) std::abort();
    return base::Result<std::string>(std::string("ok"));
  };
  const speech::Request request{"POST", "/v1/audio/transcriptions", "multipart/form-data; boundary=B", body};
  const auto response = speech::route(request, transcribe);
  const auto json = nlohmann::json::parse(response.body, nullptr, false);
  if (json.is_discarded()) std::abort();
  if (response.status != 200 && response.status != 400 && response.status != 415) std::abort();
  return 0;
}
