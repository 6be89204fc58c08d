#pragma once
// A tiny HTTP server on 127.0.0.1 at an ephemeral port that answers every request for "/" with
// one HTML page (and any other with 404), for pages that are not the application's own.
#include <string>

#include "testing/peer.hpp"

namespace bm::test {

class HttpPage {
 public:
  explicit HttpPage(std::string html) : html_(std::move(html)), listener_([this](int fd) { return answer(fd); }) {}
  ~HttpPage() { listener_.stop(); }

  int port() const { return listener_.port(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()) + "/"; }

 private:
  bool answer(int fd) const {
    const bool page = read_request(fd).starts_with("GET / ");
    const std::string& body = page ? html_ : not_found_;
    send_all(fd, std::string(page ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
                     "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n\r\n" + body);
    return true;
  }

  const std::string html_;
  const std::string not_found_ = "not found";
  Listener listener_;  // last: its thread uses the members above
};

}  // namespace bm::test
