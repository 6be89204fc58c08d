/*
 * A listener owns one socket and one thread, which accepts a connection, runs the answer callback
 * to its end and only then accepts the next. The free functions are the blocking steps such a
 * callback uses to read a request and send a reply. Stopping sets the flag, shuts the socket down
 * to wake the accept, joins the thread and then closes the kept connections.
 */
#include "testing/peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace bm::test {

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

std::size_t content_length(std::string_view head) {
  const std::string value = header_value(head, "Content-Length");
  return value.empty() ? 0 : std::stoul(value);
}

}  // namespace

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string read_request(int fd) {
  std::string bytes;
  char chunk[4096];
  for (;;) {
    const auto end = bytes.find("\r\n\r\n");
    // With the blank line found at 46 and a Content-Length of 10, reading goes on until 60 bytes
    // are there.
    if (end != std::string::npos && bytes.size() >= end + 4 + content_length(bytes.substr(0, end + 2))) break;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  return bytes;
}

std::string header_value(std::string_view head, std::string_view name) {
  std::size_t at = 0;
  // Matching starts after the first line break, so the request line is never taken for a header.
  while ((at = head.find("\r\n", at)) != std::string_view::npos) {
    at += 2;
    // The size test keeps the comparison inside the head, and the colon keeps "Range" from
    // matching a longer name that starts with it.
    if (head.size() - at >= name.size() + 1 && ::strncasecmp(head.data() + at, name.data(), name.size()) == 0 &&
        head[at + name.size()] == ':') {
      std::size_t start = at + name.size() + 1;
      while (start < head.size() && head[start] == ' ') ++start;
      return std::string(head.substr(start, head.find("\r\n", start) - start));
    }
  }
  return {};
}

std::uint16_t refused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

Listener::Listener(Answer answer, std::uint16_t port) : answer_(std::move(answer)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  sockaddr_in address = loopback(port);
  socklen_t length = sizeof address;
  // A fixed port may have been given up by an earlier peer a moment ago (TIME_WAIT).
  if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 16) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // The destructor does not run when the constructor throws, so the socket is closed here.
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("the test peer cannot listen on 127.0.0.1:" + std::to_string(port));
  }
  port_ = ntohs(address.sin_port);
  // Started last, once the socket and port are set.
  thread_ = std::thread([this] { run(); });
}

Listener::~Listener() {
  // Closed only after the join, so the thread never accepts on a reused descriptor number.
  stop();
  ::close(fd_);
}

void Listener::stop() {
  if (stopping_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);  // ends the accept that waits
  thread_.join();
  for (const int fd : kept_) ::close(fd);
  kept_.clear();
}

void Listener::run() {
  for (;;) {
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // The flag is set before the shutdown, so the accept that it ends finds it true.
      if (stopping_) return;
      continue;  // a connection given up before it was taken
    }
    if (answer_(fd)) ::close(fd);
    else kept_.push_back(fd);
  }
}

}  // namespace bm::test
