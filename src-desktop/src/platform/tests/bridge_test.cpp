// The script bridge in real windows: real pages in WebKit, the real scheme and CSP, real calls.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "platform/app.hpp"
#include "platform/csp.hpp"
#include "platform/tests/brotli_util.hpp"
#include "platform/tests/gui_harness.hpp"
#include "testing/http_page.hpp"

namespace bm::platform {
namespace {

using testing::invoke;
using testing::js;
using testing::run_app;
using testing::wait_loaded;
using test::eventually;
using namespace std::chrono_literals;

// Three probes in one page: a style element whose nonce placeholder must be filled in when the
// page is served, an inline script without a nonce, and an external script.
// CspRunsTheAssetScriptButNoInlineScript reads back the trace that each of them leaves.
const std::string kHtml =
    "<!doctype html><html><head><title>t</title>"
    "<style nonce=\"__STYLE_NONCE__\">body { background-color: rgb(1, 2, 3); }</style></head>"
    "<body><p>page</p><script>window.inlineRan = true;</script><script src=\"page.js\"></script></body></html>";
// Both the served `/page.js` and the script hash in the assets are made from this one text, so
// they stay in step when it changes.
const std::string kScript = "window.assetRan = true;";
const std::string kLocal = "app://localhost/index.html";

// A copy of what the command hook was given, so that a test can look at it after the application
// has ended.
struct Seen {
  std::string command, window, url;
  bool local;
};

// One application as the tests see it: two windows, the test's own commands, a local capability
// and one for a dashboard on port 3200 (which nothing serves here).
class Bridge : public ::testing::Test {
 protected:
  // The compressed bodies are declared before `config_`, so they are ready when the constructor
  // fills it in and are destroyed after it.
  Bridge() : html_br_(brotli(kHtml)), js_br_(brotli(kScript)) {
    // The process id keeps test programs that run side by side apart: process 4711 gets
    // `app.tests.bridge4711`. Tests within one process share the identifier.
    config_.identifier = "app.tests.bridge" + std::to_string(::getpid());
    config_.product_name = "Bridge Test";
    config_.version = "1.0.0";
    // The policy names 'unsafe-inline' for scripts, yet the CSP test expects the page's inline
    // script not to run. Browsers ignore that keyword once a directive also holds a hash or a
    // nonce.
    config_.csp = "default-src 'self' app:; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
                  "img-src 'self' data:; connect-src 'self'";
    config_.assets = Assets{{{"/index.html", as_bytes(html_br_), {}}, {"/page.js", as_bytes(js_br_), {}}},
                            {script_hash(kScript)}};
    // Tests count on these numbers and on the order: `windows[0]` is main, opened at 800x600 with
    // a minimum of 400x300. The second window has no minimum.
    config_.windows = {{"main", "index.html", "Main", 800, 600, 400, 300, true, true},
                       {"second", "index.html", "Second", 400, 300, std::nullopt, std::nullopt, false, true}};
    // "ghost" stands here so that a call to it gets past the permission check and reaches the
    // hook. A name absent from this list, such as "ECHO", is answered "not found" without the hook
    // being asked.
    config_.permissions = {{"allow-test", {"echo", "fail", "later", "slow", "ghost"}}};
    // Both capabilities name the main window alone, which is why the second window is refused even
    // on the same local page. Tests add permissions through `capabilities[1]`, so "local" must
    // stay second.
    config_.capabilities = {
        {"dashboard", {"main"}, true, {"http://127.0.0.1:3200/*"}, {"allow-test", "core:event:default"}},
        {"local", {"main"}, true, {}, {"allow-test", "core:default", "process:default"}}};
    // Returning true means that the hook has taken the command and its reply is given now or
    // later. Returning false makes the page see "command ... not found".
    hooks_.command = [this](App&, Invocation& call) {
      {
        // Held just for the record, so that no reply is given under the lock.
        std::lock_guard lock(mutex_);
        seen_.push_back({call.command, call.window, call.url, call.local});
      }
      if (call.command == "echo") {
        // Sends the arguments back as they came; a call made without arguments gets `{}`.
        call.reply.resolve(call.args);
        return true;
      }
      if (call.command == "fail") {
        call.reply.reject("it failed: " + call.args.value("why", std::string("?")));
        return true;
      }
      if (call.command == "later") {
        // The thread outlives this call of the hook, so it takes its own copy of the reply instead
        // of a reference to `call`. It is detached, and a test that uses it has to wait for the
        // answer before its driver ends.
        std::thread([reply = call.reply] {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          reply.resolve("from another thread");
        }).detach();
        return true;
      }
      if (call.command == "slow") {
        // The delay and the number to answer with are read out before the thread starts, for the
        // same reason. The number lets a test match each answer to its call.
        std::thread([reply = call.reply, ms = call.args.value("ms", 0), n = call.args.value("n", -1)] {
          std::this_thread::sleep_for(std::chrono::milliseconds(ms));
          reply.resolve(n);
        }).detach();
        return true;
      }
      return false;  // "ghost": granted, but no handler takes it
    };
  }

