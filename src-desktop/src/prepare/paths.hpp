#pragma once
// Where everything lives: the state root, the runtime directory, the shared .env, the run and
// logs folders and the private cluster's layout; and where an installed PostgreSQL is.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "prepare/env.hpp"
#include "prepare/process.hpp"

namespace bm::prepare {

inline constexpr std::string_view kPathsTarget = "brindlemoorix_desktop_lib::paths";

struct PgLayout {
  std::filesystem::path bin_dir;
  std::filesystem::path data_dir;
  std::filesystem::path env_file;   // root/postgres.env
  std::filesystem::path log_file;   // logs/postgres.log
  std::filesystem::path setup_log;  // logs/postgres-setup.log
};

struct Paths {
  std::filesystem::path root;
  std::filesystem::path runtime;
  std::filesystem::path child_root;  // the state root as handed to children
  std::filesystem::path env_file;
  std::filesystem::path run_dir;
  std::filesystem::path logs_dir;
  std::optional<PgLayout> pg;  // present when a private cluster is run
};

std::filesystem::path normalize_path(std::string_view text);
// HOME (else the user database, else ".") joined with ".brindlemoorix".
std::filesystem::path state_root();
// The home directory as state_root finds it; none when neither HOME nor the user database
// gives one.
std::optional<std::filesystem::path> home_dir();
// XDG_DATA_HOME when it is set to an absolute path; a relative one is invalid and counts as
// unset (the base-directory convention), so nothing lands under the working directory.
std::optional<std::filesystem::path> xdg_data_home();
// Removes a relative XDG_DATA_HOME from the process environment, so that the toolkit and the
// web view read the variable as this program does. Call it first thing in main, before any
// thread exists.
void forget_relative_xdg_data_home();

Paths build_paths(std::string_view root, std::string_view runtime, const EnvMap& values,
                  bool native);

std::filesystem::path admin_bin(const std::filesystem::path& runtime);
std::filesystem::path worker_bin(const std::filesystem::path& runtime);

// postgres, initdb, pg_ctl and psql as regular files (links followed).
bool pg_bin_complete(const std::filesystem::path& dir);
bool regular_file_at(const std::filesystem::path& path);  // links followed, errors false
bool directory_at(const std::filesystem::path& path);     // links followed, errors false

// Null input, captured output, discarded errors, 10 s. A failure is logged and gives none.
std::optional<RunOutput> run_tool_logged(Command command);
// The major version bin/postgres -V reports ("16" for "postgres (PostgreSQL) 16.4").
std::optional<std::string> postgres_version(const std::filesystem::path& bin);
bool version_matches(std::string_view wanted, const std::filesystem::path& bin);

using VersionKey = std::vector<std::uint32_t>;
std::optional<std::pair<VersionKey, std::filesystem::path>> version_numbers(
    const std::filesystem::path& entry, std::string_view prefix);
// Candidates are consumed from the front.
using Candidates = std::deque<std::filesystem::path>;
void versioned_dirs(const std::filesystem::path& base, std::string_view prefix, Candidates& list);
void path_dirs(std::string_view path_value, Candidates& list);
std::optional<std::filesystem::path> find_pg_candidate(Candidates& list,
                                                       std::set<std::filesystem::path>& seen);

namespace discovery {
struct NotFound {
  bool operator==(const NotFound&) const = default;
};
struct Found {
  std::filesystem::path bin_dir;
  bool has_pgvector = false;
  bool operator==(const Found&) const = default;
};
struct Mismatch {
  std::string wanted;
  std::vector<std::string> installed_versions;
  bool operator==(const Mismatch&) const = default;
};
}  // namespace discovery
using PgDiscovery = std::variant<discovery::NotFound, discovery::Found, discovery::Mismatch>;

// The fixed system folders of the candidate list are taken below `system_root` ("/" on a
// real machine; a temporary folder in tests).
PgDiscovery discover_postgres(const PgLayout& pg, const std::optional<std::string>& login_path,
                              const std::optional<std::string>& process_path,
                              const std::filesystem::path& system_root = "/");
// Applies the outcome to the layout (it may replace bin_dir) and gives the pending PostgreSQL
// message, if any.
std::optional<std::string> apply_discovery(PgLayout& pg, const PgDiscovery& outcome);

}  // namespace bm::prepare
