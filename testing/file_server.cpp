/*
 * Requests are handled one at a time on the listener's thread: each is read, logged together with
 * its range and path, paired with the next scripted behaviour and turned into a reply. The mutex
 * guards the script, the logs, the byte count and the stop flag, so a test may set or read them
 * while a reply is under way. Body bytes go through a counting send; heads and scripted error
 * replies do not.
 */
#include "testing/file_server.hpp"

#include <fmt/format.h>

namespace bm::test {

FileServer::FileServer(std::string content)
    : content_(std::move(content)), listener_([this](int fd) {
        answer(fd);
        return true;
      }) {}

FileServer::~FileServer() {
  {
    // Set under the mutex, so a sleeper that has just checked the flag cannot miss the wake-up.
    // The wake must precede stop(), which joins the thread that may be sleeping.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();  // ends a stall or a delay at once
  listener_.stop();
}

std::string FileServer::base() const { return fmt::format("http://127.0.0.1:{}", port()); }

// Replaces whatever was left of an earlier script.
void FileServer::script(std::vector<Behaviour> behaviours) {
  std::lock_guard lock(mutex_);
  script_.assign(behaviours.begin(), behaviours.end());
}

std::vector<std::string> FileServer::ranges() const {
  std::lock_guard lock(mutex_);
  return ranges_;
}

std::size_t FileServer::requests() const {
  std::lock_guard lock(mutex_);
  return ranges_.size();
}

std::vector<std::string> FileServer::paths() const {
  std::lock_guard lock(mutex_);
  return paths_;
}

std::size_t FileServer::body_bytes_sent() const {
  std::lock_guard lock(mutex_);
  return body_sent_;
}

bool FileServer::send_body(int fd, std::string_view bytes) {
  // Counted before the send: whoever reads the count after the client saw a byte sees it too.
  {
    std::lock_guard lock(mutex_);
    body_sent_ += bytes.size();
  }
  return send_all(fd, bytes);
}

// True when the full time passed, false as soon as the server is stopping, even if that was before
// the call.
bool FileServer::sleep_unless_stopped(std::chrono::milliseconds how_long) {
  std::unique_lock lock(mutex_);
  return !wake_.wait_for(lock, how_long, [this] { return stopping_; });
}

void FileServer::answer(int fd) {
  const std::string head = read_request(fd);
  // A client that left before ending its head is not logged and uses up no behaviour.
  if (head.find("\r\n\r\n") == std::string::npos) return;
  const std::string range = header_value(head, "Range");
  Behaviour behaviour;
  {
    std::lock_guard lock(mutex_);
    ranges_.push_back(range);
    const auto first_space = head.find(' ');
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so this takes 2 characters from 4: "/a".
    paths_.push_back(head.substr(first_space + 1, head.find(' ', first_space + 1) - first_space - 1));
    if (!script_.empty()) {
      behaviour = script_.front();
      script_.pop_front();
    }
  }
  using Kind = Behaviour::Kind;
  if (behaviour.head_delay.count() > 0 && !sleep_unless_stopped(behaviour.head_delay)) return;
  if (behaviour.kind == Kind::status) {
    send_all(fd, fmt::format("HTTP/1.1 {} Scripted\r\nContent-Length: 9\r\nConnection: close\r\n\r\nscripted\n",
                             behaviour.status));
    return;
  }
  if (behaviour.kind == Kind::redirect) {
    send_all(fd, fmt::format("HTTP/1.1 302 Found\r\nLocation: {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                             behaviour.location));
    return;
  }
  std::string body = content_;
  // Flips bits in every byte but keeps the length, so only a check of the content can tell.
  if (behaviour.kind == Kind::wrong_file)
    for (char& c : body) c = static_cast<char>(c ^ 0x5a);
  std::size_t from = 0;
  // Parsing stops at the dash: "bytes=100-199" gives 100, and the reply still runs to the end of
  // the file.
  if (range.starts_with("bytes=") && behaviour.kind != Kind::ignore_range) from = std::stoull(range.substr(6));
  std::string response_head;
  // The second test lets an empty file requested from 0 get a 200 with length 0.
  if (from >= body.size() && from > 0) {
    send_all(fd, fmt::format("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */{}\r\nContent-Length: 0\r\n"
                             "Connection: close\r\n\r\n", body.size()));
    return;
  }
  // With 10 bytes and from 4: "bytes 4-9/10" and length 6.
  if (from > 0)
    response_head = fmt::format("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes {}-{}/{}\r\nContent-Length: {}\r\n"
                                "Connection: close\r\n\r\n", from, body.size() - 1, body.size(), body.size() - from);
  else
    response_head = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", body.size());
  if (behaviour.kind == Kind::endless) response_head = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
  const std::string_view rest = std::string_view(body).substr(from);
  if (!send_all(fd, response_head)) return;
  if (behaviour.body_delay.count() > 0 && !sleep_unless_stopped(behaviour.body_delay)) return;
  // The head promised the full length, so closing here leaves the client short.
  if (behaviour.kind == Kind::drop_after) {
    send_body(fd, rest.substr(0, behaviour.bytes));
    return;
  }
  if (behaviour.kind == Kind::stall_after) {
    if (!send_body(fd, rest.substr(0, behaviour.bytes))) return;
    sleep_unless_stopped(behaviour.stall);
    return;
  }
  // Pieces of 16 KiB, so the client sees many progress steps.
  for (;;) {
    for (std::size_t at = 0; at < rest.size(); at += 16384)
      if (!send_body(fd, rest.substr(at, 16384))) return;
    if (behaviour.kind != Kind::endless) return;
    std::lock_guard lock(mutex_);
    if (stopping_) return;
  }
}

}  // namespace bm::test
