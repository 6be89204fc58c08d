// The start-up task and the retry command against a real (not running) application object:
// events reach its in-process listeners when the main context is pumped.
#include "shell/startup.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "shell/commands.hpp"

using namespace bm::shell;
namespace records = bm::records;
namespace fs = std::filesystem;
namespace sv = bm::supervisor;

namespace {

// The application object is never run; its runtime carries the start-up task and pump() delivers
// the events. HOME points to a fresh folder for the length of a test, so the log path named in a
// failure message lies inside it. app_ is declared before shell_, which is built from it.
class Startup : public ::testing::Test {
 protected:
  Startup() : shell_(app_) {
    // The process id and the test's name keep apart tests that run at the same time.
    home_ = fs::temp_directory_path() / ("bm-startup-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(home_);
    // Copied into a string, because the setenv that follows may invalidate the pointer getenv
    // gave.
    old_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", home_.c_str(), 1);
    // events_ needs no lock: the listener runs inside pump(), on the test's own thread.
    app_.listen(std::string(kStatusEvent),
                [this](const std::string& payload) { events_.push_back(payload); });
  }
  ~Startup() override {
    ::setenv("HOME", old_home_.c_str(), 1);
    fs::remove_all(home_);
  }

  // Runs the start-up task to its end with `prepare` in place of the real preparation.
  void run_startup(PrepareFn prepare) {
    // The promise carries the end of the task from the runtime to this thread. Should startup end
    // with an exception, set_value is not reached and the wait below fails after 20 seconds.
    // Events are pumped after the task is over, so tests find them in events_ on return.
    std::promise<void> done;
    auto finished = done.get_future();
    app_.runtime().spawn([&]() -> asio::awaitable<void> {
      co_await startup(shell_, "/nowhere/runtime", std::move(prepare));
      done.set_value();
    });
    ASSERT_EQ(finished.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    pump();
  }

  // A context in the test's HOME whose dashboard port nobody answers on, and no runtime.
  static bm::prepare::ShellContext context_in(const fs::path& home) {
    bm::prepare::ShellContext ctx;
    ctx.shell_paths.root = home / ".brindlemoorix";
    ctx.shell_paths.runtime = "/nowhere/runtime";
    ctx.shell_paths.run_dir = ctx.shell_paths.root / "run";
    ctx.shell_paths.logs_dir = ctx.shell_paths.root / "logs";
    ctx.web_port = 3999;
    ctx.worker_port = 3998;
    return ctx;
  }

  // Stops a supervisor started by the start-up task, as the exit sequence does.
  static void stop(const sv::SupervisorHandle& handle) {
    // The flag goes up before the command is sent, so a supervisor that receives the command can
    // already see it. Waiting for the reply means the supervisor has answered before the fixture
    // removes home_.
    handle.stop_requested->store(true);
    auto [reply, answer] = bm::platform::make_oneshot<sv::ShutdownDone>();
    sv::send_command(handle, sv::command::Shutdown{std::move(reply)});
    EXPECT_TRUE(answer.wait_for(std::chrono::seconds(30)));
  }

  void pump() {
    // Does not block: it dispatches what is ready and stops at the first turn that finds nothing.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

  bm::platform::App app_;
  Application shell_;
  fs::path home_;
  std::string old_home_;
  std::vector<std::string> events_;
};

}  // namespace

TEST_F(Startup, APreparationThatCrashesLeavesACrashedStatusNamingTheLog) {
  bm::log::Capture log;
  // The return type is written out because the body just throws; it would otherwise be deduced as
  // void, which does not fit PrepareFn.
  run_startup([](std::string_view, const bm::prepare::PrepareOptions&) -> bm::prepare::ShellContext {
    throw std::runtime_error("disk on fire");
  });
  const fs::path log_file = home_ / ".brindlemoorix" / "logs" / "desktop.log";
  // The whole record is compared, so the fields not set here must still have their defaults after
  // the failure.
  records::ShellStatus expected;
  expected.state = records::ShellState::crashed;
  expected.message = "Brindlemoorix could not start (disk on fire). Retry restarts the app; the "
                     "details are in " + log_file.string() + ".";
  EXPECT_EQ(status_snapshot(shell_.supervisor), expected);
  EXPECT_TRUE(log.contains("[Shell] Startup failed: disk on fire"));
  // No context and no handle are left behind, which is why the snapshot above came from the stored
  // early status.
  EXPECT_EQ(context(shell_), nullptr);
  EXPECT_FALSE(shell_.supervisor.handle.is_set());
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0], records::serialize_status(expected));

