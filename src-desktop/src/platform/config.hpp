#pragma once
// The application's configuration as plain records. Generic: the application fills them in;
// this layer knows nothing of what it hosts beyond these values.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace bm::platform {

// The URI scheme that serves the embedded assets. Local pages live at
// "app://localhost/<path>"; their origin is "app://localhost".
inline constexpr const char* kAppScheme = "app";
inline constexpr const char* kAppOrigin = "app://localhost";

struct WindowConfig {
  std::string label;          // unique; how the window is found again
  std::string url;            // an embedded asset path ("index.html") or an absolute URL
  std::string title;
  int width = 800;
  int height = 600;
  std::optional<int> min_width;   // both set: the window cannot be made smaller
  std::optional<int> min_height;
  bool center = false;
  bool create_at_start = true;    // false: the application's setup creates it (App::create_window)
};

// Which pages of which windows may use which permissions.
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;      // window labels; a window not listed gets nothing
  bool local = false;                    // covers the embedded pages (kAppOrigin)
  std::vector<std::string> remote_urls;  // URL patterns such as "http://127.0.0.1:3200/*"
  std::vector<std::string> permissions;  // permission identifiers (see capability.hpp)
};

// One embedded file, stored Brotli-compressed.
struct Asset {
  std::string path;                          // exact request path with leading "/": "/index.html"
  std::span<const unsigned char> brotli;     // the compressed bytes (static data)
  std::vector<std::string> script_hashes;    // CSP sources of this page ("'sha256-…'"), often none
};

struct Assets {
  std::vector<Asset> files;
  std::vector<std::string> script_hashes;  // added to script-src of every HTML page, before the page's own
};

// A 32x32 (or any size) RGBA image, row by row, 4 bytes per pixel.
struct Icon {
  int width = 0;
  int height = 0;
  std::span<const unsigned char> rgba;
};

struct AppConfig {
  std::string identifier;    // reverse-DNS id; also the single-instance name on the session bus
  std::string product_name;  // titles of notifications and dialogs
  std::string version;
  std::vector<WindowConfig> windows;
  // Content-Security-Policy of the embedded HTML pages, as written ("default-src 'self' app:; …").
  // When served, script-src gets the script hashes and a fresh nonce, style-src a fresh nonce.
  std::string csp;
  std::vector<Capability> capabilities;
  // The application's own permissions: identifier -> the commands it allows
  // ("allow-app-commands" -> {"shell_status", …}). The framework's own permissions are built in.
  std::map<std::string, std::vector<std::string>> permissions;
  Assets assets;
  std::optional<Icon> icon;  // default icon of every window
  // Environment variable that overrides the resource directory (development and tests), e.g.
  // "BRINDLEMOORIX_RESOURCE_DIR". Empty: no override.
  std::string resource_dir_env;
};

}  // namespace bm::platform
