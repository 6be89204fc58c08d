#pragma once
// Small text helpers shared by the HTTP, multipart and request code: byte strings that may not be
// UTF-8, trimmed header fields and ASCII case folding.
#include <string>
#include <string_view>
#include <vector>

namespace dictation {

bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD (one per maximal bad prefix).
std::string utf8_lossy(std::string_view bytes);

// Without leading and trailing white space (space, tab, CR, LF, vertical tab, form feed).
std::string_view trim(std::string_view text);

std::string to_lower_ascii(std::string_view text);
bool equals_ignore_case(std::string_view a, std::string_view b);

// The words of `text` separated by runs of white space.
std::vector<std::string_view> split_whitespace(std::string_view text);

// Without every leading and trailing double quote.
std::string_view strip_quotes(std::string_view text);

}  // namespace dictation
