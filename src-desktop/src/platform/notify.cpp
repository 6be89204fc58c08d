/*
 * Shows a desktop notification through libnotify and turns its errors into a returned failure
 * text. The library is set up on the first call only.
 */
#include "platform/notify.hpp"

#include <mutex>

#include <libnotify/notify.h>

#include <fmt/format.h>

namespace bm::platform {

base::Status show_notification(const std::string& app_name, const std::string& title,
                         const std::string& body) {
  // libnotify keeps one process-wide connection; initialise it once, from whichever thread
  // notifies first.
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [&] { ready = notify_init(app_name.c_str()); });
  // The first call's app_name holds for the whole process, and a failed set-up is remembered:
  // later calls fail here without another try.
  if (!ready) return base::failure("the notification service is not available");

  NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
  GError* error = nullptr;
  const bool shown = notify_notification_show(n, &error);
  g_object_unref(n);
  if (shown) return base::success();
  // The error may be unset even on failure, hence the fallback text.
  std::string message = error ? error->message : "unknown error";
  g_clear_error(&error);
  return base::failure(fmt::format("cannot show a notification: {}", message));
}

}  // namespace bm::platform
