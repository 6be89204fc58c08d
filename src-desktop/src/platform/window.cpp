#include "platform/window.hpp"

#include <chrono>
#include <optional>
#include <set>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/app_private.hpp"
#include "platform/bridge.hpp"
#include "platform/csp.hpp"
#include "platform/log.hpp"
#include "platform/scheme.hpp"

namespace bm::platform {

namespace {
constexpr std::string_view kTarget = "platform::window";
// Set on a popup's view once it has shown a page of its own.
constexpr const char* kShownPage = "bm-shown-page";
}

// Held by unique_ptr so that its address stays fixed while signal handlers carry it. `window` and
// `view` are null once GTK has destroyed the window; `content` has a reference of its own and
// stays until the destructor.
struct WindowInternals {
  App* app = nullptr;
  Window* self = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  NewWindowHandler on_new_window;
  // The secret of the current page load: calls without it are not answered.
  std::string secret;
  std::string committed_url;
  std::set<std::string> listened;  // events the current page listens to
  std::optional<std::chrono::steady_clock::time_point> last_crash;
  std::vector<GtkWidget*> popups;  // windows opened by the page; they hide with this one
};

namespace {

// The JavaScript context our answers are made in. The value handed to the message handler, and
// its context, belong to WebKit: it made them in a shared context of its own that it releases
// after a few idle seconds, and a reference to it kept for a slow command's answer ends up
// destroying that context's VM from our side. Ours lives as long as the process, since an answer
// may arrive after the App is gone; main thread only.
JSCContext* answer_context() {
  static JSCContext* const context = jsc_context_new();
  return context;
}

// A call from the private half of the bridge. Which page sent it is told by the secret inside,
// never by the handler's name: popups and frames can reach the same handler.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* in = static_cast<WindowInternals*>(data);
  char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  std::string message = text ? text : "";
  g_free(text);

  webkit_script_message_reply_ref(reply);
  // The answer may come from any thread and after the window is gone; it needs only the reply,
  // so nothing else is captured.
  Reply answer = make_reply([reply](bool ok, std::string payload) {
    std::string wire = ok ? "{\"ok\":true,\"value\":" + payload + "}"
                          : nlohmann::json{{"ok", false}, {"error", payload}}.dump(
                                -1, ' ', false, nlohmann::json::error_handler_t::replace);
    post_to_main([reply, wire = std::move(wire)] {
      JSCValue* result = jsc_value_new_string(answer_context(), wire.c_str());
      webkit_script_message_reply_return_value(reply, result);
      g_object_unref(result);
      webkit_script_message_reply_unref(reply);
    });
  });
  handle_bridge_call(*in->app, *in->self, message, std::move(answer));
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* in = static_cast<WindowInternals*>(data);
  // Until the commit the old document is still in place, so the earlier load events must leave its
  // secret and its listeners alone.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  // A new document: it gets a secret of its own, and the old document's calls stop counting.
  in->secret = make_nonce();
  in->listened.clear();
  const char* uri = webkit_web_view_get_uri(view);
  in->committed_url = uri ? uri : "";
  const std::string script = bridge_secret_script(in->secret);
  // Runs in the bridge's own script world, whose variables the page's scripts do not see.
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), kBridgeWorld,
                                      nullptr, nullptr, nullptr, nullptr);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* in = static_cast<WindowInternals*>(data);
  WindowEvent event{WindowEvent::Kind::close_requested};
  auto& hooks = in->app->internals().hooks;
  if (hooks.window_event) hooks.window_event(*in->app, *in->self, event);
  // TRUE stops GTK's default handling, which would destroy the window; the hook decides by marking
  // the event prevented.
  return event.prevented ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* in = static_cast<WindowInternals*>(data);
  // Cleared before the application is told, so that Window methods called from there do nothing
  // and the destructor does not destroy the widget a second time.
  in->window = nullptr;
  in->view = nullptr;
  in->app->internals().window_destroyed(*in->app, in->self);
}

void on_popup_ready(WebKitWebView* popup, gpointer) {
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(popup));
  // get_toplevel returns the topmost widget even when that is not a window, hence the check.
  if (GTK_IS_WINDOW(top)) gtk_widget_show_all(top);
}

// A popup shares the view's content manager, so it has the bridge's private half too, but no
// secret: tell it so, and its calls are refused at once instead of waiting for ever.
void on_popup_load_changed(WebKitWebView* popup, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  g_object_set_data(G_OBJECT(popup), kShownPage, GINT_TO_POINTER(1));
  const std::string script = bridge_secret_script("");
  webkit_web_view_evaluate_javascript(popup, script.c_str(), static_cast<gssize>(script.size()), kBridgeWorld,
                                      nullptr, nullptr, nullptr, nullptr);
}

