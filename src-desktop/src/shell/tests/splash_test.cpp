// The boot page's render rules, checked in a real WebKitGTK web view against the real
// index.html and splash.js, with a fake bridge that the test drives.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "testing/eventually.hpp"

using nlohmann::json;

namespace {

// Installs window.__DESKTOP__ at document start, unless the page is loaded with "?nobridge";
// then the test installs it later through __fake.install().
const char* kFakeBridge = R"JS(
(function () {
  // With `hold` set, status answers wait in `held` until the test gives them.
  var fake = { answer: null, fail: false, hold: false, held: [], calls: [], listeners: {} };
  window.__fake = fake;
  fake.install = function () {
    window.__DESKTOP__ = {
      core: {
        invoke: function (cmd) {
          fake.calls.push(cmd);
          if (cmd === "shell_status" && fake.hold)
            return new Promise(function (resolve) { fake.held.push(resolve); });
          if (cmd === "shell_status")
            return fake.fail ? Promise.reject("no answer") : Promise.resolve(fake.answer);
          return Promise.resolve(null);
        }
      },
      event: {
        listen: function (name, cb) {
          fake.listeners[name] = cb;
          return Promise.resolve(function () {});
        }
      }
    };
  };
  if (location.search !== "?nobridge") fake.install();
})();
)JS";

// What the page shows, as one JSON value.
const char* kSnapshot = R"JS(
JSON.stringify({
  steps: Array.prototype.map.call(document.querySelectorAll("#phases li"),
                                  function (li) { return li.className; }),
  error: document.getElementById("error").className,
  errorShown: getComputedStyle(document.getElementById("error")).display !== "none",
  message: document.getElementById("message").textContent,
  log: document.getElementById("log").textContent,
  detail: document.getElementById("detail").textContent,
  calls: __fake.calls
})
)JS";

// Hosts the page in an offscreen window and drives it from the test's own thread. Page loads,
// timers and script results arrive through the GLib main loop, so nothing in the page moves on
// unless pump_until or pump_for runs that loop. Tests push a status with emit(), or through the
// fake bridge's poll answers, and read the outcome with snapshot().
class SplashPage : public ::testing::Test {
 protected:
  // GTK has to be initialised before the first widget is made; once for the whole suite is enough.
  static void SetUpTestSuite() { gtk_init(nullptr, nullptr); }

  void load(const std::string& query = "") {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Added before the load begins and injected at document start, so window.__fake and, without
    // "?nobridge", the bridge exist before the page's own scripts run.
    webkit_user_content_manager_add_script(
        content, webkit_user_script_new(kFakeBridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                        nullptr));
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
    // The view keeps its own reference to the content manager, so the local one can go.
    g_object_unref(content);
    window_ = gtk_offscreen_window_new();
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
    bool finished = false;
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e,
                                                            gpointer done) {
                       if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(done) = true;
                     }),
                     &finished);
    const std::string uri = std::string("file://") + BM_SPLASH_DIR + "/index.html" + query;
    webkit_web_view_load_uri(view_, uri.c_str());
    ASSERT_TRUE(pump_until([&] { return finished; }, "the page's load"));
  }

  void TearDown() override {
    // A test that made no window has nothing to destroy; otherwise the view goes with the window
    // that contains it.
    if (window_) gtk_widget_destroy(window_);
  }

  // Runs the main loop (the page's work comes through it) until `done` holds.
  template <class Done>
  ::testing::AssertionResult pump_until(Done done, std::string_view what,
                                        std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return bm::test::eventually(
        [&] {
          // Takes the events that are ready without blocking, at most 1000 in one go, so a page
          // that keeps the loop busy cannot keep `done` and the time limit from being checked.
          for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
          }
          return done();
        },
        limit, what);
  }

  // Runs the main loop for `span`, for what the page does by its own clock.
  void pump_for(std::chrono::milliseconds span) {
    // Runs for the full span whatever the page does, which suits checks that something does not
    // happen. The thread sleeps 1 ms when the loop had nothing to do.
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, FALSE) || (g_usleep(1000), true);
  }

  // Runs a script in the page and gives its result as JSON text.
  std::string eval(const std::string& script) {
    struct Outcome {
      bool done = false;
      std::string value;
    } outcome;
    // This call only starts the script. The callback runs from the main loop, so the result
    // arrives while pump_until below is running it.
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), -1, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          auto* out = static_cast<Outcome*>(data);
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          // A script that throws gives no value. Its message is returned as text beginning with
          // "error: ", which fails a comparison, and which makes json::parse throw in snapshot().
          if (value) {
            char* text = jsc_value_to_string(value);
            out->value = text ? text : "";
            g_free(text);
            g_object_unref(value);
          } else {
            out->value = std::string("error: ") + (error ? error->message : "?");
            g_clear_error(&error);
          }
          out->done = true;
        },
        &outcome);
    EXPECT_TRUE(pump_until([&] { return outcome.done; }, "the script's result"));
    return outcome.value;
  }

  // The page turns its state into JSON text itself, so a single string crosses over and all its
  // parts come from the same moment.
  json snapshot() { return json::parse(eval(kSnapshot)); }

  // Delivers a status the way the application's event does.
  json emit(const json& status) {
    // JSON text is also a valid JavaScript literal, so the dumped status can stand in the call as
    // it is. The page must have registered its listener by now, or the call throws. The closing
    // `true` gives the script a plain result.
    eval("__fake.listeners['shell://status']({event: 'shell://status', payload: " +
         status.dump() + "}); true");
    return snapshot();
  }

  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
};

