#pragma once
// The desktop login ticket that the application signs and the dashboard checks.
//
// A ticket is "{seconds}.{hmac}": the Unix time in whole seconds, a dot, and the 64 lower-case
// hexadecimal digits of HMAC-SHA-256 keyed with the internal API token (its UTF-8 bytes) over
// the prefix below, one blank, and the same seconds. The prefix names the ticket's purpose and
// version, so a signature made for anything else with the same token never passes as a login.
// The stand-in dashboard's copy of the prefix is generated from this line at build time.
#include <string_view>

namespace console {

inline constexpr std::string_view kDesktopTicketPrefix = "brindlemoorix-desktop-ticket-v1";
static_assert(kDesktopTicketPrefix.size() == 31);

}  // namespace console
