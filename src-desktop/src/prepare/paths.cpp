/*
 * Works out the folder layout from the root, the runtime and the .env values, and searches the
 * machine for an installed PostgreSQL. build_paths only computes names and creates nothing. For
 * the search, discover_postgres fills a candidate queue in order of preference, find_pg_candidate
 * drains it into distinct complete folders, and small tool runs check version and pgvector.
 * apply_discovery then writes the result into the layout and words the message for the user.
 */
#include "prepare/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "platform/log.hpp"

namespace bm::prepare {

namespace fs = std::filesystem;

// The path is returned as given; the two prefixes only cause a warning. rfind with position 0
// tests for a prefix.
fs::path normalize_path(std::string_view text) {
  if (text.rfind("\\\\?\\", 0) == 0 || text.rfind("//?/", 0) == 0) {
    log::warn(kPathsTarget,
              "[Shell] {} stays in verbatim form (longer than {} characters or not a plain "
              "path); tools run through cmd.exe may fail — install to a shorter folder",
              text, 260);
  }
  return fs::path(std::string(text));
}

// An empty HOME counts as unset, and the user database is asked instead.
std::optional<fs::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  // sysconf gives -1 when the system names no limit, so a fixed size stands in.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(static_cast<std::size_t>(size > 0 ? size : 16384));
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry, leaving found null, hence both tests.
  // pw_dir points into buf, so it is copied into a path before buf goes away.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir) {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

std::optional<fs::path> xdg_data_home() {
  const char* value = std::getenv("XDG_DATA_HOME");
  // Testing the first character for a slash rejects the empty string as well.
  if (!value || *value != '/') return std::nullopt;
  return fs::path(value);
}

void forget_relative_xdg_data_home() {
  const char* value = std::getenv("XDG_DATA_HOME");
  // An empty value stays, since it already counts as unset.
  if (value && *value && *value != '/') ::unsetenv("XDG_DATA_HOME");
}

fs::path state_root() {
  const fs::path home = home_dir().value_or(fs::path("."));
  return normalize_path((home / ".brindlemoorix").string());
}

// The error_code overload does not throw; a missing file, a dangling link and a folder that may
// not be read all give false.
bool regular_file_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool directory_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// prepare_layout calls this twice: first with no values, to learn where .env lies, then with the
// values read from it. env_file must therefore depend on the root alone.
Paths build_paths(std::string_view root_text, std::string_view runtime_text,
                  const EnvMap& values, bool native) {
  Paths paths;
  paths.root = normalize_path(root_text);
  paths.runtime = normalize_path(runtime_text);
  paths.logs_dir = paths.root / "logs";
  std::optional<fs::path> configured;
  if (auto dir = non_empty(values, "BUNDLED_PG_DIR")) configured = normalize_path(*dir);

  std::optional<fs::path> data_dir;
  // BUNDLED_PG_DATA asks for a private cluster even in a native install or beside a DATABASE_URL.
  // Without it, root/pgdata is used only when neither of those applies; otherwise pg stays empty.
  if (auto data = non_empty(values, "BUNDLED_PG_DATA")) {
    data_dir = normalize_path(*data);
  } else if (!native && !non_empty(values, "DATABASE_URL")) {
    data_dir = paths.root / "pgdata";
  }
  if (data_dir) {
    PgLayout pg;
    // BUNDLED_PG_DIR names the folder above bin: "/opt/pg" gives "/opt/pg/bin". If no postgres is
    // found there, the runtime's own folder is used and pg_setting_warnings reports it.
    pg.bin_dir = configured && regular_file_at(*configured / "bin" / "postgres")
                     ? *configured / "bin"
                     : paths.runtime / "pgsql" / "bin";
    pg.data_dir = *data_dir;
    pg.env_file = paths.root / "postgres.env";
    pg.log_file = paths.logs_dir / "postgres.log";
    pg.setup_log = paths.logs_dir / "postgres-setup.log";
    paths.pg = std::move(pg);
  }
  paths.env_file = paths.root / ".env";
  paths.run_dir = paths.root / "run";
  paths.child_root = paths.root;
  return paths;
}

fs::path admin_bin(const fs::path& runtime) { return runtime / "bin" / "brindlemoorix-admin"; }
fs::path worker_bin(const fs::path& runtime) { return runtime / "bin" / "brindlemoorix-worker"; }

bool pg_bin_complete(const fs::path& dir) {
  for (const char* program : {"postgres", "initdb", "pg_ctl", "psql"}) {
    if (!regular_file_at(dir / program)) return false;
  }
  return true;
}

// The command is taken by value, so the streams set here replace whatever the caller chose. The
// exit status is not judged here; has_pgvector checks it itself.
std::optional<RunOutput> run_tool_logged(Command command) {
  command.in = Stdio::null();
  command.out = Stdio::piped();
  command.err = Stdio::null();
  auto run = run_with_timeout(command, 10);
  if (!run) {
    log::warn(kPathsTarget, "[Db] {}: {}", command.program.string(), run.error());
    return std::nullopt;
  }
  return std::move(run.value());
}

// Takes the first word that starts with a digit and cuts it at the first dot. "postgres
// (PostgreSQL) 16.4" gives "16"; "17beta1" has no dot and is returned whole.
std::optional<std::string> postgres_version(const fs::path& bin) {
  Command command;
  command.program = bin / "postgres";
  command.args = {"-V"};
  const auto run = run_tool_logged(std::move(command));
  if (!run) return std::nullopt;
  const std::string out = base::utf8_lossy(run->out);
  for (auto word : base::split_whitespace_unicode(out)) {
    if (word.front() >= '0' && word.front() <= '9') {
      return std::string(word.substr(0, word.find('.')));
    }
  }
  return std::nullopt;
}

// A binary whose version cannot be read matches nothing.
bool version_matches(std::string_view wanted, const fs::path& bin) {
  const auto version = postgres_version(bin);
  return version && *version == wanted;
}

// Collects each run of digits after the prefix: "pgsql-16" with prefix "pgsql-" gives {16}, and
// "16.2" with an empty prefix gives {16, 2}. A name without digits is kept with an empty key.
std::optional<std::pair<VersionKey, fs::path>> version_numbers(const fs::path& entry,
                                                                 std::string_view prefix) {
  const std::string name = base::utf8_lossy(entry.filename().string());
  if (name.rfind(prefix, 0) != 0) return std::nullopt;
  VersionKey key;
  const std::string_view rest = std::string_view(name).substr(prefix.size());
  std::size_t i = 0;
  while (i < rest.size()) {
    if (rest[i] < '0' || rest[i] > '9') {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < rest.size() && rest[end] >= '0' && rest[end] <= '9') ++end;
    std::uint64_t number = 0;
    // A number beyond 32 bits is left out of the key, and the scan goes on after it.
    if (base::parse_unsigned(rest.substr(i, end - i), UINT32_MAX, number)) {
      key.push_back(static_cast<std::uint32_t>(number));
    }
    i = end;
  }
  return std::pair{std::move(key), entry / "bin"};
}

// Appends the bin folders below base, highest version first; a base that cannot be opened adds
// nothing. Keys {16}, {}, {17} and {16, 2} come out as {17}, {16, 2}, {16}, {}, so names such as
// "latest" go last.
void versioned_dirs(const fs::path& base, std::string_view prefix, Candidates& list) {
  std::error_code ec;
  fs::directory_iterator it(base, ec);
  if (ec) return;
  std::vector<std::pair<VersionKey, fs::path>> found;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (auto version = version_numbers(it->path(), prefix)) found.push_back(std::move(*version));
  }
  // Descending; a key that begins another comes after it (16.2 before 16).
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return b.first < a.first; });
  for (auto& [key, bin] : found) list.push_back(std::move(bin));
}

