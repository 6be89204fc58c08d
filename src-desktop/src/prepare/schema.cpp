#include "prepare/schema.hpp"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "base/text.hpp"
#include "platform/log.hpp"
#include "prepare/db.hpp"

namespace bm::prepare {

namespace {

constexpr std::string_view kLibTarget = "brindlemoorix_desktop_lib";

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The text between the quotes of a debug form: quotes, backslashes and control characters
// escaped (\n, \r, \t, else \u{hex}) so that the log line stays one line.
std::string escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out;
}

using Clock = std::chrono::steady_clock;

// How long the step waits for a server that is still starting (replaying its write-ahead log
// after a crash, say): as long as the supervisor's default start deadline for the database,
// which lives above this layer and so cannot be read here.
constexpr auto kStartingWait = std::chrono::seconds(120);
constexpr auto kStartingPoll = std::chrono::milliseconds(250);

// What the server answers a connection attempt now. `starting` is SQLSTATE 57P03 (starting up,
// not yet accepting connections, in recovery), which pg_isready reports as "rejecting
// connections"; `other` when nothing answers or the tool cannot run.
enum class Answer { accepting, starting, other };

Answer server_answer(const PgLayout& pg, const std::string& port) {
  Command ping = pg_tool_command(pg.bin_dir, "pg_isready");
  ping.args = {"-h", std::string(kDbHost), "-p", port, "-U", std::string(kDbUser),
               "-d", "postgres", "-t", "10", "-q"};
  ping.in = Stdio::null();
  ping.out = Stdio::null();
  ping.err = Stdio::null();
  auto child = spawn(ping);
  if (!child) return Answer::other;
  auto run = child->wait_output();
  if (!run || !run->status.code) return Answer::other;
  switch (*run->status.code) {
    case 0: return Answer::accepting;
    case 1: return Answer::starting;
    default: return Answer::other;
  }
}

// Waits while the server says it is still starting; false when it still did at the deadline.
bool wait_while_starting(const PgLayout& pg, const std::string& port, Clock::time_point deadline) {
  bool told = false;
  while (server_answer(pg, port) == Answer::starting) {
    if (!told) {
      log::info(kLibTarget, "[Shell] The database server is still starting up; waiting until it accepts connections");
      told = true;
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kStartingPoll);
  }
  if (told) log::info(kLibTarget, "[Shell] The database server accepts connections");
  return true;
}

// Whether the console's database exists. A server that is still starting knows nothing yet: its
// answer is waited out, never taken for a missing database.
base::Result<bool> database_exists(const PgLayout& pg, const std::string& port,
                             const std::string& password) {
  const auto deadline = Clock::now() + kStartingWait;
  for (;;) {
    if (!wait_while_starting(pg, port, deadline)) {
      return base::Failure{fmt::format(
          "the database server on {}:{} was still starting up after {}s", kDbHost, port,
          std::chrono::duration_cast<std::chrono::seconds>(kStartingWait).count())};
    }
    Command exists = psql_command(pg.bin_dir, port, password, "postgres");
    exists.args.insert(exists.args.end(),
                       {"-c", fmt::format("SELECT 1 FROM pg_database WHERE datname = '{}'", kDbName)});
    exists.out = Stdio::piped();
    auto child = spawn(exists);
    if (!child) return false;
    auto run = child->wait_output();
    if (run && run->status.success()) return base::trim_unicode(base::utf8_lossy(run->out)) == "1";
    // Refused, or any other error, counts as missing, as it always did; a server that went
    // back to starting (a restart after a crash of one of its processes) is waited for again.
    if (server_answer(pg, port) != Answer::starting) return false;
  }
}

// Makes sure the console's database and the pgvector extension exist in the private cluster.
// Skipped (success) when there is no usable private cluster to set up.
base::Status create_database(const ShellContext& context) {
  const auto plan = context.db_plan.get();
  if (plan && std::holds_alternative<db_plan::Unavailable>(*plan)) return base::success();
  const auto& pg = context.shell_paths.pg;
  if (!pg) return base::success();
  const auto env = read_postgres_env(pg->env_file);
  if (!env) return base::success();

  const auto port = pg_port(*env);
  if (!port) return base::failure("postgres.env has no PGPORT");
  const std::string port_text = std::to_string(*port);
  const auto pw = env->find("PGPASSWORD");
  const std::string password = pw == env->end() ? std::string() : pw->second;

  auto present = database_exists(*pg, port_text, password);
  if (!present) return base::failure(present.error());
  if (!*present) {
    Command create = psql_command(pg->bin_dir, port_text, password, "postgres");
    create.args.insert(create.args.end(), {"-c", fmt::format("CREATE DATABASE {}", kDbName)});
    if (auto made = run_pg_tool(std::move(create), "create the brindlemoorix database", pg->setup_log);
        !made) {
      return made;
    }
  }
  Command vector = psql_command(pg->bin_dir, port_text, password, kDbName);
  vector.args.insert(vector.args.end(), {"-c", "CREATE EXTENSION IF NOT EXISTS vector"});
  return run_pg_tool(std::move(vector), "enable pgvector", pg->setup_log);
}

// What the tool printed, for the log, the notes and the refusal: an address it names (one it
// could not connect to, say) loses its password first.
std::string migrate_detail(const AdminOutput& output) {
  return redact_urls(base::trim_unicode(output.stdout_text));
}

}  // namespace

