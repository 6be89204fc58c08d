// SIGTERM at the edges of the program's life, on real processes: one that arrives before main
// runs, and a second one during a teardown that a transcription holds up. Both end in the
// ordered exit with code 0.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/eventually.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bm::test::eventually;

class Sigterm : public ::testing::Test {
 protected:
  Sigterm() {
    dir_ = fs::temp_directory_path() / ("sigterm-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~Sigterm() override {
    if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }

  // Starts the probe. With `term_first`, a SIGTERM is sent before the probe's main can have run:
  // it is held blocked across the exec, as a signal that comes while the program loads.
  void start(bool term_first) {
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    if (term_first) pthread_sigmask(SIG_BLOCK, &term, &old);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("PROBE_LOGS", dir_.c_str(), 1);
      ::setenv("PROBE_ID", std::to_string(::getppid()).c_str(), 1);
      ::execl(PROBE_PATH, PROBE_PATH, nullptr);
      ::_exit(121);
    }
    if (term_first) {
      ::kill(pid_, SIGTERM);
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
  }

  // The exit status, or -1 when it did not end in time (it is killed then).
  int wait_exit(std::chrono::milliseconds limit) {
    int code = -1;
    const auto ended = [&] {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
      pid_ = -1;
      code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return true;
    };
    EXPECT_TRUE(eventually(ended, limit, "the probe's exit"));
    return code;
  }

  std::vector<std::string> log_with(const std::string& part) const {
    std::ifstream in(dir_ / "desktop.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
      if (line.find(part) != std::string::npos) out.push_back(line);
    return out;
  }

  std::function<bool()> logged(const std::string& part) const {
    return [this, part] { return !log_with(part).empty(); };
  }

  static constexpr const char* kQuitting = "[Shell] SIGTERM: quitting";
  static constexpr const char* kTornDown = "[Dictation] A transcription still holds the speech model at exit";
  fs::path dir_;
  pid_t pid_ = -1;
};

TEST_F(Sigterm, OneThatComesBeforeMainLeadsToTheOrderedExit) {
  start(true);
  EXPECT_EQ(wait_exit(60s), 0);
  EXPECT_EQ(log_with(kQuitting).size(), 1U);
  EXPECT_EQ(log_with(kTornDown).size(), 1U) << "the teardown ran";
}

TEST_F(Sigterm, ASecondOneDuringTheTeardownChangesNothing) {
  start(false);
  ASSERT_TRUE(eventually(logged("set up"), 30s, "the probe's set-up line"));
  ::kill(pid_, SIGTERM);
  // The teardown waits for the engine: the second signal comes while it runs.
  ASSERT_TRUE(eventually(logged(kQuitting), 30s, kQuitting));
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(wait_exit(60s), 0);
  EXPECT_EQ(log_with(kQuitting).size(), 1U);
  EXPECT_EQ(log_with(kTornDown).size(), 1U) << "one teardown, to its end";
}

}  // namespace
