#pragma once
// Helpers for tests against the machine's real PostgreSQL: the test program re-runs itself as
// the unprivileged account when started as root (initdb and postgres refuse root), finds the
// installed PostgreSQL, and starts and stops a server the way the supervisor's database child
// runs (postgres -D data_dir).
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "prepare/db.hpp"
#include "prepare/paths.hpp"
#include "prepare/process.hpp"
#include "testing/eventually.hpp"

namespace bm::prepare::testing {

inline constexpr const char* kUnprivilegedUser = "bmuser";

// Replaces a root process by the same program run as bmuser (setpriv execs, so the pid and
// the exit status stay the test's own). Called from a static initializer before main.
inline bool reexec_unprivileged() {
  if (::geteuid() != 0) return true;
  const passwd* user = ::getpwnam(kUnprivilegedUser);
  if (!user) return false;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args{"setpriv", "--reuid=" + std::string(kUnprivilegedUser),
                                "--regid=" + std::string(kUnprivilegedUser), "--init-groups"};
  std::string arg;
  bool first = true;
  while (std::getline(in, arg, '\0')) {
    args.push_back(first ? std::filesystem::read_symlink("/proc/self/exe").string() : arg);
    first = false;
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::setenv("HOME", user->pw_dir, 1);
  ::execvp("setpriv", argv.data());
  return false;
}

// The newest installed PostgreSQL's bin folder.
inline std::filesystem::path system_pg_bin() {
  std::filesystem::path best;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
    const auto bin = entry.path() / "bin";
    if (pg_bin_complete(bin) && (best.empty() || bin > best)) best = bin;
  }
  return best;
}

// One psql statement; the trimmed output, or none when psql failed.
inline std::optional<std::string> psql_query(const std::filesystem::path& bin, std::uint16_t port,
                                             const std::string& password, const std::string& db,
                                             const std::string& sql) {
  Command command = psql_command(bin, std::to_string(port), password, db);
  command.args.insert(command.args.end(), {"-c", sql});
  command.out = Stdio::piped();
  auto run = run_with_timeout(command, 30);
  if (!run || !run->status.success()) return std::nullopt;
  return std::string(base::trim_unicode(run->out));
}

// A server started as the database child is: postgres -D data_dir in bin_dir.
class PgServer {
 public:
  PgServer(const PgLayout& pg, std::uint16_t port, std::string password)
      : bin_(pg.bin_dir), port_(port), password_(std::move(password)) {
    Command command = pg_tool_command(pg.bin_dir, "postgres");
    command.args = {"-D", pg.data_dir.string()};
    const int log = ::open(pg.log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    command.out = Stdio::to_fd(log);
    command.err = Stdio::to_fd(log);
    command.in = Stdio::null();
    auto child = spawn(command);
    ::close(log);
    if (child) {
      pid_ = child->pid();
      child_ = std::move(*child);
    }
  }
  ~PgServer() { stop(); }
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  // Waits until the server answers queries (it accepts TCP a little before that).
  ::testing::AssertionResult ready() const {
    if (pid_ <= 0) return ::testing::AssertionFailure() << "the server did not start";
    return test::eventually([&] { return psql_query(bin_, port_, password_, "postgres", "SELECT 1") == "1"; },
                            std::chrono::seconds(15), "the server's answer to a query");
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGINT);  // fast shutdown, as the supervisor stops it
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }

 private:
  std::filesystem::path bin_;
  std::uint16_t port_;
  std::string password_;
  pid_t pid_ = -1;
  Child child_;
};

}  // namespace bm::prepare::testing
