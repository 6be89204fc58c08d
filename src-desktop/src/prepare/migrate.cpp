#include "prepare/migrate.hpp"

#include <unistd.h>

#include <algorithm>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "platform/log.hpp"
#include "prepare/env.hpp"
#include "prepare/files.hpp"
#include "prepare/process.hpp"
#include "prepare/text.hpp"

namespace bm::prepare {

namespace fs = std::filesystem;

namespace {

std::string error_text(const std::error_code& ec) { return text::os_error(ec.value()); }

// True when anything, even a dangling link, has this name: the desktop's copy must never
// land on it.
bool name_taken(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

Result<std::string> read_utf8(const fs::path& path) {
  files::Read file = files::read(path);
  if (!file.ok()) return Failure{text::os_error(file.err)};
  if (!text::is_valid_utf8(file.bytes)) return Failure{"stream did not contain valid UTF-8"};
  return std::move(file.bytes);
}

// The key of a desktop .env line as the merge sees it; empty when it has none.
std::string_view line_key(std::string_view line) {
  line = text::trim_start(line);
  if (line.rfind("export ", 0) == 0) line.remove_prefix(7);
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) return {};
  const std::string_view key = text::trim(line.substr(0, eq));
  if (key.empty() || key.front() == '#') return {};
  return key;
}

std::string_view without_bom(std::string_view text) {
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.remove_prefix(3);
  return text;
}

Status merge_env_file(const fs::path& src, const fs::path& shared, std::string_view stamp,
                      MoveNotes& notes) {
  std::error_code ec;
  if (!fs::exists(shared, ec)) return move_entry(src, shared, stamp, notes);
  auto shared_text = read_utf8(shared);
  if (!shared_text) return failure(shared_text.error());
  auto desktop_text = read_utf8(src);
  if (!desktop_text) return failure(desktop_text.error());
  // Both originals are kept before the shared file is touched.
  fs::copy_file(shared, shared.string() + ".bak-" + std::string(stamp), ec);
  if (ec) return failure(error_text(ec));
  fs::copy_file(src, shared.string() + ".desktop.bak-" + std::string(stamp), ec);
  if (ec) return failure(error_text(ec));
  const std::string merged =
      merge_env(shared_text.value(), desktop_text.value(), stamp.substr(0, 8));
  if (Status written = files::write(shared, merged); !written) return written;
  fs::remove(src, ec);
  if (ec) return failure(error_text(ec));
  note(notes, fmt::format("merged {} into {} (originals kept as .env.bak-{} / .env.desktop.bak-{})",
                          src.string(), shared.string(), stamp, stamp));
  notes.needs_look = true;
  const auto malformed = malformed_line_numbers(desktop_text.value());
  if (!malformed.empty()) {
    std::vector<std::string> numbers;
    for (auto n : malformed) numbers.push_back(std::to_string(n));
    note(notes, fmt::format("desktop .env line(s) {} are not single-line KEY=value and were not "
                            "carried over; copy them from .env.desktop.bak-{} by hand",
                            text::join(numbers, ", "), stamp));
    notes.needs_look = true;
  }
  return success();
}

// Only docs/skill-work is user data; the rest of docs is payload.
Status move_docs(const fs::path& docs, const fs::path& root, std::string_view stamp,
                 MoveNotes& notes) {
  std::error_code ec;
  const fs::path skill_work = docs / "skill-work";
  if (!fs::exists(skill_work, ec)) {
    fs::remove_all(docs, ec);
    return success();
  }
  Status moved = move_entry(skill_work, root / "docs" / "skill-work", stamp, notes);
  if (moved) {
    fs::remove_all(docs, ec);
    return moved;
  }
  std::vector<fs::path> others;
  for (fs::directory_iterator it(docs, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() != "skill-work") others.push_back(it->path());
  }
  for (const auto& entry : others) {
    std::error_code ignored;
    if (fs::is_symlink(fs::symlink_status(entry, ignored))) {
      fs::remove(entry, ignored);
    } else {
      fs::remove_all(entry, ignored);
    }
  }
  return moved;
}

std::string repair_outcome(const Result<RunOutput>& run) {
  if (!run) return fmt::format("skipped ({})", run.error());
  if (run.value().status.success()) return "ok";
  return fmt::format("skipped ({})", run.value().status.describe());
}

Status move_worktrees(const fs::path& src, const fs::path& dst, std::string_view stamp,
                      MoveNotes& notes) {
  if (Status moved = move_entry(src, dst, stamp, notes); !moved) return moved;
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(dst, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  std::sort(entries.begin(), entries.end());
  for (const auto& entry : entries) {
    std::error_code ignored;
    if (!fs::is_directory(entry, ignored) || !fs::is_regular_file(entry / ".git", ignored)) {
      continue;
    }
    // A moved worktree and its main repository point at each other by path.
    Command git;
    git.program = "git";
    git.args = {"-C", entry.string(), "worktree", "repair"};
    git.in = Stdio::null();
    git.out = Stdio::null();
    git.err = Stdio::null();
    note(notes, fmt::format("git worktree repair {}: {}", entry.string(),
                            repair_outcome(run_with_timeout(git, 20))));
  }
  fs::create_directory_symlink(dst, src, ec);
  if (!ec) note(notes, fmt::format("left a link at {} -> {}", src.string(), dst.string()));
  return success();
}

Status handle_entry(const std::string& name, const fs::path& src, const fs::path& root,
                    std::string_view stamp, MoveNotes& notes) {
  if (name == ".env") return merge_env_file(src, root / ".env", stamp, notes);
  if (name == "docs") return move_docs(src, root, stamp, notes);
  if (name == "shell") return move_entry(src, root / "run", stamp, notes);
  if (is_payload_entry(name)) {
    std::error_code ec;
    if (fs::is_directory(src, ec)) {
      fs::remove_all(src, ec);
    } else {
      fs::remove(src, ec);
    }
    return success();
  }
  if (name == "worktrees") return move_worktrees(src, root / "worktrees", stamp, notes);
  return move_entry(src, root / src.filename(), stamp, notes);
}

}  // namespace

void note(MoveNotes& notes, std::string text) {
  log::info(kMigrateTarget, "[Migrate] {}", text);
  notes.notes.push_back(std::move(text));
}

std::string move_stamp(std::string_view utc) {
  std::string out;
  for (char c : utc) {
    if (c == '-' || c == ':') continue;
    out.push_back(c == 'T' ? '-' : c);
  }
  while (!out.empty() && out.back() == 'Z') out.pop_back();
  return out;
}

Status move_entry(const fs::path& src, const fs::path& dst, std::string_view stamp,
                  MoveNotes& notes) {
  std::error_code ec;
  const fs::file_status src_status = fs::symlink_status(src, ec);
  if (ec) return failure(error_text(ec));
  const fs::file_status dst_status = fs::symlink_status(dst, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return failure(error_text(ec));

  if (!fs::exists(dst_status)) {
    fs::create_directories(dst.parent_path(), ec);
    if (ec) return failure(error_text(ec));
    // No copy fallback: a move that fails (across file systems, say) stays for the next start.
    fs::rename(src, dst, ec);
    if (ec) return failure(error_text(ec));
    note(notes, fmt::format("moved {} -> {}", src.string(), dst.string()));
    return success();
  }

  if (fs::is_directory(src_status) && fs::is_directory(dst, ec)) {
    std::vector<fs::path> entries;
    fs::directory_iterator it(src, ec);
    if (ec) return failure(error_text(ec));
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      entries.push_back(it->path().filename());
    }
    std::sort(entries.begin(), entries.end());
    for (const auto& name : entries) {
      if (Status moved = move_entry(src / name, dst / name, stamp, notes); !moved) return moved;
    }
    std::error_code ignored;
    fs::remove(src, ignored);  // only when empty
    return success();
  }

  fs::path candidate = dst.string() + fmt::format(".orphan-{}", stamp);
  for (int n = 2; name_taken(candidate); ++n) {
    candidate = dst.string() + fmt::format(".orphan-{}-{}", stamp, n);
  }
  fs::rename(src, candidate, ec);
  if (ec) return failure(error_text(ec));
  notes.needs_look = true;
  note(notes, fmt::format("{} already exists; kept it and moved the desktop's copy to {}",
                          dst.string(), candidate.string()));
  return success();
}

std::string merge_env(std::string_view shared_text, std::string_view desktop_text,
                      std::string_view date) {
  const EnvFile shared = parse_env(shared_text);
  std::vector<std::string> carried;
  for (auto line : text::lines(without_bom(desktop_text))) {
    const std::string_view key = line_key(line);
    if (!key.empty() && !shared.values.count(std::string(key))) carried.emplace_back(line);
  }
  std::string out(shared_text);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  if (!carried.empty()) {
    out += fmt::format("\n\n# merged from the desktop .env on {}\n", date);
    out += text::join(carried, "\n");
  }
  out += "\n";
  return out;
}

std::vector<std::size_t> malformed_line_numbers(std::string_view desktop_text) {
  std::vector<std::size_t> out;
  std::size_t number = 0;
  for (auto raw : text::lines(without_bom(desktop_text))) {
    ++number;
    std::string_view line = text::trim(raw);
    if (line.empty() || line.front() == '#') continue;
    if (line.rfind("export ", 0) == 0) line.remove_prefix(7);
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || text::trim(line.substr(0, eq)).empty()) {
      out.push_back(number);
    }
  }
  return out;
}

bool is_payload_entry(std::string_view name) {
  static const std::set<std::string_view> kPayload = {
      "scripts", "database", "config", "version.json", "release.env", ".desktop-payload"};
  return kPayload.count(name) > 0;
}

std::optional<std::string> migrate_desktop_data(const fs::path& root) {
  const fs::path desktop = root / "desktop";
  std::error_code ec;
  fs::directory_iterator it(desktop, ec);
  if (ec) return std::nullopt;
  const std::string stamp = move_stamp(utc_stamp());
  std::vector<fs::path> entries;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  std::sort(entries.begin(), entries.end());

  MoveNotes notes;
  for (const fs::path& src : entries) {
    std::error_code ignored;
    if (fs::is_symlink(fs::symlink_status(src, ignored))) continue;
    // The name as text picks the rule; the entry itself keeps its exact bytes.
    const std::string name = text::lossy_utf8(src.filename().string());
    if (Status handled = handle_entry(name, src, root, stamp, notes); !handled) {
      note(notes, fmt::format("could not move {}: {} — left in place, the next launch retries",
                              src.string(), handled.error()));
      notes.needs_look = true;
    }
  }
  // rmdir, not remove: a desktop that is a link must stay, or what it holds is lost to the next
  // start.
  if (::rmdir(desktop.c_str()) == 0) {
    note(notes, fmt::format("removed the empty {}", desktop.string()));
  }

  const fs::path migration_log = root / "logs" / "migration.log";
  if (!notes.notes.empty()) {
    fs::create_directories(root / "logs", ec);
    std::string lines;
    for (const auto& n : notes.notes) lines += fmt::format("[{}] desktop: {}\n", utc_stamp(), n);
    (void)files::append(migration_log, lines);
  }
  if (!notes.needs_look) return std::nullopt;
  return fmt::format(
      "Brindlemoorix moved its data into {}. Some files need a look (kept beside the originals, "
      "or merged) — see {}.",
      root.string(), migration_log.string());
}

}  // namespace bm::prepare
