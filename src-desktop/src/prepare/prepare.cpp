/*
 * Builds the ShellContext that the rest of the boot works from. prepare_layout runs the steps in a
 * fixed order: old data is moved before .env is read, .env decides the paths, the secrets store
 * may drop the private cluster, and only a remaining cluster has its binaries searched for.
 * Settings that cannot be applied become warnings and degraded notes instead of errors. The child
 * environment is put together last, from the final paths, ports and PATH values, and is logged
 * with secrets masked.
 */
#include "prepare/prepare.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "platform/log.hpp"
#include "prepare/admin.hpp"
#include "prepare/db.hpp"
#include "prepare/installed.hpp"
#include "prepare/migrate.hpp"
#include "prepare/process.hpp"

namespace bm::prepare {

namespace fs = std::filesystem;

namespace {

// script is relative to the runtime's node/bin folder, where the launcher itself lies.
struct Launcher {
  const char* name;
  const char* script;
};
constexpr Launcher kLaunchers[] = {
    {"npm", "../lib/node_modules/npm/bin/npm-cli.js"},
    {"npx", "../lib/node_modules/npm/bin/npx-cli.js"},
    {"corepack", "../lib/node_modules/corepack/dist/corepack.js"},
};

// A variable that is set but empty comes back as an empty string, not as none.
std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !base::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// Whether root/desktop holds anything the data move will act on.
bool desktop_has_data(const fs::path& desktop) {
  std::error_code ec;
  fs::directory_iterator it(desktop, ec);
  if (ec) return false;
  // Links do not count, so a folder holding nothing but links gives false. An entry whose type
  // cannot be read counts as data.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code kind_ec;
    const fs::file_status status = it->symlink_status(kind_ec);
    if (kind_ec || !fs::is_symlink(status)) return true;
  }
  return false;
}

void publish_moving_status(const PrepareOptions& options) {
  // The callback is optional; without one the move goes ahead unannounced.
  if (!options.publish_early_status) return;
  records::ShellStatus status;
  status.state = records::ShellState::starting;
  status.phase = "preparing";
  status.message = "Moving your data into the shared folder…";
  options.publish_early_status(status);
}

// The secrets store may name the database; then no private cluster is run. The URL itself is
// neither kept nor logged.
void ask_secrets_store(const fs::path& root, const fs::path& runtime, const EnvMap& env,
                       Paths& paths) {
  // The same two defaults stand in build_child_env, so the admin tool here and the children later
  // open the same store. Change them together.
  const fs::path key_file = non_empty(env, "VAULT_KEY_FILE").value_or((root / "vault.key").string());
  const fs::path vault_file =
      non_empty(env, "VAULT_FILE").value_or((root / "vault.json.enc").string());
  const fs::path admin = admin_bin(runtime);
  // With no vault file or no admin program nothing is started, and the private cluster stays
  // planned.
  if (!regular_file_at(vault_file) || !regular_file_at(admin)) return;
  Command command;
  command.program = admin;
  command.args = {"vault", "get", "global/DATABASE_URL", "--reveal"};
  command.cwd = paths.child_root;
  command.env = {{"BRINDLEMOORIX_ROOT", paths.child_root.string()},
                 {"BRINDLEMOORIX_ENV_FILE", paths.env_file.string()},
                 {"VAULT_KEY_FILE", key_file.string()},
                 {"VAULT_FILE", vault_file.string()},
                 {"BRINDLEMOORIX_DESKTOP", "1"}};
  command.in = Stdio::null();
  command.out = Stdio::piped();
  command.err = Stdio::null();
  // A failure to run, or taking longer than 15 s, leaves paths.pg set, so the boot goes on with
  // the private cluster.
  const auto run = run_with_timeout(command, 15);
  if (!run) {
    log::warn(kShellTarget, "[Shell] cannot ask the secrets store for DATABASE_URL: {}",
              run.error());
    return;
  }
  // Only exit code 0 with output that is not blank counts; a key that is present but blank keeps
  // the private cluster.
  if (run.value().status.code == 0 && !base::trim_unicode(base::utf8_lossy(run.value().out)).empty()) {
    log::info(kShellTarget,
              "[Shell] DATABASE_URL is in the secrets store: using that database, not a "
              "private cluster");
    paths.pg.reset();
  }
}

// Only words the warnings and changes no path. It has to run after discovery, so that the folder
// named as the replacement is the one really used.
std::vector<std::string> pg_setting_warnings(const EnvMap& env, const Paths& paths) {
  std::vector<std::string> warnings;
  if (const auto dir = non_empty(env, "BUNDLED_PG_DIR")) {
    if (!regular_file_at(normalize_path(*dir) / "bin" / "postgres")) {
      const bool usable = paths.pg && regular_file_at(paths.pg->bin_dir / "postgres");
      warnings.push_back(fmt::format("BUNDLED_PG_DIR={} in .env has no bin/{}; using {} instead",
                                     *dir, "postgres",
                                     usable ? paths.pg->bin_dir.string() : "no PostgreSQL"));
    }
  }
  if (const auto data = non_empty(env, "BUNDLED_PG_DATA")) {
    // The nearest existing folder decides whether the cluster can be created there.
    fs::path at = normalize_path(*data);
    std::error_code ec;
    // Climbs to the nearest existing folder: for /data/pg/main with only /data present, it stops
    // at /data. The break ends the climb at the root, whose parent is itself.
    while (!fs::exists(at, ec)) {
      if (!at.has_relative_path() || at.parent_path() == at) break;
      at = at.parent_path();
    }
    if (!fs::exists(at, ec)) {
      warnings.push_back(fmt::format("BUNDLED_PG_DATA={} in .env is not a path on this machine", *data));
    } else if (!fs::is_directory(at, ec)) {
      warnings.push_back(fmt::format("BUNDLED_PG_DATA={} in .env: {} is a file, not a folder",
                                     *data, at.string()));
    } else {
      const fs::perms perms = fs::status(at, ec).permissions();
      const auto write_bits = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
      // Only the mode bits are read: the warning appears when none of the three write bits is set.
      if ((perms & write_bits) == fs::perms::none) {
        warnings.push_back(fmt::format(
            "BUNDLED_PG_DATA={} in .env: {} is read-only, so the database cannot be created there",
            *data, at.string()));
      }
    }
  }
  return warnings;
}

// None means that no local dictation port is used: either the user switched it off with 0, off or
// false in any case, or DICTATION_STT_URL names a service to use instead.
std::optional<std::uint16_t> local_stt_port(const EnvMap& env) {
  const auto on_device = env.find("DICTATION_ON_DEVICE");
  if (on_device != env.end()) {
    const std::string word = base::ascii_lower(base::trim_unicode(on_device->second));
    if (word == "0" || word == "off" || word == "false") return std::nullopt;
  }
  if (non_blank(env, "DICTATION_STT_URL")) return std::nullopt;
  std::uint16_t port = 8790;
  const auto local = env.find("DICTATION_LOCAL_PORT");
  std::uint64_t value = 0;
  // Text that is not a number, or one above 65535, keeps the default: "70000" gives 8790, " 9000 "
  // gives 9000.
  if (local != env.end() && base::parse_unsigned(base::trim_unicode(local->second), 65535, value)) {
    port = static_cast<std::uint16_t>(value);
  }
  return port;
}

// The runtime's own folders come first, so its node is found before one installed on the machine.
// Later repeats are dropped: login "/usr/bin:/bin" and process "/bin:/opt/x" add /usr/bin, /bin
// and /opt/x.
std::string child_path(const fs::path& runtime, const std::optional<std::string>& login_path,
                       const std::optional<std::string>& process_path) {
  std::vector<std::string> pieces;
  std::set<std::string> seen;
  auto add = [&](std::string_view piece) {
    // Empty pieces are skipped because an empty PATH entry means the current folder.
    if (piece.empty() || !seen.insert(std::string(piece)).second) return;
    pieces.emplace_back(piece);
  };
  add((runtime / "node" / "bin").string());
  add((runtime / "bin").string());
  for (const auto& value : {login_path, process_path}) {
    if (!value) continue;
    for (auto piece : base::split(*value, ':')) add(piece);
  }
  return base::join(pieces, ":");
}

// Holds references, so everything passed in must outlive the build_child_env call.
struct ChildEnvInputs {
  const Paths& paths;
  const EnvMap& env;
  const EnvMap& release_env;
  const std::optional<EnvMap>& postgres_env;
  const Ports& ports;
  std::optional<std::uint16_t> stt_port;
  const std::optional<std::string>& login_path;
  const std::optional<std::string>& process_path;
};

// The order of the assignments is the precedence, as a later one replaces an earlier one. Values
// from release.env can override the four set before them, but not the ports, the desktop marker or
// PATH.
EnvMap build_child_env(const ChildEnvInputs& in) {
  const Paths& p = in.paths;
  EnvMap child;
  child["BRINDLEMOORIX_ROOT"] = p.child_root.string();
  child["BRINDLEMOORIX_ENV_FILE"] = p.env_file.string();
  child["NODE_ENV"] = "production";
  child["NEXT_TELEMETRY_DISABLED"] = "1";
  for (const auto& [key, value] : in.release_env) child[key] = value;
  child["WEB_PORT"] = std::to_string(in.ports.web_port);
  child["WORKER_PORT"] = std::to_string(in.ports.worker_port);
  // Defaults for settings the user's .env may give itself (an empty value counts as given).
  const std::pair<const char*, fs::path> defaults[] = {
      {"WORKTREE_DIR", p.child_root / "worktrees"},
      {"LOG_DIR", p.child_root / "logs" / "tasks"},
      {"SKILL_WORK_DIR", p.child_root / "docs" / "skill-work"},
      {"AGENT_CLI_DIR", p.child_root / "agents"},
      {"PRESET_SKILLS_DIR", p.runtime / "share" / "skills" / "presets"},
      {"VAULT_KEY_FILE", p.root / "vault.key"},
      {"VAULT_FILE", p.root / "vault.json.enc"},
  };
  for (const auto& [key, value] : defaults) {
    // A key present in .env is not given its default here, even when its value is empty. For a key
    // missing there, the default also replaces a value from release.env.
    if (!in.env.count(key)) child[key] = value.string();
  }
  auto trimmed = [&](const char* key) -> std::string {
    const auto it = in.env.find(key);
    return it == in.env.end() ? std::string() : std::string(base::trim_unicode(it->second));
  };
  if (const std::string listen = trimmed("LISTEN_HOST"); !listen.empty()) {
    child["LISTEN_HOST"] = listen;
  } else {
    const std::string web = trimmed("WEB_HOST");
    const std::string worker = trimmed("WORKER_HOST");
    child["WEB_HOST"] = web.empty() ? "127.0.0.1" : web;
    child["WORKER_HOST"] = worker.empty() ? "127.0.0.1" : worker;
  }
  child["BRINDLEMOORIX_DESKTOP"] = "1";
  child["BRINDLEMOORIX_WORKER_BIN"] = worker_bin(p.runtime).string();
  child["BRINDLEMOORIX_WORKER_HANDOVER"] = (p.run_dir / "worker_handover").string();
  child["MIGRATE_ON_START"] = "true";
  // postgres_env is read only when a private cluster is planned, so without one no DATABASE_URL is
  // added from here.
  if (in.postgres_env) {
    if (auto url = child_database_url(in.env, in.postgres_env)) child["DATABASE_URL"] = *url;
  }
  if (in.stt_port) {
    for (const auto& [key, value] : dictation_worker_env(*in.stt_port)) child[key] = value;
  }
  child["PATH"] = child_path(p.runtime, in.login_path, in.process_path);
  return child;
}

}  // namespace

