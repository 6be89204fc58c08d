// The watch over running services: health ticks, child exits and the worker's own restarts.
#include <asio/experimental/awaitable_operators.hpp>

#include "supervisor/steps.hpp"

namespace bm::supervisor {

using records::ChildKind;
using records::ShellState;
using namespace asio::experimental::awaitable_operators;

namespace {

// Both conditions matter: the exit sequence raises its stop flag before the supervisor's state
// need have changed, so the state alone could still say running.
bool running_and_not_stopping(const Supervisor& s) {
  return !stop_seen(s) && current_state(s) == ShellState::running;
}

// A placeholder fills the child's slot without a process that this supervisor spawned, so there is
// no generation to match and no exit to wait for.
bool holds_placeholder(const Supervisor& s, ChildKind kind) {
  auto entry = s.children.find(kind);
  return entry != s.children.end() && std::holds_alternative<Placeholder>(entry->second);
}

// Stops web and worker (the database keeps running) and retries the whole boot.
asio::awaitable<void> restart_pair(Supervisor& s, const std::string& reason) {
  // With no start time the stable-period test in `handle_health_tick` cannot pass, so the
  // boot-failure count is not cleared until a new time is set.
  s.answering_since.reset();
  co_await stop_children(s, kPair);
  on_boot_failure(s, reason);
}

}  // namespace

asio::awaitable<void> handle_health_tick(Supervisor& s) {
  if (!running_and_not_stopping(s)) co_return;
  // The operator runs both probes concurrently and waits for both; a false answer from one does
  // not cut the other short.
  auto [worker_answers, web_answers] =
      co_await (probe(s, ChildKind::worker) && probe(s, ChildKind::web));

  if (worker_answers && s.worker_offline) {
    log::info(kTarget, "[Supervisor] The worker answers now");
    s.worker_offline = false;
    s.worker_exits = 0;
    s.own_notes.erase("worker");
    write_status(s);
  }
  // A worker already marked offline has its own restart path, and a handed-over one is a
  // placeholder. Neither may count as a failed tick, or the web would be restarted along with it.
  const bool worker_fine =
      worker_answers || s.worker_offline || holds_placeholder(s, ChildKind::worker);

  if (worker_fine && web_answers) {
    s.failed_ticks = 0;
    // With the default of 120 seconds, a healthy tick at 119 seconds leaves the count alone and
    // the next one clears it. The test for zero avoids writing the status on each later tick.
    if (s.answering_since && Clock::now() - *s.answering_since >= s.config.stable_period &&
        s.attempts != 0) {
      s.attempts = 0;
      write_status(s);
    }
    co_return;
  }

  // Only consecutive failures add up, since a healthy tick sets the count to zero. With a limit of
  // 3, the first two return here and the third restarts the pair, which then begins again from
  // zero.
  s.failed_ticks += 1;
  if (s.failed_ticks < s.config.failed_health_limit) co_return;
  s.failed_ticks = 0;
  const auto reason = fmt::format("the {} stopped answering", worker_fine ? "web" : "worker");
  co_await restart_pair(s, reason);
}

asio::awaitable<void> handle_child_exited(Supervisor& s, const command::ChildExited& exited) {
  auto entry = s.children.find(exited.kind);
  // The generation tells the current process from a predecessor of the same kind: a late exit from
  // generation 4 must not remove the entry of generation 5.
  const auto* spawned = entry == s.children.end() ? nullptr : std::get_if<Spawned>(&entry->second);
  if (!spawned || spawned->generation != exited.generation) {
    log::info(kTarget, "[Supervisor] Ignoring the exit of a superseded {} (generation {})",
              records::kind_name(exited.kind), exited.generation);
    co_return;
  }
  s.children.erase(entry);
  const std::string code = code_text(exited.code);

  if (exited.kind == ChildKind::worker && s.worker_offline) {
    log::warn(kTarget,
              "[Supervisor] The worker exited (code {}) while unavailable; the dashboard runs "
              "without it",
              code);
    // The entry is already gone, so the lock file is rewritten even during a stop; only the
    // restart depends on the running state.
    write_children_lock(s);
    if (running_and_not_stopping(s)) on_worker_exit(s, fmt::format("it exited (code {})", code));
    co_return;
  }

  if (!running_and_not_stopping(s)) co_return;

  if (exited.kind == ChildKind::worker) {
    if (handover_pending(s)) {
      log::info(kTarget,
                "[Supervisor] The worker exited (code {}) on the dashboard's request; handing it "
                "over",
                code);
      // The placeholder keeps the slot occupied: `handle_restart_worker` then declines to start a
      // second worker, and health ticks accept a silent one.
      s.children[ChildKind::worker] = Placeholder{};
      write_children_lock(s);
      co_return;
    }
  }

  const auto kind = records::kind_name(exited.kind);
  log::warn(kTarget, "[Supervisor] The {} exited (code {}); restarting the pair", kind, code);
  const auto reason = fmt::format("the {} exited (code {})", kind, code);
  co_await restart_pair(s, reason);
}

asio::awaitable<void> handle_restart_worker(Supervisor& s, std::uint64_t generation) {
  // A timer can fire after its purpose has passed. An older generation, a stop, or a slot filled
  // in the meantime each makes the command do nothing.
  if (generation != s.worker_generation || !running_and_not_stopping(s) ||
      s.children.count(ChildKind::worker))
    co_return;
  log::info(kTarget, "[Supervisor] Starting the worker again (try {})", s.worker_exits);
  if (auto freed = co_await free_worker_port(s); !freed) {
    // Not ours to free, and no later try can be: the worker stays offline, said once.
    log::error(kTarget, "[Supervisor] Not restarting the worker: {}", freed.error());
    s.own_notes["worker"] = fmt::format("The worker is offline: {}.", freed.error());
    write_status(s);
    co_return;
  }

  auto command = child_command(s, ChildKind::worker);
  if (!command.ok()) {
    on_worker_exit(s, command.error());
    co_return;
  }
  // A successful result without a command means there is nothing to spawn, which is different from
  // an error and does not count as a failed try.
  if (!command.value()) {
    s.children[ChildKind::worker] = Placeholder{};
    co_return;
  }
  if (const auto started = co_await start_child(s, ChildKind::worker, *command.value()); !started)
    on_worker_exit(s, started.error());
}

// Failed starts and exits share this count. With a limit of 5, calls one to five each schedule a
// restart after a backoff delay, and the sixth leaves a final note and sets no timer.
void on_worker_exit(Supervisor& s, const std::string& reason) {
  s.worker_exits += 1;
  if (s.worker_exits > s.config.attempt_limit) {
    log::error(kTarget,
               "[Supervisor] The worker keeps exiting; stopped restarting it after {} tries: {}",
               s.config.attempt_limit, reason);
    s.own_notes["worker"] = fmt::format(
        "The worker is offline ({}) and was not restarted after {} tries — see worker.log, then "
        "restart Brindlemoorix.",
        reason, s.config.attempt_limit);
    write_status(s);
    return;
  }
  s.own_notes["worker"] = fmt::format(
      "The worker is offline ({}); restarting it — tasks do not run until it answers.", reason);
  write_status(s);
  // Raised before the timer is started, so the timer carries the current number and any earlier
  // one still pending is ignored when it fires.
  s.worker_generation += 1;
  start_restart_worker_timer(
      s, backoff_delay(s.worker_exits, s.config.backoff_base, s.config.backoff_cap),
      s.worker_generation);
}

}  // namespace bm::supervisor
