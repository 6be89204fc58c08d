#include "platform/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "platform/open_files.hpp"
#include "platform/runtime.hpp"
#include "platform/tests/owner_check.hpp"
#include "testing/eventually.hpp"


namespace bm::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

// Gives each test a runtime and an empty folder. The process id and test name in the folder's name
// keep tests that run in parallel apart.
class ChildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("bm-child-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static ChildCommand sh(std::string script) {
    ChildCommand command;
    command.program = "/bin/sh";
    command.args = {"-c", std::move(script)};
    return command;
  }

  UniqueFd open_out(const std::string& name) {
    return UniqueFd(::open((dir_ / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  }

  // A file that does not exist reads as an empty string, which lets a caller poll for one that a
  // script has yet to write.
  std::string read(const std::string& name) {
    std::ifstream in(dir_ / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Waits for the child's end on the runtime and reaps it.
  std::optional<int> finish(ChildProcess& child) {
    // The waiting is done in a task of its own so that the test can put a limit on it. The promise
    // stays valid because f.get() holds that task's frame until the handler has run.
    auto ended = std::async([&] {
      std::promise<bool> p;
      auto f = p.get_future();
      asio::co_spawn(rt_.io(), wait_ended(child),
                     [&p](std::exception_ptr, bool ok) { p.set_value(ok); });
      return f.get();
    });
    EXPECT_EQ(ended.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(ended.get());
    // Reaping comes after the end was seen. It gives the exit code, or nothing when a signal ended
    // the child.
    return reap(child);
  }

  ChildProcess start(ChildCommand command) {
    auto outcome = spawn_supervised(std::move(command));
    EXPECT_TRUE(outcome.child) << outcome.error;
    return std::move(*outcome.child);
  }

  Runtime rt_{2, 1};
  fs::path dir_;
};

TEST_F(ChildTest, ExitStatusOfANormalExitAndNoneForASignal) {
  struct Case {
    const char* script;
    std::optional<int> code;
  };
  // In a script $$ is the shell's own pid, so the last two cases end the shell by a signal instead
  // of an exit.
  for (const Case& c : {Case{"exit 0", 0}, Case{"exit 3", 3}, Case{"kill -KILL $$", std::nullopt},
                        Case{"kill -TERM $$", std::nullopt}}) {
    auto child = start(sh(c.script));
    EXPECT_EQ(finish(child), c.code) << c.script;
  }
}

TEST_F(ChildTest, RunsInItsOwnGroupWithNullInputAndTheGivenStreamsFolderAndEnvironment) {
  // Field 5 of /proc/PID/stat is the process group, and $$ stays the shell's pid inside $(...).
  // ${HOME:+set} prints "set" only if HOME is present and not empty, which shows that command.env
  // adds to the inherited variables instead of replacing them.
  auto command = sh(
      "echo \"pgid=$(cut -d' ' -f5 /proc/$$/stat) pid=$$\"; echo \"in=$(readlink /proc/self/fd/0)\";"
      "echo \"cwd=$(pwd) foo=$FOO home=${HOME:+set}\"; echo oops >&2");
  command.cwd = dir_;
  command.env["FOO"] = "bar baz";
  command.out = open_out("out.log");
  command.err = open_out("err.log");
  auto child = start(std::move(command));
  EXPECT_EQ(finish(child), 0);

  const std::string pid = std::to_string(child.pid);
  // The group id equals the pid only if the child leads a group of its own.
  EXPECT_EQ(read("out.log"), "pgid=" + pid + " pid=" + pid + "\nin=/dev/null\ncwd=" +
                                 dir_.string() + " foo=bar baz home=set\n");
  EXPECT_EQ(read("err.log"), "oops\n");
}

TEST_F(ChildTest, StartsWithDefaultSignalsAndNoDescriptorOfOurs) {
  ::signal(SIGPIPE, SIG_IGN);  // as the application does
  // As a start under nohup, or in the background of a script, leaves them.
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGINT, SIG_IGN);
  int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  // Below 3 it would stand for a standard stream, which the child has anyway, and the check would
  // prove nothing.
  ASSERT_GE(leaked, 3);
  ChildCommand command;
  command.program = "/bin/sh";
  // An ignored signal stays ignored across exec, so grep, reading its own status, shows what the
  // shell was started with.
  command.args = {"-c", "grep -E '^Sig(Ign|Blk)' /proc/self/status; ls /proc/self/fd | sort -n | tr '\\n' ' '"};
  command.out = open_out("status");
  auto child = start(std::move(command));
  EXPECT_EQ(finish(child), 0);
  ::close(leaked);
  ::signal(SIGPIPE, SIG_DFL);
  ::signal(SIGHUP, SIG_DFL);
  ::signal(SIGINT, SIG_DFL);

  const std::string text = read("status");
  EXPECT_NE(text.find("SigBlk:\t0000000000000000"), std::string::npos) << text;
  // One bit per signal, with signal n at bit n - 1. Had SIGHUP (1), SIGINT (2) and SIGPIPE (13)
  // been passed on as ignored, the mask would end in 1003.
  EXPECT_NE(text.find("SigIgn:\t0000000000000000"), std::string::npos) << text;
  // 0, 1, 2 and the one ls opens to list the folder.
  EXPECT_NE(text.find("\n0 1 2 3 "), std::string::npos) << text;
  // If descriptor 3 had been inherited, ls would have opened the folder as 4.
  EXPECT_EQ(text.find(" 4 "), std::string::npos) << text;
}

// A failure after the fork, in exec or in entering the folder, must come back as the error of the
// spawn and not as a child that exits early.
TEST_F(ChildTest, FailuresToStartAreTheSystemsText) {
  {
    ChildCommand command;
    command.program = "no-such-program-anywhere";
    auto outcome = spawn_supervised(std::move(command));
    EXPECT_FALSE(outcome.child);
    EXPECT_EQ(outcome.error, "No such file or directory");
  }
  {
    ChildCommand command;
    command.program = dir_ / "missing";
    auto outcome = spawn_supervised(std::move(command));
    EXPECT_EQ(outcome.error, "No such file or directory");
  }
  {
    // The shell itself exists, so the error can only come from the working folder.
    auto command = sh("exit 0");
    command.cwd = dir_ / "no-folder";
    auto outcome = spawn_supervised(std::move(command));
    EXPECT_FALSE(outcome.child);
    EXPECT_EQ(outcome.error, "No such file or directory");
  }
  {
    // A newly created file has no execute permission, hence the different error.
    std::ofstream(dir_ / "plain") << "not a program";
    ChildCommand command;
    command.program = dir_ / "plain";
    auto outcome = spawn_supervised(std::move(command));
    EXPECT_EQ(outcome.error, "Permission denied");
  }
}

TEST_F(ChildTest, WaitCanLoseARaceAndAGroupKillTakesGrandchildrenToo) {
  auto command = sh("trap '' TERM; sleep 1000 & echo $! > " + (dir_ / "grandchild").string() +
                    "; wait");
  auto child = start(std::move(command));

  std::promise<std::string> first;
  asio::co_spawn(
      rt_.io(),
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
        auto r = co_await (wait_ended(child) || timer.async_wait(asio::use_awaitable));
        first.set_value(r.index() == 0 ? "ended" : "timer");
      },
      asio::detached);
  EXPECT_EQ(first.get_future().get(), "timer");

  std::string grandchild;
  ASSERT_TRUE(test::eventually([&] { return !(grandchild = read("grandchild")).empty(); }, 5s,
                               "the grandchild's pid"));
  const pid_t gpid = std::stoi(grandchild);
  ASSERT_EQ(::kill(gpid, 0), 0);

  ::kill(static_cast<pid_t>(child.pid), SIGTERM);  // ignored by the script
  kill_group(child);
  EXPECT_EQ(finish(child), std::nullopt);
  // The grandchild was killed with the group (it is reparented, so only poll for it).
  EXPECT_TRUE(test::eventually(
      [&] {
        std::ifstream stat("/proc/" + std::to_string(gpid) + "/stat");
        std::string all;
        std::getline(stat, all);
        return all.empty() || all.find(") Z") != std::string::npos;
      },
      5s, "the grandchild's end with its group"));
}

TEST(Spawn, AForkedCopyOfTheProcessStartsProgramsOfItsOwn) {
  ProcessSpec spec;
  spec.program = "/bin/true";
  spec.env = child_environment({});
  auto first = spawn_process(spec);  // the spawner thread exists from here on
  ASSERT_TRUE(first.process) << first.error;
  ASSERT_EQ(::waitpid(first.process->pid, nullptr, 0), first.process->pid);

  // A bare fork copies no thread: the copy must not wait for this process's spawner.
  const pid_t copy = ::fork();
  if (copy == 0) {
    auto again = spawn_process(spec);
    int status = -1;
    const bool ran = again.process && ::waitpid(again.process->pid, &status, 0) > 0 &&
                     WIFEXITED(status) && WEXITSTATUS(status) == 0;
    ::_exit(ran ? 0 : 1);
  }
  ASSERT_GT(copy, 0);
  int status = 0;
  pid_t got = 0;
  const auto ended = test::eventually([&] { return (got = ::waitpid(copy, &status, WNOHANG)) != 0; }, 10s,
                                      "the forked copy's end");
  if (!ended) {
    ::kill(copy, SIGKILL);
    ::waitpid(copy, &status, 0);
    FAIL() << "the forked copy never started its program";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A program started after the process raised its open-files limit gets the soft limit the
// process had found. In a forked copy, so that this test process keeps its own limit.
TEST(Spawn, ProgramsKeepTheOpenFilesLimitFoundBeforeTheRaise) {
  rlimit found{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &found), 0);
  if (found.rlim_max <= 300) GTEST_SKIP() << "a hard open-files limit of " << found.rlim_max;
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t copy = ::fork();
  if (copy == 0) {
    rlimit low = found;
    low.rlim_cur = 300;
    ::setrlimit(RLIMIT_NOFILE, &low);
    raise_open_files_limit();
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) ::_exit(1);
    ProcessSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", "ulimit -n"};
    spec.env = child_environment({});
    spec.streams[1] = out[1];
    auto started = spawn_process(spec);
    ::close(out[1]);
    std::string seen = "ours " + std::to_string(open_files_limit()) + ", the program's ";
    char buffer[64];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) seen.append(buffer, static_cast<std::size_t>(n));
    if (started.process) ::waitpid(started.process->pid, nullptr, 0);
    [[maybe_unused]] const ssize_t n = ::write(report[1], seen.data(), seen.size());
    ::_exit(0);
  }
  ASSERT_GT(copy, 0);
  ::close(report[1]);
  std::string seen;
  char buffer[256];
  pollfd ready{report[0], POLLIN, 0};
  while (::poll(&ready, 1, 20000) == 1) {
    const ssize_t n = ::read(report[0], buffer, sizeof buffer);
    if (n <= 0) break;
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(report[0]);
  ::kill(copy, SIGKILL);  // when it hangs; it has ended otherwise
  ::waitpid(copy, nullptr, 0);
  EXPECT_EQ(seen, "ours " + std::to_string(found.rlim_max) + ", the program's 300\n");
}

TEST(ChildOwner, ChildrenLiveAsLongAsTheOwnerWhateverThreadStartedThemAndDieWithIt) {
  bm::testing::expect_children_end_with_owner({BM_CHILD_OWNER});
}

}  // namespace
}  // namespace bm::platform
