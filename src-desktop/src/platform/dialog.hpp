#pragma once
// Message dialogs with buttons of our choosing, shown without blocking. Main thread only.
#include <functional>
#include <optional>
#include <string>
#include <vector>

typedef struct _GtkWindow GtkWindow;

namespace bm::platform {

enum class MessageKind { info, warning, error };

struct MessageBox {
  std::string title;
  std::string message;
  MessageKind kind = MessageKind::info;
  std::vector<std::string> buttons;  // left to right; the last is the default; empty: one "OK"
};

// The index of the chosen button, or none when the dialog was closed otherwise.
using MessageAnswer = std::function<void(std::optional<std::size_t> button)>;

// Shows the dialog (transient for `parent` when given) and returns at once; `answer` runs on the
// main thread once the dialog is answered or closed. Never fails visibly: a dialog that cannot be
// built answers none.
void show_message(GtkWindow* parent, const MessageBox& box, MessageAnswer answer);

}  // namespace bm::platform
