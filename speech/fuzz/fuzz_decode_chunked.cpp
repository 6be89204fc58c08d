// Any bytes as a chunked body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/http.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto decoded = base::decode_chunked(bytes);
  // Chunk sizes and line ends take up input without reaching the output, so a decoded body longer
  // than its input is wrong.
  if (decoded && decoded->size() > size) std::abort();
  return 0;
}
