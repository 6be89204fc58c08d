/*
 * Builds GTK menus that report chosen ids to one handler, and shows such a menu behind a tray icon
 * through a library loaded at run time. A choice goes from GTK's activate signal to
 * Menu::activated, which settles the check mark and then calls the handler that the top-level Menu
 * owns and its submenus borrow. TrayIcon::create finds the library, writes the image to a file,
 * and then makes and fills the indicator. GTK keeps raw pointers to the MenuItems as signal data,
 * so an item must stay at its address as long as its widget can signal.
 */
#include "platform/tray.hpp"

#include <dlfcn.h>
#include <sys/stat.h>

#include <filesystem>

#include <gtk/gtk.h>

#include <fmt/format.h>

namespace bm::platform {

// ---- menu ------------------------------------------------------------------------------------

MenuItem::MenuItem(GtkWidget* widget, std::string id, bool check, bool checked)
    : widget_(widget), id_(std::move(id)), check_(check), wanted_checked_(checked) {}

void MenuItem::set_text(const std::string& text) {
  gtk_menu_item_set_label(GTK_MENU_ITEM(widget_), text.c_str());
}

void MenuItem::set_enabled(bool enabled) { gtk_widget_set_sensitive(widget_, enabled); }

void MenuItem::set_checked(bool checked) {
  // The widget of a plain item is no GtkCheckMenuItem, so the cast below would be wrong for it.
  if (!check_) return;
  wanted_checked_ = checked;
  // Changing the mark runs the item's activate signal in GTK; that is not a choice.
  restoring_ = true;
  // GTK emits activate inside this call when the mark changes. Without restoring_, activated would
  // pass the application's own change on as a choice.
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget_), checked);
  restoring_ = false;
}

std::string MenuItem::text() const {
  const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(widget_));
  return label ? label : "";
}

// This is the item's own flag; a disabled parent does not change the answer.
bool MenuItem::enabled() const { return gtk_widget_get_sensitive(widget_); }

bool MenuItem::checked() const {
  return check_ && gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget_));
}

// handler_ points into own_handler_, which is declared before it in the class and so is already
// set. The heap allocation keeps that address fixed for the submenus.
Menu::Menu(MenuHandler on_choice)
    : menu_(GTK_MENU(gtk_menu_new())),
      top_(true),
      own_handler_(std::make_shared<MenuHandler>(std::move(on_choice))),
      handler_(own_handler_.get()) {
  // A new widget has a floating reference; sinking it makes it ours, to be matched by the unref in
  // the destructor.
  g_object_ref_sink(menu_);
}

// Takes no reference: the GtkMenu belongs to the item that opens it. `handler` is the top-level
// menu's and must outlive this one.
Menu::Menu(GtkMenu* menu, const MenuHandler* handler) : menu_(menu), top_(false), handler_(handler) {}

Menu::~Menu() {
  if (top_) {
    // Runs before items_ and submenus_ are freed, so the MenuItems still exist while GTK takes the
    // widgets down.
    gtk_widget_destroy(GTK_WIDGET(menu_));
    g_object_unref(menu_);
  }
}

// GTK has already flipped a check item's mark when this runs: the mark is put back, and the
// application decides what the choice changes.
void Menu::activated(GtkMenuItem*, void* data) {
  auto* item = static_cast<MenuItem*>(data);
  if (item->restoring_) return;
  // With a wanted mark of true, a click makes GTK show false; the two differ, so true is put back.
  // This comes before the handler, so a set_checked made there is what stays.
  if (item->check_ && item->checked() != item->wanted_checked_) item->set_checked(item->wanted_checked_);
  // Calling an empty std::function would throw, so both the pointer and the function are tested.
  if (item->handler_ && *item->handler_) (*item->handler_)(item->id_);
}

MenuItem& Menu::add(GtkWidget* widget, std::string id, bool check, bool checked) {
  // A deque does not move its elements when it grows at the end, so `&item` below and the
  // references given to callers stay valid.
  MenuItem& item = items_.emplace_back(widget, std::move(id), check, checked);
  item.handler_ = handler_;
  // Set before the signal is connected, so the initial mark cannot be reported.
  if (check) item.set_checked(checked);
  // A submenu's opener has an empty id and is not connected: opening it is no choice.
  if (!item.id_.empty()) g_signal_connect(widget, "activate", G_CALLBACK(&Menu::activated), &item);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
  gtk_widget_show(widget);
  return item;
}

MenuItem& Menu::add_item(std::string id, const std::string& text, bool enabled) {
  MenuItem& item = add(gtk_menu_item_new_with_label(text.c_str()), std::move(id), false, false);
  item.set_enabled(enabled);
  return item;
}

MenuItem& Menu::add_check(std::string id, const std::string& text, bool checked) {
  return add(gtk_check_menu_item_new_with_label(text.c_str()), std::move(id), true, checked);
}

void Menu::add_separator() {
  GtkWidget* separator = gtk_separator_menu_item_new();
  gtk_menu_shell_append(GTK_MENU_SHELL(menu_), separator);
  gtk_widget_show(separator);
}

Menu& Menu::add_submenu(const std::string& text, MenuItem** item) {
  MenuItem& opener = add(gtk_menu_item_new_with_label(text.c_str()), "", false, false);
  GtkWidget* sub = gtk_menu_new();
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(opener.widget()), sub);
  if (item) *item = &opener;
  // The constructor is private, so make_unique cannot be used. Passing handler_ on makes nested
  // submenus report to the same top-level handler.
  return *submenus_.emplace_back(new Menu(GTK_MENU(sub), handler_));
}

