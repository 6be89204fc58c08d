// The tray menu in a real application under a private display and session bus: the items at
// set-up, the language switch, the task line and queue switch for each queue view, and the
// check marks that only the application moves.
#include "shell/tray.hpp"

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "platform/runtime.hpp"
#include "shell/application.hpp"
#include "shell/config.hpp"
#include "shell/tray_poll.hpp"
#include "shell/tray_texts.hpp"
#include "testing/eventually.hpp"
#include "testing/raw_peer.hpp"

using namespace bm::shell;
namespace fs = std::filesystem;
namespace platform = bm::platform;

namespace {

struct ItemView {
  std::string text;
  bool enabled;
  bool checked;
};

class Tray : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("bm-tray-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_ / ".brindlemoorix" / "models");
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(home_); }

  void save_dictation_language(const std::string& code) {
    std::ofstream(home_ / ".brindlemoorix" / "models" / "language") << code;
  }

  // Runs the application with its tray; `driver` runs on a thread of its own meanwhile.
  void run(const std::function<void(Application&)>& driver) {
    platform::App app;
    Application shell(app);
    platform::AppConfig config = app_config();
    config.identifier += ".tray-test";
    config.windows.clear();
    std::thread thread;
    platform::Hooks hooks;
    hooks.setup = [&](platform::App&) {
      base::Status built = build_tray(shell);
      if (built) thread = std::thread([&] {
        driver(shell);
        app.exit(0);
      });
      return built;
    };
    EXPECT_EQ(app.run(std::move(config), std::move(hooks)), 0);
    if (thread.joinable()) thread.join();
  }

  static ItemView view(Application& shell, platform::MenuItem* TrayState::*item) {
    return *shell.app.dispatch_wait_result([&] {
      platform::MenuItem* i = (*shell.tray.get()).*item;
      return ItemView{i->text(), i->enabled(), i->checked()};
    });
  }
  static std::vector<std::string> checked(
      Application& shell, std::vector<std::pair<std::string, platform::MenuItem*>> TrayState::*list) {
    return *shell.app.dispatch_wait_result([&] {
      std::vector<std::string> codes;
      for (const auto& [code, item] : (*shell.tray.get()).*list)
        if (item->checked()) codes.push_back(code);
      return codes;
    });
  }

  fs::path home_;
};

TEST_F(Tray, AtSetUpInEnglishWithTheSavedDictationLanguage) {
  save_dictation_language(" JA\n");
  run([](Application& shell) {
    EXPECT_EQ(view(shell, &TrayState::open).text, "Open Brindlemoorix");
    const ItemView tasks = view(shell, &TrayState::tasks);
    EXPECT_EQ(tasks.text, "Starting…");
    EXPECT_FALSE(tasks.enabled);
    const ItemView queue = view(shell, &TrayState::queue);
    EXPECT_EQ(queue.text, "Pause queue");
    EXPECT_FALSE(queue.enabled);
    EXPECT_EQ(view(shell, &TrayState::dictation).text, "On-device dictation for the console…");
    EXPECT_EQ(view(shell, &TrayState::quit).text, "Quit Brindlemoorix");
    EXPECT_EQ(view(shell, &TrayState::ui_submenu).text, "Interface language");
    EXPECT_EQ(view(shell, &TrayState::dictation_submenu).text, "Dictation language");
    EXPECT_EQ(checked(shell, &TrayState::ui_items), std::vector<std::string>{""});
    EXPECT_EQ(checked(shell, &TrayState::dictation_items), std::vector<std::string>{"ja"});
    EXPECT_EQ(ui_language(shell), "");
    EXPECT_FALSE(queue_view(shell).paused);
  });
}

TEST_F(Tray, TheTaskLineAndTheQueueSwitchFollowTheQueueView) {
  struct Case {
    const char* name;
    std::string language;
    QueueView view;
    std::string tasks;
    std::string queue;
    bool enabled;
  };
  const std::vector<Case> cases = {
      {"idle", "", {0, false}, "No tasks running", "Pause queue", true},
      {"paused", "", {1, true}, "1 task running", "Resume queue", true},
      // Unknown: the switch keeps its last text and is disabled; the count is not shown.
      {"unknown", "", {7, std::nullopt}, "Dashboard not answering", "Resume queue", false},
      {"busy", "", {12, false}, "12 tasks running", "Pause queue", true},
      {"german", "de", {3, true}, "3 Aufgaben aktiv", "Warteschlange fortsetzen", true},
      {"german unknown", "de", {3, std::nullopt}, "Dashboard antwortet nicht", "Warteschlange fortsetzen", false},
      {"japanese", "ja", {0, false}, "実行中のタスクはありません", "キューを一時停止", true},
  };
  run([&](Application& shell) {
    for (const auto& c : cases) {
      apply_ui_language(shell, c.language);
      store_queue_view(shell, c.view);
      refresh_tray(shell);
      EXPECT_EQ(view(shell, &TrayState::tasks).text, c.tasks) << c.name;
      EXPECT_FALSE(view(shell, &TrayState::tasks).enabled) << c.name;
      EXPECT_EQ(view(shell, &TrayState::queue).text, c.queue) << c.name;
      EXPECT_EQ(view(shell, &TrayState::queue).enabled, c.enabled) << c.name;
    }
  });
}

