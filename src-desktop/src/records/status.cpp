#include "records/status.hpp"

#include <fmt/format.h>

namespace bm::records {

std::string_view json_word(ShellState state) {
  switch (state) {
    case ShellState::stopped: return "stopped";
    case ShellState::starting: return "starting";
    case ShellState::running: return "running";
    case ShellState::attached: return "attached";
    case ShellState::crashed: return "crashed";
    case ShellState::refused: return "refused";
  }
  return "stopped";
}

std::string_view display_name(ShellState state) {
  switch (state) {
    case ShellState::stopped: return "Stopped";
    case ShellState::starting: return "Starting";
    case ShellState::running: return "Running";
    case ShellState::attached: return "Attached";
    case ShellState::crashed: return "Crashed";
    case ShellState::refused: return "Refused";
  }
  return "Stopped";
}

std::string_view kind_name(ChildKind kind) {
  switch (kind) {
    case ChildKind::db: return "db";
    case ChildKind::worker: return "worker";
    case ChildKind::web: return "web";
  }
  return "db";
}

std::optional<ChildKind> parse_kind(std::string_view name) {
  if (name == "db") return ChildKind::db;
  if (name == "worker") return ChildKind::worker;
  if (name == "web") return ChildKind::web;
  return std::nullopt;
}

std::string json_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 8: out += "\\b"; break;
      case 9: out += "\\t"; break;
      case 10: out += "\\n"; break;
      case 12: out += "\\f"; break;
      case 13: out += "\\r"; break;
      default:
        if (c < 32)
          out += fmt::format("\\u{:04x}", c);
        else
          out += ch;
    }
  }
  out += '"';
  return out;
}

namespace {

std::string optional_text(const std::optional<std::string>& text) {
  return text ? json_quote(*text) : std::string("null");
}

std::string text_array(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += json_quote(items[i]);
  }
  out += ']';
  return out;
}

}  // namespace

std::string serialize_status(const ShellStatus& s) {
  std::string pids = "{";
  bool first = true;
  for (const auto& [kind, pid] : s.pids) {
    if (!first) pids += ',';
    first = false;
    pids += fmt::format("\"{}\":{}", kind_name(kind), pid);
  }
  pids += '}';
  return fmt::format(
      "{{\"state\":\"{}\",\"phase\":{},\"message\":{},\"restart_count\":{},\"pids\":{},"
      "\"log_tail\":{},\"degraded\":{}}}",
      json_word(s.state), optional_text(s.phase), optional_text(s.message), s.restart_count, pids,
      text_array(s.log_tail), text_array(s.degraded));
}

}  // namespace bm::records
