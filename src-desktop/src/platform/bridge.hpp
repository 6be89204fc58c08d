#pragma once
// The script bridge between the pages of a window and the application.
//
// Every page of a window gets one global object (plain scripts, no module loader):
//
//   window.__DESKTOP__.core.invoke(cmd, args?)  -> Promise: resolves with the answer (any JSON
//                                                  value), rejects with the error text (a string)
//   window.__DESKTOP__.event.listen(event, cb)  -> Promise<unlisten function>; cb({event, payload})
//   window.__DESKTOP__.event.unlisten(event)    -> Promise (drops every listener of this page)
//   window.__DESKTOP__.event.emit(event, payload?) -> Promise
//
// How it stays honest: the private half of the bridge lives in an isolated script world that the
// page cannot reach. It records the page's URL itself and signs each call with a secret that the
// application puts into that world for the current page load only. The application answers only
// calls that carry the window's current secret, so an older page still running, a popup that
// shares the view's message handler, or a frame, cannot speak for the window. The page's own half
// talks to the private half through DOM events carrying JSON text.
#include <string>
#include <string_view>

namespace bm::platform {

// The isolated world of the private half, and its script-message handler (registered in that
// world only); bridge_private.js names both.
inline constexpr const char* kBridgeWorld = "desktop-bridge";
inline constexpr const char* kBridgeHandler = "desktopBridge";

// The page's half (installed in the page's own world at document start): bridge_page.js,
// embedded at build time.
std::string bridge_page_script();
// The private half (installed in the isolated world at document start): bridge_private.js.
std::string bridge_private_script();
// The script that hands a page load its secret (evaluated in the isolated world).
std::string bridge_secret_script(std::string_view secret);
// The script that delivers an event to a page (evaluated in the isolated world).
std::string bridge_event_script(std::string_view event, std::string_view payload_json);

}  // namespace bm::platform
