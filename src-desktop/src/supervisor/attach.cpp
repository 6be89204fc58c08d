#include "supervisor/attach.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <exception>
#include <string_view>
#include <system_error>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "desktop_ticket.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "prepare/admin.hpp"
#include "prepare/mode.hpp"
#include "prepare/process.hpp"
#include "prepare/reclaim.hpp"
#include "supervisor/host.hpp"

namespace bm::supervisor {

namespace fs = std::filesystem;

namespace {

// Cuts off the fraction: 90.9 s gives 90.
long whole_seconds(Duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// An error of the wait lands in ec instead of being thrown, so the caller's loop simply goes on to
// its next check.
asio::awaitable<void> pause(Duration delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  asio::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

// The time stands in clear before the dot because the receiver needs it to compute the same HMAC.
// SHA-256 fills 32 bytes of the digest buffer, and length limits the hex text to those, giving 64
// digits.
std::string desktop_ticket(std::string_view token, std::uint64_t unix_seconds) {
  const std::string message = fmt::format("{} {}", console::kDesktopTicketPrefix, unix_seconds);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), token.data(), static_cast<int>(token.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length);
  return fmt::format("{}.{}", unix_seconds, prepare::hex_lower({digest, length}));
}

std::string dashboard_address(std::uint16_t web_port, const std::optional<std::string>& token,
                              std::uint64_t unix_seconds) {
  // An empty token counts as none, so no ticket is ever keyed with an empty string.
  if (!token || token->empty()) return fmt::format("http://127.0.0.1:{}{}", web_port, "/");
  // The ticket consists of digits, a dot and hex digits, so it needs no escaping in the query; %2F
  // is the escaped slash of the root page.
  return fmt::format("http://127.0.0.1:{}/api/auth/desktop?ticket={}&next={}", web_port,
                     desktop_ticket(*token, unix_seconds), "%2F");
}

std::uint64_t unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before the epoch gives a negative count, which the unsigned cast would turn into a
  // huge number.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

platform::Capability dashboard_capability(std::uint16_t web_port) {
  platform::Capability capability;
  capability.identifier = "dashboard-port";
  capability.windows = {"main"};
  capability.remote_urls = {fmt::format("http://127.0.0.1:{}/*", web_port),
                            fmt::format("http://localhost:{}/*", web_port)};
  capability.permissions = {"core:event:default", "allow-app-commands"};
  return capability;
}

asio::awaitable<void> resume_paused_queue(fs::path marker, std::shared_ptr<const QueueClient> queue) {
  std::error_code missing;
  (void)fs::status(marker, missing);
  if (missing) co_return;
  const base::Status resumed = co_await queue->set_queue_paused(false);
  if (!resumed.ok()) {
    log::warn(kShellTarget, "[Shell] Could not resume the queue a former updater paused: {}",
              resumed.error());
    co_return;
  }
  std::error_code ignored;
  fs::remove(marker, ignored);
  log::info(kQueueTarget, "[Queue] Resumed the queue the updater had paused");
}

// ---- the boot's decision ----

asio::awaitable<base::Status> ShellHost::ports_clear_of_other_accounts(bool worker_too) {
  struct Port {
    std::string_view role;
    std::uint16_t port;
  };
  std::vector<Port> ports{{"dashboard", context_->web_port}};
  if (worker_too) ports.push_back({"worker", context_->worker_port});
  for (const auto& [role, port] : ports) {
    auto job = [port = port] { return prepare::port_owner(port); };
    const prepare::PortOwner owner = co_await platform::run_blocking(blocking_, std::move(job));
    if (owner.kind != prepare::PortOwner::Kind::another_account) continue;
    co_return base::failure(held_by_another_account(role, port, owner.uid, context_->shell_paths.env_file));
  }
  co_return base::success();
}

asio::awaitable<base::Result<bool>> ShellHost::prepare() {
  // Attaching would hand that program the token, a login ticket and the window's commands;
  // starting our own services beside it would fail on its port.
  if (auto clear = co_await ports_clear_of_other_accounts(true); !clear) co_return base::Failure{clear.error()};
  if (co_await dashboard_answers()) co_return co_await attach();

  std::optional<std::uint32_t> owner;
  try {
    auto job = [lock = prepare::children_lock_path(context_->shell_paths)] {
      return prepare::native_launcher_owner(lock);
    };
    owner = co_await platform::run_blocking(blocking_, std::move(job));
  } catch (...) {
    owner.reset();  // a failed look counts as no owner
  }
  if (owner) co_return co_await wait_for_owner(*owner);
  co_return co_await own_services();
}

asio::awaitable<base::Result<bool>> ShellHost::wait_for_owner(std::uint32_t pid) {
  const std::string owner = fmt::format("the native launcher (pid {})", pid);
  const std::uint16_t port = context_->web_port;
  log::info(kShellTarget, "[Shell] {} runs the services; waiting for its dashboard on {}", owner,
            port);
  set_waiting(fmt::format("Waiting for {} to start Brindlemoorix (up to {}s)…", owner,
                          whole_seconds(timing_.owner_wait)));
  const auto deadline = Clock::now() + timing_.owner_wait;
  bool answered = false;
  for (;;) {
    if (co_await dashboard_answers()) {
      answered = true;
      break;
    }
    // A stop ends the boot without this answer; the wait need not go on for it.
    const auto handle = shell_.supervisor ? shell_.supervisor() : nullptr;
    if (Clock::now() >= deadline || (handle && handle->stop_requested->load())) break;
    co_await pause(timing_.owner_poll);
  }
  set_waiting(std::nullopt);
  if (answered) {
    // What answers after the wait may have taken the port in the meantime.
    if (auto clear = co_await ports_clear_of_other_accounts(false); !clear)
      co_return base::Failure{clear.error()};
    co_return co_await attach();
  }
  co_return base::Failure{fmt::format(
      "{} runs the services but its dashboard does not answer on port {} yet — Retry, or see {}",
      owner, port, (context_->shell_paths.logs_dir / "worker.log").string())};
}

asio::awaitable<base::Result<bool>> ShellHost::attach() {
  log::info(kShellTarget, "[Shell] A dashboard already answers on {}: attach mode",
            context_->web_port);
  context_->runs_services.set(false);
  try {
    // Later calls to that dashboard carry the token the console already has; none is made here.
    auto job = [context = context_] {
      prepare::ensure_internal_token(*context, false);
      return 0;
    };
    co_await platform::run_blocking(blocking_, std::move(job));
  } catch (...) {
    // Without a token the calls go unauthenticated; attaching goes on.
  }
  co_return true;
}

asio::awaitable<base::Result<bool>> ShellHost::own_services() {
  std::string failure;
  try {
    // Wrapped: a result has no empty value, which the pool's hand-back needs.
    auto job = [context = context_] {
      return std::optional<base::Result<prepare::DbPlan>>(prepare::plan_database(*context));
    };
    auto plan = co_await platform::run_blocking(blocking_, std::move(job));
    if (!plan->ok()) co_return base::Failure{plan->error()};
    context_->db_plan.set(plan->value());
    context_->runs_services.set(true);
    co_return false;
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = "the database plan failed";
  }
  co_return base::Failure{failure};
}

// ---- the dashboard answers ----

void ShellHost::allow_dashboard_port() {
  const std::uint16_t port = context_->web_port;
  if (port == kConfiguredWebPort || capability_added_.exchange(true)) return;
  if (!shell_.add_capability) return;
  const base::Status added = shell_.add_capability(dashboard_capability(port));
  if (!added.ok()) log::warn(kShellTarget, "[Shell] Cannot allow IPC for port {}: {}", port, added.error());
}

asio::awaitable<void> ShellHost::dashboard_ready() {
  // The ticket, the commands and the token belong to this user's own dashboard only: one that
  // left its port to another account's program between the boot's checks and now gets none.
  const std::uint16_t port = context_->web_port;
  auto job = [port] { return prepare::port_owner(port); };
  const prepare::PortOwner owner = co_await platform::run_blocking(blocking_, std::move(job));
  if (owner.kind != prepare::PortOwner::Kind::this_user) {
    log::warn(kShellTarget,
              "[Shell] The program on port {} is not this user's; the window stays where it is",
              port);
    co_return;
  }
  allow_dashboard_port();
  const auto token = prepare::internal_token(*context_);
  if (shell_.navigate_main)
    shell_.navigate_main(dashboard_address(context_->web_port, token, unix_seconds_now()));
  if (context_->runs_services.get().value_or(false)) {
    auto queue = std::make_shared<const DashboardQueue>(token, context_->web_port);
    // A strand of its own, as every task gets from the runtime: the request races its time
    // limit with `||`, whose two sides must not complete on two io threads at once.
    asio::co_spawn(asio::make_strand(executor_),
                   resume_paused_queue(context_->shell_paths.run_dir / "paused_by_updater",
                                       std::move(queue)),
                   asio::detached);
  }
  co_return;
}

}  // namespace bm::supervisor
