#pragma once
// The body of an owner program for expect_children_end_with_owner (owner_check.hpp): starts a
// child from the main thread, one from a thread that then ends and one from a pool thread that
// then ends, prints their pids on one line once every starting thread is gone, and waits to be
// killed.
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

namespace bm::testing {

[[noreturn]] inline void own_children_until_killed(const std::function<long()>& start) {
  std::vector<long> pids;
  pids.push_back(start());
  std::thread([&] { pids.push_back(start()); }).join();
  {
    asio::thread_pool pool(1);
    asio::post(pool, [&] { pids.push_back(start()); });
    pool.join();
  }
  std::string line;
  for (auto pid : pids) line += std::to_string(pid) + " ";
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  for (;;) ::pause();
}

}  // namespace bm::testing
