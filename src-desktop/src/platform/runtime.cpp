/*
 * Counts the usable CPUs and runs the io threads and the two pools from construction until stop,
 * which the destructor also calls.
 */
#include "platform/runtime.hpp"

#include <sched.h>

#include <algorithm>

namespace bm::platform {

unsigned usable_cpus() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
    return static_cast<unsigned>(CPU_COUNT(&allowed));
  return std::max(1U, std::thread::hardware_concurrency());
}

Runtime::Runtime(unsigned io_threads, unsigned blocking_threads, unsigned speech_threads)
    : work_(asio::make_work_guard(io_)), blocking_(blocking_threads), speech_(speech_threads),
      speech_threads_(speech_threads) {
  threads_.reserve(io_threads);
  for (unsigned i = 0; i < io_threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  if (stopped_) return;
  stopped_ = true;
  work_.reset();
  io_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  // Both pools are told to stop before either is joined, so they wind down together.
  blocking_.stop();
  speech_.stop();
  blocking_.join();
  speech_.join();
}

}  // namespace bm::platform
