#pragma once
// The tray's entry points that the rest of the shell calls.
#include <string_view>

namespace bm::shell {

class Application;

// Switches the tray menu to the interface language `code` (an unknown code means automatic).
void apply_ui_language(Application& shell, std::string_view code);

}  // namespace bm::shell
