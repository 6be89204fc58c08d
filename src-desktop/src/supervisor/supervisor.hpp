#pragma once
// The supervisor: one task that owns the database server, the worker and the web dashboard,
// decides when each starts, is probed, restarted and stopped, and keeps the shared status.
// Everything it does to processes, files, the local services or the window goes through
// `SupervisorHost`.
//
// Wiring (start-up):
//   auto parts = make_supervisor(SupervisorConfig{}, host, runtime.blocking());
//   runtime.spawn(run_supervisor(std::move(parts.supervisor), std::move(parts.receiver)));
//   runtime.spawn(health_ticker(config.health_interval, parts.handle.commands));
//   send_command(parts.handle, command::Boot{false});
//   ... store parts.handle in SupervisorState.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "platform/channel.hpp"
#include "platform/child.hpp"
#include "base/result.hpp"
#include "records/status.hpp"
#include "supervisor/handle.hpp"

namespace bm::supervisor {

inline constexpr std::string_view kTarget = "brindlemoorix_desktop_lib::supervisor";

// What the schema step hands the supervisor.
struct SchemaResult {
  enum class Kind { done, task_failed, refuse };
  Kind kind = Kind::done;
  std::string text;  // task_failed: what failed; refuse: the message for the user

  static SchemaResult done() { return {Kind::done, {}}; }
  static SchemaResult task_failed(std::string text) { return {Kind::task_failed, std::move(text)}; }
  static SchemaResult refuse(std::string message) { return {Kind::refuse, std::move(message)}; }
};

// The ways the supervisor reaches processes, files, HTTP and the user interface. The blocking
// operations are run on the blocking pool; the asynchronous ones run on the supervisor's task.
// An operation that throws counts as done (a probe as not answering, `prepare` and
// `child_command` as failed with the exception's text, `apply_schema` as a failed task).
class SupervisorHost {
 public:
  virtual ~SupervisorHost() = default;

  // Attach to a dashboard that answers (true), or run the services (false), or fail.
  virtual asio::awaitable<base::Result<bool>> prepare() = 0;
  // The command that starts the kind, none when this application does not run it, or an error.
  virtual base::Result<std::optional<platform::ChildCommand>> child_command(
      records::ChildKind kind) = 0;
  virtual asio::awaitable<SchemaResult> apply_schema() = 0;
  // Whether the kind answers; ends by itself within a few seconds.
  virtual asio::awaitable<bool> probe(records::ChildKind kind) = 0;
  // Blocking: the kind's stop signal to the process.
  virtual void signal(records::ChildKind kind, std::uint32_t pid) = 0;
  // Blocking: stops a kind that has no process of this application.
  virtual void stop_hook(records::ChildKind kind) = 0;
  // The dashboard asked to take the worker over.
  virtual bool handover_pending() = 0;
  // Blocking: when it returns, no worker of an earlier run holds the worker port; a failure
  // when another account's program holds it, which no boot can get past.
  virtual base::Status free_worker_port() = 0;
  // Called with a copy, never under the status lock.
  virtual void publish_status(const records::ShellStatus& status) = 0;
  // The preparation's degraded notes, in key order.
  virtual std::vector<std::string> degraded_notes() = 0;
  virtual void write_children_lock(const std::map<records::ChildKind, std::uint32_t>& pids) = 0;
  // The last log lines of the children.
  virtual std::vector<std::string> log_tail() = 0;
  // The window moves to the dashboard.
  virtual asio::awaitable<void> dashboard_ready() = 0;
};

// How a supervised child ended: the exit status of a normal exit, none otherwise.
struct ExitOutcome {
  std::optional<std::int32_t> code;
};

// A one-shot signal without a value.
struct Fire {};

// A process this application started.
struct Spawned {
  platform::OnceSender<Fire> stop_trigger;  // firing it kills the child's process group
  platform::OnceReceiver<ExitOutcome> exit_watch;
  std::uint64_t generation = 0;
  std::uint32_t pid = 0;
};

// The kind counts as present, but no process of it is supervised.
struct Placeholder {};

using SupervisedChild = std::variant<Spawned, Placeholder>;

using Clock = std::chrono::steady_clock;

// The state of the supervisor task, owned by it alone.
struct Supervisor {
  SupervisorConfig config;
  std::optional<Clock::time_point> answering_since;
  std::shared_ptr<SupervisorHost> host;
  // Its own timers and child watchers send here; the handles' senders alone keep it running.
  platform::WeakSender<SupervisorCommand> commands;
  std::shared_ptr<SharedStatus> status;
  std::shared_ptr<std::atomic<bool>> stop_requested;
  std::map<records::ChildKind, SupervisedChild> children;
  std::uint64_t start_generation = 0;
  std::uint64_t boot_generation = 0;
  std::uint64_t worker_generation = 0;
  std::map<std::string, std::string> own_notes;  // "db", "schema", "worker"
  std::uint32_t attempts = 0;
  std::uint32_t worker_exits = 0;
  std::uint32_t failed_ticks = 0;
  bool prepared = false;
  bool stopping = false;
  bool db_unavailable = false;
  bool worker_offline = false;

  // Where blocking host operations run, and where timers and watchers are started.
  asio::thread_pool* blocking = nullptr;
  asio::any_io_executor executor;
};

struct SupervisorParts {
  Supervisor supervisor;
  CommandReceiver receiver;
  SupervisorHandle handle;
};

// A supervisor with a fresh channel, a default status and a cleared stop flag, and its handle.
SupervisorParts make_supervisor(SupervisorConfig config, std::shared_ptr<SupervisorHost> host,
                                asio::thread_pool& blocking);

// The task body: handles one command at a time, in arrival order, until the channel closes.
asio::awaitable<void> run_supervisor(Supervisor supervisor, CommandReceiver commands);

// Sends `HealthTick` every interval (the first one interval after the start) until the channel
// is closed.
asio::awaitable<void> health_ticker(Duration interval, CommandSender commands);

// Zero for n = 0, then base, 2 base, 4 base, ... never above cap.
Duration backoff_delay(std::uint32_t n, Duration base, Duration cap);

// The pid of every started child, placeholders left out, by kind.
std::map<records::ChildKind, std::uint32_t> child_pids(const Supervisor& supervisor);

}  // namespace bm::supervisor