void on_popup_close(WebKitWebView* popup, gpointer) {
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(popup));
  // Destroying the window runs on_popup_destroyed, which takes it off the list.
  if (GTK_IS_WINDOW(top)) gtk_widget_destroy(top);
}

void on_popup_destroyed(GtkWidget* popup, gpointer data) {
  std::erase(static_cast<WindowInternals*>(data)->popups, popup);
}

// Every navigation of a window or of its popups, redirects included, follows the rule for new
// windows: the handler either lets it load here or has taken it elsewhere (the system opener),
// and then the view stays on the page it shows. New windows are decided in `create`.
gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* in = static_cast<WindowInternals*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || !in->on_new_window) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (!uri || in->on_new_window(uri)) return FALSE;
  webkit_policy_decision_ignore(decision);
  // A popup sent elsewhere before it showed anything would stay an empty window.
  // Closed from the main loop, not inside the view's own signal.
  if (view != in->view && !g_object_get_data(G_OBJECT(view), kShownPage)) {
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    if (GTK_IS_WINDOW(top))
      g_idle_add(
          +[](gpointer widget) {
            gtk_widget_destroy(GTK_WIDGET(widget));
            g_object_unref(widget);
            return G_SOURCE_REMOVE;
          },
          g_object_ref(top));
  }
  return TRUE;
}

// A page asks for a new window. The handler decides; allowed, it opens in a plain window of its
// own that has no part in the bridge (its calls carry no secret).
GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
  auto* in = static_cast<WindowInternals*>(data);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  const std::string url = uri ? uri : "";
  if (in->on_new_window && !in->on_new_window(url)) return nullptr;

  GtkWidget* popup = webkit_web_view_new_with_related_view(view);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1024, 768);
  gtk_window_set_transient_for(GTK_WINDOW(window), GTK_WINDOW(in->window));
  gtk_container_add(GTK_CONTAINER(window), popup);
  in->popups.push_back(window);
  g_signal_connect(window, "destroy", G_CALLBACK(on_popup_destroyed), in);
  g_signal_connect(popup, "ready-to-show", G_CALLBACK(on_popup_ready), nullptr);
  g_signal_connect(popup, "close", G_CALLBACK(on_popup_close), nullptr);
  g_signal_connect(popup, "load-changed", G_CALLBACK(on_popup_load_changed), nullptr);
  g_signal_connect(popup, "decide-policy", G_CALLBACK(on_decide_policy), in);
  return popup;
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* in = static_cast<WindowInternals*>(data);
  // The application ended the process itself, so there is nothing to bring back.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory";
  // One reload brings the page back; a page that takes its process down again at once would
  // otherwise reload for ever.
  const auto now = std::chrono::steady_clock::now();
  const bool again = in->last_crash && now - *in->last_crash < std::chrono::seconds(10);
  // Updated on each crash, also when no reload follows, so the ten seconds count from the latest
  // one. Crashes at 0 s, 4 s and 13 s give a single reload, as 13 is only 9 after 4; one at 23 s
  // would reload again.
  in->last_crash = now;
  if (again) {
    log::warn(kTarget, "[Window] The web content process of window {} ended again ({})", in->label, why);
    return;
  }
  log::warn(kTarget, "[Window] The web content process of window {} ended ({}); reloading", in->label, why);
  webkit_web_view_reload(view);
}

}  // namespace

