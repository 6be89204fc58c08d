/*
 * Builds the policy text for a page and the tokens that go into it. A caller makes nonces with
 * make_nonce, passes them to build_csp, and gives the same style nonce to fill_style_nonce, since
 * the browser accepts an inline style only if its nonce matches the one in the policy. Nonces and
 * script hashes share one base64 helper. No state is kept between calls.
 */
#include "platform/csp.hpp"

#include <unistd.h>

#include <cstdlib>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <fmt/format.h>

namespace bm::platform {

namespace {

std::string base64(const unsigned char* data, std::size_t size) {
  // Every started group of 3 bytes becomes 4 characters: 16 bytes give 24, 32 bytes give 44.
  // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator and is
  // not counted in n.
  std::string out(4 * ((size + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string_view directive_name(std::string_view directive) {
  return directive.substr(0, directive.find_first_of(" \t"));
}

}  // namespace

std::string make_nonce() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // RAND_bytes only fails without an entropy source; a nonce must never be predictable, so
    // fall back to the kernel's source directly.
    if (getentropy(bytes, sizeof bytes) != 0) std::abort();
  }
  return base64(bytes, sizeof bytes);
}

std::string build_csp(std::string_view policy, const std::vector<std::string>& script_hashes,
                      std::string_view script_nonce, std::string_view style_nonce) {
  // Each source carries its own leading space, so the whole text can be appended directly to a
  // directive.
  std::string script_extra;
  for (const auto& h : script_hashes) script_extra += " " + h;
  script_extra += fmt::format(" 'nonce-{}'", script_nonce);
  const std::string style_extra = fmt::format(" 'nonce-{}'", style_nonce);

  std::vector<std::string> directives;
  bool saw_script = false, saw_style = false;
  std::size_t start = 0;
  // After a trailing ";" start equals the size; the piece is then empty and gets skipped.
  while (start <= policy.size()) {
    const auto end = policy.find(';', start);
    const auto piece = trim(policy.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (!piece.empty()) {
      std::string d(piece);
      const auto name = directive_name(piece);
      if (name == "script-src") {
        d += script_extra;
        saw_script = true;
      } else if (name == "style-src") {
        d += style_extra;
        saw_style = true;
      }
      directives.push_back(std::move(d));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // Without its own directive the browser would fall back to default-src, which gets no nonce
  // here. With nonces A and B, "default-src 'self'; style-src 'self'" becomes "default-src 'self';
  // style-src 'self' 'nonce-B'; script-src 'nonce-A'".
  if (!saw_script) directives.push_back("script-src" + script_extra);
  if (!saw_style) directives.push_back("style-src" + style_extra);
  return fmt::format("{}", fmt::join(directives, "; "));
}

std::string fill_style_nonce(std::string_view html, std::string_view style_nonce) {
  std::string out;
  out.reserve(html.size());
  std::size_t pos = 0;
  while (true) {
    const auto hit = html.find(kStyleNoncePlaceholder, pos);
    if (hit == std::string_view::npos) break;
    out.append(html.substr(pos, hit - pos));
    out.append(style_nonce);
    // Continues behind the placeholder in the source, so inserted text is not searched again.
    pos = hit + kStyleNoncePlaceholder.size();
  }
  out.append(html.substr(pos));
  return out;
}

std::string script_hash(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return "'sha256-" + base64(digest, sizeof digest) + "'";
}

}  // namespace bm::platform
