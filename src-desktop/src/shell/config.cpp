#include "shell/config.hpp"

#include <algorithm>
#include <string>

#include "shell/assets.hpp"

namespace bm::shell {

std::string allow_permission(std::string_view command) {
  std::string name = "allow-" + std::string(command);
  std::replace(name.begin(), name.end(), '_', '-');
  return name;
}

std::string content_security_policy() {
  // The bridge travels as script messages, so it needs no scheme or pseudo-host of its own.
  return "default-src 'self' app:; "
         "script-src 'self' 'unsafe-inline'; "
         "style-src 'self' 'unsafe-inline'; "
         "img-src 'self' data:; "
         "connect-src 'self'";
}

namespace {

platform::WindowConfig main_window() {
  platform::WindowConfig w;
  w.label = std::string(kMainWindow);
  w.url = std::string(kBootPage);
  w.title = std::string(kProductName);
  w.width = 1440;
  w.height = 920;
  w.min_width = 1024;
  w.min_height = 700;
  w.center = true;
  w.create_at_start = false;
  return w;
}

std::map<std::string, std::vector<std::string>> command_permissions() {
  std::map<std::string, std::vector<std::string>> permissions;
  std::vector<std::string> all;
  // Each command gets a permission of its own and also joins the group: "open_logs" yields
  // "allow-open-logs" holding just "open_logs", and is appended to `all`.
  for (std::string_view command : kCommands) {
    permissions[allow_permission(command)] = {std::string(command)};
    all.emplace_back(command);
  }
  permissions["allow-app-commands"] = all;
  return permissions;
}

// Both apply to the main window and its embedded pages. Pages served from port 3200 on this
// machine match only the first, so they may call the application's commands and use events, but
// get no dialog, process or opener permission.
std::vector<platform::Capability> capabilities() {
  platform::Capability dashboard;
  dashboard.identifier = "dashboard";
  dashboard.windows = {std::string(kMainWindow)};
  dashboard.local = true;
  dashboard.remote_urls = {"http://127.0.0.1:3200/*", "http://localhost:3200/*"};
  dashboard.permissions = {"allow-app-commands", "core:event:default"};

  platform::Capability local;
  local.identifier = "local";
  local.windows = {std::string(kMainWindow)};
  local.local = true;
  local.permissions = {"allow-app-commands", "core:default", "dialog:message", "process:default",
                       "opener:open"};
  return {dashboard, local};
}

platform::Assets embedded_assets() {
  platform::Assets out;
  for (const assets::Entry& entry : assets::entries())
    out.files.push_back({std::string(entry.path), entry.stored, {}});
  out.script_hashes = {std::string(assets::script_hash())};
  return out;
}

}  // namespace

platform::AppConfig app_config() {
  platform::AppConfig config;
  config.identifier = std::string(kIdentifier);
  config.product_name = std::string(kProductName);
  config.version = std::string(kVersion);
  config.windows = {main_window()};
  config.csp = content_security_policy();
  config.capabilities = capabilities();
  config.permissions = command_permissions();
  config.assets = embedded_assets();
  // The width and height are written by hand and must fit the pixels that `window_icon` returns.
  config.icon = platform::Icon{32, 32, assets::window_icon()};
  config.resource_dir_env = std::string(kResourceDirEnv);
  return config;
}

}  // namespace bm::shell
