#pragma once
// The application object: the GTK main loop on the main thread, single instance over the session
// bus, windows with web views, the script bridge with per-origin capabilities, application-wide
// events, and exit and restart. Knows nothing of what it hosts beyond its AppConfig.
//
//   bm::platform::App app;
//   return app.run(config, hooks);
//
// Threads: hooks run on the main thread. dispatch, dispatch_wait, emit, listen, unlisten, exit,
// restart, add_capability, notify and runtime() may be called from any thread; everything about
// windows only on the main thread (post there with dispatch).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/config.hpp"
#include "platform/invoke.hpp"
#include "base/result.hpp"
#include "platform/window.hpp"

namespace bm::platform {

class Runtime;
struct AppInternals;

// The exit code with which a restart request travels.
inline constexpr int kRestartCode = 2147483647;

struct RunEvent {
  enum class Kind {
    ready,           // the loop runs and setup has returned
    exit_requested,  // exit(code) or restart() (code kRestartCode); may be prevented
    exit,            // the loop is ending; last event
  };
  Kind kind;
  std::optional<int> code;  // exit_requested: the requested code; exit: the final exit code
  void prevent_exit() { prevented = true; }
  bool prevented = false;
};

struct WindowEvent {
  enum class Kind { close_requested };
  Kind kind;
  void prevent_close() { prevented = true; }
  bool prevented = false;
};

struct Hooks {
  // Once, when the main loop is ready. A failure ends the process (logged, exit code 1).
  std::function<base::Status(App&)> setup;
  // A command that passed the capability check. Returns whether it was taken; a call not taken
  // gets the framework's "not found" answer. A taken call is answered through call.reply, at once
  // or later from any thread.
  std::function<bool(App&, Invocation&)> command;
  // Close requested etc.; unprevented, a close destroys the window (the last one ends the app).
  std::function<void(App&, Window&, WindowEvent&)> window_event;
  std::function<void(App&, RunEvent&)> run_event;
  // Another start of the program handed over its arguments (argv[0] included) and directory.
  std::function<void(App&, const std::vector<std::string>& args, const std::string& cwd)>
      second_instance;
};

using ListenerId = std::uint64_t;
using Listener = std::function<void(const std::string& payload_json)>;

class App {
 public:
  App();
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Runs the application to its end on the calling (main) thread and returns the exit code. A
  // second start of the same identifier hands over to the first and returns 0 at once. After a
  // restart request the program is started again in place (re-exec of /proc/self/exe, same argv).
  int run(AppConfig config, Hooks hooks);

  const AppConfig& config() const;

  // The async runtime this application owns (started with the App, stopped after run()).
  Runtime& runtime();

  // Main-thread work from any thread. dispatch_wait waits for it (runs it at once on the main
  // thread); false when the loop has ended and `fn` did not run.
  void dispatch(std::function<void()> fn);
  bool dispatch_wait(std::function<void()> fn);
  // The same, returning what `fn` returns (none when the loop has ended).
  template <class F, class R = std::invoke_result_t<F&>>
  std::optional<R> dispatch_wait_result(F fn) {
    std::optional<R> out;
    if (!dispatch_wait([&] { out.emplace(fn()); })) return std::nullopt;
    return out;
  }

  // Sends an event to every page that listens to it and to in-process listeners (which run on the
  // main thread). `payload_json` is JSON text ("null", "{\"a\":1}"). Any thread.
  void emit(std::string_view event, std::string payload_json);
  ListenerId listen(std::string event, Listener listener);
  void unlisten(ListenerId id);

  // Asks to exit (through the run-event hook; none means 0). Any thread.
  void exit(std::optional<int> code = std::nullopt);
  // Asks to restart: an exit request with kRestartCode; if let through, the program is started
  // again after the loop ends. Any thread.
  void restart();

  // Main thread. Creates a window from its configuration (label must be new).
  base::Result<Window*> create_window(const WindowConfig& config, NewWindowHandler on_new_window = {});
  Window* window(std::string_view label);  // none when no such window
  std::vector<Window*> windows();

  // Adds a capability while running (any thread). Fails when its identifier is taken or it names
  // an unknown permission.
  base::Status add_capability(Capability capability);

  // The folder of the program's resources: the environment variable config().resource_dir_env
  // when set and not empty; else "<executable's folder>/../lib/<identifier>" when it exists; else
  // the executable's folder.
  base::Result<std::filesystem::path> resource_dir() const;

  // A desktop notification titled with the product name. Any thread; the failure is returned.
  base::Status notify(const std::string& body);

  AppInternals& internals() { return *in_; }

 private:
  std::unique_ptr<AppInternals> in_;
};

}  // namespace bm::platform