// Makes npm, npx and corepack in node/bin small scripts that load the real program from node/lib.
// Files that already work this way, or that cannot be read as text, are left alone, so repeated
// runs change nothing more.
void repair_node_launchers(const fs::path& runtime) {
  const fs::path bin = runtime / "node" / "bin";
  if (!directory_at(bin)) return;
  const bool npm_installed = directory_at(runtime / "node" / "lib" / "node_modules" / "npm");
  for (const auto& launcher : kLaunchers) {
    const fs::path file = bin / launcher.name;
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(file, ec);
    bool rewrite = false;
    // A missing launcher is created only when the npm package is there; this one test covers
    // corepack too.
    if (ec || !fs::exists(status)) {
      rewrite = npm_installed;
    } else if (fs::is_symlink(status)) {
      rewrite = true;
    } else {
      const base::files::Read content = base::files::read(file);
      if (!content.ok() || !base::is_valid_utf8(content.bytes)) continue;
      // These requires are relative to the package's own bin folder. In a plain copy under
      // node/bin, '../lib/cli.js' would mean node/lib/cli.js, which is not where npm keeps it.
      rewrite = content.bytes.find("require('../lib/cli.js')") != std::string::npos ||
                content.bytes.find("require('./lib/corepack.cjs')") != std::string::npos;
    }
    if (!rewrite) continue;
    // For a link this removes the link and not its target, so the new script does not overwrite
    // the file inside the package.
    fs::remove(file, ec);
    // Joining with __dirname finds the script from the launcher's own place, whatever the working
    // directory is.
    const std::string body = fmt::format(
        "#!/usr/bin/env node\nconst path = require('node:path');\nrequire(path.join(__dirname, "
        "'{}'));\n",
        launcher.script);
    // The umask can take bits away from a mode given at creation, so the mode is set again
    // afterwards.
    if (base::files::write_new(file, body, 0755)) ::chmod(file.c_str(), 0755);
  }
}