// ---- the indicator ---------------------------------------------------------------------------

namespace {

// The few calls of the indicator library, by their C signatures.
struct Indicator {
  using New = void* (*)(const char* id, const char* icon_name, int category, const char* theme_path);
  using SetStatus = void (*)(void* self, int status);
  using SetMenu = void (*)(void* self, GtkMenu* menu);
  using SetTitle = void (*)(void* self, const char* title);
  New make = nullptr;
  SetStatus set_status = nullptr;
  SetMenu set_menu = nullptr;
  SetTitle set_title = nullptr;
};

constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

// Loaded once and kept for the life of the process (its types stay registered with GObject).
const Indicator* indicator_library(std::string& why) {
  static Indicator library;
  static bool loaded = false;
  static std::string failure;
  static bool tried = false;
  // The outcome is kept either way: after a failure, later calls return the same text without
  // searching again.
  if (!tried) {
    tried = true;
    void* handle = nullptr;
    // RTLD_NOW makes a library with unresolved symbols fail here, where the next name can still be
    // tried, instead of at a later call.
    for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"})
      if ((handle = dlopen(name, RTLD_NOW | RTLD_LOCAL))) break;
    if (!handle) {
      failure = "no tray icon library (libayatana-appindicator3 or libappindicator3) is installed";
    } else {
      library.make = reinterpret_cast<Indicator::New>(dlsym(handle, "app_indicator_new_with_path"));
      library.set_status = reinterpret_cast<Indicator::SetStatus>(dlsym(handle, "app_indicator_set_status"));
      library.set_menu = reinterpret_cast<Indicator::SetMenu>(dlsym(handle, "app_indicator_set_menu"));
      library.set_title = reinterpret_cast<Indicator::SetTitle>(dlsym(handle, "app_indicator_set_title"));
      // All four are required together, so callers use the pointers without testing them.
      if (library.make && library.set_status && library.set_menu && library.set_title)
        loaded = true;
      else
        failure = "the tray icon library lacks the calls it needs";
    }
  }
  if (!loaded) {
    why = failure;
    return nullptr;
  }
  return &library;
}

// The indicator takes icons by name from a folder: the image is written there as a PNG.
base::Result<std::string> write_icon(const Icon& icon, const std::string& folder_name, const std::string& name) {
  const std::filesystem::path folder = std::filesystem::path(g_get_user_runtime_dir()) / folder_name;
  std::error_code ec;
  // `ec` is not read: if the folder is missing, the save below fails and reports it.
  std::filesystem::create_directories(folder, ec);
  ::chmod(folder.c_str(), 0700);
  // The pixbuf uses the pixels in place, so `icon` must outlive it. Each row takes width * 4
  // bytes, 128 for a width of 32; the caller has checked the buffer's size.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                               icon.height, icon.width * 4, nullptr, nullptr);
  if (!pixbuf) return base::Failure{"the tray icon image cannot be made"};
  const std::filesystem::path file = folder / (name + ".png");
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    std::string message = fmt::format("cannot write the tray icon {}: {}", file.string(),
                                      error ? error->message : "unknown error");
    // Only after the message has been copied out of `error`; a null error is fine here.
    g_clear_error(&error);
    return base::Failure{message};
  }
  return folder.string();
}

}  // namespace

base::Result<std::unique_ptr<TrayIcon>> TrayIcon::create(const TrayIconConfig& config, Menu& menu) {
  std::string why;
  const Indicator* library = indicator_library(why);
  if (!library) return base::Failure{why};

  const std::string icon_name = "tray-" + config.id;
  std::string theme_path;
  // A 22 by 22 image needs 1936 bytes; a shorter buffer counts as no image, since GdkPixbuf would
  // read past its end. The sides are tested as positive before the casts, which keep the product
  // out of int.
  const bool has_image = config.icon && config.icon->width > 0 && config.icon->height > 0 &&
                         config.icon->rgba.size() >= static_cast<std::size_t>(config.icon->width) *
                                                         static_cast<std::size_t>(config.icon->height) * 4;
  if (has_image) {
    auto folder = write_icon(*config.icon, config.icon_folder, icon_name);
    if (!folder) return base::Failure{folder.error()};
    theme_path = *folder;
    // Without a tray host the library falls back to a status icon and looks for this folder in
    // GTK's icon theme path, reading past the end of that list when the folder is not in it;
    // put it there first (as the library itself would next).
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), theme_path.c_str());
  }
  void* indicator = library->make(config.id.c_str(), has_image ? icon_name.c_str() : "",
                                  kCategoryApplicationStatus, has_image ? theme_path.c_str() : nullptr);
  if (!indicator) return base::Failure{"the tray icon cannot be made"};
  library->set_title(indicator, config.tooltip.c_str());
  library->set_menu(indicator, menu.gtk());
  // Made active last, so that title and menu are in place when the icon shows.
  library->set_status(indicator, kStatusActive);
  return std::unique_ptr<TrayIcon>(new TrayIcon(indicator));
}

TrayIcon::~TrayIcon() { g_object_unref(indicator_); }

void TrayIcon::set_tooltip(const std::string& text) {
  std::string why;
  // An existing indicator means the library was loaded, so this only fetches the kept pointer.
  if (const Indicator* library = indicator_library(why)) library->set_title(indicator_, text.c_str());
}

}  // namespace bm::platform
