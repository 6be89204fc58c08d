#pragma once
// The dashboard's task queue, as the tray and the dashboard-ready step use it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/result.hpp"

namespace bm::supervisor {

struct QueueStatus {
  std::uint64_t active = 0;
  bool paused = false;
};

class QueueClient {
 public:
  virtual ~QueueClient() = default;
  // Errors: those of `api_request`, or "unreadable /api/queue answer".
  virtual asio::awaitable<base::Result<QueueStatus>> queue_status() const = 0;
  // Errors: those of `api_request`.
  virtual asio::awaitable<base::Status> set_queue_paused(bool paused) const = 0;
};

// The queue over the dashboard's API. Holds only copies and may be used from any task.
class DashboardQueue final : public QueueClient {
 public:
  DashboardQueue(std::optional<std::string> token, std::uint16_t web_port)
      : token_(std::move(token)), web_port_(web_port) {}

  asio::awaitable<base::Result<QueueStatus>> queue_status() const override;
  asio::awaitable<base::Status> set_queue_paused(bool paused) const override;

 private:
  std::optional<std::string_view> token() const;

  const std::optional<std::string> token_;
  const std::uint16_t web_port_;
};

// The body of a GET /api/queue answer; none when it is unreadable.
std::optional<QueueStatus> read_queue_status(std::string_view body);

}  // namespace bm::supervisor
