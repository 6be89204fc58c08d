#include "prepare/db.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "platform/log.hpp"
#include "prepare/admin.hpp"

namespace bm::prepare {
namespace fs = std::filesystem;

// run_pg_tool; with `mark_busy` the setup log stays locked while the tool or a child of it
// runs, which tells a later start that a creation is still under way. `on_started` gets the
// tool's pid (the leader of its own process group) once it runs, and 0 once it is reaped.
base::Status run_logged(Command command, std::string_view label, const fs::path& setup_log,
                  bool mark_busy, const std::function<void(pid_t)>& on_started = {});

namespace {

constexpr std::size_t kPasswordBytes = 24;
constexpr std::size_t kFailureLines = 15;
constexpr std::uintmax_t kFailureWindow = 65536;

std::optional<std::string> process_path() {
  const char* value = std::getenv("PATH");
  if (!value) return std::nullopt;
  return std::string(value);
}

// The number in "… (os error N)", as base::os_error writes it; 0 when there is none.
int os_error_number(std::string_view error) {
  const auto at = error.rfind("(os error ");
  if (at == std::string_view::npos) return 0;
  std::string_view rest = error.substr(at + 10);
  rest = rest.substr(0, rest.find(')'));
  std::uint64_t number = 0;
  return base::parse_unsigned(rest, 4095, number) ? static_cast<int>(number) : 0;
}

std::uintmax_t file_size_or_zero(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

// The last non-blank lines the failed run left in the setup log, each logged at error level.
void log_failure_tail(const fs::path& setup_log, std::uintmax_t size_before,
                      std::string_view label) {
  const std::uintmax_t size_now = file_size_or_zero(setup_log);
  const std::uintmax_t window_start = size_now > kFailureWindow ? size_now - kFailureWindow : 0;
  const std::uintmax_t from = std::max(std::min(size_now, size_before), window_start);
  const auto read = base::files::read(setup_log);
  if (!read.ok() || from >= read.bytes.size()) return;
  const std::string tail = base::utf8_lossy(std::string_view(read.bytes).substr(from));
  std::vector<std::string_view> kept;
  for (const auto line : base::lines(tail)) {
    if (!base::trim_unicode(line).empty()) kept.push_back(line);
  }
  const std::size_t first = kept.size() > kFailureLines ? kept.size() - kFailureLines : 0;
  for (std::size_t i = first; i < kept.size(); ++i) {
    log::error(kDbTarget, "[Db] {}: {}", label, redact_urls(kept[i]));
  }
}

// One listener on 127.0.0.1:port, closed again at once; the port counts as free when it binds.
bool port_is_free(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // As a server's own listener would: a port left in TIME_WAIT is free for it.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                     ::listen(fd, 1) == 0;
  ::close(fd);
  return bound;
}

bool folder_has_entries(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return false;
  fs::directory_iterator it(dir, ec);
  return !ec && it != fs::directory_iterator();
}

base::Status check_postgres_version(const PgLayout& pg) {
  Command command = pg_tool_command(pg.bin_dir, "postgres");
  command.args = {"-V"};
  command.in = Stdio::null();
  command.out = Stdio::piped();
  command.err = Stdio::piped();
  auto child = spawn(command);
  if (!child) return base::failure(tool_spawn_error(command.program, child.error()));
  auto run = child->wait_output();
  if (!run) return base::failure(tool_spawn_error(command.program, run.error()));
  // The tool's own words reach the log and the notes: an address in them loses its password.
  const std::string version = redact_urls(base::trim_unicode(base::utf8_lossy(run->out)));
  if (!run->status.success() || version.empty()) {
    return base::failure(fmt::format("{} -V failed ({}): {}", command.program.string(),
                               run->status.describe(),
                               redact_urls(base::trim_unicode(base::utf8_lossy(run->err)))));
  }
  log::info(kDbTarget, "[Db] {}: bin {}, data {}, setup log {}", version, pg.bin_dir.string(),
            pg.data_dir.string(), pg.setup_log.string());
  return base::success();
}

std::string postgres_env_text(std::uint16_t port, std::string_view password) {
  return fmt::format(
      "# The private PostgreSQL of Brindlemoorix (desktop / install-native.sh --bundled-db).\n"
      "PGHOST={host}\nPGPORT={port}\nPGUSER={user}\nPGDATABASE={db}\nPGPASSWORD={pw}\n"
      "DATABASE_URL=postgresql://{user}:{pw}@{host}:{port}/{db}\n",
      fmt::arg("host", kDbHost), fmt::arg("port", port), fmt::arg("user", kDbUser),
      fmt::arg("db", kDbName), fmt::arg("pw", password));
}

fs::path password_file_beside(fs::path env_file) {
  env_file.replace_extension("pw.tmp");
  return env_file;
}

// The cluster creation under way in this process, as the exit sequence must know it: the
// application ends without waiting for its blocking work, and an initdb left running would keep
// the new password in its file and go on filling the folder after the program has gone.
class RunningCreation {
 public:
  static RunningCreation& get() {
    static RunningCreation instance;
    return instance;
  }

  // False once the application is ending: no creation begins any more.
  bool begin(const fs::path& pw_file) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    running_ = true;
    pw_file_ = pw_file;
    return true;
  }
  void finish() {
    {
      std::lock_guard lock(mutex_);
      running_ = false;
      initdb_ = 0;
    }
    changed_.notify_all();
  }
  // initdb's pid while it runs, 0 once it is reaped; one started after the exit began is
  // stopped at once.
  void set_initdb(pid_t pid) {
    {
      std::lock_guard lock(mutex_);
      initdb_ = pid;
      if (pid > 1 && closed_) ::kill(-pid, SIGTERM);
    }
    changed_.notify_all();
  }

  void end() {
    using Clock = std::chrono::steady_clock;
    std::unique_lock lock(mutex_);
    closed_ = true;
    // The log's own lock is never taken while this one is held.
    if (running_) {
      lock.unlock();
      log::info(kDbTarget, "[Db] Quitting during the creation of the cluster: ending initdb");
      lock.lock();
    }
    const auto start = Clock::now();
    bool termed = false;
    bool killed = false;
    while (running_) {
      const auto waited = Clock::now() - start;
      if (initdb_ > 1 && !termed) termed = ::kill(-initdb_, SIGTERM) == 0 || errno == ESRCH;
      if (initdb_ > 1 && !killed && waited >= kKillAfter) {
        killed = ::kill(-initdb_, SIGKILL) == 0 || errno == ESRCH;
        lock.unlock();
        log::warn(kDbTarget, "[Db] initdb ignored the stop for {}s; killing it",
                  std::chrono::duration_cast<std::chrono::seconds>(kKillAfter).count());
        lock.lock();
      }
      if (waited >= kGiveUpAfter) break;
      changed_.wait_for(lock, std::chrono::milliseconds(50));
    }
    const std::optional<fs::path> pw_file = pw_file_;
    lock.unlock();
    std::error_code ec;
    if (pw_file) fs::remove(*pw_file, ec);
  }

 private:
  static constexpr auto kKillAfter = std::chrono::seconds(10);
  static constexpr auto kGiveUpAfter = std::chrono::seconds(15);

  std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;
  bool running_ = false;
  pid_t initdb_ = 0;
  std::optional<fs::path> pw_file_;
};

// Marks the creation as under way for as long as it lives.
class CreationScope {
 public:
  explicit CreationScope(const fs::path& pw_file) : begun_(RunningCreation::get().begin(pw_file)) {}
  ~CreationScope() {
    if (begun_) RunningCreation::get().finish();
  }
  CreationScope(const CreationScope&) = delete;
  CreationScope& operator=(const CreationScope&) = delete;
  bool begun() const { return begun_; }

