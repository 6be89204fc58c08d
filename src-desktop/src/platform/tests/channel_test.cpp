/*
 * Exercises the many-valued channel and the one-shot channel from plain threads and from
 * coroutines. Where a coroutine reads, run_task starts it on a Runtime, blocks the test thread and
 * hands back its result, while the senders run on the test thread, on threads of their own or in
 * the coroutine itself. A receive loop ends only when the channel reports closed, so a test that
 * loops must first let go of its own Sender.
 */
#include "platform/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "platform/runtime.hpp"

namespace bm::platform {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Runs `task` on a fresh runtime and returns its result (or fails the test after `limit`).
template <class T>
T run_task(Runtime& rt, asio::awaitable<T> task, std::chrono::seconds limit = 10s) {
  // The handler below writes into this local promise from a runtime thread, so the function may
  // not return before the handler has run. An exception from the task is rethrown by the final
  // get().
  std::promise<T> done;
  auto result = done.get_future();
  asio::co_spawn(rt.io(), std::move(task), [&done](std::exception_ptr e, T value) {
    if (e)
      done.set_exception(e);
    else
      done.set_value(std::move(value));
  });
  if (result.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "task did not finish";
    std::abort();  // the task still references this frame
  }
  return result.get();
}

TEST(Channel, DeliversInOrderFromManyThreadsThenReportsClosed) {
  Runtime rt(2, 1);
  auto [tx, rx] = make_channel<int>();
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::vector<std::thread> senders;
  // Sender t sends t * 2000 + i, so the ranges never overlap: sender 2 sends 4000 to 5999, and
  // 4005 / 2000 gives 2 again when the values are checked.
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([tx = tx, t] {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(tx.send(t * kEach + i));
    });
  }
  // The threads hold copies, so the channel closes when the last of them finishes. Keeping this
  // one would leave the receive loop waiting for good.
  tx.reset();

  auto seen = run_task(rt, [](Receiver<int> r) -> asio::awaitable<std::vector<int>> {
    std::vector<int> values;
    while (auto v = co_await r.receive()) values.push_back(*v);
    co_return values;
  }(std::move(rx)));
  for (auto& s : senders) s.join();

  ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
  // Each sender's own values arrive in the order it sent them.
  std::vector<int> last(kThreads, -1);
  for (int v : seen) {
    int t = v / kEach;
    EXPECT_GT(v, last[t]);
    last[t] = v;
  }
}

// Both values are queued and the only Sender is gone before anyone receives, so closing must not
// discard the queue. The unique_ptr element also proves that no step copies a value.
TEST(Channel, QueuedValuesOutliveTheSendersAndMoveOnlyValuesTravel) {
  Runtime rt(1, 1);
  auto [tx, rx] = make_channel<std::unique_ptr<std::string>>();
  tx.send(std::make_unique<std::string>("a"));
  tx.send(std::make_unique<std::string>("b"));
  tx.reset();
  auto got = run_task(rt, [](auto r) -> asio::awaitable<std::string> {
    std::string all;
    while (auto v = co_await r.receive()) all += **v;
    co_return all + "|closed";
  }(std::move(rx)));
  EXPECT_EQ(got, "ab|closed");
}

// A receiver that sends to itself through a WeakSender still ends when the last Sender goes.
TEST(Channel, AWeakSenderDeliversButDoesNotKeepTheChannelOpen) {
  Runtime rt(1, 1);
  auto [tx, rx] = make_channel<int>();
  WeakSender<int> self(tx);
  EXPECT_TRUE(self.send(1));
  tx.send(2);
  tx.reset();
  // Refused although 1 and 2 are still queued: what counts is whether a Sender lives, not whether
  // the queue is empty.
  EXPECT_FALSE(self.send(3)) << "no Sender is left";
  auto got = run_task(rt, [](Receiver<int> r) -> asio::awaitable<std::string> {
    std::string all;
    while (auto v = co_await r.receive()) all += std::to_string(*v);
    co_return all + "|closed";
  }(std::move(rx)));
  EXPECT_EQ(got, "12|closed");
}

// The use count shows who holds the value: 2 while a copy is queued, 1 once only the test has it.
TEST(Channel, SendAfterTheReceiverIsGoneIsRefusedAndDropsTheValue) {
  auto [tx, rx] = make_channel<std::shared_ptr<int>>();
  auto value = std::make_shared<int>(1);
  tx.send(value);
  EXPECT_EQ(value.use_count(), 2);
  { auto gone = std::move(rx); }
  EXPECT_EQ(value.use_count(), 1) << "queued values are released with the receiver";
  EXPECT_FALSE(tx.send(value));
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(value.use_count(), 1);
}