TEST_F(Tray, TheInterfaceLanguageChangesTextsAndMarksOnlyWhenItChanges) {
  run([](Application& shell) {
    store_queue_view(shell, {2, false});
    // Unchanged (an unknown code, de in capitals and auto all mean automatic): not even a refresh.
    for (const char* same : {"", "fr", "DE", "auto"}) {
      apply_ui_language(shell, same);
      EXPECT_EQ(view(shell, &TrayState::tasks).text, "Starting…") << same;
    }
    apply_ui_language(shell, "de");
    EXPECT_EQ(ui_language(shell), "de");
    EXPECT_EQ(view(shell, &TrayState::open).text, "Brindlemoorix öffnen");
    EXPECT_EQ(view(shell, &TrayState::dictation).text, "Diktat auf dem Gerät für die Konsole…");
    EXPECT_EQ(view(shell, &TrayState::quit).text, "Brindlemoorix beenden");
    EXPECT_EQ(view(shell, &TrayState::ui_submenu).text, "Oberflächensprache");
    EXPECT_EQ(view(shell, &TrayState::dictation_submenu).text, "Diktiersprache");
    EXPECT_EQ(view(shell, &TrayState::tasks).text, "2 Aufgaben aktiv");
    EXPECT_EQ(checked(shell, &TrayState::ui_items), std::vector<std::string>{"de"});
    const std::string auto_text = *shell.app.dispatch_wait_result(
        [&] { return shell.tray.get()->ui_items.front().second->text(); });
    EXPECT_EQ(auto_text, "Automatisch (Browser)");

    apply_ui_language(shell, "pt-BR");
    EXPECT_EQ(view(shell, &TrayState::quit).text, "Sair do Brindlemoorix");
    EXPECT_EQ(checked(shell, &TrayState::ui_items), std::vector<std::string>{"pt-BR"});
    apply_ui_language(shell, "xx");
    EXPECT_EQ(ui_language(shell), "");
    EXPECT_EQ(view(shell, &TrayState::quit).text, "Quit Brindlemoorix");
    EXPECT_EQ(checked(shell, &TrayState::ui_items), std::vector<std::string>{""});
  });
}

// Poll rounds against a real local dashboard that gives every request the same answer, one that
// holds both the settings and the queue: the interface language and the queue view each leads to.
TEST_F(Tray, APollRoundFollowsTheDashboardsSettingsAndQueue) {
  using bm::test::RawPeer;
  auto ok = [](const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + body;
  };
  struct Case {
    const char* name;
    std::string reply;
    std::string language;  // the tray's language afterwards; each round starts in German
    std::string tasks;
  };
  const std::vector<Case> cases = {
      {"a stored code", ok(R"({"ui_language":"ja","active":0,"paused":false})"), "ja",
       "実行中のタスクはありません"},
      {"a quoted code", ok(R"({"ui_language":"\"pt-BR\"","active":1,"paused":true})"), "pt-BR",
       "1 tarefa em execução"},
      {"only quotes", ok(R"({"ui_language":"\"\"","active":2})"), "", "2 tasks running"},
      {"no member", ok(R"({"active":2})"), "", "2 tasks running"},
      {"null", ok(R"({"ui_language":null,"active":2})"), "", "2 tasks running"},
      {"a number", ok(R"({"ui_language":5,"active":2})"), "", "2 tasks running"},
      {"a code the tray lacks", ok(R"({"ui_language":"fr","active":2})"), "", "2 tasks running"},
      {"de in capitals", ok(R"({"ui_language":"DE","active":2})"), "", "2 tasks running"},
      {"not an object", ok("[]"), "", "Dashboard not answering"},
      // Changes nothing of the language; the queue cannot be read either.
      {"not JSON", ok("de"), "de", "Dashboard antwortet nicht"},
      {"an error status", "HTTP/1.1 500 Internal Server Error\r\n\r\n{\"ui_language\":\"ja\"}", "de",
       "Dashboard antwortet nicht"},
  };
  const std::uint16_t port = RawPeer("").port();  // each case's dashboard listens here in turn
  run([&](Application& shell) {
    auto ctx = std::make_shared<bm::prepare::ShellContext>();
    ctx->web_port = port;
    ctx->internal_api_token.set(std::string("secret-token"));
    ASSERT_TRUE(shell.context.context.set(ctx));
    for (const auto& c : cases) {
      RawPeer dashboard(c.reply, RawPeer::After::close, port);
      apply_ui_language(shell, "de");
      store_queue_view(shell, {9, false});
      asio::co_spawn(shell.app.runtime().executor(), tray_poll_round(shell), asio::use_future).get();
      EXPECT_EQ(ui_language(shell), c.language) << c.name;
      EXPECT_EQ(checked(shell, &TrayState::ui_items), std::vector<std::string>{c.language}) << c.name;
      EXPECT_EQ(view(shell, &TrayState::quit).text, tray_text(c.language, TrayText::quit)) << c.name;
      EXPECT_EQ(view(shell, &TrayState::tasks).text, c.tasks) << c.name;

      const std::vector<std::string> asked = dashboard.requests();
      ASSERT_EQ(asked.size(), 2u) << c.name;
      EXPECT_TRUE(asked[0].starts_with("GET /api/settings HTTP/1.1\r\n")) << asked[0];
      EXPECT_TRUE(asked[1].starts_with("GET /api/queue HTTP/1.1\r\n")) << asked[1];
      for (const auto& request : asked)
        EXPECT_NE(request.find("\r\nX-Internal-Token: secret-token\r\n"), std::string::npos) << request;
    }
  });
}