// Keeps the order of the PATH value and checks nothing; find_pg_candidate drops the folders that
// are not complete.
void path_dirs(std::string_view path_value, Candidates& list) {
  for (auto piece : base::split(path_value, ':')) list.emplace_back(std::string(piece));
}

// Each call goes on where the last one stopped, because rejected and returned candidates both
// leave the list. The caller keeps `seen` across calls, so a folder is returned once.
std::optional<fs::path> find_pg_candidate(Candidates& list, std::set<fs::path>& seen) {
  while (!list.empty()) {
    fs::path folder = std::move(list.front());
    list.pop_front();
    if (!pg_bin_complete(folder)) continue;
    std::error_code ec;
    // A bin folder is often full of links into the real installation. If /usr/local/bin/postgres
    // leads to /opt/pg/bin/postgres and that folder is complete, /opt/pg/bin is returned, and both
    // routes count as one. Otherwise the folder stays as listed.
    const fs::path real = fs::canonical(folder / "postgres", ec);
    if (!ec && pg_bin_complete(real.parent_path())) folder = real.parent_path();
    if (seen.insert(folder).second) return folder;
  }
  return std::nullopt;
}

namespace {

// Asks the installation's own pg_config for its share folder and looks for the extension's control
// file there. No pg_config, or a failing one, counts as no pgvector.
bool has_pgvector(const fs::path& bin) {
  Command command;
  command.program = bin / "pg_config";
  command.args = {"--sharedir"};
  const auto run = run_tool_logged(std::move(command));
  if (!run || !run->status.success()) return false;
  const std::string share(base::trim_unicode(base::utf8_lossy(run->out)));
  return !share.empty() && regular_file_at(fs::path(share) / "extension" / "vector.control");
}

}  // namespace

