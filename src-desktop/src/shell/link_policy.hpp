#pragma once
// What happens when a page in the main window asks for a new window: outside web addresses go
// to the system browser, everything else gets the framework's default handling.
#include <string>
#include <string_view>

namespace bm::shell {

enum class LinkAction {
  allow,         // the framework opens the new window as it does by default
  open_outside,  // the system opener shows the address; no window opens here
  refuse,        // a web address that cannot be parsed: nothing opens anywhere
};

// Scheme and host compared in their parsed, lower-case form: only "127.0.0.1", "localhost" and
// "[::1]" are local; "127.0.0.2" and "localhost." are outside.
LinkAction classify_link(std::string_view url);

// The main window's new-window handler: true allows the window. Outside addresses are handed to
// the system opener (a failure is ignored) and denied.
bool link_policy(const std::string& url);

}  // namespace bm::shell
