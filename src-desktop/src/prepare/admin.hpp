#pragma once
// The console's administration tool: its runner and environment, the internal API token kept
// in its secrets store, and the redaction of URL passwords in texts that reach a log.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "prepare/context.hpp"
#include "prepare/env.hpp"
#include "prepare/process.hpp"
#include "base/result.hpp"

namespace bm::prepare {

struct AdminOutput {
  std::string stdout_text;      // lossy UTF-8
  std::optional<int> code;      // none when a signal ended the tool
  std::string stderr_line;      // last non-blank line of standard error, URLs redacted
};

// Runs runtime/bin/brindlemoorix-admin in the state root with admin_env over the process
// environment; `input` (when given) goes to its standard input only.
base::Result<AdminOutput> run_admin(const ShellContext& context, const std::vector<std::string>& args,
                              const std::optional<std::string>& input, std::uint64_t limit_secs);

// The child environment plus the private cluster's DATABASE_URL when .env names none; the
// files are read again on every call.
EnvMap admin_env(const ShellContext& context);
void apply_env(Command& command, const EnvMap& env);

std::optional<std::string> internal_token(const ShellContext& context);
// Afterwards the token slot holds the token or is empty. Creates one (when `create`) only when
// the store says it has none.
void ensure_internal_token(const ShellContext& context, bool create);

std::string hex_lower(std::span<const unsigned char> bytes);
// Random bytes from the operating system; none when its source fails.
std::optional<std::vector<unsigned char>> random_bytes(std::size_t count);

// Every URL password becomes "[redacted]".
std::string redact_urls(std::string_view text);

}  // namespace bm::prepare
