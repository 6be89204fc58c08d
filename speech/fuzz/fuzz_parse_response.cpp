// Any bytes as a whole HTTP response, and as a request head.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/http.hpp"
#include "base/text.hpp"
#include "speech/route.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (const auto response = base::parse_response(bytes)) {
    if (response->status > 999) std::abort();
    if (!base::is_valid_utf8(response->body)) std::abort();
    // The port probe reads the body as JSON.
    (void)nlohmann::json::parse(response->body, nullptr, false);
  }
  (void)speech::parse_request_head(bytes);
  return 0;
}