  // Retry after a failed start restarts the application (and asks nothing of a supervisor).
  EXPECT_TRUE(retry_boot(shell_));
  EXPECT_TRUE(log.contains("[Shell] Retry after a failed start: restarting the app"));
}

TEST_F(Startup, PreparationRunsOnTheBlockingPoolAndItsContextIsShared) {
  std::string seen_runtime;
  std::thread::id prepare_thread;
  run_startup([&](std::string_view runtime, const bm::prepare::PrepareOptions& options) {
    // Written on the pool's thread and read after run_startup has returned, when the preparation
    // is over.
    seen_runtime = runtime;
    prepare_thread = std::this_thread::get_id();
    records::ShellStatus moving;
    moving.state = records::ShellState::starting;
    moving.phase = "preparing";
    moving.message = "Moving your data";
    // Published while the preparation still runs, so it must be the first event in the list. Later
    // events are not pinned down, since the supervisor started afterwards may send its own.
    options.publish_early_status(moving);
    return context_in(home_);
  });
  EXPECT_EQ(seen_runtime, "/nowhere/runtime");
  EXPECT_NE(prepare_thread, std::this_thread::get_id());
  auto ctx = context(shell_);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->web_port, 3999);
  ASSERT_FALSE(events_.empty());
  EXPECT_EQ(nlohmann::json::parse(events_[0])["message"], "Moving your data");

  // The supervisor's status takes over from the early one as soon as its handle is set.
  auto handle = shell_.supervisor.handle.get();
  ASSERT_TRUE(handle);
  // How far the supervisor has got by now depends on timing, so the test just rules out the early
  // phase.
  EXPECT_NE(status_snapshot(shell_.supervisor).phase, "preparing");
  stop(*handle);
}

TEST_F(Startup, AHandleAlreadySetStaysAndTheNewSupervisorIsReported) {
  bm::log::Capture log;
  // No supervisor reads this channel. The test keeps the receiving end, so a command sent to the
  // first handle would still be waiting there at the end.
  auto [sender, receiver] = bm::platform::make_channel<sv::SupervisorCommand>();
  auto first = std::make_shared<sv::SupervisorHandle>(sv::SupervisorHandle{
      sender, std::make_shared<sv::SharedStatus>(), std::make_shared<std::atomic<bool>>(false)});
  ASSERT_TRUE(shell_.supervisor.handle.set(first));
  run_startup([&](std::string_view, const bm::prepare::PrepareOptions&) { return context_in(home_); });
  // Compares pointers: the slot must hold the very same handle, not an equal one.
  EXPECT_EQ(shell_.supervisor.handle.get(), first);
  EXPECT_TRUE(log.contains("[Supervisor] Supervisor already started"));
  EXPECT_FALSE(receiver.try_receive()) << "the Boot went to the new supervisor, not to the first";
}

TEST_F(Startup, RetryBootSendsAManualBootToARunningSupervisorElseWaits) {
  bm::log::Capture log;
  // Without a handle the stored state decides: "starting" makes retry do nothing, while the
  // crashed state in the first test makes it return true.
  store_status(shell_.supervisor, records::ShellStatus{records::ShellState::starting, "preparing", {}, 0, {}, {}, {}});
  EXPECT_FALSE(retry_boot(shell_)) << "still preparing: nothing happens";
  EXPECT_TRUE(log.messages().empty());

  auto [sender, receiver] = bm::platform::make_channel<sv::SupervisorCommand>();
  auto handle = std::make_shared<sv::SupervisorHandle>(sv::SupervisorHandle{
      sender, std::make_shared<sv::SharedStatus>(), std::make_shared<std::atomic<bool>>(false)});
  ASSERT_TRUE(shell_.supervisor.handle.set(handle));
  // Written without the lock, as no other thread has this handle.
  handle->status->status.state = records::ShellState::running;
  // False although a command goes out: true is the answer that goes with restarting the
  // application. The checks below find one Boot in the channel, marked manual, and nothing after
  // it.
  EXPECT_FALSE(retry_boot(shell_));
  auto command = receiver.try_receive();
  ASSERT_TRUE(command);
  ASSERT_TRUE(std::holds_alternative<sv::command::Boot>(*command));
  EXPECT_TRUE(std::get<sv::command::Boot>(*command).manual);
  EXPECT_FALSE(receiver.try_receive());
}
