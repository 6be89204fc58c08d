// Any bytes as a multipart body; the first byte tells how long the boundary is, and the
// boundary is taken from the bytes after it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "speech/multipart.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const std::size_t boundary_len = std::min<std::size_t>(data[0] % 16, size - 1);
  const std::string_view boundary = all.substr(1, boundary_len);
  const std::string_view body = all.substr(1 + boundary_len);
  std::size_t total = 0;
  for (const auto& part : speech::parse_multipart(body, boundary)) total += part.data.size();
  if (total > body.size()) std::abort();
  return 0;
}
