#pragma once
// The one record behind everything the window shows about the services' start.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bm::records {

enum class ShellState { stopped, starting, running, attached, crashed, refused };

// Declared order is the sort order wherever kinds are keys.
enum class ChildKind { db, worker, web };

// "stopped", "starting", ...
std::string_view json_word(ShellState state);
// "Stopped", "Starting", ... as the supervisor's status line shows them.
std::string_view display_name(ShellState state);
// "db", "worker", "web".
std::string_view kind_name(ChildKind kind);
std::optional<ChildKind> parse_kind(std::string_view name);

struct ShellStatus {
  ShellState state = ShellState::stopped;
  std::optional<std::string> phase;
  std::optional<std::string> message;
  std::uint32_t restart_count = 0;
  std::map<ChildKind, std::uint32_t> pids;
  std::vector<std::string> log_tail;
  std::vector<std::string> degraded;

  bool operator==(const ShellStatus&) const = default;
};

// Compact JSON with all seven members in field order.
std::string serialize_status(const ShellStatus& status);

// A JSON string literal with the status record's escaping (quotes included).
std::string json_quote(std::string_view text);

}  // namespace bm::records
