#pragma once
// children.lock in the run folder: who owns the console's services and which children it
// started, so that a later run can stop its own leftovers and leave the native launcher's alone.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "prepare/context.hpp"
#include "records/status.hpp"

namespace bm::prepare {

inline constexpr std::string_view kReclaimTarget = "brindlemoorix_desktop_lib::reclaim";

struct ChildLine {
  std::string kind;
  std::uint32_t pid = 0;
  std::string name;
  std::uint64_t start = 0;  // 0 when missing or not a number
  bool operator==(const ChildLine&) const = default;
};

std::filesystem::path children_lock_path(const Paths& paths);
// "postgres", "brindlemoorix-worker", "node".
std::string_view expected_process_name(records::ChildKind kind);

// Rewrites the whole file for the running children; an empty map removes it.
void write_children_lock(const ShellContext& context,
                         const std::map<records::ChildKind, std::uint32_t>& children);
std::optional<ChildLine> parse_child_line(std::string_view line);
// The pid of a live native launcher that owns the services.
std::optional<std::uint32_t> native_launcher_owner(const std::filesystem::path& lock_path);

// What the reclaim step hands on to the cluster step.
struct ReclaimOutcome {
  bool db_line_read = false;
  std::optional<std::uint32_t> db_pid;  // the last "db" line's pid
};
// Stops the worker and dashboard a crashed run left behind (never a database server).
ReclaimOutcome reclaim_children(const ShellContext& context);

}  // namespace bm::prepare
