#pragma once
// The Content-Security-Policy of an embedded HTML page: the configured policy plus the page's
// script hashes and fresh nonces.
#include <string>
#include <string_view>
#include <vector>

namespace bm::platform {

// Written in a page as <style nonce="__STYLE_NONCE__">; replaced by the response's style nonce.
inline constexpr std::string_view kStyleNoncePlaceholder = "__STYLE_NONCE__";

// A fresh nonce: 16 random bytes from the system's source, base64 (24 characters).
std::string make_nonce();

// `policy` with the hashes and "'nonce-<script_nonce>'" appended to script-src and
// "'nonce-<style_nonce>'" to style-src (each directive added at the end when missing).
std::string build_csp(std::string_view policy, const std::vector<std::string>& script_hashes,
                      std::string_view script_nonce, std::string_view style_nonce);

// `html` with every style-nonce placeholder replaced by `style_nonce`.
std::string fill_style_nonce(std::string_view html, std::string_view style_nonce);

// "'sha256-<base64 of the SHA-256 of data>'" (the form a build step also computes).
std::string script_hash(std::string_view data);

}  // namespace bm::platform
