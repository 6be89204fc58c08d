#include "shell/link_policy.hpp"

#include <glib.h>

#include "base/text.hpp"
#include "platform/opener.hpp"

namespace bm::shell {

LinkAction classify_link(std::string_view url) {
  const std::string text(url);
  const char* peeked = g_uri_peek_scheme(text.c_str());  // interned, lower case
  const std::string scheme = peeked ? peeked : "";
  // The embedded pages, and the documents WebKit makes itself (a new window's blank page, a
  // page's own data and blob documents), are no address another program could show.
  if (scheme == "app" || scheme == "about" || scheme == "data" || scheme == "blob") return LinkAction::allow;
  if (scheme.empty()) return LinkAction::refuse;
  if (scheme != "http" && scheme != "https") return LinkAction::open_outside;  // mailto:, tel:, file:, …

  GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return LinkAction::refuse;
  const char* raw_host = g_uri_get_host(parsed);
  // GLib gives an IPv6 literal without its brackets.
  const std::string host = raw_host ? base::ascii_lower(raw_host) : "";
  g_uri_unref(parsed);
  if (host.empty() || host == "127.0.0.1" || host == "localhost" || host == "::1")
    return LinkAction::allow;
  return LinkAction::open_outside;
}

bool link_policy(const std::string& url) {
  switch (classify_link(url)) {
    case LinkAction::allow: return true;
    case LinkAction::open_outside:
      // A page's navigation is no click of the user's: only what a page may ask the opener
      // for (mail, phone, the web) leaves the application; any other handler is not started.
      if (platform::page_may_open(url)) (void)platform::open_uri(url);
      return false;
    case LinkAction::refuse: return false;
  }
  return false;
}

}  // namespace bm::shell
