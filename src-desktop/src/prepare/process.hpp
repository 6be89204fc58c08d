#pragma once
// Dealing with operating-system processes: run a prepared command within a time limit, stop a
// process (or the group it leads) politely then by force, ask whether a pid exists, describe a
// process from /proc, and find the listeners of a TCP port. Every call blocks its thread.
//
// A tool run starts through the platform's one spawn primitive: clean signal state, none of our
// descriptors, a session of its own without a controlling terminal (no tool can prompt for a
// password), and SIGTERM when the application ends.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/spawn.hpp"
#include "base/result.hpp"

namespace bm::prepare {

inline constexpr std::string_view kProcessTarget = "brindlemoorix_desktop_lib::process";

// Where one standard stream of a child goes.
struct Stdio {
  enum class Kind { inherit, null, piped, fd };
  Kind kind = Kind::inherit;
  int fd = -1;  // Kind::fd: duplicated into the child; the caller keeps and closes its own

  static Stdio inherit() { return {Kind::inherit, -1}; }
  static Stdio null() { return {Kind::null, -1}; }
  static Stdio piped() { return {Kind::piped, -1}; }
  static Stdio to_fd(int fd) { return {Kind::fd, fd}; }
};

// A fully prepared command.
struct Command {
  std::filesystem::path program;  // a bare name is looked up in the child's PATH
  std::vector<std::string> args;
  std::optional<std::filesystem::path> cwd;
  bool env_clear = false;                   // start from an empty environment
  std::map<std::string, std::string> env;   // set over the inherited environment
  std::vector<std::string> env_remove;
  Stdio in = Stdio::inherit();
  Stdio out = Stdio::inherit();
  Stdio err = Stdio::inherit();
};

// How a process ended.
struct ExitStatus {
  std::optional<int> code;    // normal exit
  std::optional<int> signal;  // ended by a signal
  bool success() const { return code && *code == 0; }
  // "exit status: 1" or "signal: 9 (SIGKILL)".
  std::string describe() const;
};

struct RunOutput {
  ExitStatus status;
  std::string out;  // captured standard output (empty unless piped)
  std::string err;  // captured standard error (empty unless piped)
};

// A started child, the leader of its own session and process group. Owns the parent's ends of
// its pipes and a pidfd; dropping it neither kills nor reaps.
class Child {
 public:
  Child() = default;
  Child(pid_t pid, platform::UniqueFd pidfd, int in, int out, int err)
      : pid_(pid), pidfd_(std::move(pidfd)), in_(in), out_(out), err_(err) {}
  ~Child();
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_.get(); }
  int stdin_fd() const { return in_; }
  // Writes all of `bytes` to the piped standard input (retrying interrupted writes; other
  // failures are ignored: the child may close its input early).
  void write_stdin(std::string_view bytes);
  void close_stdin();
  // Closes standard input, drains both captured streams at once, and reaps the child.
  base::Result<RunOutput> wait_output();
  // The same, giving up at `deadline`: none then, and the child runs on, unreaped.
  std::optional<base::Result<RunOutput>> wait_output_until(std::chrono::steady_clock::time_point deadline);

 private:
  pid_t pid_ = -1;
  platform::UniqueFd pidfd_;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
};

// Starts the command. The error is the operating system's text.
base::Result<Child> spawn(const Command& command);

// Starts the command and waits at most `secs` seconds for it.
base::Result<RunOutput> run_with_timeout(const Command& command, std::uint64_t secs);
// Waits at most `secs` seconds for a started child; an overrun terminates it (2 s grace) and
// gives "did not finish within {secs}s".
base::Result<RunOutput> wait_with_timeout(Child child, std::uint64_t secs);

// A process held by a pidfd from the first look: a signal sent through it reaches that process
// or nothing, even once its pid has been reused.
class HeldProcess {
 public:
  // None for pid 0 or below, pid 1, this process, or a pid that names no process (a thread's
  // id included).
  static std::optional<HeldProcess> open(int pid);

  int pid() const { return pid_; }
  // Still running (or exited and not yet reaped).
  bool alive() const;
  // Whether it still leads a process group of its own other than ours, as first seen: the
  // check made before a signal to its whole group.
  bool leads_other_group() const;
  // 0 when delivered, else the errno.
  int signal(int sig) const;
  int signal_group(int sig) const;
  // True once it has ended, within `grace` seconds.
  bool wait_ended(std::uint64_t grace) const;

 private:
  HeldProcess(int pid, platform::UniqueFd fd, std::uint64_t start_ticks)
      : pid_(pid), fd_(std::move(fd)), start_ticks_(start_ticks) {}
  int pid_;
  platform::UniqueFd fd_;
  std::uint64_t start_ticks_;
};

// SIGTERM to the pid, or to the group it leads when that is a real group of its own other than
// ours; up to `grace` seconds to end; then SIGKILL to the same target. Never pid 1, its group,
// this process or -1; a signal that cannot be delivered is logged as such and ends the attempt.
void terminate(int pid, std::uint64_t grace);
void terminate(const HeldProcess& process, std::uint64_t grace);
// True when the pid is gone within `grace` seconds (polled every 100 ms).
bool wait_gone(int pid, std::uint64_t grace);
// A zombie (exited, not reaped) counts as alive; so does another user's process.
bool is_alive(int pid);

struct ProcessInfo {
  std::string name;  // executable file name (or process name), a trailing ".exe" removed
  std::optional<std::filesystem::path> exe;
  std::uint64_t start_time = 0;  // seconds since the epoch
  std::uint32_t pid = 0;
  bool same_user = false;
};

// One process of a snapshot as /proc shows it.
struct SnapshotEntry {
  std::string name;  // the process table's own name (comm)
  std::optional<std::filesystem::path> exe;
  std::uint64_t start_time = 0;
  std::optional<std::uint32_t> uid;
};
struct ProcessSnapshot {
  std::map<std::uint32_t, SnapshotEntry> processes;
  std::uint32_t self_pid = 0;
};

// The listed pids and this process.
ProcessSnapshot process_snapshot(std::vector<std::uint32_t> pids);
std::optional<ProcessInfo> info_from_snapshot(const ProcessSnapshot& snapshot, std::uint32_t pid);
std::optional<ProcessInfo> process_info(std::uint32_t pid);

// TCP listeners on the port (IPv4 and IPv6, any address), one entry per pid, ascending. Only
// processes whose descriptors this process may read are found: as an unprivileged user, another
// account's listener is missing here, and `port_owner` is the way to learn of it.
std::vector<ProcessInfo> listeners_on_port(std::uint16_t port);

// Whose sockets listen on a TCP port (IPv4 and IPv6, any address), from the owner column of the
// socket tables, which every account may read. "This user" is this process's effective user:
// the port is this user's only when every socket listening on it is.
struct PortOwner {
  enum class Kind { nobody, this_user, another_account, unknown };
  Kind kind = Kind::unknown;  // unknown: the socket tables could not be read
  std::uint32_t uid = 0;      // this_user: ours; another_account: the first other owner's
};
PortOwner port_owner(std::uint16_t port);

}  // namespace bm::prepare
