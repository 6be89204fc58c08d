#pragma once
// `ShellHost`: how the supervisor's decisions are carried out in this application: which
// program runs with which arguments, folder, environment and log; how each child is probed,
// signalled and stopped; how a port an earlier worker still holds is freed; and how a status
// reaches the window, the tray tooltip and the desktop notifications.
//
// The window, the tray and the notifications belong to the shell, above this folder: the shell
// hands them in as the few callbacks of `HostShell`, so nothing here includes a shell header.
//
// Threads: the operations the supervisor awaits run on its task; `signal`, `stop_hook` and
// `free_worker_port` run on the blocking pool and drive their HTTP requests on a private event
// loop of the calling thread. Every operation reads the shared context afresh.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "platform/child.hpp"
#include "platform/config.hpp"
#include "base/result.hpp"
#include "prepare/context.hpp"
#include "prepare/schema.hpp"
#include "records/status.hpp"
#include "supervisor/handle.hpp"
#include "supervisor/http.hpp"
#include "supervisor/supervisor.hpp"

namespace bm::supervisor {

inline constexpr std::string_view kShellTarget = "brindlemoorix_desktop_lib";
inline constexpr std::string_view kQueueTarget = "brindlemoorix_desktop_lib::queue";

// What the host needs of the shell. Each callback may be called from any thread; an empty one
// stands for an application without that part (no window, no tray).
struct HostShell {
  std::function<void(const records::ShellStatus&)> emit_status;
  std::function<void(const std::string&)> notify;
  // Sets the tray icon's tooltip; does nothing while there is no tray icon.
  std::function<void(const std::string&)> set_tooltip;
  // Moves the main window to the address; nothing happens without a main window.
  std::function<void(const std::string& url)> navigate_main;
  std::function<base::Status(platform::Capability)> add_capability;
  // The supervisor's handle once start-up has stored it, else null.
  std::function<std::shared_ptr<const SupervisorHandle>()> supervisor;
};

// The host's own waits. The defaults are the application's; tests shorten them.
struct HostTiming {
  Duration request_timeout = std::chrono::seconds(5);  // probes, the attach check, the release
  Duration owner_wait = std::chrono::seconds(90);      // for another owner's dashboard
  Duration owner_poll = std::chrono::seconds(1);
  Duration port_wait = std::chrono::seconds(35);  // for an earlier worker to leave its port
  Duration port_poll = std::chrono::milliseconds(250);
  std::uint64_t release_grace_secs = 35;  // for a released worker to end, then to terminate
};

class ShellHost final : public SupervisorHost {
 public:
  ShellHost(HostShell shell, std::shared_ptr<const prepare::ShellContext> context,
            asio::thread_pool& blocking, asio::any_io_executor executor, HostTiming timing = {});

  asio::awaitable<base::Result<bool>> prepare() override;
  base::Result<std::optional<platform::ChildCommand>> child_command(
      records::ChildKind kind) override;
  asio::awaitable<SchemaResult> apply_schema() override;
  asio::awaitable<bool> probe(records::ChildKind kind) override;
  void signal(records::ChildKind kind, std::uint32_t pid) override;
  void stop_hook(records::ChildKind kind) override;
  bool handover_pending() override;
  base::Status free_worker_port() override;
  void publish_status(const records::ShellStatus& status) override;
  std::vector<std::string> degraded_notes() override;
  void write_children_lock(const std::map<records::ChildKind, std::uint32_t>& pids) override;
  std::vector<std::string> log_tail() override;
  asio::awaitable<void> dashboard_ready() override;

  // Blocking: GET /health on the worker port answers with a 2xx status.
  bool worker_answers() const;
  // Blocking: asks the dashboard's worker to step down and makes sure it is gone; a worker port
  // held by another account's program is left alone.
  void release_dashboard_worker() const;
  // Phase "waiting" with the message (or no phase and no message) while the boot is starting.
  void set_waiting(std::optional<std::string> message);

 private:
  asio::awaitable<base::Result<bool>> attach();
  asio::awaitable<base::Result<bool>> wait_for_owner(std::uint32_t pid);
  asio::awaitable<base::Result<bool>> own_services();
  asio::awaitable<bool> dashboard_answers();
  // Success unless another account's program listens on the dashboard port (or the worker port
  // too); the failure text says which.
  asio::awaitable<base::Status> ports_clear_of_other_accounts(bool worker_too);
  void allow_dashboard_port();

  HostShell shell_;
  std::shared_ptr<const prepare::ShellContext> context_;
  asio::thread_pool& blocking_;
  asio::any_io_executor executor_;
  HostTiming timing_;
  std::atomic<bool> capability_added_{false};
};

// The part of a command shared by the worker and the dashboard: the program in the folder, the
// child environment over the inherited one, both output streams appended to `log_name` in the
// logs folder.
platform::ChildCommand child_base_command(const prepare::ShellContext& context,
                                          const std::filesystem::path& program,
                                          const std::filesystem::path& cwd,
                                          const std::string& log_name);

// The log file opened for appending (folders made, file created); the null device when it
// cannot be opened, so that the child still starts.
platform::UniqueFd open_log_append(const std::filesystem::path& path);

// The last lines of the children's logs, "[worker.log] …", at most 50 in all.
std::vector<std::string> read_log_tail(const prepare::Paths& paths);

// "Brindlemoorix — line · line" cut to 120 characters, or "Brindlemoorix" without lines.
std::string tooltip_text(const std::vector<std::string>& lines);

// The preparation's schema step as the supervisor takes it (the one place the two meet).
SchemaResult to_supervisor(const prepare::SchemaResult& result);

// Why the services cannot run or be attached to while another account's program listens on
// one of their ports (`role` "dashboard" or "worker"); logged as a warning with the owner's uid.
std::string held_by_another_account(std::string_view role, std::uint16_t port, std::uint32_t uid,
                                    const std::filesystem::path& env_file);

// Blocking: one exchange on a private event loop of the calling thread.
std::optional<HttpResponse> http_request_blocking(const LocalRequest& request);

inline bool is_success(const std::optional<HttpResponse>& response) {
  return response && response->status >= 200 && response->status <= 299;
}

}  // namespace bm::supervisor
