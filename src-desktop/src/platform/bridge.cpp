#include "platform/bridge.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace bm::platform {

namespace {

// Turns text into a quoted literal that is valid both as JSON and as script source, so quotes,
// backslashes and newlines in it cannot end the literal early. With the replace handler, invalid
// UTF-8 becomes the replacement character; the default handler would throw.
std::string js_string(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Works in either order with the private script. If that script has already run, its setter is
// called; otherwise the secret is left in a pending global, which the private script picks up and
// deletes when it starts.
std::string bridge_secret_script(std::string_view secret) {
  return fmt::format(
      "(function (s) {{ if (typeof globalThis.__desktopBridgeSecret === 'function') "
      "globalThis.__desktopBridgeSecret(s); else globalThis.__desktopBridgePendingSecret = s; }})({});",
      js_string(secret));
}

// The payload is inserted as it stands, so it must already be valid JSON text; the event name is
// quoted here. If the private half has not been set up in the page, the script does nothing and
// the event is dropped for that page.
std::string bridge_event_script(std::string_view event, std::string_view payload_json) {
  // Encoded twice: event "tick" with payload 1 becomes {"event":"tick","payload":1}, and that
  // whole text then becomes one string literal, which the page half parses back with JSON.parse.
  const std::string detail = "{\"event\":" + js_string(event) + ",\"payload\":" + std::string(payload_json) + "}";
  return fmt::format(
      "if (typeof globalThis.__desktopBridgeDeliver === 'function') globalThis.__desktopBridgeDeliver({});",
      js_string(detail));
}

}  // namespace bm::platform

// The C++ side of a call: who sent it, whether it may, and where it goes.

#include <gtk/gtk.h>

#include "platform/app_private.hpp"
#include "platform/capability.hpp"
#include "platform/dialog.hpp"
#include "platform/opener.hpp"

namespace bm::platform {

namespace {

// A value of the wrong type counts as absent, so a title of 5 falls back to the caller's default
// and does not fail the call.
std::optional<std::string> optional_text(const nlohmann::json& args, const char* key) {
  const auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Returns once the dialog has been requested; the reply is settled later by the callback, with the
// label of the chosen button. A missing message rejects the call before anything is shown.
void run_dialog(Window& window, Invocation& call) {
  const auto message = text_arg(call, "message");
  if (!message) return call.reply.reject(message.error());
  MessageBox box;
  box.message = message.value();
  box.title = optional_text(call.args, "title").value_or("");
  const std::string kind = optional_text(call.args, "kind").value_or("info");
  // A kind other than "warning" or "error" is shown as info.
  box.kind = kind == "warning" ? MessageKind::warning : kind == "error" ? MessageKind::error : MessageKind::info;
  // Entries that are not strings are skipped, so ["Yes", 3, "No"] gives two buttons, and index 1
  // then means "No".
  if (const auto it = call.args.find("buttons"); it != call.args.end() && it->is_array())
    for (const auto& b : *it)
      if (b.is_string()) box.buttons.push_back(b.get<std::string>());
  // The callback receives an index, so this list must keep the order of box.buttons. With no
  // buttons given it holds "OK", so that index 0 still has a label.
  std::vector<std::string> labels = box.buttons.empty() ? std::vector<std::string>{"OK"} : box.buttons;
  // The callback owns copies of the reply and the labels because the call belongs to the caller's
  // stack frame and may be gone by the time the user answers.
  Reply reply = call.reply;
  show_message(window.gtk_window(), box, [reply, labels](std::optional<std::size_t> chosen) {
    // A dialog closed without a choice resolves with null, which the page can tell apart from a
    // label.
    reply.resolve(chosen ? nlohmann::json(labels[*chosen]) : nlohmann::json(nullptr));
  });
}

// The framework's own page-facing commands. The capability check has passed already.
void run_builtin(App& app, Window& window, Invocation& call) {
  using namespace builtin;
  const std::string& cmd = call.command;
  if (cmd == kEventListen || cmd == kEventUnlisten) {
    const auto event = text_arg(call, "event");
    if (!event) return call.reply.reject(event.error());
    // One branch serves both commands; the flag is true for listen and false for unlisten.
    window_set_listening(window, event.value(), cmd == kEventListen);
    return call.reply.resolve(nullptr);
  }
  if (cmd == kEventEmit || cmd == kEventEmitTo) {
    const auto event = text_arg(call, "event");
    if (!event) return call.reply.reject(event.error());
    // An absent payload is delivered as null, the same as an explicit one. value() needs an
    // object, which handle_bridge_call guarantees for args.
    const auto payload = call.args.value("payload", nlohmann::json(nullptr));
    const std::string text = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (cmd == kEventEmit) {
      app.emit(event.value(), text);
    } else {
      const auto target = text_arg(call, "target");
      if (!target) return call.reply.reject(target.error());
      app.internals().deliver_event(event.value(), text, target.value(), false);
    }
    return call.reply.resolve(nullptr);
  }
  if (cmd == kOpenerOpen) {
    const auto url = text_arg(call, "url");
    if (!url) return call.reply.reject(url.error());
    // The page's own limit on what may be opened is applied before the URL is handed on, so a
    // refused URL never reaches open_uri.
    if (!page_may_open(url.value()))
      return call.reply.reject(fmt::format("opening {} is not allowed from a page", url.value()));
    if (const auto opened = open_uri(url.value()); !opened) return call.reply.reject(opened.error());
    return call.reply.resolve(nullptr);
  }
  if (cmd == kProcessExit) {
    const auto it = call.args.find("code");
    std::optional<int> code;
    // A missing code, or one such as "1" or 1.5, leaves the exit code unset; the exit still goes
    // ahead.
    if (it != call.args.end() && it->is_number_integer()) code = it->get<int>();
    // The page is answered before the exit is requested, since nothing after that point could be
    // relied on to settle its promise. Restart below keeps the same order.
    call.reply.resolve(nullptr);
    return app.exit(code);
  }
  if (cmd == kProcessRestart) {
    call.reply.resolve(nullptr);
    return app.restart();
  }
  if (cmd == kDialogMessage) return run_dialog(window, call);
  // Each name listed in is_builtin has a branch above, so this answers a name that is added there
  // without one here.
  call.reply.reject(not_found_text(cmd));
}

// Decides whether a permitted command goes to run_builtin or to the application's hook. A new
// built-in command must be added here as well as there, or it would be offered to the hook.
bool is_builtin(std::string_view cmd) {
  using namespace builtin;
  for (std::string_view name : {kEventListen, kEventUnlisten, kEventEmit, kEventEmitTo, kOpenerOpen, kProcessExit,
                                kProcessRestart, kDialogMessage})
    if (cmd == name) return true;
  return false;
}

}  // namespace

// The order of the steps matters: shape, then secret, then permission, then dispatch. Each failing
// step rejects the reply and returns, so no command runs on a call that failed an earlier one.
void handle_bridge_call(App& app, Window& window, const std::string& message, Reply reply) {
  // With exceptions turned off, bad JSON gives a discarded value. That is not an object, so it
  // ends in the same "malformed call" answer as a wrong shape.
  const auto m = nlohmann::json::parse(message, nullptr, false);
  if (!m.is_object() || !m.contains("cmd") || !m["cmd"].is_string() || !m.contains("url") || !m["url"].is_string())
    return reply.reject("malformed call");
  const std::string& secret = window_secret(window);
  // The empty check comes first because a window without a secret would otherwise match a message
  // carrying an empty one.
  if (secret.empty() || !m.contains("secret") || !m["secret"].is_string() || m["secret"].get<std::string>() != secret)
    return reply.reject("the call does not come from the window's current page");

  Invocation call;
  call.command = m["cmd"].get<std::string>();
  // Missing or non-object args become an empty object, so commands can look up keys without
  // testing the type first.
  call.args = m.contains("args") && m["args"].is_object() ? m["args"] : nlohmann::json::object();
  call.window = window.label();
  call.url = m["url"].get<std::string>();
  call.local = is_local_url(call.url);
  // The reply is moved here, so every later path must answer through call.reply.
  call.reply = std::move(reply);

  // The label comes from the window object, not from the message; the URL is the one the private
  // half put into it.
  const Caller caller{call.window, call.url};
  switch (app.internals().acl->check(caller, call.command)) {
    case Verdict::not_found: return call.reply.reject(not_found_text(call.command));
    case Verdict::refused: return call.reply.reject(refused_text(call.command, caller));
    case Verdict::allowed: break;
  }
  if (is_builtin(call.command)) return run_builtin(app, window, call);
  // The hook's result tells whether it took the call. After true, answering is left to the hook;
  // after false, or with no hook set, the page is told that the command was not found, even though
  // a permission names it.
  auto& handler = app.internals().hooks.command;
  if (handler && handler(app, call)) return;
  call.reply.reject(not_found_text(call.command));
}

}  // namespace bm::platform
