/*
 * Launches a child process, watches it through a pidfd and collects its exit status.
 * spawn_supervised fills a ChildProcess, wait_ended suspends a coroutine until that process ends,
 * and reap then takes the status and closes the pidfd. Because reap gives up the pidfd, it comes
 * last, after wait_ended and kill_group.
 */
#include "platform/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
extern "C" {
#include <sys/pidfd.h>
}

#include <cerrno>
#include <cstring>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace bm::platform {

SpawnOutcome spawn_supervised(ChildCommand command) {
  SpawnOutcome outcome;
  UniqueFd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null_in.valid()) {
    outcome.error = std::strerror(errno);
    return outcome;
  }
  ProcessSpec spec;
  spec.program = std::move(command.program);
  spec.args = std::move(command.args);
  spec.cwd = std::move(command.cwd);
  spec.env = child_environment(command.env);
  // These are bare descriptor numbers, so null_in and command must stay alive until spawn_process
  // returns.
  spec.streams[0] = null_in.get();
  spec.streams[1] = command.out.get();
  spec.streams[2] = command.err.get();
  spec.grouping = Grouping::own_group;
  spec.parent_death_signal = SIGTERM;

  SpawnResult started = spawn_process(spec);
  if (!started.process) {
    outcome.error = std::strerror(started.error);
  } else if (!started.process->pidfd.valid()) {
    outcome.exited_at_once = true;
  } else {
    outcome.child = ChildProcess{static_cast<std::uint32_t>(started.process->pid),
                                 std::move(started.process->pidfd)};
  }
  return outcome;
}

asio::awaitable<bool> wait_ended(const ChildProcess& child) {
  // The stream_descriptor closes what it holds, so it gets a duplicate and the child keeps its own
  // pidfd for reap.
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
  // A child that calls exit(3) yields 3; one killed by SIGKILL reports CLD_KILLED and yields none.
  if (rc != 0 || info.si_code != CLD_EXITED) return std::nullopt;
  return info.si_status;
}

void kill_group(const ChildProcess& child) {
  // With pid 0 this would be kill(0, SIGKILL), which hits the caller's own process group.
  if (child.pid > 0) ::kill(-static_cast<pid_t>(child.pid), SIGKILL);
}

}  // namespace bm::platform
