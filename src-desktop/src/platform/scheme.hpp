#pragma once
// The application's URI scheme ("app://localhost/…"): serves the embedded assets, HTML pages with
// their Content-Security-Policy.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/assets.hpp"

typedef struct _WebKitWebContext WebKitWebContext;

namespace bm::platform {

struct SchemeResponse {
  int status = 200;
  std::string content_type;
  std::optional<std::string> csp;  // HTML pages only
  std::string body;
};

// The answer to one request path ("/index.html"; "/" means "/index.html"). HTML pages get the
// policy with fresh nonces, and the style nonce in place of the page's placeholder.
SchemeResponse serve_asset(const AssetTable& assets, std::string_view csp_policy, std::string_view path);

struct SchemeSource {
  AssetTable assets;
  std::string csp;
};

// Registers the scheme on `context` (once per context) and serves from `source` from now on.
void register_app_scheme(WebKitWebContext* context, std::shared_ptr<const SchemeSource> source);

// "index.html" -> "app://localhost/index.html"; an absolute URL stays as it is.
std::string resolve_page_url(std::string_view page);

}  // namespace bm::platform
