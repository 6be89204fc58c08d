// Single instance over the session bus, and restart in place, with real processes.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/eventually.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bm::test::eventually;

// Each test starts real child processes and follows them through their exit statuses and the log
// file whose path they get in PROBE_LOG.
class Probe : public ::testing::Test {
 protected:
  Probe() {
    dir_ = fs::temp_directory_path() / ("instance-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    log_ = dir_ / "probe.log";
    // The id depends on the pid alone: tests run in one process share it, while another run at the
    // same time gets its own.
    id_ = "app.tests.instance" + std::to_string(::getpid());
  }
  ~Probe() override { fs::remove_all(dir_); }

  // Returns right after the fork, without knowing that the probe is ready; tests call wait_lines
  // for that. `args` is taken by value because argv needs writable strings that live until the
  // exec.
  pid_t start(std::vector<std::string> args) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("PROBE_LOG", log_.c_str(), 1);
      ::setenv("PROBE_ID", id_.c_str(), 1);
      // The tests expect this folder after the " | " in the log. Statuses 120 and 121 tell a
      // failed chdir or exec from the probe's own exit.
      if (::chdir(dir_.c_str()) != 0) ::_exit(120);
      std::vector<char*> argv{const_cast<char*>(PROBE_PATH)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(PROBE_PATH, argv.data());
      ::_exit(121);
    }
    return pid;
  }

  // The exit status, or -1 when it did not end in time (it is killed then).
  static int wait_exit(pid_t pid, std::chrono::milliseconds limit) {
    int status = 0;
    // WNOHANG gives 0 while the child runs, so polling goes on until the pid comes back. The child
    // is then reaped and cannot be waited for again. Death by SIGKILL (9) would read as 137.
    if (eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit, "the probe's exit"))
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }

  std::vector<std::string> lines() const {
    // Opened anew on each call to see what other processes have written since; a file not there
    // yet gives no lines.
    std::ifstream in(log_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  ::testing::AssertionResult wait_lines(std::size_t n, std::chrono::milliseconds limit = 20s) const {
    return eventually([&] { return lines().size() >= n; }, limit, std::to_string(n) + " lines of the probes' log");
  }

  fs::path dir_, log_;
  std::string id_;
};

TEST_F(Probe, SecondStartHandsOverItsArgumentsAndEnds) {
  const pid_t first = start({});
  ASSERT_TRUE(wait_lines(1));
  // rfind from position 0 can match only at the start, so 0 means the line has this prefix.
  EXPECT_EQ(lines()[0].rfind("start " + std::to_string(first), 0), 0u) << lines()[0];

  const pid_t second = start({"hello", "wörld"});
  EXPECT_EQ(wait_exit(second, 15s), 0);
  ASSERT_TRUE(wait_lines(2));
  EXPECT_EQ(lines()[1], "second hello wörld | " + dir_.string());
  // Signal 0 delivers nothing and only asks whether the pid exists.
  EXPECT_EQ(::kill(first, 0), 0) << "the first instance must keep running";
  EXPECT_EQ(lines().size(), 2u) << "the second start must not run the application";

  const pid_t third = start({"--quit"});
  EXPECT_EQ(wait_exit(third, 15s), 0);
  // The first instance ends with 7, while the process that brought --quit ends with 0.
  EXPECT_EQ(wait_exit(first, 15s), 7);
  const auto all = lines();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[2], "second --quit | " + dir_.string());
  EXPECT_EQ(all[3], "exit 7");
}

// A start that comes while the running instance is in its (slowed) exit, at its beginning, in its
// middle or near its end: the old instance ends without handing anything to it, and the new start
// waits and then runs as the one instance.
TEST_F(Probe, AStartDuringTheExitEndsWithTheNewInstanceRunning) {
  for (const auto delay : {0ms, 300ms, 1200ms}) {
    SCOPED_TRACE(delay.count());
    // Line numbers below count from an empty log in every round.
    fs::remove(log_);
    const pid_t first = start({"--slow-exit"});
    ASSERT_TRUE(wait_lines(1));
    const pid_t quit = start({"--quit"});
    EXPECT_EQ(wait_exit(quit, 15s), 0);
    ASSERT_TRUE(wait_lines(2));  // "second --quit": the slowed exit has begun
    std::this_thread::sleep_for(delay);
    const pid_t late = start({"--late"});
    EXPECT_EQ(wait_exit(first, 15s), 7);
    // The end of `first` does not mean that `late` has logged its start yet, so the fourth line is
    // waited for.
    ASSERT_TRUE(wait_lines(4));
    const auto all = lines();
    EXPECT_EQ(all[2], "exit 7");
    EXPECT_EQ(all[3], "start " + std::to_string(late) + " --late") << "the late start runs the application";
    EXPECT_EQ(::kill(late, 0), 0) << "and keeps running";

    // Left running, `late` would still hold the shared id when the next round starts its first
    // instance.
    const pid_t end = start({"--quit"});
    EXPECT_EQ(wait_exit(end, 15s), 0);
    EXPECT_EQ(wait_exit(late, 15s), 7);
  }
}

TEST_F(Probe, RestartRunsTheProgramAgainInTheSameProcess) {
  const pid_t pid = start({"--restart"});
  EXPECT_EQ(wait_exit(pid, 30s), 5);
  const std::string started = "start " + std::to_string(pid) + " --restart";
  // Both start lines carry the same pid, and the one wait above sees only the second run's 5.
  EXPECT_EQ(lines(), (std::vector<std::string>{started, "exit 2147483647", started, "exit 5"}));
}

}  // namespace
