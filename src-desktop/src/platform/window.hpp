#pragma once
// One application window holding one web view. Main thread only.
#include <functional>
#include <memory>
#include <string>

#include "platform/config.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace bm::platform {

class App;
struct WindowInternals;

// Decides a page's request for a new window (window.open, target=_blank) and every navigation of
// the window and its popups, redirects included. true: allow (a new window opens in a window of
// its own); false: nothing opens or loads, and the view stays on its page.
using NewWindowHandler = std::function<bool(const std::string& url)>;

class Window {
 public:
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  const std::string& label() const;
  void show();
  void hide();
  void unminimize();
  void focus();
  bool visible() const;
  // `url`: an embedded asset path ("index.html") or an absolute URL.
  void navigate(const std::string& url);
  // The URL the web view shows now (the committed one), empty before the first load.
  std::string url() const;
  void set_title(const std::string& title);

  GtkWindow* gtk_window() const;
  WebKitWebView* web_view() const;

  // Made by App::create_window.
  Window(App& app, const WindowConfig& config, NewWindowHandler on_new_window);
  WindowInternals& internals() { return *in_; }

 private:
  std::unique_ptr<WindowInternals> in_;
};

}  // namespace bm::platform