// The poll stores German on a runtime thread while the main thread is busy; before the German
// texts are shown there, the dashboard's own command switches the tray to Japanese on the main
// thread. The menu must end in the language stored last, Japanese, as must the restored marks.
TEST_F(Tray, ALanguageStoredOnAnotherThreadDoesNotOverwriteALaterOne) {
  run([](Application& shell) {
    std::promise<void> main_busy;
    shell.app.dispatch([&] {
      main_busy.set_value();
      // Until the other thread has stored its language (and so queued its change behind this).
      EXPECT_TRUE(bm::test::eventually([&] { return ui_language(shell) == "de"; }, std::chrono::seconds(10),
                                       "the language the other thread stores"));
      apply_ui_language(shell, "ja");
    });
    main_busy.get_future().wait();
    std::thread poll([&] { apply_ui_language(shell, "de"); });
    poll.join();

    EXPECT_EQ(ui_language(shell), "ja");
    EXPECT_EQ(view(shell, &TrayState::quit).text, "Brindlemoorix を終了");
    EXPECT_EQ(view(shell, &TrayState::ui_submenu).text, "表示言語");
    EXPECT_EQ(checked(shell, &TrayState::ui_items), std::vector<std::string>{"ja"});

    // A refused push puts the marks back to the stored language, whatever they show meanwhile.
    shell.app.dispatch_wait([&] {
      for (const auto& [code, item] : shell.tray.get()->ui_items) item->set_checked(code == "es");
    });
    std::thread([&] { mark_ui_language(shell); }).join();
    EXPECT_EQ(checked(shell, &TrayState::ui_items), std::vector<std::string>{"ja"});
  });
}

// GTK flips a check item's mark when it is chosen; the tray's marks move only where the
// application moves them (here: nothing, since no dashboard is known to take the choice).
TEST_F(Tray, ChoosingACheckItemLeavesTheMarksToTheApplication) {
  run([this](Application& shell) {
    shell.app.dispatch_wait([&] {
      for (const auto& [code, item] : shell.tray.get()->ui_items)
        if (code == "es" || code.empty()) gtk_menu_item_activate(GTK_MENU_ITEM(item->widget()));
    });
    EXPECT_EQ(checked(shell, &TrayState::ui_items), std::vector<std::string>{""});

    // A dictation language is saved first, and the mark follows the saved file.
    shell.app.dispatch_wait([&] {
      for (const auto& [code, item] : shell.tray.get()->dictation_items)
        if (code == "fr") gtk_menu_item_activate(GTK_MENU_ITEM(item->widget()));
    });
    EXPECT_EQ(checked(shell, &TrayState::dictation_items), std::vector<std::string>{"fr"});
    std::ifstream saved(home_ / ".brindlemoorix" / "models" / "language");
    std::string code;
    saved >> code;
    EXPECT_EQ(code, "fr");

    save_dictation_language("");
    mark_dictation_language(shell);
    EXPECT_EQ(checked(shell, &TrayState::dictation_items), std::vector<std::string>{"auto"});
  });
}

}  // namespace
