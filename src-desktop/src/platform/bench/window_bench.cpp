// What the framework costs on top of WebKitGTK itself: the same page opened either through an
// App (scheme, CSP, bridge, capabilities) or in a bare GTK window with a bare web view from a
// file. Prints one line: mode, milliseconds from main() to the page's load-finished, and the
// resident and proportional memory of this process and its WebKit processes a second later.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/app.hpp"
#include "platform/csp.hpp"
#include "platform/tests/brotli_util.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// Set while globals are initialized, before main begins, so both modes measure from the same
// point.
const Clock::time_point kStart = Clock::now();

// Shared by both modes; the bare one cuts the nonce attribute out first.
const std::string kHtml =
    "<!doctype html><html><head><title>bench</title><style nonce=\"__STYLE_NONCE__\">body{font:16px sans-serif}"
    "</style></head><body><h1>Starting</h1><ol><li>one</li><li>two</li></ol><script src=\"page.js\"></script>"
    "</body></html>";
const std::string kScript = "document.querySelector('h1').textContent = 'Started';";

// For "VmRSS:   5120 kB" the number parser skips the blanks and stops before the unit, giving
// 5120. A file that cannot be opened, as when a process has just ended, or a missing key counts as
// 0.
long field_kib(const std::filesystem::path& file, const std::string& key) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  return 0;
}

pid_t parent_of(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string line;
  std::getline(in, line);
  // The process name stands in parentheses and may itself contain blanks or parentheses, so the
  // fields are counted from the last one: "42 (a b) S 7" leaves "S 7", and the parent is 7.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string state;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

// This process and its children (the WebKit processes), in KiB.
std::pair<long, long> memory() {
  // Resident memory counts a shared page in full for each process, while proportional memory
  // divides it among its users, so the two sums can differ widely.
  long rss = field_kib("/proc/self/status", "VmRSS:");
  long pss = field_kib("/proc/self/smaps_rollup", "Pss:");
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Names made of digits are processes; of these, only direct children are added.
    if (name.find_first_not_of("0123456789") != std::string::npos || parent_of(name) != ::getpid()) continue;
    rss += field_kib(entry.path() / "status", "VmRSS:");
    pss += field_kib(entry.path() / "smaps_rollup", "Pss:");
  }
  return {rss, pss};
}

void report(const char* mode, double ms) {
  const auto [rss, pss] = memory();
  std::printf("%s %.1f %ld %ld\n", mode, ms, rss, pss);
  std::fflush(stdout);
}

double since_start() { return std::chrono::duration<double, std::milli>(Clock::now() - kStart).count(); }

// Carries the load time from the signal to the timer. It lives on the stack of run_bare, which
// stays in gtk_main until the timer has reported.
struct Bare {
  double loaded_ms = 0;
};

void bare_loaded(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  static_cast<Bare*>(data)->loaded_ms = since_start();
  // The time is already stored, so this second of settling affects the memory figures but not the
  // milliseconds.
  g_timeout_add(1000, [](gpointer d) -> gboolean {
    report("bare", static_cast<Bare*>(d)->loaded_ms);
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, data);
}

int run_bare() {
  const auto dir = std::filesystem::temp_directory_path() / ("window-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string html = kHtml;
  // The attribute is 23 characters long: 7 for nonce=", 15 for the placeholder and 1 for the
  // closing quote.
  html.replace(html.find("nonce=\"__STYLE_NONCE__\""), 23, "");
  // Both streams are temporaries, closed at the end of their statements, so the files are complete
  // before the page loads.
  std::ofstream(dir / "index.html") << html;
  std::ofstream(dir / "page.js") << kScript;
  gtk_init(nullptr, nullptr);
  Bare bare;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 920);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(bare_loaded), &bare);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), ("file://" + (dir / "index.html").string()).c_str());
  gtk_widget_show_all(window);
  gtk_main();
  std::filesystem::remove_all(dir);
  return 0;
}

int run_framework() {
  const std::string html_br = bm::platform::brotli(kHtml);
  const std::string js_br = bm::platform::brotli(kScript);
  bm::platform::AppConfig config;
  config.identifier = "app.bench.window" + std::to_string(::getpid());
  config.product_name = "Bench";
  config.csp = "default-src 'self' app:; script-src 'self'; style-src 'self'";
  config.assets = {{{"/index.html", bm::platform::as_bytes(html_br), {}}, {"/page.js", bm::platform::as_bytes(js_br), {}}},
                   {bm::platform::script_hash(kScript)}};
  config.windows = {{"main", "index.html", "Bench", 1440, 920, 1024, 700, true, true}};
  bm::platform::Hooks hooks;
  hooks.setup = [](bm::platform::App& app) -> base::Status {
    WebKitWebView* view = app.window("main")->web_view();
    static double loaded_ms = 0;
    static bm::platform::App* the_app = &app;
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
      if (event != WEBKIT_LOAD_FINISHED) return;
      loaded_ms = since_start();
      g_timeout_add(1000, [](gpointer) -> gboolean {
        report("framework", loaded_ms);
        the_app->exit(0);
        return G_SOURCE_REMOVE;
      }, nullptr);
    }), nullptr);
    return base::success();
  };
  bm::platform::App app;
  return app.run(config, hooks);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "framework";
  // Any argument other than "bare" selects the framework.
  return mode == "bare" ? run_bare() : run_framework();
}
