#pragma once
// A tray icon with a menu: a GtkMenu of plain items, check items, separators and submenus,
// published as a StatusNotifierItem by the application-indicator library, which is loaded when
// the first icon is made (libayatana-appindicator3, else libappindicator3). The item and its
// menu live on the process's session-bus connection, with the menu in the D-Bus menu protocol.
//
//   platform::Menu menu([](const std::string& id) { ... });
//   MenuItem& open = menu.add_item("open", "Open");
//   auto icon = platform::TrayIcon::create({"main", "Tooltip", config.icon}, menu);
//
// Main thread only, every call. Check marks belong to the application: choosing a check item
// reports its id and leaves its mark as the application last set it (GTK would flip it).
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/config.hpp"
#include "base/result.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkMenu GtkMenu;
typedef struct _GtkMenuItem GtkMenuItem;

namespace bm::platform {

// Gets the id of every chosen item, on the main thread.
using MenuHandler = std::function<void(const std::string& id)>;

class MenuItem {
 public:
  MenuItem(GtkWidget* widget, std::string id, bool check, bool checked);
  MenuItem(const MenuItem&) = delete;
  MenuItem& operator=(const MenuItem&) = delete;

  void set_text(const std::string& text);
  void set_enabled(bool enabled);
  void set_checked(bool checked);  // check items only

  const std::string& id() const { return id_; }
  std::string text() const;
  bool enabled() const;
  bool checked() const;
  bool is_check() const { return check_; }
  GtkWidget* widget() const { return widget_; }

 private:
  friend class Menu;
  GtkWidget* widget_;
  std::string id_;  // empty for a submenu's item
  bool check_;
  bool wanted_checked_;
  bool restoring_ = false;  // our own change of the mark, not a choice
  const MenuHandler* handler_ = nullptr;
};

class Menu {
 public:
  // A top-level menu; choices of its items and of its submenus' items go to `on_choice`.
  explicit Menu(MenuHandler on_choice);
  ~Menu();
  Menu(const Menu&) = delete;
  Menu& operator=(const Menu&) = delete;

  MenuItem& add_item(std::string id, const std::string& text, bool enabled = true);
  MenuItem& add_check(std::string id, const std::string& text, bool checked);
  void add_separator();
  // An item with `text` that opens a submenu; the submenu is returned, its item put in `item`.
  Menu& add_submenu(const std::string& text, MenuItem** item = nullptr);

  GtkMenu* gtk() const { return menu_; }

 private:
  Menu(GtkMenu* menu, const MenuHandler* handler);
  static void activated(GtkMenuItem* widget, void* item);
  MenuItem& add(GtkWidget* widget, std::string id, bool check, bool checked);

  GtkMenu* menu_;
  bool top_;
  std::shared_ptr<MenuHandler> own_handler_;  // top-level only
  const MenuHandler* handler_;
  std::deque<MenuItem> items_;  // stable addresses
  std::deque<std::unique_ptr<Menu>> submenus_;
};

struct TrayIconConfig {
  std::string id;                 // the indicator's id ("main")
  std::string tooltip;            // shown by the panel beside the icon
  std::optional<Icon> icon;       // none: no image
  std::string icon_folder;        // a folder name of the application's own, for the icon file
};

class TrayIcon {
 public:
  // Publishes the icon with `menu` (which must outlive it). Fails when no indicator library can
  // be loaded or the icon cannot be made.
  static base::Result<std::unique_ptr<TrayIcon>> create(const TrayIconConfig& config, Menu& menu);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  void set_tooltip(const std::string& text);

 private:
  explicit TrayIcon(void* indicator) : indicator_(indicator) {}
  void* indicator_;
};

}  // namespace bm::platform
