#pragma once
// HTTP/1.1 messages on whole buffers, for the local client and the speech-to-text server alike: a
// complete response read to the end of its stream, bodies in the chunked transfer encoding, and
// header value tests.
#include <cstddef>
#include <cstdint>
#include <functional>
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

// The chunk structure of a body in the chunked transfer encoding, followed while the body
// arrives: each call gets the whole body so far and goes on where the previous call stopped, so
// the body is walked once however it is split.
class ChunkWalk {
 public:
  enum class Stop {
    need_more,  // the body is not whole yet
    whole,      // the last chunk (extensions allowed) and its trailers, up to the blank line
    broken,     // a size line that is no size
  };
  // `body` begins with the bytes of the previous call. Each chunk's data, once it has arrived
  // with the two bytes after it, is handed to `take` when given.
  Stop walk(std::string_view body, const std::function<void(std::string_view)>& take = {});
  // Where the walk stands: the start of the line or the data it waits for.
  std::size_t position() const { return at_; }
  // Inside the data of a chunk: its size; none on a size line or in the trailers.
  std::optional<std::uint64_t> chunk_size() const;
  bool in_trailers() const { return part_ == Part::trailers; }

 private:
  enum class Part { size_line, data, trailers };
  // The end of the line that starts at at_, searched only where the previous calls did not.
  std::size_t line_end(std::string_view body);
  Part part_ = Part::size_line;
  std::size_t at_ = 0;
  std::size_t searched_ = 0;
  std::uint64_t size_ = 0;
};

// Whether `needle` occurs anywhere in `value` (case-sensitive; callers lower-case `value`).
bool header_has_token(std::string_view value, std::string_view needle);

}  // namespace base
