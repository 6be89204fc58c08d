/*
 * Trims, splits, folds, shortens and parses text held as UTF-8 or as raw bytes. The Unicode forms
 * and the UTF-8 checks rest on sequence_at, which decodes one code point and reports an invalid
 * one as length 0; each caller then decides how to go on. Functions that return string_view point
 * into the caller's text, which must outlive the views, while those that build new text return
 * std::string.
 */
#include "base/text.hpp"

#include <cstring>
#include <ctime>

#include <fmt/format.h>

namespace base {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_space_ascii(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Length of the valid UTF-8 sequence at `i`, or 0 when it is invalid (truncated, overlong,
// surrogate, beyond U+10FFFF). `cp` receives the code point.
std::size_t sequence_at(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1Fu;
    // The smallest code point that needs this length. A lower one is an overlong form: C0 80
    // decodes to 0 and is turned down at the end.
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0Fu;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07u;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    // E2 80 A6, for example, gives 0x2, then 0x80, then 0x2026.
    cp = (cp << 6) | (b & 0x3Fu);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// How many bytes an invalid sequence at `i` covers: the maximal prefix of a valid sequence,
// at least one byte (the WHATWG / Unicode "maximal subpart" rule).
std::size_t invalid_span(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) len = 2;
  else if (b0 >= 0xE0 && b0 <= 0xEF) len = 3;
  else if (b0 >= 0xF0 && b0 <= 0xF4) len = 4;
  else return 1;
  std::size_t k = 1;
  for (; k < len && i + k < s.size(); ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    unsigned char lo = 0x80, hi = 0xBF;
    // After these four lead bytes the second byte has a narrower range. ED A0 would start a
    // surrogate, so the span is the ED alone; E2 82 followed by x covers two bytes, which get one
    // replacement together.
    if (k == 1) {
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    }
    if (b < lo || b > hi) break;
  }
  return k;
}

// Decodes the code point that ends at `end` (exclusive) in valid UTF-8.
std::size_t last_sequence(std::string_view s, std::size_t end, char32_t& cp) {
  // `end` must be above 0, or this wraps around.
  std::size_t start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  const std::size_t len = sequence_at(s, start, cp);
  // The sequence must also end at `end`: with an x followed by a stray 80, the walk back reaches
  // the x, whose length of 1 falls short, so the stray byte is reported as U+FFFD.
  if (len == 0 || start + len != end) {
    cp = 0xFFFD;
    return 1;
  }
  return len;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes, bool* valid) {
  std::string out;
  out.reserve(bytes.size());
  bool all_valid = true;
  std::size_t i = 0;
  while (i < bytes.size()) {
    char32_t cp = 0;
    const std::size_t len = sequence_at(bytes, i, cp);
    if (len > 0) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      all_valid = false;
      out.append(kReplacement);
      i += invalid_span(bytes, i);
    }
  }
  if (valid) *valid = all_valid;
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    char32_t cp = 0;
    const std::size_t len = sequence_at(bytes, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

bool is_space_unicode(char32_t cp) {
  // U+200B, the zero-width space, lies just past the range 2000 to 200A and so is no white space
  // here.
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

std::string_view trim_start_unicode(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    std::size_t len = sequence_at(text, i, cp);
    if (len == 0 || !is_space_unicode(cp)) break;
    i += len;
  }
  return text.substr(i);
}

std::string_view trim_unicode(std::string_view text) {
  text = trim_start_unicode(text);
  std::size_t end = text.size();
  while (end > 0) {
    char32_t cp = 0;
    const std::size_t len = last_sequence(text, end, cp);
    // An invalid byte comes back as U+FFFD, which is no space, so it ends the trim and is kept.
    if (!is_space_unicode(cp)) break;
    end -= len;
  }
  return text.substr(0, end);
}

std::vector<std::string_view> split_whitespace_unicode(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  std::size_t word_start = std::string_view::npos;
  while (i < text.size()) {
    char32_t cp = 0;
    std::size_t len = sequence_at(text, i, cp);
    // An invalid byte counts as part of a word. The length must become 1, since with 0 the loop
    // would never move on.
    if (len == 0) len = 1, cp = 0xFFFD;
    if (is_space_unicode(cp)) {
      if (word_start != std::string_view::npos) {
        words.push_back(text.substr(word_start, i - word_start));
        word_start = std::string_view::npos;
      }
    } else if (word_start == std::string_view::npos) {
      word_start = i;
    }
    i += len;
  }
  if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
  return words;
}

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && is_space_ascii(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space_ascii(text.back())) text.remove_suffix(1);
  return text;
}

std::vector<std::string_view> split_whitespace_ascii(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space_ascii(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_space_ascii(text[i])) ++i;
    // Trailing white space leads to one more round that finds no word; without this test "a "
    // would give an empty second one.
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// Quotes are not matched in pairs: all of them at either end go, and a text of quotes alone
// becomes empty.
std::string_view strip_quotes(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return text;
}

// A final line end opens no further line: "a\r\nb\n" gives a and b. Empty text gives no line, and
// "\n" gives one empty line.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line =
        nl == std::string_view::npos ? text.substr(start) : text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// Unlike lines(), this keeps an empty last field: "a," split at the comma gives two fields, and
// empty text gives one.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t pos = text.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(items[i]);
  }
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

bool starts_with_ignore_case(std::string_view text, std::string_view prefix) {
  if (prefix.size() > text.size()) return false;
  return ascii_lower(text.substr(0, prefix.size())) == ascii_lower(prefix);
}

std::string truncate_chars(std::string_view text, std::size_t n) {
  // Has to come first, as the index n - 1 below would wrap around for 0.
  if (n == 0) return {};
  // Byte offsets where each character starts.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  if (starts.size() <= n) return std::string(text);
  // The ellipsis takes the place of the nth character: "abcdef" with 4 is cut at starts[3] = 3, to
  // "abc" plus the mark. The mark is three bytes long, so the result can have more bytes than the
  // text had.
  std::string out(text.substr(0, starts[n - 1]));
  out += "\xE2\x80\xA6";
  return out;
}

// Takes one leading plus sign and then digits only, with no blanks; "+" alone fails. `out` is
// written only on success, so a caller's default survives a refusal.
bool parse_unsigned(std::string_view text, std::uint64_t max, std::uint64_t& out) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return false;
    value = value * 10 + digit;
  }
  out = value;
  return true;
}

std::string os_error(int err) {
  char buf[256];
  // This form of strerror_r returns the message, which need not be in `buf`, so the returned
  // pointer is the one to use.
  const char* msg = strerror_r(err, buf, sizeof buf);
  return fmt::format("{} (os error {})", msg, err);
}

std::string utc_stamp() {
  const std::time_t now = std::time(nullptr);
  // time() returns -1 on failure; the stamp is then the epoch, in the same format.
  if (now < 0) return "1970-01-01T00:00:00Z";
  std::tm tm{};
  gmtime_r(&now, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace base
