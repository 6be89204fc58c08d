#pragma once
// What the tray's menu items do. The handler runs on the main thread and never waits for the
// network: the queue switch and the language push run as tasks on the asynchronous runtime, one
// per choice.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/result.hpp"
#include "prepare/env.hpp"

namespace bm::shell {

class Application;

inline constexpr std::string_view kUiLanguageEvent = "ui-language-changed";

// Every chosen item, by id; unknown ids (and "tasks") do nothing.
void on_tray_menu(Application& shell, const std::string& id);

// Quits at once, or, when this application runs the services and tasks are running, after the
// user confirmed in a message box (which does not block).
void quit_confirmation(Application& shell);

// Pauses a running or unknown queue, resumes a paused one.
void queue_switch(Application& shell);
asio::awaitable<void> toggle_queue(std::optional<std::string> token, std::uint16_t web_port,
                                   bool pause);

// Stores `code` in the dashboard's settings; once it is stored, the tray shows it and the pages
// hear of it. Nothing happens before start-up has succeeded.
void change_ui_language(Application& shell, const std::string& code);
asio::awaitable<void> push_ui_language(Application& shell, std::optional<std::string> token,
                                       std::uint16_t web_port, std::string code);

// Offers to route the console's dictation to this device (notifications or a message box).
void offer_on_device_dictation(Application& shell);

// The answer of the offer: writes the dictation keys for `stt_port` into the .env file and
// tells the user how that went.
void enable_on_device_dictation(Application& shell, const std::filesystem::path& env_file,
                                std::uint16_t stt_port, bool confirmed);

// The .env text with each pair's first line replaced (or the pair appended), line feeds only.
std::string set_env_lines(std::string_view text, const prepare::EnvPairs& pairs);

// Rewrites the file with set_env_lines after copying it to "<name>.bak".
base::Status write_env_pairs(const std::filesystem::path& env_file, const prepare::EnvPairs& pairs);

}  // namespace bm::shell
