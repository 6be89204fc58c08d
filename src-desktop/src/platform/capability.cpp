/*
 * Decides whether a page in a given window may run a command, by combining the permission
 * catalogue with the capabilities granted to windows and URLs. The check first asks whether the
 * catalogue names the command at all, then looks for one capability that fits the window, covers
 * the page's URL and holds a permission listing the command. URLs and URL patterns go through the
 * same parser, so both sides are compared in the same normalised form. The catalogue is fixed at
 * construction, while capabilities can be added later, so one mutex guards both operations.
 */
#include "platform/capability.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "base/text.hpp"

namespace bm::platform {

namespace {

// The parts of a URL that decide its origin, plus the path, in normalised form.
struct UrlParts {
  std::string scheme;
  std::string host;
  // Two URLs of an unlisted scheme that give no port both hold -1 and so compare equal.
  int port = -1;  // -1: the scheme has no default and none was given
  std::string path;
};

int default_port(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return -1;
}

// A small parser for absolute hierarchical URLs ("scheme://[user@]host[:port][/path][?q][#f]").
// Patterns go through it as well, so '*' may appear in their path.
std::optional<UrlParts> parse(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  UrlParts parts;
  parts.scheme = base::ascii_lower(url.substr(0, sep));
  for (char c : parts.scheme)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'))
      return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  const auto auth_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, auth_end);
  // The npos case needs its own branch because substr throws when the start lies past the end.
  std::string_view tail = auth_end == std::string_view::npos ? std::string_view{} : rest.substr(auth_end);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host = authority;
  std::string_view port;
  // A bracketed IPv6 address contains colons itself, so its port is sought only after ']'.
  // "[::1]:80" gives host "[::1]", brackets kept, and port "80".
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  parts.host = base::ascii_lower(host);
  if (port.empty()) {
    parts.port = default_port(parts.scheme);
  } else {
    // Five digits at most keep the sum below within 99999, so the int cannot overflow before the
    // range test.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    parts.port = 0;
    for (char c : port) parts.port = parts.port * 10 + (c - '0');
    if (parts.port > 65535) return std::nullopt;
  }
  const auto path_end = tail.find_first_of("?#");
  const std::string_view path = tail.substr(0, path_end);
  parts.path.assign(path.empty() ? std::string_view("/") : path);
  return parts;
}

// '*' matches any run of characters (also none and also '/').
bool glob(std::string_view pattern, std::string_view text) {
  // Greedy match that backtracks only to the latest '*': star is its position, mark the text index
  // where its run currently ends. With "/a*c" on "/abcc", mark starts at 2, moves to 3 when 'b'
  // fails, then to 4 because the first 'c' leaves text over, and the last 'c' completes the match.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// The commands a set of permission identifiers allows, given the catalogue.
bool grants(const std::map<std::string, std::vector<std::string>>& catalogue,
            const std::vector<std::string>& permissions, std::string_view command) {
  for (const auto& id : permissions) {
    const auto it = catalogue.find(id);
    // An identifier missing from the catalogue grants nothing, and the search goes on with the
    // next one.
    if (it == catalogue.end()) continue;
    if (std::find(it->second.begin(), it->second.end(), command) != it->second.end()) return true;
  }
  return false;
}

}  // namespace

std::map<std::string, std::vector<std::string>> builtin_permissions() {
  using namespace builtin;
  const std::vector<std::string> events = {kEventListen, kEventUnlisten, kEventEmit, kEventEmitTo};
  return {
      {"core:event:listen", {kEventListen}},
      {"core:event:unlisten", {kEventUnlisten}},
      {"core:event:emit", {kEventEmit}},
      {"core:event:emit-to", {kEventEmitTo}},
      {"core:event:default", events},
      {"core:default", events},
      {"opener:open", {kOpenerOpen}},
      {"process:exit", {kProcessExit}},
      {"process:restart", {kProcessRestart}},
      {"process:default", {kProcessExit, kProcessRestart}},
      {"dialog:message", {kDialogMessage}},
      {"dialog:default", {kDialogMessage}},
  };
}

bool is_local_url(std::string_view url) {
  const auto parts = parse(url);
  return parts && parts->scheme == kAppScheme && parts->host == "localhost";
}

bool url_matches(std::string_view pattern, std::string_view url) {
  const auto want = parse(pattern);
  const auto have = parse(url);
  // A pattern or URL that does not parse matches nothing.
  if (!want || !have) return false;
  // Only the path is globbed; a '*' in the host is compared as a plain character. Queries and
  // fragments were cut off by the parser on both sides.
  return want->scheme == have->scheme && want->host == have->host && want->port == have->port &&
         glob(want->path, have->path);
}

Acl::Acl(std::vector<Capability> capabilities, std::map<std::string, std::vector<std::string>> permissions)
    : capabilities_(std::move(capabilities)), permissions_(builtin_permissions()) {
  // An application entry that reuses a built-in identifier replaces its command list rather than
  // extending it.
  for (auto& [id, commands] : permissions) permissions_[id] = std::move(commands);
}

Verdict Acl::check(const Caller& caller, std::string_view command) const {
  std::lock_guard lock(mutex_);
  // Looks through the whole catalogue regardless of caller, so not_found means that no permission
  // lists the command, while refused means that one does but this caller lacks it.
  const bool known = std::any_of(permissions_.begin(), permissions_.end(), [&](const auto& entry) {
    return std::find(entry.second.begin(), entry.second.end(), command) != entry.second.end();
  });
  if (!known) return Verdict::not_found;
  const bool local = is_local_url(caller.url);
  for (const auto& cap : capabilities_) {
    // Window labels must be equal to the caller's; no wildcard applies here.
    if (std::find(cap.windows.begin(), cap.windows.end(), caller.window) == cap.windows.end()) continue;
    const bool covers =
        (cap.local && local) || std::any_of(cap.remote_urls.begin(), cap.remote_urls.end(),
                                            [&](const auto& p) { return url_matches(p, caller.url); });
    // Coverage and grant must come from the same capability. One that covers the page without the
    // permission does not combine with another that has the permission for a different page.
    if (covers && grants(permissions_, cap.permissions, command)) return Verdict::allowed;
  }
  return Verdict::refused;
}

base::Status Acl::add(Capability capability) {
  // Held from the duplicate test to the insertion, so two concurrent calls with one identifier
  // cannot both succeed.
  std::lock_guard lock(mutex_);
  for (const auto& cap : capabilities_)
    if (cap.identifier == capability.identifier)
      return base::failure(fmt::format("a capability named {} exists already", capability.identifier));
  for (const auto& id : capability.permissions)
    if (!permissions_.contains(id)) return base::failure(fmt::format("unknown permission {}", id));
  for (const auto& pattern : capability.remote_urls)
    if (!parse(pattern)) return base::failure(fmt::format("invalid URL pattern {}", pattern));
  // Reached only after all tests have passed, so a failure leaves the set untouched. Later checks
  // see the new capability at once.
  capabilities_.push_back(std::move(capability));
  return base::success();
}

std::string not_found_text(std::string_view command) {
  return fmt::format("command {} not found", command);
}

std::string refused_text(std::string_view command, const Caller& caller) {
  return fmt::format("command {} not allowed for window {} at {}", command, caller.window, caller.url);
}

}  // namespace bm::platform
