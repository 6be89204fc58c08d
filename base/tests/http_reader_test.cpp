// The message reader on real TCP connections on 127.0.0.1: the bytes are written from the other
// end of the connection before the reader runs, and that end is closed, reset or left open.
#include "base/http_reader.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include "testing/raw_peer.hpp"

namespace base {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

enum class End { open, closed };

// A connection of which the test holds the writing end and the reader the other.
class Connection {
 public:
  // Port 0 lets the system choose a free port, which the writing end reads back from the acceptor.
  // The connect can come before the accept on one thread because the kernel completes the
  // handshake into the listen queue.
  Connection() : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}), reading_(io_), writing_(io_) {
    writing_.connect(acceptor_.local_endpoint());
    acceptor_.accept(reading_);
    reading_.non_blocking(true);
  }
  // Blocks until the kernel has taken all the bytes. Nothing reads meanwhile, so they must fit the
  // socket buffers of the two ends; a much larger payload would hang the test here.
  void send(const std::string& bytes, End end) {
    asio::write(writing_, asio::buffer(bytes));
    if (end == End::closed) writing_.shutdown(tcp::socket::shutdown_send);
  }
  // Runs `task` to its end on this thread; what it throws is thrown here.
  template <class T>
  T run(asio::awaitable<T> task) {
    auto result = asio::co_spawn(io_, std::move(task), asio::use_future);
    io_.run();
    // A context that ran out of work stays stopped, and without this the next run() would return
    // at once; one test runs two reads on the same connection.
    io_.restart();
    return result.get();
  }
  tcp::socket& reading() { return reading_; }

 private:
  // Declared first so that it is built before the sockets that refer to it and destroyed after
  // them.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  tcp::socket reading_;
  tcp::socket writing_;
};

struct CoveredRead {
  BodyStop stop;
  std::string body;
  std::vector<std::size_t> asked;  // what `cover` was asked, in turn
};

// Reads with a cover that lets a body grow to `coverable` bytes.
CoveredRead read_covered(Connection& connection, BodyFrame frame, std::size_t cap, std::size_t coverable) {
  CoveredRead read{};
  // `read` is captured by reference, which holds because connection.run() ends the coroutine
  // before this function returns.
  const Cover cover = [&read, coverable](std::size_t total) {
    read.asked.push_back(total);
    return total <= coverable;
  };
  read.stop = connection.run(read_body(connection.reading(), read.body, frame, cap, ReadDeadline::each(5s), cover));
  return read;
}

// 32 bytes: a chunk of 10, then one of 22 whose size line has an extension. The last chunk is left
// out so that a case can add its own ending or none.
const std::string kChunks = "5\r\nhello\r\n6;name=value\r\n world\r\n";

