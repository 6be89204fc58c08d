// The supervisor's own overhead: commands handled per second through its channel, and the time
// from the dashboard's probe turning true to the running status being published, against the
// probe interval that should bound it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/runtime.hpp"
#include "supervisor/supervisor.hpp"

namespace bm::supervisor {
namespace {

using namespace std::chrono_literals;
using records::ChildKind;
using records::ShellState;

// Runs nothing itself (every kind is a placeholder); the dashboard answers once told to.
class BenchHost final : public SupervisorHost {
 public:
  std::atomic<bool> web_answers{false};

  asio::awaitable<base::Result<bool>> prepare() override { co_return false; }
  base::Result<std::optional<platform::ChildCommand>> child_command(ChildKind) override {
    return std::optional<platform::ChildCommand>{};
  }
  asio::awaitable<SchemaResult> apply_schema() override { co_return SchemaResult::done(); }
  asio::awaitable<bool> probe(ChildKind kind) override {
    co_return kind != ChildKind::web || web_answers.load();
  }
  void signal(ChildKind, std::uint32_t) override {}
  void stop_hook(ChildKind) override {}
  bool handover_pending() override { return false; }
  base::Status free_worker_port() override { return base::success(); }
  void publish_status(const records::ShellStatus& status) override {
    if (status.state != ShellState::running) return;
    {
      std::lock_guard guard(mutex_);
      running_at_ = std::chrono::steady_clock::now();
    }
    changed_.notify_all();
  }
  std::vector<std::string> degraded_notes() override { return {}; }
  void write_children_lock(const std::map<ChildKind, std::uint32_t>&) override {}
  std::vector<std::string> log_tail() override { return {}; }
  asio::awaitable<void> dashboard_ready() override { co_return; }

  std::chrono::steady_clock::time_point wait_running() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return running_at_.has_value(); });
    auto at = *running_at_;
    running_at_.reset();
    return at;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::chrono::steady_clock::time_point> running_at_;
};

void shutdown(const SupervisorHandle& handle) {
  auto [reply, answer] = platform::make_oneshot<ShutdownDone>();
  send_command(handle, command::Shutdown{std::move(reply)});
  answer.wait_for(60s);
}

// Stale retries are dropped after one comparison: what is left is the channel and the loop.
void BM_CommandsThroughTheChannel(benchmark::State& state) {
  platform::Runtime rt(2, 2);
  auto host = std::make_shared<BenchHost>();
  auto parts = make_supervisor(SupervisorConfig{}, host, rt.blocking());
  auto handle = parts.handle;
  rt.spawn(run_supervisor(std::move(parts.supervisor), std::move(parts.receiver)));
  const auto batch = state.range(0);
  for (auto _ : state) {
    for (std::int64_t i = 0; i < batch; ++i) send_command(handle, command::RetryBoot{~std::uint64_t{0}});
    shutdown(handle);  // answered only after every command before it
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_CommandsThroughTheChannel)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The latency is reported as a fraction of the probe interval (1.0 = one whole interval).
void BM_ProbeTrueToRunning(benchmark::State& state) {
  platform::Runtime rt(2, 2);
  auto host = std::make_shared<BenchHost>();
  SupervisorConfig config;
  config.probe_interval = std::chrono::milliseconds(state.range(0));
  auto parts = make_supervisor(config, host, rt.blocking());
  auto handle = parts.handle;
  rt.spawn(run_supervisor(std::move(parts.supervisor), std::move(parts.receiver)));
  double total_fraction = 0;
  for (auto _ : state) {
    host->web_answers = false;
    send_command(handle, command::Boot{true});
    std::this_thread::sleep_for(config.probe_interval * 1.3);  // a probe or two say no
    const auto flipped = std::chrono::steady_clock::now();
    host->web_answers = true;
    const auto running = host->wait_running();
    const std::chrono::duration<double> latency = running - flipped;
    state.SetIterationTime(latency.count());
    total_fraction += latency / config.probe_interval;
  }
  state.counters["of_probe_interval"] = total_fraction / static_cast<double>(state.iterations());
  shutdown(handle);
}
BENCHMARK(BM_ProbeTrueToRunning)
    ->Arg(500)
    ->Arg(50)
    ->Iterations(8)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bm::supervisor

BENCHMARK_MAIN();
