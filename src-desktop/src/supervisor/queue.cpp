#include "supervisor/queue.hpp"

#include <nlohmann/json.hpp>

#include "supervisor/http.hpp"

namespace bm::supervisor {

std::optional<QueueStatus> read_queue_status(std::string_view body) {
  // With `false` as the last argument, malformed text gives a discarded value instead of an
  // exception, and the object test below rejects it.
  const auto json = nlohmann::json::parse(body, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  const auto active = json.find("active");
  // A negative integer is stored signed, a fraction or one beyond 64 bits as a float.
  if (active == json.end() || !active->is_number_unsigned()) return std::nullopt;

  // A missing `paused`, or one of another type, counts as running: 2 and true give true; 0, -1,
  // 1.0 and null give false.
  bool paused = false;
  if (const auto p = json.find("paused"); p != json.end()) {
    if (p->is_boolean()) paused = p->get<bool>();
    else if (p->is_number_unsigned()) paused = p->get<std::uint64_t>() > 0;
  }
  return QueueStatus{active->get<std::uint64_t>(), paused};
}

// The view points into `token_`, so this object must outlive the request made with it.
std::optional<std::string_view> DashboardQueue::token() const {
  if (!token_) return std::nullopt;
  return std::string_view(*token_);
}

asio::awaitable<base::Result<QueueStatus>> DashboardQueue::queue_status() const {
  auto body = co_await api_request(web_port_, "GET", "/api/queue", token(), std::nullopt);
  if (!body) co_return base::Failure{body.error()};
  auto status = read_queue_status(*body);
  if (!status) co_return base::Failure{"unreadable /api/queue answer"};
  co_return *status;
}

asio::awaitable<base::Status> DashboardQueue::set_queue_paused(bool paused) const {
  const std::string_view body = paused ? R"({"action":"pause"})" : R"({"action":"resume"})";
  auto answer = co_await api_request(web_port_, "POST", "/api/queue/pause", token(), body);
  if (!answer) co_return base::failure(answer.error());
  co_return base::success();
}

}  // namespace bm::supervisor
