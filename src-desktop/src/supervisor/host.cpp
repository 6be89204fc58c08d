/*
 * Carries out the supervisor's decisions with real processes, ports, files and HTTP requests.
 * Commands are built from the shared context, children are probed over loopback, and stopping goes
 * through signals or, for services this supervisor did not spawn, through a hook. A marker file in
 * the run folder links the worker operations: while it exists the worker counts as handed over,
 * and both building a new worker command and releasing the old worker remove it. Coroutines serve
 * the supervisor's task, whereas the blocking functions drive their own event loop and may sleep,
 * so they must stay off that task. Status changes go out through the shell's callbacks, with the
 * last announced lines kept in the context to prevent repeats.
 */
#include "supervisor/host.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/detached.hpp>
#include <fmt/format.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "prepare/admin.hpp"
#include "prepare/db.hpp"
#include "prepare/env.hpp"
#include "prepare/process.hpp"
#include "prepare/reclaim.hpp"

namespace bm::supervisor {

using records::ChildKind;
using records::ShellState;
using namespace asio::experimental::awaitable_operators;
namespace fs = std::filesystem;

namespace {

// The three tail limits apply in turn: bytes bound what is read from each file, lines bound each
// file and then the whole result, and characters bound a single line.
constexpr std::size_t kTailFileBytes = 65536;
constexpr std::size_t kTailLines = 50;
constexpr std::size_t kTailLineChars = 400;
constexpr std::size_t kTooltipChars = 120;
// Compared as a prefix without regard to case, so a process name with a suffix still matches.
constexpr std::string_view kWorkerName = "brindlemoorix-worker";

// Only the existence of this file carries meaning here; its content is not read.
fs::path handover_marker(const prepare::ShellContext& context) {
  return context.shell_paths.run_dir / "worker_handover";
}

// The overload with an error code does not throw on a filesystem error, and a file that is already
// absent is no error, so callers may remove the marker without checking first.
void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

LocalRequest plain_get(Duration timeout, std::uint16_t port, std::string path) {
  return LocalRequest{timeout, port, "GET", std::move(path), {}, std::nullopt};
}

// The request is held by reference across the suspension, so a caller must keep it alive until the
// await finishes, as the probes do with a local variable.
asio::awaitable<bool> answers_2xx(const LocalRequest& request) {
  co_return is_success(co_await http_request(request));
}

// Cancellation arrives as an error code rather than an exception, so a timer that loses the race
// in `tcp_connects` simply ends.
asio::awaitable<void> sleep_for(Duration delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  asio::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Whether a TCP connection to 127.0.0.1 at the port opens within the limit (closed at once).
asio::awaitable<bool> tcp_connects(std::uint16_t port, Duration limit) {
  auto connect = [](std::uint16_t p) -> asio::awaitable<bool> {
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    asio::error_code ec;
    co_await socket.async_connect({asio::ip::address_v4::loopback(), p},
                                  asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  };
  // The first to finish wins and the other is cancelled. A refused connection finishes first with
  // false, at index 0; a timeout gives index 1. Hence both the index and the value are tested, and
  // the index comes first because `std::get<0>` throws on the other alternative.
  auto outcome = co_await (connect(port) || sleep_for(limit));
  co_return outcome.index() == 0 && std::get<0>(outcome);
}

}  // namespace

// ---- helpers outside the interface ----

platform::UniqueFd open_log_append(const fs::path& path) {
  if (path.has_parent_path()) {
    std::error_code ignored;
    fs::create_directories(path.parent_path(), ignored);
  }
  // Failure to make the folders is ignored above because this open then fails too and leads to the
  // null device.
  if (auto fd = base::files::open_append(path)) return platform::UniqueFd(*fd);
  return platform::UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
}

platform::ChildCommand child_base_command(const prepare::ShellContext& context,
                                          const fs::path& program, const fs::path& cwd,
                                          const std::string& log_name) {
  platform::ChildCommand command;
  command.program = program;
  command.cwd = cwd;
  for (auto& [key, value] : prepare::admin_env(context)) command.env[key] = value;
  const fs::path log = context.shell_paths.logs_dir / log_name;
  // Each stream gets a descriptor of its own, so the command can own and close them separately
  // while both append to the same file.
  command.out = open_log_append(log);
  command.err = open_log_append(log);
  return command;
}

// The order of the files decides what survives the final cut: lines are dropped from the front, so
// the database logs, listed last, outlast those of the worker and the web.
std::vector<std::string> read_log_tail(const prepare::Paths& paths) {
  std::vector<fs::path> files{paths.logs_dir / "worker.log", paths.logs_dir / "web.log"};
  if (paths.pg) {
    files.push_back(paths.pg->setup_log);
    files.push_back(paths.pg->log_file);
  }
  std::vector<std::string> tail;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    if (!in) continue;
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    // A file of 100000 bytes is read from offset 34464, while one of 65536 bytes or fewer is read
    // whole, as is one whose size cannot be found. The offset may fall inside a line or a
    // character, which is why the bytes are decoded leniently below.
    const std::uintmax_t start = ec || size <= kTailFileBytes ? 0 : size - kTailFileBytes;
    in.seekg(static_cast<std::streamoff>(start));
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::string text = base::utf8_lossy(bytes);

    // These views point into `text`, so they must be formatted into owned strings before this pass
    // of the loop ends.
    std::vector<std::string_view> kept;
    for (auto line : base::lines(text))
      if (!base::trim_unicode(line).empty()) kept.push_back(line);
    if (kept.size() > kTailLines) kept.erase(kept.begin(), kept.end() - kTailLines);
    const std::string label = file.filename().string();
    // URLs are redacted before the line is shortened; cutting first could leave part of a URL that
    // the redaction no longer recognises.
    for (auto line : kept)
      tail.push_back(fmt::format(
          "[{}] {}", label,
          base::truncate_chars(prepare::redact_urls(line), kTailLineChars)));
  }
  // Four files can give up to 200 lines at this point, of which the last 50 remain.
  if (tail.size() > kTailLines) tail.erase(tail.begin(), tail.end() - kTailLines);
  return tail;
}

std::string tooltip_text(const std::vector<std::string>& lines) {
  if (lines.empty()) return "Brindlemoorix";
  // The limit covers the whole text, application name included, so long notes are cut at their
  // end.
  return base::truncate_chars(
      fmt::format("Brindlemoorix — {}", base::join(lines, " · ")), kTooltipChars);
}

SchemaResult to_supervisor(const prepare::SchemaResult& result) {
  namespace r = prepare::schema_result;
  // Only a refusal and a failed task are told apart; every other outcome of the preparation counts
  // as done.
  if (const auto* refuse = std::get_if<r::Refuse>(&result)) return SchemaResult::refuse(refuse->message);
  if (const auto* failed = std::get_if<r::TaskFailed>(&result))
    return SchemaResult::task_failed(failed->text);
  return SchemaResult::done();
}

std::optional<HttpResponse> http_request_blocking(const LocalRequest& request) {
  asio::io_context loop(1);
  std::optional<HttpResponse> answer;
  // The coroutine reaches its captures through this closure, so the closure needs a name that
  // outlives the run; a temporary would be gone before the loop first resumed it.
  auto task = [&request, &answer]() -> asio::awaitable<void> {
    answer = co_await http_request(request);
  };
  asio::co_spawn(loop, task(), asio::detached);
  // Returns once the exchange has ended and no work is left, which keeps the references to
  // `request` and `answer` valid throughout.
  loop.run();
  return answer;
}

// ---- ShellHost ----

ShellHost::ShellHost(HostShell shell, std::shared_ptr<const prepare::ShellContext> context,
                     asio::thread_pool& blocking, asio::any_io_executor executor,
                     HostTiming timing)
    : shell_(std::move(shell)),
      context_(std::move(context)),
      blocking_(blocking),
      executor_(std::move(executor)),
      timing_(timing) {}

// An empty optional inside a successful result means that there is nothing for the supervisor to
// start for this kind.
base::Result<std::optional<platform::ChildCommand>> ShellHost::child_command(ChildKind kind) {
  const prepare::Paths& paths = context_->shell_paths;
  using Command = std::optional<platform::ChildCommand>;
  switch (kind) {
    case ChildKind::db: {
      // Only a server this boot starts has a command; an adopted one is stopped by the hook.
      const auto plan = context_->db_plan.get();
      if (!plan || !std::holds_alternative<prepare::db_plan::Start>(*plan) || !paths.pg)
        return Command{};
      const prepare::PgLayout& pg = *paths.pg;
      platform::ChildCommand command;
      // The server program is run directly rather than through `pg_ctl`, so the spawned process is
      // the server itself and its pid is the one to signal.
      command.program = pg.bin_dir / "postgres";
      command.args = {"-D", pg.data_dir.string()};
      command.cwd = pg.bin_dir;
      // Built separately from `child_base_command`, so the application's own environment settings
      // are not added for the database.
      command.env = {{"PATH", prepare::pg_tool_path(pg.bin_dir)}, {"LC_ALL", "C"}};
      command.out = open_log_append(pg.log_file);
      command.err = open_log_append(pg.log_file);
      return Command{std::move(command)};
    }
    case ChildKind::worker:
      // A marker left from an earlier handover would make the new worker's exit look like another
      // handover, and the worker would not be restarted.
      remove_quietly(handover_marker(*context_));
      return Command{child_base_command(*context_, prepare::worker_bin(paths.runtime), paths.root,
                                        "worker.log")};
    case ChildKind::web: {
      auto command = child_base_command(*context_, paths.runtime / "node" / "bin" / "node",
                                        paths.runtime / "apps" / "web", "web.log");
      command.args = {"server.js"};
      return Command{std::move(command)};
    }
  }
  return Command{};
}

asio::awaitable<SchemaResult> ShellHost::apply_schema() {
  std::string failure;
  try {
    // The job takes its own share of the context, so the context stays alive on the pool thread
    // whatever happens to this host. The setup blocks and therefore must not run on the
    // supervisor's task.
    auto job = [context = context_] { return to_supervisor(prepare::setup_database(*context)); };
    co_return co_await platform::run_blocking(blocking_, std::move(job));
  } catch (const std::exception& error) {
    // Exceptions become a failed result, so the supervisor has one form of failure to handle.
    failure = error.what();
  } catch (...) {
    failure = "the schema task failed";
  }
  co_return SchemaResult::task_failed(failure);
}

asio::awaitable<bool> ShellHost::probe(ChildKind kind) {
  switch (kind) {
    case ChildKind::db: {
      const auto plan = context_->db_plan.get();
      // An unavailable database, a missing layout or an unknown port all answer true: there is
      // nothing to connect to, and false would hold up a boot that can go on without this check.
      if (plan && std::holds_alternative<prepare::db_plan::Unavailable>(*plan)) co_return true;
      const auto& pg = context_->shell_paths.pg;
      if (!pg) co_return true;
      // The port is read from the settings file at each probe, so the check follows the file's
      // present content.
      const auto values = prepare::read_postgres_env(pg->env_file);
      const auto port = values ? prepare::pg_port(*values) : std::nullopt;
      if (!port) co_return true;
      // An accepted connection is enough; no login or query is tried.
      co_return co_await tcp_connects(*port, timing_.request_timeout);
    }
    case ChildKind::worker: {
      auto request = plain_get(timing_.request_timeout, context_->worker_port, "/health");
      co_return co_await answers_2xx(request);
    }
    case ChildKind::web: co_return co_await dashboard_answers();
  }
  co_return false;
}

asio::awaitable<bool> ShellHost::dashboard_answers() {
  auto request = plain_get(timing_.request_timeout, context_->web_port, "/api/version");
  co_return co_await answers_2xx(request);
}

void ShellHost::signal(ChildKind kind, std::uint32_t pid) {
  // SIGINT is PostgreSQL's fast shutdown. The pid alone: the supervisor kills the group later
  // when the grace runs out.
  ::kill(static_cast<pid_t>(pid), kind == ChildKind::db ? SIGINT : SIGTERM);
}

void ShellHost::stop_hook(ChildKind kind) {
  switch (kind) {
    case ChildKind::worker:
      // A handed-over worker has no process of this supervisor behind it, so it is asked to
      // release its port instead of being signalled as a child.
      if (handover_pending()) release_dashboard_worker();
      return;
    case ChildKind::db: {
      const auto plan = context_->db_plan.get();
      const auto* running = plan ? std::get_if<prepare::db_plan::AlreadyRunning>(&*plan) : nullptr;
      const auto& pg = context_->shell_paths.pg;
      // Only an adopted server marked as ours is stopped here. One started by this boot has a
      // child process and gets its signal through `signal`.
      if (!running || !running->ours || !pg) return;
      auto command = prepare::pg_tool_command(pg->bin_dir, "pg_ctl");
      // The tool waits up to 30 seconds for the fast shutdown to finish, so this call can hold its
      // thread that long.
      command.args = {"-D", pg->data_dir.string(), "-m", "fast", "-w", "-t", "30", "stop"};
      const auto stopped = prepare::run_pg_tool(std::move(command), "pg_ctl stop", pg->setup_log);
      if (!stopped.ok()) log::warn(prepare::kDbTarget, "[Db] {}", stopped.error());
      return;
    }
    case ChildKind::web: return;
  }
}

bool ShellHost::handover_pending() {
  std::error_code ec;
  // An error while looking, such as an unreadable folder, yields false and so counts as no
  // handover.
  return fs::exists(handover_marker(*context_), ec);
}

bool ShellHost::worker_answers() const {
  const auto request = plain_get(timing_.request_timeout, context_->worker_port, "/health");
  return is_success(http_request_blocking(request));
}

std::string held_by_another_account(std::string_view role, std::uint16_t port, std::uint32_t uid,
                                    const fs::path& env_file) {
  log::warn(kShellTarget, "[Shell] Port {} is held by a program of another account (uid {})", port,
            uid);
  return fmt::format(
      "Port {} (the {} port) is held by another account's program; Brindlemoorix sends it "
      "nothing — stop that program or choose another port in {}",
      port, role, env_file.string());
}

namespace {

// The worker port's listener is another account's: unprivileged, we cannot even see its pid.
std::optional<std::uint32_t> worker_port_of_another_account(std::uint16_t port) {
  // An empty result covers both a free port and one held by this account; callers go on to inspect
  // the listeners themselves.
  const prepare::PortOwner owner = prepare::port_owner(port);
  if (owner.kind != prepare::PortOwner::Kind::another_account) return std::nullopt;
  log::warn(kShellTarget,
            "[Shell] The dashboard's worker (another account's program (uid {})) is not ours "
            "to stop",
            owner.uid);
  return owner.uid;
}

}  // namespace

void ShellHost::release_dashboard_worker() const {
  const std::uint16_t port = context_->worker_port;
  if (worker_port_of_another_account(port)) {
    // Nothing was sent or stopped, yet the marker goes, so that the handover does not stay pending
    // for a worker this account cannot control.
    remove_quietly(handover_marker(*context_));
    return;
  }
  LocalRequest release{timing_.request_timeout, port, "POST", "/internal/elevation/release", {},
                       std::nullopt};
  // A missing token does not prevent the request; it goes out without the header, and a refusal
  // leads to termination below.
  if (auto token = prepare::internal_token(*context_))
    release.headers.emplace_back("X-Internal-Token", std::move(*token));
  const bool accepted = is_success(http_request_blocking(release));

  for (const auto& listener : prepare::listeners_on_port(port)) {
    // Other programs may share the port's listener list; only those named like the worker are
    // waited for or terminated.
    if (!base::starts_with_ignore_case(listener.name, kWorkerName)) continue;
    const int pid = static_cast<int>(listener.pid);
    // The wait happens only after an accepted release. With the default grace of 35 seconds, a
    // worker that accepts but stays is given 35 seconds here and then up to 35 more in
    // `terminate`; one that refuses goes straight to `terminate`.
    if (accepted && prepare::wait_gone(pid, timing_.release_grace_secs)) continue;
    if (listener.same_user) {
      prepare::terminate(pid, timing_.release_grace_secs);
    } else {
      log::warn(kShellTarget, "[Shell] The dashboard's worker ({}) is not ours to stop",
                fmt::format("{} (pid {})", listener.name, listener.pid));
    }
  }
  // Removed only after the listeners have been dealt with, whatever the outcome, so
  // `handover_pending` stays true while the release is under way.
  remove_quietly(handover_marker(*context_));
}

base::Status ShellHost::free_worker_port() {
  const std::uint16_t port = context_->worker_port;
  // Neither released nor waited for: our worker cannot have its port while that program runs.
  if (const auto uid = worker_port_of_another_account(port))
    return base::failure(
        held_by_another_account("worker", port, *uid, context_->shell_paths.env_file));
  const auto listeners = prepare::listeners_on_port(port);
  const bool named_like_worker =
      std::any_of(listeners.begin(), listeners.end(), [](const prepare::ProcessInfo& p) {
        return base::starts_with_ignore_case(p.name, kWorkerName);
      });
  // Either sign is enough: the name finds a worker that hangs and no longer answers, and the
  // health request finds one whose name cannot be seen. With neither, nothing is stopped.
  if (!named_like_worker && !worker_answers()) return base::success();

  log::warn(kShellTarget,
            "[Shell] A worker from an earlier run still holds port {}; stopping it so ours starts "
            "with normal rights",
            port);
  release_dashboard_worker();
  // Counted from the end of the release, so the grace periods spent there do not shorten this
  // wait.
  const auto deadline = Clock::now() + timing_.port_wait;
  for (;;) {
    // Checked before the deadline, so at least one look is made even with a zero wait. A slow
    // request can carry the loop past the deadline by about its own timeout.
    if (!worker_answers()) return base::success();
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(timing_.port_poll);
  }
  log::warn(kShellTarget, "[Shell] The earlier worker on port {} did not stop; stop it by hand",
            port);
  // A worker that outlasts the wait is logged but is no failure; only a port held by another
  // account makes this method fail, which the supervisor treats as final.
  return base::success();
}

// The window gets every status, but the tooltip and notifications change only once services are
// running or attached, so passing notes during a boot are not announced.
void ShellHost::publish_status(const records::ShellStatus& status) {
  if (shell_.emit_status) shell_.emit_status(status);
  if (status.state != ShellState::running && status.state != ShellState::attached) return;

  const std::vector<std::string>& lines = status.degraded;
  // Held across the comparison and the replacement, so two publications cannot both announce
  // the same lines.
  const auto fresh = context_->notified_lines.update(
      [&lines](std::vector<std::string>& notified) -> std::optional<std::vector<std::string>> {
        // An empty optional means nothing changed, while an empty list means that lines only went
        // away or moved. From A, B to B, C the added list is C; from A, B to B it is empty, so the
        // tooltip is refreshed without a notification.
        if (notified == lines) return std::nullopt;
        std::vector<std::string> added;
        for (const auto& line : lines)
          if (std::find(notified.begin(), notified.end(), line) == notified.end())
            added.push_back(line);
        // The whole list is replaced rather than extended, so a line that disappears and later
        // returns is announced again.
        notified = lines;
        return added;
      });
  if (!fresh) return;
  if (shell_.set_tooltip) shell_.set_tooltip(tooltip_text(lines));
  if (!fresh->empty() && shell_.notify) shell_.notify(base::join(*fresh, "\n"));
}

std::vector<std::string> ShellHost::degraded_notes() {
  std::vector<std::string> notes;
  for (auto& [key, text] : context_->degraded.get()) notes.push_back(std::move(text));
  return notes;
}

void ShellHost::write_children_lock(const std::map<ChildKind, std::uint32_t>& pids) {
  prepare::write_children_lock(*context_, pids);
}

std::vector<std::string> ShellHost::log_tail() { return read_log_tail(context_->shell_paths); }

void ShellHost::set_waiting(std::optional<std::string> message) {
  const auto handle = shell_.supervisor ? shell_.supervisor() : nullptr;
  // Before start-up has stored the handle there is no status to change, and the message is
  // dropped.
  if (!handle) return;
  records::ShellStatus copy;
  {
    std::lock_guard guard(handle->status->mutex);
    auto& status = handle->status->status;
    // Tested under the same lock as the change, so a late waiting message cannot overwrite a state
    // the supervisor has since moved on to.
    if (status.state != ShellState::starting) return;
    status.phase = message ? std::optional<std::string>("waiting") : std::nullopt;
    status.message = std::move(message);
    // The copy lets publishing happen after the lock is released. A callback that called
    // `snapshot` while the mutex was still held would lock it twice on one thread.
    copy = status;
  }
  publish_status(copy);
}

}  // namespace bm::supervisor
