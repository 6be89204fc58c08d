/*
 * Runs the supervisor against a host whose answers a test scripts, while the children are real
 * processes. A test edits the script, calls start() and sends commands through the handle; the
 * supervisor's coroutine then calls the host from the runtime's threads, and the host copies its
 * answer out of the script and notes what happened. Because the two sides run on different
 * threads, the host's shared state sits behind one mutex, and tests wait by polling the published
 * statuses or the captured log. At the end the fixture shuts the supervisor down and checks that
 * the children it knows of are gone.
 */
#pragma once
// The tests' own SupervisorHost: answers probes, commands, schema results and prepare outcomes
// from a script the test sets, starts real processes through the supervisor, really signals
// them, and records every call and every published status.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "supervisor/supervisor.hpp"
#include "testing/eventually.hpp"

namespace bm::supervisor::testing {

using namespace std::chrono_literals;
using bm::test::eventually;
using records::ChildKind;
using records::ShellState;

// How the host answers `child_command` for one kind.
struct ChildScript {
  // "none" answers that the kind has no command and "error" answers with a failure.
  // "missing_program" hands out a valid-looking command whose path does not exist, so that the
  // failure comes from starting it and not from child_command.
  enum class Kind { shell, none, error, missing_program };
  Kind kind = Kind::shell;
  std::string text;  // the shell script, or the error text

  static ChildScript sh(std::string script) { return {Kind::shell, std::move(script)}; }
  static ChildScript none() { return {Kind::none, {}}; }
  static ChildScript error(std::string text) { return {Kind::error, std::move(text)}; }
  static ChildScript missing() { return {Kind::missing_program, {}}; }
};

// (state, phase, message) of one published status; "-" stands for none.
using Line = std::tuple<ShellState, std::string, std::string>;

// Turns absent phases and messages into plain text, so a whole run can be compared with a list of
// lines. An absent phase and a phase of "-" look the same here.
inline Line line_of(const records::ShellStatus& s) {
  return {s.state, s.phase.value_or("-"), s.message.value_or("-")};
}

// Calls that are recorded or counted are noted before a scripted throw, so a test can still see an
// operation that blew up.
class ScriptedHost final : public SupervisorHost {
 public:
  // ---- the script (set by the test; read under the lock) ----
  struct Script {
    base::Result<bool> prepare_outcome = false;  // own services
    Duration prepare_delay{};
    // exec replaces the shell with sleep, so the pid the supervisor holds is the sleep's own and a
    // signal to it reaches the process directly, with no shell in between.
    std::map<ChildKind, ChildScript> children{
        {ChildKind::db, ChildScript::sh("exec sleep 60")},
        {ChildKind::worker, ChildScript::sh("exec sleep 60")},
        {ChildKind::web, ChildScript::sh("exec sleep 60")}};
    // Steps take entries from the front: with two entries the first two steps get those, and the
    // third gets done.
    std::deque<SchemaResult> schema;  // one per step; empty: done
    Duration schema_delay{};
    // What probe() reports for each kind. It is independent of the process, so a living child can
    // be made to look unresponsive.
    std::map<ChildKind, bool> answers{
        {ChildKind::db, true}, {ChildKind::worker, true}, {ChildKind::web, true}};
    bool handover = false;
    base::Status worker_port_freed;  // a failure: another account's program holds it, and why
    std::vector<std::string> notes;
    std::vector<std::string> tail{"[worker.log] boom"};
    // Entries are the method names passed to fail_if, such as "probe" or "publish_status"; a name
    // that matches none has no effect.
    std::set<std::string> throws;  // operations that throw instead of answering
  };

  template <class F>
  void script(F change) {
    // The change runs with the lock held, so several fields set in one call become visible
    // together. It must not call this host's own accessors, which would lock the same mutex again
    // on the same thread.
    std::lock_guard guard(mutex_);
    change(script_);
  }