// Builds a record with all the members a test may look at. Phase and message default to JSON null,
// which the page treats differently from a missing log_tail or an unknown phase name only where a
// test says so.
json status(const std::string& state, json phase = nullptr, json message = nullptr,
            json log_tail = json::array()) {
  return {{"state", state},        {"phase", phase},     {"message", message},
          {"restart_count", 0},    {"pids", json::object()},
          {"log_tail", log_tail},  {"degraded", json::array()}};
}

// One class name per step, in page order: db-starting, migrating, worker, web.
const std::vector<std::string> kNone = {"", "", "", ""};
const std::vector<std::string> kAllDone = {"done", "done", "done", "done"};

}  // namespace

TEST_F(SplashPage, RenderRules) {
  // The bridge's poll answer is left null, so the page's own polls bring no status that could draw
  // over the cases.
  load();
  struct Case {
    const char* name;
    json status;
    std::vector<std::string> steps;
    bool error;
    std::string detail;
  };
  // A phase that names a step makes it active and those before it done: worker is the third, which
  // gives done, done, active and an empty last one. Other phases mark no step, and running or
  // attached mark all four. An empty message becomes "Preparing…" when stopped but stays empty
  // when starting, and a failure's message goes to the error box, not to the detail line.
  const Case cases[] = {
      {"default record", status("stopped"), kNone, false, "Preparing…"},
      {"stopped with an empty message", status("stopped", nullptr, ""), kNone, false, "Preparing…"},
      {"preparing with a message", status("starting", "preparing", "Moving your data…"), kNone,
       false, "Moving your data…"},
      {"starting with an empty message", status("starting", "worker", ""),
       {"done", "done", "active", ""}, false, ""},
      {"first step", status("starting", "db-starting"), {"active", "", "", ""}, false, ""},
      {"migrating", status("starting", "migrating"), {"done", "active", "", ""}, false, ""},
      {"web", status("starting", "web", "Almost there"), {"done", "done", "done", "active"}, false,
       "Almost there"},
      {"restarting", status("starting", "restarting", "Attempt 2 of 5"), kNone, false,
       "Restarting after a failure… Attempt 2 of 5"},
      {"restarting without a message", status("starting", "restarting"), kNone, false, ""},
      {"waiting", status("starting", "waiting", "Waiting for the other owner"), kNone, false,
       "Waiting for the other owner"},
      {"unknown phase", status("starting", "later"), kNone, false, ""},
      {"running", status("running", "web"), kAllDone, false, ""},
      {"running with a message", status("running", nullptr, "Worker degraded"), kAllDone, false,
       "Worker degraded"},
      {"attached", status("attached", nullptr, "ignored"), kAllDone, false,
       "Opening the running Brindlemoorix…"},
      {"crashed", status("crashed", "worker", "It broke", {"line 1", "line 2"}),
       {"done", "done", "active", ""}, true, ""},
      {"refused", status("refused", "migrating", "Schema too new"), {"done", "active", "", ""},
       true, ""},
  };
  // The cases share one page and run in order, so each one also checks that nothing is left over
  // from the one before, such as the finished steps of "attached" when "crashed" is drawn.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json shown = emit(c.status);
    EXPECT_EQ(shown["steps"].get<std::vector<std::string>>(), c.steps);
    // The computed style is checked as well as the class, because the class alone would not show
    // that the stylesheet really hides or shows the box.
    EXPECT_EQ(shown["errorShown"].get<bool>(), c.error);
    EXPECT_EQ(shown["error"], c.error ? "show" : "");
    EXPECT_EQ(shown["detail"], c.detail);
    // The message element follows the status in each state, even while the error box that goes
    // with it is hidden; null gives an empty text.
    const json& message = c.status["message"];
    EXPECT_EQ(shown["message"], message.is_string() ? message.get<std::string>() : "");
  }
}

TEST_F(SplashPage, ErrorBoxShowsTheLogTailAndHidesAgainOnANewStart) {
  load();
  // The line "b <c>" shows that log lines are inserted as text: read as markup, <c> would become
  // an element and vanish from textContent.
  json shown = emit(status("crashed", nullptr, "Could not start", {"a", "b <c>", "d"}));
  EXPECT_TRUE(shown["errorShown"].get<bool>());
  EXPECT_EQ(shown["message"], "Could not start");
  EXPECT_EQ(shown["log"], "a\nb <c>\nd");

  json later = emit(status("starting", "db-starting", "Again"));
  EXPECT_FALSE(later["errorShown"].get<bool>());
  // The old log is emptied, not merely hidden with its box.
  EXPECT_EQ(later["log"], "");
  EXPECT_EQ(later["detail"], "Again");

  json absent = status("crashed", nullptr, "x");
  absent.erase("log_tail");
  EXPECT_EQ(emit(absent)["log"], "");
}

