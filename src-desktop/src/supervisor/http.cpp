#include "supervisor/http.hpp"

#include <exception>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "prepare/process.hpp"

namespace bm::supervisor {

using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t kFirstReadBuffer = 1024;
constexpr auto kApiTimeout = std::chrono::seconds(10);

// Connect, write, read to the end of the stream (or the cap). None on any failure, including
// the cancellation that the time limit sends.
asio::awaitable<std::optional<std::string>> exchange(std::uint16_t port, std::string request) {
  try {
    auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::socket socket(executor);
    co_await socket.async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
    // async_write repeats interrupted and partial writes, and fails on a write that takes nothing.
    co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);

    std::string bytes(kFirstReadBuffer, '\0');
    std::size_t filled = 0;
    while (filled < kMaxResponseBytes) {
      if (filled == bytes.size()) bytes.resize(std::min(bytes.size() * 2, kMaxResponseBytes));
      asio::error_code ec;
      const std::size_t n = co_await socket.async_read_some(
          asio::buffer(bytes.data() + filled, bytes.size() - filled),
          asio::redirect_error(asio::use_awaitable, ec));
      filled += n;
      if (ec == asio::error::eof) break;
      if (ec) co_return std::nullopt;
    }
    bytes.resize(filled);
    co_return bytes;
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

asio::awaitable<void> expire(std::chrono::nanoseconds timeout) {
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  asio::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

bool holds_line_break(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

}  // namespace

base::Result<std::string> request_bytes(const LocalRequest& request) {
  for (const auto& [name, value] : request.headers) {
    if (holds_line_break(name))
      return base::Failure{"a header name holds a line break; the request was not sent"};
    if (holds_line_break(value))
      return base::Failure{
          fmt::format("the header {} holds a line break; the request was not sent", name)};
  }
  std::string out = fmt::format(
      "{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUser-Agent: brindlemoorix-desktop\r\n"
      "Accept: application/json\r\nConnection: close\r\n",
      request.method, request.path, request.port);
  for (const auto& [name, value] : request.headers) out += fmt::format("{}: {}\r\n", name, value);
  if (request.body)
    out += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n",
                       request.body->size());
  out += "\r\n";
  if (request.body) out += *request.body;
  return base::Result<std::string>(std::move(out));
}

bool may_carry_headers(std::uint16_t port) {
  return prepare::port_owner(port).kind == prepare::PortOwner::Kind::this_user;
}

asio::awaitable<std::optional<HttpResponse>> http_request(const LocalRequest& request) {
  auto bytes = request_bytes(request);
  if (!bytes) co_return std::nullopt;
  // The one header callers add is the internal token: another account's program that took the
  // port first must not learn it (a plain probe tells it nothing).
  if (!request.headers.empty() && !may_carry_headers(request.port)) co_return std::nullopt;
  // The loser of the race is cancelled: a late answer closes its socket, an early one the timer.
  auto outcome = co_await (exchange(request.port, std::move(bytes.value())) ||
                           expire(request.timeout));
  if (outcome.index() != 0) co_return std::nullopt;
  const auto& answer = std::get<0>(outcome);
  if (!answer) co_return std::nullopt;
  co_return base::parse_response(*answer);
}

asio::awaitable<base::Result<std::string>> api_request(
    std::uint16_t port, std::string_view method, std::string_view path,
    std::optional<std::string_view> token, std::optional<std::string_view> body) {
  LocalRequest request{kApiTimeout, port, std::string(method), std::string(path), {}, {}};
  if (token) request.headers.emplace_back("X-Internal-Token", std::string(*token));
  if (body) request.body = std::string(*body);
  if (auto refused = request_bytes(request); !refused) co_return base::Failure{refused.error()};
  auto response = co_await http_request(request);
  if (!response) co_return base::Failure{fmt::format("the dashboard did not answer {}", path)};
  if (response->status < 200 || response->status > 299)
    co_return base::Failure{fmt::format("{} answered {}", path, response->status)};
  co_return std::move(response->body);
}

}  // namespace bm::supervisor
