#include "platform/capability.hpp"

#include <gtest/gtest.h>

namespace bm::platform {
namespace {

const std::vector<std::string> kAppCommands = {"shell_status", "retry_boot", "open_logs", "app_version"};

Acl make_acl() {
  Capability dashboard{"dashboard", {"main"}, true, {"http://127.0.0.1:3200/*", "http://localhost:3200/*"},
                       {"allow-app-commands", "core:event:default"}};
  Capability local{"local", {"main"}, true, {},
                   {"allow-app-commands", "core:default", "dialog:message", "process:default", "opener:open"}};
  return Acl({dashboard, local}, {{"allow-app-commands", kAppCommands}});
}

struct Case {
  const char* window;
  const char* url;
  const char* command;
  Verdict verdict;
};

std::string name(Verdict v) {
  return v == Verdict::allowed ? "allowed" : v == Verdict::refused ? "refused" : "not_found";
}

TEST(Acl, DecidesByWindowPageAndCommand) {
  const Acl acl = make_acl();
  const Case cases[] = {
      {"main", "app://localhost/index.html", "shell_status", Verdict::allowed},
      {"main", "app://localhost/", "open_logs", Verdict::allowed},
      {"main", "http://127.0.0.1:3200/", "app_version", Verdict::allowed},
      {"main", "http://localhost:3200/tasks?id=4#top", "shell_status", Verdict::allowed},
      {"main", "HTTP://LocalHost:3200/", "shell_status", Verdict::allowed},
      {"main", "http://127.0.0.1:3200", "shell_status", Verdict::allowed},
      // other ports, hosts and schemes are not the dashboard
      {"main", "http://127.0.0.1:3201/", "shell_status", Verdict::refused},
      {"main", "http://127.0.0.1:32000/", "shell_status", Verdict::refused},
      {"main", "http://127.0.0.1/", "shell_status", Verdict::refused},
      {"main", "https://127.0.0.1:3200/", "shell_status", Verdict::refused},
      {"main", "http://127.0.0.2:3200/", "shell_status", Verdict::refused},
      {"main", "http://localhost:3200@evil.example/", "shell_status", Verdict::refused},
      {"main", "http://evil.example/?http://127.0.0.1:3200/", "shell_status", Verdict::refused},
      {"main", "app://evil/index.html", "shell_status", Verdict::refused},
      {"main", "about:blank", "shell_status", Verdict::refused},
      // the dashboard has events only; the local pages have the rest of the framework too
      {"main", "http://127.0.0.1:3200/", "event.listen", Verdict::allowed},
      {"main", "http://127.0.0.1:3200/", "event.emit", Verdict::allowed},
      {"main", "http://127.0.0.1:3200/", "dialog.message", Verdict::refused},
      {"main", "http://127.0.0.1:3200/", "process.exit", Verdict::refused},
      {"main", "http://127.0.0.1:3200/", "process.restart", Verdict::refused},
      {"main", "http://127.0.0.1:3200/", "opener.open", Verdict::refused},
      {"main", "app://localhost/index.html", "dialog.message", Verdict::allowed},
      {"main", "app://localhost/index.html", "process.exit", Verdict::allowed},
      {"main", "app://localhost/index.html", "opener.open", Verdict::allowed},
      // a window no capability lists gets nothing
      {"second", "app://localhost/index.html", "shell_status", Verdict::refused},
      {"second", "app://localhost/index.html", "event.listen", Verdict::refused},
      // names are exact
      {"main", "app://localhost/index.html", "Shell_Status", Verdict::not_found},
      {"main", "app://localhost/index.html", "shell_status ", Verdict::not_found},
      {"main", "app://localhost/index.html", "no_such_command", Verdict::not_found},
      {"second", "app://localhost/index.html", "no_such_command", Verdict::not_found},
  };
  for (const auto& c : cases)
    EXPECT_EQ(name(acl.check({c.window, c.url}, c.command)), name(c.verdict))
        << c.window << " " << c.url << " " << c.command;
}

TEST(Acl, RunTimeCapabilityCoversItsOriginOnly) {
  Acl acl = make_acl();
  const Caller dashboard{"main", "http://127.0.0.1:8123/"};
  const Caller by_name{"main", "http://localhost:8123/x"};
  EXPECT_EQ(acl.check(dashboard, "app_version"), Verdict::refused);
  EXPECT_EQ(acl.check(by_name, "app_version"), Verdict::refused);

  EXPECT_TRUE(acl.add({"dashboard-port", {"main"}, false, {"http://127.0.0.1:8123/*", "http://localhost:8123/*"},
                       {"core:event:default", "allow-app-commands"}})
                  .ok());
  EXPECT_EQ(acl.check(dashboard, "app_version"), Verdict::allowed);
  EXPECT_EQ(acl.check(by_name, "event.listen"), Verdict::allowed);
  EXPECT_EQ(acl.check(dashboard, "process.exit"), Verdict::refused);
  EXPECT_EQ(acl.check({"main", "http://127.0.0.1:8124/"}, "app_version"), Verdict::refused);
  EXPECT_EQ(acl.check({"second", "http://127.0.0.1:8123/"}, "app_version"), Verdict::refused);
}

TEST(Acl, RefusesBadRunTimeCapabilities) {
  Acl acl = make_acl();
  EXPECT_FALSE(acl.add({"local", {"main"}, false, {}, {"allow-app-commands"}}).ok());
  EXPECT_FALSE(acl.add({"x", {"main"}, false, {"http://127.0.0.1:9/*"}, {"allow-everything"}}).ok());
  EXPECT_FALSE(acl.add({"y", {"main"}, false, {"not a url"}, {"allow-app-commands"}}).ok());
  // a refused capability changes nothing
  EXPECT_EQ(acl.check({"main", "http://127.0.0.1:9/"}, "shell_status"), Verdict::refused);
}

TEST(UrlMatches, PathGlobAndDefaultPorts) {
  EXPECT_TRUE(url_matches("http://127.0.0.1:80/*", "http://127.0.0.1/a"));
  EXPECT_TRUE(url_matches("http://127.0.0.1:3200/api/*", "http://127.0.0.1:3200/api/x/y"));
  EXPECT_FALSE(url_matches("http://127.0.0.1:3200/api/*", "http://127.0.0.1:3200/apx"));
  EXPECT_TRUE(url_matches("http://[::1]:3200/*", "http://[::1]:3200/"));
  EXPECT_FALSE(url_matches("http://127.0.0.1:3200/*", "http://127.0.0.1:99999/"));
}

}  // namespace
}  // namespace bm::platform