  // ---- what happened ----
  std::vector<std::string> calls() const {
    std::lock_guard guard(mutex_);
    return calls_;
  }
  std::vector<records::ShellStatus> published() const {
    std::lock_guard guard(mutex_);
    return published_;
  }
  std::vector<Line> lines() const {
    std::vector<Line> out;
    // published() takes the lock and returns a copy, so this method must not hold the lock itself.
    for (const auto& s : published()) out.push_back(line_of(s));
    return out;
  }
  std::vector<std::map<ChildKind, std::uint32_t>> locks() const {
    std::lock_guard guard(mutex_);
    return locks_;
  }
  // Every pid this host saw started (from children.lock writes).
  std::vector<std::uint32_t> all_pids() const {
    std::lock_guard guard(mutex_);
    // Keeps the order of first appearance: writes of {10} and then {10, 11} give 10, 11. A pid
    // stays in the list after later writes drop it, so children that were replaced are checked at
    // the end as well.
    std::vector<std::uint32_t> out;
    for (const auto& lock : locks_)
      for (const auto& [kind, pid] : lock)
        if (std::find(out.begin(), out.end(), pid) == out.end()) out.push_back(pid);
    return out;
  }
  // The text must equal the recorded one in full. For calls about one kind that includes the
  // kind's name, as in "signal " followed by the name.
  std::vector<std::chrono::steady_clock::time_point> times_of(const std::string& call) const {
    std::lock_guard guard(mutex_);
    std::vector<std::chrono::steady_clock::time_point> out;
    for (size_t i = 0; i < calls_.size(); ++i)
      if (calls_[i] == call) out.push_back(call_times_[i]);
    return out;
  }
  int count(const std::string& call) const {
    std::lock_guard guard(mutex_);
    return static_cast<int>(std::count(calls_.begin(), calls_.end(), call));
  }

  // ---- SupervisorHost ----
  asio::awaitable<base::Result<bool>> prepare() override {
    record("prepare");
    fail_if("prepare");
    Duration delay;
    base::Result<bool> outcome = false;
    {
      // The answer is copied and the lock released before the wait. Holding the mutex across
      // co_await would block the test for the whole delay, and the coroutine could resume on
      // another thread, which may not unlock it. A script change during the delay counts from the
      // next call.
      std::lock_guard guard(mutex_);
      delay = script_.prepare_delay;
      outcome = script_.prepare_outcome;
    }
    co_await sleep(delay);
    co_return outcome;
  }

  base::Result<std::optional<platform::ChildCommand>> child_command(ChildKind kind) override {
    record(std::string("child_command ") + std::string(records::kind_name(kind)));
    fail_if("child_command");
    ChildScript child;
    {
      std::lock_guard guard(mutex_);
      // at() throws for a kind that is not in the map, so a test that replaces the whole map has
      // to name every kind it lets the supervisor start.
      child = script_.children.at(kind);
    }
    switch (child.kind) {
      case ChildScript::Kind::none: return std::optional<platform::ChildCommand>{};
      case ChildScript::Kind::error: return base::Failure{child.text};
      case ChildScript::Kind::missing_program: {
        platform::ChildCommand command;
        command.program = "/nonexistent/brindlemoorix-test-program";
        return std::optional<platform::ChildCommand>(std::move(command));
      }
      case ChildScript::Kind::shell: break;
    }
    platform::ChildCommand command;
    command.program = "/bin/sh";
    // The script is passed as a single argument, so it needs no further quoting.
    command.args = {"-c", child.text};
    return std::optional<platform::ChildCommand>(std::move(command));
  }

  asio::awaitable<SchemaResult> apply_schema() override {
    record("apply_schema");
    fail_if("apply_schema");
    Duration delay;
    SchemaResult result = SchemaResult::done();
    {
      std::lock_guard guard(mutex_);
      delay = script_.schema_delay;
      if (!script_.schema.empty()) {
        // The entry is used up before the delay, so a step cancelled during its wait has still
        // consumed its result.
        result = script_.schema.front();
        script_.schema.pop_front();
      }
    }
    co_await sleep(delay);
    co_return result;
  }

  asio::awaitable<bool> probe(ChildKind kind) override {
    // Counted apart from calls(), so the recorded list does not depend on how many probes fit into
    // a test.
    probes_.fetch_add(1);
    fail_if("probe");
    std::lock_guard guard(mutex_);
    // Nothing is awaited while the guard is held, so it is released on the thread that took it.
    co_return script_.answers.at(kind);
  }

