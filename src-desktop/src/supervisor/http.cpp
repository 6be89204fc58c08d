#include "supervisor/http.hpp"

#include <fmt/format.h>

#include "base/http_reader.hpp"
#include "prepare/process.hpp"

namespace bm::supervisor {

namespace {

constexpr auto kApiTimeout = std::chrono::seconds(10);

bool holds_line_break(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

// Whether a request with headers of its own (the internal token) may go to the port: only when
// every socket listening there belongs to this process's user (the socket tables, read here).
bool may_carry_headers(std::uint16_t port) {
  return prepare::port_owner(port).kind == prepare::PortOwner::Kind::this_user;
}

// Sends the bytes `request_bytes` made of `request` and reads the answer.
asio::awaitable<std::optional<HttpResponse>> send(const LocalRequest& request, std::string bytes) {
  // The one header callers add is the internal token: another account's program that took the
  // port first must not learn it (a plain probe tells it nothing).
  if (!request.headers.empty() && !may_carry_headers(request.port)) co_return std::nullopt;
  auto exchanging =
      base::exchange_local(request.port, std::move(bytes), kMaxResponseBytes, request.timeout);
  const auto answer = co_await std::move(exchanging);
  if (!answer || answer->error) co_return std::nullopt;
  co_return base::parse_response(answer->bytes);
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
  return out;
}

asio::awaitable<std::optional<HttpResponse>> http_request(const LocalRequest& request) {
  auto bytes = request_bytes(request);
  if (!bytes) co_return std::nullopt;
  auto sending = send(request, std::move(*bytes));
  co_return co_await std::move(sending);
}

asio::awaitable<base::Result<std::string>> api_request(
    std::uint16_t port, std::string_view method, std::string_view path,
    std::optional<std::string_view> token, std::optional<std::string_view> body) {
  LocalRequest request{kApiTimeout, port, std::string(method), std::string(path), {}, {}};
  if (token) request.headers.emplace_back("X-Internal-Token", std::string(*token));
  if (body) request.body = std::string(*body);
  auto bytes = request_bytes(request);
  if (!bytes) co_return base::Failure{bytes.error()};
  auto sending = send(request, std::move(*bytes));
  auto response = co_await std::move(sending);
  if (!response) co_return base::Failure{fmt::format("the dashboard did not answer {}", path)};
  if (response->status < 200 || response->status > 299)
    co_return base::Failure{fmt::format("{} answered {}", path, response->status)};
  co_return std::move(response->body);
}

}  // namespace bm::supervisor
