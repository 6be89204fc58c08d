#include "base/http.hpp"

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
  while (true) {
    const std::size_t line_end = bytes.find("\r\n");
    if (line_end == std::string_view::npos) return std::nullopt;
    std::string_view line = bytes.substr(0, line_end);
    if (!is_valid_utf8(line)) return std::nullopt;
    line = trim_ascii(line.substr(0, line.find(';')));
    const auto size = parse_hex_size(line);
    if (!size) return std::nullopt;
    if (*size == 0) return out;
    bytes.remove_prefix(line_end + 2);
    if (bytes.size() < *size) {
      out.append(bytes);
      return out;
    }
    const auto n = static_cast<std::size_t>(*size);
    out.append(bytes.substr(0, n));
    bytes.remove_prefix(bytes.size() - n < 2 ? bytes.size() : n + 2);
  }
}

bool header_has_token(std::string_view value, std::string_view needle) {
  return value.find(needle) != std::string_view::npos;
}

}  // namespace base
