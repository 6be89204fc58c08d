#pragma once
// Reading HTTP/1.1 messages from a TCP stream, for the local client and the speech-to-text
// server alike: a head up to its cap within one deadline, then a body by its length, by its
// chunks or to the end of the stream, up to a cap, each read under a deadline; and the whole
// exchange of a client with a service on 127.0.0.1.
//
// The reads wait for the socket to be readable and then take what has arrived, so a connection
// that stays silent costs no buffer. They need a socket in non-blocking mode. A failed read or a
// deadline that passes throws asio::system_error (asio::error::timed_out for the deadline).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/error_code.hpp>
#include <asio/ip/tcp.hpp>

#include "base/http.hpp"

namespace base {

using SteadyTime = std::chrono::steady_clock::time_point;

// The most one read takes.
inline constexpr std::size_t kReadBuffer = 65536;

// By when the bytes of the next read must have come: one deadline for every read, or a limit
// that each read has of its own.
class ReadDeadline {
 public:
  static ReadDeadline at(SteadyTime deadline) { return ReadDeadline(deadline, std::nullopt); }
  static ReadDeadline each(std::chrono::nanoseconds limit) { return ReadDeadline({}, limit); }
  SteadyTime next() const;

 private:
  ReadDeadline(SteadyTime at, std::optional<std::chrono::nanoseconds> each) : at_(at), each_(each) {}
  SteadyTime at_;
  std::optional<std::chrono::nanoseconds> each_;
};

// How the end of a body is known.
class BodyFrame {
 public:
  static BodyFrame length(std::uint64_t bytes) { return BodyFrame(Kind::length, bytes); }
  static BodyFrame chunked() { return BodyFrame(Kind::chunked, 0); }
  static BodyFrame to_end() { return BodyFrame(Kind::to_end, 0); }
  // Nothing announced: what came with the head is the whole body.
  static BodyFrame unannounced() { return BodyFrame(Kind::unannounced, 0); }

  // The announced length; 0 for any other frame.
  std::size_t announced() const;
  // What is still to come once `arrived` bytes are read: the rest of an announced length,
  // nothing of an unannounced body; none when only the end of the stream tells.
  std::optional<std::uint64_t> rest(std::size_t arrived) const;
  // Whether `body`, all of it so far, is whole: its length, its last chunk and trailers (or a
  // chunk structure so broken that no more bytes can mend it). A body to the end of the stream
  // never is.
  bool complete(std::string_view body);
  // The most the next read of `body` may take for the frame: up to the announced length.
  std::size_t most(std::size_t have) const;
  // The body as the frame delivers it: cut to its length, or de-chunked (none when the chunk
  // structure is broken; a last chunk cut short is taken as far as it goes).
  std::optional<std::string> delivered(std::string body) const;

 private:
  enum class Kind { length, chunked, to_end, unannounced };
  BodyFrame(Kind kind, std::uint64_t length) : kind_(kind), length_(length) {}
  Kind kind_;
  std::uint64_t length_;
  ChunkWalk chunks_;
};

// Waits until `deadline` for bytes, then appends what has arrived (at most `most` bytes, at
// least one) to `into`; 0 at the end of the stream.
asio::awaitable<std::size_t> read_within(asio::ip::tcp::socket& socket, std::string& into, std::size_t most,
                                         SteadyTime deadline);

struct HeadRead {
  enum class Stop {
    whole,      // `end` is where the blank line after the head starts
    closed,     // the stream ended first
    too_large,  // more than the cap arrived without the end of the head
  } stop;
  std::size_t end = 0;
};

// Reads into `received` (empty at first) until it holds the end of a head, all within one
// deadline, so that a byte now and then does not keep a connection. What came after the head
// stays in `received`.
asio::awaitable<HeadRead> read_head(asio::ip::tcp::socket& socket, std::string& received, std::size_t max_head,
                                    SteadyTime deadline);

enum class BodyStop {
  whole,    // as `frame` tells
  ended,    // the stream ended first
  at_cap,   // `cap` bytes were read before the body was whole
  refused,  // `cover` refused the next read
};

// Whether a body may grow to the size it is passed; an empty one lets every size through.
using Cover = std::function<bool(std::size_t)>;

// Reads on into `body` (what has arrived of it already) until the frame says it is whole, the
// stream ends or `cap` bytes are held. Before each read, `cover` is asked whether `body` may grow
// by what that read may take. Pass `cover` as a named local: g++ 12 destroys temporaries of a
// co_await expression twice.
asio::awaitable<BodyStop> read_body(asio::ip::tcp::socket& socket, std::string& body, BodyFrame& frame,
                                    std::size_t cap, ReadDeadline deadline, const Cover& cover);

struct Answer {
  std::string bytes;        // as read, up to the cap
  asio::error_code error;   // the read that failed; none when the stream ended or the cap was reached
};

// Connects to 127.0.0.1:port on the awaiting task's executor, writes `request` and reads the
// answer to the end of the stream or `cap` bytes, all within `limit`. None when the connection
// or the write failed or the limit passed.
asio::awaitable<std::optional<Answer>> exchange_local(std::uint16_t port, std::string request, std::size_t cap,
                                                      std::chrono::nanoseconds limit);

}  // namespace base
