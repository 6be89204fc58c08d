#pragma once
// The asynchronous runtime: an io_context run by a few threads for tasks (C++20 coroutines), a
// pool for blocking work (files, child processes, database tools, the supervisor's stops and
// signals), and a pool of its own for speech work (engine loads and transcriptions).
//
// Speech work takes seconds to minutes and is driven by outside clients; on the blocking pool it
// could take every thread that supervision and shut-down need. Keep it on speech(), and bound
// how much of it a caller starts at once: each decode runs threads of its own besides.
#include <exception>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

namespace bm::platform {

class Runtime {
 public:
  explicit Runtime(unsigned io_threads = 4, unsigned blocking_threads = 16, unsigned speech_threads = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::io_context::executor_type executor() { return io_.get_executor(); }
  asio::thread_pool& blocking() { return blocking_; }
  asio::thread_pool& speech() { return speech_; }
  unsigned speech_threads() const { return speech_threads_; }

  // Starts a task on a strand of its own; it is not waited for. An exception that escapes it is
  // swallowed. The strand makes the task's operations complete one at a time: the two sides of
  // an `a || b` would otherwise complete on two io threads at once, and the loser's cancellation
  // could reach a handler that the other thread has just freed.
  template <class Awaitable>
  void spawn(Awaitable&& task) {
    asio::co_spawn(asio::make_strand(io_), std::forward<Awaitable>(task), asio::detached);
  }

  // Stops the runtime threads and both pools and joins them (a running job is waited for).
  // Idempotent.
  void stop();

 private:
  // The pools run on threads of ours, attached to them, so that each carries its job's name.
  void attach_threads(asio::thread_pool& pool, unsigned count, const char* job);

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool blocking_{0};
  asio::thread_pool speech_{0};
  unsigned speech_threads_;
  std::vector<std::thread> threads_;       // the io threads
  std::vector<std::thread> pool_threads_;  // both pools' threads
  bool stopped_ = false;
};

// The CPUs this process may run on (its affinity, which container limits also set), at least 1.
unsigned usable_cpus();

// Runs `f()` on the blocking pool and resumes the awaiting task on its own executor with the
// result. An exception thrown by `f` is rethrown in the awaiting task ("the blocking task failed").
//
// GCC 12 destroys a temporary of class type inside a co_await expression twice (a double free as
// soon as it owns memory). So `f` stays in this frame and only a pointer travels, and callers pass
// a named callable: `auto job = [..] {..}; co_await run_blocking(pool, std::move(job));`.
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(asio::thread_pool& pool, F f) {
  using R = std::invoke_result_t<F>;
  F* job = &f;
  co_return co_await asio::co_spawn(
      pool, [job]() -> asio::awaitable<R> { co_return (*job)(); }, asio::use_awaitable);
}

}  // namespace bm::platform
