/*
 * Runs a speech-to-text server inside the test process and talks to it over plain blocking
 * sockets. Two threads drive one event loop, on which the accept loop and the startup routine run
 * as coroutines, while two thread pools are handed to the server for its work. The client
 * functions run on the caller's thread and build on one another: connect, send, then read against
 * a deadline. Log lines arrive from whichever thread writes them, so a mutex guards their list.
 */
#include "speech/tests/server_support.hpp"

#include <future>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_future.hpp>

#include "testing/eventually.hpp"

namespace speech::testing {

LogLines::LogLines() {
  // The views are copied into strings, since the text behind them need not outlive the call.
  previous_ = set_log_sink([this](LogLevel level, std::string_view target, std::string_view message) {
    const std::lock_guard lock(mutex_);
    lines_.push_back({level, std::string(target), std::string(message)});
  });
}

LogLines::~LogLines() { set_log_sink(std::move(previous_)); }

std::vector<std::string> LogLines::messages() const {
  const std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& line : lines_) out.push_back(line.message);
  return out;
}

bool LogLines::contains(LogLevel level, std::string_view target, const std::string& message) const {
  const std::lock_guard lock(mutex_);
  for (const auto& line : lines_) {
    if (line.level == level && line.target == target && line.message == message) return true;
  }
  return false;
}

ServerHarness::ServerHarness() : work_(io_.get_executor()) {
  // The work guard keeps run() from returning while nothing is queued yet.
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
}

ServerHarness::~ServerHarness() {
  work_.reset();
  // Stopping the loop first lets its threads be joined even with connections open; the pool joins
  // then wait for running jobs, so a transcriber that is still held blocks here.
  io_.stop();
  for (auto& t : threads_) t.join();
  blocking_.join();
  speech_.join();
}

std::uint16_t ServerHarness::start(TranscribeFn transcribe, ServerLimits limits) {
  // Port 0 lets the system choose. The listener is already bound and listening here, so clients
  // can connect before the accept loop first runs.
  asio::ip::tcp::acceptor listener(io_, {asio::ip::address_v4::loopback(), 0});
  const std::uint16_t port = listener.local_endpoint().port();
  auto server = std::make_shared<const SttServer>(SttServer{std::move(transcribe), pools(), limits});
  asio::co_spawn(io_, accept_loop(std::move(listener), std::move(server)), asio::detached);
  return port;
}

ServeOutcome ServerHarness::serve(std::uint16_t port, TranscribeFn transcribe, ServerLimits limits) {
  return asio::co_spawn(io_, serve_local_stt(port, std::move(transcribe), pools(), limits), asio::use_future)
      .get();
}

int connect_loopback(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

Exchange receive(int fd, std::chrono::milliseconds wait) {
  Exchange result;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  char buffer[65536];
  while (true) {
    // One deadline covers all reads: with a wait of 5000 ms, data after 1200 ms leaves 3800 ms for
    // the next poll.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    // A reset counts as closed, just like an orderly end.
    if (n <= 0) {
      result.closed = true;
      break;
    }
    result.received.append(buffer, static_cast<std::size_t>(n));
  }
  return result;
}

Exchange exchange(std::uint16_t port, const std::string& bytes, std::chrono::milliseconds wait) {
  const int fd = connect_loopback(port);
  if (fd < 0) return {};
  send_all(fd, bytes);
  Exchange result = receive(fd, wait);
  close(fd);
  return result;
}

void send_and_reset(std::uint16_t port, const std::string& bytes) {
  const int fd = connect_loopback(port);
  if (fd < 0) return;
  send_all(fd, bytes);
  const linger reset{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(fd);
}

::testing::AssertionResult server_end_gone(int fd) {
  // MSG_NOSIGNAL turns a broken connection into an error instead of a SIGPIPE that would end the
  // test process.
  return bm::test::eventually([fd] { return send(fd, "x", 1, MSG_NOSIGNAL) < 0; }, std::chrono::seconds(10),
                              "a failed send once the server closed");
}

}  // namespace speech::testing