 private:
  bool begun_;
};

// What names one folder for as long as it exists: its device and inode, as "dev ino".
std::optional<std::string> folder_identity(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return fmt::format("{} {}", static_cast<unsigned long long>(st.st_dev),
                     static_cast<unsigned long long>(st.st_ino));
}

// The data folder initdb is to fill, made here so that the creation marker can name it. A
// folder that cannot be made is left to initdb, which then reports why.
std::string make_data_folder(const fs::path& data_dir) {
  if (::mkdir(data_dir.c_str(), 0700) != 0 && errno == ENOENT) {
    std::error_code ec;
    fs::create_directories(data_dir.parent_path(), ec);
    ::mkdir(data_dir.c_str(), 0700);
  }
  return folder_identity(data_dir).value_or("");
}

// Blocks while a tool run of an earlier start still holds the setup log: an initdb that is
// still running, or still stopping, after the application that started it has ended.
void wait_for_earlier_run(const PgLayout& pg) {
  const int fd = ::open(pg.setup_log.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    log::info(kDbTarget, "[Db] Waiting for the creation of {} that an earlier start began",
              pg.data_dir.string());
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ::close(fd);
}

// initdb with the password file; the password file never outlives the run, nor does a
// partial data folder.
base::Status run_initdb(const PgLayout& pg, const std::string& password) {
  const fs::path pw_file = password_file(pg);
  if (auto written = write_private_file(pw_file, password + "\n"); !written) return written;

  Command initdb = pg_tool_command(pg.bin_dir, "initdb");
  initdb.args = {"-D",           pg.data_dir.string(), "-U", std::string(kDbUser),
                 "--auth=scram-sha-256", "-E", "UTF8", "--no-locale",
                 "--pwfile=" + pw_file.string()};
  const base::Status ran = run_logged(std::move(initdb), "initdb", pg.setup_log, true,
                                [](pid_t pid) { RunningCreation::get().set_initdb(pid); });
  std::error_code ec;
  // Only a folder can be initdb's leftover: a file at that path is the user's and stays.
  if (!ran && fs::is_directory(pg.data_dir, ec)) {
    log::warn(kDbTarget, "[Db] Removing the partial cluster in {}", pg.data_dir.string());
    fs::remove_all(pg.data_dir, ec);
  }
  fs::remove(pw_file, ec);
  return ran;
}

}  // namespace

Command pg_tool_command(const fs::path& bin_dir, std::string_view tool) {
  Command command;
  command.program = bin_dir / tool;
  command.cwd = bin_dir;
  command.env["PATH"] = pg_tool_path(bin_dir);
  command.env["LC_ALL"] = "C";
  return command;
}

std::string pg_tool_path(const fs::path& bin_dir) { return pg_tool_path(bin_dir, process_path()); }

std::string pg_tool_path(const fs::path& bin_dir, const std::optional<std::string>& path_value) {
  std::vector<std::string> items;
  items.push_back(bin_dir.string());
  const fs::path parent = bin_dir.parent_path();
  items.push_back((parent.empty() ? bin_dir / ".." / "lib" : parent / "lib").string());
  if (path_value) {
    for (const auto piece : base::split(*path_value, ':')) items.emplace_back(piece);
  }
  const bool joinable = std::none_of(items.begin(), items.begin() + 2, [](const std::string& s) {
    return s.find(':') != std::string::npos;
  });
  if (!joinable) return path_value.value_or("");
  return base::join(items, ":");
}

Command psql_command(const fs::path& bin_dir, std::string_view port, std::string_view password,
                     std::string_view database) {
  Command command = pg_tool_command(bin_dir, "psql");
  command.args = {"-h", std::string(kDbHost), "-p", std::string(port),
                  "-U", std::string(kDbUser), "-d", std::string(database),
                  "-v", "ON_ERROR_STOP=1", "-qAt"};
  command.env["PGPASSWORD"] = std::string(password);
  command.env["PGCONNECT_TIMEOUT"] = "10";
  command.in = Stdio::null();
  command.err = Stdio::null();
  return command;
}

base::Status run_pg_tool(Command command, std::string_view label, const fs::path& setup_log) {
  return run_logged(std::move(command), label, setup_log, false);
}

base::Status run_logged(Command command, std::string_view label, const fs::path& setup_log,
                  bool mark_busy, const std::function<void(pid_t)>& on_started) {
  std::error_code ec;
  if (setup_log.has_parent_path()) fs::create_directories(setup_log.parent_path(), ec);
  const std::string line = quote_args(command);
  const std::uintmax_t size_before = file_size_or_zero(setup_log);

  auto opened = base::files::open_append(setup_log);
  const int log_fd = opened ? *opened : -1;
  // The lock lives on in the tool's own output handles, and in its children's: it is held
  // exactly as long as anything of the run can still write, even when this process is gone.
  if (log_fd >= 0 && mark_busy) ::flock(log_fd, LOCK_EX);
  if (log_fd >= 0) {
    const std::string head = fmt::format("[{}] $ {}\n", base::utc_stamp(), line);
    [[maybe_unused]] const auto n = ::write(log_fd, head.data(), head.size());
  }
  log::info(kDbTarget, "[Db] {}: {}", label, line);

  const int second_fd = log_fd >= 0 ? ::fcntl(log_fd, F_DUPFD_CLOEXEC, 0) : -1;
  command.in = Stdio::null();
  if (log_fd >= 0 && second_fd >= 0) {
    command.out = Stdio::to_fd(log_fd);
    command.err = Stdio::to_fd(second_fd);
  } else {
    command.out = Stdio::null();
    command.err = Stdio::null();
  }
  auto child = spawn(command);
  if (log_fd >= 0) ::close(log_fd);
  if (second_fd >= 0) ::close(second_fd);
  if (!child) {
    return base::failure(fmt::format("{}: {}", label, tool_spawn_error(command.program, child.error())));
  }
  if (on_started) on_started(child->pid());
  auto waited = child->wait_output();
  if (on_started) on_started(0);
  if (!waited) return base::failure(fmt::format("{}: {}", label, waited.error()));
  if (waited->status.success()) return base::success();

  log_failure_tail(setup_log, size_before, label);
  return base::failure(fmt::format("{} failed ({}) — see {}", label, waited->status.describe(),
                             setup_log.string()));
}

std::string tool_spawn_error(const fs::path& program, std::string_view error) {
  switch (os_error_number(error)) {
    case ENOENT:
      return fmt::format("{} is missing ({}) — reinstall, or check whether antivirus quarantined it",
                         program.string(), error);
    case EACCES:
    case EPERM:
      return fmt::format(
          "{} is not executable ({}) — check its permissions or whether antivirus blocks it",
          program.string(), error);
    default:
      return fmt::format("{}: {}", program.string(), error);
  }
}

std::string quote_args(const Command& command) {
  std::vector<std::string> items;
  items.push_back(base::utf8_lossy(command.program.string()));
  for (const auto& arg : command.args) items.push_back(base::utf8_lossy(arg));
  for (auto& item : items) {
    if (item.find(' ') != std::string::npos) item = "\"" + item + "\"";
  }
  return base::join(items, " ");
}

std::optional<std::uint16_t> pg_port(const EnvMap& values) {
  const auto it = values.find("PGPORT");
  if (it == values.end()) return std::nullopt;
  std::uint64_t port = 0;
  if (!base::parse_unsigned(it->second, 65535, port)) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

base::Status copy_payload_tree(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  if (!fs::is_directory(source, ec)) return base::success();
  fs::create_directories(target, ec);
  if (ec) return base::failure(fmt::format("{}: {}", target.string(), base::os_error(ec.value())));
  fs::directory_iterator it(source, ec);
  if (ec) return base::failure(base::os_error(ec.value()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;  // an entry that cannot be read ends the listing; what was copied stays
    const fs::path from = it->path();
    const fs::path to = target / from.filename();
    std::error_code kind_ec;
    if (fs::is_directory(from, kind_ec)) {
      // A link in the target's place is replaced by a folder of its own, never followed.
      if (fs::is_symlink(fs::symlink_status(to, kind_ec))) fs::remove(to, kind_ec);
      if (auto copied = copy_payload_tree(from, to); !copied) return copied;
      continue;
    }
    if (auto copied = base::files::copy_replacing(from, to); !copied) {
      return base::failure(fmt::format("{}: {}", to.string(), copied.error()));
    }
  }
  return base::success();
}

base::Status write_private_file(const fs::path& path, std::string_view content) {
  // Mode 0600 from the first byte on, and a link planted at the path is replaced: the secret
  // never lands in a file someone else chose.
  if (auto written = base::files::replace(path, content, 0600); !written) {
    return base::failure(fmt::format("cannot write {}: {}", path.string(), written.error()));
  }
  return base::success();
}

std::optional<std::uint16_t> first_free_pg_port() {
  for (std::uint32_t port = kFirstPgPort; port <= kLastPgPort; ++port) {
    if (port_is_free(static_cast<std::uint16_t>(port))) return static_cast<std::uint16_t>(port);
  }
  return std::nullopt;
}

base::Status create_cluster(const PgLayout& pg) {
  if (folder_has_entries(pg.data_dir)) {
    return base::failure(fmt::format("{} is not empty and holds no PostgreSQL cluster — move it aside",
                               pg.data_dir.string()));
  }
  std::error_code ec;
  if (pg.env_file.has_parent_path()) fs::create_directories(pg.env_file.parent_path(), ec);
  if (ec) return base::failure(base::os_error(ec.value()));
  for (const char* tool : {"initdb", "postgres", "pg_ctl"}) {
    const fs::path program = pg.bin_dir / tool;
    if (!regular_file_at(program)) {
      return base::failure(fmt::format(
          "PostgreSQL is incomplete: {} is missing — reinstall, or check whether antivirus "
          "quarantined it",
          program.string()));
    }
  }
  if (auto version = check_postgres_version(pg); !version) return version;

  const auto port = first_free_pg_port();
  if (!port) return base::failure("no free port for PostgreSQL from 5433 — free one, then Retry");
  const auto bytes = random_bytes(kPasswordBytes);
  if (!bytes) {
    return base::failure(fmt::format("no randomness for the database password: {}", base::os_error(errno)));
  }
  const std::string password = hex_lower(*bytes);

  const CreationScope creation(password_file(pg));
  if (!creation.begun()) return base::failure("the application is quitting");
  // From here on the marker stands until postgres.env is written and read back: a creation
  // cut short is recognised at the next start and made afresh.
  const fs::path marker = creation_marker(pg);
  const std::string made = make_data_folder(pg.data_dir);
  if (auto marked = base::files::replace(marker, made + "\n"); !marked) {
    return base::failure(fmt::format("cannot write {}: {}", marker.string(), marked.error()));
  }
  if (auto initdb = run_initdb(pg, password); !initdb) {
    // Nothing is left to recover once the folder it made is gone.
    if (made.empty() || folder_identity(pg.data_dir) != made) fs::remove(marker, ec);
    return initdb;
  }

  const fs::path conf = pg.data_dir / "postgresql.conf";
  const auto current = base::files::read(conf);
  const std::string block = fmt::format(
      "\n# Brindlemoorix private cluster (desktop)\nlisten_addresses = '127.0.0.1'\n"
      "port = {}\nunix_socket_directories = ''\n",
      *port);
  if (auto written = base::files::write(conf, (current.ok() ? current.bytes : std::string()) + block);
      !written) {
    return written;
  }
  if (auto env = write_private_file(pg.env_file, postgres_env_text(*port, password)); !env) {
    return env;
  }
  log::info(kDbTarget, "[Db] Initialised {} on 127.0.0.1:{}", pg.data_dir.string(), *port);
  if (!read_postgres_env(pg.env_file)) return base::failure("postgres.env unreadable after initdb");
  fs::remove(marker, ec);
  return base::success();
}

fs::path password_file(const PgLayout& pg) { return password_file_beside(pg.env_file); }

void remove_leftover_password_file(const fs::path& root) {
  const fs::path file = password_file_beside(root / "postgres.env");
  std::error_code ec;
  if (fs::remove(file, ec)) {
    log::warn(kDbTarget, "[Db] Removed {}, left behind by a creation that did not finish",
              file.string());
  }
}

void end_cluster_creation() { RunningCreation::get().end(); }

fs::path creation_marker(const PgLayout& pg) {
  fs::path marker = pg.env_file;
  marker.replace_extension("creating");
  return marker;
}

void recover_unfinished_creation(const PgLayout& pg) {
  const fs::path marker = creation_marker(pg);
  const base::files::Read named = base::files::read(marker);
  if (named.missing()) return;
  wait_for_earlier_run(pg);
  // Only the very folder the creation made: one the user put in its place is not ours.
  const auto identity = folder_identity(pg.data_dir);
  std::error_code ec;
  if (named.ok() && identity && base::trim_unicode(named.bytes) == *identity) {
    log::warn(kDbTarget, "[Db] The creation of {} did not finish; removing the partial cluster to create it afresh",
              pg.data_dir.string());
    fs::remove_all(pg.data_dir, ec);
    if (ec) return;  // the marker stays for the next start
  }
  fs::remove(password_file(pg), ec);
  fs::remove(marker, ec);
}

}  // namespace bm::prepare
