#pragma once
// The tray's entry points that the rest of the shell calls.
#include <string>
#include <string_view>

namespace bm::shell {

class Application;

// Switches the tray menu to the interface language `code` (an unknown code means automatic).
void apply_ui_language(Application& shell, std::string_view code);

// Sets the tray icon's tooltip; nothing happens while the application has no tray icon.
void set_tray_tooltip(Application& shell, const std::string& text);

// Moves the check mark of the tray's dictation-language items to `code`.
void mark_dictation_language(Application& shell, const std::string& code);

}  // namespace bm::shell
