#include "platform/sigterm.hpp"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace bm::platform {

namespace {

int g_fd = -1;  // written once, before the handler is installed
base::Status g_status;

void on_sigterm(int) {
  const int saved = errno;
  const std::uint64_t one = 1;
  // Async-signal-safe; a full counter (never, in practice) still leaves the descriptor readable.
  [[maybe_unused]] const ssize_t n = ::write(g_fd, &one, sizeof one);
  errno = saved;
}

sigset_t just_sigterm() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void catch_sigterm() {
  static std::once_flag once;
  std::call_once(once, [] {
    const sigset_t term = just_sigterm();
    // Nothing gets through half-installed: held back until the handler is in place.
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
    g_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (g_fd < 0) {
      g_status = base::failure(std::string("cannot create the signal descriptor: ") + std::strerror(errno));
    } else {
      struct sigaction action {};
      action.sa_handler = on_sigterm;
      action.sa_flags = SA_RESTART;
      sigemptyset(&action.sa_mask);
      if (::sigaction(SIGTERM, &action, nullptr) != 0) {
        g_status = base::failure(std::string("cannot install the handler: ") + std::strerror(errno));
        ::close(g_fd);
        g_fd = -1;
      }
    }
    pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
  });
}

int sigterm_fd() { return g_fd; }

base::Status sigterm_status() { return g_status; }

void hold_sigterm() {
  const sigset_t term = just_sigterm();
  pthread_sigmask(SIG_BLOCK, &term, nullptr);
}

void release_sigterm() {
  const sigset_t term = just_sigterm();
  pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
}

}  // namespace bm::platform
