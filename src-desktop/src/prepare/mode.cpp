/*
 * Decides how this boot gets its database. plan_database reclaims the children of an earlier run
 * first, because the pid recorded there later tells whether a live server counts as ours. It then
 * makes the log and run folders and refreshes the payload in the state root, and only after that
 * does cluster_plan judge the data folder. Trouble with folders or payload ends the call with a
 * Failure, while trouble with the cluster becomes an Unavailable plan and a "db-plan" note, so the
 * boot can go on without a database.
 */
#include "prepare/mode.hpp"

#include <climits>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "platform/log.hpp"
#include "prepare/db.hpp"

namespace bm::prepare {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLibTarget = "brindlemoorix_desktop_lib";
constexpr std::string_view kEnvHeader =
    "# Brindlemoorix (desktop and native share this file). Edit freely; the app never rewrites "
    "it.\n";

// An absent or unreadable file counts as empty text. In copy_runtime_payload a runtime without
// release.env therefore equals a missing marker, and nothing is copied.
std::string read_text_or_empty(const fs::path& path) {
  auto read = base::files::read(path);
  return read.ok() ? std::move(read.bytes) : std::string();
}

// The runtime's documents, scripts, database files and configuration follow each update of the
// program files; the skills are copied once and then belong to the user.
base::Status copy_runtime_payload(const Paths& paths) {
  const std::string release = read_text_or_empty(paths.runtime / "release.env");
  const fs::path marker = paths.root / ".runtime-payload";
  // The whole text is compared, not a version order, so going back to an older runtime also copies
  // its payload again.
  if (release != read_text_or_empty(marker)) {
    for (const char* folder : {"docs", "scripts", "database", "config"}) {
      // Returning here leaves the marker as it was, so the next boot tries all four folders again.
      if (auto copied = copy_payload_tree(paths.runtime / folder, paths.root / folder); !copied) {
        return copied;
      }
    }
    for (const char* file : {"version.json", "release.env"}) {
      [[maybe_unused]] const auto copied =
          base::files::copy_replacing(paths.runtime / file, paths.root / file);
    }
    // Written after the folders, because a matching marker makes later boots skip the copy.
    [[maybe_unused]] const auto marked = base::files::replace(marker, release);
  }
  std::error_code ec;
  // The mere presence of the folder decides; even an empty skills folder is left alone on later
  // boots.
  if (!fs::exists(paths.root / "skills", ec)) {
    if (auto copied = copy_payload_tree(paths.runtime / "share" / "skills", paths.root / "skills");
        !copied) {
      return copied;
    }
  }
  // fs::exists follows links, so a dangling link also arrives here and is left to write_new. When
  // the check itself fails, nothing is written.
  if (!fs::exists(paths.env_file, ec) && !ec) {
    // Never through a dangling link: a .env that is a link belongs to the user as it is.
    [[maybe_unused]] const auto written = base::files::write_new(paths.env_file, kEnvHeader);
  }
  return base::success();
}

// The server pid in the first line of postmaster.pid.
std::optional<std::uint32_t> postmaster_pid(const fs::path& data_dir) {
  const auto read = base::files::read(data_dir / "postmaster.pid");
  if (!read.ok()) return std::nullopt;
  const std::string_view all = read.bytes;
  // Without a newline, find gives npos and substr keeps the whole text, so a file of one line
  // works too.
  const std::string_view first = all.substr(0, all.find('\n'));
  std::uint64_t pid = 0;
  if (!base::is_valid_utf8(first) || !base::parse_unsigned(base::trim_unicode(first), UINT32_MAX, pid)) {
    return std::nullopt;
  }
  // 0 and numbers beyond pid_t name no process (kill(0, …) would address our own group).
  if (pid == 0 || pid > INT_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(pid);
}

// Gives the pid only when the lock file names a running process that is not known to be another
// program.
std::optional<std::uint32_t> live_server(const PgLayout& pg) {
  const auto pid = postmaster_pid(pg.data_dir);
  // A dead pid leaves the lock file in place; only a pid now used by another program leads to its
  // removal below.
  if (!pid || !is_alive(static_cast<int>(*pid))) return std::nullopt;
  const auto info = process_info(*pid);
  // When process_info finds nothing, the pid still counts as the server, so the lock is not
  // removed on a guess.
  if (info && !base::starts_with_ignore_case(info->name, "postgres")) {
    const fs::path lock = pg.data_dir / "postmaster.pid";
    log::warn(kModeTarget, "[Mode] {} names pid {}, which now runs another program; removing the stale lock",
              lock.string(), *pid);
    std::error_code ec;
    fs::remove(lock, ec);
    if (ec) log::warn(kModeTarget, "[Mode] Cannot remove {}: {}", lock.string(), base::os_error(ec.value()));
    return std::nullopt;
  }
  return pid;
}

}  // namespace

// The live server is looked for before the binaries, so a running one is adopted even when bin_dir
// holds no postgres.
DbPlan cluster_plan(const PgLayout& pg, const ReclaimOutcome& recorded) {
  if (const auto pid = live_server(pg)) {
    // With 4120 recorded and 4120 alive the server is ours; with another recorded pid, or no
    // database line read, it is not.
    const bool ours = recorded.db_line_read && recorded.db_pid == *pid;
    return db_plan::AlreadyRunning{*pid, ours};
  }
  if (regular_file_at(pg.bin_dir / "postgres")) {
    // A missing PG_VERSION makes the start fresh, which plan_database answers by creating the
    // cluster.
    return db_plan::Start{!regular_file_at(pg.data_dir / "PG_VERSION")};
  }
  return db_plan::Unavailable{fmt::format(
      "No PostgreSQL in {} and none installed on this machine — this build carries no database "
      "bundle for this platform. Install PostgreSQL with pgvector (macOS: `brew install "
      "postgresql@17 pgvector`, or Postgres.app) and Retry, or set DATABASE_URL in .env to an "
      "existing PostgreSQL with pgvector.",
      pg.bin_dir.string())};
}

base::Result<DbPlan> plan_database(const ShellContext& context) {
  const Paths& paths = context.shell_paths;
  const ReclaimOutcome recorded = reclaim_children(context);

  for (const fs::path& dir : {paths.logs_dir / "tasks", paths.run_dir}) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return base::Failure{base::os_error(ec.value())};
  }
  if (auto payload = copy_runtime_payload(paths); !payload) return base::Failure{payload.error()};

