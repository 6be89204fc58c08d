#pragma once
// A running speech-to-text server for tests: its own event loop, blocking pool and speech pool, a
// listener on an ephemeral port of 127.0.0.1, the library's log lines collected, and a plain
// socket client.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "speech/log.hpp"
#include "speech/server.hpp"
#include "testing/peer.hpp"

namespace speech::testing {

// Collects the library's log lines while it lives.
class LogLines {
 public:
  LogLines();
  ~LogLines();
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;
  std::vector<std::string> messages() const;
  // Whether a line with exactly this level, target and message was written.
  bool contains(LogLevel level, std::string_view target, const std::string& message) const;

 private:
  struct Line {
    LogLevel level;
    std::string target;
    std::string message;
  };
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
  LogSink previous_;
};

class ServerHarness {
 public:
  ServerHarness();
  ~ServerHarness();
  ServerHarness(const ServerHarness&) = delete;
  ServerHarness& operator=(const ServerHarness&) = delete;

  // Starts the accept loop on an ephemeral port with `transcribe`.
  std::uint16_t start(TranscribeFn transcribe, ServerLimits limits = {});
  // Runs serve_local_stt to its end.
  ServeOutcome serve(std::uint16_t port, TranscribeFn transcribe, ServerLimits limits = {});

  asio::io_context& io() { return io_; }
  asio::thread_pool& blocking() { return blocking_; }
  ServerPools pools() { return {blocking_, speech_}; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool blocking_{8};
  asio::thread_pool speech_{8};
  std::vector<std::thread> threads_;
};

// What a plain client saw: the bytes until the server closed, and whether it did close.
struct Exchange {
  std::string received;
  bool closed = false;
};

// A blocking TCP connection to 127.0.0.1:port, or -1.
int connect_loopback(std::uint16_t port);
// Sends all of `bytes` on `fd` (as far as the peer takes them).
using bm::test::send_all;

// Reads `fd` until the server closes or `wait` passes.
Exchange receive(int fd, std::chrono::milliseconds wait);

// Connects to 127.0.0.1:port, sends `bytes` (nothing when empty), keeps its side open, and
// reads until the server closes or `wait` passes.
Exchange exchange(std::uint16_t port, const std::string& bytes, std::chrono::milliseconds wait);

// Connects, sends `bytes`, then resets the connection (SO_LINGER 0) instead of closing it.
void send_and_reset(std::uint16_t port, const std::string& bytes);

// The server's end of a connection whose answer was read is gone within a few seconds: once it
// is, a byte sent is answered with a reset and the next send fails.
::testing::AssertionResult server_end_gone(int fd);

}  // namespace speech::testing
