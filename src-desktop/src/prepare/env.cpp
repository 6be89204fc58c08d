/*
 * Turns KEY=value text into settings, then derives ports, database URLs and worker variables from
 * them. Reading runs from file bytes through lossy UTF-8 decoding to parse_env, which drops bad
 * lines with a warning instead of failing the whole file. The later helpers work only on the
 * resulting maps and keep no state, so they can be called in any order once a map exists.
 */
#include "prepare/env.hpp"

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "prepare/process.hpp"

namespace bm::prepare {
namespace {

// Plain ASCII ranges, so the locale has no say and bytes of accented letters are refused. A digit
// may also come first: 1A passes as a name.
bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool valid_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!is_name_char(c)) return false;
  }
  return true;
}

// Strips one matching outer pair and handles no escapes. The size check keeps a lone quote
// character as it is; without it, that one character would count as both ends and vanish.
std::string_view unquote(std::string_view value) {
  if (value.size() >= 2 && ((value.front() == '"' && value.back() == '"') ||
                            (value.front() == '\'' && value.back() == '\''))) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

}  // namespace

EnvFile parse_env(std::string_view input) {
  EnvFile file;
  // A byte order mark left in place would become part of the first name, which valid_name would
  // then refuse.
  if (input.rfind("\xEF\xBB\xBF", 0) == 0) input.remove_prefix(3);
  std::size_t number = 0;
  for (auto raw : base::lines(input)) {
    // Counted before blank and comment lines are skipped, so warnings give the line's real
    // position in the file.
    ++number;
    std::string_view line = base::trim_unicode(raw);
    if (line.empty() || line.front() == '#') continue;
    if (line.rfind("export ", 0) == 0) line.remove_prefix(7);
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) {
      file.warnings.push_back(fmt::format("line {} is not KEY=value; ignored", number));
      continue;
    }
    const std::string_view name = base::trim_unicode(line.substr(0, eq));
    if (!valid_name(name)) {
      file.warnings.push_back(fmt::format(
          "line {}: the name before = may use only letters, digits and _; ignored", number));
      continue;
    }
    // Only the first = splits, so a=b=c stores b=c. Trimming comes before unquoting, which lets
    // blanks inside quotes survive. A repeated name keeps its last value.
    file.values[std::string(name)] = std::string(unquote(base::trim_unicode(line.substr(eq + 1))));
  }
  return file;
}

EnvFile read_env_file(const std::filesystem::path& path) {
  const base::files::Read file = base::files::read(path);
  if (file.missing()) return {};
  if (!file.ok()) {
    return {{}, {fmt::format("{} cannot be read ({}); its settings are not applied",
                             path.string(), file.error_text())}};
  }
  bool valid = true;
  const std::string decoded = base::utf8_lossy(file.bytes, &valid);
  EnvFile env = parse_env(decoded);
  // Done before the encoding warning is inserted, since that one already carries the path.
  for (auto& warning : env.warnings) warning = fmt::format("{} {}", path.string(), warning);
  if (!valid) {
    env.warnings.insert(
        env.warnings.begin(),
        fmt::format("{} is not saved as UTF-8; characters outside ASCII may be wrong — save it "
                    "as UTF-8",
                    path.string()));
  }
  return env;
}

EnvMap read_env_map(const std::filesystem::path& path) { return read_env_file(path).values; }

std::optional<EnvMap> read_postgres_env(const std::filesystem::path& path) {
  EnvMap values = read_env_map(path);
  // Only the presence of PGPORT counts, not its value. A missing or unreadable file gives an empty
  // map and so ends here too.
  if (!values.count("PGPORT")) return std::nullopt;
  return values;
}

EnvPort env_port(const EnvMap& values, std::string_view key, std::uint16_t fallback) {
  const auto it = values.find(std::string(key));
  if (it == values.end()) return {fallback, std::nullopt};
  const std::string_view value = base::trim_unicode(it->second);
  if (value.empty()) return {fallback, std::nullopt};
  std::uint64_t port = 0;
  // The 65535 limit makes the narrowing cast lossless; 0 parses but is refused as a port.
  if (base::parse_unsigned(value, 65535, port) && port != 0) {
    return {static_cast<std::uint16_t>(port), std::nullopt};
  }
  return {fallback, fmt::format("{}={} in .env is not a port (1-65535); using {}", key,
                                base::truncate_chars(value, 60), fallback)};
}

Ports resolve_ports(const EnvMap& values) {
  Ports ports;
  const EnvPort web = env_port(values, "WEB_PORT", kDefaultWebPort);
  const EnvPort worker = env_port(values, "WORKER_PORT", kDefaultWorkerPort);
  ports.web_port = web.port;
  ports.worker_port = worker.port;
  if (web.warning) ports.warnings.push_back(*web.warning);
  if (worker.warning) ports.warnings.push_back(*worker.warning);
  if (ports.worker_port == ports.web_port) {
    const std::uint16_t shared = ports.web_port;
    // The worker gives way, never the web port. If both are the worker's default, it takes the web
    // default; any other clash leaves its own default free of the shared number.
    ports.worker_port = shared == kDefaultWorkerPort ? kDefaultWebPort : kDefaultWorkerPort;
    ports.warnings.push_back(fmt::format(
        "WEB_PORT and WORKER_PORT in .env are both {}; the worker uses {}", shared,
        ports.worker_port));
  }
  return ports;
}

std::optional<std::string> child_database_url(const EnvMap& env,
                                              const std::optional<EnvMap>& postgres) {
  const auto own = env.find("DATABASE_URL");
  // An empty DATABASE_URL counts as unset, so the private cluster's URL still applies.
  if (own != env.end() && !own->second.empty()) return std::nullopt;
  if (!postgres) return std::nullopt;
  const auto url = postgres->find("DATABASE_URL");
  if (url != postgres->end() && !url->second.empty()) return url->second;
  return std::nullopt;
}

EnvPairs dictation_worker_env(std::uint16_t stt_port) {
  return {{"DICTATION_ENABLED", "true"},
          {"DICTATION_STT_PROVIDER", "openai"},
          {"DICTATION_STT_URL", fmt::format("http://127.0.0.1:{}/v1", stt_port)}};
}

std::optional<std::string> non_empty(const EnvMap& values, std::string_view key) {
  const auto it = values.find(std::string(key));
  if (it == values.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

// Stricter than non_empty: a quoted blank value passes there but not here. The value is returned
// untrimmed.
std::optional<std::string> non_blank(const EnvMap& values, std::string_view key) {
  const auto it = values.find(std::string(key));
  if (it == values.end() || base::trim_unicode(it->second).empty()) return std::nullopt;
  return it->second;
}

}  // namespace bm::prepare
