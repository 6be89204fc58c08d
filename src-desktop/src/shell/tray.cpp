/*
 * Builds the tray icon with its menu and changes both afterwards. build_tray fills a TrayState and
 * publishes it in the application's slot once it is complete; later calls fetch it there and do
 * nothing, or return an empty default, while it is absent. Menu items are changed through on_main,
 * whereas the stored language and queue view have their own guards and can be used from the
 * calling thread. Storing comes before painting: store_queue_view changes no item, so refresh_tray
 * has to follow it before the menu shows the new view.
 */
#include "shell/tray.hpp"

#include <functional>

#include "speech/models.hpp"
#include "prepare/admin.hpp"
#include "prepare/paths.hpp"
#include "shell/application.hpp"
#include "shell/tray_actions.hpp"
#include "shell/tray_texts.hpp"

namespace bm::shell {

namespace {

constexpr const char* kTrayId = "main";

// Runs `change` on the main thread and waits for it (at once when called there). The tray state
// is looked up first: without one there is nothing to change.
void on_main(Application& shell, const std::function<void(TrayState&)>& change) {
  std::shared_ptr<TrayState> tray = shell.tray.get();
  if (!tray) return;
  // Capturing by reference relies on the wait: `change` and `tray` live in this frame and its
  // caller, which must still exist when the main thread runs the closure.
  shell.app.dispatch_wait([&] { change(*tray); });
}

// Sets every item, not just the chosen one, so the previous mark is cleared in the same pass. With
// items "auto" and "en" and the code "en", "auto" is unchecked and "en" checked; a code that
// matches no item leaves them all unchecked.
void check_exactly(const std::vector<std::pair<std::string, platform::MenuItem*>>& items,
                   std::string_view code) {
  for (const auto& [item_code, item] : items) item->set_checked(item_code == code);
}

std::string saved_dictation_language() {
  return language_or_auto(speech::read_language(prepare::state_root()));
}

}  // namespace

std::string language_or_auto(const std::optional<std::string>& code) {
  return code ? *code : std::string("auto");
}

base::Status build_tray(Application& shell) {
  auto tray = std::make_shared<TrayState>();
  // The first texts are English whatever the settings say; apply_ui_language replaces them once it
  // stores a different language.
  constexpr std::string_view en = "en";
  auto text = [&](TrayText key) { return std::string(tray_text(en, key)); };

  // The handler keeps a reference to `shell`, so the application must outlive the menu. The ids
  // given to the items below are the strings on_tray_menu compares, so the two must change
  // together.
  tray->menu = std::make_unique<platform::Menu>(
      [&shell](const std::string& id) { on_tray_menu(shell, id); });
  platform::Menu& menu = *tray->menu;

  tray->open = &menu.add_item("open", text(TrayText::open));
  menu.add_separator();
  // Both start disabled. The queue switch is enabled by refresh_tray once the paused state is
  // known; the task line only displays text.
  tray->tasks = &menu.add_item("tasks", text(TrayText::starting), false);
  tray->queue = &menu.add_item("queue", text(TrayText::pause_queue), false);
  menu.add_separator();

  platform::Menu& ui = menu.add_submenu(text(TrayText::interface_language), &tray->ui_submenu);
  // This entry must stay first, because apply_ui_language translates ui_items.front() as the
  // automatic one. The languages after it keep their own labels in every interface language.
  tray->ui_items.emplace_back("", &ui.add_check("ui:auto", text(TrayText::auto_language), true));
  for (const auto& language : UI_LANGUAGES) {
    const std::string code(language.code);
    tray->ui_items.emplace_back(code, &ui.add_check("ui:" + code, std::string(language.label), false));
  }

  const std::string saved = saved_dictation_language();
  platform::Menu& dictation =
      menu.add_submenu(text(TrayText::dictation_language), &tray->dictation_submenu);
  for (const auto& language : speech::DICTATION_LANGUAGES) {
    const std::string code(language.code);
    tray->dictation_items.emplace_back(
        code, &dictation.add_check("lang:" + code, std::string(language.label), code == saved));
  }

  tray->dictation = &menu.add_item("dictation", text(TrayText::dictation));
  tray->quit = &menu.add_item("quit", text(TrayText::quit));

  const platform::AppConfig& config = shell.app.config();
  auto icon = platform::TrayIcon::create(
      {kTrayId, config.product_name, config.icon, config.identifier}, menu);
  // On failure the local TrayState goes away with its menu, and nothing has been published.
  if (!icon) return base::failure(icon.error());
  tray->icon = std::move(*icon);

  // Published last, so no other thread can find a TrayState whose item pointers are still null. A
  // slot that is already filled turns into an error.
  if (!shell.tray.set(std::move(tray))) return base::failure("the tray was built twice");
  return base::success();
}

std::string ui_language(const Application& shell) {
  std::shared_ptr<TrayState> tray = shell.tray.get();
  return tray ? tray->ui_language.get() : std::string();
}

void apply_ui_language(Application& shell, std::string_view code) {
  std::shared_ptr<TrayState> tray = shell.tray.get();
  if (!tray) return;
  // Normalising before the comparison makes an unknown code equal to automatic, so sending one
  // while automatic is in force counts as no change.
  const std::string normalised = find_ui_language(code) ? std::string(code) : std::string();
  // Comparing and storing happen in one guarded step, so when two threads bring the same new code
  // only one of them goes on to repaint.
  const bool changed = tray->ui_language.update([&](std::string& stored) {
    if (stored == normalised) return false;
    stored = normalised;
    return true;
  });
  if (!changed) return;

  // Shown in the language stored when this runs on the main thread, not in `normalised`: a change
  // stored later on another thread may have been shown there already, and must stay.
  on_main(shell, [](TrayState& t) {
    const std::string code = t.ui_language.get();
    check_exactly(t.ui_items, code);
    auto text = [&](TrayText key) { return std::string(tray_text(code, key)); };
    t.open->set_text(text(TrayText::open));
    t.dictation->set_text(text(TrayText::dictation));
    t.quit->set_text(text(TrayText::quit));
    t.dictation_submenu->set_text(text(TrayText::dictation_language));
    t.ui_submenu->set_text(text(TrayText::interface_language));
    t.ui_items.front().second->set_text(text(TrayText::auto_language));
  });
  // The task line and the queue switch depend on the queue view as well as the language, so they
  // are repainted separately.
  refresh_tray(shell);
}

void refresh_tray(Application& shell) {
  on_main(shell, [](TrayState& t) {
    const std::string code = t.ui_language.get();
    // The lock is held only here, on the main thread, which never waits for a task meanwhile.
    t.queue_view.update([&](const QueueView& view) {
      // Without a known state there is nothing to pause or resume, so the switch is disabled and
      // keeps its last label.
      if (!view.paused) {
        t.tasks->set_text(std::string(tray_text(code, TrayText::dashboard_down)));
        t.queue->set_enabled(false);
        return;
      }
      // The label names the action, not the state: with 3 active tasks and `paused` false, the
      // line counts 3 and the switch offers to pause.
      t.tasks->set_text(task_count_text(code, view.active));
      t.queue->set_text(std::string(
          tray_text(code, *view.paused ? TrayText::resume_queue : TrayText::pause_queue)));
      t.queue->set_enabled(true);
    });
  });
}

void mark_dictation_language(Application& shell) {
  // Read again from the state directory on the calling thread, so the mark follows what was really
  // saved; only the item changes move to the main thread.
  const std::string saved = saved_dictation_language();
  on_main(shell, [&](TrayState& t) { check_exactly(t.dictation_items, saved); });
}

void mark_ui_language(Application& shell) {
  on_main(shell, [](TrayState& t) { check_exactly(t.ui_items, t.ui_language.get()); });
}

// The closure outlives this call, so it takes its own copy of the text and a share of the tray's
// ownership.
void set_tray_tooltip(Application& shell, const std::string& text) {
  std::shared_ptr<TrayState> tray = shell.tray.get();
  if (!tray || !tray->icon) return;
  // Not waited for: the supervisor sets it, and the main thread may be waiting for the
  // supervisor (a restart's teardown).
  shell.app.dispatch([tray, text] { tray->icon->set_tooltip(text); });
}

QueueView queue_view(const Application& shell) {
  std::shared_ptr<TrayState> tray = shell.tray.get();
  return tray ? tray->queue_view.get() : QueueView{};
}

void store_queue_view(Application& shell, QueueView view) {
  if (std::shared_ptr<TrayState> tray = shell.tray.get()) tray->queue_view.set(view);
}

// Depends on the start-up context, not on the tray, and is rebuilt on each call so that a caller
// does not keep an old token.
std::optional<DashboardApi> dashboard_api(const Application& shell) {
  std::shared_ptr<const prepare::ShellContext> ctx = context(shell);
  if (!ctx) return std::nullopt;
  return DashboardApi{prepare::internal_token(*ctx), ctx->web_port};
}

}  // namespace bm::shell
