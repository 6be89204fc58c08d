#include "prepare/migrate.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "platform/log.hpp"
#include "prepare/env.hpp"
#include "prepare/process.hpp"

namespace bm::prepare {

namespace fs = std::filesystem;

namespace {

std::string error_text(const std::error_code& ec) { return base::os_error(ec.value()); }

// True when anything, even a dangling link, has this name: the desktop's copy must never
// land on it.
bool name_taken(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Renames without ever replacing: EEXIST when a name appeared at `to` since it was looked at.
int rename_noreplace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return errno;
  // A file system without the flag: only the look just before the rename guards the name.
  if (name_taken(to)) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

bool lies_inside(const fs::path& inner, const fs::path& outer) {
  auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return o == outer.end() && i != inner.end();
}

// Links can make a desktop entry and its place in the state root one and the same, or put one
// inside the other; moving or merging such a pair would rename or delete the data it moves. The
// entry is then left in place. `src` counts as its own path (a link is moved, not followed);
// `dst` as where it leads.
bool left_in_place(const fs::path& src, const fs::path& dst, MoveNotes& notes) {
  std::error_code ec;
  fs::path src_real = fs::canonical(src.parent_path(), ec) / src.filename();
  if (ec) return false;
  const fs::path dst_real = fs::weakly_canonical(dst, ec);
  if (ec) return false;
  struct stat a {}, b {};
  const bool same = src_real == dst_real || (::lstat(src.c_str(), &a) == 0 && ::stat(dst.c_str(), &b) == 0 &&
                                             a.st_dev == b.st_dev && a.st_ino == b.st_ino);
  if (same) {
    note(notes, fmt::format("{} and {} are the same (through a link); left it in place", src.string(), dst.string()));
  } else if (lies_inside(src_real, dst_real) || lies_inside(dst_real, src_real)) {
    note(notes, fmt::format("{} and {} lie one inside the other (through a link); left it in place", src.string(),
                            dst.string()));
  } else {
    return false;
  }
  notes.needs_look = true;
  return true;
}

// The desktop's copy of a name that the state root has already goes beside it, under the first
// free ".orphan-" name; a name taken meanwhile is skipped, never replaced.
base::Status keep_beside(const fs::path& src, const fs::path& dst, std::string_view stamp, MoveNotes& notes) {
  fs::path candidate = dst.string() + fmt::format(".orphan-{}", stamp);
  for (int n = 2;; ++n) {
    if (!name_taken(candidate)) {
      const int err = rename_noreplace(src, candidate);
      if (err == 0) break;
      if (err != EEXIST) return base::failure(base::os_error(err));
    }
    candidate = dst.string() + fmt::format(".orphan-{}-{}", stamp, n);
  }
  notes.needs_look = true;
  note(notes, fmt::format("{} already exists; kept it and moved the desktop's copy to {}",
                          dst.string(), candidate.string()));
  return base::success();
}

base::Result<std::string> read_utf8(const fs::path& path) {
  base::files::Read file = base::files::read(path);
  if (!file.ok()) return base::Failure{base::os_error(file.err)};
  if (!base::is_valid_utf8(file.bytes)) return base::Failure{"stream did not contain valid UTF-8"};
  return std::move(file.bytes);
}

// The key of a desktop .env line as the merge sees it; empty when it has none.
std::string_view line_key(std::string_view line) {
  line = base::trim_start_unicode(line);
  if (line.rfind("export ", 0) == 0) line.remove_prefix(7);
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) return {};
  const std::string_view key = base::trim_unicode(line.substr(0, eq));
  if (key.empty() || key.front() == '#') return {};
  return key;
}

std::string_view without_bom(std::string_view text) {
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.remove_prefix(3);
  return text;
}

base::Status merge_env_file(const fs::path& src, const fs::path& shared, std::string_view stamp,
                      MoveNotes& notes) {
  std::error_code ec;
  if (!fs::exists(shared, ec)) return move_entry(src, shared, stamp, notes);
  auto shared_text = read_utf8(shared);
  if (!shared_text) return base::failure(shared_text.error());
  auto desktop_text = read_utf8(src);
  if (!desktop_text) return base::failure(desktop_text.error());
  // Both originals are kept before the shared file is touched.
  fs::copy_file(shared, shared.string() + ".bak-" + std::string(stamp), ec);
  if (ec) return base::failure(error_text(ec));
  fs::copy_file(src, shared.string() + ".desktop.bak-" + std::string(stamp), ec);
  if (ec) return base::failure(error_text(ec));
  const std::string merged =
      merge_env(shared_text.value(), desktop_text.value(), stamp.substr(0, 8));
  if (base::Status written = base::files::replace_contents(shared, merged); !written) return written;
  fs::remove(src, ec);
  if (ec) return base::failure(error_text(ec));
  note(notes, fmt::format("merged {} into {} (originals kept as .env.bak-{} / .env.desktop.bak-{})",
                          src.string(), shared.string(), stamp, stamp));
  notes.needs_look = true;
  const auto malformed = malformed_line_numbers(desktop_text.value());
  if (!malformed.empty()) {
    std::vector<std::string> numbers;
    for (auto n : malformed) numbers.push_back(std::to_string(n));
    note(notes, fmt::format("desktop .env line(s) {} are not single-line KEY=value and were not "
                            "carried over; copy them from .env.desktop.bak-{} by hand",
                            base::join(numbers, ", "), stamp));
    notes.needs_look = true;
  }
  return base::success();
}

// Only docs/skill-work is user data; the rest of docs is payload.
base::Status move_docs(const fs::path& docs, const fs::path& root, std::string_view stamp,
                 MoveNotes& notes) {
  std::error_code ec;
  const fs::path skill_work = docs / "skill-work";
  if (!fs::exists(skill_work, ec)) {
    fs::remove_all(docs, ec);
    return base::success();
  }
  base::Status moved = move_entry(skill_work, root / "docs" / "skill-work", stamp, notes);
  // Whatever of skill-work was left in place (a link made it its own target) stays with it.
  if (moved && !name_taken(skill_work)) {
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

std::string repair_outcome(const base::Result<RunOutput>& run) {
  if (!run) return fmt::format("skipped ({})", run.error());
  if (run.value().status.success()) return "ok";
  return fmt::format("skipped ({})", run.value().status.describe());
}

// A folder (links followed) that holds a regular file named ".git".
bool is_worktree(const fs::path& entry) {
  std::error_code ec;
  return fs::is_directory(entry, ec) && fs::is_regular_file(entry / ".git", ec);
}

// A moved worktree and its main repository point at each other by path. A repair that did not
// succeed leaves the worktree unknown to its repository: the user should look.
void repair_worktree(const fs::path& entry, MoveNotes& notes) {
  Command git;
  git.program = "git";
  git.args = {"-C", entry.string(), "worktree", "repair"};
  git.in = Stdio::null();
  git.out = Stdio::null();
  git.err = Stdio::null();
  const std::string outcome = repair_outcome(run_with_timeout(git, 20));
  note(notes, fmt::format("git worktree repair {}: {}", entry.string(), outcome));
  if (outcome != "ok") notes.needs_look = true;
}

std::vector<fs::path> sorted_entries(const fs::path& folder) {
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  std::sort(entries.begin(), entries.end());
  return entries;
}

// Whether the worktree's repository still records it at its old place in `old_folder`, where it
// no longer is: a move that ended before the repair leaves it so.
bool stranded(const fs::path& entry, const fs::path& old_folder) {
  const base::files::Read link = base::files::read(entry / ".git");
  if (!link.ok()) return false;
  std::string_view line = base::trim_unicode(link.bytes);
  if (!line.starts_with("gitdir:")) return false;
  fs::path admin(std::string(base::trim_unicode(line.substr(7))));
  if (admin.is_relative()) admin = entry / admin;
  const base::files::Read back = base::files::read(admin / "gitdir");
  if (!back.ok()) return false;
  const fs::path recorded(std::string(base::trim_unicode(back.bytes)));
  struct stat a {}, b {};
  if (::stat(recorded.c_str(), &a) == 0 && ::stat((entry / ".git").c_str(), &b) == 0 && a.st_dev == b.st_dev &&
      a.st_ino == b.st_ino)
    return false;
  std::error_code ec;
  const fs::path old_real = fs::weakly_canonical(old_folder, ec);
  return lies_inside(recorded.lexically_normal(), old_folder.lexically_normal()) ||
         (!ec && lies_inside(recorded.lexically_normal(), old_real));
}

// The repair of worktrees that a move put into the shared folder but did not get to repair.
void repair_stranded_worktrees(const fs::path& shared, const fs::path& old_folder, MoveNotes& notes) {
  for (const auto& entry : sorted_entries(shared))
    if (is_worktree(entry) && stranded(entry, old_folder)) repair_worktree(entry, notes);
}

// Two worktrees of one name are two different checkouts, often of different repositories:
// merged file by file, one would end up as stray files inside the other. A worktree whose name is
// taken (on either side) moves whole, beside the one there; everything else merges as usual.
base::Status merge_worktrees(const fs::path& src, const fs::path& dst, std::string_view stamp, MoveNotes& notes) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(src, ec)) || !fs::is_directory(dst, ec))
    return move_entry(src, dst, stamp, notes);
  fs::directory_iterator probe(src, ec);
  if (ec) return base::failure(error_text(ec));
  for (const auto& entry : sorted_entries(src)) {
    const fs::path target = dst / entry.filename();
    base::Status moved = base::success();
    if (name_taken(target) && (is_worktree(entry) || is_worktree(target))) {
      if (!left_in_place(entry, target, notes)) moved = keep_beside(entry, target, stamp, notes);
    } else {
      moved = move_entry(entry, target, stamp, notes);
    }
    if (!moved) return moved;
  }
  std::error_code ignored;
  fs::remove(src, ignored);  // only when empty
  return base::success();
}

base::Status move_worktrees(const fs::path& src, const fs::path& dst, std::string_view stamp,
                      MoveNotes& notes) {
  if (base::Status moved = merge_worktrees(src, dst, stamp, notes); !moved) return moved;
  // Every worktree of the shared folder, also those that were there before.
  for (const auto& entry : sorted_entries(dst))
    if (is_worktree(entry)) repair_worktree(entry, notes);
  std::error_code ec;
  fs::create_directory_symlink(dst, src, ec);
  if (!ec) note(notes, fmt::format("left a link at {} -> {}", src.string(), dst.string()));
  return base::success();
}

// Where the entry table sends a desktop entry (payload entries included, for the overlap check).
fs::path entry_target(const std::string& name, const fs::path& src, const fs::path& root) {
  if (name == "shell") return root / "run";
  return root / src.filename();
}

base::Status handle_entry(const std::string& name, const fs::path& src, const fs::path& root,
                    std::string_view stamp, MoveNotes& notes) {
  if (left_in_place(src, entry_target(name, src, root), notes)) return base::success();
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
    return base::success();
  }
  if (name == "worktrees") return move_worktrees(src, root / "worktrees", stamp, notes);
  return move_entry(src, root / src.filename(), stamp, notes);
}

}  // namespace

