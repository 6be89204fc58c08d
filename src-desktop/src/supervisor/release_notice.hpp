#pragma once
// The release notice: asks the worker once an hour whether a newer console build exists and
// announces each newer build once, by a desktop notification that ends with its install command.
// The last announced build lives in `release_notified` in the run folder, so a restart does not
// announce it again.
//
// The loop runs on the asynchronous runtime for the life of the process and never stops; every
// failure of a check ends that check silently, except that a build that could not be recorded is
// logged. The file is read and written on the blocking pool.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace bm::supervisor {

inline constexpr std::string_view kReleaseLogTarget = "brindlemoorix_desktop_lib::release_notice";

// The script address of the default install command is this one setting.
inline constexpr std::string_view kInstallScriptUrl = "https://brindlemoorix.ai/install.sh";
std::string default_install_command();

// What one check needs of the application, asked afresh at each check.
struct ReleaseTarget {
  std::uint16_t worker_port = 0;
  std::optional<std::string> token;  // the internal API token, when one is known
  std::filesystem::path run_dir;
};

struct ReleaseNoticeHost {
  // None before start-up has succeeded: the check does nothing then.
  std::function<std::optional<ReleaseTarget>()> target;
  // The heading in the tray's interface language, "{v}" standing for the version text.
  std::function<std::string()> heading;
  std::function<void(const std::string& text)> notify;
  asio::thread_pool* blocking = nullptr;
};

struct ReleaseTiming {
  std::chrono::milliseconds first = std::chrono::seconds(120);
  std::chrono::milliseconds interval = std::chrono::seconds(3600);
  std::chrono::milliseconds request = std::chrono::seconds(20);
};

// The notice of one worker answer, when it announces a build newer than `notified`.
struct ReleaseNotice {
  std::uint64_t build = 0;
  std::string text;  // heading, line feed, install command
};
std::optional<ReleaseNotice> release_notice(const nlohmann::json& answer, std::uint64_t notified,
                                            std::string_view heading);

// The recorded build: the trimmed content as a decimal number (an optional leading "+"); 0 for
// a missing, empty or malformed file.
std::uint64_t read_release_notified(const std::filesystem::path& file);
base::Status write_release_notified(const std::filesystem::path& file,
                                    std::uint64_t build);

// One check.
asio::awaitable<void> release_check(const ReleaseNoticeHost& host, const ReleaseTiming& timing);

// Waits `timing.first`, then checks every `timing.interval`. Never returns.
asio::awaitable<void> release_notice_loop(ReleaseNoticeHost host, ReleaseTiming timing = {});

}  // namespace bm::supervisor
