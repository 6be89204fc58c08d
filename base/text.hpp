#pragma once
// Text helpers for every layer: UTF-8 checks and repair, white space (ASCII or Unicode, as each
// name says), lines, ASCII case, numbers and the operating system's error texts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Decodes bytes as UTF-8, replacing every invalid sequence by U+FFFD (one for each maximal bad
// prefix of a sequence). `valid` (when given) tells whether the bytes were valid UTF-8.
std::string utf8_lossy(std::string_view bytes, bool* valid = nullptr);
bool is_valid_utf8(std::string_view bytes);

// Unicode White_Space, as a code point.
bool is_space_unicode(char32_t cp);
// Trims Unicode white space at both ends (the text must be valid UTF-8).
std::string_view trim_unicode(std::string_view text);
std::string_view trim_start_unicode(std::string_view text);
// Splits at runs of Unicode white space; no empty words.
std::vector<std::string_view> split_whitespace_unicode(std::string_view text);

// ASCII white space: space, tab, CR, LF, vertical tab and form feed; any other byte, U+00A0 and
// the other Unicode spaces included, is kept.
std::string_view trim_ascii(std::string_view text);
// The words separated by runs of ASCII white space.
std::vector<std::string_view> split_whitespace_ascii(std::string_view text);
// Without every leading and trailing double quote.
std::string_view strip_quotes(std::string_view text);

// Lines split at "\n", one trailing "\r" removed from each; text after the last "\n" is a
// line only when it is not empty.
std::vector<std::string_view> lines(std::string_view text);
// Splits at every `sep`; empty pieces are kept; an empty text gives one empty piece.
std::vector<std::string_view> split(std::string_view text, char sep);

std::string join(const std::vector<std::string>& items, std::string_view sep);
// ASCII letters only.
std::string ascii_upper(std::string_view text);
std::string ascii_lower(std::string_view text);
bool equals_ignore_case(std::string_view a, std::string_view b);
bool starts_with_ignore_case(std::string_view text, std::string_view prefix);

// More than n characters: the first n - 1 and "…". Counts Unicode scalar values.
std::string truncate_chars(std::string_view text, std::size_t n);

// Unsigned decimal: digits only, one optional leading "+", within `max`.
bool parse_unsigned(std::string_view text, std::uint64_t max, std::uint64_t& out);

// The operating system's text for an error number, in the form
// "No such file or directory (os error 2)".
std::string os_error(int err);

// The current UTC time as "2026-12-21T22:13:05Z"; "1970-01-01T00:00:00Z" before the epoch.
std::string utc_stamp();

}  // namespace base
