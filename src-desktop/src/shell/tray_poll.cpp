#include "shell/tray_poll.hpp"

#include <string>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/runtime.hpp"
#include "prepare/admin.hpp"
#include "shell/application.hpp"
#include "shell/tray.hpp"
#include "shell/tray_texts.hpp"
#include "supervisor/http.hpp"
#include "supervisor/queue.hpp"
#include "supervisor/waits.hpp"

namespace bm::shell {

namespace {

// The dashboard's stored interface language, as the tray reads it: a text member, its double
// quotes stripped, or the empty code.
std::string settings_language(const nlohmann::json& answer) {
  std::string code;
  if (answer.is_object())
    if (const auto member = answer.find("ui_language"); member != answer.end() && member->is_string())
      code = member->get<std::string>();
  // The stored text may carry its own quotes: for "de" with quotes, four characters, first is 1
  // and the last other character is at 2, so substr(1, 2) gives de.
  const auto first = code.find_first_not_of('"');
  // Empty, or nothing but quotes; past this point find_last_not_of is sure to find a character.
  if (first == std::string::npos) return {};
  code = code.substr(first, code.find_last_not_of('"') - first + 1);
  return find_ui_language(code) ? code : std::string();
}

}  // namespace

asio::awaitable<void> tray_poll_round(Application& shell) {
  const std::optional<DashboardApi> api = dashboard_api(shell);
  if (!api) co_return;
  std::optional<std::string_view> token;
  if (api->token) token = *api->token;

  const base::Result<std::string> settings =
      co_await supervisor::api_request(api->web_port, "GET", "/api/settings", token, std::nullopt);
  if (settings) {
    const nlohmann::json answer = nlohmann::json::parse(settings.value(), nullptr, false);
    if (!answer.is_discarded()) apply_ui_language(shell, settings_language(answer));
  }

  const supervisor::DashboardQueue queue(api->token, api->web_port);
  const base::Result<supervisor::QueueStatus> status = co_await queue.queue_status();
  store_queue_view(shell, status ? QueueView{status.value().active, status.value().paused} : QueueView{});
  refresh_tray(shell);
}

asio::awaitable<void> tray_poll(Application& shell) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    co_await tray_poll_round(shell);
    // Counted from the end of the round, so a slow round delays the next and two never overlap.
    timer.expires_after(shell.tray_timings.poll);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

void apply_tray_test_waits(std::string_view text, TrayTimings& timings) {
  supervisor::for_each_test_wait(text, [&](std::string_view name, supervisor::Duration wait) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait);
    if (name == "tray_poll") timings.poll = ms;
    else if (name == "release_first") timings.release.first = ms;
    else if (name == "release_interval") timings.release.interval = ms;
  });
}

supervisor::ReleaseNoticeHost release_notice_host(Application& shell) {
  supervisor::ReleaseNoticeHost host;
  // The callbacks hold shell by reference, so it must outlive the host.
  host.target = [&shell]() -> std::optional<supervisor::ReleaseTarget> {
    const auto ctx = context(shell);
    if (!ctx) return std::nullopt;
    return supervisor::ReleaseTarget{ctx->worker_port, prepare::internal_token(*ctx),
                                     ctx->shell_paths.run_dir};
  };
  host.heading = [&shell] {
    return std::string(tray_text(ui_language(shell), TrayText::update_available));
  };
  host.notify = [&shell](const std::string& text) { notify(shell, text); };
  host.blocking = &shell.app.runtime().blocking();
  return host;
}

asio::awaitable<void> release_notice(Application& shell) {
  co_await supervisor::release_notice_loop(release_notice_host(shell), shell.tray_timings.release);
}

}  // namespace bm::shell
