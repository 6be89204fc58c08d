#pragma once
// The dictation settings: the process environment first, then the state root's .env (read afresh
// on every call) once start-up has produced the ShellContext.
#include <optional>
#include <string>
#include <string_view>

#include "dictation/app.hpp"

namespace bm::dictation {

// The value as set (untrimmed) when it is valid UTF-8 and not blank; none otherwise.
std::optional<std::string> setting_value(const ContextFn& context, std::string_view key);

}  // namespace bm::dictation