// Asks the user's login shell for its PATH, since a program started from the desktop often lacks
// the folders added by the shell profile. None on failure or after 5 s; callers then rely on the
// process PATH alone.
std::optional<std::string> login_shell_path() {
  Command command;
  command.program = env_var("SHELL").value_or("/bin/sh");
  command.args = {"-lc", "echo \"__BMR_PATH__${PATH}\""};
  command.in = Stdio::null();
  command.out = Stdio::piped();
  command.err = Stdio::null();
  const auto run = run_with_timeout(command, 5);
  if (!run) {
    log::warn(kEnvTarget, "[Env] login shell PATH capture failed: {}", run.error());
    return std::nullopt;
  }
  // Profiles may print greetings first; the marker line is what counts, whatever the exit.
  const std::string out = base::utf8_lossy(run.value().out);
  for (auto line : base::lines(out)) {
    if (line.rfind("__BMR_PATH__", 0) != 0) continue;
    // The marker is 12 characters long: "__BMR_PATH__/usr/bin:/bin" leaves "/usr/bin:/bin". An
    // empty rest counts as no answer.
    const std::string_view rest = base::trim_unicode(line.substr(12));
    if (rest.empty()) return std::nullopt;
    return std::string(rest);
  }
  return std::nullopt;
}

// Matches anywhere in the name and in any case, preferring to hide too much: VAULT_KEY_FILE is
// masked because it contains KEY, although it only holds a path.
bool is_secret_key(std::string_view key) {
  const std::string upper = base::ascii_upper(key);
  for (const char* word : {"PASSWORD", "TOKEN", "SECRET", "KEY", "DATABASE_URL", "PGPASSWORD"}) {
    if (upper.find(word) != std::string::npos) return true;
  }
  return false;
}