Window::Window(App& app, const WindowConfig& config, NewWindowHandler on_new_window)
    : in_(std::make_unique<WindowInternals>()) {
  in_->app = &app;
  in_->self = this;
  in_->label = config.label;
  in_->on_new_window = std::move(on_new_window);
  auto& internals = app.internals();

  GtkWidget* window = internals.gapp ? gtk_application_window_new(internals.gapp) : gtk_window_new(GTK_WINDOW_TOPLEVEL);
  in_->window = window;
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
  if (config.min_width || config.min_height) {
    GdkGeometry hints{};
    hints.min_width = config.min_width.value_or(0);
    hints.min_height = config.min_height.value_or(0);
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (config.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  if (const auto& icon = internals.config.icon;
      icon && icon->width > 0 && icon->height > 0 &&
      icon->rgba.size() >= static_cast<std::size_t>(icon->width) * static_cast<std::size_t>(icon->height) * 4) {
    GBytes* bytes = g_bytes_new(icon->rgba.data(), icon->rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon->width, icon->height,
                                                  icon->width * 4);
    gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(bytes);
  }

  // Each window has a content manager of its own, so each knows which window a call came from.
  in_->content = webkit_user_content_manager_new();
  const std::string page_half = bridge_page_script();
  const std::string private_half = bridge_private_script();
  WebKitUserScript* page_script =
      webkit_user_script_new(page_half.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  WebKitUserScript* private_script = webkit_user_script_new_for_world(
      private_half.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      kBridgeWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(in_->content, page_script);
  webkit_user_content_manager_add_script(in_->content, private_script);
  webkit_user_script_unref(page_script);
  webkit_user_script_unref(private_script);
  webkit_user_content_manager_register_script_message_handler_with_reply(in_->content, kBridgeHandler,
                                                                         kBridgeWorld);
  const std::string signal = std::string("script-message-with-reply-received::") + kBridgeHandler;
  g_signal_connect(in_->content, signal.c_str(), G_CALLBACK(on_script_message), in_.get());

  in_->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", in_->content,
                                           "web-context", webkit_web_context_get_default(), nullptr));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(in_->view));
  g_signal_connect(in_->view, "load-changed", G_CALLBACK(on_load_changed), in_.get());
  g_signal_connect(in_->view, "create", G_CALLBACK(on_create), in_.get());
  g_signal_connect(in_->view, "decide-policy", G_CALLBACK(on_decide_policy), in_.get());
  g_signal_connect(in_->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), in_.get());
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), in_.get());
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), in_.get());

  webkit_web_view_load_uri(in_->view, resolve_page_url(config.url).c_str());
  gtk_widget_show_all(window);
}

Window::~Window() {
  if (in_->content) {
    g_signal_handlers_disconnect_by_data(in_->content, in_.get());
    webkit_user_content_manager_unregister_script_message_handler_in_world(in_->content, kBridgeHandler, kBridgeWorld);
    g_object_unref(in_->content);
  }
  for (GtkWidget* popup : in_->popups) {
    g_signal_handlers_disconnect_by_data(popup, in_.get());
    if (GtkWidget* view = gtk_bin_get_child(GTK_BIN(popup))) g_signal_handlers_disconnect_by_data(view, in_.get());
  }
  if (in_->window) {
    g_signal_handlers_disconnect_by_data(in_->window, in_.get());
    if (in_->view) g_signal_handlers_disconnect_by_data(in_->view, in_.get());
    gtk_widget_destroy(in_->window);
  }
}

const std::string& Window::label() const { return in_->label; }

void Window::show() {
  if (in_->window) gtk_widget_show(in_->window);
}

void Window::hide() {
  // Popups are windows of their own and would stay on screen; show() does not bring them back.
  for (GtkWidget* popup : in_->popups) gtk_widget_hide(popup);
  if (in_->window) gtk_widget_hide(in_->window);
}

void Window::unminimize() {
  if (in_->window) gtk_window_deiconify(GTK_WINDOW(in_->window));
}

void Window::focus() {
  if (in_->window) gtk_window_present(GTK_WINDOW(in_->window));
}

bool Window::visible() const { return in_->window && gtk_widget_get_visible(in_->window); }

void Window::navigate(const std::string& url) {
  if (in_->view) webkit_web_view_load_uri(in_->view, resolve_page_url(url).c_str());
}

// The address of the last committed document: empty before the first commit, and still the old one
// while a new load is under way.
std::string Window::url() const { return in_->committed_url; }

void Window::set_title(const std::string& title) {
  if (in_->window) gtk_window_set_title(GTK_WINDOW(in_->window), title.c_str());
}

// Null once GTK has destroyed the window, so callers have to check.
GtkWindow* Window::gtk_window() const { return in_->window ? GTK_WINDOW(in_->window) : nullptr; }

WebKitWebView* Window::web_view() const { return in_->view; }

}  // namespace bm::platform

namespace bm::platform {

// Refers to the live string, which the next committed load overwrites; a caller that needs the
// value longer has to copy it.
const std::string& window_secret(Window& window) { return window.internals().secret; }

bool window_listens(Window& window, const std::string& event) {
  return window.internals().listened.contains(event);
}

// The names form a set, so listening twice counts once and a single removal ends it. A new
// document starts with none.
void window_set_listening(Window& window, const std::string& event, bool listening) {
  if (listening)
    window.internals().listened.insert(event);
  else
    window.internals().listened.erase(event);
}

}  // namespace bm::platform
