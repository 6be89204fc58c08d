// A process that owns supervised children, for the test that kills it: it starts one child from
// its main thread, one from a thread that then ends, and one from a pool thread that then ends,
// prints their pids on one line once every starting thread is gone, and waits to be killed.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include "platform/child.hpp"

namespace {

std::uint32_t start_sleeper() {
  bm::platform::ChildCommand command;
  command.program = "sleep";
  command.args = {"1000"};
  auto outcome = bm::platform::spawn_supervised(std::move(command));
  if (!outcome.child) {
    std::fprintf(stderr, "spawn failed: %s\n", outcome.error.c_str());
    std::_Exit(2);
  }
  return outcome.child->pid;  // the pidfd is dropped: that must not matter
}

}  // namespace

int main() {
  std::vector<std::uint32_t> pids;
  pids.push_back(start_sleeper());
  std::thread([&] { pids.push_back(start_sleeper()); }).join();
  {
    asio::thread_pool pool(1);
    asio::post(pool, [&] { pids.push_back(start_sleeper()); });
    pool.join();
  }
  std::string line;
  for (auto pid : pids) line += std::to_string(pid) + " ";
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  for (;;) ::pause();
}
