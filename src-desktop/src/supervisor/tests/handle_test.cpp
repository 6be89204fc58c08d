// The handle's sending side and the health ticker, on their own channels.
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include <asio/co_spawn.hpp>

#include "platform/runtime.hpp"
#include "supervisor/supervisor.hpp"

namespace bm::supervisor {
namespace {

using namespace std::chrono_literals;

// Drives send_command and health_ticker over a bare command channel with no supervisor behind it.
// handle_on pairs a sender with a fresh status and a flag that starts false, so the test itself
// holds the receiving end and decides when it goes away. Two tests look at what becomes of
// commands sent to a closed channel and from four threads at once; the last runs the ticker as a
// coroutine and ends it by dropping the receiver.
SupervisorHandle handle_on(CommandSender sender) {
  return {std::move(sender), std::make_shared<SharedStatus>(),
          std::make_shared<std::atomic<bool>>(false)};
}

TEST(SendCommand, AShutdownSentToAClosedChannelWakesItsWaiterAtOnce) {
  auto [sender, receiver] = platform::make_channel<SupervisorCommand>();
  auto handle = handle_on(sender);
  { auto gone = std::move(receiver); }
  auto [reply, answer] = platform::make_oneshot<ShutdownDone>();
  send_command(handle, command::Shutdown{std::move(reply)});  // dropped, not thrown
  // The reply end travels inside the command, so dropping the command drops it too: the answer is
  // settled yet holds no value.
  EXPECT_TRUE(answer.settled()) << "the dropped reply end must wake the exit sequence";
  EXPECT_FALSE(answer.peek());
}

TEST(SendCommand, CommandsFromManyThreadsArriveWhole) {
  auto [sender, receiver] = platform::make_channel<SupervisorCommand>();
  auto handle = handle_on(sender);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&handle, t] {
      // Thread 2 sends 200 to 299, so no two commands share a number and a lost one leaves the set
      // below 400.
      for (int i = 0; i < 100; ++i)
        send_command(handle, command::RestartWorker{static_cast<std::uint64_t>(t * 100 + i)});
    });
  for (auto& t : threads) t.join();
  std::set<std::uint64_t> seen;
  // The senders have been joined, so an empty result means the channel is drained.
  while (auto cmd = receiver.try_receive())
    seen.insert(std::get<command::RestartWorker>(*cmd).generation);
  EXPECT_EQ(seen.size(), 400u);
}

TEST(HealthTicker, TicksEveryIntervalAndEndsWhenTheChannelCloses) {
  platform::Runtime rt(1, 1);
  auto [sender, receiver] = platform::make_channel<SupervisorCommand>();
  std::promise<void> ended;
  asio::co_spawn(rt.io(), health_ticker(20ms, sender),
                 [&](std::exception_ptr) { ended.set_value(); });
  sender.reset();

  std::promise<int> ticks;
  asio::co_spawn(
      rt.io(),
      [&receiver]() -> asio::awaitable<int> {
        int n = 0;
        while (n < 3) {
          auto cmd = co_await receiver.receive();
          if (cmd && std::holds_alternative<command::HealthTick>(*cmd)) ++n;
        }
        co_return n;
      },
      [&](std::exception_ptr, int n) { ticks.set_value(n); });
  EXPECT_EQ(ticks.get_future().get(), 3);

  { auto gone = std::move(receiver); }
  EXPECT_EQ(ended.get_future().wait_for(10s), std::future_status::ready)
      << "the ticker must end once nobody receives";
}

}  // namespace
}  // namespace bm::supervisor
