#pragma once
// Moves the data of an older desktop install (state root/desktop) into the shared state root
// without ever overwriting: conflicting names are kept beside, folders merge entry by entry,
// the two .env files merge by key with backups of both.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace bm::prepare {

inline constexpr std::string_view kMigrateTarget = "brindlemoorix_desktop_lib::migrate";

struct MoveNotes {
  std::vector<std::string> notes;
  bool needs_look = false;
  std::filesystem::path log_file;  // migration.log; each note is appended as it is made
};

// Logs "[Migrate] {text}", appends it to the log file (when one is set) and keeps the note.
void note(MoveNotes& notes, std::string text);

// "20261221-221305" from utc_stamp.
std::string move_stamp(std::string_view utc);

base::Status move_entry(const std::filesystem::path& src, const std::filesystem::path& dst,
                  std::string_view stamp, MoveNotes& notes);
std::string merge_env(std::string_view shared_text, std::string_view desktop_text,
                      std::string_view date);
std::vector<std::size_t> malformed_line_numbers(std::string_view desktop_text);
bool is_payload_entry(std::string_view name);

// The "layout" note when something needs the user's look.
std::optional<std::string> migrate_desktop_data(const std::filesystem::path& root);

}  // namespace bm::prepare
