#include "platform/app.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <cstdio>
#include <thread>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/app_private.hpp"
#include "platform/bridge.hpp"
#include "platform/log.hpp"
#include "platform/notify.hpp"
#include "platform/sigterm.hpp"

namespace bm::platform {

namespace {

constexpr std::string_view kTarget = "platform::app";

// What a running instance that is on its way out answers a later start: not the handover, but
// "wait for me to end, then start anew".
constexpr int kLeavingStatus = 75;
// How long a start waits for a leaving instance to release its name: longer than the longest
// teardown (120 s for the supervisor, 5 s for the speech engine).
constexpr std::chrono::seconds kLeavingWait{130};

std::vector<std::string> own_command_line() {
  std::string raw;
  if (std::FILE* file = std::fopen("/proc/self/cmdline", "rb")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) raw.append(buffer, n);
    std::fclose(file);
  }
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < raw.size()) {
    const auto end = raw.find('\0', start);
    args.push_back(raw.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
}

gboolean run_task(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void free_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// A restarted program must not inherit our sockets and files: a listening port kept open by the
// old image would be taken when the new one binds it.
void close_on_exec_all() {
  std::error_code ec;
  std::vector<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::atoi(entry.path().filename().c_str());
    if (fd > 2) fds.push_back(fd);
  }
  for (int fd : fds) {
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

void re_exec(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::fflush(nullptr);
  close_on_exec_all();
  // A program that catches SIGTERM keeps one that comes during the exec for its new image.
  const bool hold = sigterm_fd() >= 0;
  if (hold) hold_sigterm();
  execv("/proc/self/exe", argv.data());
  const int error = errno;
  if (hold) release_sigterm();
  log::error(kTarget, "[App] Cannot restart the program: {}", std::strerror(error));
}

// Whether some process owns `name` on the session bus; none when the bus cannot be asked.
std::optional<bool> name_has_owner(const std::string& name) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return std::nullopt;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name.c_str()),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) return std::nullopt;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

// Waits until the instance that owns `name` has let it go. False when it still holds it at the
// deadline.
bool wait_for_release(const std::string& name, std::chrono::steady_clock::time_point deadline) {
  while (std::chrono::steady_clock::now() < deadline) {
    const auto owned = name_has_owner(name);
    if (!owned) return false;
    if (!*owned) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void run_setup(App& app) {
  auto& in = app.internals();
  for (const auto& config : in.config.windows) {
    if (!config.create_at_start) continue;
    if (auto made = app.create_window(config); !made) log::error(kTarget, "[App] {}", made.error());
  }
  if (in.hooks.setup) {
    if (const auto set_up = in.hooks.setup(app); !set_up) {
      log::error(kTarget, "[App] The application could not be set up: {}", set_up.error());
      in.exit_code = 1;
      in.quitting = true;
      g_application_quit(G_APPLICATION(in.gapp));
      return;
    }
  }
  RunEvent ready{RunEvent::Kind::ready, std::nullopt};
  if (in.hooks.run_event) in.hooks.run_event(app, ready);
}

// WebKit keeps what the pages showed (the dashboard's pages, the login ticket in its address) in
// the application's web data and cache folders, which it would make readable by every account.
// Made private before the first web view; a folder an earlier run left open is closed.
void make_web_folders_private() {
  const char* name = g_get_prgname();
  if (!name || !*name) return;
  for (const char* base : {g_get_user_data_dir(), g_get_user_cache_dir()}) {
    g_mkdir_with_parents(base, 0755);
    gchar* folder = g_build_filename(base, name, nullptr);
    if ((::mkdir(folder, 0700) != 0 && errno != EEXIST) || ::chmod(folder, 0700) != 0)
      log::warn(kTarget, "[App] Cannot make {} private: {}", folder, std::strerror(errno));
    g_free(folder);
  }
}

void on_startup(GApplication* gapp, gpointer data) {
  auto& app = *static_cast<App*>(data);
  auto& in = app.internals();
  in.primary = true;
  // Hidden windows are still the application's: it runs until asked to exit.
  g_application_hold(gapp);
  make_web_folders_private();
  register_app_scheme(webkit_web_context_get_default(), in.scheme);
}

gint on_command_line(GApplication*, GApplicationCommandLine* line, gpointer data) {
  auto& app = *static_cast<App*>(data);
  auto& in = app.internals();
  if (!g_application_command_line_get_is_remote(line)) {
    if (!in.setup_scheduled) {
      in.setup_scheduled = true;
      app.dispatch([&app] { run_setup(app); });
    }
    return 0;
  }
  if (in.leaving) {
    // This instance has hidden its windows and is tearing down: bringing a window back now would
    // only show it vanish again. The new start waits for the end and starts anew.
    log::info(kTarget, "[App] Another start of the program waits for this one to end");
    return kLeavingStatus;
  }
  gint argc = 0;
  gchar** argv = g_application_command_line_get_arguments(line, &argc);
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  const gchar* cwd = g_application_command_line_get_cwd(line);
  const std::string dir = cwd ? cwd : "";
  log::info(kTarget, "[App] Another start of the program handed over");
  if (in.hooks.second_instance) in.hooks.second_instance(app, args, dir);
  return 0;
}

}  // namespace

void AppInternals::request_exit(App& app, std::optional<int> code) {
  if (quitting) return;
  // Held back or not, an exit request puts the application on its way out.
  leaving = true;
  RunEvent event{RunEvent::Kind::exit_requested, code};
  if (hooks.run_event) hooks.run_event(app, event);
  if (event.prevented) return;
  exit_code = code.value_or(0);
  restart = code && *code == kRestartCode;
  quitting = true;
  if (gapp) g_application_quit(G_APPLICATION(gapp));
}

void AppInternals::deliver_event(const std::string& event, const std::string& payload, const std::string& only,
                                 bool in_process) {
  const std::string script = bridge_event_script(event, payload);
  for (const auto& window : windows) {
    if (!only.empty() && window->label() != only) continue;
    if (!window->web_view() || !window_listens(*window, event)) continue;
    webkit_web_view_evaluate_javascript(window->web_view(), script.c_str(), static_cast<gssize>(script.size()),
                                        kBridgeWorld, nullptr, nullptr, nullptr, nullptr);
  }
  if (!in_process) return;
  std::vector<Listener> matching;
  {
    std::lock_guard lock(listeners_mutex);
    for (const auto& [id, entry] : listeners)
      if (entry.first == event) matching.push_back(entry.second);
  }
  for (const auto& listener : matching) listener(payload);
}

void AppInternals::window_destroyed(App& app, Window* window) {
  app.dispatch([&app, window] {
    auto& in = app.internals();
    std::erase_if(in.windows, [window](const auto& w) { return w.get() == window; });
    if (in.windows.empty() && !in.quitting) in.request_exit(app, std::nullopt);
  });
}

App::App() : in_(std::make_unique<AppInternals>()) { in_->runtime = std::make_unique<Runtime>(); }

App::~App() {
  in_->alive->store(false);
  in_->windows.clear();
  in_->runtime.reset();
}

int App::run(AppConfig config, Hooks hooks) {
  auto& in = *in_;
  in.main_thread = std::this_thread::get_id();
  in.acl = std::make_unique<Acl>(config.capabilities, config.permissions);
  in.scheme = std::make_shared<SchemeSource>(SchemeSource{AssetTable(config.assets), config.csp});
  in.config = std::move(config);
  in.hooks = std::move(hooks);

  const char* id = g_application_id_is_valid(in.config.identifier.c_str()) ? in.config.identifier.c_str() : nullptr;
  if (!id) log::warn(kTarget, "[App] {} is no valid application id; running without single instance",
                     in.config.identifier);
  const std::vector<std::string> args = own_command_line();
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // A start that finds the running instance on its way out (it answers so, or it went away in
  // the middle of the handover, which fails the registration or the call) waits until that
  // instance has let its name go, then starts anew: the user's start must not be lost to an exit
  // that was already under way. Only a handover the running instance took (status 0) ends it.
  const auto deadline = std::chrono::steady_clock::now() + kLeavingWait;
  int status = 0;
  for (;;) {
    in.gapp = gtk_application_new(id, G_APPLICATION_HANDLES_COMMAND_LINE);
    g_signal_connect(in.gapp, "startup", G_CALLBACK(on_startup), this);
    g_signal_connect(in.gapp, "command-line", G_CALLBACK(on_command_line), this);
    // Registered here, so that a failed handover is this start's to handle, not GLib's.
    GError* error = nullptr;
    const bool registered = g_application_register(G_APPLICATION(in.gapp), nullptr, &error);
    if (registered) {
      status = g_application_run(G_APPLICATION(in.gapp), static_cast<int>(args.size()), argv.data());
    } else {
      log::info(kTarget, "[App] The running instance went away during the handover: {}", error->message);
      g_error_free(error);
      status = 1;
    }
    if (in.primary) break;
    g_object_unref(in.gapp);
    in.gapp = nullptr;
    if (status == 0) break;
    if (registered) log::info(kTarget, "[App] The running instance is exiting; this start waits for it to end");
    if (!wait_for_release(in.config.identifier, deadline)) {
      log::error(kTarget, "[App] The running instance did not end in time; this start gives up");
      break;
    }
    // A registration that failed with the name already free is tried again, not in a tight loop.
    if (!registered) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  in.loop_ended = true;

  if (!in.primary) {
    in.alive->store(false);
    return status;
  }
  RunEvent last{RunEvent::Kind::exit, in.exit_code};
  if (in.hooks.run_event) in.hooks.run_event(*this, last);
  in.windows.clear();
  in.alive->store(false);
  g_object_unref(in.gapp);
  in.gapp = nullptr;
  if (in.restart) {
    log::info(kTarget, "[App] Restarting");
    re_exec(args);
    return 1;
  }
  return in.exit_code;
}

const AppConfig& App::config() const { return in_->config; }

Runtime& App::runtime() { return *in_->runtime; }

void post_to_main(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new std::function<void()>(std::move(fn)), free_task);
}

void App::dispatch(std::function<void()> fn) {
  post_to_main([alive = in_->alive, fn = std::move(fn)] {
    if (alive->load()) fn();
  });
}

bool App::dispatch_wait(std::function<void()> fn) {
  if (std::this_thread::get_id() == in_->main_thread) {
    fn();
    return true;
  }
  struct Wait {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  auto wait = std::make_shared<Wait>();
  dispatch([wait, fn = std::move(fn)] {
    fn();
    std::lock_guard lock(wait->mutex);
    wait->done = true;
    wait->cv.notify_all();
  });
  std::unique_lock lock(wait->mutex);
  while (!wait->done) {
    if (!wait->cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return wait->done; }) &&
        in_->loop_ended.load())
      return false;
  }
  return true;
}

void App::emit(std::string_view event, std::string payload_json) {
  dispatch([this, event = std::string(event), payload = std::move(payload_json)] {
    in_->deliver_event(event, payload, "", true);
  });
}

ListenerId App::listen(std::string event, Listener listener) {
  std::lock_guard lock(in_->listeners_mutex);
  const ListenerId id = in_->next_listener++;
  in_->listeners.emplace(id, std::make_pair(std::move(event), std::move(listener)));
  return id;
}

void App::unlisten(ListenerId id) {
  std::lock_guard lock(in_->listeners_mutex);
  in_->listeners.erase(id);
}

void App::exit(std::optional<int> code) {
  // Marked at once: a start handed over between this call and the main thread's turn would
  // otherwise be given to an instance that is about to end.
  in_->leaving = true;
  dispatch([this, code] { in_->request_exit(*this, code); });
}

void App::restart() { exit(kRestartCode); }

base::Result<Window*> App::create_window(const WindowConfig& config, NewWindowHandler on_new_window) {
  if (!in_->gapp || !in_->primary) return base::Failure{"the application is not running"};
  if (window(config.label)) return base::Failure{fmt::format("a window labelled {} exists already", config.label)};
  in_->windows.push_back(std::make_unique<Window>(*this, config, std::move(on_new_window)));
  return in_->windows.back().get();
}

Window* App::window(std::string_view label) {
  for (const auto& w : in_->windows)
    if (w->label() == label) return w.get();
  return nullptr;
}

std::vector<Window*> App::windows() {
  std::vector<Window*> out;
  for (const auto& w : in_->windows) out.push_back(w.get());
  return out;
}

base::Status App::add_capability(Capability capability) {
  if (!in_->acl) return base::failure("the application is not running");
  return in_->acl->add(std::move(capability));
}

base::Result<std::filesystem::path> App::resource_dir() const {
  const auto& env = in_->config.resource_dir_env;
  if (!env.empty())
    if (const char* value = std::getenv(env.c_str()); value && *value) return std::filesystem::path(value);
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::Failure{fmt::format("cannot find the program's own file: {}", ec.message())};
  const auto dir = exe.parent_path();
  if (!in_->config.identifier.empty()) {
    const auto installed = dir.parent_path() / "lib" / in_->config.identifier;
    if (std::filesystem::is_directory(installed, ec)) return installed;
  }
  return dir;
}

base::Status App::notify(const std::string& body) {
  return show_notification(in_->config.product_name, in_->config.product_name, body);
}

}  // namespace bm::platform