  // Returns a copy made under the lock, so the caller can walk through it while the hook may still
  // be adding.
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  // Runs the application with `driver` beside it and returns the exit code. A test must make its
  // changes to `config_` and `hooks_` before this call, or from a hook. The driver reaches windows
  // and GTK through `dispatch` and its waiting forms, which run on the main thread.
  int run(std::function<void(App&)> driver) { return run_app(config_, hooks_, std::move(driver)); }

  std::string html_br_, js_br_;
  AppConfig config_;
  Hooks hooks_;
  // Guards `seen_`: the hook writes it while the application runs, and the test's own thread may
  // read it.
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

// `invoke` gives the outcome as text: "ok " and the JSON of the answer, or "err " and the message.
TEST_F(Bridge, LocalPageInvokesAndGetsAnswersOrErrors) {
  const int code = run([&](App& app) {
    // A failed ASSERT inside the driver leaves the lambda and not the test, so the checks after
    // `run` are still made.
    ASSERT_TRUE(wait_loaded(app, "main", kLocal));
    EXPECT_EQ(invoke(app, "main", "echo", R"({"a": [1, "x"], "b": null})"), R"(ok {"a":[1,"x"],"b":null})");
    EXPECT_EQ(invoke(app, "main", "echo"), "ok {}");
    EXPECT_EQ(invoke(app, "main", "fail", R"({"why": "because"})"), "err it failed: because");
    EXPECT_EQ(invoke(app, "main", "later"), R"(ok "from another thread")");
    EXPECT_EQ(invoke(app, "main", "ghost"), "err command ghost not found");
    EXPECT_EQ(invoke(app, "main", "ECHO"), "err command ECHO not found");
    EXPECT_EQ(invoke(app, "main", "nothing_like_it"), "err command nothing_like_it not found");
  });
  EXPECT_EQ(code, 0);
  const auto calls = seen();
  ASSERT_EQ(calls.size(), 5u);  // echo, echo, fail, later, ghost: never the unknown names
  for (const auto& c : calls) {
    EXPECT_EQ(c.window, "main");
    EXPECT_EQ(c.url, kLocal);
    EXPECT_TRUE(c.local);
  }
  EXPECT_EQ(calls[4].command, "ghost");
}

// Answers that come long after their call, when WebKit has long let go of the JavaScript context
// it handed over with the message (it does after some idle seconds): one, then twenty at once
// answered in another order than they were sent. The process must live on and keep answering.
TEST_F(Bridge, SlowAnswersComeThroughHoweverLateAndMany) {
  // `CALLS` is a placeholder for a list of [n, ms] pairs. Promise.all puts the answers in the
  // order of the calls, whatever order they arrive in, so the expected text can simply count
  // upwards.
  const std::string slow_calls = R"JS(
    const calls = [];
    for (const [n, ms] of CALLS) calls.push(window.__DESKTOP__.core.invoke('slow', {n: n, ms: ms}));
    return JSON.stringify(await Promise.all(calls));
  )JS";
  // Each pair adds "[n,ms]," and the last comma is then turned into the closing bracket: {0,
  // 12000} becomes `[[0,12000]]`. At least one call is needed, since an empty list would have its
  // opening bracket overwritten.
  const auto run_slow = [&](App& app, const std::vector<std::pair<int, int>>& calls) {
    std::string list = "[";
    for (const auto& [n, ms] : calls) list += "[" + std::to_string(n) + "," + std::to_string(ms) + "],";
    list.back() = ']';
    std::string body = slow_calls;
    // Works on a copy of the template, so the placeholder is still there for the next round.
    body.replace(body.find("CALLS"), 5, list);
    // No other call meanwhile: the page and WebKit stay idle for the whole wait.
    return js(app, "main", body, std::chrono::seconds(90));
  };
  run([&](App& app) {
    ASSERT_TRUE(wait_loaded(app, "main", kLocal));
    EXPECT_EQ(run_slow(app, {{0, 12000}}), "[0]");
    std::vector<std::pair<int, int>> twenty;
    // 7 and 20 share no factor, so the twenty delays are all different, 100 ms apart from 12000 to
    // 13900. Call 1 waits 12700 ms and call 3 waits 12100 ms (21 % 20 = 1), so call 3 is answered
    // first.
    for (int n = 0; n < 20; ++n) twenty.emplace_back(n, 12000 + ((n * 7) % 20) * 100);  // answered out of order
    std::string expected = "[";
    for (int n = 0; n < 20; ++n) expected += std::to_string(n) + (n < 19 ? "," : "]");
    EXPECT_EQ(run_slow(app, twenty), expected);
    // An ordinary call after the late ones shows that the bridge still answers; the round below
    // repeats the idle wait once more.
    EXPECT_EQ(invoke(app, "main", "echo", R"({"after": true})"), R"(ok {"after":true})");
    EXPECT_EQ(run_slow(app, {{1, 11000}}), "[1]");
    EXPECT_EQ(invoke(app, "main", "echo"), "ok {}");
  });
}

// What WebKit stores for the pages is this account's alone, also in folders an earlier run made
// readable by everyone.
TEST_F(Bridge, WebDataAndCacheFoldersArePrivate) {
  // GLib names the program after its file, as WebKit names these folders.
  const std::string name = program_invocation_short_name;
  const std::filesystem::path data = std::filesystem::path(g_get_user_data_dir()) / name;
  const std::filesystem::path cache = std::filesystem::path(g_get_user_cache_dir()) / name;
  // The two folders cover two cases: the data folder is gone and has to be created private, while
  // the cache folder already exists as 0755 and has to be narrowed.
  std::filesystem::remove_all(data);
  std::filesystem::create_directories(cache);
  std::filesystem::permissions(cache, std::filesystem::perms(0755));
  run([&](App& app) {
    ASSERT_TRUE(wait_loaded(app, "main", kLocal));
    EXPECT_EQ(invoke(app, "main", "echo"), "ok {}");
    // If GLib used another program name, the checks below would look at folders that WebKit does
    // not use.
    EXPECT_EQ(app.dispatch_wait_result([] { return std::string(g_get_prgname()); }), name);
  });
  for (const auto& folder : {data, cache}) {
    struct stat info {};
    // The mask drops the file type from the mode but keeps the set-id and sticky bits, so exactly
    // 0700 is asked for.
    ASSERT_EQ(::stat(folder.c_str(), &info), 0) << folder;
    EXPECT_EQ(info.st_mode & 07777, 0700u) << folder;
  }
  EXPECT_TRUE(std::filesystem::exists(cache / "WebKitCache")) << "WebKit's own cache is in there";
}

TEST_F(Bridge, CspRunsTheAssetScriptButNoInlineScript) {
  run([&](App& app) {
    ASSERT_TRUE(wait_loaded(app, "main", kLocal));
    // A script that did not run leaves its variable unset, which String() turns into "undefined".
    EXPECT_EQ(js(app, "main", "return String(window.inlineRan) + ' ' + String(window.assetRan);"),
              "undefined true");
    // the style element carries the response's nonce, so it applies
    EXPECT_EQ(js(app, "main", "return getComputedStyle(document.body).backgroundColor;"), "rgb(1, 2, 3)");
    // Left unreplaced, the placeholder `__STYLE_NONCE__` would give 15. The property is read
    // rather than the attribute, because browsers hide the attribute's value from scripts.
    EXPECT_EQ(js(app, "main", "return document.querySelector('style').nonce.length;"), "24");
  });
}

// The page is the same local one as in the main window, so the window's label alone makes the
// difference. `rfind(text, 0) == 0` tests for a prefix and leaves the rest of the message open.
TEST_F(Bridge, SecondWindowGetsNothing) {
  run([&](App& app) {
    ASSERT_TRUE(wait_loaded(app, "second", kLocal));
    EXPECT_EQ(invoke(app, "second", "echo").rfind("err command echo not allowed", 0), 0u);
    EXPECT_EQ(invoke(app, "second", "event.listen", R"({"event": "x"})").rfind("err command event.listen not allowed", 0), 0u);
  });
  // The refusal comes before the hook, so nothing was recorded.
  EXPECT_TRUE(seen().empty());
}

// The configured dashboard capability covers port 3200, so a page from the same host on this
// server's port has no rights until a capability names that port.
TEST_F(Bridge, PageOnAnotherPortIsRefusedUntilGranted) {
  const std::string page = "<!doctype html><html><body>remote</body></html>";
  test::HttpPage server(page);
  run([&](App& app) {
    ASSERT_TRUE(wait_loaded(app, "main", kLocal));
    // The navigation is just queued here; `wait_loaded` below is what waits for the new page.
    app.dispatch([&] { app.window("main")->navigate(server.url()); });
    ASSERT_TRUE(wait_loaded(app, "main", server.url()));
    EXPECT_EQ(invoke(app, "main", "echo"),
              "err command echo not allowed for window main at " + server.url());

    // Added while the page is already showing. The calls below succeed without a reload, and the
    // address read further down confirms that the page stayed where it was.
    EXPECT_TRUE(app.add_capability({"dashboard-port", {"main"}, false,
                                  {"http://127.0.0.1:" + std::to_string(server.port()) + "/*"},
                                  {"allow-test", "core:event:default"}})
                    .ok());
    EXPECT_EQ(invoke(app, "main", "echo", R"({"n": 1})"), R"(ok {"n":1})");
    EXPECT_EQ(invoke(app, "main", "event.listen", R"({"event": "e"})"), "ok null");
    // the dashboard's grant holds no process control
    EXPECT_EQ(invoke(app, "main", "process.exit", R"({"code": 9})").rfind("err command process.exit not allowed", 0), 0u);
    std::string url;
    app.dispatch_wait([&] { url = app.window("main")->url(); });
    EXPECT_EQ(url, server.url());
  });
  const auto calls = seen();
  // The echo refused before the grant and the refused process.exit did not reach the hook, which
  // leaves the one granted echo.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].url, server.url());
  EXPECT_FALSE(calls[0].local);
}

// The first expression stops at the first missing link and gives "undefined" instead of throwing.
// The assignment to the bridge global sits in a try because it may throw; had it worked, typeof
// would say "number".
TEST_F(Bridge, PagesCannotReachThePrivateHalf) {
  run([&](App& app) {
    ASSERT_TRUE(wait_loaded(app, "main", kLocal));
    // the message handler lives in the isolated world only
    EXPECT_EQ(js(app, "main", "return typeof (window.webkit && window.webkit.messageHandlers && "
                              "window.webkit.messageHandlers.desktopBridge);"),
              "undefined");
    // the bridge global cannot be replaced by the page
    EXPECT_EQ(js(app, "main", "try { window.__DESKTOP__ = 1; } catch (e) {} return typeof window.__DESKTOP__;"),
              "object");
  });
}

TEST_F(Bridge, PopupsSharingTheViewCannotInvoke) {
  std::vector<std::string> asked;
  std::mutex asked_mutex;
  run([&](App& app) {
    ASSERT_TRUE(wait_loaded(app, "main", kLocal));
    // WebKit otherwise blocks a window.open that no user gesture caused, and these scripts run
    // without one. The setting belongs to the web view, so it is changed on the main thread.
    app.dispatch_wait([&] {
      webkit_settings_set_javascript_can_open_windows_automatically(
          webkit_web_view_get_settings(app.window("main")->web_view()), TRUE);
    });
    // The popup has the same origin as its opener, so the opener can call through the popup's own
    // bridge object. The loop waits up to 200 x 50 ms, or 10 seconds, for the popup's page and
    // bridge; the distinct return texts tell which step failed.
    const std::string result = js(app, "main", R"JS(
      const w = window.open('index.html#popup', '_blank');
      if (!w) return 'no popup';
      for (let i = 0; i < 200 && !(w.document && w.document.readyState === 'complete' && w.__DESKTOP__); i++)
        await new Promise(r => setTimeout(r, 50));
      if (!w.__DESKTOP__) return 'popup without bridge';
      try { await w.__DESKTOP__.core.invoke('echo', {}); return 'answered'; }
      catch (e) { return 'refused: ' + String(e); }
    )JS");
    // the popup shares the view's handler but not its secret
    EXPECT_EQ(result, "refused: the call does not come from the window's current page");
    // the main page itself still works
    EXPECT_EQ(invoke(app, "main", "echo"), "ok {}");
  });
  // One record, from the main page's echo: the popup's call was turned away before the hook.
  EXPECT_EQ(seen().size(), 1u);
}

TEST_F(Bridge, EventsReachListeningPagesAndListeners) {
  std::vector<std::string> heard;
  std::mutex heard_mutex;
  run([&](App& app) {
    app.listen("page://said", [&](const std::string& payload) {
      std::lock_guard lock(heard_mutex);
      heard.push_back(payload);
    });
    ASSERT_TRUE(wait_loaded(app, "main", kLocal));
    ASSERT_TRUE(wait_loaded(app, "second", kLocal));
    // The script awaits `listen` before it returns, so the page is registered by the time the
    // events are emitted below.
    EXPECT_EQ(js(app, "main", R"JS(
      window.got = [];
      await window.__DESKTOP__.event.listen('app://news', e => window.got.push(e.event + ' ' + JSON.stringify(e.payload)));
      return 'listening';)JS"),
              "listening");
    // No capability names the second window, so listening is refused there as well.
    EXPECT_EQ(js(app, "second", R"JS(
      try { await window.__DESKTOP__.event.listen('app://news', e => {}); return 'listening'; }
      catch (e) { return 'refused'; })JS"),
              "refused");
    // The payload is JSON text. The non-ASCII letter checks that UTF-8 survives the way into the
    // page.
    app.emit("app://news", R"({"n":1,"s":"ä"})");
    app.emit("app://other", "2");
    // Events arrive on their own time, so the page polls for up to 100 x 20 ms. Joining all
    // entries would also show one that should not be there.
    EXPECT_EQ(js(app, "main", R"JS(
      for (let i = 0; i < 100 && window.got.length < 1; i++) await new Promise(r => setTimeout(r, 20));
      return window.got.join('|');)JS"),
              R"(app://news {"n":1,"s":"ä"})");
    EXPECT_EQ(js(app, "main", "await window.__DESKTOP__.event.emit('page://said', {k: 'v'}); return 'sent';"), "sent");
    EXPECT_TRUE(eventually(
        [&] {
          std::lock_guard lock(heard_mutex);
          return !heard.empty();
        },
        5s, "the page's event at the listener"));
  });
  std::lock_guard lock(heard_mutex);
  EXPECT_EQ(heard, std::vector<std::string>{R"({"k":"v"})"});
}

TEST_F(Bridge, ExitRequestsPassTheRunEventHook) {
  std::vector<std::string> events;
  std::optional<int> after_end;
  int prevented = 0;
  // `prevented` goes up for exit requests alone, because the kind is tested first. The first
  // request is held back and the second goes through, which gives "requested 3" twice and then a
  // single "exit 3".
  hooks_.run_event = [&](App&, RunEvent& e) {
    const char* kind = e.kind == RunEvent::Kind::ready ? "ready" : e.kind == RunEvent::Kind::exit ? "exit" : "requested";
    events.push_back(std::string(kind) + (e.code ? " " + std::to_string(*e.code) : ""));
    if (e.kind == RunEvent::Kind::exit_requested && prevented++ == 0) e.prevent_exit();
  };
  const int code = run([&](App& app) {
    ASSERT_TRUE(wait_loaded(app, "main", kLocal));
    EXPECT_EQ(invoke(app, "main", "process.exit", R"({"code": 3})"), "ok null");  // held back once
    // Shows that the main loop still runs jobs after the prevented exit.
    bool main_thread_ran = false;
    EXPECT_TRUE(app.dispatch_wait([&] { main_thread_ran = app.window("main") != nullptr; }));
    EXPECT_TRUE(main_thread_ran);
    EXPECT_EQ(app.dispatch_wait_result([&] { return app.window("main")->label(); }), "main");
    app.exit(3);
    // `dispatch_wait` returns false once the loop no longer takes jobs, which serves here as the
    // sign that it has ended.
    EXPECT_TRUE(eventually([&] { return !app.dispatch_wait([] {}); }, 10s, "the main loop's end"));
    after_end = app.dispatch_wait_result([] { return 1; });
  });
  EXPECT_EQ(code, 3);
  EXPECT_EQ(events, (std::vector<std::string>{"ready", "requested 3", "requested 3", "exit 3"}));
  EXPECT_FALSE(after_end.has_value()) << "nothing runs on the main thread once the loop has ended";
}

// A failed setup gives exit code 1, and the driver is not started.
TEST_F(Bridge, SetupFailureEndsTheRun) {
  hooks_.setup = [](App&) -> base::Status { return base::failure("no main window in the configuration"); };
  EXPECT_EQ(run([](App&) { ADD_FAILURE() << "the driver must not run"; }), 1);
}

}  // namespace
}  // namespace bm::platform