// The order in which candidates are queued is the order of preference, fixed system folders before
// the two PATH values. An existing cluster narrows the choice to its major version.
PgDiscovery discover_postgres(const PgLayout& pg, const std::optional<std::string>& login_path,
                              const std::optional<std::string>& process_path,
                              const fs::path& system_root) {
  std::optional<std::string> wanted;
  // A PG_VERSION that is not text gives no version preference.
  if (const base::files::Read version = base::files::read(pg.data_dir / "PG_VERSION");
      version.ok() && base::is_valid_utf8(version.bytes)) {
    wanted = std::string(base::trim_unicode(version.bytes));
  }

  auto sys = [&](std::string_view absolute) {
    // relative_path drops the leading slash, since joining an absolute path would replace
    // system_root. "/usr" below "/tmp/x" becomes "/tmp/x/usr".
    return system_root / fs::path(std::string(absolute)).relative_path();
  };
  Candidates list;
  for (const char* base : {"/opt/homebrew", "/usr/local"}) {
    for (int v : {18, 17, 16, 15, 14, 13}) {
      list.push_back(sys(base) / "opt" / fmt::format("postgresql@{}", v) / "bin");
    }
    list.push_back(sys(base) / "opt" / "postgresql" / "bin");
  }
  list.push_back(sys("/Applications/Postgres.app/Contents/Versions/latest/bin"));
  versioned_dirs(sys("/Applications/Postgres.app/Contents/Versions"), "", list);
  versioned_dirs(sys("/Library/PostgreSQL"), "", list);
  versioned_dirs(sys("/opt/local/lib"), "postgresql", list);
  versioned_dirs(sys("/usr/lib/postgresql"), "", list);
  versioned_dirs(sys("/usr"), "pgsql-", list);
  if (login_path) path_dirs(*login_path, list);
  if (process_path) path_dirs(*process_path, list);

  std::vector<fs::path> found;
  std::set<fs::path> seen;
  while (auto folder = find_pg_candidate(list, seen)) found.push_back(std::move(*folder));
  if (found.empty()) return discovery::NotFound{};

  std::vector<fs::path> eligible;
  if (wanted) {
    for (const auto& folder : found) {
      if (version_matches(*wanted, folder)) eligible.push_back(folder);
    }
    if (eligible.empty()) {
      // Lists the versions that are there for the message, dropping a version equal to the one
      // just before it: 17, 17, 16 becomes 17, 16.
      discovery::Mismatch mismatch{*wanted, {}};
      for (const auto& folder : found) {
        auto version = postgres_version(folder);
        if (!version) continue;
        if (mismatch.installed_versions.empty() || mismatch.installed_versions.back() != *version) {
          mismatch.installed_versions.push_back(std::move(*version));
        }
      }
      return mismatch;
    }
  } else {
    eligible = found;
  }
  // pgvector outranks position: with 17 lacking it and 16 having it, 16 is chosen. If none has it,
  // the first eligible folder is still returned so that the message can name it.
  for (const auto& folder : eligible) {
    if (has_pgvector(folder)) return discovery::Found{folder, true};
  }
  return discovery::Found{eligible.front(), false};
}

std::optional<std::string> apply_discovery(PgLayout& pg, const PgDiscovery& outcome) {
  if (const auto* found = std::get_if<discovery::Found>(&outcome)) {
    log::info(kPathsTarget, "[Db] No bundled PostgreSQL in {}; using the installed one in {}",
              pg.bin_dir.string(), found->bin_dir.string());
    // Replaced even when pgvector is missing, so prepare_layout finds a postgres there and turns
    // the message into a note. The log line above needs the old value.
    pg.bin_dir = found->bin_dir;
    if (found->has_pgvector) return std::nullopt;
    return fmt::format(
        "The PostgreSQL in {} has no pgvector extension, so the database cannot be set up. "
        "Install pgvector for it (macOS: `brew install pgvector`), then restart Brindlemoorix.",
        found->bin_dir.string());
  }
  if (const auto* mismatch = std::get_if<discovery::Mismatch>(&outcome)) {
    const std::string installed = mismatch->installed_versions.empty()
                                      ? std::string("of an unknown version")
                                      : base::join(mismatch->installed_versions, ", ");
    return fmt::format(
        "Your database in {0} was created with PostgreSQL {1}, but only PostgreSQL {2} is "
        "installed. Install PostgreSQL {1} with pgvector (macOS: `brew install postgresql@{1} "
        "pgvector`), then restart Brindlemoorix.",
        pg.data_dir.string(), mismatch->wanted, installed);
  }
  // NotFound gives no message here and leaves bin_dir alone; cluster_plan words that case when it
  // finds no postgres.
  return std::nullopt;
}

}  // namespace bm::prepare
