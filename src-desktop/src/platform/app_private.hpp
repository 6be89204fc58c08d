#pragma once
// What the framework's own parts (windows, the bridge) share with the application object.
// Not for application code.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/app.hpp"
#include "platform/capability.hpp"
#include "platform/runtime.hpp"
#include "platform/scheme.hpp"

typedef struct _GtkApplication GtkApplication;

namespace bm::platform {

struct AppInternals {
  AppConfig config;
  Hooks hooks;
  std::unique_ptr<Acl> acl;
  std::shared_ptr<SchemeSource> scheme;
  std::unique_ptr<Runtime> runtime;

  GtkApplication* gapp = nullptr;
  std::thread::id main_thread;
  bool primary = false;
  bool setup_scheduled = false;
  std::atomic<bool> loop_ended{false};
  // Work queued for this App is dropped once its run is over: the main context outlives the App,
  // and another App may run on it later in the same process.
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
  int exit_code = 0;
  bool restart = false;
  bool quitting = false;
  // An exit has been asked for (held back or not, from any thread, even before the main thread
  // has taken the request up); later starts wait for the end.
  std::atomic<bool> leaving{false};

  std::vector<std::unique_ptr<Window>> windows;  // in creation order

  std::mutex listeners_mutex;
  std::map<ListenerId, std::pair<std::string, Listener>> listeners;
  ListenerId next_listener = 1;

  // Main thread: the exit request path (run-event hook, then the end of the loop).
  void request_exit(App& app, std::optional<int> code);
  // Main thread: delivers an event to the pages of `only` (all windows when empty) and, when
  // `in_process`, to the listeners.
  void deliver_event(const std::string& event, const std::string& payload, const std::string& only,
                     bool in_process);
  // Main thread: a window was destroyed; drop it later (not inside its own signal).
  void window_destroyed(App& app, Window* window);
};

// Queues `fn` for the main loop; any thread, also after the App is gone.
void post_to_main(std::function<void()> fn);

// The bridge's view of a window (main thread).
const std::string& window_secret(Window& window);
bool window_listens(Window& window, const std::string& event);
void window_set_listening(Window& window, const std::string& event, bool listening);

// The bridge's C++ side: one signed call from a window's page. Main thread.
void handle_bridge_call(App& app, Window& window, const std::string& message, Reply reply);

}  // namespace bm::platform
