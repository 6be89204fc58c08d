#pragma once
// Desktop notifications over the freedesktop notification service (libnotify).
#include <string>

#include "base/result.hpp"

namespace bm::platform {

// Shows one notification with `title` and `body`. Any thread. The failure (no notification
// service, say) is returned; callers may ignore it.
base::Status show_notification(const std::string& app_name, const std::string& title,
                         const std::string& body);

}  // namespace bm::platform
