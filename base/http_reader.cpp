/*
 * Reads HTTP messages from a socket piece by piece, racing each wait against a timer. read_within
 * does the actual reading; read_head repeats it until the blank line shows up, and read_body
 * repeats it until the BodyFrame, the cap, the cover or the end of the stream stops it.
 * exchange_local builds a client's whole exchange on read_body, with one deadline from connection
 * to last read. Failed reads travel as exceptions up to exchange_local, which turns them into its
 * result.
 */
#include "base/http_reader.hpp"

#include <algorithm>
#include <exception>
#include <limits>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace base {
namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
// Errors come back as values, not exceptions. Asio's || waits for the first side that does not
// throw, so a failed operation that threw would leave the race waiting for the timer.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

[[noreturn]] void fail(const asio::error_code& error) { throw asio::system_error(error); }

}  // namespace

// A limit of each read's own is counted from this call, so it has to be asked anew before every
// read.
SteadyTime ReadDeadline::next() const {
  return each_ ? std::chrono::steady_clock::now() + *each_ : at_;
}

std::size_t BodyFrame::announced() const {
  return kind_ == Kind::length ? static_cast<std::size_t>(length_) : 0;
}

std::optional<std::uint64_t> BodyFrame::rest(std::size_t arrived) const {
  if (kind_ == Kind::unannounced) return 0;  // it all came with the head
  if (kind_ != Kind::length) return std::nullopt;
  return length_ > arrived ? length_ - arrived : 0;
}

bool BodyFrame::complete(std::string_view body) {
  switch (kind_) {
    case Kind::length: return body.size() >= length_;
    // A broken structure also ends the reading here; delivered() then gives none for it.
    case Kind::chunked: return chunks_.walk(body) != ChunkWalk::Stop::need_more;
    case Kind::to_end: return false;
    case Kind::unannounced: return true;
  }
  return true;
}

std::size_t BodyFrame::most(std::size_t have) const {
  if (kind_ != Kind::length) return std::numeric_limits<std::size_t>::max();
  // Bytes beyond the announced length stay in the socket: with length 100 and 40 held, the next
  // read may take 60.
  return length_ > have ? static_cast<std::size_t>(length_ - have) : 0;
}

std::optional<std::string> BodyFrame::delivered(std::string body) const {
  if (kind_ == Kind::chunked) return decode_chunked(body);
  // The bytes that came along with the head may already run past the announced length.
  if (kind_ == Kind::length && body.size() > length_) body.resize(static_cast<std::size_t>(length_));
  return body;
}

asio::awaitable<std::size_t> read_within(tcp::socket& socket, std::string& into, std::size_t most,
                                         SteadyTime deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  while (true) {
    auto outcome = co_await (socket.async_wait(tcp::socket::wait_read, kTuple) || timer.async_wait(kTuple));
    if (outcome.index() == 1) fail(asio::error::timed_out);
    if (const auto [error] = std::get<0>(outcome); error) fail(error);
    asio::error_code error;
    const std::size_t ready = socket.available(error);
    // At least one byte is asked for even when none is reported, because an empty read could not
    // reveal the end of the stream. `most` must therefore be 1 or more; 100000 ready bytes with a
    // `most` of 65536 give 65536.
    const std::size_t want = std::clamp<std::size_t>(error ? 1 : ready, 1, most);
    const std::size_t before = into.size();
    into.resize(before + want);
    const std::size_t n = socket.read_some(asio::buffer(into.data() + before, want), error);
    // Drops the part of the buffer the read did not fill, so a failed read leaves `into` as it
    // was.
    into.resize(before + n);
    // The socket was reported readable but had nothing to give; the wait starts again under the
    // same timer.
    if (error == asio::error::would_block || error == asio::error::try_again) continue;
    if (error == asio::error::eof) co_return 0;
    if (error) fail(error);
    co_return n;
  }
}

asio::awaitable<HeadRead> read_head(tcp::socket& socket, std::string& received, std::size_t max_head,
                                    SteadyTime deadline) {
  while (true) {
    // The blank line may have begun in the bytes of the previous read.
    const std::size_t from = received.size() >= 3 ? received.size() - 3 : 0;
    if (co_await read_within(socket, received, kReadBuffer, deadline) == 0) co_return HeadRead{HeadRead::Stop::closed};
    const std::size_t end = received.find("\r\n\r\n", from);
    // Looked for before the cap is judged, since `received` may also hold body bytes that arrived
    // with the head.
    if (end != std::string::npos) co_return HeadRead{HeadRead::Stop::whole, end};
    if (received.size() > max_head) co_return HeadRead{HeadRead::Stop::too_large};
  }
}

asio::awaitable<BodyStop> read_body(tcp::socket& socket, std::string& body, BodyFrame& frame, std::size_t cap,
                                    ReadDeadline deadline, const Cover& cover) {
  while (true) {
    if (frame.complete(body)) co_return BodyStop::whole;
    if (body.size() >= cap) co_return BodyStop::at_cap;
    // Both checks above leave this at 1 or more, as read_within needs. With a cap of 100000 and
    // 70000 bytes held, at most 30000 are read.
    const std::size_t most = std::min({kReadBuffer, cap - body.size(), frame.most(body.size())});
    if (cover && !cover(body.size() + most)) co_return BodyStop::refused;
    if (co_await read_within(socket, body, most, deadline.next()) == 0) co_return BodyStop::ended;
  }
}

asio::awaitable<std::optional<Answer>> exchange_local(std::uint16_t port, std::string request, std::size_t cap,
                                                      std::chrono::nanoseconds limit) {
  // One deadline for the connection, the write and every read. Each step races it on its own:
  // one race inside another (a read's inside a race of the whole exchange) is what Asio's
  // cancellation slots do not survive.
  const auto executor = co_await asio::this_coro::executor;
  const SteadyTime deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer timer(executor, deadline);
  tcp::socket socket(executor);
  auto connected = co_await (socket.async_connect({asio::ip::address_v4::loopback(), port}, kTuple) ||
                             timer.async_wait(kTuple));
  // The outer get picks the connection's side of the race, the inner one its error code.
  if (connected.index() == 1 || std::get<0>(std::get<0>(connected))) co_return std::nullopt;
  // async_write repeats interrupted and partial writes, and fails on a write that takes nothing.
  auto written = co_await (asio::async_write(socket, asio::buffer(request), kTuple) || timer.async_wait(kTuple));
  if (written.index() == 1 || std::get<0>(std::get<0>(written))) co_return std::nullopt;
  Answer answer;
  auto frame = BodyFrame::to_end();
  const Cover any_size;
  try {
    // Without this, read_some could block the thread when a readable socket turns out to be empty,
    // and the deadline would not be seen.
    socket.non_blocking(true);
    co_await read_body(socket, answer.bytes, frame, cap, ReadDeadline::at(deadline), any_size);
  } catch (const asio::system_error& failure) {
    // A passed deadline discards what was read; any other failed read keeps those bytes beside its
    // error.
    if (failure.code() == asio::error::timed_out) co_return std::nullopt;
    answer.error = failure.code();
  }
  co_return answer;
}

}  // namespace base
