#pragma once
// Who runs the services this boot (attach to a dashboard that answers, wait for another owner,
// or run them here), and what happens once the dashboard answers: the window goes to it through
// a desktop login ticket, and a queue an updater paused is resumed. The steps themselves are
// `ShellHost::prepare` and `ShellHost::dashboard_ready`; these are their pure parts.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "platform/config.hpp"
#include "supervisor/queue.hpp"

namespace bm::supervisor {

inline constexpr std::uint16_t kConfiguredWebPort = 3200;

// "{seconds}.{64 hex digits}": HMAC-SHA-256 keyed with the token over "{prefix} {seconds}".
std::string desktop_ticket(std::string_view token, std::uint64_t unix_seconds);

// The desktop login address with a ticket when a token is known (and not empty), else the
// dashboard's root page.
std::string dashboard_address(std::uint16_t web_port, const std::optional<std::string>& token,
                              std::uint64_t unix_seconds);

// Whole seconds since the epoch; 0 before it.
std::uint64_t unix_seconds_now();

// Lets the dashboard's pages on another port than the configured one call the app's commands.
platform::Capability dashboard_capability(std::uint16_t web_port);

// A task of its own: resumes the queue when the updater's marker is there, then removes it.
// A queue that cannot be resumed keeps its marker for the next try.
asio::awaitable<void> resume_paused_queue(std::filesystem::path marker,
                                          std::shared_ptr<const QueueClient> queue);

}  // namespace bm::supervisor
