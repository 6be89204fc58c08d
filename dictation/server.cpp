/*
 * Serves one HTTP request per connection on the loopback address and runs the transcription on a
 * separate thread pool. serve_local_stt binds the port and starts accept_loop, or probes whoever
 * answers there; accept_loop starts one handle_connection task per socket, which reads head and
 * body, passes the request to route on the pool and sends the answer with write_response. The
 * connections share one const SttServer, kept alive by shared_ptr. Reads and writes of a
 * connection race against a timer, and their failures travel as exceptions to the catch at the end
 * of handle_connection.
 */
#include "dictation/server.hpp"

#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>

#include "dictation/http.hpp"
#include "dictation/log.hpp"

namespace dictation {
namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
// Makes an operation finish with its error as a value instead of an exception. The || operator
// waits for the first success, so a read that threw would leave the race running until the timer
// ended it.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::string_view kAppTarget = "brindlemoorix_desktop_lib::dictation";
constexpr std::string_view kServerTarget = "brindlemoorix_dictation::server";
constexpr std::size_t kReadBuffer = 65536;

[[noreturn]] void fail(const asio::error_code& error) { throw asio::system_error(error); }

// One read of at most `buffer.size()` bytes within `limit`; 0 at the end of the stream.
asio::awaitable<std::size_t> read_some_within(tcp::socket& socket, std::vector<char>& buffer,
                                              std::chrono::milliseconds limit) {
  // Each call starts a new timer, so the limit counts per read, not per request. The || cancels
  // the loser and waits for it to end, so the read no longer uses the buffer after the co_await.
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (socket.async_read_some(asio::buffer(buffer), kTuple) ||
                           timer.async_wait(kTuple));
  if (outcome.index() == 1) fail(asio::error::timed_out);
  const auto [error, n] = std::get<0>(outcome);
  if (error == asio::error::eof) co_return 0;
  if (error) fail(error);
  co_return n;
}

// Whether a chunked body has arrived whole: its last chunk, searched from a few bytes before
// what the latest read added so that a terminator split between reads is found.
bool chunked_complete(std::string_view body, std::size_t searched_up_to) {
  if (body.starts_with("0\r\n\r\n")) return true;
  // The terminator has 7 bytes, so at most 6 of them were there before the latest read: with 100
  // bytes searched, the search starts at 94.
  const std::size_t from = searched_up_to >= 6 ? searched_up_to - 6 : 0;
  return body.find("\r\n0\r\n\r\n", from) != std::string_view::npos;
}

// Chunked framing takes precedence over a stated length; with neither, there is no body to wait
// for.
bool body_complete(const RequestHead& head, std::string_view body, std::size_t searched_up_to) {
  if (head.chunked) return chunked_complete(body, searched_up_to);
  if (head.content_length) return body.size() >= *head.content_length;
  return true;
}

// The probe of a port someone else holds: does it answer /health like a compatible engine?
asio::awaitable<bool> served_by_engine(std::uint16_t port, std::chrono::milliseconds limit) {
  const auto executor = co_await asio::this_coro::executor;
  auto probe = [port, executor]() -> asio::awaitable<std::string> {
    tcp::socket socket(executor);
    co_await socket.async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
    const std::string request = fmt::format(
        "GET /health HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", port);
    co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
    std::string answer;
    std::vector<char> buffer(kReadBuffer);
    while (answer.size() < kReadBuffer) {
      const auto [error, n] = co_await socket.async_read_some(
          asio::buffer(buffer.data(), kReadBuffer - answer.size()), kTuple);
      answer.append(buffer.data(), n);
      if (error) break;
    }
    co_return answer;
  };
  asio::steady_timer timer(executor, limit);
  try {
    // A refused connection makes probe() throw, which is no success for ||, so the timer then
    // decides and the result is false.
    auto outcome = co_await (probe() || timer.async_wait(kTuple));
    if (outcome.index() == 1) co_return false;
    const auto response = parse_response(std::get<0>(outcome));
    if (!response || response->status != 200) co_return false;
    const auto body = nlohmann::json::parse(response->body, nullptr, false);
    // The order matters: a failed parse yields a discarded value that is no object, and [] on a
    // const object needs the key to exist.
    co_return body.is_object() && body.contains("status") && body["status"] == "ok";
  } catch (const std::exception&) {
    co_return false;
  }
}

asio::error_code bind_listener(tcp::acceptor& listener, const tcp::endpoint& endpoint) {
  asio::error_code error;
  listener.open(endpoint.protocol(), error);
  if (!error) listener.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) listener.bind(endpoint, error);
  if (!error) listener.listen(128, error);
  return error;
}

}  // namespace

