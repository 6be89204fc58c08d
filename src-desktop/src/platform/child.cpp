#include "platform/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
extern "C" {
#include <sys/pidfd.h>
}

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

extern char** environ;

namespace bm::platform {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace {

// The one thread every supervised child is forked from. It is never stopped: a child's
// parent-death signal is tied to it, so it must live exactly as long as the process. All signals
// stay blocked on it, so no handler of ours can run between a fork and its exec.
class SpawnerThread {
 public:
  static SpawnerThread& instance() {
    // Deliberately never destroyed (see above).
    static SpawnerThread* spawner = new SpawnerThread;
    return *spawner;
  }

  void run(std::function<void()> job) {
    std::packaged_task<void()> task(std::move(job));
    auto done = task.get_future();
    {
      std::lock_guard guard(mutex_);
      jobs_.push_back(std::move(task));
    }
    wake_.notify_one();
    done.get();
  }

 private:
  SpawnerThread() {
    sigset_t all;
    sigfillset(&all);
    sigset_t previous;
    pthread_sigmask(SIG_SETMASK, &all, &previous);  // the new thread inherits the full mask
    std::thread([this] { loop(); }).detach();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }

  void loop() {
    for (;;) {
      std::packaged_task<void()> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<void()>> jobs_;
};

// The child's environment: ours with the command's pairs set over it.
std::vector<std::string> merged_environment(const std::map<std::string, std::string>& set) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view pair(*e);
    auto eq = pair.find('=');
    std::string key(pair.substr(0, eq));
    if (!set.count(key)) out.emplace_back(pair);
  }
  for (const auto& [key, value] : set) out.push_back(key + "=" + value);
  return out;
}

std::optional<std::string> env_value(const std::vector<std::string>& env, std::string_view key) {
  for (const auto& pair : env)
    if (pair.size() > key.size() && pair.compare(0, key.size(), key) == 0 &&
        pair[key.size()] == '=')
      return pair.substr(key.size() + 1);
  return std::nullopt;
}

// A bare program name is looked up in the child's PATH here, before the fork, because the
// child may only make async-signal-safe calls.
std::optional<std::string> resolve_program(const std::filesystem::path& program,
                                           const std::vector<std::string>& env) {
  const std::string name = program.string();
  if (name.find('/') != std::string::npos) return name;
  const std::string path = env_value(env, "PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  std::string_view rest(path);
  while (true) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

[[noreturn]] void report_and_exit(int report, int code) {
  ssize_t ignored = ::write(report, &code, sizeof code);
  (void)ignored;
  ::_exit(127);
}

// In the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void exec_child(pid_t parent, int report, int null_in, int out, int err,
                             const char* cwd, const char* program, char* const* argv,
                             char* const* envp) {
  auto fail = [report](int code) { report_and_exit(report, code); };

  // Handlers of ours must not run here, and an ignored signal (our SIGPIPE, or a SIGHUP or
  // SIGINT ignored by whoever started us) would survive the exec and deafen the child to it.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0) continue;
    if (current.sa_handler != SIG_DFL) {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      ::sigaction(sig, &dfl, nullptr);
    }
  }

  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // a failure is ignored: the teardown still stops it
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // The parent may have died before the death signal was armed: end as it would have made us.
  if (::getppid() != parent) {
    ::kill(::getpid(), SIGTERM);
    ::_exit(128 + SIGTERM);
  }

  if (::dup2(null_in, 0) < 0) fail(errno);
  for (auto [fd, target] : {std::pair{out, 1}, std::pair{err, 2}}) {
    if (fd < 0) continue;
    if (fd == target) {
      ::fcntl(fd, F_SETFD, 0);
    } else if (::dup2(fd, target) < 0) {
      fail(errno);
    }
  }
  // Sockets and files of ours (a listening port, the log) must not outlive us in a child.
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);

  if (cwd && ::chdir(cwd) != 0) fail(errno);
  ::execve(program, argv, envp);
  report_and_exit(report, errno);
}

SpawnOutcome fork_and_exec(ChildCommand& command) {
  SpawnOutcome outcome;
  auto env = merged_environment(command.env);
  auto program = resolve_program(command.program, env);
  if (!program) {
    outcome.error = std::strerror(ENOENT);
    return outcome;
  }
  std::vector<std::string> args{command.program.string()};
  args.insert(args.end(), command.args.begin(), command.args.end());
  auto argv = pointers(args);
  auto envp = pointers(env);
  const std::string cwd = command.cwd ? command.cwd->string() : std::string();

  UniqueFd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null_in.valid()) {
    outcome.error = std::strerror(errno);
    return outcome;
  }
  int report_pipe[2];
  if (::pipe2(report_pipe, O_CLOEXEC) != 0) {
    outcome.error = std::strerror(errno);
    return outcome;
  }
  UniqueFd report_read(report_pipe[0]);
  UniqueFd report_write(report_pipe[1]);

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    outcome.error = std::strerror(errno);
    return outcome;
  }
  if (pid == 0) {
    exec_child(parent, report_write.get(), null_in.get(), command.out.get(), command.err.get(),
               command.cwd ? cwd.c_str() : nullptr, program->c_str(), argv.data(), envp.data());
  }
  report_write.reset();

  // The report pipe closes on a successful exec; otherwise it carries the child's errno.
  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(report_read.get(), &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    outcome.error = std::strerror(child_errno);
    return outcome;
  }

  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    if (errno == ESRCH)
      outcome.exited_at_once = true;
    else
      outcome.error = std::strerror(errno);
    return outcome;
  }
  outcome.child = ChildProcess{static_cast<std::uint32_t>(pid), UniqueFd(pidfd)};
  return outcome;
}

}  // namespace

SpawnOutcome spawn_supervised(ChildCommand command) {
  SpawnOutcome outcome;
  SpawnerThread::instance().run([&] { outcome = fork_and_exec(command); });
  return outcome;
}

asio::awaitable<bool> wait_ended(const ChildProcess& child) {
  const int fd = ::fcntl(child.pidfd.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) co_return false;
  asio::posix::stream_descriptor pidfd(co_await asio::this_coro::executor, fd);
  asio::error_code ec;
  co_await pidfd.async_wait(asio::posix::stream_descriptor::wait_read,
                            asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

std::optional<int> reap(ChildProcess& child) {
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PIDFD, static_cast<id_t>(child.pidfd.get()), &info, WEXITED);
  } while (rc < 0 && errno == EINTR);
  child.pidfd.reset();
  if (rc != 0 || info.si_code != CLD_EXITED) return std::nullopt;
  return info.si_status;
}

void kill_group(const ChildProcess& child) {
  if (child.pid > 0) ::kill(-static_cast<pid_t>(child.pid), SIGKILL);
}

}  // namespace bm::platform
