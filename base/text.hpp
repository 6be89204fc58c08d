#pragma once
// Text helpers shared by the preparation modules: lossy UTF-8, Unicode white space, lines.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bm::prepare::text {

// Decodes bytes as UTF-8, replacing every invalid sequence by U+FFFD. `valid` (when given)
// tells whether the bytes were valid UTF-8 to begin with.
std::string lossy_utf8(std::string_view bytes, bool* valid = nullptr);
bool is_valid_utf8(std::string_view bytes);

// Unicode White_Space, as a code point.
bool is_space(char32_t cp);
// Trims Unicode white space at both ends (the text must be valid UTF-8).
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
// Splits at runs of Unicode white space; no empty words.
std::vector<std::string_view> split_whitespace(std::string_view text);

// Lines split at "\n", one trailing "\r" removed from each; text after the last "\n" is a
// line only when it is not empty.
std::vector<std::string_view> lines(std::string_view text);
// Splits at every `sep`; empty pieces are kept; an empty text gives one empty piece.
std::vector<std::string_view> split(std::string_view text, char sep);

std::string join(const std::vector<std::string>& items, std::string_view sep);
// ASCII letters only.
std::string ascii_upper(std::string_view text);
std::string ascii_lower(std::string_view text);

// Unsigned decimal: digits only, one optional leading "+", within `max`.
bool parse_unsigned(std::string_view text, std::uint64_t max, std::uint64_t& out);

// The operating system's text for an error number, in the form
// "No such file or directory (os error 2)".
std::string os_error(int err);

}  // namespace bm::prepare::text

namespace bm::prepare {
// The current UTC time as "2026-12-21T22:13:05Z"; "1970-01-01T00:00:00Z" before the epoch.
std::string utc_stamp();
}  // namespace bm::prepare
