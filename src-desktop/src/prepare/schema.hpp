#pragma once
// The schema step of a boot: the console's database and the pgvector extension in the private
// cluster, the administration tool's migrate, and the internal API token. Only a database
// schema newer than this program stops the boot.
#include <string>
#include <string_view>
#include <variant>

#include "prepare/admin.hpp"
#include "prepare/context.hpp"

namespace bm::prepare {

// Where the installer commands of the refusal message download from.
inline constexpr std::string_view kDownloadSite = "https://brindlemoorix.ai";

namespace migrate_outcome {
struct Applied {
  bool operator==(const Applied&) const = default;
};
struct Skipped {
  bool operator==(const Skipped&) const = default;
};
// The database was migrated by a newer version of the console.
struct SchemaAhead {
  bool operator==(const SchemaAhead&) const = default;
};
struct Failed {
  std::string text;
  bool operator==(const Failed&) const = default;
};
}  // namespace migrate_outcome
using MigrateOutcome = std::variant<migrate_outcome::Applied, migrate_outcome::Skipped,
                                    migrate_outcome::SchemaAhead, migrate_outcome::Failed>;

// Exit 0 Applied, 3 Skipped, 4 SchemaAhead, anything else (or a signal) Failed.
MigrateOutcome classify_migrate(const AdminOutput& output);
// "Applied", …, or Failed("text") for the log.
std::string debug_form(const MigrateOutcome& outcome);

namespace schema_result {
// The boot ends in state refused, showing the message.
struct Refuse {
  std::string message;
  bool operator==(const Refuse&) const = default;
};
// Made by the host only, when the blocking task itself failed.
struct TaskFailed {
  std::string text;
  bool operator==(const TaskFailed&) const = default;
};
struct Done {
  bool operator==(const Done&) const = default;
};
}  // namespace schema_result
using SchemaResult =
    std::variant<schema_result::Refuse, schema_result::TaskFailed, schema_result::Done>;

// "The database was updated by a newer Brindlemoorix. …" with the installer commands.
std::string schema_ahead_text();

// Never TaskFailed. Writes the "db-setup" and "migrate" notes.
SchemaResult setup_database(const ShellContext& context);

}  // namespace bm::prepare