namespace bm::platform {
namespace {

TEST_F(Bridge, NewWindowHandlerDecides) {
  std::vector<std::string> asked;
  // The window has to be made in `setup`, where a new-window handler can be passed along. Created
  // at start as well, it would already hold the label "main".
  config_.windows[0].create_at_start = false;
  hooks_.setup = [&](App& app) -> base::Status {
    auto made = app.create_window(config_.windows[0], [&](const std::string& url) {
      asked.push_back(url);
      // The handler is also asked about the window's own first load, so it must accept `kLocal`
      // for the page to appear at all.
      return url == kLocal || url.find("allow") != std::string::npos;
    });
    if (!made) return base::failure(made.error());
    EXPECT_FALSE(app.create_window(config_.windows[0]).ok());  // labels are unique
    return base::success();
  };
  run([&](App& app) {
    ASSERT_TRUE(wait_loaded(app, "main", kLocal));
    app.dispatch_wait([&] {
      webkit_settings_set_javascript_can_open_windows_automatically(
          webkit_web_view_get_settings(app.window("main")->web_view()), TRUE);
    });
    EXPECT_EQ(js(app, "main", "return String(window.open('https://deny.example/x', '_blank'));"), "null");
    EXPECT_EQ(js(app, "main", "return typeof window.open('index.html?allow', '_blank');"), "object");
    // the allowed popup is a window of its own, and it hides with its window
    auto popups_shown = [&] {
      // Counts the visible top-level windows other than the two configured ones. It runs on the
      // main thread because GTK may be used there alone, and it frees the list but not the
      // widgets, which the list does not own.
      return app.dispatch_wait_result([&] {
        int shown = 0;
        GList* all = gtk_window_list_toplevels();
        for (GList* l = all; l; l = l->next)
          if (GTK_WIDGET(l->data) != GTK_WIDGET(app.window("main")->gtk_window()) &&
              GTK_WIDGET(l->data) != GTK_WIDGET(app.window("second")->gtk_window()) &&
              gtk_widget_get_visible(GTK_WIDGET(l->data)))
            ++shown;
        g_list_free(all);
        return shown;
      });
    };
    EXPECT_TRUE(eventually([&] { return popups_shown() == 1; }, 5s, "the allowed popup shown"));
    EXPECT_EQ(popups_shown(), 1);
    // Hiding the main window must take its popup along, so the count is checked at once, without
    // polling.
    app.dispatch_wait([&] { app.window("main")->hide(); });
    EXPECT_EQ(popups_shown(), 0);
  });
  // asked for the window's own load, the two new windows, and the allowed popup's load
  EXPECT_EQ(asked, (std::vector<std::string>{kLocal, "https://deny.example/x", "app://localhost/index.html?allow",
                                             "app://localhost/index.html?allow"}));
}

TEST_F(Bridge, WindowKeepsItsMinimumSizeAndOpensCentred) {
  run([&](App& app) {
    ASSERT_TRUE(wait_loaded(app, "main", kLocal));
    int x = -1, y = -1, w = 0, h = 0;
    app.dispatch_wait([&] { gtk_window_get_position(app.window("main")->gtk_window(), &x, &y); });
    // Centred on a 1920x1080 screen, the 800x600 window starts at (560, 240). The test needs a
    // display of that size.
    EXPECT_EQ(x, (1920 - 800) / 2);
    EXPECT_EQ(y, (1080 - 600) / 2);
    // Asks for less than the minimum on purpose: the window has to stop at 400x300.
    app.dispatch_wait([&] { gtk_window_resize(app.window("main")->gtk_window(), 100, 100); });
    // The resize takes effect some time after the request, so this polls until the size is no
    // longer 800x600; the exact size is checked afterwards.
    const auto resized = [&] {
      app.dispatch_wait([&] {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(app.window("main")->gtk_window()));
        w = gdk_window_get_width(gdk);
        h = gdk_window_get_height(gdk);
      });
      return w != 800 || h != 600;
    };
    EXPECT_TRUE(eventually(resized, 10s, "the window's resize"));
    EXPECT_EQ(w, 400);
    EXPECT_EQ(h, 300);
  });
}

// The page's message box; the test answers it as a user would.
TEST_F(Bridge, MessageBoxAnswersWithTheChosenButton) {
  // `capabilities[1]` is the local one; dialogs are not among the permissions it starts with.
  config_.capabilities[1].permissions.push_back("dialog:message");
  run([&](App& app) {
    ASSERT_TRUE(wait_loaded(app, "main", kLocal));
    // Response 0 is the index of the first button and comes back as its label, "Quit". Closing the
    // box without a choice comes back as null.
    for (const auto& [response, expected] : std::vector<std::pair<int, std::string>>{{0, "\"Quit\""}, {GTK_RESPONSE_DELETE_EVENT, "null"}}) {
      // The script does not await the answer: the box stays open until the driver responds, so
      // waiting here would block both. The answer goes into `window.answer`, which is cleared
      // first so that the second round cannot read the first one's.
      EXPECT_EQ(js(app, "main", R"JS(
        window.answer = undefined;
        window.__DESKTOP__.core.invoke('dialog.message', {title: 'Quit?', message: 'Really?', buttons: ['Quit', 'Keep running']})
          .then(v => { window.answer = JSON.stringify(v); }, e => { window.answer = 'err ' + e; });
        return 'asked';)JS"),
                "asked");
      bool answered = false;
      // Polled until the box is up. `answered` makes sure that one response is sent per round, and
      // the title picks out this box among the other top-level windows.
      const auto answer_shown_box = [&] {
        app.dispatch_wait([&] {
          GList* all = gtk_window_list_toplevels();
          for (GList* l = all; l; l = l->next)
            if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)) &&
                std::string(gtk_window_get_title(GTK_WINDOW(l->data))) == "Quit?" && !answered) {
              gtk_dialog_response(GTK_DIALOG(l->data), response);
              answered = true;
            }
          g_list_free(all);
        });
        return answered;
      };
      ASSERT_TRUE(eventually(answer_shown_box, 5s, "the message box shown"));
      EXPECT_EQ(js(app, "main", R"JS(
        for (let i = 0; i < 100 && window.answer === undefined; i++) await new Promise(r => setTimeout(r, 20));
        return String(window.answer);)JS"),
                expected);
    }
  });
}

