#include "prepare/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "platform/log.hpp"

namespace bm::prepare {
namespace {

using clock = std::chrono::steady_clock;

// Now plus `secs`; a deadline beyond the clock's range is none (the clock's maximum).
clock::time_point deadline_after(std::uint64_t secs) {
  // Adding a huge `secs` to now would overflow the clock's signed count, so the room left is
  // measured first, in whole seconds. UINT64_MAX therefore gives the maximum, which
  // wait_with_timeout takes as no limit.
  const auto now = clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(clock::time_point::max() - now);
  return secs >= static_cast<std::uint64_t>(room.count()) ? clock::time_point::max()
                                                          : now + std::chrono::seconds(secs);
}

// Resetting the caller's variable to -1 makes a second call do nothing. The destructor,
// close_stdin, wait_output and the error paths of spawn rely on this, since a number closed twice
// could by then belong to another open file.
void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// The parent's and the child's end of one standard stream.
struct StreamEnds {
  int child = -1;   // duplicated onto 0, 1 or 2 in the child
  int parent = -1;  // kept by the parent (piped only)
  bool owned = false;  // `child` is ours to close after the fork
};

// Milliseconds for poll until `deadline` (rounded up; -1 for none), at most 10 when `often`.
int poll_timeout(clock::time_point deadline, bool often) {
  int ms = -1;
  if (deadline != clock::time_point::max()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
    ms = static_cast<int>(std::clamp<std::int64_t>(left, 0, INT_MAX));
  }
  return often && (ms < 0 || ms > 10) ? 10 : ms;
}

void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

int open_null() { return ::open("/dev/null", O_RDWR | O_CLOEXEC); }

// Fills `ends` for one stream, or returns false with the errno in `err`. For `inherit` the child
// end stays -1, and spawn hands that value on unchanged.
bool make_stream(const Stdio& spec, bool is_input, StreamEnds& ends, int& err) {
  switch (spec.kind) {
    case Stdio::Kind::inherit:
      return true;
    case Stdio::Kind::null:
      ends.child = open_null();
      ends.owned = true;
      if (ends.child < 0) err = errno;
      return ends.child >= 0;
    case Stdio::Kind::fd:
      // `owned` stays false, so spawn leaves the caller's descriptor open on success and on
      // failure.
      ends.child = spec.fd;
      return true;
    case Stdio::Kind::piped: {
      int fds[2];
      // Close-on-exec keeps both ends out of other programs started meanwhile; a stray copy of a
      // write end would hold back the end of file the reader waits for.
      if (::pipe2(fds, O_CLOEXEC) != 0) {
        err = errno;
        return false;
      }
      // fds[0] is the read end and fds[1] the write end. A child reads its input, so it gets
      // fds[0] for stdin, and fds[1] for stdout or stderr.
      ends.child = is_input ? fds[0] : fds[1];
      ends.parent = is_input ? fds[1] : fds[0];
      ends.owned = true;
      return true;
    }
  }
  return true;
}

}  // namespace

std::string ExitStatus::describe() const {
  if (code) return fmt::format("exit status: {}", *code);
  if (signal) {
    // The abbreviation comes without its prefix (15 gives "TERM", shown as "SIGTERM") and is null
    // for a number without one, which then is shown alone.
    const char* abbrev = sigabbrev_np(*signal);
    if (abbrev) return fmt::format("signal: {} (SIG{})", *signal, abbrev);
    return fmt::format("signal: {}", *signal);
  }
  return "exit status: unknown";
}

// Closes the pipe ends only. A child that exits without wait_output having run stays a zombie for
// as long as this process lives.
Child::~Child() {
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
}

// The source's destructor still runs after the move; with its descriptors set to -1 it cannot
// close the ones that now belong here.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      in_(std::exchange(other.in_, -1)),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)) {}

Child& Child::operator=(Child&& other) noexcept {
  // Without this check a self-move would close the object's own pipes before taking them over.
  if (this != &other) {
    close_fd(in_);
    close_fd(out_);
    close_fd(err_);
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    in_ = std::exchange(other.in_, -1);
    out_ = std::exchange(other.out_, -1);
    err_ = std::exchange(other.err_, -1);
  }
  return *this;
}

// Blocks while the pipe is full, and reads neither output stream meanwhile. Input stays open
// afterwards: the child sees its end only after close_stdin or wait_output.
void Child::write_stdin(std::string_view bytes) {
  // A child that closed its input early must not kill us with SIGPIPE: block it for this
  // thread and take back a SIGPIPE the write raised.
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  bool raised = false;
  while (in_ >= 0 && !bytes.empty()) {
    const ssize_t n = ::write(in_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Of the write errors only EPIPE comes with a SIGPIPE, so only then is there a signal to
      // take back.
      raised = errno == EPIPE;
      break;
    }
    // A pipe may accept only part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // Must happen before the old mask returns, since unblocking would deliver the pending signal. If
  // the caller already had SIGPIPE blocked, it is left pending under the caller's own mask.
  if (raised && !sigismember(&old, SIGPIPE)) {
    // A zero timeout makes this a check of what is pending, not a wait.
    const timespec zero{0, 0};
    while (::sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void Child::close_stdin() { close_fd(in_); }

base::Result<RunOutput> Child::wait_output() { return *wait_output_until(clock::time_point::max()); }

std::optional<base::Result<RunOutput>> Child::wait_output_until(clock::time_point deadline) {
  close_stdin();
  RunOutput output;
  std::optional<int> wstatus;
  // Both streams at once, so that neither pipe can fill up and stall the child; then its exit.
  // It is reaped only once both streams have closed: until then its pid still leads the group
  // of whatever holds them open, and an overrun stops that whole group.
  while (out_ >= 0 || err_ >= 0 || !wstatus) {
    pollfd fds[3];
    nfds_t count = 0;
    int* owners[2];
    std::string* sinks[2];
    if (out_ >= 0) {
      fds[count] = {out_, POLLIN, 0};
      owners[count] = &out_;
      sinks[count++] = &output.out;
    }
    if (err_ >= 0) {
      fds[count] = {err_, POLLIN, 0};
      owners[count] = &err_;
      sinks[count++] = &output.err;
    }
    const nfds_t streams = count;
    const bool awaiting_exit = streams == 0;
    // Without a pidfd the exit is asked for every 10 ms.
    if (awaiting_exit && pidfd_.valid()) fds[count++] = {pidfd_.get(), POLLIN, 0};
    const int n = ::poll(fds, count, poll_timeout(deadline, awaiting_exit && !pidfd_.valid()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Failure{base::os_error(errno)};
    }
    for (nfds_t i = 0; i < streams; ++i) {
      if (fds[i].revents == 0) continue;
      char buf[8192];
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close_fd(*owners[i]);
      }
    }
    if (awaiting_exit && (!pidfd_.valid() || fds[0].revents != 0)) {
      int status = 0;
      const pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
      if (reaped < 0 && errno != EINTR) return base::Failure{base::os_error(errno)};
      if (reaped == pid_) wstatus = status;
    }
    if ((out_ >= 0 || err_ >= 0 || !wstatus) && clock::now() >= deadline) return std::nullopt;
  }
  if (WIFEXITED(*wstatus)) output.status.code = WEXITSTATUS(*wstatus);
  if (WIFSIGNALED(*wstatus)) output.status.signal = WTERMSIG(*wstatus);
  return output;
}

base::Result<Child> spawn(const Command& command) {
  int err = 0;
  StreamEnds ends[3];
  auto close_all = [&] {
    for (auto& e : ends) {
      if (e.owned) close_fd(e.child);
      close_fd(e.parent);
    }
  };
  const Stdio* specs[3] = {&command.in, &command.out, &command.err};
  for (int i = 0; i < 3; ++i) {
    if (!make_stream(*specs[i], i == 0, ends[i], err)) {
      close_all();
      return base::Failure{base::os_error(err)};
    }
  }

  platform::ProcessSpec spec;
  spec.program = command.program;
  spec.args = command.args;
  spec.cwd = command.cwd;
  spec.env = platform::child_environment(command.env, command.env_remove, command.env_clear);
  for (int i = 0; i < 3; ++i) spec.streams[i] = ends[i].child;
  spec.grouping = platform::Grouping::own_session;
  spec.parent_death_signal = SIGTERM;
  platform::SpawnResult started = platform::spawn_process(spec);

  for (auto& e : ends) {
    if (e.owned) close_fd(e.child);
  }
  if (!started.process) {
    close_all();
    return base::Failure{base::os_error(started.error)};
  }
  return Child(started.process->pid, std::move(started.process->pidfd), ends[0].parent,
               ends[1].parent, ends[2].parent);
}

base::Result<RunOutput> run_with_timeout(const Command& command, std::uint64_t secs) {
  auto child = spawn(command);
  if (!child) return base::Failure{child.error()};
  return wait_with_timeout(std::move(child.value()), secs);
}

base::Result<RunOutput> wait_with_timeout(Child child, std::uint64_t secs) {
  const auto held = HeldProcess::open(child.pid());
  if (auto outcome = child.wait_output_until(deadline_after(secs))) return std::move(*outcome);
  if (held) {
    terminate(*held, 2);
    // It has ended, or SIGKILL is on its way: reaped here, it leaves no zombie behind.
    if (held->wait_ended(2)) reap(child.pid());
  }
  return base::Failure{fmt::format("did not finish within {}s", secs)};
}

// Goes by the bare number, unlike HeldProcess::wait_ended: a zombie or a new process under the
// same pid counts as still there. A grace of 0 gives exactly one look.
bool wait_gone(int pid, std::uint64_t grace) {
  const auto deadline = deadline_after(grace);
  while (true) {
    if (!is_alive(pid)) return true;
    if (clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

bool is_alive(int pid) {
  // kill(0 or below) would ask about a group, not a process.
  if (pid <= 0) return false;
  // Signal 0 delivers nothing and only checks existence and permission; EPERM means the process
  // exists but belongs to someone else.
  if (::kill(pid, 0) == 0) return true;
  return errno == EPERM;
}

namespace {

// Reads to the end of the stream and does not ask for a size first, since files in /proc commonly
// report a size of 0.
std::optional<std::string> read_small_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::optional<std::uint64_t> boot_time() {
  const auto stat = read_small_file("/proc/stat");
  if (!stat) return std::nullopt;
  for (auto line : base::lines(*stat)) {
    if (line.rfind("btime ", 0) == 0) {
      std::uint64_t value = 0;
      if (base::parse_unsigned(base::trim_unicode(line.substr(6)), UINT64_MAX, value)) return value;
    }
  }
  return std::nullopt;
}

// A process's stat line: its name and its start in clock ticks since boot (0 when unknown).
struct StatLine {
  std::string name;
  std::uint64_t start_ticks = 0;
};

std::optional<StatLine> read_stat(std::uint64_t pid) {
  const auto stat = read_small_file(fmt::format("/proc/{}/stat", pid));
  if (!stat) return std::nullopt;
  const auto open = stat->find('(');
  const auto close = stat->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  StatLine line;
  line.name = stat->substr(open + 1, close - open - 1);
  // Fields after the name start with field 3 (state); the start tick count is field 22.
  const auto fields = base::split_whitespace_unicode(std::string_view(*stat).substr(close + 1));
  if (fields.size() > 19) base::parse_unsigned(fields[19], UINT64_MAX, line.start_ticks);
  return line;
}

std::optional<SnapshotEntry> read_process(std::uint32_t pid, std::uint64_t btime, long ticks) {
  const std::string dir = fmt::format("/proc/{}", pid);
  const auto stat = read_stat(pid);
  if (!stat) return std::nullopt;
  SnapshotEntry entry;
  entry.name = stat->name;
  if (stat->start_ticks != 0 && ticks > 0) {
    entry.start_time = btime + stat->start_ticks / static_cast<std::uint64_t>(ticks);
  }
  char link[4096];
  const ssize_t n = ::readlink((dir + "/exe").c_str(), link, sizeof link - 1);
  if (n > 0) entry.exe = std::filesystem::path(std::string(link, static_cast<std::size_t>(n)));
  if (const auto status = read_small_file(dir + "/status")) {
    for (auto line : base::lines(*status)) {
      if (line.rfind("Uid:", 0) != 0) continue;
      const auto words = base::split_whitespace_unicode(line.substr(4));
      std::uint64_t uid = 0;
      if (!words.empty() && base::parse_unsigned(words[0], UINT32_MAX, uid)) {
        entry.uid = static_cast<std::uint32_t>(uid);
      }
    }
  }
  return entry;
}

// Returns the errno as a value, so callers need not read it before another call changes it.
int pidfd_signal(int fd, int sig) {
  return ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0) == 0 ? 0 : errno;
}

}  // namespace

std::optional<HeldProcess> HeldProcess::open(int pid) {
  // 0 and below name groups or every process we may signal; pid 1 is the system's (or the pid
  // namespace's) init, whose group may hold the whole session.
  if (pid <= 1 || pid == ::getpid()) return std::nullopt;
  platform::UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!fd.valid()) return std::nullopt;
  // Read after the pidfd is held and trusted only while it is alive: the pid of a process that
  // has not been reaped cannot name another one.
  const auto stat = read_stat(static_cast<std::uint64_t>(pid));
  HeldProcess held(pid, std::move(fd), stat ? stat->start_ticks : 0);
  // If the process has already been reaped, the stat line may describe a successor under the same
  // pid, so the whole handle is refused.
  if (!stat || !held.alive()) return std::nullopt;
  return held;
}

// EPERM still proves that the process exists; it only may not be signalled by us.
bool HeldProcess::alive() const {
  const int err = pidfd_signal(fd_.get(), 0);
  return err == 0 || err == EPERM;
}

bool HeldProcess::leads_other_group() const {
  // Pid 4000 in group 4000 leads it, pid 4001 in group 4000 does not. Our own group is excluded
  // because a signal to it would hit this process too.
  if (::getpgid(pid_) != pid_ || pid_ == ::getpgrp()) return false;
  // Equal start ticks show that the number still means the process first held, not a later one
  // that reused the pid.
  const auto stat = read_stat(static_cast<std::uint64_t>(pid_));
  // Checked last: while it is alive, the group id read above is its own.
  return stat && stat->start_ticks == start_ticks_ && alive();
}

int HeldProcess::signal(int sig) const { return pidfd_signal(fd_.get(), sig); }

int HeldProcess::signal_group(int sig) const {
  // Checked again right before the kill, which goes by number and not through the pidfd. ESRCH
  // makes terminate treat a lost group like a process that has ended.
  if (!leads_other_group()) return ESRCH;
  return ::kill(-pid_, sig) == 0 ? 0 : errno;
}

bool HeldProcess::wait_ended(std::uint64_t grace) const {
  const auto deadline = deadline_after(grace);
  // The pidfd turns readable when the process ends; it is looked at every 100 ms at most.
  while (true) {
    pollfd ready{fd_.get(), POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    // With 2000 ms left the poll waits 100 ms; once the deadline has passed, the negative rest
    // becomes 0, since a negative timeout would block without limit. A grace of 0 still polls
    // once.
    const int wait_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 100));
    const int n = ::poll(&ready, 1, wait_ms);
    if (n > 0) return true;
    // If polling itself fails, a direct probe decides.
    if (n < 0 && errno != EINTR) return !alive();
    if (clock::now() >= deadline) return false;
  }
}

void terminate(int pid, std::uint64_t grace) {
  if (pid <= 0 || pid == ::getpid()) return;
  const auto held = HeldProcess::open(pid);
  if (!held) {
    if (pid == 1) return;
    log::warn(kProcessTarget, "[Process] SIGTERM -> {} not delivered: {}", pid,
              base::os_error(ESRCH));
    return;
  }
  terminate(*held, grace);
}

void terminate(const HeldProcess& process, std::uint64_t grace) {
  const int pid = process.pid();
  const bool group = process.leads_other_group();
  const int target = group ? -pid : pid;
  auto send = [&](int sig) { return group ? process.signal_group(sig) : process.signal(sig); };
  if (const int err = send(SIGTERM); err != 0) {
    // Nothing reached it (another user's process, or it is gone): no grace and no SIGKILL.
    log::warn(kProcessTarget, "[Process] SIGTERM -> {} not delivered: {}", target,
              base::os_error(err));
    return;
  }
  log::info(kProcessTarget, "[Process] SIGTERM -> {}", target);
  if (process.wait_ended(grace)) return;
  if (const int err = send(SIGKILL); err != 0) {
    if (err == ESRCH) return;  // it ended just now
    log::warn(kProcessTarget, "[Process] pid {} ignored SIGTERM for {}s; SIGKILL not delivered: {}",
              pid, grace, base::os_error(err));
    return;
  }
  log::warn(kProcessTarget, "[Process] pid {} ignored SIGTERM for {}s; sent SIGKILL", pid, grace);
}

ProcessSnapshot process_snapshot(std::vector<std::uint32_t> pids) {
  ProcessSnapshot snapshot;
  snapshot.self_pid = static_cast<std::uint32_t>(::getpid());
  // This process is included because info_from_snapshot needs its uid to work out `same_user`.
  pids.push_back(snapshot.self_pid);
  const std::uint64_t btime = boot_time().value_or(0);
  const long ticks = ::sysconf(_SC_CLK_TCK);
  for (auto pid : pids) {
    // Pid 0 is no entry in /proc, and a pid listed twice is read only once.
    if (pid == 0 || snapshot.processes.count(pid)) continue;
    // A process that has vanished meanwhile is simply absent from the map.
    if (auto entry = read_process(pid, btime, ticks)) snapshot.processes.emplace(pid, *entry);
  }
  return snapshot;
}

std::optional<ProcessInfo> info_from_snapshot(const ProcessSnapshot& snapshot, std::uint32_t pid) {
  const auto it = snapshot.processes.find(pid);
  if (it == snapshot.processes.end()) return std::nullopt;
  const SnapshotEntry& entry = it->second;
  ProcessInfo info;
  info.pid = pid;
  info.exe = entry.exe;
  info.start_time = entry.start_time;
  const auto self = snapshot.processes.find(snapshot.self_pid);
  info.same_user = self != snapshot.processes.end() && self->second.uid && entry.uid &&
                   *self->second.uid == *entry.uid;
  std::string raw = entry.name;
  if (entry.exe && entry.exe->has_filename()) raw = entry.exe->filename().string();
  std::string name = base::utf8_lossy(raw);
  const auto sep = name.find_last_of("/\\");
  if (sep != std::string::npos) name = name.substr(sep + 1);
  if (name.size() >= 4 && base::ascii_lower(name.substr(name.size() - 4)) == ".exe") {
    name.resize(name.size() - 4);
  }
  info.name = std::move(name);
  return info;
}

std::optional<ProcessInfo> process_info(std::uint32_t pid) {
  return info_from_snapshot(process_snapshot({pid}), pid);
}

namespace {

// A TCP socket listening on the port, as one row of a socket table shows it.
struct ListeningSocket {
  std::uint64_t inode = 0;
  std::uint32_t uid = 0;  // the socket's owner
};

// The TCP sockets listening on `port` in one socket table. The table is read in as few large
// reads as possible: the kernel builds it afresh for each read, so a table read in small pieces
// while other sockets come and go can skip lines.
base::Status listening_sockets(const std::string& table, std::uint16_t port, bool required,
                         std::vector<ListeningSocket>& sockets) {
  const base::files::Read content = base::files::read(table);
  if (!content.ok()) {
    if (!required && content.missing()) return base::success();
    return base::failure(fmt::format("{}: {}", table, base::os_error(content.err)));
  }
  const auto all = base::lines(content.bytes);
  for (std::size_t i = 1; i < all.size(); ++i) {  // line 0 is the header
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    const auto words = base::split_whitespace_unicode(all[i]);
    if (words.size() < 10) continue;
    const auto local = words[1];
    const auto colon = local.rfind(':');
    if (colon == std::string_view::npos || words[3] != "0A") continue;  // 0A: LISTEN
    const std::string port_hex(local.substr(colon + 1));
    if (std::strtoul(port_hex.c_str(), nullptr, 16) != port) continue;
    ListeningSocket socket;
    std::uint64_t uid = 0;
    if (!base::parse_unsigned(words[7], UINT32_MAX, uid)) continue;
    socket.uid = static_cast<std::uint32_t>(uid);
    base::parse_unsigned(words[9], UINT64_MAX, socket.inode);
    sockets.push_back(socket);
  }
  return base::success();
}

// Every TCP socket listening on the port, IPv4 and IPv6.
base::Status listening_sockets(std::uint16_t port, std::vector<ListeningSocket>& sockets) {
  base::Status read = listening_sockets("/proc/net/tcp", port, true, sockets);
  if (read) read = listening_sockets("/proc/net/tcp6", port, false, sockets);
  return read;
}

}  // namespace

PortOwner port_owner(std::uint16_t port) {
  std::vector<ListeningSocket> sockets;
  if (!listening_sockets(port, sockets)) return {PortOwner::Kind::unknown, 0};
  if (sockets.empty()) return {PortOwner::Kind::nobody, 0};
  const std::uint32_t self = ::geteuid();
  for (const auto& socket : sockets)
    if (socket.uid != self) return {PortOwner::Kind::another_account, socket.uid};
  return {PortOwner::Kind::this_user, self};
}

std::vector<ProcessInfo> listeners_on_port(std::uint16_t port) {
  std::vector<ListeningSocket> sockets;
  base::Status read = listening_sockets(port, sockets);
  std::set<std::uint64_t> inodes;
  for (const auto& socket : sockets)
    if (socket.inode != 0) inodes.insert(socket.inode);
  DIR* proc = read ? ::opendir("/proc") : nullptr;
  if (read && !proc) read = base::failure(fmt::format("/proc: {}", base::os_error(errno)));
  if (!read) {
    log::warn(kProcessTarget, "[Process] Cannot list listening sockets: {}", read.error());
    return {};
  }
  std::set<std::uint32_t> pids;
  if (!inodes.empty()) {
    while (dirent* e = ::readdir(proc)) {
      std::uint64_t pid = 0;
      if (!base::parse_unsigned(e->d_name, UINT32_MAX, pid)) continue;
      const std::string fd_dir = fmt::format("/proc/{}/fd", pid);
      DIR* fds = ::opendir(fd_dir.c_str());
      if (!fds) continue;
      while (dirent* f = ::readdir(fds)) {
        char link[64];
        const ssize_t n =
            ::readlinkat(::dirfd(fds), f->d_name, link, sizeof link - 1);
        if (n <= 0) continue;
        std::string_view target(link, static_cast<std::size_t>(n));
        if (target.rfind("socket:[", 0) != 0 || target.back() != ']') continue;
        std::uint64_t inode = 0;
        if (base::parse_unsigned(target.substr(8, target.size() - 9), UINT64_MAX, inode) &&
            inodes.count(inode)) {
          pids.insert(static_cast<std::uint32_t>(pid));
          break;
        }
      }
      ::closedir(fds);
    }
  }
  ::closedir(proc);
  const std::vector<std::uint32_t> sorted(pids.begin(), pids.end());
  const ProcessSnapshot snapshot = process_snapshot(sorted);
  std::vector<ProcessInfo> out;
  for (auto pid : sorted) {
    if (auto info = info_from_snapshot(snapshot, pid)) {
      out.push_back(std::move(*info));
    } else {
      ProcessInfo placeholder;
      placeholder.name = "unknown process";
      placeholder.pid = pid;
      out.push_back(std::move(placeholder));
    }
  }
  return out;
}

}  // namespace bm::prepare
