#pragma once
// installed.json in the user's data folder: which installs (desktop, native) share the
// program files.
#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace bm::prepare {

inline constexpr std::string_view kInstalledTarget = "brindlemoorix_desktop_lib::installed";

// $XDG_DATA_HOME/brindlemoorix/installed.json, else ~/.local/share/brindlemoorix/installed.json;
// none when the home directory is unknown.
std::optional<std::filesystem::path> installed_json_path();
// The file's object; an empty object when the file does not exist.
base::Result<nlohmann::json> read_installed(const std::filesystem::path& path);
// Whether a native install is recorded (false, with a warning, when the file is unusable).
bool native_install_recorded(const std::filesystem::path& path);
// Records `version` as "desktop", keeping every other member; warns on failure.
void record_desktop_version(const std::filesystem::path& path, std::string_view version);

}  // namespace bm::prepare
