#include "shell/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/thread_name.hpp"
#include "prepare/paths.hpp"
#include "shell/commands.hpp"
#include "shell/config.hpp"
#include "shell/exit.hpp"
#include "shell/link_policy.hpp"
#include "shell/startup.hpp"

namespace bm::shell {

namespace {

constexpr std::size_t kConfigStack = 8 * 1024 * 1024;

// The configuration is a large record; building it gets a stack of its own.
platform::AppConfig build_config() {
  struct Job {
    std::optional<platform::AppConfig> config;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConfigStack);
  pthread_t thread;
  const int created = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        platform::name_this_thread("bm-config");
        auto* j = static_cast<Job*>(data);
        try {
          j->config = app_config();
        } catch (const std::exception& error) {
          std::fprintf(stderr, "the generated application configuration failed during creation: %s\n",
                       error.what());
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (created != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::exit(101);
  }
  pthread_join(thread, nullptr);
  if (!job.config) std::exit(101);
  return std::move(*job.config);
}

}  // namespace

base::Status setup(Application& shell) {
  shell.app.runtime().spawn(watch_sigterm(shell));

  const platform::WindowConfig* main_config = nullptr;
  for (const auto& window : shell.app.config().windows)
    if (window.label == kMainWindow) main_config = &window;
  if (!main_config) return base::failure("the configuration has no main window");

  // Found again by its label; no reference is kept.
  auto window = shell.app.create_window(*main_config, link_policy);
  if (!window) return base::failure(window.error());

  // The tray menu and icon, kept in the TrayState.
  if (auto tray = build_tray(shell); !tray) return tray;

  auto resources = shell.app.resource_dir();
  if (!resources) return base::failure(resources.error());
  shell.app.runtime().spawn(startup(shell, choose_runtime_dir(*resources)));
  return base::success();
}

int run() {
  log::open_file(prepare::state_root() / "logs");

  platform::App app;
  Application shell(app);
  // The managed states: SupervisorState and ContextState are members that start empty;
  // DictationState gets the whisper.cpp engine loader.
  shell.dictation = std::make_shared<dictation::DictationState>();

  platform::Hooks hooks;
  hooks.command = [&shell](platform::App&, platform::Invocation& call) {
    return invoke_handler(shell, call);
  };
  hooks.setup = [&shell](platform::App&) { return setup(shell); };
  hooks.window_event = [](platform::App&, platform::Window& window, platform::WindowEvent& event) {
    on_window_event(window, event);
  };
  hooks.run_event = [&shell](platform::App&, platform::RunEvent& event) {
    shell.exit.on_run_event(event);
  };
  hooks.second_instance = [&shell](platform::App&, const std::vector<std::string>&,
                                   const std::string&) { on_second_instance(shell); };

  const int code = app.run(build_config(), std::move(hooks));
  // The exit sequence has already stopped, in order, what must stop. Blocking work may still run
  // (a speech-model download takes minutes, and its retries sleep): joining the pool would hold
  // the exit back for that long. Nothing of it needs a flush (the log writes straight to its
  // file) and tasks still refer to `shell`, so the process ends here, without unwinding.
  std::_Exit(code);
}

}  // namespace bm::shell
