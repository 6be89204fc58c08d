#include "speech/server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <optional>
#include <string>
#include <variant>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>

#include "base/http.hpp"
#include "base/http_reader.hpp"
#include "speech/log.hpp"

namespace speech {
namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::string_view kAppTarget = "brindlemoorix_desktop_lib::dictation";
constexpr std::string_view kServerTarget = "brindlemoorix_dictation::server";
using base::kReadBuffer;
using base::read_within;
// Descriptors left to the rest of the program (half of them when there are fewer than twice as many).
constexpr std::uint64_t kReservedDescriptors = 256;
constexpr std::string_view kTooManyConnections =
    "the speech-to-text service has too many connections open; try again shortly";
constexpr std::string_view kTooManyUploads =
    "the speech-to-text service holds too many uploads at once; try again shortly";

[[noreturn]] void fail(const asio::error_code& error) { throw asio::system_error(error); }

std::chrono::steady_clock::time_point after(std::chrono::milliseconds limit) {
  return std::chrono::steady_clock::now() + limit;
}

// Bytes that all connections together may hold, taken before they are read.
class ByteBudget {
 public:
  explicit ByteBudget(std::size_t total) : left_(total) {}
  bool take(std::size_t n) {
    std::size_t left = left_.load();
    do {
      if (left < n) return false;
    } while (!left_.compare_exchange_weak(left, left - n));
    return true;
  }
  void give(std::size_t n) { left_.fetch_add(n); }

 private:
  std::atomic<std::size_t> left_;
};

// One connection's share of the budget, given back when the connection ends.
class Held {
 public:
  explicit Held(ByteBudget& budget) : budget_(budget) {}
  ~Held() { budget_.give(held_); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  // Holds at least `total` bytes in all; false when the budget cannot spare them.
  bool cover(std::size_t total) {
    if (total <= held_) return true;
    if (!budget_.take(total - held_)) return false;
    held_ = total;
    return true;
  }
  void give_back() {
    budget_.give(held_);
    held_ = 0;
  }

 private:
  ByteBudget& budget_;
  std::size_t held_ = 0;
};

// Lets `slots` holders through at once; the others wait in the order they asked, holding nothing
// but their place. The bookkeeping runs on a strand, so turns taken and given back never race.
class DecodeQueue {
 public:
  DecodeQueue(const asio::any_io_executor& executor, std::size_t slots)
      : strand_(asio::make_strand(executor)), free_(std::max<std::size_t>(slots, 1)) {}

  asio::awaitable<void> enter() {
    auto turn = wait_turn();  // named: see run_on
    co_await asio::co_spawn(strand_, std::move(turn), asio::use_awaitable);
  }

  // Gives the turn to the first waiter, or back to the free slots; `owner` keeps the queue alive
  // until then.
  void leave(std::shared_ptr<const void> owner) {
    asio::post(strand_, [this, owner = std::move(owner)] {
      if (waiting_.empty()) {
        ++free_;
        return;
      }
      waiting_.front()->cancel();  // ends that waiter's wait: the turn is now its own
      waiting_.pop_front();
    });
  }

 private:
  asio::awaitable<void> wait_turn() {
    if (free_ > 0 && waiting_.empty()) {
      --free_;
      co_return;
    }
    asio::steady_timer turn(strand_, asio::steady_timer::time_point::max());
    waiting_.push_back(&turn);
    co_await turn.async_wait(kTuple);
  }

  asio::strand<asio::any_io_executor> strand_;
  std::size_t free_;
  std::deque<asio::steady_timer*> waiting_;
};

// What the connections of one listener share.
struct Listening {
  Listening(std::shared_ptr<const SttServer> shared, std::uint16_t listening_port, const asio::any_io_executor& executor)
      : server(std::move(shared)),
        port(listening_port),
        loop(executor),
        decoders(executor, server->limits.max_decodes),
        bodies(server->limits.max_held) {}
  std::shared_ptr<const SttServer> server;
  std::uint16_t port;
  asio::any_io_executor loop;  // the connections' own
  DecodeQueue decoders;
  ByteBudget bodies;
  std::atomic<std::size_t> connections{0};
  std::atomic<bool> trim_due{false};
};

// Counts a connection while it is served. When the last one of a burst of uploads ends, the
// allocator is asked to give its free memory back: bodies and decoding state are freed by many
// threads, and glibc keeps what each thread's arena freed unless told otherwise.
class Served {
 public:
  explicit Served(std::shared_ptr<Listening> listening) : listening_(std::move(listening)) { ++listening_->connections; }
  ~Served() {
    if (--listening_->connections == 0 && listening_->trim_due.exchange(false)) {
      // By way of the loop: a stopped runtime tears its connections down with the loop, after
      // the pools are gone, and the loop then drops this instead of running it.
      asio::post(listening_->loop, [server = listening_->server] {
        asio::post(server->pools.blocking, [] { give_back_free_memory(); });
      });
    }
  }
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;

