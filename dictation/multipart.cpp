/*
 * Cuts a multipart body held in memory into parts: parse_multipart walks from delimiter to
 * delimiter and gives each header block to read_disposition, which fills in the names. Nothing is
 * reported as an error; a malformed or cut-off body ends the walk, and the parts completed before
 * that are returned.
 */
#include "dictation/multipart.hpp"

#include "base/text.hpp"

namespace dictation {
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
        // For form-data; name="file"; filename="a.wav" the pieces are form-data, which matches
        // neither test below, then the name file and the file name a.wav.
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

}  // namespace

std::vector<MultipartPart> parse_multipart(std::string_view body, std::string_view boundary) {
  std::vector<MultipartPart> parts;
  const std::string delimiter = "--" + std::string(boundary);
  std::size_t at = body.find(delimiter);
  if (at == std::string_view::npos) return parts;
  at += delimiter.size();
  while (true) {
    const std::string_view rest = body.substr(at);
    if (rest.size() < 2 || rest.starts_with("--")) break;
    // The position stands on the line break behind the delimiter, so a part without headers
    // matches too, with head_end equal to at.
    const std::size_t head_end = body.find("\r\n\r\n", at);
    if (head_end == std::string_view::npos) break;
    const std::size_t data_start = head_end + 4;
    const std::size_t next = body.find(delimiter, data_start);
    if (next == std::string_view::npos) break;
    std::string_view data = body.substr(data_start, next - data_start);
    // The line break before a delimiter belongs to the delimiter; only one is removed, so data
    // that ends in a line break of its own keeps it.
    if (data.size() >= 2 && data.ends_with("\r\n")) data.remove_suffix(2);
    MultipartPart part;
    part.data = std::string(data);
    read_disposition(body.substr(at, head_end - at), part);
    parts.push_back(std::move(part));
    at = next + delimiter.size();
  }
  return parts;
}

}  // namespace dictation
