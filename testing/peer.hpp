#pragma once
// What the fake HTTP peers of the tests share: a listener on 127.0.0.1 that answers one
// connection at a time on a thread of its own, and the few socket steps of an HTTP exchange.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace bm::test {

// Sends all of `bytes`; false once the other side stopped reading.
bool send_all(int fd, std::string_view bytes);

// One request exactly as it arrived: the head, and the body when the head gives a
// Content-Length; whatever came when the client stopped sending first.
std::string read_request(int fd);

// The value of header `name` (any case) in a request head; "" when it has none.
std::string header_value(std::string_view head, std::string_view name);

// A port on 127.0.0.1 where nothing listens: bound for a moment, then released.
std::uint16_t refused_port();

// Listens on 127.0.0.1 (`port` 0 takes any free port) and hands each connection, one at a time,
// to `answer` on its own thread. `answer` returns whether the connection is closed now; one it
// keeps stays open until the listener stops. Owners whose `answer` uses their members call stop()
// first in their destructor.
class Listener {
 public:
  using Answer = std::function<bool(int fd)>;

  explicit Listener(Answer answer, std::uint16_t port = 0);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  std::uint16_t port() const { return port_; }
  // No connection is answered once it returns; the kept ones are closed. Idempotent.
  void stop();

 private:
  void run();

  Answer answer_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::vector<int> kept_;  // touched by the listener's thread only until it is joined
  std::thread thread_;
};

}  // namespace bm::test
