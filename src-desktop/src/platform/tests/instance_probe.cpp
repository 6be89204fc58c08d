// A small program on the framework for the single-instance and restart tests. It writes what
// happens to it into the file named by PROBE_LOG, one line each.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <sstream>
#include <string>

#include "platform/app.hpp"

namespace {

void note(const std::string& line) {
  std::ofstream(std::getenv("PROBE_LOG"), std::ios::app) << line << "\n";
}

int starts_so_far() {
  std::ifstream in(std::getenv("PROBE_LOG"));
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line.starts_with("start ");
  return n;
}

std::string joined(const std::vector<std::string>& args, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < args.size(); ++i) out += (i > from ? " " : "") + args[i];
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> own(argv, argv + argc);
  bm::platform::AppConfig config;
  config.identifier = std::getenv("PROBE_ID");
  config.product_name = "Probe";
  bm::platform::Hooks hooks;
  hooks.setup = [&](bm::platform::App& app) -> base::Status {
    note("start " + std::to_string(::getpid()) + " " + joined(own, 1));
    if (joined(own, 1) == "--restart") {
      if (starts_so_far() == 1)
        app.restart();
      else
        app.exit(5);
    }
    return base::success();
  };
  hooks.second_instance = [](bm::platform::App& app, const std::vector<std::string>& args, const std::string& cwd) {
    note("second " + joined(args, 1) + " | " + cwd);
    if (joined(args, 1) == "--quit") app.exit(7);
  };
  // --slow-exit: an exit request is held back while a teardown of 1.5 s runs on a thread of its
  // own, as the application's exit sequence does; then the exit goes through.
  const bool slow_exit = joined(own, 1) == "--slow-exit";
  std::atomic<bool> exit_allowed{false};
  std::atomic<bool> exit_started{false};
  hooks.run_event = [&](bm::platform::App& app, bm::platform::RunEvent& event) {
    using Kind = bm::platform::RunEvent::Kind;
    if (event.kind == Kind::exit) note("exit " + std::to_string(event.code.value_or(-1)));
    if (event.kind != Kind::exit_requested || !slow_exit || exit_allowed) return;
    event.prevent_exit();
    if (exit_started.exchange(true)) return;
    for (auto* window : app.windows()) window->hide();
    const int code = event.code.value_or(0);
    std::thread([&app, &exit_allowed, code] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      exit_allowed = true;
      app.exit(code);
    }).detach();
  };
  bm::platform::App app;
  return app.run(config, hooks);
}
