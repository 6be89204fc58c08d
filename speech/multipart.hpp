#pragma once
// Splitting a multipart/form-data body into its parts.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace speech {

struct MultipartPart {
  std::string name;                      // empty when the part gives none
  std::optional<std::string> file_name;
  std::string data;
};

// The parts of `body` delimited by "--" + `boundary`, in order. A part without the end of its
// headers or without a following delimiter ends the list (and is dropped).
std::vector<MultipartPart> parse_multipart(std::string_view body, std::string_view boundary);

}  // namespace speech