  // The database gets SIGINT and the others SIGTERM. A scripted throw comes before the kill, so
  // the child then receives no signal at all.
  void signal(ChildKind kind, std::uint32_t pid) override {
    record(std::string("signal ") + std::string(records::kind_name(kind)));
    fail_if("signal");
    ::kill(static_cast<pid_t>(pid), kind == ChildKind::db ? SIGINT : SIGTERM);
  }
  void stop_hook(ChildKind kind) override {
    record(std::string("stop_hook ") + std::string(records::kind_name(kind)));
    fail_if("stop_hook");
  }
  bool handover_pending() override {
    fail_if("handover_pending");
    std::lock_guard guard(mutex_);
    return script_.handover;
  }
  base::Status free_worker_port() override {
    record("free_worker_port");
    fail_if("free_worker_port");
    std::lock_guard guard(mutex_);
    return script_.worker_port_freed;
  }
  // Kept in published_ and not in calls(). A status whose publishing was scripted to throw is not
  // stored, so the waits below do not see it.
  void publish_status(const records::ShellStatus& status) override {
    fail_if("publish_status");
    std::lock_guard guard(mutex_);
    published_.push_back(status);
  }
  std::vector<std::string> degraded_notes() override {
    fail_if("degraded_notes");
    std::lock_guard guard(mutex_);
    return script_.notes;
  }
  void write_children_lock(const std::map<ChildKind, std::uint32_t>& pids) override {
    fail_if("write_children_lock");
    std::lock_guard guard(mutex_);
    // Each write is kept whole and in order; all_pids(), and through it the check in TearDown,
    // draws on these maps.
    locks_.push_back(pids);
  }
  std::vector<std::string> log_tail() override {
    fail_if("log_tail");
    std::lock_guard guard(mutex_);
    return script_.tail;
  }
  asio::awaitable<void> dashboard_ready() override {
    record("dashboard_ready");
    fail_if("dashboard_ready");
    // Makes this a coroutine, so the recording and a scripted throw happen when it is awaited, not
    // when it is called.
    co_return;
  }

  int probes() const { return probes_.load(); }

 private:
  static asio::awaitable<void> sleep(Duration delay) {
    // Without a delay the coroutine returns at once and creates no timer.
    if (delay <= Duration::zero()) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);  // a cancelled wait ends the step by throwing
  }

  // Takes the lock itself, so a method has to call it before taking its own guard; the other order
  // would lock the mutex twice on one thread.
  void fail_if(const std::string& operation) {
    bool fail;
    {
      std::lock_guard guard(mutex_);
      fail = script_.throws.count(operation) > 0;
    }
    if (fail) throw std::runtime_error(operation + " blew up");
  }

  void record(std::string call) {
    // Both lists grow under one lock and so stay the same length, which times_of() relies on when
    // it uses one index for both.
    std::lock_guard guard(mutex_);
    calls_.push_back(std::move(call));
    call_times_.push_back(std::chrono::steady_clock::now());
  }

  mutable std::mutex mutex_;
  Script script_;
  std::vector<std::string> calls_;
  std::vector<std::chrono::steady_clock::time_point> call_times_;
  std::vector<records::ShellStatus> published_;
  std::vector<std::map<ChildKind, std::uint32_t>> locks_;
  std::atomic<int> probes_{0};
};

// Durations scaled down so that each scenario takes a second or two.
inline SupervisorConfig fast_config() {
  SupervisorConfig c;
  // With a probe every 20 ms, a deadline of 1 s leaves room for about 50 probes, so a child that
  // does not answer runs out of time within about a second.
  c.start_deadline = {1s, 1s, 1s};
  c.probe_interval = 20ms;
  c.health_interval = 1h;  // ticks are sent by the tests
  c.stable_period = 400ms;
  c.backoff_base = 25ms;
  c.backoff_cap = 1s;
  c.stop_grace = {1s, 1s, 1s};
  return c;
}