TEST_F(SplashPage, NullStatusChangesNothing) {
  load();
  // Draws something other than the default first, so that a null taken for a fresh record would
  // show up as cleared steps and "Preparing…".
  emit(status("starting", "migrating", "Step"));
  eval("__fake.listeners['shell://status']({event: 'shell://status', payload: null}); true");
  json shown = snapshot();
  EXPECT_EQ(shown["steps"].get<std::vector<std::string>>(),
            (std::vector<std::string>{"done", "active", "", ""}));
  EXPECT_EQ(shown["detail"], "Step");
}

TEST_F(SplashPage, PollsTheStatusEverySecondAndKeepsTheLastOnFailure) {
  load();
  eval("__fake.answer = " + status("starting", "worker", "From the poll").dump() + "; true");
  // The first poll may have been answered with null before the answer was set; 1300 ms leaves room
  // for the next one, a second later.
  pump_for(std::chrono::milliseconds(1300));
  json shown = snapshot();
  EXPECT_EQ(shown["detail"], "From the poll");
  int polls = 0;
  for (const auto& call : shown["calls"]) polls += call == "shell_status";
  EXPECT_GE(polls, 2) << "polled at once and again after a second";

  eval("__fake.fail = true; true");
  // Longer than one polling period, so at least one poll is rejected before the detail is read
  // again.
  pump_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(snapshot()["detail"], "From the poll");
}

// A poll asked before an event but answered after it carries the older status.
TEST_F(SplashPage, APollAnswerOlderThanTheLatestEventIsNotDrawn) {
  // Loading without the bridge lets `hold` be set before the page can ask anything; otherwise its
  // first poll would be answered at once.
  load("?nobridge");
  eval("__fake.hold = true; __fake.install(); true");
  ASSERT_TRUE(pump_until([&] { return eval("String(__fake.held.length)") == "1"; }, "the first poll"));
  const json failed = status("crashed", "worker", "It could not start.", {"last line"});
  EXPECT_TRUE(emit(failed)["errorShown"]);
  // shift() also removes the resolver from `held`, so a length of 1 further down means another
  // poll is waiting.
  eval("__fake.held.shift()(" + status("stopped").dump() + "); true");
  // The promise's follow-up runs later from the loop. As the right outcome is no change, there is
  // no condition to wait for, so a fixed time is given.
  pump_for(std::chrono::milliseconds(100));
  json shown = snapshot();
  EXPECT_TRUE(shown["errorShown"]) << "the older answer did not hide the failure";
  EXPECT_EQ(shown["message"], "It could not start.");

  // A poll asked after the event is drawn as usual.
  ASSERT_TRUE(pump_until([&] { return eval("String(__fake.held.length)") == "1"; }, "a poll after the event"));
  eval("__fake.held.shift()(" + status("starting", "migrating", "Schema").dump() + "); true");
  EXPECT_TRUE(pump_until([&] { return snapshot()["detail"] == "Schema"; }, "the later poll's answer drawn"));
  shown = snapshot();
  EXPECT_FALSE(shown["errorShown"]);
  EXPECT_EQ(shown["detail"], "Schema");
}

TEST_F(SplashPage, WaitsForTheBridgeThenWires) {
  load("?nobridge");
  // The fake's call list exists even without the bridge, so the snapshot works here and shows that
  // nothing was invoked.
  json shown = snapshot();
  EXPECT_EQ(shown["detail"], "Waiting for the app shell…");
  EXPECT_EQ(shown["steps"].get<std::vector<std::string>>(), kNone);
  EXPECT_TRUE(shown["calls"].empty());

  // The answer is set before the install, in the same script, so the first poll finds it. Nothing
  // tells the page that the bridge has come: it has to notice by itself while the loop runs.
  eval("__fake.answer = " + status("stopped").dump() + "; __fake.install(); true");
  EXPECT_TRUE(pump_until([&] { return snapshot()["detail"] == "Preparing…"; }, "the first status drawn"));
  shown = snapshot();
  EXPECT_EQ(shown["detail"], "Preparing…");
  EXPECT_EQ(eval("typeof __fake.listeners['shell://status']"), "function");
}

TEST_F(SplashPage, ButtonsInvokeTheirCommands) {
  load();
  emit(status("crashed", nullptr, "x"));
  eval("document.getElementById('retry').click(); document.getElementById('logs').click(); true");
  json calls = snapshot()["calls"];
  // Polls run by the clock and may fall between the clicks, so they are left out; the order of the
  // rest is kept.
  std::vector<std::string> others;
  for (const auto& call : calls)
    if (call != "shell_status") others.push_back(call);
  EXPECT_EQ(others, (std::vector<std::string>{"retry_boot", "open_logs"}));
}
