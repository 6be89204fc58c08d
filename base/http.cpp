/*
 * Turns a complete HTTP response held in one buffer into a status and a body, and follows the
 * chunk structure of a body that may still be arriving. parse_response hands a chunked body to
 * decode_chunked, which runs a ChunkWalk over it and collects the data. The walk alternates
 * between size lines and data until a zero size leads to the trailers, and it keeps its place
 * between calls.
 */
#include "base/http.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace base {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A hexadecimal size with an optional leading "+", at most 64 bits.
std::optional<std::uint64_t> parse_hex_size(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    const int d = hex_digit(c);
    // A value above UINT64_MAX >> 4 has its top four bits in use and the shift would lose them:
    // sixteen f digits pass, a seventeenth gives none.
    if (d < 0 || value > (UINT64_MAX >> 4)) return std::nullopt;
    value = value << 4 | static_cast<std::uint64_t>(d);
  }
  return value;
}

bool is_status_code(std::string_view word) {
  if (word.size() != 3) return false;
  for (const char c : word) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::optional<HttpResponse> parse_response(std::string_view bytes) {
  const std::size_t line_end = bytes.find("\r\n");
  const std::string_view status_line = bytes.substr(0, line_end);
  if (!is_valid_utf8(status_line)) return std::nullopt;
  const auto words = split_whitespace_ascii(status_line);
  if (words.size() < 2 || words[0].size() < 5 || !words[0].starts_with("HTTP/") ||
      !is_status_code(words[1])) {
    return std::nullopt;
  }
  const std::size_t head_end = bytes.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return std::nullopt;
  // The lowered copy serves the header search alone; the body is cut from the original bytes,
  // since replacing invalid ones can change the length.
  const std::string head = ascii_lower(utf8_lossy(bytes.substr(0, head_end)));
  std::string_view body = bytes.substr(head_end + 4);
  std::optional<std::string> decoded;
  if (head.find("transfer-encoding: chunked") != std::string::npos) {
    decoded = decode_chunked(body);
    if (!decoded) return std::nullopt;
    body = *decoded;
  }
  const auto status = static_cast<std::uint16_t>((words[1][0] - '0') * 100 +
                                                 (words[1][1] - '0') * 10 + (words[1][2] - '0'));
  return HttpResponse{status, utf8_lossy(body)};
}

std::optional<std::string> decode_chunked(std::string_view bytes) {
  std::string out;
  ChunkWalk walk;
  const auto stop = walk.walk(bytes, [&out](std::string_view data) { out.append(data); });
  if (stop == ChunkWalk::Stop::broken) return std::nullopt;
  // In the trailers the zero size has been read, so the data is whole even without the closing
  // blank line.
  if (stop == ChunkWalk::Stop::whole || walk.in_trailers()) return out;
  // The bytes ended: inside the data of a chunk they are its last part; a chunk whole but for
  // the two bytes after it, or a size line without its end, is broken.
  const std::string_view rest = bytes.substr(walk.position());
  const auto size = walk.chunk_size();
  // With size 5, a rest of "abc" is kept as cut short, while "hello" without both bytes after it
  // gives none.
  if (!size || rest.size() >= *size) return std::nullopt;
  out.append(rest);
  return out;
}

std::size_t ChunkWalk::line_end(std::string_view body) {
  // After a call that found no line end in 10 bytes, searched_ is 9, so just the last byte is
  // looked at again.
  const std::size_t from = std::max(at_, searched_);
  const std::size_t end = body.find("\r\n", from);
  // A "\r" at the end may be the start of the line end the next bytes complete.
  searched_ = end != std::string_view::npos ? 0 : std::max(from, body.empty() ? 0 : body.size() - 1);
  return end;
}

ChunkWalk::Stop ChunkWalk::walk(std::string_view body, const std::function<void(std::string_view)>& take) {
  while (true) {
    if (part_ == Part::data) {
      const std::size_t left = body.size() - at_;
      // Testing left < size_ first keeps the subtraction from wrapping; a sum size_ + 2 could
      // overflow for a huge announced size.
      if (left < size_ || left - size_ < 2) return Stop::need_more;
      const auto n = static_cast<std::size_t>(size_);
      if (take) take(body.substr(at_, n));
      at_ += n + 2;  // the two bytes after the data, whatever they are
      part_ = Part::size_line;
      continue;
    }
    const std::size_t end = line_end(body);
    if (end == std::string_view::npos) return Stop::need_more;
    const std::string_view line = body.substr(at_, end - at_);
    at_ = end + 2;
    if (part_ == Part::trailers) {
      if (line.empty()) return Stop::whole;
      continue;
    }
    if (!is_valid_utf8(line)) return Stop::broken;
    // "1a;name=x" is cut to "1a" and gives 26; a line without a semicolon is taken whole.
    const auto size = parse_hex_size(trim_ascii(line.substr(0, line.find(';'))));
    if (!size) return Stop::broken;
    size_ = *size;
    part_ = size_ == 0 ? Part::trailers : Part::data;
  }
}

std::optional<std::uint64_t> ChunkWalk::chunk_size() const {
  if (part_ != Part::data) return std::nullopt;
  return size_;
}

bool header_has_token(std::string_view value, std::string_view needle) {
  return value.find(needle) != std::string_view::npos;
}

}  // namespace base