MigrateOutcome classify_migrate(const AdminOutput& output) {
  if (!output.code) return migrate_outcome::Failed{"migrate was killed"};
  switch (*output.code) {
    case 0: return migrate_outcome::Applied{};
    case 3: return migrate_outcome::Skipped{};
    case 4: return migrate_outcome::SchemaAhead{};
    default: {
      std::string out = migrate_detail(output);
      if (!out.empty()) return migrate_outcome::Failed{std::move(out)};
      return migrate_outcome::Failed{fmt::format("migrate exited with {}", *output.code)};
    }
  }
}

std::string debug_form(const MigrateOutcome& outcome) {
  return std::visit(Overloaded{
                        [](const migrate_outcome::Applied&) { return std::string("Applied"); },
                        [](const migrate_outcome::Skipped&) { return std::string("Skipped"); },
                        [](const migrate_outcome::SchemaAhead&) { return std::string("SchemaAhead"); },
                        [](const migrate_outcome::Failed& f) {
                          return fmt::format("Failed(\"{}\")", escaped(f.text));
                        },
                    },
                    outcome);
}

std::string schema_ahead_text() {
  return fmt::format(
      "The database was updated by a newer Brindlemoorix. Update the desktop app by re-running "
      "the installer (curl -fsSL {site}/install.sh | bash, or irm {site}/install.ps1 | iex on "
      "Windows), or open the console install instead.",
      fmt::arg("site", kDownloadSite));
}

SchemaResult setup_database(const ShellContext& context) {
  const base::Status setup = create_database(context);
  std::optional<std::string> setup_note;
  if (!setup) {
    log::warn(kLibTarget, "[Shell] Database setup failed, starting anyway: {}", setup.error());
    setup_note = fmt::format("The database could not be set up: {}. Fix it, then restart Brindlemoorix.",
                             setup.error());
  }
  set_degraded(context, "db-setup", setup_note);

  auto run = run_admin(context, {"migrate"}, std::nullopt, 60);
  if (!run) {
    log::warn(kLibTarget, "[Shell] migrate could not run, starting the worker anyway: {}", run.error());
    set_degraded(context, "migrate",
                 fmt::format("The database schema was not applied ({}); the worker retries it when "
                             "it starts.",
                             run.error()));
    ensure_internal_token(context, true);
    return schema_result::Done{};
  }

  const MigrateOutcome outcome = classify_migrate(*run);
  const std::string detail = migrate_detail(*run);
  log::info(kLibTarget, "[Shell] migrate: {}", debug_form(outcome));
  ensure_internal_token(context, true);

  if (std::holds_alternative<migrate_outcome::SchemaAhead>(outcome)) {
    return schema_result::Refuse{fmt::format("{} ({})", schema_ahead_text(), detail)};
  }
  if (const auto* failed = std::get_if<migrate_outcome::Failed>(&outcome)) {
    log::warn(kLibTarget, "[Shell] migrate failed, starting the worker anyway: {}", failed->text);
    set_degraded(context, "migrate",
                 fmt::format("Applying the database schema failed ({}); the worker retries it when "
                             "it starts — see {}.",
                             failed->text, (context.shell_paths.logs_dir / "worker.log").string()));
    return schema_result::Done{};
  }
  set_degraded(context, "migrate", std::nullopt);
  return schema_result::Done{};
}

}  // namespace bm::prepare
