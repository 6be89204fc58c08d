#include "prepare/installed.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "platform/log.hpp"
#include "prepare/paths.hpp"

namespace bm::prepare {

namespace fs = std::filesystem;

namespace {

bool json_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_blanks(std::string_view text, std::size_t at) {
  while (at < text.size() && json_blank(text[at])) ++at;
  return at;
}

// The end of the string that starts with the quote at `at`.
std::size_t string_end(std::string_view text, std::size_t at) {
  for (++at; at < text.size(); ++at) {
    if (text[at] == '\\') {
      ++at;
    } else if (text[at] == '"') {
      return at + 1;
    }
  }
  return text.size();
}

// The end of the value that starts at `at`: a string, an object or array with everything in
// it, or a number or literal.
std::size_t value_end(std::string_view text, std::size_t at) {
  if (text[at] == '"') return string_end(text, at);
  if (text[at] == '{' || text[at] == '[') {
    int depth = 0;
    while (at < text.size()) {
      const char c = text[at];
      if (c == '"') {
        at = string_end(text, at);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return at + 1;
      ++at;
    }
    return at;
  }
  while (at < text.size() && !json_blank(text[at]) && text[at] != ',' && text[at] != '}' &&
         text[at] != ']') {
    ++at;
  }
  return at;
}

struct RawMember {
  std::string key_text;    // the key as written, quotes included
  std::string value_text;  // the value as written
};

// The members of a JSON object text that the parser has accepted, each in the exact text of
// the file, by decoded key: numbers keep their digits (a big integer, 1e2) and strings their
// escapes. A key written twice keeps its later member, as the parser does.
std::map<std::string, RawMember> raw_members(std::string_view text) {
  std::map<std::string, RawMember> members;
  std::size_t at = skip_blanks(text, 0) + 1;  // past "{"
  while (true) {
    at = skip_blanks(text, at);
    if (at >= text.size() || text[at] != '"') break;
    const std::size_t key_end = string_end(text, at);
    RawMember member{std::string(text.substr(at, key_end - at)), {}};
    at = skip_blanks(text, skip_blanks(text, key_end) + 1);  // past ":"
    const std::size_t end = value_end(text, at);
    member.value_text = std::string(text.substr(at, end - at));
    std::string key = nlohmann::json::parse(member.key_text).get<std::string>();
    members[std::move(key)] = std::move(member);
    at = skip_blanks(text, end) + 1;  // past "," or "}"
  }
  return members;
}

// The file's object with `desktop` set: pretty-printed with two blanks, members in ascending
// key order, every other member in the text the file holds.
std::string with_desktop(std::string_view text, std::string_view version) {
  auto members = raw_members(text);
  members["desktop"] = RawMember{"\"desktop\"", nlohmann::json(std::string(version)).dump()};
  std::string out = "{";
  for (const auto& [key, member] : members) {
    out += out.size() == 1 ? "\n  " : ",\n  ";
    out += member.key_text + ": " + member.value_text;
  }
  return out + "\n}\n";
}

// The body the parser read: the file without its leading byte-order marks.
std::string_view json_body(std::string_view bytes) {
  while (bytes.rfind("\xEF\xBB\xBF", 0) == 0) bytes.remove_prefix(3);
  return bytes;
}

}  // namespace

std::optional<fs::path> installed_json_path() {
  if (const auto xdg = xdg_data_home()) return *xdg / "brindlemoorix" / "installed.json";
  const auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "share" / "brindlemoorix" / "installed.json";
}

namespace {

struct Loaded {
  nlohmann::json object;
  std::string body;  // the text parsed: "{}" for a missing file
  std::optional<mode_t> mode;  // the existing file's
};

base::Result<Loaded> load_installed(const fs::path& path) {
  const base::files::Read file = base::files::read(path);
  if (file.missing()) return Loaded{nlohmann::json::object(), "{}", std::nullopt};
  if (!file.ok()) {
    return base::Failure{fmt::format("cannot read {}: {}", path.string(), file.error_text())};
  }
  if (!base::is_valid_utf8(file.bytes)) {
    return base::Failure{
        fmt::format("cannot read {}: stream did not contain valid UTF-8", path.string())};
  }
  Loaded loaded;
  loaded.body = std::string(json_body(file.bytes));
  try {
    loaded.object = nlohmann::json::parse(loaded.body);
  } catch (const nlohmann::json::exception& e) {
    return base::Failure{fmt::format("{} is not valid JSON: {}", path.string(), e.what())};
  }
  if (!loaded.object.is_object()) {
    return base::Failure{fmt::format("{} is not a JSON object", path.string())};
  }
  if (struct stat st {}; ::stat(path.c_str(), &st) == 0) loaded.mode = st.st_mode & 07777;
  return loaded;
}

}  // namespace

base::Result<nlohmann::json> read_installed(const fs::path& path) {
  auto loaded = load_installed(path);
  if (!loaded) return base::Failure{loaded.error()};
  return std::move(loaded->object);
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
  auto installed = load_installed(path);
  if (!installed) {
    // An unusable file is left as it is: rewriting it would lose what it holds.
    log::warn(kInstalledTarget, "[Shell] Not recording the {} in installed.json: {}", "desktop",
              installed.error());
    return;
  }
  const nlohmann::json& object = installed->object;
  const auto desktop = object.find("desktop");
  if (desktop != object.end() && desktop->is_string() && desktop->get<std::string>() == version) {
    return;
  }
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return;
  // The other members are the user's and the native install's: they keep their text, and the
  // file keeps its mode.
  const std::string body = with_desktop(installed->body, version);
  const fs::path temporary = path.string() + fmt::format(".tmp-{}", ::getpid());
  if (const base::Status written = base::files::replace(path, body, installed->mode, temporary); !written) {
    log::warn(kInstalledTarget, "[Shell] Cannot record the {} in {}: {}", "desktop",
              path.string(), written.error());
  }
}

}  // namespace bm::prepare
