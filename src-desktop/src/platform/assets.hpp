#pragma once
// The embedded assets: exact-path lookup, Brotli-decompressed on each request.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/config.hpp"

namespace bm::platform {

class AssetTable {
 public:
  explicit AssetTable(Assets assets);

  // The decompressed bytes of the file stored under exactly `path` ("/index.html"); none when it is
  // not stored or its stream does not decompress.
  std::optional<std::string> get(std::string_view path) const;

  // The global hashes followed by those of the page (for its CSP).
  std::vector<std::string> csp_hashes(std::string_view path) const;

  const Assets& all() const { return assets_; }

 private:
  Assets assets_;
};

// Decompresses a whole Brotli stream; none when it is damaged or truncated.
std::optional<std::string> brotli_decompress(std::string_view data);

// The Content-Type for a request path by its extension ("text/html; charset=utf-8", …).
std::string content_type_for(std::string_view path);

}  // namespace bm::platform
