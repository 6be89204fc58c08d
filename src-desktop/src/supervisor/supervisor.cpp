#include "supervisor/supervisor.hpp"

#include <exception>
#include <limits>
#include <type_traits>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "supervisor/steps.hpp"

namespace bm::supervisor {

using records::ChildKind;
using records::ShellState;

namespace {

// Inherits the call operator of each lambda, so `std::visit` picks one by the command's type; a
// command type without a lambda does not compile.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

asio::awaitable<void> sleep_for(Duration delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  asio::error_code ec;
  // The wait's error lands in `ec` instead of being thrown, so a wait that ends early just
  // returns.
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> handle_boot(Supervisor& s, const command::Boot& boot) {
  if (boot.manual) {
    // A user's retry starts a fresh cycle; a database placeholder stays so the boot probes it.
    s.attempts = 0;
    // Without these resets the new cycle would inherit the old counts and reach its limits sooner.
    s.worker_exits = 0;
    s.prepared = false;
    // Lifts the stop that `handle_shutdown` left behind; an automatic boot does not, so it stays
    // ignored after a shutdown.
    s.stopping = false;
    s.db_unavailable = false;
    s.own_notes.clear();
  }
  co_await boot_sequence(s);
}

asio::awaitable<void> handle_retry_boot(Supervisor& s, const command::RetryBoot& retry) {
  // A boot failure and a shutdown both raise `boot_generation`. After the first failure the timer
  // carries 1; a shutdown in the meantime makes it 2, and the late retry ends here.
  if (retry.generation != s.boot_generation || s.stopping) co_return;
  co_await boot_sequence(s);
}

asio::awaitable<void> handle_shutdown(Supervisor& s, command::Shutdown& shutdown) {
  // The flag and both generations change before the first wait, so retries and worker restarts
  // still on their timers are stale whenever they arrive.
  s.stopping = true;
  s.boot_generation += 1;
  s.worker_generation += 1;
  // The database goes last, so it outlives the worker and the dashboard.
  co_await stop_children(s, kAllKinds);
  s.answering_since.reset();
  // The message is left unset on purpose of `StatusChange`, so the reason of an earlier crash
  // stays readable after the stop.
  write_status(s, {.state = ShellState::stopped, .phase = kCleared});
  // The reply comes after the children are stopped and the status is written, so a waiter that
  // wakes finds both done.
  shutdown.reply.send(ShutdownDone{});
}

asio::awaitable<void> handle(Supervisor& s, SupervisorCommand& cmd) {
  // The handlers are coroutines that keep references to `cmd` and `s`; both must live until this
  // wait ends, which the caller's loop ensures.
  co_await std::visit(
      Overloaded{
          [&](command::ChildExited& c) { return handle_child_exited(s, c); },
          [&](command::Boot& c) { return handle_boot(s, c); },
          [&](command::RetryBoot& c) { return handle_retry_boot(s, c); },
          [&](command::RestartWorker& c) { return handle_restart_worker(s, c.generation); },
          [&](command::Shutdown& c) { return handle_shutdown(s, c); },
          [&](command::HealthTick&) { return handle_health_tick(s); },
      },
      cmd);
}

// The parameters are taken by value because the coroutine is detached and outlives the call that
// started it.
asio::awaitable<void> delayed_send(Duration delay, SupervisorCommand cmd, CommandSender commands) {
  co_await sleep_for(delay);
  commands.send(std::move(cmd));
}

// Runs a synchronous host call; `f` and `fallback` must return the same type. An awaitable would
// leave the try block before it threw, which is why `probe` has its own.
template <class F, class Fallback>
auto guarded(const char* what, F f, Fallback fallback) {
  try {
    return f();
  } catch (const std::exception& e) {
    log::warn(kTarget, "[Supervisor] The host's {} failed: {}", what, e.what());
  } catch (...) {
    log::warn(kTarget, "[Supervisor] The host's {} failed: {}", what, "unknown error");
  }
  return fallback();
}

}  // namespace

SupervisorParts make_supervisor(SupervisorConfig config, std::shared_ptr<SupervisorHost> host,
                                asio::thread_pool& blocking) {
  auto [sender, receiver] = platform::make_channel<SupervisorCommand>();
  SupervisorHandle handle{sender, std::make_shared<SharedStatus>(),
                          std::make_shared<std::atomic<bool>>(false)};
  Supervisor supervisor;
  supervisor.config = config;
  supervisor.host = std::move(host);
  // The supervisor gets a weak sender and the handle the strong one, so the supervisor does not
  // hold its own channel open.
  supervisor.commands = platform::WeakSender<SupervisorCommand>(sender);
  supervisor.status = handle.status;
  supervisor.stop_requested = handle.stop_requested;
  // Only the address is kept, so the pool must outlive the supervisor.
  supervisor.blocking = &blocking;
  return {std::move(supervisor), std::move(receiver), std::move(handle)};
}

asio::awaitable<void> run_supervisor(Supervisor supervisor, CommandReceiver commands) {
  Supervisor& s = supervisor;
  // Timers are started on this executor, so it is set before any command is handled.
  s.executor = co_await asio::this_coro::executor;
  while (auto cmd = co_await commands.receive()) {
    // A handler that fails must not take the supervisor with it; a Shutdown's reply end is
    // dropped with the command, which still wakes its waiter.
    try {
      co_await handle(s, *cmd);
    } catch (const std::exception& e) {
      log::error(kTarget, "[Supervisor] A command failed: {}", e.what());
    } catch (...) {
      log::error(kTarget, "[Supervisor] A command failed");
    }
  }
}

asio::awaitable<void> health_ticker(Duration interval, CommandSender commands) {
  for (;;) {
    co_await sleep_for(interval);
    // A failed send means the channel is closed, and it is the one way out of the loop.
    if (!commands.send(command::HealthTick{})) co_return;
  }
}

Duration backoff_delay(std::uint32_t n, Duration base, Duration cap) {
  if (n == 0) return Duration::zero();
  // The factor is 1 for n = 1, 16 for n = 5 and 2^31 for n = 32. Larger n use a fixed factor,
  // because a shift by 64 or more bits is undefined.
  const std::uint64_t factor =
      n <= 32 ? (std::uint64_t{1} << (n - 1)) : std::uint64_t{4294967295u};
  using Rep = Duration::rep;
  const Rep limit = std::numeric_limits<Rep>::max();
  // Divides instead of multiplying, so an overflow is found before it happens. A base of zero or
  // less skips the test, since a negative count would turn into a huge unsigned one.
  if (base.count() > 0 && static_cast<std::uint64_t>(base.count()) > static_cast<std::uint64_t>(limit) / factor)
    return cap;
  const Duration product(base.count() * static_cast<Rep>(factor));
  return std::min(product, cap);
}

std::map<ChildKind, std::uint32_t> child_pids(const Supervisor& supervisor) {
  std::map<ChildKind, std::uint32_t> pids;
  for (const auto& [kind, child] : supervisor.children)
    if (const auto* spawned = std::get_if<Spawned>(&child)) pids[kind] = spawned->pid;
  return pids;
}

records::ShellState current_state(const Supervisor& s) {
  std::lock_guard guard(s.status->mutex);
  return s.status->status.state;
}

// The atomic flag is shared with the handles, so a running boot can notice a stop while the
// Shutdown command still waits in the queue behind it.
bool stop_seen(const Supervisor& s) { return s.stopping || s.stop_requested->load(); }

void write_status(Supervisor& s, const StatusChange& change) {
  std::vector<std::string> degraded;
  // The supervisor's own notes come first, in key order, and the host's follow. The host is asked
  // before the lock is taken.
  for (const auto& [key, text] : s.own_notes) degraded.push_back(text);
  auto host_notes = guarded(
      "degraded_notes", [&] { return s.host->degraded_notes(); },
      [] { return std::vector<std::string>{}; });
  degraded.insert(degraded.end(), host_notes.begin(), host_notes.end());
  auto pids = child_pids(s);

  records::ShellStatus copy;
  bool changed = false;
  {
    std::lock_guard guard(s.status->mutex);
    auto& st = s.status->status;
    const auto before_state = st.state;
    const auto before_phase = st.phase;
    const auto before_message = st.message;
    if (change.state) st.state = *change.state;
    // An unset outer optional keeps the phase; `kCleared` sets the outer one with nothing inside,
    // which empties it. A plain `std::nullopt` would mean keep.
    if (change.phase) st.phase = *change.phase;
    if (change.message) st.message = *change.message;
    if (change.log_tail) st.log_tail = *change.log_tail;
    // Count, pids and notes are refreshed on each write, so an empty change is enough to publish
    // them; they do not count towards `changed` and bring no log line.
    st.restart_count = s.attempts;
    st.pids = std::move(pids);
    st.degraded = std::move(degraded);
    changed = st.state != before_state || st.phase != before_phase || st.message != before_message;
    copy = st;
  }
  if (changed) {
    log::info(kTarget, "[Supervisor] {}{}{}", records::display_name(copy.state),
              copy.phase ? fmt::format(" · {}", *copy.phase) : std::string(),
              copy.message ? fmt::format(" — {}", *copy.message) : std::string());
  }
  // Publishes even when nothing was logged, with the copy taken under the lock and after its
  // release.
  guarded(
      "publish_status", [&] { s.host->publish_status(copy); }, [] {});
}

void on_boot_failure(Supervisor& s, const std::string& reason) {
  // Only a placeholder is removed; a database process that was started keeps its entry and its
  // pid.
  if (s.db_unavailable) {
    // The next boot starts the database again.
    s.db_unavailable = false;
    auto db = s.children.find(ChildKind::db);
    if (db != s.children.end() && std::holds_alternative<Placeholder>(db->second))
      s.children.erase(db);
  }
  s.attempts += 1;
  // With a limit of 5, failures one to five each start a retry and the sixth gives up.
  if (s.attempts > s.config.attempt_limit) {
    give_up(s, reason);
    return;
  }
  // Raised before the timer starts, so the new timer carries the current number and older ones
  // turn stale.
  s.boot_generation += 1;
  write_status(s, {.state = ShellState::starting, .phase = std::string("restarting"),
                   .message = reason});
  start_retry_boot_timer(s, backoff_delay(s.attempts, s.config.backoff_base, s.config.backoff_cap),
                         s.boot_generation);
}

void give_up(Supervisor& s, const std::string& reason) {
  // `attempts` includes the first boot, so six failures are reported as five retries; the test for
  // 0 keeps the unsigned count from wrapping.
  log::error(kTarget,
             "[Supervisor] Stopped retrying after {} attempts — the window offers Retry and Open "
             "log: {}",
             s.attempts == 0 ? 0 : s.attempts - 1, reason);
  auto tail = guarded(
      "log_tail", [&] { return s.host->log_tail(); }, [] { return std::vector<std::string>{}; });
  write_status(s, {.state = ShellState::crashed, .phase = kCleared, .message = reason,
                   .log_tail = std::move(tail)});
}

void start_retry_boot_timer(Supervisor& s, Duration delay, std::uint64_t generation) {
  asio::co_spawn(s.executor, delayed_send(delay, command::RetryBoot{generation}, s.commands.lock()),
                 asio::detached);
}

void start_restart_worker_timer(Supervisor& s, Duration delay, std::uint64_t generation) {
  asio::co_spawn(s.executor, delayed_send(delay, command::RestartWorker{generation}, s.commands.lock()),
                 asio::detached);
}

asio::awaitable<void> watch_child(platform::ChildProcess child, ChildKind kind,
                                  std::uint64_t generation, platform::OnceReceiver<Fire> trigger,
                                  platform::OnceSender<ExitOutcome> exit_watch,
                                  CommandSender commands) {
  using namespace asio::experimental::awaitable_operators;
  bool ended = false;
  // Whichever ends first decides, and the other wait is cancelled.
  auto first = co_await (platform::wait_ended(child) || trigger.wait());
  if (first.index() == 0) {
    ended = std::get<0>(first);
  } else if (std::get<1>(first)) {
    // Kills the whole group, so processes the child started go too. A trigger that ends with a
    // false value kills nothing, and the child is waited for below.
    platform::kill_group(child);
  }
  // The process must have ended before `reap` collects its status, also after a kill.
  if (!ended) co_await platform::wait_ended(child);
  ExitOutcome outcome{platform::reap(child)};
  // A handler that is stopping the child waits on this directly; the `ChildExited` sent next stays
  // queued until that handler is done.
  exit_watch.send(outcome);
  commands.send(command::ChildExited{outcome.code, generation, kind});
}

std::string code_text(std::optional<std::int32_t> code) {
  return code ? fmt::format("Some({})", *code) : std::string("None");
}

asio::awaitable<bool> probe(Supervisor& s, ChildKind kind) {
  // A probe that fails is a child that does not answer.
  std::string failure;
  try {
    // The `co_await` inside the try block is needed: it makes an exception of the awaited probe
    // surface here.
    co_return co_await s.host->probe(kind);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  log::warn(kTarget, "[Supervisor] The host's {} failed: {}", "probe", failure);
  co_return false;
}

bool handover_pending(Supervisor& s) {
  // No handover that can be read is no handover.
  return guarded(
      "handover_pending", [&] { return s.host->handover_pending(); }, [] { return false; });
}

base::Result<std::optional<platform::ChildCommand>> child_command(Supervisor& s,
                                                                      ChildKind kind) {
  try {
    return s.host->child_command(kind);
  } catch (const std::exception& e) {
    return base::Failure{e.what()};
  } catch (...) {
    return base::Failure{"unknown error"};
  }
}

void write_children_lock(Supervisor& s) {
  // Placeholders have no pid, so the lock is written with an empty map once no started child is
  // left.
  auto pids = child_pids(s);
  guarded(
      "write_children_lock", [&] { s.host->write_children_lock(pids); }, [] {});
}

asio::awaitable<base::Status> free_worker_port(Supervisor& s) {
  base::Status freed = base::success();
  auto free_port = [&s, &freed] { freed = s.host->free_worker_port(); };
  co_await run_host_blocking(s, "free_worker_port", free_port);
  co_return freed;
}

}  // namespace bm::supervisor
