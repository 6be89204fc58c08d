#pragma once
// The system opener: the desktop's default application for an address or a folder (GIO).
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace bm::platform {

// Opens any URI ("https://…", "file:///…", "mailto:…"). Any thread.
base::Status open_uri(const std::string& uri);
// Opens a file or folder by its path with the default file manager / application. Any thread.
base::Status open_path(const std::filesystem::path& path);

// The rule for addresses a page asks to open: "mailto:", "tel:", "http://" or "https://" only.
bool page_may_open(std::string_view url);

}  // namespace bm::platform