TEST(ReadBody, EachFrameEndsWhereItsMessageTellsEvenOnAConnectionLeftOpen) {
  struct Case {
    const char* name;
    BodyFrame frame;
    std::string arrived;  // with the head, before the body is read
    std::string sent;
    End end;
    BodyStop stop;
    std::string body;  // as read, still encoded
    std::optional<std::string> delivered;
    std::size_t cap = 1000;
  };
  const std::string trailers = kChunks + "0\r\nX-Sum: 1\r\nX-More: 2\r\n\r\n";
  // With 4 bytes announced, a fifth still in the socket is not read, while one that came with the
  // head stays in `body` and is cut off by delivered(). Chunked data may stop inside a chunk: the
  // first 7 bytes of kChunks deliver "hell", but the first 12 end within the second size line, at
  // "6;", and deliver nothing.
  const std::vector<Case> cases = {
      {"length", BodyFrame::length(5), "he", "llo", End::open, BodyStop::whole, "hello", "hello"},
      {"length, the stream ends first", BodyFrame::length(9), "", "hello", End::closed, BodyStop::ended, "hello", "hello"},
      {"length, no more than announced is read", BodyFrame::length(4), "", "hello", End::open, BodyStop::whole, "hell",
       "hell"},
      {"length, more came with the head", BodyFrame::length(4), "hello", "", End::open, BodyStop::whole, "hello", "hell"},
      {"chunked", BodyFrame::chunked(), "", kChunks + "0\r\n\r\n", End::open, BodyStop::whole, kChunks + "0\r\n\r\n",
       "hello world"},
      {"chunked with trailers", BodyFrame::chunked(), "5\r\nhel", trailers.substr(6), End::open, BodyStop::whole,
       trailers, "hello world"},
      {"chunked, the last chunk with an extension", BodyFrame::chunked(), "", kChunks + "0;x=1\r\n\r\n", End::open,
       BodyStop::whole, kChunks + "0;x=1\r\n\r\n", "hello world"},
      {"chunked, a broken size line ends it at once", BodyFrame::chunked(), "", "zz\r\nhello", End::open,
       BodyStop::whole, "zz\r\nhello", std::nullopt},
      {"chunked without its last chunk", BodyFrame::chunked(), "", kChunks, End::closed, BodyStop::ended, kChunks,
       std::nullopt},
      {"chunked, the stream ends inside a chunk", BodyFrame::chunked(), "", kChunks.substr(0, 7), End::closed,
       BodyStop::ended, kChunks.substr(0, 7), "hell"},
      {"chunked beyond the cap", BodyFrame::chunked(), "", kChunks + "0\r\n\r\n", End::open, BodyStop::at_cap,
       kChunks.substr(0, 12), std::nullopt, 12},
      {"to the end", BodyFrame::to_end(), "", "all of it", End::closed, BodyStop::ended, "all of it", "all of it"},
      {"to the end beyond the cap", BodyFrame::to_end(), "", "all of it", End::open, BodyStop::at_cap, "all", "all", 3},
      {"unannounced reads nothing more", BodyFrame::unannounced(), "what came", "more", End::open, BodyStop::whole,
       "what came", "what came"},
  };
  // Copied, so that the frame given to read_body is this round's own and not const; the same frame
  // is then asked what it delivers.
  for (auto c : cases) {
    Connection connection;
    connection.send(c.sent, c.end);
    std::string body = c.arrived;
    const Cover any_size;
    const auto stop = connection.run(read_body(connection.reading(), body, c.frame, c.cap, ReadDeadline::each(5s), any_size));
    EXPECT_EQ(stop, c.stop) << c.name;
    EXPECT_EQ(body, c.body) << c.name;
    EXPECT_EQ(c.frame.delivered(body), c.delivered) << c.name;
  }
}

TEST(ReadBody, EachReadIsCoveredBeforeItIsMade) {
  Connection connection;
  connection.send(std::string(100000, 'a'), End::open);
  // An announced length never has more asked for than it has left.
  const auto by_length = read_covered(connection, BodyFrame::length(70000), 1 << 20, 1 << 20);
  EXPECT_EQ(by_length.stop, BodyStop::whole);
  EXPECT_EQ(by_length.body.size(), 70000u);
  EXPECT_EQ(by_length.asked.back(), 70000u);
  // The totals must not fall either: the subtraction is unsigned, so a smaller total would wrap to
  // a huge number and miss the bound.
  for (std::size_t i = 0; i < by_length.asked.size(); ++i) {
    EXPECT_LE(by_length.asked[i], 70000u);
    if (i > 0) {
      EXPECT_LE(by_length.asked[i] - by_length.asked[i - 1], kReadBuffer);
    }
  }

  // Refused: the read is not made.
  const auto refused = read_covered(connection, BodyFrame::to_end(), 1 << 20, 10);
  EXPECT_EQ(refused.stop, BodyStop::refused);
  EXPECT_EQ(refused.body, "");
  // A cover is asked about the total the body would reach: 0 bytes held plus one read of
  // kReadBuffer, which is above the 10 allowed here. The first question is therefore also the
  // last.
  EXPECT_EQ(refused.asked, std::vector<std::size_t>{kReadBuffer});
}