TEST_F(Bridge, PagesOpenOnlyMailPhoneAndWebAddresses) {
  config_.capabilities[1].permissions.push_back("opener:open");
  run([&](App& app) {
    ASSERT_TRUE(wait_loaded(app, "main", kLocal));
    for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "app://localhost/index.html", "HTTP:/x"})
      EXPECT_EQ(invoke(app, "main", "opener.open", nlohmann::json{{"url", url}}.dump()),
                std::string("err opening ") + url + " is not allowed from a page");
    // A missing address is reported as a bad argument, not as an address that is not allowed.
    EXPECT_EQ(invoke(app, "main", "opener.open", "{}").rfind("err invalid argument `url`", 0), 0u);
  });
}

TEST_F(Bridge, NotificationsCarryTheProductNameOrReportTheirFailure) {
  const std::string out = ::testing::TempDir() + "notifications-" + std::to_string(::getpid());
  // Process ids come round again, and a ready file left by an earlier run would end the wait below
  // before the new server is up.
  std::remove(out.c_str());
  std::remove((out + ".ready").c_str());
  run([&](App& app) {
    EXPECT_FALSE(app.notify("nobody listens").ok());  // no notification service yet
    const pid_t server = ::fork();
    // The child goes straight to exec, because after a fork in a program with threads it may make
    // async-signal-safe calls only. 127 ends it if the exec fails.
    if (server == 0) {
      ::execl("/usr/bin/python3", "python3", FAKE_NOTIFICATIONS, out.c_str(), nullptr);
      ::_exit(127);
    }
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(out + ".ready"); }, 5s,
                           "the notification server's start"));
    EXPECT_TRUE(app.notify("Line one\nline two").ok());
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
  });
  // Read after the server has been reaped, so nothing is writing to the file any more. The product
  // name appears both as application name and as summary.
  std::ifstream in(out);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, R"({"app": "Bridge Test", "summary": "Bridge Test", "body": "Line one\nline two"})");
}

}  // namespace
}  // namespace bm::platform

