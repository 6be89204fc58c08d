#include "prepare/installed.hpp"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "platform/log.hpp"
#include "prepare/files.hpp"
#include "prepare/paths.hpp"
#include "prepare/text.hpp"

namespace bm::prepare {

namespace fs = std::filesystem;

std::optional<fs::path> installed_json_path() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
    return fs::path(xdg) / "brindlemoorix" / "installed.json";
  }
  const auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "share" / "brindlemoorix" / "installed.json";
}

Result<nlohmann::json> read_installed(const fs::path& path) {
  const files::Read file = files::read(path);
  if (file.missing()) return nlohmann::json::object();
  if (!file.ok()) {
    return Failure{fmt::format("cannot read {}: {}", path.string(), file.error_text())};
  }
  if (!text::is_valid_utf8(file.bytes)) {
    return Failure{
        fmt::format("cannot read {}: stream did not contain valid UTF-8", path.string())};
  }
  std::string_view body = file.bytes;
  while (body.rfind("\xEF\xBB\xBF", 0) == 0) body.remove_prefix(3);
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return Failure{fmt::format("{} is not valid JSON: {}", path.string(), e.what())};
  }
  if (!value.is_object()) return Failure{fmt::format("{} is not a JSON object", path.string())};
  return value;
}

bool native_install_recorded(const fs::path& path) {
  const auto installed = read_installed(path);
  if (!installed) {
    log::warn(kInstalledTarget,
              "[Shell] {}; cannot tell whether the {} install shares the program files",
              installed.error(), "native");
    return false;
  }
  const nlohmann::json& object = installed.value();
  const auto native = object.find("native");
  return native != object.end() && !native->is_null();
}

void record_desktop_version(const fs::path& path, std::string_view version) {
  auto installed = read_installed(path);
  if (!installed) {
    // An unusable file is left as it is: rewriting it would lose what it holds.
    log::warn(kInstalledTarget, "[Shell] Not recording the {} in installed.json: {}", "desktop",
              installed.error());
    return;
  }
  nlohmann::json& object = installed.value();
  const auto desktop = object.find("desktop");
  if (desktop != object.end() && desktop->is_string() && desktop->get<std::string>() == version) {
    return;
  }
  object["desktop"] = std::string(version);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return;
  // Members come out in ascending key order: nlohmann's object is a sorted map.
  const std::string body =
      object.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  const fs::path temporary = path.string() + fmt::format(".tmp-{}", ::getpid());
  Status written = files::write(temporary, body);
  if (written) {
    fs::rename(temporary, path, ec);
    if (ec) written = failure(text::os_error(ec.value()));
  }
  if (!written) {
    fs::remove(temporary, ec);
    log::warn(kInstalledTarget, "[Shell] Cannot record the {} in {}: {}", "desktop",
              path.string(), written.error());
  }
}

}  // namespace bm::prepare
