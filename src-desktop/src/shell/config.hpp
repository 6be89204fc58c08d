#pragma once
// The application's one fixed configuration: identity, the main window, the policy of the
// embedded pages, the icons, and which pages may call which commands.
#include <array>
#include <string_view>

#include "platform/config.hpp"

namespace bm::shell {

inline constexpr std::string_view kIdentifier = "app.tallowmere.brindlemoorix.desktop";
inline constexpr std::string_view kProductName = "Brindlemoorix";
inline constexpr std::string_view kVersion = "2.0.263";
inline constexpr std::string_view kDescription = "Brindlemoorix Desktop";
inline constexpr std::string_view kMainWindow = "main";
// The main window's first page, which shows the start and its failure (with Retry).
inline constexpr std::string_view kBootPage = "index.html";
// Points the program at another resource folder (development, tests, scripts/run).
inline constexpr std::string_view kResourceDirEnv = "BRINDLEMOORIX_RESOURCE_DIR";

// The eleven commands of the web view, in the order `allow-app-commands` lists them.
inline constexpr std::array<std::string_view, 11> kCommands = {
    "shell_status",           "retry_boot",          "open_logs",
    "app_version",            "dictation_start",     "dictation_stop",
    "dictation_status",       "dictation_select_model", "dictation_select_language",
    "dictation_download_model", "ui_language_changed",
};

// Packaged icons, in the order the configuration lists them (relative to src-desktop/).
inline constexpr std::array<std::string_view, 5> kIconFiles = {
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
    "icons/icon.ico",
};

// "allow-shell-status" for "shell_status".
std::string allow_permission(std::string_view command);

// The policy of the embedded pages as configured (nonces and hashes are added when served).
std::string content_security_policy();

// The whole configuration. Builds a fresh record on each call; `run` calls it once.
platform::AppConfig app_config();

}  // namespace bm::shell
