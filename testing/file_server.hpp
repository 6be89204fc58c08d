#pragma once
// An HTTP/1.1 peer on 127.0.0.1 that serves one file and honours Range requests, and misbehaves
// on purpose when told: answers a status instead, drops the connection half-way, stalls, ignores
// the range, serves another file of the same size, redirects elsewhere, is slow to answer and
// slow to start the body, or sends a body without end. One request per connection.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "testing/peer.hpp"

namespace bm::test {

struct Behaviour {
  enum class Kind { serve, status, drop_after, stall_after, ignore_range, wrong_file, redirect, endless };
  Kind kind = Kind::serve;
  int status = 200;
  std::size_t bytes = 0;  // drop_after, stall_after: body bytes sent first
  std::chrono::milliseconds stall{0};
  std::string location = {};  // redirect: where to
  // Any kind: waits before the status line, and between the headers and the first body byte.
  std::chrono::milliseconds head_delay{0};
  std::chrono::milliseconds body_delay{0};

  static Behaviour answer(int status) { return {Kind::status, status, 0, {}}; }
  static Behaviour drop_after(std::size_t bytes) { return {Kind::drop_after, 200, bytes, {}}; }
  static Behaviour stall_after(std::size_t bytes, std::chrono::milliseconds stall) {
    return {Kind::stall_after, 200, bytes, stall};
  }
  static Behaviour ignore_range() { return {Kind::ignore_range, 200, 0, {}}; }
  static Behaviour wrong_file() { return {Kind::wrong_file, 200, 0, {}}; }
  static Behaviour redirect(std::string to) { return {Kind::redirect, 302, 0, {}, std::move(to)}; }
  // The file, then more of it, without a length, until the client goes away.
  static Behaviour endless() { return {Kind::endless, 200, 0, {}}; }
  Behaviour slowly(std::chrono::milliseconds head, std::chrono::milliseconds body) const {
    Behaviour slow = *this;
    slow.head_delay = head;
    slow.body_delay = body;
    return slow;
  }
};

class FileServer {
 public:
  explicit FileServer(std::string content);
  ~FileServer();
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;

  std::uint16_t port() const { return listener_.port(); }
  std::string base() const;  // "http://127.0.0.1:PORT"

  // One behaviour per coming request, in order; once they are used up every request is served.
  void script(std::vector<Behaviour> behaviours);
  // The Range header of every request so far ("" when it had none).
  std::vector<std::string> ranges() const;
  std::size_t requests() const;
  std::vector<std::string> paths() const;
  // Body bytes sent so far, over every request.
  std::size_t body_bytes_sent() const;

 private:
  void answer(int fd);
  bool sleep_unless_stopped(std::chrono::milliseconds how_long);
  bool send_body(int fd, std::string_view bytes);

  std::string content_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::deque<Behaviour> script_;
  std::vector<std::string> ranges_;
  std::vector<std::string> paths_;
  std::size_t body_sent_ = 0;
  Listener listener_;  // last: its thread uses the members above
};

}  // namespace bm::test
