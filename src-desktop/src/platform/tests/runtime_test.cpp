/*
 * Checks that run_blocking moves work to the blocking pool and brings its result or exception back
 * to the awaiting coroutine. Each test passes the outcome through a promise, because the coroutine
 * runs on the runtime's threads while the test thread waits.
 */
#include "platform/runtime.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

using bm::platform::Runtime;
using bm::platform::run_blocking;

TEST(Runtime, BlockingWorkRunsOffTheRuntimeThreadsAndResumesOnThem) {
  Runtime rt(2, 2);
  std::promise<std::pair<bool, int>> done;
  rt.spawn([&]() -> asio::awaitable<void> {
    auto io_thread = std::this_thread::get_id();
    std::thread::id pool_thread;
    int v = co_await run_blocking(rt.blocking(), [&] {
      pool_thread = std::this_thread::get_id();
      return 42;
    });
    // Asks whether this is a runtime thread, not the same one as before: with two threads the
    // coroutine may resume on the other.
    bool resumed_on_io = rt.io().get_executor().running_in_this_thread();
    done.set_value({pool_thread != io_thread && resumed_on_io, v});
  });
  auto [ok, v] = done.get_future().get();
  EXPECT_TRUE(ok);
  EXPECT_EQ(v, 42);
}

TEST(Runtime, AnExceptionInBlockingWorkReachesTheAwaitingTask) {
  Runtime rt(1, 1);
  std::promise<std::string> done;
  rt.spawn([&]() -> asio::awaitable<void> {
    try {
      co_await run_blocking(rt.blocking(), []() -> int { throw std::runtime_error("boom"); });
      done.set_value("no exception");
    } catch (const std::exception& e) {
      done.set_value(e.what());
    }
  });
  EXPECT_EQ(done.get_future().get(), "boom");
}