namespace bm::platform {
namespace {

TEST_F(Bridge, CloseRequestsPassTheWindowHook) {
  // The main window turns a close into a hide, while the second has no objection and is destroyed.
  hooks_.window_event = [](App&, Window& window, WindowEvent& event) {
    if (event.kind == WindowEvent::Kind::close_requested && window.label() == "main") {
      event.prevent_close();
      window.hide();
    }
  };
  std::vector<std::string> events;
  hooks_.run_event = [&](App&, RunEvent& e) {
    if (e.kind == RunEvent::Kind::exit_requested) events.push_back("requested");
  };
  run([&](App& app) {
    ASSERT_TRUE(wait_loaded(app, "main", kLocal));
    ASSERT_TRUE(wait_loaded(app, "second", kLocal));
    app.dispatch_wait([&] {
      gtk_window_close(app.window("main")->gtk_window());
      gtk_window_close(app.window("second")->gtk_window());
    });
    // The starting values of `main_visible` and `second_gone` are the opposite of what is
    // expected, so the checks cannot pass before both requests are handled.
    bool main_kept = false, main_visible = true, second_gone = false;
    const auto both_handled = [&] {
      app.dispatch_wait([&] {
        main_kept = app.window("main") != nullptr;
        // `main_kept` is tested first, so a window that is gone is not dereferenced.
        main_visible = main_kept && app.window("main")->visible();
        second_gone = app.window("second") == nullptr;
      });
      return !main_visible && second_gone;
    };
    EXPECT_TRUE(eventually(both_handled, 10s, "both close requests handled"));
    EXPECT_TRUE(main_kept);
    EXPECT_FALSE(main_visible);
    EXPECT_TRUE(second_gone);
    EXPECT_TRUE(events.empty()) << "a window is left, so nothing asks to exit";
    // the hidden window comes back as it was
    app.dispatch_wait([&] {
      app.window("main")->show();
      app.window("main")->unminimize();
      app.window("main")->focus();
      main_visible = app.window("main")->visible();
    });
    EXPECT_TRUE(main_visible);
    EXPECT_EQ(invoke(app, "main", "echo"), "ok {}");
  });
}

TEST_F(Bridge, ResourceDirFollowsTheOverrideElseTheProgramsFolder) {
  // The variable is set while the application already runs, and the two answers below differ, so
  // `resource_dir` looks it up at the time of the call.
  config_.resource_dir_env = "BRIDGE_TEST_RESOURCES";
  run([&](App& app) {
    ::setenv("BRIDGE_TEST_RESOURCES", "/opt/somewhere", 1);
    auto dir = app.resource_dir();
    ASSERT_TRUE(dir.ok());
    EXPECT_EQ(dir.value(), "/opt/somewhere");
    ::setenv("BRIDGE_TEST_RESOURCES", "", 1);  // empty counts as unset
    dir = app.resource_dir();
    ASSERT_TRUE(dir.ok());
    EXPECT_EQ(dir.value(), std::filesystem::read_symlink("/proc/self/exe").parent_path());
  });
}

}  // namespace
}  // namespace bm::platform

