// server-child LIMIT: serves the speech-to-text API on an ephemeral port of 127.0.0.1 with an
// open-files limit of LIMIT and the connection cap that limit gives. Prints "port N", then every
// log line of the server as "log LEVEL MESSAGE". Reads commands, one a line: "hold" takes every
// descriptor left, as the rest of a program might, and prints "held N"; "free" gives them back
// and prints "freed"; "open N" opens N descriptors, prints "opened K" with how many it got and
// closes them again. Ends at the end of its input.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "speech/log.hpp"
#include "speech/tests/server_support.hpp"

namespace {

std::mutex output;

void say(const std::string& line) {
  const std::lock_guard lock(output);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::vector<int> open_descriptors(std::size_t most) {
  std::vector<int> fds;
  while (fds.size() < most) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    fds.push_back(fd);
  }
  return fds;
}

void close_all(std::vector<int>& fds) {
  for (const int fd : fds) ::close(fd);
  fds.clear();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OPEN_FILES_LIMIT\n", argv[0]);
    return 2;
  }
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = std::strtoull(argv[1], nullptr, 10);
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    std::perror("setrlimit");
    return 1;
  }
  speech::set_log_sink([](speech::LogLevel level, std::string_view, std::string_view message) {
    const char* name = level == speech::LogLevel::error  ? "error"
                       : level == speech::LogLevel::warn ? "warn"
                       : level == speech::LogLevel::info ? "info"
                                                            : "debug";
    say(std::string("log ") + name + " " + std::string(message));
  });
  speech::testing::ServerHarness harness;
  speech::ServerLimits limits;
  limits.max_connections = speech::connection_cap(limit.rlim_cur);
  const auto port = harness.start(
      [](std::span<const float>, const std::optional<std::string>&) { return base::Result<std::string>(std::string("ok")); },
      limits);
  // Once before any "hold": the first virtual call of a kind is checked, in a build with the
  // undefined-behaviour sanitizer, through a pipe, which a process out of descriptors cannot
  // open. Serving once and naming an error once make those checks while descriptors are there.
  const auto served = speech::testing::exchange(
      port, "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n", std::chrono::seconds(10));
  if (!served.received.starts_with("HTTP/1.1 200")) return 1;
  [[maybe_unused]] const std::string named = asio::error_code(EMFILE, asio::error::get_system_category()).message();
  say("port " + std::to_string(port));
  std::vector<int> held;
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "hold") {
      held = open_descriptors(limit.rlim_cur);
      say("held " + std::to_string(held.size()));
    } else if (line == "free") {
      close_all(held);
      say("freed");
    } else if (line.starts_with("open ")) {
      auto fds = open_descriptors(std::strtoull(line.c_str() + 5, nullptr, 10));
      say("opened " + std::to_string(fds.size()));
      close_all(fds);
    }
  }
  close_all(held);
  return 0;
}
