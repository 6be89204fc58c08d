/*
 * Drives an ExitSequence with hand-made run events and checks which requests it holds back, on
 * which thread the teardown runs and which code the final exit carries. The three callbacks given
 * to the sequence record the hiding, the teardown and the exit request; the last one feeds an
 * exit_requested event back into the sequence, which closes the loop. Teardown and exit request
 * can run on another thread, so what they record is guarded by one mutex, and a test waits for the
 * exit code before it reads the rest.
 */
#include "shell/exit_sequence.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/tests/thread_names.hpp"

using namespace bm::shell;
using bm::platform::RunEvent;

namespace {

// Records what the sequence does; the exit it requests is fed back as the framework would.
class ExitFixture : public ::testing::Test {
 protected:
  ExitFixture()
      : sequence_({
            [this] { ++hides_; },
            [this] { teardown(); },
            [this](int code) { requested(code); },
        }) {}

  // The sequence answers by changing the event it is given, so that same object is returned for
  // the caller to read `prevented`.
  RunEvent request(std::optional<int> code) {
    RunEvent event{RunEvent::Kind::exit_requested, code};
    sequence_.on_run_event(event);
    return event;
  }

  // Waits until the exit thread asked for the real exit; its code.
  std::optional<int> wait_for_exit() {
    std::unique_lock lock(mutex_);
    // After 10 s without an exit the code is still empty, so a comparison with a number fails
    // instead of the test hanging.
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return exit_code_.has_value(); });
    return exit_code_;
  }

  void teardown() {
    std::unique_lock lock(mutex_);
    teardown_threads_.push_back(std::this_thread::get_id());
    teardown_thread_name_ = bm::testing::this_thread_name();
    // The wait gives the mutex up, so teardowns() and release_teardown() can be called while a
    // teardown is held.
    cv_.wait(lock, [&] { return !hold_teardown_; });
  }

  void requested(int code) {
    // The framework turns the request into a run event on the main thread.
    RunEvent event{RunEvent::Kind::exit_requested, code};
    // Called before the mutex is taken: the sequence can run teardown() inside this call, and that
    // locks the same non-recursive mutex.
    sequence_.on_run_event(event);
    std::lock_guard lock(mutex_);
    // Set under the same lock as the code, so a test that sees the code also sees this value.
    final_request_prevented_ = event.prevented;
    exit_code_ = code;
    cv_.notify_all();
  }

  void release_teardown() {
    std::lock_guard lock(mutex_);
    hold_teardown_ = false;
    cv_.notify_all();
  }

  std::vector<std::thread::id> teardowns() {
    std::lock_guard lock(mutex_);
    return teardown_threads_;
  }

  ExitSequence sequence_;
  int hides_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool hold_teardown_ = false;
  std::vector<std::thread::id> teardown_threads_;
  std::string teardown_thread_name_;
  std::optional<int> exit_code_;
  // Starts as true, so a test that expects false depends on requested() having written it.
  bool final_request_prevented_ = true;
};

}  // namespace

TEST_F(ExitFixture, OrdinaryRequestIsHeldBackAndTornDownOnTheExitThread) {
  RunEvent first = request(std::nullopt);
  EXPECT_TRUE(first.prevented);
  EXPECT_EQ(hides_, 1);
  EXPECT_EQ(wait_for_exit(), 0) << "no code means 0";
  EXPECT_FALSE(final_request_prevented_) << "the allowed exit passes";
  ASSERT_EQ(teardowns().size(), 1u);
  EXPECT_NE(teardowns()[0], std::this_thread::get_id());
  EXPECT_EQ(teardown_thread_name_, "bm-exit");
  EXPECT_TRUE(sequence_.started());
  EXPECT_TRUE(sequence_.allowed());

  RunEvent last{RunEvent::Kind::exit, 0};
  sequence_.on_run_event(last);
  EXPECT_EQ(teardowns().size(), 1u) << "the final exit event does not tear down again";
}

TEST_F(ExitFixture, RequestedCodeIsKept) {
  request(3);
  EXPECT_EQ(wait_for_exit(), 3);
}

TEST_F(ExitFixture, SecondRequestDuringTeardownStartsNothing) {
  // Needs no lock, as no exit thread exists before the first request.
  hold_teardown_ = true;
  EXPECT_TRUE(request(std::nullopt).prevented);
  EXPECT_TRUE(request(5).prevented);
  EXPECT_FALSE(sequence_.allowed());
  EXPECT_EQ(hides_, 1);

  // A restart while tearing down goes through at once, without a second teardown.
  EXPECT_FALSE(request(bm::platform::kRestartCode).prevented);

  release_teardown();
  EXPECT_EQ(wait_for_exit(), 0) << "the first request's code wins";
  EXPECT_EQ(teardowns().size(), 1u);
}

TEST_F(ExitFixture, RestartTearsDownOnTheMainThreadAndPasses) {
  RunEvent restart = request(bm::platform::kRestartCode);
  EXPECT_FALSE(restart.prevented);
  // No wait is needed here: the teardown ran inside request().
  ASSERT_EQ(teardowns().size(), 1u);
  EXPECT_EQ(teardowns()[0], std::this_thread::get_id());
  EXPECT_EQ(hides_, 0);
  EXPECT_FALSE(sequence_.started());
}

TEST_F(ExitFixture, FinalExitWithoutHeldBackRequestTearsDownHere) {
  RunEvent ready{RunEvent::Kind::ready, std::nullopt};
  sequence_.on_run_event(ready);
  EXPECT_TRUE(teardowns().empty());

  RunEvent last{RunEvent::Kind::exit, 1};
  sequence_.on_run_event(last);
  ASSERT_EQ(teardowns().size(), 1u);
  EXPECT_EQ(teardowns()[0], std::this_thread::get_id());
}
