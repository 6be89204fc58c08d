#pragma once
// The client for the console's worker and dashboard: plain HTTP/1.1 to 127.0.0.1, one fresh
// connection per exchange, read to the end of the stream under one overall time limit.
// No TLS, no redirects, no reuse, no retry, and nothing here logs: callers decide what a
// missing answer means and what to tell whom.
//
// Every operation is a task step on the caller's executor and owns its connection and buffers,
// so calls from different tasks run side by side without locks.
//
// Pitfall (g++ 12): the request is taken by reference and must outlive the await. Build it as a
// named local, `LocalRequest r{...}; co_await http_request(r);`, never as a temporary inside the
// co_await expression (such a temporary is destroyed twice).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/http.hpp"
#include "base/result.hpp"

namespace bm::supervisor {

using base::HttpResponse;

// One exchange with a local service; it lives only for the call.
struct LocalRequest {
  std::chrono::nanoseconds timeout{};  // connect, write and read together
  std::uint16_t port = 0;              // always on 127.0.0.1
  std::string method;                  // written unchanged
  std::string path;                    // written unchanged, query included
  std::vector<std::pair<std::string, std::string>> headers;  // after the fixed headers
  std::optional<std::string> body;  // absent: no body and no content headers
};

// The bytes `http_request` writes for the request, or why it cannot be sent: a header name or
// value that holds a carriage return or a line feed would end the header early and let the rest
// of it pass for headers of its own. The error names the header, never its value.
base::Result<std::string> request_bytes(const LocalRequest& request);

// The most of an answer that is read; the rest is never read.
inline constexpr std::size_t kMaxResponseBytes = 1048576;

// None for every failure alike: a request `request_bytes` refuses, or a request with headers (the
// internal token) to a port where some listener is not this user's (nothing is sent either way);
// no connection, a failed write or read, the time limit, or an answer that is no acceptable
// response.
asio::awaitable<std::optional<HttpResponse>> http_request(const LocalRequest& request);

// A call to the dashboard's API with the internal token (when one is known) and a 10 s limit.
// The answer's body for a status from 200 to 299; otherwise the refusal of `request_bytes`,
// "the dashboard did not answer {path}" or "{path} answered {status}".
asio::awaitable<base::Result<std::string>> api_request(
    std::uint16_t port, std::string_view method, std::string_view path,
    std::optional<std::string_view> token, std::optional<std::string_view> body);

}  // namespace bm::supervisor
