#include "speech/multipart.hpp"

#include <cstring>

#include "base/text.hpp"

namespace speech {
namespace {

// Reads name and filename from the part's Content-Disposition header lines.
void read_disposition(std::string_view headers, MultipartPart& part) {
  const std::string text = base::utf8_lossy(headers);
  std::string_view rest = text;
  while (true) {
    const std::size_t end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos &&
        base::equals_ignore_case(base::trim_ascii(line.substr(0, colon)), "content-disposition")) {
      std::string_view params = line.substr(colon + 1);
      while (true) {
        const std::size_t semi = params.find(';');
        const std::string_view param = base::trim_ascii(params.substr(0, semi));
        if (param.starts_with("name=")) {
          part.name = std::string(base::strip_quotes(param.substr(5)));
        } else if (param.starts_with("filename=")) {
          part.file_name = std::string(base::strip_quotes(param.substr(9)));
        }
        if (semi == std::string_view::npos) break;
        params.remove_prefix(semi + 1);
      }
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 2);
  }
}

// A search for one delimiter that takes time in proportion to the bytes searched, however the
// body repeats the delimiter's beginning: a plain search compares the whole delimiter again at
// every start, which a long delimiter over a long body turns into minutes.
class DelimiterSearch {
 public:
  explicit DelimiterSearch(std::string_view delimiter) : delimiter_(delimiter), fallback_(delimiter.size(), 0) {
    // fallback_[i]: the longest proper prefix of delimiter[0..i] that is also a suffix of it.
    for (std::size_t i = 1, k = 0; i < delimiter_.size(); ++i) {
      while (k > 0 && delimiter_[i] != delimiter_[k]) k = fallback_[k - 1];
      if (delimiter_[i] == delimiter_[k]) ++k;
      fallback_[i] = k;
    }
  }

  // The first occurrence at or after `from`; npos when there is none.
  std::size_t find(std::string_view text, std::size_t from) const {
    std::size_t matched = 0;
    for (std::size_t i = from; i < text.size(); ++i) {
      if (matched == 0) {
        const void* start = std::memchr(text.data() + i, delimiter_[0], text.size() - i);
        if (start == nullptr) return std::string_view::npos;
        i = static_cast<std::size_t>(static_cast<const char*>(start) - text.data());
      }
      while (matched > 0 && text[i] != delimiter_[matched]) matched = fallback_[matched - 1];
      if (text[i] == delimiter_[matched]) ++matched;
      if (matched == delimiter_.size()) return i + 1 - matched;
    }
    return std::string_view::npos;
  }

 private:
  std::string_view delimiter_;
  std::vector<std::size_t> fallback_;
};

}  // namespace

std::vector<MultipartPart> parse_multipart(std::string_view body, std::string_view boundary) {
  std::vector<MultipartPart> parts;
  const std::string delimiter = "--" + std::string(boundary);
  const DelimiterSearch search(delimiter);
  std::size_t at = search.find(body, 0);
  if (at == std::string_view::npos) return parts;
  at += delimiter.size();
  while (true) {
    const std::string_view rest = body.substr(at);
    if (rest.size() < 2 || rest.starts_with("--")) break;
    const std::size_t head_end = body.find("\r\n\r\n", at);
    if (head_end == std::string_view::npos) break;
    const std::size_t data_start = head_end + 4;
    const std::size_t next = search.find(body, data_start);
    if (next == std::string_view::npos) break;
    std::string_view data = body.substr(data_start, next - data_start);
    if (data.size() >= 2 && data.ends_with("\r\n")) data.remove_suffix(2);
    MultipartPart part;
    part.data = std::string(data);
    read_disposition(body.substr(at, head_end - at), part);
    parts.push_back(std::move(part));
    at = next + delimiter.size();
  }
  return parts;
}

}  // namespace speech
