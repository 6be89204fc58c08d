#pragma once
// For tests of children that must live exactly as long as the process that started them: runs an
// owner program that prints the pids of the children it started on one line (once every thread
// that started one has ended), checks that they live on, kills the owner and checks that each
// child then ends by SIGTERM.
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/eventually.hpp"

extern char** environ;

namespace bm::testing {

// Whether `pid` is alive and not a zombie.
inline bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all;
  std::getline(stat, all);
  auto close = all.rfind(')');
  return close != std::string::npos && close + 2 < all.size() && all[close + 2] != 'Z';
}

inline void expect_children_end_with_owner(std::vector<std::string> owner_argv) {
  using namespace std::chrono_literals;
  // Orphans come to us, so that we can see how each of them ended.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> argv;
  for (auto& a : owner_argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t owner = 0;
  ASSERT_EQ(::posix_spawn(&owner, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);

  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  std::vector<pid_t> pids;
  std::istringstream words(line);
  for (pid_t p; words >> p;) pids.push_back(p);
  // Should a child outlive the owner after all, it must not outlive the test too.
  struct Cleanup {
    std::vector<pid_t>& pids;
    pid_t owner;
    ~Cleanup() {
      for (pid_t p : pids)
        if (p > 0) ::kill(p, SIGKILL);
      if (owner > 0) {
        ::kill(owner, SIGKILL);
        ::waitpid(owner, nullptr, 0);
      }
    }
  } cleanup{pids, owner};
  ASSERT_EQ(pids.size(), 3u) << line;

  // Every starting thread has ended by now; the children must not have noticed.
  std::this_thread::sleep_for(500ms);
  for (pid_t p : pids) EXPECT_TRUE(running(p)) << p;

  ASSERT_EQ(::kill(owner, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(owner, &status, 0), owner);
  cleanup.owner = 0;

  for (pid_t& p : pids) {
    int child_status = 0;
    pid_t got = 0;
    EXPECT_TRUE(test::eventually([&] { return (got = ::waitpid(p, &child_status, WNOHANG)) != 0; }, 5s,
                                 "the child's end after its owner was killed"));
    ASSERT_EQ(got, p) << "child " << p << " still alive after its owner was killed";
    EXPECT_TRUE(WIFSIGNALED(child_status) && WTERMSIG(child_status) == SIGTERM) << child_status;
    p = 0;  // reaped: the number may belong to someone else from now on
  }
}

}  // namespace bm::testing
