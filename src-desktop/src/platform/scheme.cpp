/*
 * Answers WebKit's requests for the application's scheme from an asset table. WebKit calls
 * on_request_current, which takes the current source from the registry and passes it to
 * on_request; that gets status, type, policy and body from serve_asset and wraps them in a WebKit
 * response. The registry's mutex guards the source and the set of known contexts, since
 * register_app_scheme may replace the source between requests.
 */
#include "platform/scheme.hpp"

#include <mutex>
#include <set>

#include <webkit2/webkit2.h>

#include "platform/csp.hpp"
#include "platform/log.hpp"

namespace bm::platform {

namespace {

constexpr std::string_view kTarget = "platform::scheme";

bool is_html(std::string_view path) { return path.ends_with(".html") || path.ends_with(".htm"); }

void on_request(WebKitURISchemeRequest* request, const SchemeSource* source) {
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  SchemeResponse answer = serve_asset(source->assets, source->csp, raw_path ? raw_path : "/");

  // g_bytes_new copies the body, so the stream stays valid after `answer` is destroyed at the end
  // of this function.
  GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  // Once headers are set, WebKit ignores set_content_type: the type goes into the headers.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", answer.content_type.c_str());
  if (answer.csp) soup_message_headers_replace(headers, "Content-Security-Policy", answer.csp->c_str());
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
  if (answer.status != 200) log::warn(kTarget, "[Scheme] Not found: {}", raw_path ? raw_path : "");
}

// WebKit takes a scheme once per web context, and the default context lives as long as the
// process; an application run again in the same process (tests do) serves its own assets
// through the registration made by the first.
struct Registry {
  std::mutex mutex;
  std::set<WebKitWebContext*> contexts;
  std::shared_ptr<const SchemeSource> current;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: requests may come during exit
  return *r;
}

void on_request_current(WebKitURISchemeRequest* request, gpointer) {
  // This copy keeps the source alive for the whole request even if it is replaced meanwhile, and
  // the lock need not be held while the asset is built.
  std::shared_ptr<const SchemeSource> source;
  {
    std::lock_guard lock(registry().mutex);
    source = registry().current;
  }
  if (source) on_request(request, source.get());
}

}  // namespace

SchemeResponse serve_asset(const AssetTable& assets, std::string_view csp_policy, std::string_view path) {
  // Both "" and "/" become "/index.html", so the key is not empty when front() reads it; "app.js"
  // becomes "/app.js".
  std::string key(path.empty() || path == "/" ? std::string_view("/index.html") : path);
  if (key.front() != '/') key.insert(key.begin(), '/');
  auto body = assets.get(key);
  if (!body) return {404, "text/plain; charset=utf-8", std::nullopt, "not found"};
  SchemeResponse answer{200, content_type_for(key), std::nullopt, std::move(*body)};
  if (is_html(key)) {
    const std::string script_nonce = make_nonce();
    // The same style nonce must reach both the policy and the page, or the browser would not match
    // the page's styles to the policy. It is made anew for each HTML answer.
    const std::string style_nonce = make_nonce();
    answer.csp = build_csp(csp_policy, assets.csp_hashes(key), script_nonce, style_nonce);
    answer.body = fill_style_nonce(answer.body, style_nonce);
  }
  return answer;
}

void register_app_scheme(WebKitWebContext* context, std::shared_ptr<const SchemeSource> source) {
  std::lock_guard lock(registry().mutex);
  // Replaced before the early return below, so a context registered earlier serves the new source
  // as well. All contexts share this one source.
  registry().current = std::move(source);
  if (!registry().contexts.insert(context).second) return;
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                        kAppScheme);
  webkit_web_context_register_uri_scheme(context, kAppScheme, on_request_current, nullptr, nullptr);
}

std::string resolve_page_url(std::string_view page) {
  // "about:" and "data:" addresses need not contain "://", so they are tested separately.
  if (page.find("://") != std::string_view::npos || page.starts_with("about:") || page.starts_with("data:"))
    return std::string(page);
  while (page.starts_with('/')) page.remove_prefix(1);
  // Leading slashes are gone by now, so "index.html" and "//index.html" give the same address,
  // with a single slash after the origin.
  return std::string(kAppOrigin) + "/" + std::string(page);
}

}  // namespace bm::platform
