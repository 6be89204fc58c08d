// The dictation half of the teardown on a real DictationState, and the supervisor half on a real
// command channel.
#include "shell/exit.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/log.hpp"
#include "testing/eventually.hpp"

using namespace bm::shell;
namespace dict = bm::dictation;
namespace sv = bm::supervisor;
using namespace std::chrono_literals;
using bm::test::eventually;

namespace {

// These tests look at how long the engine lives, not at what it hears, so its answer is an empty
// text.
class SilentEngine : public speech::Transcriber {
 public:
  base::Result<std::string> transcribe(std::span<const float>, const std::optional<std::string>&) const override {
    return {};
  }
};

// The loader gives a null engine, so a test that needs a model puts one into `loaded` itself.
dict::DictationState make_state() {
  return dict::DictationState([](const std::filesystem::path&) { return std::shared_ptr<const speech::Transcriber>(); });
}

}  // namespace

TEST(StopDictation, EndsTheSessionJoinsItsDecodeThreadAndReleasesTheModel) {
  dict::DictationState state([](const std::filesystem::path&) { return std::shared_ptr<const speech::Transcriber>(); });
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> decode_ended{false};
  dict::Session session;
  session.stop_flag = flag;
  // The thread shares ownership of the flag, so the flag stays valid after the session is gone. It
  // refers to decode_ended on the test's stack, which relies on stop_dictation joining the thread.
  session.decode_thread.emplace([flag, &decode_ended] {
    EXPECT_TRUE(eventually([&] { return flag->load(); }, 10s, "the session's stop flag"));
    // A stop that set the flag but did not join would return during this pause and find
    // decode_ended still false.
    std::this_thread::sleep_for(50ms);  // finishing its last segments
    decode_ended = true;
  });
  state.session = std::move(session);
  // Watches the engine without keeping it alive. The block below drops the local pointer at its
  // end, which leaves state.loaded as the one owner.
  std::weak_ptr<const speech::Transcriber> engine_alive;
  {
    auto engine = std::make_shared<SilentEngine>();
    engine_alive = engine;
    state.loaded = dict::LoadedModel{"base", engine};
  }

  bm::log::Capture log;
  stop_dictation(state);
  EXPECT_TRUE(decode_ended) << "the decode thread was waited for";
  EXPECT_FALSE(state.session);
  EXPECT_FALSE(state.loaded);
  EXPECT_TRUE(state.stopping);
  EXPECT_EQ(state.stop_generation.load(), 1u);
  EXPECT_TRUE(engine_alive.expired()) << "the engine is freed with its last holder";
  EXPECT_TRUE(log.records().empty());
}

TEST(StopDictation, AnEngineStillInUseIsWaitedForAWhileThenLeftToItsHolder) {
  auto state = std::make_unique<dict::DictationState>(
      [](const std::filesystem::path&) { return std::shared_ptr<const speech::Transcriber>(); });
  auto engine = std::make_shared<SilentEngine>();
  state->loaded = dict::LoadedModel{"base", engine};

  // A transcription that ends in time: the wait ends with it, no warning.
  std::thread short_job([held = std::shared_ptr<const speech::Transcriber>(engine)]() mutable {
    std::this_thread::sleep_for(100ms);
    held.reset();
  });
  // The job's capture took its share on this thread before the job began, so the state and the job
  // are the holders left. If the test kept its share too, the wait below would run to its one-hour
  // deadline.
  engine.reset();
  {
    // A wait that only its deadline could end would outlast the test's own time limit.
    bm::log::Capture log;
    stop_dictation(*state, std::chrono::hours(1));
    EXPECT_TRUE(log.records().empty());
  }
  short_job.join();

  // One that outlasts the wait: the warning, and the teardown goes on.
  auto slow = std::make_shared<SilentEngine>();
  // The local `slow` plays the transcription: it is held on this same thread and so cannot be
  // released during the 100 ms.
  state->loaded = dict::LoadedModel{"base", slow};
  bm::log::Capture log;
  stop_dictation(*state, 100ms);
  EXPECT_TRUE(log.contains("[Dictation] A transcription still holds the speech model at exit"));
  ASSERT_EQ(log.records().size(), 1u);
  EXPECT_EQ(log.records()[0].target, "brindlemoorix_desktop_lib::dictation");
  EXPECT_EQ(log.records()[0].level, bm::log::Level::warn);
  // The state gives up its share even when the wait runs out; a count of 2 would mean it still
  // held the model.
  EXPECT_EQ(slow.use_count(), 1) << "only the transcription's share is left";
  // The second stop on the same state counts again, from 1 to 2.
  EXPECT_EQ(state->stop_generation.load(), 2u);
}

