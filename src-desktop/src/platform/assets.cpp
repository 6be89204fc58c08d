/*
 * Looks up embedded files by exact path, inflates them with Brotli and picks a Content-Type from
 * the extension. A lookup hands the stored bytes as a view to the decompressor, which builds a new
 * string for each call, so nothing is cached and the table stays unchanged after construction.
 */
#include "platform/assets.hpp"

#include <brotli/decode.h>

namespace bm::platform {

AssetTable::AssetTable(Assets assets) : assets_(std::move(assets)) {}

std::optional<std::string> AssetTable::get(std::string_view path) const {
  // The first entry with this path decides; if its stream is damaged, no later entry is tried.
  for (const auto& file : assets_.files)
    if (file.path == path)
      return brotli_decompress(
          std::string_view(reinterpret_cast<const char*>(file.brotli.data()), file.brotli.size()));
  return std::nullopt;
}

std::vector<std::string> AssetTable::csp_hashes(std::string_view path) const {
  // Starts from a copy, so an unknown path still yields the global hashes.
  std::vector<std::string> hashes = assets_.script_hashes;
  for (const auto& file : assets_.files)
    if (file.path == path) hashes.insert(hashes.end(), file.script_hashes.begin(), file.script_hashes.end());
  return hashes;
}

std::optional<std::string> brotli_decompress(std::string_view data) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  out.reserve(data.size());
  auto* next_in = reinterpret_cast<const uint8_t*>(data.data());
  std::size_t avail_in = data.size();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // Each pass offers an empty 16 KiB buffer while the decoder advances next_in and avail_in
  // itself; 40000 bytes of output need at least three passes.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t buffer[16384];
    uint8_t* next_out = buffer;
    std::size_t avail_out = sizeof buffer;
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - avail_out);
  }
  BrotliDecoderDestroyInstance(state);
  // NEEDS_MORE_INPUT with nothing left means the stream was cut short.
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

std::string content_type_for(std::string_view path) {
  // The last dot counts: "/a.min.js" gives "js". The comparison is case-sensitive, so "JS" ends at
  // the octet-stream fallback.
  const auto dot = path.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? std::string_view{} : path.substr(dot + 1);
  if (ext == "html" || ext == "htm") return "text/html; charset=utf-8";
  if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "json") return "application/json";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "ico") return "image/vnd.microsoft.icon";
  if (ext == "woff2") return "font/woff2";
  if (ext == "txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace bm::platform
