/*
 * Starts the named threads that run the io_context and the two pools, and stops them in a fixed
 * order. It also counts the CPUs open to this process.
 */
#include "platform/runtime.hpp"

#include <sched.h>

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "platform/thread_name.hpp"

namespace bm::platform {

unsigned usable_cpus() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  // A process bound to 2 of 8 CPUs gets 2; the fallback may report 0, hence its minimum of 1.
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
    return static_cast<unsigned>(CPU_COUNT(&allowed));
  return std::max(1U, std::thread::hardware_concurrency());
}

Runtime::Runtime(unsigned io_threads, unsigned blocking_threads, unsigned speech_threads)
    : work_(asio::make_work_guard(io_)), speech_threads_(speech_threads) {
  threads_.reserve(io_threads);
  // The work guard, made before these threads, keeps run() from returning while there is no task
  // yet.
  for (unsigned i = 0; i < io_threads; ++i)
    threads_.push_back(named_thread(fmt::format("bm-io-{}", i), [this] { io_.run(); }));
  attach_threads(blocking_, blocking_threads, "blocking");
  attach_threads(speech_, speech_threads, "speech");
}

void Runtime::attach_threads(asio::thread_pool& pool, unsigned count, const char* job) {
  for (unsigned i = 0; i < count; ++i)
    pool_threads_.push_back(named_thread(fmt::format("bm-{}-{}", job, i), [&pool] { pool.attach(); }));
}

Runtime::~Runtime() { stop(); }

// The io threads are joined before the pools stop. Don't call this from a runtime thread: it would
// have to join itself.
void Runtime::stop() {
  if (stopped_) return;
  stopped_ = true;
  work_.reset();
  io_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  blocking_.stop();
  speech_.stop();
  for (auto& t : pool_threads_)
    if (t.joinable()) t.join();
}

}  // namespace bm::platform
