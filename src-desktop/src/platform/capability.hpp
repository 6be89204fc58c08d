#pragma once
// Per-origin command permissions: which window and page may invoke which command. Checked by the
// bridge before any handler sees a call. Pure logic, thread-safe, no GTK.
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/config.hpp"
#include "base/result.hpp"

namespace bm::platform {

// The framework's page-facing commands (their names cannot clash with an application's, which
// are lower case with underscores).
namespace builtin {
inline constexpr const char* kEventListen = "event.listen";      // {event}
inline constexpr const char* kEventUnlisten = "event.unlisten";  // {event}
inline constexpr const char* kEventEmit = "event.emit";          // {event, payload}
inline constexpr const char* kEventEmitTo = "event.emit_to";     // {target, event, payload}
inline constexpr const char* kOpenerOpen = "opener.open";        // {url}: mailto:, tel:, http://, https://
inline constexpr const char* kProcessExit = "process.exit";      // {code?}
inline constexpr const char* kProcessRestart = "process.restart";
inline constexpr const char* kDialogMessage = "dialog.message";  // {title?, message, kind?, buttons?}
}  // namespace builtin

// The framework's own permissions (always in the catalogue):
//   "core:event:listen", "core:event:unlisten", "core:event:emit", "core:event:emit-to",
//   "core:event:default" (the four), "core:default" (core:event:default and nothing else yet),
//   "opener:open", "process:exit", "process:restart", "process:default" (both),
//   "dialog:message", "dialog:default" (message).
std::map<std::string, std::vector<std::string>> builtin_permissions();

// Who is asking: the window's label and the URL of the page (taken on our side, never from the
// page's own word).
struct Caller {
  std::string window;
  std::string url;
};

enum class Verdict {
  allowed,    // a capability covering the caller grants the command
  refused,    // the command exists but nothing grants it to this caller
  not_found,  // no permission anywhere names the command
};

// Whether `url` is one of the embedded pages (scheme "app", host "localhost").
bool is_local_url(std::string_view url);

// Whether a URL pattern ("http://127.0.0.1:3200/*") covers `url`. Scheme, host and port must be
// equal (default ports filled in, user info ignored); the path is matched as a glob with '*'.
bool url_matches(std::string_view pattern, std::string_view url);

// The set of capabilities and the permission catalogue of one application.
class Acl {
 public:
  // `permissions` are the application's own; the built-in ones are added.
  Acl(std::vector<Capability> capabilities, std::map<std::string, std::vector<std::string>> permissions);

  Verdict check(const Caller& caller, std::string_view command) const;

  // Adds a capability at run time. Fails (and changes nothing) when the identifier is taken or a
  // permission is unknown.
  base::Status add(Capability capability);

 private:
  mutable std::mutex mutex_;
  std::vector<Capability> capabilities_;
  std::map<std::string, std::vector<std::string>> permissions_;
};

// The texts of a refusal, as the page sees them.
std::string not_found_text(std::string_view command);
std::string refused_text(std::string_view command, const Caller& caller);

}  // namespace bm::platform
