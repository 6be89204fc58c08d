/*
 * Checks how the content security policy is put together and how packed assets are served with it.
 * build_csp adds script hashes and nonces to a base policy, and serve_asset unpacks an asset,
 * fills the style nonce into HTML and returns the policy that names the same nonce. The nonce in
 * the body and the one in the policy must agree within a response and differ between responses.
 */
#include "platform/csp.hpp"

#include <set>

#include <gtest/gtest.h>

#include "platform/assets.hpp"
#include "platform/scheme.hpp"
#include "platform/tests/brotli_util.hpp"

namespace bm::platform {
namespace {

constexpr const char* kPolicy =
    "default-src 'self' app:; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; connect-src 'self'";

// Hashes go to script-src alone, in the given order and ahead of its nonce. Each of the two
// directives gets its own nonce, and the others stay as they were.
TEST(Csp, AddsHashesAndNoncesInPlace) {
  const std::string csp = build_csp(kPolicy, {"'sha256-AAA='", "'sha256-BBB='"}, "sn", "tn");
  EXPECT_EQ(csp,
            "default-src 'self' app:; script-src 'self' 'unsafe-inline' 'sha256-AAA=' 'sha256-BBB=' 'nonce-sn'; "
            "style-src 'self' 'unsafe-inline' 'nonce-tn'; img-src 'self' data:; connect-src 'self'");
}

TEST(Csp, AddsMissingDirectivesAndDropsEmptyOnes) {
  EXPECT_EQ(build_csp("default-src 'self';;  ", {}, "a", "b"),
            "default-src 'self'; script-src 'nonce-a'; style-src 'nonce-b'");
  // a directive whose name only begins like script-src is another directive
  EXPECT_EQ(build_csp("script-src-elem 'self'", {}, "a", "b"),
            "script-src-elem 'self'; script-src 'nonce-a'; style-src 'nonce-b'");
}

TEST(Csp, NoncesAreFreshAndBase64) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string n = make_nonce();
    // The length must be fixed: the Served test cuts exactly 24 characters out of a policy.
    EXPECT_EQ(n.size(), 24u);
    EXPECT_EQ(n.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    seen.insert(n);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(Csp, ScriptHashIsTheSha256OfTheBytes) {
  // printf 'alert(1)' | openssl dgst -sha256 -binary | base64
  EXPECT_EQ(script_hash("alert(1)"), "'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='");
  // Empty input has a hash too. The 53 characters are two quotes, the 7 of "sha256-" and the 44 of
  // 32 bytes in Base64.
  EXPECT_EQ(script_hash("").size(), 53u);
}

TEST(Csp, FillsEveryPlaceholder) {
  EXPECT_EQ(fill_style_nonce("<style nonce=\"__STYLE_NONCE__\"></style><i>__STYLE_NONCE__</i>", "XY"),
            "<style nonce=\"XY\"></style><i>XY</i>");
  EXPECT_EQ(fill_style_nonce("no placeholder", "XY"), "no placeholder");
}

// Members are initialized in the order of declaration and each builds on earlier ones, so the
// texts must stay above their packed forms and those above the table. The broken page is the first
// half of a valid Brotli stream.
class Served : public ::testing::Test {
 protected:
  const std::string html = "<style nonce=\"__STYLE_NONCE__\">p{}</style><script src=\"a.js\"></script>";
  const std::string js = "document.title = 'x';";
  const std::string html_br = brotli(html);
  const std::string js_br = brotli(js);
  const std::string broken = html_br.substr(0, html_br.size() / 2);
  AssetTable table{Assets{{{"/index.html", as_bytes(html_br), {"'sha256-PAGE='"}},
                           {"/a.js", as_bytes(js_br), {}},
                           {"/broken.html", as_bytes(broken), {}}},
                          {script_hash(js)}}};
};

TEST_F(Served, HtmlGetsItsPolicyAndTheStyleNonce) {
  const SchemeResponse r = serve_asset(table, kPolicy, "/index.html");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "text/html; charset=utf-8");
  ASSERT_TRUE(r.csp.has_value());
  const auto style_at = r.csp->find("style-src 'self' 'unsafe-inline' 'nonce-");
  ASSERT_NE(style_at, std::string::npos) << *r.csp;
  // The text searched for is 40 characters long, so the nonce starts 40 past its beginning.
  const std::string style_nonce = r.csp->substr(style_at + 40, 24);
  EXPECT_EQ(r.body, "<style nonce=\"" + style_nonce + "\">p{}</style><script src=\"a.js\"></script>");
  // the global hash comes before the page's own, then the script nonce (not the style one)
  const auto script_at = r.csp->find("script-src 'self' 'unsafe-inline' " + script_hash(js) + " 'sha256-PAGE=' 'nonce-");
  ASSERT_NE(script_at, std::string::npos) << *r.csp;
  // script-src stands before style-src in the policy, so a nonce shared by both would be found
  // earlier than this position.
  EXPECT_EQ(r.csp->find(style_nonce), style_at + 40);

  const SchemeResponse again = serve_asset(table, kPolicy, "/");
  EXPECT_EQ(again.status, 200);
  EXPECT_NE(*again.csp, *r.csp);  // fresh nonces per response
}

// An asset that cannot be unpacked is answered like a missing one, never with partial content.
// Paths are case-sensitive.
TEST_F(Served, ScriptsCarryNoPolicyAndMissingOrBrokenIs404) {
  const SchemeResponse r = serve_asset(table, kPolicy, "/a.js");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "text/javascript; charset=utf-8");
  EXPECT_FALSE(r.csp.has_value());
  EXPECT_EQ(r.body, js);
  EXPECT_EQ(serve_asset(table, kPolicy, "/missing.js").status, 404);
  EXPECT_EQ(serve_asset(table, kPolicy, "/broken.html").status, 404);
  EXPECT_EQ(serve_asset(table, kPolicy, "/INDEX.html").status, 404);
}

TEST(Brotli, RoundTripsAndRejectsDamage) {
  std::string big;
  // 7919 % 26 is 15, so each letter lies 15 places after the last, wrapping round: a, p, e, t. The
  // largest product, 99999 * 7919, still fits an int.
  for (int i = 0; i < 100000; ++i) big += static_cast<char>('a' + (i * 7919) % 26);
  EXPECT_EQ(brotli_decompress(brotli(big)), big);
  // An empty text is a valid result, distinct from the missing value that damaged input gives.
  EXPECT_EQ(brotli_decompress(brotli("")), "");
  const std::string packed = brotli(big);
  EXPECT_FALSE(brotli_decompress(packed.substr(0, packed.size() - 3)).has_value());
  EXPECT_FALSE(brotli_decompress("definitely not brotli").has_value());
}

}  // namespace
}  // namespace bm::platform