TEST(StopDictation, NothingToStop) {
  auto state = make_state();
  stop_dictation(state);
  EXPECT_TRUE(state.stopping);
  EXPECT_EQ(state.stop_generation.load(), 1u);
}

namespace {

// The supervisor's side of the command channel: the handle carries the sender for the shell, and
// `commands` keeps the receiver. It is optional so that a test can drop the receiver and play a
// supervisor that has ended.
struct SupervisorEnd {
  SupervisorEnd() {
    auto [sender, receiver] = bm::platform::make_channel<sv::SupervisorCommand>();
    handle = std::make_shared<sv::SupervisorHandle>(sv::SupervisorHandle{
        sender, std::make_shared<sv::SharedStatus>(), std::make_shared<std::atomic<bool>>(false)});
    commands.emplace(std::move(receiver));
  }
  std::shared_ptr<sv::SupervisorHandle> handle;
  std::optional<sv::CommandReceiver> commands;
};

}  // namespace

TEST(Shutdown, AsksTheSupervisorToStopAndWaitsForItsAnswer) {
  bm::platform::App app;
  Application shell(app);
  shell.dictation = std::make_shared<dict::DictationState>(
      [](const std::filesystem::path&) { return std::shared_ptr<const speech::Transcriber>(); });
  SupervisorEnd supervisor;
  ASSERT_TRUE(shell.supervisor.handle.set(supervisor.handle));

  std::atomic<bool> flag_was_set{false};
  std::atomic<bool> answered{false};
  std::thread fake([&] {
    std::optional<sv::SupervisorCommand> command;
    // Each try takes a command off the channel, and the match stays in `command`, because its
    // reply sender is needed later.
    const auto asked = [&] {
      command = supervisor.commands->try_receive();  // any other command is passed over
      return command && std::holds_alternative<sv::command::Shutdown>(*command);
    };
    if (!eventually(asked, 10s, "the Shutdown command")) return;  // the teardown's own wait ends it
    flag_was_set = supervisor.handle->stop_requested->load();
    std::this_thread::sleep_for(200ms);  // stopping the children
    // Set before the reply goes out, so a shutdown that returns because of the reply finds it
    // true. One that did not wait would return during the 200 ms and find it false.
    answered = true;
    std::get<sv::command::Shutdown>(*command).reply.send(sv::ShutdownDone{});
  });
  shutdown(shell);
  // Read before the join, since after the join it would be true whether or not shutdown had
  // waited.
  const bool answered_first = answered.load();
  fake.join();
  EXPECT_TRUE(flag_was_set) << "stop_requested is set before Shutdown is sent";
  EXPECT_TRUE(answered_first) << "the teardown waited for the answer";
  EXPECT_TRUE(shell.dictation->stopping) << "dictation was stopped first";
}

TEST(Shutdown, AGoneSupervisorOrNoneEndsTheTeardownAtOnce) {
  bm::platform::App app;
  Application shell(app);
  shutdown(shell);  // no dictation state, no handle

  SupervisorEnd supervisor;
  ASSERT_TRUE(shell.supervisor.handle.set(supervisor.handle));
  supervisor.commands.reset();  // the supervisor task has ended
  // Waiting out the 120 s for an answer would outlast the test's own time limit.
  shutdown(shell);
  // The stop flag is set even though nobody is left to receive the command.
  EXPECT_TRUE(supervisor.handle->stop_requested->load());
}
