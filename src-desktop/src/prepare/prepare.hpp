#pragma once
// The one blocking step before anything of the console starts: puts the runtime and the state
// root in order and decides what the rest of the run uses.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "prepare/context.hpp"
#include "records/status.hpp"

namespace bm::prepare {

inline constexpr std::string_view kShellTarget = "brindlemoorix_desktop_lib";
inline constexpr std::string_view kAppVersion = "2.0.263";

// Stores and emits the early status while older data is moved (owned by the shell).
using PublishEarlyStatus = std::function<void(const records::ShellStatus&)>;

struct PrepareOptions {
  PublishEarlyStatus publish_early_status;
  // Below which the fixed system folders of the PostgreSQL discovery are looked for.
  std::filesystem::path system_root = "/";
};

// Never fails as a whole: problems become log lines, .env warnings and degraded notes.
ShellContext prepare_layout(std::string_view runtime_text, const PrepareOptions& options);

// The PATH of the user's login shell (SHELL, else /bin/sh), within 5 s.
std::optional<std::string> login_shell_path();

// Rewrites npm, npx and corepack in runtime/node/bin as small node launchers when they are
// missing, links, or old copies that require the wrong file.
void repair_node_launchers(const std::filesystem::path& runtime);

// "[Shell] child env: ..." with every secret-looking key's value shown as [redacted].
std::string child_env_line(const EnvMap& child_env);
bool is_secret_key(std::string_view key);

}  // namespace bm::prepare