void note(MoveNotes& notes, std::string text) {
  log::info(kMigrateTarget, "[Migrate] {}", text);
  // At once, not at the end: a run that is killed half-way still leaves its notes.
  if (!notes.log_file.empty()) {
    std::error_code ignored;
    fs::create_directories(notes.log_file.parent_path(), ignored);
    (void)base::files::append(notes.log_file, fmt::format("[{}] desktop: {}\n", base::utc_stamp(), text));
  }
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

base::Status move_entry(const fs::path& src, const fs::path& dst, std::string_view stamp,
                  MoveNotes& notes) {
  std::error_code ec;
  const fs::file_status src_status = fs::symlink_status(src, ec);
  if (ec) return base::failure(error_text(ec));
  if (left_in_place(src, dst, notes)) return base::success();
  // A name that appears at `dst` between the look and the rename sends the entry round again,
  // to be merged or kept beside.
  for (int round = 0; round < 3; ++round) {
    const fs::file_status dst_status = fs::symlink_status(dst, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return base::failure(error_text(ec));
    if (fs::exists(dst_status)) break;
    fs::create_directories(dst.parent_path(), ec);
    if (ec) return base::failure(error_text(ec));
    // No copy fallback: a move that fails (across file systems, say) stays for the next start.
    const int err = rename_noreplace(src, dst);
    if (err == EEXIST) continue;
    if (err != 0) return base::failure(base::os_error(err));
    note(notes, fmt::format("moved {} -> {}", src.string(), dst.string()));
    return base::success();
  }

  if (fs::is_directory(src_status) && fs::is_directory(dst, ec)) {
    fs::directory_iterator it(src, ec);
    if (ec) return base::failure(error_text(ec));
    for (const auto& entry : sorted_entries(src)) {
      if (base::Status moved = move_entry(entry, dst / entry.filename(), stamp, notes); !moved) return moved;
    }
    std::error_code ignored;
    fs::remove(src, ignored);  // only when empty
    return base::success();
  }
  return keep_beside(src, dst, stamp, notes);
}

std::string merge_env(std::string_view shared_text, std::string_view desktop_text,
                      std::string_view date) {
  const EnvFile shared = parse_env(shared_text);
  std::vector<std::string> carried;
  for (auto line : base::lines(without_bom(desktop_text))) {
    const std::string_view key = line_key(line);
    if (!key.empty() && !shared.values.count(std::string(key))) carried.emplace_back(line);
  }
  std::string out(shared_text);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  if (!carried.empty()) {
    out += fmt::format("\n\n# merged from the desktop .env on {}\n", date);
    out += base::join(carried, "\n");
  }
  out += "\n";
  return out;
}

std::vector<std::size_t> malformed_line_numbers(std::string_view desktop_text) {
  std::vector<std::size_t> out;
  std::size_t number = 0;
  for (auto raw : base::lines(without_bom(desktop_text))) {
    ++number;
    std::string_view line = base::trim_unicode(raw);
    if (line.empty() || line.front() == '#') continue;
    if (line.rfind("export ", 0) == 0) line.remove_prefix(7);
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || base::trim_unicode(line.substr(0, eq)).empty()) {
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
  const fs::path migration_log = root / "logs" / "migration.log";
  MoveNotes notes;
  notes.log_file = migration_log;
  bool worktrees_repaired = false;
  std::error_code ec;
  fs::directory_iterator it(desktop, ec);
  if (!ec) {
    const std::string stamp = move_stamp(base::utc_stamp());
    std::error_code desktop_ec, root_ec;
    const fs::path desktop_real = fs::canonical(desktop, desktop_ec);
    const fs::path root_real = fs::canonical(root, root_ec);
    if (!desktop_ec && !root_ec && (desktop_real == root_real || lies_inside(root_real, desktop_real))) {
      // A desktop that leads to the state root (or above it) holds the live data itself.
      note(notes, fmt::format("{} leads to the state root {} itself or holds it (through a link); nothing was moved",
                              desktop.string(), root.string()));
      notes.needs_look = true;
    } else {
      for (const fs::path& src : sorted_entries(desktop)) {
        std::error_code ignored;
        if (fs::is_symlink(fs::symlink_status(src, ignored))) continue;
        // The name as text picks the rule; the entry itself keeps its exact bytes.
        const std::string name = base::utf8_lossy(src.filename().string());
        base::Status handled = handle_entry(name, src, root, stamp, notes);
        if (!handled) {
          note(notes, fmt::format("could not move {}: {} — left in place, the next launch retries",
                                  src.string(), handled.error()));
          notes.needs_look = true;
        }
        worktrees_repaired = worktrees_repaired || (name == "worktrees" && handled);
      }
      // rmdir, not remove: a desktop that is a link must stay, or what it holds is lost to the
      // next start.
      if (::rmdir(desktop.c_str()) == 0) {
        note(notes, fmt::format("removed the empty {}", desktop.string()));
      }
    }
  }
  // A move that was cut off before its repair is repaired now, whether or not desktop remains.
  if (!worktrees_repaired) repair_stranded_worktrees(root / "worktrees", desktop / "worktrees", notes);

  if (!notes.needs_look) return std::nullopt;
  return fmt::format(
      "Brindlemoorix moved its data into {}. Some files need a look (kept beside the originals, "
      "or merged) — see {}.",
      root.string(), migration_log.string());
}

}  // namespace bm::prepare
