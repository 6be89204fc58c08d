// The server within an open-files limit, run as a program of its own with a lowered limit: a
// flood of connections never takes the descriptors the rest of the program needs, and a lack of
// descriptors is waited out and logged once.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "speech/server.hpp"
#include "speech/tests/server_support.hpp"
#include "testing/eventually.hpp"

extern char** environ;

namespace speech {
namespace {

using namespace std::chrono_literals;
constexpr std::string_view kOutOfDescriptors = "log warn [Dictation] local STT accept failed: Too many open files";

// The server child (server_child.cpp): its output lines as they come, and its commands.
class ServerChild {
 public:
  explicit ServerChild(unsigned open_files) {
    // A child that died must fail the test, not end it on a write to its input.
    std::signal(SIGPIPE, SIG_IGN);
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string limit = std::to_string(open_files);
    char* argv[] = {const_cast<char*>(BM_SERVER_CHILD), const_cast<char*>(limit.c_str()), nullptr};
    if (posix_spawn(&pid_, BM_SERVER_CHILD, &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });
  }

  ~ServerChild() {
    if (input_ >= 0) ::close(input_);  // the child ends at the end of its input
    if (pid_ > 0) {
      int status = 0;
      if (!bm::test::eventually([&] { return ::waitpid(pid_, &status, WNOHANG) != 0; }, 5s,
                                "the server's end after its input")) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
    if (reader_.joinable()) reader_.join();
  }

  ServerChild(const ServerChild&) = delete;
  ServerChild& operator=(const ServerChild&) = delete;

  void command(const std::string& line) {
    const std::string bytes = line + "\n";
    [[maybe_unused]] const ssize_t n = ::write(input_, bytes.data(), bytes.size());
  }

  // The first line beginning with `prefix` that comes after the `skip` lines already seen.
  std::optional<std::string> next_line_starting(std::string_view prefix, std::size_t skip) {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    changed_.wait_for(lock, bm::test::scaled(10s), [&] {
      for (std::size_t i = skip; i < lines_.size() && !found; ++i) {
        if (lines_[i].starts_with(prefix)) found = lines_[i];
      }
      return found.has_value() || ended_;
    });
    return found;
  }

  std::size_t line_count() const {
    const std::lock_guard lock(mutex_);
    return lines_.size();
  }

  std::size_t count(std::string_view line) const {
    const std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line));
  }

  std::uint16_t port() {
    const auto line = next_line_starting("port ", 0);
    return line ? static_cast<std::uint16_t>(std::stoi(line->substr(5))) : 0;
  }

 private:
  void read_lines(int fd) {
    std::string pending;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
      pending.append(buffer, static_cast<std::size_t>(n));
      const std::lock_guard lock(mutex_);
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
        lines_.push_back(pending.substr(0, end));
      }
      changed_.notify_all();
    }
    ::close(fd);
    const std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  pid_t pid_ = -1;
  int input_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool ended_ = false;
};

