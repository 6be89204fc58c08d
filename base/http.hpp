#pragma once
// HTTP/1.1 messages on whole buffers, for the local client and the speech-to-text server alike: a
// complete response read to the end of its stream, bodies in the chunked transfer encoding, and
// header value tests.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

struct HttpResponse {
  std::uint16_t status = 0;
  std::string body;  // de-chunked; bytes that are not UTF-8 replaced by U+FFFD
};

// None when the bytes are no acceptable response (status line, end of head, chunk structure).
std::optional<HttpResponse> parse_response(std::string_view bytes);

// None when the chunk structure is broken. A last chunk cut short by the end of the bytes is
// taken as far as it goes; trailers are not read.
std::optional<std::string> decode_chunked(std::string_view bytes);

// Whether `needle` occurs anywhere in `value` (case-sensitive; callers lower-case `value`).
bool header_has_token(std::string_view value, std::string_view needle);

}  // namespace base
