/*
 * Hands addresses and paths to the desktop's default application and returns GIO's error text on
 * failure. open_uri does not apply page_may_open itself, so a caller holding a page's address must
 * check it first.
 */
#include "platform/opener.hpp"

#include <gio/gio.h>

#include <fmt/format.h>

namespace bm::platform {

base::Status open_uri(const std::string& uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return base::success();
  std::string message = error ? error->message : "no application opens it";
  g_clear_error(&error);
  return base::failure(fmt::format("cannot open {}: {}", uri, message));
}

base::Status open_path(const std::filesystem::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  g_object_unref(file);
  GError* error = nullptr;
  const bool ok = g_app_info_launch_default_for_uri(uri, nullptr, &error);
  g_free(uri);
  if (ok) return base::success();
  std::string message = error ? error->message : "no application opens it";
  g_clear_error(&error);
  return base::failure(fmt::format("cannot open {}: {}", path.string(), message));
}

bool page_may_open(std::string_view url) {
  for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"})
    if (url.starts_with(prefix)) return true;
  return false;
}

}  // namespace bm::platform
