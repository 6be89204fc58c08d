#pragma once
// Where a page's navigation or new window goes: the application's own pages and local web
// addresses open inside; outside web addresses and mail and phone links go to the system opener;
// any other scheme opens nowhere. Either way the window stays on its page.
#include <string>
#include <string_view>

namespace bm::shell {

enum class LinkAction {
  allow,         // it loads inside (a new window opens as the framework does by default)
  open_outside,  // not for this window: the system opener shows it (mail, phone and web
                 // addresses only); nothing loads or opens here
  refuse,        // an address that cannot be parsed: nothing opens anywhere
};

// Scheme and host compared in their parsed, lower-case form: only "127.0.0.1", "localhost" and
// "[::1]" are local; "127.0.0.2" and "localhost." are outside.
LinkAction classify_link(std::string_view url);

// The main window's handler of navigations and new windows: true lets it load. Outside addresses
// are handed to the system opener (a failure is ignored) and denied.
bool link_policy(const std::string& url);

}  // namespace bm::shell
