/*
 * Looks a setting up in the process environment and falls back to the env file of the
 * ShellContext. A blank or invalid UTF-8 environment value counts as unset, so a blank variable
 * does not hide a value in the file.
 */
#include "dictation/settings.hpp"

#include <cstdlib>

#include "base/text.hpp"
#include "prepare/env.hpp"

namespace bm::dictation {

std::optional<std::string> setting_value(const ContextFn& context, std::string_view key) {
  const std::string name(key);
  if (const char* value = std::getenv(name.c_str()); value != nullptr) {
    const std::string_view text = value;
    if (base::is_valid_utf8(text) && !base::trim_ascii(text).empty()) return std::string(text);
  }
  // Without a context there is no path to the file yet, so only the environment can answer.
  const auto ctx = context ? context() : nullptr;
  if (!ctx) return std::nullopt;
  const prepare::EnvMap values = prepare::read_env_map(ctx->shell_paths.env_file);
  const auto it = values.find(name);
  if (it == values.end() || base::trim_ascii(it->second).empty()) return std::nullopt;
  return it->second;
}

}  // namespace bm::dictation