TEST(Channel, ReceiverWaitingBeforeTheSendWakes) {
  Runtime rt(1, 1);
  auto [tx, rx] = make_channel<int>();
  // The pause makes it likely that the coroutine is already suspended in receive(). The other
  // order gives 7 as well, and a closed channel would show as -1.
  std::thread late([tx = tx] {
    std::this_thread::sleep_for(50ms);
    tx.send(7);
  });
  auto got = run_task(rt, [](Receiver<int> r) -> asio::awaitable<int> {
    auto v = co_await r.receive();
    co_return v.value_or(-1);
  }(std::move(rx)));
  late.join();
  EXPECT_EQ(got, 7);
}

TEST(Channel, LosingARaceCancelsTheReceiveWithoutLosingLaterValues) {
  Runtime rt(1, 1);
  auto [tx, rx] = make_channel<int>();
  auto got = run_task(rt, [](Receiver<int> r, Sender<int> s) -> asio::awaitable<std::string> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
    // The operator waits for the first to finish and cancels the other; index 0 is the receive and
    // 1 the timer. Nothing has been sent yet, so the timer wins after 20 ms.
    auto first = co_await (r.receive() || timer.async_wait(asio::use_awaitable));
    std::string out = first.index() == 1 ? "timer" : "value";
    s.send(5);  // must reach the next receive, not the cancelled one
    auto v = co_await r.receive();
    co_return out + ":" + std::to_string(v.value_or(-1));
  }(std::move(rx), tx));
  EXPECT_EQ(got, "timer:5");
}

// A settled one-shot is read without being emptied: peek, the awaited wait and the blocking
// wait_for all give 3, through either copy of the receiver.
TEST(OneShot, ValueIsKeptForEveryReaderAndSecondSendIsIgnored) {
  Runtime rt(1, 1);
  auto [tx, rx] = make_oneshot<int>();
  auto copy = rx;
  EXPECT_FALSE(rx.settled());
  EXPECT_FALSE(rx.peek());
  tx.send(3);
  tx.send(4);
  EXPECT_EQ(rx.peek(), 3);
  EXPECT_EQ(copy.peek(), 3);
  EXPECT_TRUE(copy.settled());
  EXPECT_EQ(run_task(rt, copy.wait()), std::optional<int>(3));
  EXPECT_EQ(rx.wait_for(1s), std::optional<int>(3));
}

TEST(OneShot, DroppedSenderWakesBlockedThreadAtOnce) {
  auto [tx, rx] = make_oneshot<std::monostate>();
  std::thread dropper([t = std::move(tx)]() mutable {
    std::this_thread::sleep_for(50ms);
    { auto gone = std::move(t); }
  });
  const auto start = std::chrono::steady_clock::now();
  // An empty result could also mean a timeout, so the elapsed time decides: about 50 ms when the
  // drop wakes the thread, 30 s when it does not.
  EXPECT_FALSE(rx.wait_for(30s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(rx.settled());
  dropper.join();
}

// Giving up leaves the one-shot unsettled, unlike a dropped sender, which settles it without a
// value.
TEST(OneShot, BlockingWaitGivesUpAfterItsLimit) {
  auto [tx, rx] = make_oneshot<int>();
  EXPECT_FALSE(rx.wait_for(30ms));
  EXPECT_FALSE(rx.settled());
  tx.send(1);
}

TEST(OneShot, AwaitedValueArrivesFromAnotherThreadAndCanLoseARace) {
  Runtime rt(2, 1);
  auto [tx, rx] = make_oneshot<int>();
  std::thread late([t = std::move(tx)]() mutable {
    std::this_thread::sleep_for(200ms);
    t.send(9);
  });
  auto got = run_task(rt, [](OnceReceiver<int> r) -> asio::awaitable<std::string> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
    // The timer fires at 20 ms and the value comes at about 200 ms. The cancelled wait must leave
    // the receiver usable, since the second wait on it has to return 9.
    auto first = co_await (r.wait() || timer.async_wait(asio::use_awaitable));
    std::string out = first.index() == 1 ? "timer" : "early";
    auto v = co_await r.wait();
    co_return out + ":" + std::to_string(v.value_or(-1));
  }(rx));
  late.join();
  EXPECT_EQ(got, "timer:9");
}

}  // namespace
}  // namespace bm::platform