TEST(ReadBody, ADeadlineForEachReadOrForAllOfThem) {
  for (const bool each : {true, false}) {
    // The fixed point is set before the connection is made, so the setup uses up part of its 100
    // ms; the other form gives each read its own.
    const auto deadline = each ? ReadDeadline::each(100ms) : ReadDeadline::at(std::chrono::steady_clock::now() + 100ms);
    Connection connection;
    connection.send("half", End::open);
    std::string body;
    auto frame = BodyFrame::length(8);
    const Cover any_size;
    try {
      connection.run(read_body(connection.reading(), body, frame, 100, deadline, any_size));
      ADD_FAILURE() << "a silent connection outlived its deadline";
    } catch (const asio::system_error& failure) {
      EXPECT_EQ(failure.code(), asio::error::timed_out);
    }
    // The caller's string keeps what came before the timeout, though the call itself threw.
    EXPECT_EQ(body, "half");
  }
}

TEST(ReadHead, AHeadEndsAtItsBlankLineWithinItsCap) {
  struct Case {
    const char* name;
    std::string sent;
    End end;
    HeadRead::Stop stop;
    std::size_t head_end = 0;
  };
  // The end is the offset where the closing CRLF CRLF starts: 16 bytes of request line and 4 of
  // header give 20. The cap of 100 counts those four closing bytes too, so 16 + 80 + 4 is just
  // allowed.
  const std::vector<Case> cases = {
      {"a head and some body", "GET / HTTP/1.1\r\nA: b\r\n\r\nbody", End::open, HeadRead::Stop::whole, 20},
      {"just the cap", "GET / HTTP/1.1\r\n" + std::string(80, 'a') + "\r\n\r\n", End::open, HeadRead::Stop::whole, 96},
      {"beyond the cap", "GET / HTTP/1.1\r\n" + std::string(200, 'a'), End::open, HeadRead::Stop::too_large},
      {"the stream ends first", "GET / HTTP/1.1\r\n", End::closed, HeadRead::Stop::closed},
  };
  for (const auto& c : cases) {
    Connection connection;
    connection.send(c.sent, c.end);
    std::string received;
    const auto read =
        connection.run(read_head(connection.reading(), received, 100, std::chrono::steady_clock::now() + 5s));
    EXPECT_EQ(read.stop, c.stop) << c.name;
    if (c.stop == HeadRead::Stop::whole) {
      EXPECT_EQ(read.end, c.head_end) << c.name;
      EXPECT_EQ(received, c.sent) << c.name << ": what came after the head is kept";
    }
  }
}

TEST(ExchangeLocal, AFailedReadKeepsWhatCameAndSaysSo) {
  const std::string answer = "HTTP/1.1 200 OK\r\n\r\n{\"status\":\"ok\"}";
  for (const bool reset : {false, true}) {
    bm::test::RawPeer peer(answer, reset ? bm::test::RawPeer::After::reset : bm::test::RawPeer::After::close);
    asio::io_context io;
    auto exchanged =
        asio::co_spawn(io, exchange_local(peer.port(), "GET / HTTP/1.1\r\n\r\n", 1024, 5s), asio::use_future);
    io.run();
    const auto got = exchanged.get();
    // A reset during the answer still gives a result, with the failure in its `error` beside the
    // bytes that came.
    ASSERT_TRUE(got) << reset;
    if (reset) {
      EXPECT_EQ(got->error, asio::error::connection_reset);
      // Only a prefix can be asked for: a reset may discard bytes that had arrived but were not
      // yet read.
      EXPECT_TRUE(answer.starts_with(got->bytes)) << got->bytes;
    } else {
      EXPECT_FALSE(got->error);
      EXPECT_EQ(got->bytes, answer);
    }
  }
}

}  // namespace
}  // namespace base