 private:
  static void give_back_free_memory() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
  }
  std::shared_ptr<Listening> listening_;
};

// A decoder turn, given back when the transcription is done.
class Turn {
 public:
  explicit Turn(std::shared_ptr<Listening> listening) : listening_(std::move(listening)) {}
  ~Turn() { listening_->decoders.leave(listening_); }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

 private:
  std::shared_ptr<Listening> listening_;
};

// Runs `job` on `pool`; its failure is answered 500. The job owns what it reads: it may outlive
// this task when the runtime stops first. Class values are named locals throughout: g++ 12
// destroys temporaries of a co_await expression twice.
template <typename Result, typename Job>
asio::awaitable<Result> run_on(asio::thread_pool& pool, Job job) {
  auto work = [job = std::move(job)]() -> asio::awaitable<Result> { co_return job(); };
  try {
    co_return co_await asio::co_spawn(pool, work, asio::use_awaitable);
  } catch (const std::exception& failure) {
    co_return Result(error_response(500, failure.what()));
  }
}

// Routes a whole request. An upload's form is read first, on the blocking pool: a form that is
// refused never waits for a decoder, and a decoder never waits for a form to be read. Then the
// upload waits for a decoder, without a time limit (the read limits are for reading), and is
// transcribed on the speech pool. The rest goes to the blocking pool.
asio::awaitable<Response> answer(std::shared_ptr<Listening> listening, std::shared_ptr<const Request> request) {
  auto server = listening->server;
  if (!is_transcription(request->method, request->path)) {
    auto routing = run_on<Response>(server->pools.blocking, [server, request = std::move(request)] {
      return route(*request, server->transcribe);
    });
    co_return co_await std::move(routing);
  }
  std::shared_ptr<const UploadForm> form;
  {
    // In a scope of its own, so that the body goes with the reading, before the wait.
    auto reading = run_on<base::Result<UploadForm, Response>>(
        server->pools.blocking, [request = std::move(request)] { return read_upload_form(*request); });
    auto read = co_await std::move(reading);
    if (!read) co_return read.error();
    form = std::make_shared<const UploadForm>(std::move(*read));
  }
  co_await listening->decoders.enter();
  const Turn turn(listening);
  listening->trim_due = true;
  auto transcribing = run_on<Response>(server->pools.speech, [server, form = std::move(form)] {
    return transcribe_form(*form, server->transcribe);
  });
  co_return co_await std::move(transcribing);
}

// Reads and drops what the client has already sent beyond what was read, so that closing does
// not reset the connection before the client has read the answer.
void discard_arrived(tcp::socket& connection) {
  std::array<char, 4096> sink{};
  asio::error_code error;
  for (std::size_t dropped = 0; dropped < kReadBuffer && connection.available(error) > 0 && !error;) {
    const std::size_t n = connection.read_some(asio::buffer(sink), error);
    if (error || n == 0) break;
    dropped += n;
  }
}

base::BodyFrame frame_of(const RequestHead& head) {
  if (head.chunked) return base::BodyFrame::chunked();
  if (head.content_length) return base::BodyFrame::length(*head.content_length);
  return base::BodyFrame::unannounced();
}

// The probe of a port someone else holds: does it answer /health like a compatible engine?
asio::awaitable<bool> served_by_engine(std::uint16_t port, std::chrono::milliseconds limit) {
  std::string request =
      fmt::format("GET /health HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", port);
  // A read that fails ends the answer where it stands: what came is judged.
  auto exchanging = base::exchange_local(port, std::move(request), kReadBuffer, limit);
  const auto answer = co_await std::move(exchanging);
  if (!answer) co_return false;
  const auto response = base::parse_response(answer->bytes);
  if (!response || response->status != 200) co_return false;
  const auto body = nlohmann::json::parse(response->body, nullptr, false);
  co_return body.is_object() && body.contains("status") && body["status"] == "ok";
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

std::size_t connection_cap(std::uint64_t open_files) {
  const std::uint64_t reserve = std::min<std::uint64_t>(kReservedDescriptors, open_files / 2);
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(open_files - reserve, 1, ServerLimits{}.max_connections));
}

asio::awaitable<ServeOutcome> serve_local_stt(std::uint16_t port, TranscribeFn transcribe, ServerPools pools,
                                              ServerLimits limits) {
  const auto executor = co_await asio::this_coro::executor;
  tcp::acceptor listener(executor);
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  asio::error_code error = bind_listener(listener, endpoint);
  if (!error) {
    const auto address = listener.local_endpoint(error);
    auto server = std::make_shared<const SttServer>(SttServer{std::move(transcribe), pools, limits});
    asio::co_spawn(executor, accept_loop(std::move(listener), std::move(server)), asio::detached);
    log_info(kAppTarget, "[Dictation] On-device speech-to-text at http://{}:{}/v1",
             address.address().to_string(), address.port());
    co_return ServeOutcome::serving;
  }
  const std::string reason = error.message();
  if (co_await served_by_engine(port, limits.probe_timeout)) {
    log_info(kAppTarget, "[Dictation] 127.0.0.1:{} is served by the console engine (brindlemoorix-stt)", port);
    co_return ServeOutcome::served_by_engine;
  }
  log_warn(kAppTarget,
           "[Dictation] Cannot serve on-device speech-to-text on 127.0.0.1:{}: {} (DICTATION_LOCAL_PORT moves it)",
           port, reason);
  co_return ServeOutcome::unavailable;
}

namespace {

// Writes the whole response within `limit` and ends our side of the stream; throws
// asio::system_error on failure or timeout.
asio::awaitable<void> send_response(tcp::socket& connection, const Response& response,
                                    std::chrono::milliseconds limit) {
  const std::string bytes = response_bytes(response);
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (asio::async_write(connection, asio::buffer(bytes), kTuple) ||
                           timer.async_wait(kTuple));
  if (outcome.index() == 1) fail(asio::error::timed_out);
  if (const auto [error, n] = std::get<0>(outcome); error) fail(error);
  asio::error_code ignored;
  connection.shutdown(tcp::socket::shutdown_send, ignored);
}

// An answer sent before the whole body has arrived. The client may still be sending: closing
// with its bytes unread would reset the connection, and a client that writes all before it
// reads would see the reset instead of the answer. So the rest of the body is read and dropped
// first, for a few seconds at most.
asio::awaitable<void> answer_early(tcp::socket& connection, const Response& response, const ServerLimits& limits,
                                   std::optional<std::uint64_t> rest) {
  co_await send_response(connection, response, limits.read_timeout);
  const auto deadline = after(limits.drain_time);
  std::string dropped;
  try {
    while (!rest || *rest > 0) {
      dropped.clear();
      const auto most = static_cast<std::size_t>(std::min<std::uint64_t>(kReadBuffer, rest.value_or(kReadBuffer)));
      if (co_await read_within(connection, dropped, most, deadline) == 0) break;
      if (rest) *rest -= dropped.size();
    }
  } catch (const asio::system_error&) {
    // Out of time, or the client went away: the connection ends here either way.
  }
  discard_arrived(connection);
}

asio::awaitable<void> refuse(tcp::socket connection, Response refusal, std::chrono::milliseconds limit) {
  try {
    co_await write_response(connection, refusal, limit);
  } catch (const std::exception& failure) {
    log_debug(kServerTarget, "[Dictation] local STT connection: {}", failure.what());
  }
}

asio::awaitable<void> handle_connection(tcp::socket connection, std::shared_ptr<Listening> listening,
                                        std::unique_ptr<Served> served);

}  // namespace

asio::awaitable<void> accept_loop(tcp::acceptor listener, std::shared_ptr<const SttServer> server) {
  const auto executor = co_await asio::this_coro::executor;
  asio::error_code ignored;
  const std::uint16_t port = listener.local_endpoint(ignored).port();
  const auto listening = std::make_shared<Listening>(server, port, executor);
  // Out of descriptors, every try fails the same way until some are given back: the first
  // failure of such a run is logged, not each try.
  bool out_of_descriptors = false;
  while (true) {
    auto [error, connection] = co_await listener.async_accept(kTuple);
    if (error == asio::error::operation_aborted || !listener.is_open()) co_return;
    if (error) {
      const bool descriptors = error == asio::error::no_descriptors ||
                               error == asio::error_code(ENFILE, asio::error::get_system_category());
      if (!descriptors || !out_of_descriptors) {
        log_warn(kServerTarget, "[Dictation] local STT accept failed: {}", error.message());
      }
      out_of_descriptors = descriptors;
      asio::steady_timer pause(executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(kTuple);
      continue;
    }
    out_of_descriptors = false;
    if (listening->connections.load() >= server->limits.max_connections) {
      asio::co_spawn(executor, refuse(std::move(connection), error_response(503, kTooManyConnections),
                                      server->limits.read_timeout), asio::detached);
      continue;
    }
    // Counted here, before the next accept, so that a quick run of accepts cannot pass the limit.
    auto served = std::make_unique<Served>(listening);
    asio::co_spawn(executor, handle_connection(std::move(connection), listening, std::move(served)), asio::detached);
  }
}

namespace {

// Reads one request, answers it and closes the connection.
// `served` counts the connection until this task ends.
asio::awaitable<void> handle_connection(tcp::socket connection, std::shared_ptr<Listening> listening,
                                        [[maybe_unused]] std::unique_ptr<Served> served) {
  const SttServer& server = *listening->server;
  const ServerLimits& limits = server.limits;
  Held held(listening->bodies);
  try {
    connection.non_blocking(true);
    std::string received;
    const auto head_read = co_await base::read_head(connection, received, limits.max_head, after(limits.read_timeout));
    if (head_read.stop == base::HeadRead::Stop::closed) co_return;
    if (head_read.stop == base::HeadRead::Stop::too_large) {
      const Response refusal = error_response(431, "headers too large");
      co_await write_response(connection, refusal, limits.read_timeout);
      co_return;
    }
    const std::size_t head_end = head_read.end;
    const RequestHead head = parse_request_head(std::string_view(received).substr(0, head_end));
    base::BodyFrame frame = frame_of(head);
    const std::size_t arrived = received.size() - head_end - 4;
    if (auto refusal = browser_refusal(head, listening->port)) {
      co_await answer_early(connection, *refusal, limits, frame.rest(arrived));
      co_return;
    }
    if (head.content_length && *head.content_length > limits.max_body) {
      const Response refusal = error_response(413, "request too large");
      co_await answer_early(connection, refusal, limits, frame.rest(arrived));
      co_return;
    }
    // A body of announced length is covered whole before any of it is read.
    const Response busy = error_response(503, kTooManyUploads);
    if (!held.cover(std::max(frame.announced(), arrived))) {
      co_await answer_early(connection, busy, limits, frame.rest(arrived));
      co_return;
    }
    auto request = std::make_shared<Request>(
        Request{head.method, head.path, head.content_type, received.substr(head_end + 4)});
    received = std::string();
    std::string& body = request->body;
    if (frame.announced() > body.size()) body.reserve(frame.announced());
    const base::Cover cover = [&held](std::size_t total) { return held.cover(total); };
    const auto read =
        co_await base::read_body(connection, body, frame, limits.max_body, base::ReadDeadline::each(limits.read_timeout), cover);
    if (read == base::BodyStop::refused) {
      const auto rest = frame.rest(body.size());
      // What was read goes, and its share comes back, before the rest is waited for.
      body = std::string();
      held.give_back();
      co_await answer_early(connection, busy, limits, rest);
      co_return;
    }
    // Broken chunks are taken as an empty body.
    body = frame.delivered(std::move(body)).value_or(std::string());

    auto answering = answer(listening, std::move(request));
    const Response response = co_await std::move(answering);
    // The body is gone with the answer; its share comes back before the client can read that
    // answer, so that an upload sent right after it never finds the budget still taken.
    held.give_back();
    co_await write_response(connection, response, limits.read_timeout);
  } catch (const std::exception& failure) {
    log_debug(kServerTarget, "[Dictation] local STT connection: {}", failure.what());
  }
}

}  // namespace

asio::awaitable<void> write_response(tcp::socket& connection, const Response& response,
                                     std::chrono::milliseconds limit) {
  co_await send_response(connection, response, limit);
  discard_arrived(connection);
}

}  // namespace speech
