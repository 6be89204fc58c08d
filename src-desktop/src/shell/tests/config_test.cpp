// The configuration as the framework's capability check reads it.
#include "shell/config.hpp"

#include <gtest/gtest.h>

#include "platform/capability.hpp"
#include "shell/assets.hpp"

using namespace bm::shell;
using bm::platform::Acl;
using bm::platform::Caller;
using bm::platform::Verdict;

namespace {

// Builds the check from the grants app_config() really gives, so a changed capability or
// permission shows up in the verdicts below.
Acl acl_of(const bm::platform::AppConfig& config) {
  return Acl(config.capabilities, config.permissions);
}

}  // namespace

TEST(Config, IdentityAndMainWindow) {
  const auto config = app_config();
  EXPECT_EQ(config.identifier, "app.tallowmere.brindlemoorix.desktop");
  EXPECT_EQ(config.product_name, "Brindlemoorix");
  EXPECT_EQ(config.version, "2.0.263");
  // Must stop the test on failure, since windows[0] is read next.
  ASSERT_EQ(config.windows.size(), 1u);
  const auto& main = config.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.title, "Brindlemoorix");
  EXPECT_EQ(std::make_pair(main.width, main.height), std::make_pair(1440, 920));
  EXPECT_EQ(main.min_width, 1024);
  EXPECT_EQ(main.min_height, 700);
  EXPECT_TRUE(main.center);
  // The framework must not open the window by itself; that is left to setup().
  EXPECT_FALSE(main.create_at_start);
  ASSERT_TRUE(config.icon);
  // 32 x 32 pixels with 4 bytes each, the size assets::window_icon() decodes to.
  EXPECT_EQ(config.icon->rgba.size(), 4096u);
  // Directive by directive, in order; the bridge travels as script messages, so it adds no
  // scheme or pseudo-host of its own. Hashes and nonces are added only when a page is served.
  EXPECT_EQ(config.csp,
            "default-src 'self' app:; script-src 'self' 'unsafe-inline'; "
            "style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self'");
  EXPECT_EQ(config.assets.script_hashes,
            std::vector<std::string>{std::string(bm::shell::assets::script_hash())});
  for (const auto& file : config.assets.files)
    EXPECT_TRUE(file.script_hashes.empty()) << file.path << ": the pages add no hash of their own";
}

TEST(Config, PermissionsNameEveryCommand) {
  const auto config = app_config();
  // The permission's name is the command's with "allow-" in front and hyphens for underscores.
  EXPECT_EQ(allow_permission("dictation_select_language"), "allow-dictation-select-language");
  const std::vector<std::string> all = config.permissions.at("allow-app-commands");
  // Stops here on a wrong count, because front() and back() need a list that is not empty.
  ASSERT_EQ(all.size(), 11u);
  EXPECT_EQ(all.front(), "shell_status");
  EXPECT_EQ(all.back(), "ui_language_changed");
  // Besides the combined permission, each command has one of its own that grants it alone. A
  // missing one makes at() throw, which fails the test.
  for (const auto& command : all)
    EXPECT_EQ(config.permissions.at(allow_permission(command)), std::vector<std::string>{command});
}

TEST(Config, WhoMayCallWhat) {
  const auto config = app_config();
  Acl acl = acl_of(config);
  const std::string boot = "app://localhost/index.html";
  struct Case {
    const char* window;
    std::string url;
    const char* command;
    Verdict verdict;
  };
  const Case cases[] = {
      {"main", boot, "shell_status", Verdict::allowed},
      {"main", boot, "open_logs", Verdict::allowed},
      {"main", boot, "event.listen", Verdict::allowed},
      {"main", boot, "dialog.message", Verdict::allowed},
      {"main", boot, "process.restart", Verdict::allowed},
      {"main", boot, "opener.open", Verdict::allowed},
      {"main", boot, "Shell_Status", Verdict::not_found},
      {"main", "http://127.0.0.1:3200/tasks", "app_version", Verdict::allowed},
      {"main", "http://localhost:3200/", "dictation_start", Verdict::allowed},
      {"main", "http://127.0.0.1:3200/", "event.emit", Verdict::allowed},
      {"main", "http://127.0.0.1:3200/", "dialog.message", Verdict::refused},
      {"main", "http://127.0.0.1:3200/", "process.exit", Verdict::refused},
      {"main", "http://127.0.0.1:3200/", "opener.open", Verdict::refused},
      {"main", "http://127.0.0.1:3201/", "app_version", Verdict::refused},
      {"main", "http://127.0.0.1/", "app_version", Verdict::refused},
      {"main", "https://127.0.0.1:3200/", "app_version", Verdict::refused},
      {"main", "http://127.0.0.2:3200/", "app_version", Verdict::refused},
      {"other", boot, "shell_status", Verdict::refused},
      {"other", "http://127.0.0.1:3200/", "app_version", Verdict::refused},
  };
  for (const Case& c : cases)
    EXPECT_EQ(acl.check(Caller{c.window, c.url}, c.command), c.verdict)
        << c.window << " " << c.url << " " << c.command;
}

TEST(Config, TheDashboardsRealPortIsGrantedAtRunTime) {
  const auto config = app_config();
  Acl acl = acl_of(config);
  const Caller dashboard{"main", "http://127.0.0.1:4100/"};
  // Refused at first, as the configuration's own grant covers port 3200 only; the same caller is
  // asked again after the new capability is in.
  EXPECT_EQ(acl.check(dashboard, "shell_status"), Verdict::refused);

  bm::platform::Capability port;
  port.identifier = "dashboard-port";
  port.windows = {"main"};
  port.remote_urls = {"http://127.0.0.1:4100/*", "http://localhost:4100/*"};
  // Only app commands and events, so process.exit stays refused on the new port too.
  port.permissions = {"allow-app-commands", "core:event:default"};
  EXPECT_TRUE(acl.add(port));
  EXPECT_EQ(acl.check(dashboard, "shell_status"), Verdict::allowed);
  EXPECT_EQ(acl.check(dashboard, "process.exit"), Verdict::refused);
  // The grant is for port 4100 alone; its neighbour gains nothing.
  EXPECT_EQ(acl.check(Caller{"main", "http://127.0.0.1:4101/"}, "shell_status"), Verdict::refused);
  EXPECT_FALSE(acl.add(port)) << "the identifier is taken";
}
