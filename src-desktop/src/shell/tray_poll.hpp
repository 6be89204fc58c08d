#pragma once
// The tasks that keep the tray in step with the console: the poll of the dashboard (interface
// language and queue, at once and then after every `tray_timings.poll`) and the release notice.
// Both are started by start-up once the supervisor runs, and run for the life of the process.
#include <string_view>

#include <asio/awaitable.hpp>

#include "shell/tray.hpp"

#include "supervisor/release_notice.hpp"

namespace bm::shell {

class Application;

// One round: the dashboard's interface language, then its queue, then the menu. Nothing when
// start-up has not succeeded; unreadable answers change nothing and are not reported.
asio::awaitable<void> tray_poll_round(Application& shell);

// Never returns.
asio::awaitable<void> tray_poll(Application& shell);

// The tray's waits named in the end-to-end tests' wait variable (see supervisor/waits.hpp):
// tray_poll, release_first, release_interval.
void apply_tray_test_waits(std::string_view text, TrayTimings& timings);

// The release notice's view of the application: the worker port, token and run folder of the
// ShellContext, the heading in the tray's language, and notify.
supervisor::ReleaseNoticeHost release_notice_host(Application& shell);

// release_notice_loop over release_notice_host, with the application's waits. Never returns.
asio::awaitable<void> release_notice(Application& shell);

}  // namespace bm::shell
