// The text helpers whose names say what they count as white space, and those that count
// characters or fold ASCII case.
#include "base/text.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

// The ASCII forms leave every other byte alone, the Unicode spaces included; the Unicode forms
// take every White_Space code point, and neither takes a character that only looks empty.
TEST(Text, AsciiAndUnicodeWhiteSpace) {
  struct Case {
    const char* name;
    std::string text;
    std::string ascii;
    std::string unicode;
  };
  const Case cases[] = {
      {"spaces and tabs", "  a b \t", "a b", "a b"},
      {"line ends, vertical tab, form feed", "\r\n\v\fx\f", "x", "x"},
      {"only white space", " \t\n", "", ""},
      {"nothing", "", "", ""},
      {"no-break spaces", "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0", "x"},
      {"next line", "\xC2\x85x", "\xC2\x85x", "x"},
      {"ideographic and narrow no-break space", " \xE3\x80\x80x\xE2\x80\xAF ",
       "\xE3\x80\x80x\xE2\x80\xAF", "x"},
      {"zero-width space is no white space", " \xE2\x80\x8B ", "\xE2\x80\x8B", "\xE2\x80\x8B"},
      {"invalid bytes are kept", " \xFFx\xFF ", "\xFFx\xFF", "\xFFx\xFF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_ascii(c.text), c.ascii) << c.name;
    EXPECT_EQ(trim_unicode(c.text), c.unicode) << c.name;
  }
  EXPECT_EQ(trim_start_unicode("\xE2\x80\x83 x \xE2\x80\x83"), "x \xE2\x80\x83");

  using Words = std::vector<std::string_view>;
  EXPECT_EQ(split_whitespace_ascii("a\xC2\xA0" "b  c\t"), (Words{"a\xC2\xA0" "b", "c"}));
  EXPECT_EQ(split_whitespace_unicode("a\xC2\xA0" "b  c\t"), (Words{"a", "b", "c"}));
  EXPECT_EQ(split_whitespace_ascii("\xE2\x80\x83" "a\v\fb\xE2\x80\x83"),
            (Words{"\xE2\x80\x83" "a", "b\xE2\x80\x83"}));
  EXPECT_EQ(split_whitespace_unicode("\xE2\x80\x83" "a\v\fb\xE2\x80\x83"), (Words{"a", "b"}));
  EXPECT_EQ(split_whitespace_ascii(" \r\n "), Words{});
  EXPECT_EQ(split_whitespace_unicode(" \r\n\xE2\x80\xA8"), Words{});
}

TEST(Text, StartsWithIgnoreCase) {
  EXPECT_TRUE(starts_with_ignore_case("PostgreSQL", "postgres"));
  EXPECT_TRUE(starts_with_ignore_case("node", ""));
  EXPECT_FALSE(starts_with_ignore_case("pg", "postgres"));
  EXPECT_FALSE(starts_with_ignore_case("nodejs", "nodx"));
  // Only ASCII letters fold.
  EXPECT_FALSE(starts_with_ignore_case("\xC3\x89t\xC3\xA9", "\xC3\xA9t"));
}

TEST(Text, TruncateCharsCountsCharacters) {
  struct Case {
    std::string text;
    std::size_t n;
    std::string want;
  };
  const Case cases[] = {
      {"abcdef", 4, "abc\xE2\x80\xA6"},
      {"abcd", 4, "abcd"},
      {"ab", 1, "\xE2\x80\xA6"},
      {"ab", 0, ""},
      {"", 3, ""},
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 3, "\xC3\xA9\xC3\xA9\xC3\xA9"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 3, "\xC3\xA9\xC3\xA9\xE2\x80\xA6"},
      {"\xF0\x9F\x98\x80x", 1, "\xE2\x80\xA6"},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_chars(c.text, c.n), c.want) << c.text;
}

}  // namespace
}  // namespace base
