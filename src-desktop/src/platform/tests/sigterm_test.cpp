// SIGTERM caught for the process's life, in child processes of the test (each case changes the
// signal state of the process it runs in).
#include "platform/sigterm.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace {

// Runs `body` in a child and returns its exit status (128 + signal when a signal ended it).
int in_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::uint64_t unread_sigterms() {
  std::uint64_t count = 0;
  return ::read(bm::platform::sigterm_fd(), &count, sizeof count) == sizeof count ? count : 0;
}

TEST(CatchSigterm, EverySigtermIsCountedAndNoneEndsTheProcess) {
  EXPECT_EQ(in_child([] {
              bm::platform::catch_sigterm();
              ::raise(SIGTERM);
              ::raise(SIGTERM);
              return static_cast<int>(unread_sigterms());
            }),
            2);
}

// A signal that came while the program was being loaded (held blocked across the exec) arrives
// once the handler is in place.
TEST(CatchSigterm, OneHeldBeforeArrivesOnceCaught) {
  EXPECT_EQ(in_child([] {
              bm::platform::hold_sigterm();
              ::raise(SIGTERM);
              bm::platform::catch_sigterm();
              return static_cast<int>(unread_sigterms());
            }),
            1);
}

// Programs the application starts get SIGTERM at its default: neither blocked nor caught.
TEST(CatchSigterm, ChildrenStartWithTheDefault) {
  EXPECT_EQ(in_child([] {
              bm::platform::catch_sigterm();
              std::FILE* masks = ::popen("grep -E '^Sig(Blk|Cgt):' /proc/self/status", "r");
              if (!masks) return 2;
              char line[128];
              int seen = 0;
              bool term = false;
              while (std::fgets(line, sizeof line, masks)) {
                ++seen;
                term = term || (std::stoull(std::string(line).substr(7), nullptr, 16) & (1ULL << (SIGTERM - 1)));
              }
              ::pclose(masks);
              return seen == 2 && !term ? 0 : 1;
            }),
            0);
}

}  // namespace