// Whether a pid names a live process (a zombie counts as gone).
inline bool alive(std::uint32_t pid) {
  std::error_code ec;
  auto stat = std::filesystem::path("/proc") / std::to_string(pid) / "stat";
  FILE* f = std::fopen(stat.c_str(), "r");
  // No readable entry under /proc means that there is no such process.
  if (!f) return false;
  char buf[512] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  std::string text(buf, n);
  // The state letter follows the program's name, which stands in parentheses and may itself
  // contain spaces or parentheses. Searching from the end finds the right one: in "42 (a) b) S 1"
  // the last ")" is the one after b, and two places on stands S.
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// A supervisor on its own runtime, with a scripted host and a log capture.
class SupervisorFixture : public ::testing::Test {
 protected:
  void start(SupervisorConfig config = fast_config()) {
    auto parts = make_supervisor(config, host_, rt_.blocking());
    handle_ = parts.handle;
    rt_.spawn(run_supervisor(std::move(parts.supervisor), std::move(parts.receiver)));
  }

  void TearDown() override {
    // A test that did not call start() has no status to go by and is skipped here. One that
    // already shut down is not asked again, since nobody may be left to answer.
    if (handle_.status && !shut_down_) shutdown();
    for (auto pid : host_->all_pids()) {
      // EXPECT lets the loop go on, so every leftover child is reported and then killed.
      EXPECT_FALSE(alive(pid)) << "child " << pid << " left running";
      ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
  }

  void send(SupervisorCommand cmd) { send_command(handle_, std::move(cmd)); }

  // Stops as the exit sequence does, and waits for the answer (false when none came).
  bool shutdown(std::chrono::seconds limit = 20s) {
    // Set before the answer is known, so TearDown does not wait a second time for a supervisor
    // that did not reply.
    shut_down_ = true;
    // Raised before the command goes out, so the supervisor already finds it set when it handles
    // the shutdown.
    handle_.stop_requested->store(true);
    auto [reply, answer] = platform::make_oneshot<ShutdownDone>();
    send(command::Shutdown{std::move(reply)});
    return answer.wait_for(limit).has_value();
  }

  // Every command sent before it has been handled once this returns.
  void barrier() {
    // Numbers from a million up are meant to match no real child, so the supervisor just logs that
    // it ignores the exit. Each barrier takes a new number; with a fixed one, the second barrier
    // would be satisfied by the first one's line.
    const auto generation = 1'000'000 + next_barrier_++;
    send(command::ChildExited{std::nullopt, generation, ChildKind::db});
    const auto text = fmt::format(
        "[Supervisor] Ignoring the exit of a superseded db (generation {})", generation);
    ASSERT_TRUE(eventually([&] { return log_.contains(text); }, 30s, "the barrier's line")) << "supervisor stuck";
  }

  // The last published status has this state.
  ::testing::AssertionResult wait_state(ShellState state, std::chrono::milliseconds limit = 10s) {
    return eventually(
        [&] {
          const auto all = host_->published();
          // Only the latest status counts. A state that comes and goes between two polls is
          // missed, so for passing states a test should look at lines().
          return !all.empty() && all.back().state == state;
        },
        limit, fmt::format("the published state {}", records::json_word(state)));
  }

  // The last published status has this phase.
  ::testing::AssertionResult wait_phase(const std::string& phase, std::chrono::milliseconds limit = 10s) {
    return eventually(
        [&] {
          const auto all = host_->published();
          // A status without a phase equals no text, so it keeps the wait going.
          return !all.empty() && all.back().phase == phase;
        },
        limit, fmt::format("the phase {}", phase));
  }

  std::optional<std::uint32_t> pid_of(ChildKind kind) {
    // Reads the supervisor's own status, not the host's records, so it gives the present pid, or
    // none while the kind has no entry.
    auto status = handle_.status->snapshot();
    auto it = status.pids.find(kind);
    if (it == status.pids.end()) return std::nullopt;
    return it->second;
  }

  // Boots on own services and waits for running.
  void boot_to_running() {
    send(command::Boot{false});
    ASSERT_TRUE(wait_state(ShellState::running)) << "boot did not reach running";
  }

  // Matches a part of the message, whereas level_of() needs the whole text.
  std::vector<std::string> messages_with(const std::string& part) {
    std::vector<std::string> out;
    for (auto& m : log_.messages())
      if (m.find(part) != std::string::npos) out.push_back(m);
    return out;
  }

  // The level of the first record with exactly this message.
  std::optional<log::Level> level_of(const std::string& message) {
    for (auto& r : log_.records())
      if (r.message == message) return r.level;
    return std::nullopt;
  }

  // Members are destroyed from the bottom up, so the runtime ends while the host and the log
  // capture still exist for the coroutines running on it.
  log::Capture log_;
  std::shared_ptr<ScriptedHost> host_ = std::make_shared<ScriptedHost>();
  platform::Runtime rt_{2, 6};
  SupervisorHandle handle_;
  bool shut_down_ = false;
  std::uint64_t next_barrier_ = 0;
};

}  // namespace bm::supervisor::testing
