// A boot brings the services up: it attaches to a dashboard another owner runs, or starts the
// database server, applies the schema, starts the worker and then the dashboard, waiting for each
// to answer. Also the start and the stop of one child.
#include <array>
#include <chrono>
#include <exception>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "supervisor/steps.hpp"

namespace bm::supervisor {

using records::ChildKind;
using records::ShellState;
using namespace asio::experimental::awaitable_operators;

namespace {

// The worker comes after the database and the schema step, and the dashboard comes last. A
// database or worker that fails is noted and passed over, while a dashboard that fails ends the
// boot.
constexpr std::array kBootOrder{ChildKind::db, ChildKind::worker, ChildKind::web};

// After the kill of a child's group, how long its end may still take.
constexpr Duration kAfterKill = std::chrono::seconds(5);

const char* phase_key(ChildKind kind) {
  switch (kind) {
    case ChildKind::db: return "db-starting";
    case ChildKind::worker: return "worker";
    case ChildKind::web: return "web";
  }
  return "web";
}

// Truncates toward zero, so 1.9 s gives 1. It serves only the texts of messages; deadlines are
// compared as full durations.
long whole_seconds(Duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

asio::awaitable<void> sleep_for(const Supervisor& s, Duration delay) {
  asio::steady_timer timer(s.executor, delay);
  asio::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Waits for the exit watch at most `limit`; true when the exit is known.
asio::awaitable<bool> exit_known_within(const Supervisor& s,
                                        const platform::OnceReceiver<ExitOutcome>& exit_watch,
                                        Duration limit) {
  if (exit_watch.settled()) co_return true;
  asio::steady_timer timer(s.executor, limit);
  asio::error_code ec;
  // The wait runs on a copy because the caller's receiver is const here. The answer is then read
  // from the original, so an exit that arrives together with the timeout still counts as known.
  auto watch = exit_watch;
  co_await (watch.wait() ||
            timer.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
  co_return exit_watch.settled();
}

// What a long step that threw counts as, made from the exception's text.
template <class T>
using StepFailure = T (*)(std::string);

// The step runs detached, so an exception could not reach unless_stopped. It is turned into an
// ordinary T through `on_failure` and sent down the same channel as a real result.
template <class T>
asio::awaitable<void> deliver(asio::awaitable<T> step, platform::OnceSender<T> result,
                              StepFailure<T> on_failure) {
  std::string failure;
  try {
    result.send(co_await std::move(step));
    co_return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  result.send(on_failure(failure));
}

// Runs a long step beside the stop watch: none when a stop was requested first (the step is
// left to finish on its own and its outcome is never looked at), or the step's result.
template <class T>
asio::awaitable<std::optional<T>> unless_stopped(Supervisor& s, asio::awaitable<T>& step,
                                                 StepFailure<T> on_failure) {
  auto [sender, receiver] = platform::make_oneshot<T>();
  // The step moves into a coroutine of its own, which is why returning early below does not cancel
  // it. The caller's awaitable is spent from here on.
  asio::co_spawn(s.executor, deliver(std::move(step), std::move(sender), on_failure),
                 asio::detached);
  for (;;) {
    // The stop is looked at before the result, so when both are there the stop wins and a finished
    // result is dropped.
    if (s.stop_requested->load()) co_return std::nullopt;
    // A receiver can be settled without holding a value; the fallback text turns that into a
    // failure of the step.
    if (receiver.settled())
      co_return receiver.peek().value_or(on_failure("the step ended unexpectedly"));
    // The stop flag is a plain atomic and wakes nobody. This timer bounds how late a stop is
    // noticed: about 500 ms with the default probe interval.
    asio::steady_timer timer(s.executor, s.config.probe_interval);
    asio::error_code ec;
    co_await (receiver.wait() ||
              timer.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
  }
}

base::Result<bool> prepare_failed(std::string text) { return base::Failure{std::move(text)}; }

// Answered, or why not.
asio::awaitable<base::Status> wait_ready(Supervisor& s, ChildKind kind) {
  const auto limit = s.config.start_deadline.of(kind);
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (stop_seen(s)) co_return base::failure("stopping");
    if (co_await probe(s, kind)) co_return base::success();
    auto entry = s.children.find(kind);
    if (entry != s.children.end()) {
      if (auto* spawned = std::get_if<Spawned>(&entry->second)) {
        if (auto outcome = spawned->exit_watch.peek()) {
          s.children.erase(entry);
          co_return base::failure(fmt::format("the {} exited during startup (code {})",
                                              records::kind_name(kind), code_text(outcome->code)));
        }
      }
    }
    if (Clock::now() >= deadline)
      co_return base::failure(
          fmt::format("the {} did not answer within {}s", records::kind_name(kind), whole_seconds(limit)));
    co_await sleep_for(s, s.config.probe_interval);
  }
}

asio::awaitable<void> database_unavailable(Supervisor& s, const std::string& reason) {
  log::warn(kTarget, "[Supervisor] The database is unavailable, starting without it: {}", reason);
  s.own_notes["db"] = fmt::format(
      "The database did not start ({}); the dashboard runs without it and it is tried again on "
      "the next restart.",
      reason);
  auto db = s.children.find(ChildKind::db);
  if (db != s.children.end() && std::holds_alternative<Spawned>(db->second))
    co_await stop_child(s, ChildKind::db);
  // Set after the stop, because stop_child removes the entry. While the placeholder and the flag
  // stay, a later boot neither starts the database nor waits for it, and skips the schema step.
  s.children[ChildKind::db] = Placeholder{};
  s.db_unavailable = true;
}

// Does not stop the child: a worker that is merely slow keeps its entry and may still come up, and
// handle_health_tick clears the mark once it answers.
void worker_unavailable(Supervisor& s, const std::string& reason) {
  log::warn(kTarget,
            "[Supervisor] The worker is unavailable, starting the dashboard without it: {}",
            reason);
  s.own_notes["worker"] =
      fmt::format("The worker is offline ({}); tasks do not run until it answers.", reason);
  s.worker_offline = true;
}

asio::awaitable<void> boot_failed(Supervisor& s, const std::string& reason) {
  // On a stop the boot just ends: no child is stopped here and no failure is counted.
  // boot_sequence relies on this when wait_ready returns "stopping".
  if (stop_seen(s)) co_return;
  log::warn(kTarget, "[Supervisor] Boot failed: {}", reason);
  // The stop comes before the failure is reported, since a retried boot does not start a kind it
  // still finds in `children`.
  co_await stop_children(s, kPair);
  on_boot_failure(s, reason);
}

// The kind's command started, or none when the host runs none of it; the failure text, if any.
asio::awaitable<base::Status> start_command(Supervisor& s, ChildKind kind) {
  auto command = child_command(s, kind);
  if (!command.ok()) co_return base::failure(command.error());
  if (!command.value()) {
    s.children[kind] = Placeholder{};
    co_return base::success();
  }
  co_return co_await start_child(s, kind, *command.value());
}

// Starts the kind unless the host runs none of it; the failure text, if any. A worker port held
// by another account's program is `port_held`: no start and no retry can get past it.
struct StartOutcome {
  base::Status status = base::success();
  bool port_held = false;
};

asio::awaitable<StartOutcome> start_kind(Supervisor& s, ChildKind kind) {
  write_status(s, {.phase = std::string(phase_key(kind))});
  if (kind == ChildKind::worker) {
    s.worker_offline = false;
    if (auto freed = co_await free_worker_port(s); !freed) co_return StartOutcome{freed, true};
  }
  auto started = co_await start_command(s, kind);
  co_return StartOutcome{std::move(started), false};
}

// By now the status is already running or attached, so a host that throws is only logged and the
// boot stands.
asio::awaitable<void> dashboard_ready(Supervisor& s) {
  try {
    co_await s.host->dashboard_ready();
  } catch (const std::exception& e) {
    log::warn(kTarget, "[Supervisor] The host's dashboard_ready failed: {}", e.what());
  } catch (...) {
    log::warn(kTarget, "[Supervisor] The host's dashboard_ready failed: unknown error");
  }
}

enum class SchemaOutcome { go_on, abandoned, refused };

asio::awaitable<SchemaOutcome> schema_step(Supervisor& s) {
  if (s.db_unavailable) {
    log::warn(kTarget, "[Supervisor] Skipping the schema step: the database is unavailable");
    co_return SchemaOutcome::go_on;
  }
  write_status(s, {.phase = std::string("migrating")});
  auto step = s.host->apply_schema();
  auto result = co_await unless_stopped(s, step, &SchemaResult::task_failed);
  if (!result) {
    log::info(kTarget, "[Supervisor] Stop requested during the schema step; boot abandoned");
    co_return SchemaOutcome::abandoned;
  }
  const SchemaResult& schema = *result;
  switch (schema.kind) {
    case SchemaResult::Kind::done:
      // Removes the note an earlier boot may have left, which would otherwise outlive the failure
      // it describes.
      s.own_notes.erase("schema");
      co_return SchemaOutcome::go_on;
    case SchemaResult::Kind::task_failed:
      log::warn(kTarget, "[Supervisor] The schema step failed, starting the worker anyway: {}",
                schema.text);
      s.own_notes["schema"] = fmt::format(
          "The database schema was not applied ({}); the worker retries it when it starts.",
          schema.text);
      co_return SchemaOutcome::go_on;
    // A refusal stops the database too and does not go through on_boot_failure, unlike a dashboard
    // that fails.
    case SchemaResult::Kind::refuse:
      co_await stop_children(s, kAllKinds);
      write_status(s, {.state = ShellState::refused, .phase = kCleared, .message = schema.text});
      co_return SchemaOutcome::refused;
  }
  co_return SchemaOutcome::go_on;
}

}  // namespace

asio::awaitable<void> boot_sequence(Supervisor& s) {
  if (stop_seen(s)) co_return;
  s.boot_generation += 1;
  s.worker_generation += 1;
  write_status(s, {.state = ShellState::starting, .message = kCleared,
                   .log_tail = std::vector<std::string>{}});

  if (!s.prepared) {
    auto step = s.host->prepare();
    auto prepared = co_await unless_stopped(s, step, &prepare_failed);
    if (!prepared) {
      log::info(kTarget, "[Supervisor] Stop requested while preparing; boot abandoned");
      co_return;
    }
    auto& decision = *prepared;
    if (!decision.ok()) {
      give_up(s, decision.error());
      co_return;
    }
    s.prepared = true;
    if (decision.value()) {
      write_status(s, {.state = ShellState::attached, .phase = kCleared});
      co_await dashboard_ready(s);
      co_return;
    }
  }

  for (ChildKind kind : kBootOrder) {
    if (stop_seen(s)) co_return;
    bool start_failed = false;
    if (!s.children.count(kind)) {
      const auto started = co_await start_kind(s, kind);
      if (started.port_held) {
        co_await stop_children(s, kPair);
        give_up(s, started.status.error());
        co_return;
      }
      if (!started.status) {
        start_failed = true;
        const std::string& error = started.status.error();
        switch (kind) {
          case ChildKind::db: co_await database_unavailable(s, error); break;
          case ChildKind::worker: worker_unavailable(s, error); break;
          case ChildKind::web: co_await boot_failed(s, error); co_return;
        }
      }
    }

    const bool skip_wait = (kind == ChildKind::db && s.db_unavailable) ||
                           (kind == ChildKind::worker && start_failed);
    if (!skip_wait) {
      if (auto ready = co_await wait_ready(s, kind); !ready) {
        if (stop_seen(s) || kind == ChildKind::web) {
          co_await boot_failed(s, ready.error());
          co_return;
        }
        if (kind == ChildKind::db)
          co_await database_unavailable(s, ready.error());
        else
          worker_unavailable(s, ready.error());
      }
    }

    if (kind == ChildKind::db) {
      auto schema = co_await schema_step(s);
      if (schema != SchemaOutcome::go_on) co_return;
    }
  }

  s.failed_ticks = 0;
  s.answering_since = Clock::now();
  write_children_lock(s);
  write_status(s, {.state = ShellState::running, .phase = kCleared, .message = kCleared});
  co_await dashboard_ready(s);
  if (s.worker_offline && !s.children.count(ChildKind::worker))
    on_worker_exit(s, "it exited during startup");
}

asio::awaitable<base::Status> start_child(Supervisor& s, ChildKind kind,
                                              platform::ChildCommand& command) {
  platform::SpawnOutcome outcome;
  auto spawn = [&command] { return platform::spawn_supervised(std::move(command)); };
  try {
    outcome = co_await platform::run_blocking(*s.blocking, spawn);
  } catch (const std::exception& e) {
    outcome.error = e.what();
  }
  if (outcome.exited_at_once)
    co_return base::failure(fmt::format("the {} exited at once", records::kind_name(kind)));
  if (!outcome.child)
    co_return base::failure(
        fmt::format("cannot start the {}: {}", records::kind_name(kind), outcome.error));

  s.start_generation += 1;
  const auto generation = s.start_generation;
  const auto pid = outcome.child->pid;
  auto [trigger_tx, trigger_rx] = platform::make_oneshot<Fire>();
  auto [exit_tx, exit_rx] = platform::make_oneshot<ExitOutcome>();
  asio::co_spawn(s.executor,
                 watch_child(std::move(*outcome.child), kind, generation, std::move(trigger_rx),
                             std::move(exit_tx), s.commands.lock()),
                 asio::detached);
  s.children[kind] = Spawned{std::move(trigger_tx), std::move(exit_rx), generation, pid};
  write_children_lock(s);
  log::info(kTarget, "[Supervisor] Started the {} (pid {}, generation {})", records::kind_name(kind),
            pid, generation);
  co_return base::success();
}

asio::awaitable<void> stop_child(Supervisor& s, ChildKind kind) {
  // The entry leaves the map before the first suspension. The exit this stop causes therefore
  // finds no match in handle_child_exited and is not taken for a crash.
  auto node = s.children.extract(kind);
  if (node.empty()) co_return;
  if (std::holds_alternative<Placeholder>(node.mapped())) {
    auto hook = [&s, kind] { s.host->stop_hook(kind); };
    co_await run_host_blocking(s, "stop_hook", hook);
  } else {
    auto& child = std::get<Spawned>(node.mapped());
    // Once the exit is known the pid may belong to another process, so no signal is sent.
    if (!child.exit_watch.settled()) {
      auto signal = [&s, kind, pid = child.pid] { s.host->signal(kind, pid); };
      co_await run_host_blocking(s, "signal", signal);
    }
    const auto grace = s.config.stop_grace.of(kind);
    if (!co_await exit_known_within(s, child.exit_watch, grace)) {
      log::warn(kTarget, "[Supervisor] The {} ignored the stop for {}s; killing its tree",
                records::kind_name(kind), whole_seconds(grace));
      child.stop_trigger.send(Fire{});
      // The result is not used: the stop goes on even if the end is still unknown. A database that
      // ignores its signal takes up to 30 s of grace plus these 5 s.
      co_await exit_known_within(s, child.exit_watch, kAfterKill);
    }
  }
  node = {};
  write_children_lock(s);
}

// One after the other in the order of the list, so the grace periods add up.
asio::awaitable<void> stop_children(Supervisor& s, const std::vector<ChildKind>& kinds) {
  for (ChildKind kind : kinds) co_await stop_child(s, kind);
}

}  // namespace bm::supervisor
