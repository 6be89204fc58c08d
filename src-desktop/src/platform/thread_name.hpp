#pragma once
// Every thread of ours carries the name of its job ("bm-io-0", "bm-spawner", "bm-decode"), so
// that top, gdb and /proc/PID/task/*/comm tell it from the others; unnamed, it would show the
// program's own name, as the main thread does (which keeps it: ps and pgrep look for that).
//
// Linux gives a new thread the name of the thread that made it, so a thread names itself as the
// first thing it does: the threads it starts then inherit its job's name (ggml's decode workers,
// curl's resolver), never a wrong one. At most 15 bytes count; a longer name is cut.
#include <pthread.h>

#include <algorithm>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace bm::platform {

inline void name_this_thread(std::string_view name) {
  char kept[16] = {};
  std::copy_n(name.data(), std::min<std::size_t>(name.size(), sizeof kept - 1), kept);
  ::pthread_setname_np(::pthread_self(), kept);
}

// A std::thread that names itself `name` before it runs `job`; it has its name by the time this
// returns.
template <class F>
std::thread named_thread(std::string name, F job) {
  std::promise<void> named;
  auto ready = named.get_future();
  std::thread thread([name = std::move(name), job = std::move(job), named = std::move(named)]() mutable {
    name_this_thread(name);
    named.set_value();
    job();
  });
  ready.wait();
  return thread;
}

}  // namespace bm::platform
