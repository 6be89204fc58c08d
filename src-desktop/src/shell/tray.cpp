#include "shell/tray.hpp"

namespace bm::shell {

// The tray menu and its TrayState are not built yet: until they are, there is no icon to carry a
// tooltip and no menu whose texts or marks could change.
void apply_ui_language(Application& /*shell*/, std::string_view /*code*/) {}
void set_tray_tooltip(Application& /*shell*/, const std::string& /*text*/) {}
void mark_dictation_language(Application& /*shell*/, const std::string& /*code*/) {}

}  // namespace bm::shell