// For the log only; the map handed to the children keeps its real values.
std::string child_env_line(const EnvMap& child_env) {
  std::vector<std::string> pairs;
  for (const auto& [key, value] : child_env) {
    // Values of other keys may still carry a URL with a password (from release.env, say).
    pairs.push_back(is_secret_key(key) ? fmt::format("{}=[redacted]", key)
                                       : fmt::format("{}={}", key, redact_urls(value)));
  }
  return fmt::format("[Shell] child env: {}", base::join(pairs, " "));
}

// The steps depend on each other, so check what each one reads before moving it. Problems are
// gathered in `notes` under a key for each topic and handed over through context.degraded.
ShellContext prepare_layout(std::string_view runtime_text, const PrepareOptions& options) {
  const fs::path root = state_root();
  remove_leftover_password_file(root);
  const fs::path runtime = normalize_path(runtime_text);
  repair_node_launchers(runtime);

  std::map<std::string, std::string> notes;
  if (desktop_has_data(root / "desktop")) publish_moving_status(options);
  // Has to come before .env is read, because the move may merge the older install's .env into the
  // shared one.
  if (auto layout = migrate_desktop_data(root)) notes["layout"] = std::move(*layout);

  bool native = false;
  if (const auto installed = installed_json_path()) {
    // A recorded native install means that build_paths plans no private cluster unless
    // BUNDLED_PG_DATA asks for one.
    native = native_install_recorded(*installed);
    record_desktop_version(*installed, kAppVersion);
  }

  // Serves only to find .env; the second call takes the values read from it into account.
  const Paths first = build_paths(root.string(), runtime.string(), {}, native);
  EnvFile env = read_env_file(first.env_file);
  Paths paths = build_paths(root.string(), runtime.string(), env.values, native);

  // An explicit BUNDLED_PG_DATA outranks the secrets store, so the store is not asked then.
  if (paths.pg && !non_empty(env.values, "BUNDLED_PG_DATA")) {
    ask_secrets_store(root, runtime, env.values, paths);
  }
  const std::optional<std::string> login_path = login_shell_path();
  const std::optional<std::string> process_path = env_var("PATH");

  std::optional<std::string> pg_problem;
  // Comes after the secrets store, which may have dropped the cluster and with it the need to
  // search. A complete bin folder is used as it is.
  if (paths.pg && !pg_bin_complete(paths.pg->bin_dir)) {
    const PgDiscovery outcome =
        discover_postgres(*paths.pg, login_path, process_path, options.system_root);
    pg_problem = apply_discovery(*paths.pg, outcome);
  }
  // With a postgres at hand the problem need not stop the start, so it becomes a note and is
  // cleared. With none, it stays in the context, and plan_database shows it in place of the
  // general message.
  if (paths.pg && regular_file_at(paths.pg->bin_dir / "postgres") && pg_problem) {
    log::warn(kShellTarget, "[Shell] {}", *pg_problem);
    notes["pg-system"] = std::move(*pg_problem);
    pg_problem.reset();
  }

  for (auto& warning : pg_setting_warnings(env.values, paths)) {
    env.warnings.push_back(std::move(warning));
  }
  const EnvMap release_env = read_env_map(runtime / "release.env");
  const std::optional<EnvMap> postgres_env =
      paths.pg ? read_postgres_env(paths.pg->env_file) : std::nullopt;
  Ports ports = resolve_ports(env.values);
  // Port warnings join those from .env and the PostgreSQL settings, so the user sees a single
  // "env" note.
  for (auto& warning : ports.warnings) env.warnings.push_back(std::move(warning));
  for (const auto& warning : env.warnings) log::warn(kShellTarget, "[Shell] .env: {}", warning);
  if (!env.warnings.empty()) {
    notes["env"] =
        fmt::format("Some settings were not applied: {}.", base::join(env.warnings, "; "));
  }

  const std::optional<std::uint16_t> stt_port = local_stt_port(env.values);
  // The braces bind references to these locals, so this has to stay above the moves into the
  // context.
  EnvMap child_env = build_child_env(
      {paths, env.values, release_env, postgres_env, ports, stt_port, login_path, process_path});

  log::info(kShellTarget, "[Shell] state root {}, runtime {}, native install: {}",
            paths.child_root.string(), runtime.string(), native);
  log::info(kShellTarget, "{}", child_env_line(child_env));

  ShellContext context;
  // From here on the locals are moved from; anything that still needs paths or notes belongs
  // above.
  context.shell_paths = std::move(paths);
  context.pg_problem = std::move(pg_problem);
  context.child_env = std::move(child_env);
  context.degraded.set(std::move(notes));
  context.stt_port = stt_port;
  context.web_port = ports.web_port;
  context.worker_port = ports.worker_port;
  return context;
}

}  // namespace bm::prepare
