#include "shell/tray.hpp"

namespace bm::shell {

// The tray menu and its TrayState are not built yet: until they are, there is no menu whose
// texts could change, and the dashboard's language report is accepted without effect.
void apply_ui_language(Application& /*shell*/, std::string_view /*code*/) {}

}  // namespace bm::shell
