// Every thread the platform layer starts carries the name of its job.
#include <sys/wait.h>

#include <set>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "platform/runtime.hpp"
#include "platform/spawn.hpp"
#include "platform/tests/thread_names.hpp"

namespace bm::platform {
namespace {

TEST(ThreadNames, TheRuntimeAndTheSpawnerNameEachThreadByItsJob) {
  // ThreadSanitizer starts a thread of its own with the first one the program makes.
  std::thread([] {}).join();
  const auto before = bm::testing::thread_names();
  Runtime rt(2, 3, 2);
  ProcessSpec spec;
  spec.program = "/bin/true";
  auto started = spawn_process(spec);
  ASSERT_TRUE(started.process) << started.error;
  int status = 0;
  ASSERT_EQ(waitpid(started.process->pid, &status, 0), started.process->pid);

  const std::multiset<std::string> jobs{"bm-io-0",       "bm-io-1",     "bm-blocking-0", "bm-blocking-1",
                                        "bm-blocking-2", "bm-speech-0", "bm-speech-1",   "bm-spawner"};
  EXPECT_EQ(bm::testing::started_since(before), jobs);

  // The pools' work runs on their own named threads.
  auto on_pool = [&](asio::thread_pool& pool) {
    auto job = [] { return bm::testing::this_thread_name(); };
    return asio::co_spawn(rt.io(), run_blocking(pool, std::move(job)), asio::use_future).get();
  };
  EXPECT_EQ(on_pool(rt.blocking()).rfind("bm-blocking-", 0), 0U);
  EXPECT_EQ(on_pool(rt.speech()).rfind("bm-speech-", 0), 0U);

  // Stopped, the runtime leaves none of its threads; the spawner stays for the process's life.
  rt.stop();
  EXPECT_EQ(bm::testing::started_since(before), std::multiset<std::string>{"bm-spawner"});
}

}  // namespace
}  // namespace bm::platform
