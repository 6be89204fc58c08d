/*
 * Feeds literal bytes to the parsers of HTTP/1 responses and chunked bodies and compares what they
 * return, with no socket involved. The tables pin down what is tolerated as much as what is
 * refused, so a stricter parser fails them too. Chunked data is decoded in two ways, by
 * decode_chunked from a finished body and by ChunkWalk from a growing one, and the two are held to
 * the same result.
 */
#include "base/http.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::string_literals;

TEST(ParseResponse, AcceptsWellFormedResponsesOnly) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::uint16_t> status;
    std::string body = {};
  };
  // The status must be three plain digits, so "+20" is refused though it is three characters long.
  // A body that is not chunked runs to the end of the bytes: Content-Length 2 still yields all of
  // "abcdef". The literals with \xff before a b are split because the hex escape would take the b
  // as another digit.
  const std::vector<Case> cases = {
      {"plain", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nhello", 200, "hello"},
      {"no reason", "HTTP/1.0 404\r\n\r\n", 404, ""},
      {"extra blanks", "HTTP/1.1   503   Service Unavailable\r\n\r\n{}", 503, "{}"},
      {"content length ignored", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nabcdef", 200, "abcdef"},
      {"two digits", "HTTP/1.1 20 OK\r\n\r\nx", std::nullopt},
      {"four digits", "HTTP/1.1 2000 OK\r\n\r\nx", std::nullopt},
      {"signed status", "HTTP/1.1 +20 OK\r\n\r\nx", std::nullopt},
      {"letters", "HTTP/1.1 2x0 OK\r\n\r\nx", std::nullopt},
      {"no slash", "HTTP 200 OK\r\n\r\nx", std::nullopt},
      {"short first word", "HTTP/ 200 OK\r\n\r\nx", 200, "x"},
      {"first word too short", "HTTP 200\r\n\r\n", std::nullopt},
      {"no status", "HTTP/1.1\r\n\r\n", std::nullopt},
      {"no blank line", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n", std::nullopt},
      {"nothing", "", std::nullopt},
      {"status line not UTF-8", "HTTP/1.1 200 \xff\r\n\r\nx", std::nullopt},
      {"body not UTF-8", "HTTP/1.1 200 OK\r\n\r\na\xff" "b", 200, "a\xEF\xBF\xBD" "b"},
      {"chunked in any case", "HTTP/1.1 200 OK\r\nTransfer-Encoding: ChUnKeD\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 200,
       "abcde"},
      {"broken chunks", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\nzz\r\nabc", std::nullopt},
      {"blank line without status line end", "HTTP/1.1 200 OK\r\n\r\n", 200, ""},
  };
  for (const auto& c : cases) {
    const auto r = parse_response(c.bytes);
    // nullopt marks a response that must be refused; there is then no value to compare.
    if (!c.status) {
      EXPECT_FALSE(r.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(r->status, *c.status) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
  }
}

TEST(DecodeChunked, FollowsTheChunkStructure) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> decoded;
  };
  // Data cut short inside a chunk is returned as far as it came ("hel" of 5), but a complete chunk
  // needs two more bytes after it. Those two are skipped unseen, so "XY" passes for a line end.
  // Sixteen f digits still fit 64 bits; a 1 with sixteen zeros does not. The binary case needs the
  // s suffix, as a plain literal would end at its first zero byte.
  const std::vector<Case> cases = {
      {"two chunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world"},
      {"last chunk cut short", "5\r\nhel", "hel"},
      {"chunk without its line end", "5\r\nhello", std::nullopt},
      {"chunk with one byte after it", "5\r\nhello\r", std::nullopt},
      {"extension", "a;name=value\r\n0123456789\r\n0\r\n\r\n", "0123456789"},
      {"upper-case hex and a sign", "+A\r\n0123456789\r\n0\r\n", "0123456789"},
      {"blanks around the size", "  3 \r\nabc\r\n0\r\n", "abc"},
      {"letters", "xyz\r\nabc\r\n0\r\n\r\n", std::nullopt},
      {"lone sign", "+\r\n\r\n", std::nullopt},
      {"empty size line", "\r\nabc", std::nullopt},
      {"more than 64 bits", "10000000000000000\r\nabc", std::nullopt},
      {"64 bits exactly, cut short", "ffffffffffffffff\r\nabc", "abc"},
      {"no line end at all", "5", std::nullopt},
      {"empty", "", std::nullopt},
      {"trailers ignored", "3\r\nabc\r\n0\r\nX-Trailer: 1\r\n\r\ngarbage", "abc"},
      {"bytes after a chunk not checked", "3\r\nabcXY1\r\nd\r\n0\r\n", "abcd"},
      {"size line not UTF-8", "3\xff\r\nabc\r\n0\r\n", std::nullopt},
      {"binary data", "4\r\n\0\r\n\xff\r\n0\r\n\r\n"s, "\0\r\n\xff"s},
      {"zero only", "0\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_chunked(c.bytes), c.decoded) << c.name;
  }
}

// A body is whole once its last chunk and the blank line after the trailers have arrived,
// however the bytes were split between reads.
TEST(ChunkWalk, FindsTheEndOfABodyAsItArrives) {
  struct Case {
    const char* name;
    std::string body;
    ChunkWalk::Stop stop;
    std::size_t whole_at = 0;  // bytes needed to be whole (the body's size when 0)
  };
  // In the terminator case the seven bytes of data themselves spell a last chunk and a blank line,
  // so a plain search for that text would end the body too early.
  const std::vector<Case> cases = {
      {"plain last chunk", "5\r\nhello\r\n0\r\n\r\n", ChunkWalk::Stop::whole},
      {"last chunk with an extension", "5\r\nhello\r\n0;x=1\r\n\r\n", ChunkWalk::Stop::whole},
      {"trailers", "5\r\nhello\r\n0\r\nX-Sum: 1\r\nX-Other: 2\r\n\r\n", ChunkWalk::Stop::whole},
      {"bytes after the end", "0\r\n\r\nGET / HTTP/1.1\r\n", ChunkWalk::Stop::whole, 5},
      {"the terminator inside a chunk's data", "7\r\n\r\n0\r\n\r\n\r\n", ChunkWalk::Stop::need_more},
      {"no blank line after the trailers", "0\r\nX-Sum: 1\r\n", ChunkWalk::Stop::need_more},
      {"a size that is no size", "5\r\nhello\r\nzz\r\n", ChunkWalk::Stop::broken},
  };
  for (const auto& c : cases) {
    const std::size_t whole_at = c.whole_at ? c.whole_at : c.body.size();
    ChunkWalk at_once;
    EXPECT_EQ(at_once.walk(c.body), c.stop) << c.name;
    // Byte by byte: nothing is decided before the bytes that decide it.
    ChunkWalk bytewise;
    std::string data;
    for (std::size_t n = 0; n <= c.body.size(); ++n) {
      // Each call gets the whole prefix from byte 0, one byte longer than before. The walker has
      // to remember its place and hand over each piece of data once, or `data` would hold repeats
      // and differ from decode_chunked below.
      const auto stop = bytewise.walk(std::string_view(c.body).substr(0, n), [&](std::string_view d) { data += d; });
      // A case that stays at need_more is judged at the full body, the others at the first prefix
      // that gives a verdict.
      if (stop != ChunkWalk::Stop::need_more || n == c.body.size()) {
        EXPECT_EQ(stop, c.stop) << c.name << " at " << n;
        if (stop == ChunkWalk::Stop::whole) {
          EXPECT_EQ(n, whole_at) << c.name;
        }
        break;
      }
    }
    if (c.stop == ChunkWalk::Stop::whole) {
      EXPECT_EQ(data, decode_chunked(c.body)) << c.name;
    }
  }
}

// Case is not folded and token borders are not looked at, so a caller that wants "Chunked" to
// match must lower the value first.
TEST(HeaderHasToken, IsAPlainSubstringTest) {
  EXPECT_TRUE(header_has_token("gzip, chunked", "chunked"));
  EXPECT_TRUE(header_has_token("xchunkedx", "chunked"));
  EXPECT_FALSE(header_has_token("Chunked", "chunked"));
  EXPECT_FALSE(header_has_token("", "chunked"));
}

}  // namespace
}  // namespace base