// A connection to 127.0.0.1:port made within a second, or -1: a server that does not accept
// leaves later connections waiting for room in its backlog.
int connect_within(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  pollfd p{fd, POLLOUT, 0};
  int error = 0;
  socklen_t size = sizeof error;
  if (::poll(&p, 1, 1000) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
    ::close(fd);
    return -1;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// How many of `fds` were answered with a response that begins with `start` and closed, waiting
// a few seconds at most for `expected` of them.
std::size_t answered_with(const std::vector<int>& fds, std::string_view start, std::size_t expected) {
  std::vector<std::string> received(fds.size());
  std::vector<bool> closed(fds.size(), false);
  std::size_t count = 0;
  const auto deadline = std::chrono::steady_clock::now() + bm::test::scaled(10s);
  char buffer[4096];
  while (count < expected && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> watched;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (closed[i]) continue;
      watched.push_back({fds[i], POLLIN, 0});
      which.push_back(i);
    }
    if (::poll(watched.data(), watched.size(), 100) <= 0) continue;
    for (std::size_t k = 0; k < watched.size(); ++k) {
      if (watched[k].revents == 0) continue;
      const std::size_t i = which[k];
      const ssize_t n = ::recv(fds[i], buffer, sizeof buffer, 0);
      if (n > 0) {
        received[i].append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      closed[i] = true;
      if (received[i].starts_with(start)) ++count;
    }
  }
  return count;
}

std::string health(std::uint16_t port) {
  return fmt::format("GET /health HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port);
}

// The test's own connections need descriptors too.
void raise_own_limit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// 300 connections of 8 bytes each against a server that may hold 200 descriptors: those beyond
// its cap are answered 503 at once, /health is answered throughout, and the process still has
// descriptors for the rest of its work.
TEST(SttServerDescriptors, AFloodOfConnectionsLeavesTheRestOfTheProgramItsDescriptors) {
  raise_own_limit();
  constexpr unsigned kLimit = 200;
  constexpr std::size_t kFlood = 300;
  ServerChild child(kLimit);
  const auto port = child.port();
  ASSERT_NE(port, 0);
  EXPECT_TRUE(testing::exchange(port, health(port), 5s).received.starts_with("HTTP/1.1 200 OK\r\n"));

  std::vector<int> flood;
  for (std::size_t i = 0; i < kFlood; ++i) {
    const int fd = connect_within(port);
    if (fd < 0) break;
    testing::send_all(fd, "GET / HT");
    flood.push_back(fd);
  }
  EXPECT_EQ(flood.size(), kFlood) << "the server stopped accepting";
  // Those beyond the cap are answered and closed; the others wait for the rest of their heads.
  const std::size_t beyond = kFlood - connection_cap(kLimit);
  EXPECT_EQ(answered_with(flood, "HTTP/1.1 503 Service Unavailable\r\n", beyond), beyond);

  const auto during = testing::exchange(port, health(port), 5s);
  EXPECT_TRUE(during.received.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << during.received;
  const std::size_t before = child.line_count();
  child.command("open 50");
  EXPECT_EQ(child.next_line_starting("opened ", before), "opened 50");
  EXPECT_EQ(child.count(kOutOfDescriptors), 0u);

  for (const int fd : flood) ::close(fd);
  EXPECT_TRUE(bm::test::eventually(
      [&] { return testing::exchange(port, health(port), 5s).received.starts_with("HTTP/1.1 200 OK\r\n"); }, 10s,
      "an answer once the descriptors are back"));
}

// When the process has no descriptor left for a connection, the server waits and accepts again
// later; the failure is logged once for each time it runs out, not once for each try.
TEST(SttServerDescriptors, RunningOutOfDescriptorsIsWaitedOutAndLoggedOncePerEpisode) {
  ServerChild child(200);
  const auto port = child.port();
  ASSERT_NE(port, 0);
  for (const std::size_t episode : {1u, 2u}) {
    SCOPED_TRACE(episode);
    const std::size_t before = child.line_count();
    child.command("hold");
    ASSERT_TRUE(child.next_line_starting("held ", before));
    std::vector<int> waiting;
    for (int i = 0; i < 3; ++i) {
      const int fd = connect_within(port);
      ASSERT_GE(fd, 0);
      testing::send_all(fd, health(port));
      waiting.push_back(fd);
    }
    EXPECT_TRUE(child.next_line_starting(std::string(kOutOfDescriptors), before));
    std::this_thread::sleep_for(1s);  // many tries, one line
    EXPECT_EQ(child.count(kOutOfDescriptors), episode);
    child.command("free");
    for (const int fd : waiting) {
      EXPECT_TRUE(testing::receive(fd, 5s).received.starts_with("HTTP/1.1 200 OK\r\n"));
      // Its descriptor is free again before the next run out of them begins.
      EXPECT_TRUE(testing::server_end_gone(fd));
      ::close(fd);
    }
  }
}

}  // namespace
}  // namespace speech
