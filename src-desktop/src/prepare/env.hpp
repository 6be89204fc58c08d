#pragma once
// Env files (KEY=value lines): the shared .env, release.env and postgres.env; the console's two
// ports; the DATABASE_URL a child gets; the keys that point the worker at local dictation.
// Nothing is cached and nothing is written: every call reads the file again.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bm::prepare {

inline constexpr std::string_view kEnvTarget = "brindlemoorix_desktop_lib::env";

// Keys compare byte for byte and iterate in ascending byte order.
using EnvMap = std::map<std::string, std::string>;
using EnvPairs = std::vector<std::pair<std::string, std::string>>;

struct EnvFile {
  EnvMap values;
  std::vector<std::string> warnings;  // one sentence per problem
};

struct Ports {
  std::uint16_t web_port = 3200;
  std::uint16_t worker_port = 8000;
  std::vector<std::string> warnings;  // web, worker, clash
};

inline constexpr std::uint16_t kDefaultWebPort = 3200;
inline constexpr std::uint16_t kDefaultWorkerPort = 8000;

// Warnings carry line numbers but no file name.
EnvFile parse_env(std::string_view text);
// A missing file is empty and clean; warnings begin with the path.
EnvFile read_env_file(const std::filesystem::path& path);
EnvMap read_env_map(const std::filesystem::path& path);
// The values when they hold PGPORT (any value, even empty); otherwise none.
std::optional<EnvMap> read_postgres_env(const std::filesystem::path& path);

struct EnvPort {
  std::uint16_t port;
  std::optional<std::string> warning;
};
EnvPort env_port(const EnvMap& values, std::string_view key, std::uint16_t fallback);
Ports resolve_ports(const EnvMap& values);

// None when .env names its own DATABASE_URL (children read that themselves); otherwise the
// private cluster's, when postgres.env has one.
std::optional<std::string> child_database_url(const EnvMap& env,
                                              const std::optional<EnvMap>& postgres);

// DICTATION_ENABLED, DICTATION_STT_PROVIDER, DICTATION_STT_URL, in that order.
EnvPairs dictation_worker_env(std::uint16_t stt_port);

// The value of `key` when present and not empty. A quoted blank value counts as set, as the
// user wrote it.
std::optional<std::string> non_empty(const EnvMap& values, std::string_view key);
// The value of `key` when present and not blank after trimming.
std::optional<std::string> non_blank(const EnvMap& values, std::string_view key);

}  // namespace bm::prepare