namespace bm::platform {
namespace {

// The web content processes this test process started.
std::vector<pid_t> web_processes() {
  // Finds them through /proc: numeric folder names are processes, and each one's `stat` line gives
  // its name and parent. A process that ends in between leaves an empty line and is passed over.
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The name stands in parentheses and may itself hold spaces or parentheses, so the fields are
    // counted from the last closing one.
    const auto close = line.rfind(')');
    // The kernel cuts this name to 15 characters, which drops the final "s".
    if (close == std::string::npos || line.find("(WebKitWebProces") == std::string::npos) continue;
    // Skips the parenthesis and the space after it: from `812 (WebKitWebProces) S 640 ...` it
    // reads state S and parent 640.
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid()) found.push_back(std::stoi(name));
  }
  return found;
}

TEST_F(Bridge, ACrashedPageIsReloadedOnceAndTheBridgeWorksAgain) {
  run([&](App& app) {
    ASSERT_TRUE(wait_loaded(app, "main", kLocal));
    // Lives in the page's memory, so it is gone if the page is really loaded anew.
    EXPECT_EQ(js(app, "main", "window.marker = 1; return 'set';"), "set");
    const auto victims = web_processes();
    ASSERT_FALSE(victims.empty());
    // Kills every web process of this test, since nothing tells which of them holds the main
    // window.
    for (pid_t pid : victims) ::kill(pid, SIGKILL);
    ASSERT_TRUE(wait_loaded(app, "main", kLocal));
    EXPECT_EQ(js(app, "main", "return String(window.marker);"), "undefined");  // a fresh page
    EXPECT_EQ(invoke(app, "main", "echo"), "ok {}");
  });
}

}  // namespace
}  // namespace bm::platform

