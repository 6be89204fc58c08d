#pragma once
// The tray icon "main" and its menu: built at set-up, kept in TrayState, kept in step with the
// dashboard by tray_poll and with the device's dictation language by the language choices.
//
// Threads: build_tray and the menu handler run on the main thread; the other calls may come from
// any thread. Every change of a menu item is carried out on the main thread, and a caller on
// another thread waits for it, so nothing here may be called on the main thread while it waits
// for a task that calls in here.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "platform/tray.hpp"
#include "prepare/context.hpp"
#include "supervisor/release_notice.hpp"

namespace bm::shell {

class Application;

// The waits of the tray's poll and of the release notice (tests shorten them).
struct TrayTimings {
  std::chrono::milliseconds poll = std::chrono::seconds(10);
  supervisor::ReleaseTiming release;
};

// The tray's last view of the task queue. Unknown `paused` (no answer, or none yet): `active`
// counts as 0.
struct QueueView {
  std::uint64_t active = 0;
  std::optional<bool> paused;
};

// Made once by the set-up step and never replaced. The item pointers point into `menu`.
struct TrayState {
  std::unique_ptr<platform::Menu> menu;
  std::unique_ptr<platform::TrayIcon> icon;

  std::vector<std::pair<std::string, platform::MenuItem*>> dictation_items;  // "auto", "en", ...
  std::vector<std::pair<std::string, platform::MenuItem*>> ui_items;  // "" (ui:auto), "en", ...
  platform::MenuItem* open = nullptr;
  platform::MenuItem* tasks = nullptr;
  platform::MenuItem* queue = nullptr;
  platform::MenuItem* dictation = nullptr;
  platform::MenuItem* quit = nullptr;
  platform::MenuItem* dictation_submenu = nullptr;
  platform::MenuItem* ui_submenu = nullptr;

  prepare::Guarded<std::string> ui_language;  // "" (automatic) at start
  prepare::Guarded<QueueView> queue_view;     // unknown at start
};

// The menu in English and the icon, put into the application's TrayState. Main thread, once.
// Any failure (no indicator library, say) is returned and ends the start of the application.
base::Status build_tray(Application& shell);

// The tray's interface language code; empty without a tray.
std::string ui_language(const Application& shell);

// Switches the tray to the interface language `code` (an unknown code means automatic); nothing
// happens when that language is shown already.
void apply_ui_language(Application& shell, std::string_view code);

// The task line and the queue switch from the queue view, in the tray's language.
void refresh_tray(Application& shell);

// Checks exactly the dictation-language item of the device's saved language ("auto" when none).
void mark_dictation_language(Application& shell);

// The code, or "auto".
std::string language_or_auto(const std::optional<std::string>& code);

// Sets the icon's tooltip, later on the main thread; nothing happens without a tray icon.
void set_tray_tooltip(Application& shell, const std::string& text);

// A copy of the queue view; unknown without a tray.
QueueView queue_view(const Application& shell);
void store_queue_view(Application& shell, QueueView view);

// The dashboard's API as the tray reaches it: the internal token (when known) and the web port,
// read afresh; none before start-up has succeeded.
struct DashboardApi {
  std::optional<std::string> token;
  std::uint16_t web_port = 0;
};
std::optional<DashboardApi> dashboard_api(const Application& shell);

// Checks exactly the interface-language item of the tray's language ("ui:auto" for automatic).
void mark_ui_language(Application& shell);

}  // namespace bm::shell
