/*
 * Checks the answering side of a command call: a Reply delivers one answer, whichever copy or
 * thread gives it, and text_arg accepts only string arguments. The Reply tests collect what
 * arrives in an Answers.
 */
#include "platform/invoke.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace bm::platform {
namespace {

// The callback keeps `this`, so an Answers must outlive the replies made from it. `got` has no
// lock, which is why the test with a thread joins it before going on.
struct Answers {
  std::vector<std::pair<bool, std::string>> got;
  Reply reply() {
    return make_reply([this](bool ok, std::string text) { got.emplace_back(ok, std::move(text)); });
  }
};

TEST(Reply, FirstAnswerWinsAcrossCopiesAndThreads) {
  Answers a;
  {
    Reply r = a.reply();
    Reply copy = r;
    std::thread t([copy] { copy.resolve({{"x", 1}}); });
    t.join();
    r.reject("too late");
    r.resolve(nullptr);
    EXPECT_TRUE(r.answered());
  }
  ASSERT_EQ(a.got.size(), 1u);
  EXPECT_EQ(a.got[0], std::make_pair(true, std::string(R"({"x":1})")));
}

TEST(Reply, DroppedUnansweredIsRejectedOnce) {
  Answers a;
  { Reply r = a.reply(); }
  ASSERT_EQ(a.got.size(), 1u);
  EXPECT_FALSE(a.got[0].first);
  EXPECT_EQ(a.got[0].second, "the command gave no answer");
}

TEST(Reply, InvalidUtf8IsReplacedNotThrown) {
  Answers a;
  a.reply().resolve(std::string("a\xff"));
  ASSERT_EQ(a.got.size(), 1u);
  // The byte 0xff cannot occur in UTF-8; it becomes U+FFFD, whose bytes are EF BF BD, inside the
  // JSON quotes.
  EXPECT_EQ(a.got[0].second, "\"a\xEF\xBF\xBD\"");
}

TEST(TextArg, TakesTextsOnly) {
  Invocation call;
  call.command = "ui_language_changed";
  call.args = {{"language", "de"}, {"n", 3}, {"nul", nullptr}};
  EXPECT_EQ(text_arg(call, "language").value(), "de");
  // A number and a null are refused, not converted, and "Language" fails because keys are
  // case-sensitive.
  for (const char* key : {"n", "nul", "missing", "Language"}) {
    const auto r = text_arg(call, key);
    ASSERT_FALSE(r.ok()) << key;
    EXPECT_NE(r.error().find(std::string("`") + key + "` of command `ui_language_changed`"), std::string::npos)
        << r.error();
  }
  call.args = nlohmann::json::array();
  EXPECT_FALSE(text_arg(call, "language").ok());
}

}  // namespace
}  // namespace bm::platform
