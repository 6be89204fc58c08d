/*
 * Shows a GTK message dialog and hands the user's choice to a callback. show_message builds the
 * dialog and returns while it is still open; the callback waits in a heap-allocated Pending, which
 * on_response uses and frees when GTK reports the response. Button positions double as GTK
 * response ids, which links the two functions.
 */
#include "platform/dialog.hpp"

#include <gtk/gtk.h>

namespace bm::platform {

namespace {

struct Pending {
  MessageAnswer answer;
  std::size_t buttons = 0;
};

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  std::optional<std::size_t> chosen;
  // GTK's built-in responses, such as closing the window, are negative and leave chosen empty.
  if (response >= 0 && static_cast<std::size_t>(response) < pending->buttons)
    chosen = static_cast<std::size_t>(response);
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (pending->answer) pending->answer(chosen);
  delete pending;
}

GtkMessageType message_type(MessageKind kind) {
  switch (kind) {
    case MessageKind::warning: return GTK_MESSAGE_WARNING;
    case MessageKind::error: return GTK_MESSAGE_ERROR;
    case MessageKind::info: break;
  }
  return GTK_MESSAGE_INFO;
}

}  // namespace

void show_message(GtkWindow* parent, const MessageBox& box, MessageAnswer answer) {
  std::vector<std::string> buttons = box.buttons;
  if (buttons.empty()) buttons.push_back("OK");

  // Without a title the message itself becomes the main text. The "%s" keeps percent signs in it
  // from being read as format directives.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT,
                                             message_type(box.kind), GTK_BUTTONS_NONE, "%s",
                                             box.title.empty() ? box.message.c_str() : box.title.c_str());
  if (!box.title.empty())
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", box.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), box.title.c_str());
  for (std::size_t i = 0; i < buttons.size(); ++i)
    gtk_dialog_add_button(GTK_DIALOG(dialog), buttons[i].c_str(), static_cast<gint>(i));
  // Three buttons have ids 0, 1 and 2, so the default is 2, the last.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), static_cast<gint>(buttons.size() - 1));
  if (!parent) gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);

  auto* pending = new Pending{std::move(answer), buttons.size()};
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
  gtk_widget_show_all(dialog);
}

}  // namespace bm::platform
