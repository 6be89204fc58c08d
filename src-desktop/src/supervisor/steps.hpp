#pragma once
// The supervisor's own steps, shared by the command loop (supervisor.cpp), the boot (boot.cpp)
// and the watch over running services (health.cpp). Not for use outside this folder.
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "supervisor/supervisor.hpp"

namespace bm::supervisor {

// A status write: each field that is set replaces the status's own; unset fields are kept.
struct StatusChange {
  std::optional<records::ShellState> state = std::nullopt;
  std::optional<std::optional<std::string>> phase = std::nullopt;
  std::optional<std::optional<std::string>> message = std::nullopt;
  std::optional<std::vector<std::string>> log_tail = std::nullopt;
};

// Assign to a `StatusChange` text to clear it.
inline const std::optional<std::string> kCleared;

void write_status(Supervisor& s, const StatusChange& change = {});
records::ShellState current_state(const Supervisor& s);
bool stop_seen(const Supervisor& s);

void on_boot_failure(Supervisor& s, const std::string& reason);
void give_up(Supervisor& s, const std::string& reason);

void start_retry_boot_timer(Supervisor& s, Duration delay, std::uint64_t generation);
void start_restart_worker_timer(Supervisor& s, Duration delay, std::uint64_t generation);

// One per started child: reports its end, and kills its process group when the trigger fires.
asio::awaitable<void> watch_child(platform::ChildProcess child, records::ChildKind kind,
                                  std::uint64_t generation, platform::OnceReceiver<Fire> trigger,
                                  platform::OnceSender<ExitOutcome> exit_watch,
                                  CommandSender commands);

// "Some(1)", or "None" for a child that did not exit normally.
std::string code_text(std::optional<std::int32_t> code);

// Boot and child lifecycle.
asio::awaitable<void> boot_sequence(Supervisor& s);
asio::awaitable<base::Status> start_child(Supervisor& s, records::ChildKind kind,
                                              platform::ChildCommand& command);
asio::awaitable<void> stop_child(Supervisor& s, records::ChildKind kind);
// Stops the kinds one after the other, in the given order.
asio::awaitable<void> stop_children(Supervisor& s, const std::vector<records::ChildKind>& kinds);
// The order of a pair restart or a failed boot (the database keeps running), and of a full stop.
inline const std::vector<records::ChildKind> kPair{records::ChildKind::web, records::ChildKind::worker};
inline const std::vector<records::ChildKind> kAllKinds{records::ChildKind::web,
                                                    records::ChildKind::worker, records::ChildKind::db};

// Running services.
asio::awaitable<void> handle_health_tick(Supervisor& s);
asio::awaitable<void> handle_child_exited(Supervisor& s, const command::ChildExited& exited);
asio::awaitable<void> handle_restart_worker(Supervisor& s, std::uint64_t generation);
void on_worker_exit(Supervisor& s, const std::string& reason);

// Host calls made safe: what a throwing operation counts as is decided here, once.
asio::awaitable<bool> probe(Supervisor& s, records::ChildKind kind);
bool handover_pending(Supervisor& s);
base::Result<std::optional<platform::ChildCommand>> child_command(Supervisor& s,
                                                                      records::ChildKind kind);
void write_children_lock(Supervisor& s);
// On the blocking pool; a failing call counts as a freed port.
asio::awaitable<base::Status> free_worker_port(Supervisor& s);

// Runs a blocking host operation on the blocking pool; a failure of it counts as done.
//
// g++ 12 destroys class temporaries of a full-expression that contains co_await twice (seen as
// a use-after-free under ASan), so calls awaited here pass named lvalues by reference, and
// nothing with a destructor is created inside a co_await expression.
template <class F>
asio::awaitable<void> run_host_blocking(Supervisor& s, const char* what, F& operation) {
  std::string failure;
  auto job = [&operation] {
    operation();
    return 0;
  };
  try {
    co_await platform::run_blocking(*s.blocking, job);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  if (!failure.empty())
    log::warn(kTarget, "[Supervisor] The host's {} failed: {}", what, failure);
}

}  // namespace bm::supervisor