  // Has to come before cluster_plan, which judges the data folder by what it holds at that moment.
  if (paths.pg) recover_unfinished_creation(*paths.pg);
  DbPlan plan = paths.pg ? cluster_plan(*paths.pg, recorded) : DbPlan{db_plan::NoPrivateCluster{}};
  set_degraded(context, "db-plan", std::nullopt);

  if (const auto* unavailable = std::get_if<db_plan::Unavailable>(&plan)) {
    // A problem found during discovery says more than the general message, so it is shown when
    // there is one.
    const std::string shown = context.pg_problem.value_or(unavailable->message);
    log::warn(kLibTarget, "[Shell] Starting without a private database: {}", shown);
    set_degraded(context, "db-plan", fmt::format("Brindlemoorix started without its database: {}", shown));
    return plan;
  }
  const auto* start = std::get_if<db_plan::Start>(&plan);
  // Start comes only from cluster_plan, which runs only when paths.pg is set, so the dereference
  // below holds.
  if (start && start->fresh) {
    if (auto created = create_cluster(*paths.pg); !created) {
      log::warn(kLibTarget, "[Shell] Starting without a private database: {}", created.error());
      set_degraded(context, "db-plan",
                   fmt::format("The database could not be created ({}) — see {}, then restart "
                               "Brindlemoorix.",
                               created.error(), paths.pg->setup_log.string()));
      return DbPlan{db_plan::Unavailable{created.error()}};
    }
  }
  return plan;
}

}  // namespace bm::prepare
