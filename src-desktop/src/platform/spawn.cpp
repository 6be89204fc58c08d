#include "platform/spawn.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>

#include "platform/open_files.hpp"

extern char** environ;

namespace bm::platform {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace {

// The one thread every process is forked from. It is never stopped: a child's parent-death
// signal is tied to it, so it must live exactly as long as the process. All signals stay
// blocked on it, so no handler of ours can run between a fork and its exec.
class SpawnerThread {
 public:
  static SpawnerThread& instance() {
    static const bool watched = [] {
      // A copy of this process made by a bare fork has none of its threads: it starts a spawner
      // of its own when it first needs one.
      ::pthread_atfork([] { current_mutex.lock(); }, [] { current_mutex.unlock(); },
                       [] {
                         current = nullptr;
                         current_mutex.unlock();
                       });
      return true;
    }();
    (void)watched;
    std::lock_guard guard(current_mutex);
    // Deliberately never destroyed (see above).
    if (!current) current = new SpawnerThread;
    return *current;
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

  static inline std::mutex current_mutex;
  static inline SpawnerThread* current = nullptr;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<void()>> jobs_;
};

std::optional<std::string> env_value(const std::vector<std::string>& env, std::string_view key) {
  std::optional<std::string> found;
  for (const auto& pair : env)
    if (pair.size() > key.size() && pair.compare(0, key.size(), key) == 0 &&
        pair[key.size()] == '=')
      found = pair.substr(key.size() + 1);
  return found;
}

// A bare program name is looked up in the child's PATH here, before the fork, because the
// child may only make async-signal-safe calls. Folders and other non-regular files are passed
// over, as a shell would; a program found but not executable gives EACCES.
std::optional<std::string> resolve_program(const std::filesystem::path& program,
                                           const std::vector<std::string>& env, int& error) {
  const std::string name = program.string();
  error = ENOENT;
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) return name;
  const std::string path = env_value(env, "PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  std::string_view rest(path);
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    const std::string candidate = dir.empty() ? name : std::string(dir) + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      error = EACCES;
    }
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

// What the child needs, prepared before the fork.
struct Prepared {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string cwd;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::optional<rlimit> open_files;  // the soft limit found before our own was raised
};

[[noreturn]] void report_and_exit(int report, int code) {
  [[maybe_unused]] const ssize_t n = ::write(report, &code, sizeof code);
  ::_exit(127);
}

// In the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void exec_child(const ProcessSpec& spec, Prepared& p, pid_t parent, int report) {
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

  switch (spec.grouping) {
    case Grouping::inherit: break;
    case Grouping::own_group:
      if (::setpgid(0, 0) != 0) report_and_exit(report, errno);
      break;
    case Grouping::own_session:
      // A new session has no controlling terminal, so no program can prompt on ours.
      if (::setsid() < 0) report_and_exit(report, errno);
      break;
  }
  if (spec.parent_death_signal != 0) {
    ::prctl(PR_SET_PDEATHSIG, spec.parent_death_signal);  // a failure leaves only the teardown
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // The parent may have died before the death signal was armed: end as it would have made us.
  if (spec.parent_death_signal != 0 && ::getppid() != parent) {
    ::kill(::getpid(), spec.parent_death_signal);
    ::_exit(128 + spec.parent_death_signal);
  }

  // A source among 0, 1 and 2 that another stream's dup2 would overwrite first moves up.
  int source[3];
  for (int target = 0; target < 3; ++target) {
    source[target] = spec.streams[target];
    if (source[target] >= 0 && source[target] < 3 && source[target] != target) {
      source[target] = ::fcntl(source[target], F_DUPFD_CLOEXEC, 3);
      if (source[target] < 0) report_and_exit(report, errno);
    }
  }
  for (int target = 0; target < 3; ++target) {
    const int fd = source[target];
    if (fd < 0) continue;
    if (fd == target) {
      ::fcntl(fd, F_SETFD, 0);
    } else if (::dup2(fd, target) < 0) {
      report_and_exit(report, errno);
    }
  }
  // Sockets and files of ours (a listening port, the log) must not outlive us in a child.
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  // Last: descriptors of ours above the child's own limit are still open until the exec.
  if (p.open_files) ::setrlimit(RLIMIT_NOFILE, &*p.open_files);

  if (!p.cwd.empty() && ::chdir(p.cwd.c_str()) != 0) report_and_exit(report, errno);
  ::execve(p.program.c_str(), p.argv.data(), p.envp.data());
  report_and_exit(report, errno);
}

SpawnResult fork_and_exec(const ProcessSpec& spec) {
  SpawnResult result;
  Prepared p;
  p.env = spec.env;
  auto program = resolve_program(spec.program, p.env, result.error);
  if (!program) return result;
  result.error = 0;
  p.program = std::move(*program);
  p.args.push_back(spec.program.string());
  p.args.insert(p.args.end(), spec.args.begin(), spec.args.end());
  p.argv = pointers(p.args);
  p.envp = pointers(p.env);
  if (spec.cwd) p.cwd = spec.cwd->string();
  if (const auto soft = started_programs_open_files_limit()) {
    rlimit ours{};
    if (::getrlimit(RLIMIT_NOFILE, &ours) == 0) p.open_files = rlimit{std::min(*soft, ours.rlim_max), ours.rlim_max};
  }

  int report_pipe[2];
  if (::pipe2(report_pipe, O_CLOEXEC) != 0) {
    result.error = errno;
    return result;
  }
  UniqueFd report_read(report_pipe[0]);
  UniqueFd report_write(report_pipe[1]);

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    result.error = errno;
    return result;
  }
  if (pid == 0) exec_child(spec, p, parent, report_write.get());
  report_write.reset();
  // Set from both sides, so that a signal to the new group cannot miss it before its exec.
  if (spec.grouping == Grouping::own_group) ::setpgid(pid, pid);
  // Held before anything can reap it: the pid of a zombie is not reused.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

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
    result.error = child_errno;
    return result;
  }
  result.process = Spawned{pid, std::move(pidfd)};
  return result;
}

}  // namespace

SpawnResult spawn_process(const ProcessSpec& spec) {
  SpawnResult result;
  SpawnerThread::instance().run([&] { result = fork_and_exec(spec); });
  return result;
}

std::vector<std::string> child_environment(const std::map<std::string, std::string>& set,
                                           const std::vector<std::string>& remove, bool clear) {
  std::map<std::string, std::string> env;
  if (!clear) {
    for (char** e = environ; e && *e; ++e) {
      const std::string_view entry(*e);
      const auto eq = entry.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
  }
  for (const auto& key : remove) env.erase(key);
  for (const auto& [key, value] : set) env[key] = value;
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [key, value] : env) out.push_back(key + "=" + value);
  return out;
}

}  // namespace bm::platform
