#pragma once
// Test helper: runs a real App in this process and drives it from a thread of its own, the way
// a user's pages would: scripts evaluated in the page's own world, answers awaited.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <webkit2/webkit2.h>

#include "platform/app.hpp"
#include "testing/eventually.hpp"

namespace bm::platform::testing {

// Runs the app; `driver` runs on its own thread once setup has returned; the app exits with 0
// when the driver ends (unless the driver made it exit otherwise). Returns run()'s code.
inline int run_app(AppConfig config, Hooks hooks, std::function<void(App&)> driver) {
  App app;
  std::thread thread;
  auto setup = hooks.setup;
  hooks.setup = [&](App& a) -> base::Status {
    if (setup)
      if (auto set_up = setup(a); !set_up) return set_up;
    thread = std::thread([&] {
      driver(a);
      a.exit(0);
    });
    return base::success();
  };
  const int code = app.run(std::move(config), std::move(hooks));
  if (thread.joinable()) thread.join();
  return code;
}

namespace detail {
inline void on_js_done(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::promise<std::string>> promise(static_cast<std::promise<std::string>*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (!value) {
    promise->set_value(std::string("<js error: ") + (error ? error->message : "?") + ">");
    g_clear_error(&error);
    return;
  }
  char* text = jsc_value_to_string(value);
  promise->set_value(text ? text : "");
  g_free(text);
  g_object_unref(value);
}
}  // namespace detail

// The async function `body` (it may await) run in the page's own world of window `label`; its
// result as text. "<no window>" / "<timeout>" when it cannot be had.
inline std::string js(App& app, const std::string& label, const std::string& body,
                      std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  auto* promise = new std::promise<std::string>();
  auto future = promise->get_future();
  app.dispatch([&app, label, body, promise] {
    Window* window = app.window(label);
    if (!window || !window->web_view()) {
      promise->set_value("<no window>");
      delete promise;
      return;
    }
    webkit_web_view_call_async_javascript_function(window->web_view(), body.c_str(), -1, nullptr, nullptr,
                                                   nullptr, nullptr, detail::on_js_done, promise);
  });
  if (future.wait_for(limit) != std::future_status::ready) return "<timeout>";
  return future.get();
}

// The window shows `url` fully loaded.
inline ::testing::AssertionResult wait_loaded(App& app, const std::string& label, const std::string& url,
                                              std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  return test::eventually(
      [&] {
        return js(app, label, "return document.readyState + ' ' + location.href;", std::chrono::seconds(5)) ==
               "complete " + url;
      },
      limit, label + " showing " + url);
}

// The outcome of `window.__DESKTOP__.core.invoke(cmd, args)` in the page: "ok <JSON>" or
// "err <text>".
inline std::string invoke(App& app, const std::string& label, const std::string& cmd,
                          const std::string& args_json = "{}") {
  return js(app, label,
            "try { const v = await window.__DESKTOP__.core.invoke(" + nlohmann::json(cmd).dump() + ", " +
                args_json + "); return 'ok ' + JSON.stringify(v); } catch (e) { return 'err ' + String(e); }");
}

}  // namespace bm::platform::testing