asio::awaitable<ServeOutcome> serve_local_stt(std::uint16_t port, TranscribeFn transcribe,
                                              asio::thread_pool& blocking, ServerLimits limits) {
  const auto executor = co_await asio::this_coro::executor;
  tcp::acceptor listener(executor);
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  asio::error_code error = bind_listener(listener, endpoint);
  if (!error) {
    // Read before the listener is moved away; for port 0 this is the port the system chose.
    const auto address = listener.local_endpoint(error);
    // SttServer holds the pool by reference, so the pool must outlive every connection task.
    auto server = std::make_shared<const SttServer>(SttServer{std::move(transcribe), blocking, limits});
    asio::co_spawn(executor, accept_loop(std::move(listener), std::move(server)), asio::detached);
    log_info(kAppTarget, "[Dictation] On-device speech-to-text at http://{}:{}/v1",
             address.address().to_string(), address.port());
    co_return ServeOutcome::serving;
  }
  const std::string reason = error.message();
  // Any failure of bind_listener leads here, not just a port in use; the probe decides between the
  // two remaining outcomes.
  if (co_await served_by_engine(port, limits.probe_timeout)) {
    log_info(kAppTarget, "[Dictation] 127.0.0.1:{} is served by the console engine (brindlemoorix-stt)", port);
    co_return ServeOutcome::served_by_engine;
  }
  log_warn(kAppTarget,
           "[Dictation] Cannot serve on-device speech-to-text on 127.0.0.1:{}: {} (DICTATION_LOCAL_PORT moves it)",
           port, reason);
  co_return ServeOutcome::unavailable;
}

asio::awaitable<void> accept_loop(tcp::acceptor listener, std::shared_ptr<const SttServer> server) {
  const auto executor = co_await asio::this_coro::executor;
  while (true) {
    auto [error, connection] = co_await listener.async_accept(kTuple);
    if (error == asio::error::operation_aborted || !listener.is_open()) co_return;
    if (error) {
      log_warn(kServerTarget, "[Dictation] local STT accept failed: {}", error.message());
      // The pause keeps a lasting error, such as a lack of file descriptors, from turning the loop
      // into a busy spin.
      asio::steady_timer pause(executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(kTuple);
      continue;
    }
    asio::co_spawn(executor, handle_connection(std::move(connection), server), asio::detached);
  }
}

asio::awaitable<void> handle_connection(tcp::socket connection, std::shared_ptr<const SttServer> server) {
  const ServerLimits& limits = server->limits;
  try {
    std::vector<char> buffer(kReadBuffer);
    std::string received;
    std::size_t head_end = std::string::npos;
    while (head_end == std::string::npos) {
      const std::size_t n = co_await read_some_within(connection, buffer, limits.read_timeout);
      if (n == 0) co_return;
      // The end mark has 4 bytes, so up to 3 of them may have come with earlier reads. Taken
      // before the append: with 100 bytes held, the search starts at 97.
      const std::size_t from = received.size() >= 3 ? received.size() - 3 : 0;
      received.append(buffer.data(), n);
      head_end = received.find("\r\n\r\n", from);
      if (head_end == std::string::npos && received.size() > limits.max_head) {
        const Response refusal = error_response(431, "headers too large");
        co_await write_response(connection, refusal, limits.read_timeout);
        co_return;
      }
    }
    const RequestHead head = parse_request_head(std::string_view(received).substr(0, head_end));
    // A declared length is refused before any more is read; without one, the loop below stops
    // reading once the raw body passes max_body.
    if (head.content_length && *head.content_length > limits.max_body) {
      const Response refusal = error_response(413, "request too large");
      co_await write_response(connection, refusal, limits.read_timeout);
      co_return;
    }
    auto request = std::make_shared<Request>(
        Request{head.method, head.path, head.content_type, received.substr(head_end + 4)});
    received = std::string();
    std::string& body = request->body;
    std::size_t searched_up_to = 0;
    while (!body_complete(head, body, searched_up_to) && body.size() <= limits.max_body) {
      const std::size_t n = co_await read_some_within(connection, buffer, limits.read_timeout);
      // A peer that stops sending early ends the loop but is still answered, from what has
      // arrived.
      if (n == 0) break;
      // Set before the append, so the next check looks only at the new bytes and the few before
      // them.
      searched_up_to = body.size();
      body.append(buffer.data(), n);
    }
    if (head.chunked) {
      body = decode_chunked(body).value_or(std::string());
    } else if (head.content_length && body.size() > *head.content_length) {
      body.resize(static_cast<std::size_t>(*head.content_length));
    }

    // The work owns what it reads: it may outlive this task when the runtime stops first. It is
    // a named local because g++ 12 destroys temporaries of a co_await expression twice.
    auto work = [server, request = std::shared_ptr<const Request>(request)]() -> asio::awaitable<Response> {
      co_return route(*request, server->transcribe);
    };
    Response response;
    try {
      // The pool does the work while this task is suspended, so other connections go on. An
      // exception from route is rethrown here and becomes a 500; without the inner try the client
      // would get no answer.
      response = co_await asio::co_spawn(server->blocking, work, asio::use_awaitable);
    } catch (const std::exception& failure) {
      response = error_response(500, failure.what());
    }
    co_await write_response(connection, response, limits.read_timeout);
  } catch (const std::exception& failure) {
    log_debug(kServerTarget, "[Dictation] local STT connection: {}", failure.what());
  }
}

asio::awaitable<void> write_response(tcp::socket& connection, const Response& response,
                                     std::chrono::milliseconds limit) {
  const std::string bytes = response_bytes(response);
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (asio::async_write(connection, asio::buffer(bytes), kTuple) ||
                           timer.async_wait(kTuple));
  if (outcome.index() == 1) fail(asio::error::timed_out);
  if (const auto [error, n] = std::get<0>(outcome); error) fail(error);
  // The response has been handed over, so an error here, such as a peer already gone, changes
  // nothing. The socket itself closes when handle_connection ends.
  asio::error_code ignored;
  connection.shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace dictation
