/*
 * Checks classify_link against a table of URLs, then the yes or no that link_policy gives for a
 * local address and for a URL that cannot be read.
 */
#include "shell/link_policy.hpp"

#include <gtest/gtest.h>

using namespace bm::shell;

TEST(LinkPolicy, Classification) {
  struct Case {
    const char* url;
    LinkAction action;
  };
  const Case cases[] = {
      {"https://example.com/docs", LinkAction::open_outside},
      {"http://example.com", LinkAction::open_outside},
      {"HTTPS://Example.COM/Path", LinkAction::open_outside},
      {"http://127.0.0.1:3200/tasks?id=4", LinkAction::allow},
      {"http://127.0.0.1/", LinkAction::allow},
      {"https://localhost:8443/a/b", LinkAction::allow},
      {"http://LOCALHOST:3200/", LinkAction::allow},
      {"http://[::1]:3200/", LinkAction::allow},
      {"http://user:pw@localhost:3200/", LinkAction::allow},
      {"http://127.0.0.2:3200/", LinkAction::open_outside},
      {"http://localhost.:3200/", LinkAction::open_outside},
      {"http://localhost.example.com/", LinkAction::open_outside},
      {"http://127.0.0.1.evil.test/", LinkAction::open_outside},
      {"http://[::2]/", LinkAction::open_outside},
      {"mailto:someone@example.com", LinkAction::open_outside},
      {"tel:+441234567", LinkAction::open_outside},
      {"foo:bar", LinkAction::open_outside},
      {"file:///home/user/notes.txt", LinkAction::open_outside},
      {"app://localhost/index.html", LinkAction::allow},
      {"about:blank", LinkAction::allow},
      {"data:text/html,hi", LinkAction::allow},
      {"blob:app://localhost/0f1e", LinkAction::allow},
      {"no scheme at all", LinkAction::refuse},
      {"http://[::1/", LinkAction::refuse},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_link(c.url), c.action) << c.url;
}

TEST(LinkPolicy, LocalAddressesAreAllowedWithoutTheOpener) {
  // One URL is of an allowed kind and the other is refused, so neither takes the open_outside
  // path.
  EXPECT_TRUE(link_policy("http://127.0.0.1:3200/"));
  EXPECT_FALSE(link_policy("http://[::1/"));
}
