#include "prepare/reclaim.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "platform/log.hpp"
#include "prepare/process.hpp"

namespace bm::prepare {

namespace fs = std::filesystem;

namespace {

std::optional<std::uint32_t> parse_pid(std::string_view word) {
  std::uint64_t value = 0;
  if (!base::parse_unsigned(word, UINT32_MAX, value)) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// A real lock file holds a few short lines; a file far larger is not one.
constexpr std::size_t kLockFileLimit = 256 * 1024;

// The file as text; none when it cannot be read or is not UTF-8. Only a regular file of at most
// kLockFileLimit bytes is read, without blocking: a FIFO or a device planted there (or a link to
// one) must neither hang the start nor feed it without end.
std::optional<std::string> read_text(const fs::path& path) {
  base::files::Read file = base::files::read(path, kLockFileLimit);
  if (file.err == EINVAL || file.err == EFBIG) {
    log::warn(kReclaimTarget, "[Reclaim] Cannot read {}: {}; treating it as unreadable",
              path.string(), file.error_text());
  }
  if (!file.ok() || !base::is_valid_utf8(file.bytes)) return std::nullopt;
  return std::move(file.bytes);
}

// Whether the recorded child still is the process that now holds its pid.
bool matches(const ChildLine& line, const ProcessInfo& info) {
  if (line.start != 0 && info.start_time != 0) {
    const std::uint64_t diff =
        line.start > info.start_time ? line.start - info.start_time : info.start_time - line.start;
    return diff <= 1 && base::starts_with_ignore_case(info.name, line.name);
  }
  return base::ascii_lower(info.name) == base::ascii_lower(line.name);
}

}  // namespace

fs::path children_lock_path(const Paths& paths) { return paths.run_dir / "children.lock"; }

std::string_view expected_process_name(records::ChildKind kind) {
  switch (kind) {
    case records::ChildKind::db:
      return "postgres";
    case records::ChildKind::worker:
      return "brindlemoorix-worker";
    case records::ChildKind::web:
      return "node";
  }
  return "";
}

void write_children_lock(const ShellContext& context,
                         const std::map<records::ChildKind, std::uint32_t>& children) {
  const fs::path path = children_lock_path(context.shell_paths);
  std::error_code ec;
  if (children.empty()) {
    fs::remove(path, ec);
    return;
  }
  std::string body = fmt::format("# owner desktop {}\n", ::getpid());
  for (const auto& [kind, pid] : children) {  // the map iterates in ChildKind order
    const auto info = process_info(pid);
    const std::uint64_t start = info ? info->start_time : 0;
    body += fmt::format("{} {} {}", records::kind_name(kind), pid, expected_process_name(kind));
    if (start != 0) body += fmt::format(" {}", start);
    body += "\n";
  }
  fs::create_directories(path.parent_path(), ec);
  // Whole or not at all, and never through a link planted at the path: a cut line could name
  // another process, and a link would have the lines overwrite whatever it leads to.
  if (const base::Status written = base::files::replace(path, body); !written) {
    log::warn(kReclaimTarget, "[Reclaim] Cannot write {}: {}", path.string(), written.error());
  }
}

std::optional<ChildLine> parse_child_line(std::string_view line) {
  const auto words = base::split_whitespace_unicode(line);
  if (words.size() < 3) return std::nullopt;
  const auto pid = parse_pid(words[1]);
  if (!pid) return std::nullopt;
  ChildLine out{std::string(words[0]), *pid, std::string(words[2]), 0};
  std::uint64_t start = 0;
  if (words.size() > 3 && base::parse_unsigned(words[3], UINT64_MAX, start)) out.start = start;
  return out;
}

namespace {

std::optional<std::uint32_t> owner_in(const std::string& content, const fs::path& lock_path) {
  for (auto line : base::lines(content)) {
    if (line.empty() || line.front() != '#') continue;
    const auto words = base::split_whitespace_unicode(line.substr(1));
    if (words.size() < 3 || words[0] != "owner") continue;
    const auto pid = parse_pid(words[2]);
    if (!pid) continue;
    // The first owner line with a pid decides.
    if (words[1] != "native" || !is_alive(static_cast<int>(*pid))) return std::nullopt;
    const auto info = process_info(*pid);
    if (info) {
      for (const char* prefix : {"powershell", "pwsh", "brindlemoorix", "sh", "bash", "dash", "zsh"}) {
        if (base::starts_with_ignore_case(info->name, prefix)) return *pid;
      }
    }
    log::warn(kReclaimTarget,
              "[Reclaim] {} names the native launcher as pid {}, but that pid now runs {}; the "
              "lock is stale",
              lock_path.string(), *pid, info ? info->name : std::string("something else"));
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> native_launcher_owner(const fs::path& lock_path) {
  const auto content = read_text(lock_path);
  if (!content) return std::nullopt;
  return owner_in(*content, lock_path);
}

ReclaimOutcome reclaim_children(const ShellContext& context) {
  const fs::path path = children_lock_path(context.shell_paths);
  const auto content = read_text(path);
  if (!content) return {};
  if (const auto owner = owner_in(*content, path)) {
    log::info(kReclaimTarget, "[Reclaim] The native launcher (pid {}) owns {}; leaving its children alone",
              *owner, path.string());
    return {};
  }
  ReclaimOutcome outcome;
  for (auto raw : base::lines(*content)) {
    const auto line = parse_child_line(raw);
    if (!line) continue;
    // The database server is the cluster step's to judge, never stopped here.
    if (line->kind == "db") {
      outcome.db_line_read = true;
      outcome.db_pid = line->pid;
      continue;
    }
    // Held from the first look, so that what is described and stopped is one process even if the
    // pid is reused meanwhile; the description counts only while the held process still lives.
    const auto held = HeldProcess::open(static_cast<int>(line->pid));
    auto info = held ? process_info(line->pid) : std::nullopt;
    if (info && !held->alive()) info.reset();
    if (info && matches(*line, *info) && !info->same_user) {
      // Our children always run as our user; another user's process is never ours to stop.
      log::info(kReclaimTarget, "[Reclaim] Recorded {} pid {} belongs to another user; leaving it alone",
                line->kind, line->pid);
    } else if (info && matches(*line, *info)) {
      log::info(kReclaimTarget, "[Reclaim] Stopping stale {} (pid {})", line->kind, line->pid);
      terminate(*held, 10);
    } else {
      log::info(kReclaimTarget, "[Reclaim] Recorded {} pid {} is gone or reused; ignoring",
                line->kind, line->pid);
    }
  }
  return outcome;
}

}  // namespace bm::prepare
