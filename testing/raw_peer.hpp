#pragma once
// A local peer on a raw socket for the HTTP clients' tests: it takes one connection at a time on
// 127.0.0.1, records the request's bytes exactly as they arrived (head and Content-Length body),
// then sends the scripted reply and closes, resets, or keeps the connection open.
#include <sys/socket.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "testing/peer.hpp"

namespace bm::test {

class RawPeer {
 public:
  enum class After { close, reset, keep_open };

  // `port` 0 takes any free port.
  explicit RawPeer(std::string reply, After after = After::close, std::uint16_t port = 0)
      : reply_(std::move(reply)), after_(after), listener_([this](int fd) { return answer(fd); }, port) {}
  ~RawPeer() { listener_.stop(); }

  std::uint16_t port() const { return listener_.port(); }

  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  bool answer(int fd) {
    std::string request = read_request(fd);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(request));
    }
    send_all(fd, reply_);  // a client that stopped reading gets the rest no more
    if (after_ == After::reset) {
      const linger abort{1, 0};  // the close sends a reset
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    return after_ != After::keep_open;
  }

  const std::string reply_;
  const After after_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  Listener listener_;  // last: its thread uses the members above
};

}  // namespace bm::test
