// The shell as the program wires it (configuration, capabilities, command handler), with its
// main window opened on a page of the test's choosing. Once the page has loaded, each script
// argument runs in it as the body of an async function; one JSON line per script goes to
// standard output: {"ok": true, "value": ...} or {"ok": false, "error": "..."}. Then it exits.
//
//   shell_probe URL [--window LABEL] [--asset /PATH FILE] [--crash MESSAGE] [--logs-dir DIR] [--dictation]
//               [--retry-unit MS] SCRIPT...
//
// --asset adds a page of the test's own to the embedded assets, served under the same policy.
// --crash stores and emits a crashed status with MESSAGE once the page has loaded, as a failed
// start does. --logs-dir stands for a start-up that succeeded: the shared ShellContext is set,
// with DIR as its logs folder. --dictation gives the shell its dictation state (the whisper.cpp
// engine loader, the default ALSA device), as the program has it. --retry-unit shortens the
// model download's wait between attempts (2 × (n − 1) units before attempt n; 1000 ms otherwise).
#include <brotli/encode.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <list>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/app.hpp"
#include "platform/window.hpp"
#include "shell/application.hpp"
#include "shell/commands.hpp"
#include "shell/config.hpp"
#include "shell/exit.hpp"
#include "shell/link_policy.hpp"

namespace {

struct Probe {
  bm::shell::Application* shell = nullptr;
  std::optional<std::string> crash;
  std::vector<std::string> scripts;
  std::size_t next = 0;
  bool started = false;
  WebKitWebView* view = nullptr;
};

void run_next(Probe& probe);

// What a failed start leaves: a crashed status, stored and emitted.
void publish_crash(Probe& probe) {
  bm::records::ShellStatus status;
  status.state = bm::records::ShellState::crashed;
  status.message = *probe.crash;
  status.log_tail = {"first line", "second line"};
  bm::shell::store_status(probe.shell->supervisor, status);
  bm::shell::emit_status(*probe.shell, status);
}

// Compressed asset bytes; a list, so that the spans handed to the configuration stay valid.
std::list<std::vector<unsigned char>> extra_assets;

std::span<const unsigned char> compress_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  const std::string input = text.str();
  std::size_t size = BrotliEncoderMaxCompressedSize(input.size()) + 16;
  auto& out = extra_assets.emplace_back(size);
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                        input.size(), reinterpret_cast<const uint8_t*>(input.data()), &size,
                        out.data());
  out.resize(size);
  return out;
}

void on_result(GObject* source, GAsyncResult* result, gpointer data) {
  auto& probe = *static_cast<Probe*>(data);
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value) {
    char* text = jsc_value_to_string(value);
    std::printf("%s\n", text ? text : "null");
    g_free(text);
    g_object_unref(value);
  } else {
    std::printf("{\"ok\":false,\"error\":\"probe: %s\"}\n", error ? error->message : "?");
    g_clear_error(&error);
  }
  std::fflush(stdout);
  run_next(probe);
}

void run_next(Probe& probe) {
  if (probe.next == probe.scripts.size()) {
    probe.shell->app.exit(0);
    return;
  }
  const std::string body = "try { const value = await (async () => { " + probe.scripts[probe.next++] +
                           " })(); return JSON.stringify({ok: true, value: value === undefined ? null : value}); }"
                           " catch (e) { return JSON.stringify({ok: false, error: String(e)}); }";
  webkit_web_view_call_async_javascript_function(probe.view, body.c_str(), -1, nullptr, nullptr,
                                                 nullptr, nullptr, on_result, &probe);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: shell_probe URL [--window LABEL] [--asset /PATH FILE] "
                         "[--crash MESSAGE] [--logs-dir DIR] SCRIPT...\n");
    return 2;
  }
  std::string url = argv[1];
  std::string label = std::string(bm::shell::kMainWindow);
  Probe probe;
  std::vector<std::pair<std::string, std::string>> assets;
  std::optional<std::string> logs_dir;
  bool dictation = false;
  std::optional<long> retry_unit;
  for (int i = 2; i < argc; ++i) {
    if (std::string(argv[i]) == "--window" && i + 1 < argc) {
      label = argv[++i];
    } else if (std::string(argv[i]) == "--crash" && i + 1 < argc) {
      probe.crash = argv[++i];
    } else if (std::string(argv[i]) == "--dictation") {
      dictation = true;
    } else if (std::string(argv[i]) == "--retry-unit" && i + 1 < argc) {
      retry_unit = std::strtol(argv[++i], nullptr, 10);
    } else if (std::string(argv[i]) == "--logs-dir" && i + 1 < argc) {
      logs_dir = argv[++i];
    } else if (std::string(argv[i]) == "--asset" && i + 2 < argc) {
      assets.emplace_back(argv[i + 1], argv[i + 2]);
      i += 2;
    } else {
      probe.scripts.emplace_back(argv[i]);
    }
  }

  bm::platform::App app;
  bm::shell::Application shell(app);
  probe.shell = &shell;
  if (dictation) shell.dictation = std::make_shared<bm::dictation::DictationState>();
  if (retry_unit) shell.fetch_timing.retry_unit = std::chrono::milliseconds(*retry_unit);
  if (logs_dir) {
    auto context = std::make_shared<bm::prepare::ShellContext>();
    context->shell_paths.logs_dir = *logs_dir;
    shell.context.context.set(std::move(context));
  }
  bm::platform::AppConfig config = bm::shell::app_config();
  // Its own bus name, so that a probe never hands over to a running program.
  config.identifier += ".probe";
  for (const auto& [path, file] : assets)
    config.assets.files.push_back({path, compress_file(file), {}});

  bm::platform::Hooks hooks;
  hooks.command = [&shell](bm::platform::App&, bm::platform::Invocation& call) {
    return bm::shell::invoke_handler(shell, call);
  };
  hooks.window_event = [](bm::platform::App&, bm::platform::Window& window,
                          bm::platform::WindowEvent& event) {
    bm::shell::on_window_event(window, event);
  };
  hooks.run_event = [&shell](bm::platform::App&, bm::platform::RunEvent& event) {
    shell.exit.on_run_event(event);
  };
  hooks.setup = [&](bm::platform::App& a) -> base::Status {
    bm::platform::WindowConfig window = a.config().windows.front();
    window.label = label;
    window.url = url;
    auto created = a.create_window(window, bm::shell::link_policy);
    if (!created) return base::failure(created.error());
    probe.view = (*created)->web_view();
    g_signal_connect(probe.view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                       auto& p = *static_cast<Probe*>(data);
                       if (event != WEBKIT_LOAD_FINISHED || p.started) return;
                       p.started = true;
                       if (p.crash) publish_crash(p);
                       run_next(p);
                     }),
                     &probe);
    return base::success();
  };
  const int code = app.run(std::move(config), std::move(hooks));
  app.runtime().stop();  // before `shell`, which running tasks refer to
  // Like the program: a task still suspended (a model download's start, say) keeps its frame in
  // the runtime, and destroying it after `shell` would touch the states it points to.
  std::fflush(stdout);
  std::_Exit(code);
}
