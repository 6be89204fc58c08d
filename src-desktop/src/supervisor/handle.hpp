#pragma once
// What the rest of the application keeps of the supervisor: its fixed settings, the commands it
// takes, and the handle through which they are sent and its status is read.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "platform/channel.hpp"
#include "records/status.hpp"

namespace bm::supervisor {

using Duration = std::chrono::nanoseconds;

// One duration per child kind.
struct PerKind {
  Duration db{};
  Duration worker{};
  Duration web{};

  Duration of(records::ChildKind kind) const {
    switch (kind) {
      case records::ChildKind::db: return db;
      case records::ChildKind::worker: return worker;
      case records::ChildKind::web: return web;
    }
    return web;
  }
};

// Built once by start-up and copied into the supervisor; nothing changes it afterwards.
// The defaults are the application's values; tests scale them down.
struct SupervisorConfig {
  // How long a started (or already present) child may take to answer its probe.
  PerKind start_deadline{std::chrono::seconds(120), std::chrono::seconds(90),
                         std::chrono::seconds(120)};
  // Pause between probes of a starting child, and between looks at `stop_requested`.
  Duration probe_interval = std::chrono::milliseconds(500);
  Duration health_interval = std::chrono::seconds(15);
  // Running time after which a healthy tick clears the boot-failure count.
  Duration stable_period = std::chrono::seconds(120);
  Duration backoff_base = std::chrono::seconds(2);
  Duration backoff_cap = std::chrono::seconds(60);
  // Wait for a stopped child before its process group is killed.
  PerKind stop_grace{std::chrono::seconds(30), std::chrono::seconds(35),
                     std::chrono::seconds(10)};
  std::uint32_t failed_health_limit = 3;
  // Boot failures retried (and worker exits restarted) before giving up.
  std::uint32_t attempt_limit = 5;
};

// The empty answer to `Shutdown`.
struct ShutdownDone {};

namespace command {
struct ChildExited {
  std::optional<std::int32_t> code;  // present only for a normal exit
  std::uint64_t generation = 0;      // the child's start generation
  records::ChildKind kind = records::ChildKind::db;
};
struct Boot {
  bool manual = false;  // the window's Retry (true) or start-up (false)
};
struct RetryBoot {
  std::uint64_t generation = 0;  // a boot generation
};
struct RestartWorker {
  std::uint64_t generation = 0;  // a worker generation
};
struct Shutdown {
  platform::OnceSender<ShutdownDone> reply;
};
struct HealthTick {};
}  // namespace command

using SupervisorCommand =
    std::variant<command::ChildExited, command::Boot, command::RetryBoot,
                 command::RestartWorker, command::Shutdown, command::HealthTick>;

using CommandSender = platform::Sender<SupervisorCommand>;
using CommandReceiver = platform::Receiver<SupervisorCommand>;

// The supervisor's status, shared with the window's commands and the host's waiting step.
struct SharedStatus {
  mutable std::mutex mutex;
  records::ShellStatus status;

  records::ShellStatus snapshot() const {
    std::lock_guard guard(mutex);
    return status;
  }
};

struct SupervisorHandle {
  CommandSender commands;
  std::shared_ptr<SharedStatus> status;
  // Set by the exit sequence before it sends `Shutdown`; the supervisor only reads it.
  std::shared_ptr<std::atomic<bool>> stop_requested;
};

// Sends from any thread. A closed channel drops the command; a dropped `Shutdown` drops its reply
// end with it, so whoever waits for the reply wakes at once.
inline void send_command(const SupervisorHandle& handle, SupervisorCommand cmd) {
  handle.commands.send(std::move(cmd));
}

}  // namespace bm::supervisor