namespace bm::platform {
namespace {

TEST_F(Bridge, GoingBackGivesThePageItsRightsAgain) {
  test::HttpPage server("<!doctype html><html><body>remote</body></html>");
  run([&](App& app) {
    ASSERT_TRUE(wait_loaded(app, "main", kLocal));
    EXPECT_EQ(js(app, "main", R"JS(
      window.got = [];
      await window.__DESKTOP__.event.listen('app://news', e => window.got.push(e.payload));
      return 'listening';)JS"),
              "listening");
    app.dispatch([&] { app.window("main")->navigate(server.url()); });
    ASSERT_TRUE(wait_loaded(app, "main", server.url()));
    // The rights follow the page that is showing: the remote page gets none, although it uses the
    // same window and view.
    EXPECT_NE(invoke(app, "main", "echo"), "ok {}");
    app.dispatch([&] { webkit_web_view_go_back(app.window("main")->web_view()); });
    ASSERT_TRUE(wait_loaded(app, "main", kLocal));
    EXPECT_EQ(invoke(app, "main", "echo"), "ok {}");
    // restored from the back-forward cache, the page still hears what it listened to
    EXPECT_EQ(js(app, "main", "return Array.isArray(window.got) ? 'restored' : 'reloaded';"), "restored");
    // The listener was registered before the page was left, so hearing this event shows that the
    // registration holds again after the return.
    app.emit("app://news", "7");
    EXPECT_EQ(js(app, "main", R"JS(
      for (let i = 0; i < 100 && window.got.length < 1; i++) await new Promise(r => setTimeout(r, 20));
      return JSON.stringify(window.got);)JS"),
              "[7]");
    // Going forward must take the rights away again, also when the remote page is brought back
    // from history.
    app.dispatch([&] { webkit_web_view_go_forward(app.window("main")->web_view()); });
    ASSERT_TRUE(wait_loaded(app, "main", server.url()));
    EXPECT_NE(invoke(app, "main", "echo"), "ok {}");
  });
  // Echo was also called from the remote page, twice; a record from there would show that a
  // refused call had reached the hook.
  for (const auto& call : seen()) EXPECT_TRUE(call.local) << call.url;
}

}  // namespace
}  // namespace bm::platform
