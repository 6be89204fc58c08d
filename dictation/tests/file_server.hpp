#pragma once
// An HTTP/1.1 peer on 127.0.0.1 that serves one file and honours Range requests, and misbehaves
// on purpose when told: answers a status instead, drops the connection half-way, stalls, ignores
// the range, serves another file of the same size, or redirects elsewhere. One request per connection.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace dictation::testing {

struct Behaviour {
  enum class Kind { serve, status, drop_after, stall_after, ignore_range, wrong_file, redirect };
  Kind kind = Kind::serve;
  int status = 200;
  std::size_t bytes = 0;  // drop_after, stall_after: body bytes sent first
  std::chrono::milliseconds stall{0};
  std::string location = {};  // redirect: where to

  static Behaviour answer(int status) { return {Kind::status, status, 0, {}}; }
  static Behaviour drop_after(std::size_t bytes) { return {Kind::drop_after, 200, bytes, {}}; }
  static Behaviour stall_after(std::size_t bytes, std::chrono::milliseconds stall) {
    return {Kind::stall_after, 200, bytes, stall};
  }
  static Behaviour ignore_range() { return {Kind::ignore_range, 200, 0, {}}; }
  static Behaviour wrong_file() { return {Kind::wrong_file, 200, 0, {}}; }
  static Behaviour redirect(std::string to) { return {Kind::redirect, 302, 0, {}, std::move(to)}; }
};

class FileServer {
 public:
  explicit FileServer(std::string content);
  ~FileServer();
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base() const;  // "http://127.0.0.1:PORT"

  // One behaviour per coming request, in order; once they are used up every request is served.
  void script(std::vector<Behaviour> behaviours);
  // The Range header of every request so far ("" when it had none).
  std::vector<std::string> ranges() const;
  std::size_t requests() const;
  std::vector<std::string> paths() const;

 private:
  void run();
  void answer(int fd);
  bool sleep_unless_stopped(std::chrono::milliseconds how_long);

  std::string content_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::deque<Behaviour> script_;
  std::vector<std::string> ranges_;
  std::vector<std::string> paths_;
  std::thread thread_;
};

}  // namespace dictation::testing
