// The release notice: what a worker answer announces, the record of the announced build, and
// whole checks against a real local peer with the record in a real folder.
#include "supervisor/release_notice.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <fstream>
#include <sstream>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>

#include "base/tests/file_size_limit.hpp"
#include "platform/runtime.hpp"
#include "testing/raw_peer.hpp"

namespace bm::supervisor::testing {
namespace {

using bm::test::RawPeer;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The {v} is filled in by release_notice, so build 812 with the tag rc2 turns this into
// "Brindlemoorix build 812 (rc2) is available — run this to update:".
const std::string kHeading = "Brindlemoorix {v} is available — run this to update:";
// Expected wherever an answer carries no usable install command. Spelled out here rather than
// taken from default_install_command(), so that a change there fails a test.
const std::string kDefault = "curl -fsSL https://brindlemoorix.ai/install.sh | bash";

// An answer that meets every condition for a notice. The cases below alter one place in it at a
// time, so a different outcome can be put down to that place.
nlohmann::json answer_812() {
  return nlohmann::json::parse(R"({"enabled":true,"available":true,
      "latest":{"build":812,"ci_tag":"rc2"},"dismissed_build":0,
      "install":{"unix":"curl -fsSL https://example.test/get.sh | sh"}})");
}

// The answer is taken by value, so each case edits its own copy. The pointer may reach inside
// ("/latest/build") or replace a whole member ("/install").
nlohmann::json with(nlohmann::json answer, const std::string& pointer, nlohmann::json value) {
  answer[nlohmann::json::json_pointer(pointer)] = std::move(value);
  return answer;
}

// Works on top-level keys; erasing a key that is not there changes nothing.
nlohmann::json without(nlohmann::json answer, const std::string& key) {
  answer.erase(key);
  return answer;
}

TEST(ReleaseNotice, WhatAnAnswerAnnounces) {
  struct Case {
    const char* name;
    nlohmann::json answer;
    // The build recorded as announced before, 0 for none. A build has to be greater to be
    // announced: 812 passes against 811, but not against 812 or 900.
    std::uint64_t notified;
    std::optional<std::string> text;  // none: nothing is announced
  };
  const std::string notice_812 =
      "Brindlemoorix build 812 (rc2) is available — run this to update:\n"
      "curl -fsSL https://example.test/get.sh | sh";
  // The switches differ in what they tolerate. Only a real false in "enabled" silences the notice,
  // while "available" has to be a real true, so 1 or a missing key announces nothing. A dismissed
  // build of 812 or above silences 812, and one that is negative or a text counts as no dismissal.
  // The tag appears only when it is a text that is not empty, and a blank install command gives
  // way to the default.
  const std::vector<Case> cases = {
      {"newer build", answer_812(), 811, notice_812},
      {"never announced", answer_812(), 0, notice_812},
      {"already announced", answer_812(), 812, std::nullopt},
      {"a later build was announced", answer_812(), 900, std::nullopt},
      {"dismissed", with(answer_812(), "/dismissed_build", 812), 0, std::nullopt},
      {"a later build dismissed", with(answer_812(), "/dismissed_build", 813), 0, std::nullopt},
      {"an earlier build dismissed", with(answer_812(), "/dismissed_build", 811), 0, notice_812},
      {"negative dismissed", with(answer_812(), "/dismissed_build", -5), 0, notice_812},
      {"dismissed as text", with(answer_812(), "/dismissed_build", "812"), 0, notice_812},
      {"disabled", with(answer_812(), "/enabled", false), 0, std::nullopt},
      {"enabled missing", without(answer_812(), "enabled"), 0, notice_812},
      {"enabled as text", with(answer_812(), "/enabled", "false"), 0, notice_812},
      {"not available", with(answer_812(), "/available", false), 0, std::nullopt},
      {"available missing", without(answer_812(), "available"), 0, std::nullopt},
      {"available as 1", with(answer_812(), "/available", 1), 0, std::nullopt},
      {"latest missing", without(answer_812(), "latest"), 0, std::nullopt},
      {"latest a number", with(answer_812(), "/latest", 812), 0, std::nullopt},
      {"build zero", with(answer_812(), "/latest/build", 0), 0, std::nullopt},
      {"build negative", with(answer_812(), "/latest/build", -812), 0, std::nullopt},
      {"build fractional", with(answer_812(), "/latest/build", 812.5), 0, std::nullopt},
      {"build as text", with(answer_812(), "/latest/build", "812"), 0, std::nullopt},
      {"no tag", with(answer_812(), "/latest", nlohmann::json{{"build", 812}}), 0,
       "Brindlemoorix build 812 is available — run this to update:\n"
       "curl -fsSL https://example.test/get.sh | sh"},
      {"empty tag", with(answer_812(), "/latest/ci_tag", ""), 0,
       "Brindlemoorix build 812 is available — run this to update:\n"
       "curl -fsSL https://example.test/get.sh | sh"},
      {"tag not a text", with(answer_812(), "/latest/ci_tag", 2), 0,
       "Brindlemoorix build 812 is available — run this to update:\n"
       "curl -fsSL https://example.test/get.sh | sh"},
      {"blank install command", with(answer_812(), "/install/unix", "  \t "), 0,
       "Brindlemoorix build 812 (rc2) is available — run this to update:\n" + kDefault},
      {"install command kept untrimmed", with(answer_812(), "/install/unix", " run me "), 0,
       "Brindlemoorix build 812 (rc2) is available — run this to update:\n run me "},
      {"install not an object", with(answer_812(), "/install", "x"), 0,
       "Brindlemoorix build 812 (rc2) is available — run this to update:\n" + kDefault},
      {"not an object", nlohmann::json::array({1, 2}), 0, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto notice = release_notice(c.answer, c.notified, kHeading);
    // An ASSERT, because the lines below dereference c.text: once both sides agree, a notice that
    // exists implies an expected text that exists.
    ASSERT_EQ(notice.has_value(), c.text.has_value()) << c.name;
    if (notice) {
      EXPECT_EQ(notice->text, *c.text) << c.name;
      EXPECT_EQ(notice->build, 812u) << c.name;
    }
  }
}

TEST(ReleaseNotice, TheDefaultCommandIsOneLineOf53Characters) {
  EXPECT_EQ(default_install_command(), kDefault);
  // size() counts bytes, which equal characters here because the command is plain ASCII. A line
  // feed at the end would make it 54.
  EXPECT_EQ(default_install_command().size(), 53u);
}

TEST(ReleaseNotice, EveryPlaceholderOfTheHeadingIsReplaced) {
  // Replacing only the first placeholder would leave "/{v}" in the text. The heading holds no line
  // feed, so the one before the command comes from release_notice itself.
  const auto notice = release_notice(answer_812(), 0, "{v}/{v}");
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->text, "build 812 (rc2)/build 812 (rc2)\ncurl -fsSL https://example.test/get.sh | sh");
}

// Gives each test an empty directory of its own. The process id keeps parallel runs apart, and the
// test name keeps tests of one process apart.
class Folder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           fmt::format("bm-release-{}-{}", ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that ended before TearDown may have left a folder under the same name, and
    // create_directories would keep its contents.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Returns the exact bytes, so blanks and line feeds count in comparisons. A missing file reads
  // as an empty text, which is why tests that care about its presence ask fs::exists.
  std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  fs::path dir_;
};

using Record = Folder;

TEST_F(Record, TheRecordedBuildIsReadLeniently) {
  // Blanks around the number and a leading plus are accepted; anything else that is not a plain
  // number reads as 0, the same as no record. 18446744073709551615 is the largest 64-bit value,
  // and one more reads as 0 instead of wrapping or stopping at the maximum.
  const std::vector<std::pair<std::optional<std::string>, std::uint64_t>> cases = {
      {std::nullopt, 0},       {"812", 812},   {" 812\n", 812}, {"+812", 812},
      {"letters", 0},          {"", 0},        {"+", 0},        {"-812", 0},
      {"8 12", 0},             {"812.0", 0},   {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", 0},
  };
  const fs::path file = dir_ / "release_notified";
  for (const auto& [content, expected] : cases) {
    // Every row starts without a file, so the row without content reads a truly missing one
    // wherever it stands in the table.
    fs::remove(file);
    // The stream is a temporary and closes at the end of this statement, so the content is in the
    // file before it is read.
    if (content) std::ofstream(file, std::ios::binary) << *content;
    EXPECT_EQ(read_release_notified(file), expected) << content.value_or("(missing)");
  }
}

TEST_F(Record, TheBuildIsWrittenWithoutALineFeedAndItsFolderMade) {
  const fs::path file = dir_ / "run" / "release_notified";
  // The "run" folder does not exist yet, so this write has to create it.
  EXPECT_TRUE(write_release_notified(file, 812));
  EXPECT_EQ(read(file), "812");
  // A shorter number after a longer one: writing 9 over "812" without dropping the old content
  // would leave "912".
  EXPECT_TRUE(write_release_notified(file, 9));
  EXPECT_EQ(read(file), "9");
  // A regular file stands where the folder would have to be, so the write must report failure.
  std::ofstream(dir_ / "file") << "x";
  EXPECT_FALSE(write_release_notified(dir_ / "file" / "release_notified", 1));
}

// The record is replaced whole: a link planted at its path is replaced, not written through, and
// a write cut short leaves the build recorded before.
TEST_F(Record, TheRecordIsReplacedWholeNeverThroughALink) {
  const fs::path file = dir_ / "run" / "release_notified";
  fs::create_directories(file.parent_path());
  std::ofstream(dir_ / "victim") << "precious";
  fs::create_symlink(dir_ / "victim", file);
  EXPECT_TRUE(write_release_notified(file, 812));
  EXPECT_EQ(read(dir_ / "victim"), "precious");
  // symlink_status looks at the entry itself and does not follow it; fs::status would describe the
  // target instead.
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(file)));
  EXPECT_EQ(read(file), "812");

  base::Status recorded;
  {
    // The inner block confines the limit to this one write, so the checks below run without it.
    const ::base::testing::FileSizeLimit limit(1);
    recorded = write_release_notified(file, 813);
  }
  ASSERT_FALSE(recorded);
  EXPECT_EQ(read(file), "812");
  // Counts the entries of the folder: the record alone gives 1, and a temporary file left by the
  // failed write would give 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

// Content-Length is taken from the body, so the client can tell where the reply ends. The reason
// phrase is the same X for every status.
std::string http_reply(int status, const std::string& body) {
  return fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\n\r\n{}", status, body.size(), body);
}

class ReleaseCheck : public Folder {
 protected:
  // One check against `peer`, with `notified` recorded before (none: no record).
  void check(std::uint16_t port, std::optional<std::string> token = "tok") {
    ReleaseNoticeHost host;
    // The lambda holds port and token by reference, which works because check() does not return
    // before the coroutine has finished.
    host.target = [&] { return ReleaseTarget{port, token, dir_ / "run"}; };
    host.heading = [] { return kHeading; };
    host.notify = [this](const std::string& text) { notices_.push_back(text); };
    host.blocking = &runtime_.blocking();
    ReleaseTiming timing;
    timing.request = 5s;
    // get() blocks the test until the check is over and rethrows an exception that escaped it.
    // After that the test can read notices_ without a lock.
    asio::co_spawn(runtime_.io(), release_check(host, timing), asio::use_future).get();
  }
  // Writes the content as given, so a test can plant records the program itself would not write,
  // such as " 812\n" or plain words.
  void record(const std::string& content) {
    fs::create_directories(dir_ / "run");
    std::ofstream(dir_ / "run" / "release_notified") << content;
  }
  platform::Runtime runtime_{2, 1};
  std::vector<std::string> notices_;
};

TEST_F(ReleaseCheck, ANewerBuildIsAnnouncedOnceAndRecorded) {
  RawPeer worker(http_reply(200, answer_812().dump()));
  record("811");
  check(worker.port());
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_EQ(notices_[0],
            "Brindlemoorix build 812 (rc2) is available — run this to update:\n"
            "curl -fsSL https://example.test/get.sh | sh");
  EXPECT_EQ(read(dir_ / "run" / "release_notified"), "812");
  check(worker.port());
  // notices_ gathers over both checks, so a count still at 1 means the second one added nothing:
  // it found 812 recorded, and 812 is not greater than 812.
  EXPECT_EQ(notices_.size(), 1u) << "nothing at the next check";

  const auto requests = worker.requests();
  // The second check does ask the worker; it stays quiet because of the record, not because the
  // request was skipped.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].starts_with("GET /internal/update/status HTTP/1.1\r\n")) << requests[0];
  // The line ends on both sides make this match a whole header line, not a part of a longer one.
  EXPECT_NE(requests[0].find("\r\nX-Internal-Token: tok\r\n"), std::string::npos) << requests[0];
}

TEST_F(ReleaseCheck, NoTokenNoHeader) {
  RawPeer worker(http_reply(200, answer_812().dump()));
  check(worker.port(), std::nullopt);
  EXPECT_EQ(notices_.size(), 1u);
  ASSERT_EQ(worker.requests().size(), 1u);
  EXPECT_EQ(worker.requests()[0].find("X-Internal-Token"), std::string::npos);
}

TEST_F(ReleaseCheck, AnswersThatAnnounceNothingWriteNothing) {
  struct Case {
    const char* name;
    std::string reply;
    std::optional<std::string> recorded;
  };
  // The 500 and 401 replies carry a body that would be announced under 200, so the status alone
  // must stop them. In "recorded with blanks" the record has to keep its blanks, which shows that
  // it is not rewritten.
  const std::vector<Case> cases = {
      {"dismissed", http_reply(200, with(answer_812(), "/dismissed_build", 812).dump()), std::nullopt},
      {"disabled", http_reply(200, with(answer_812(), "/enabled", false).dump()), std::nullopt},
      {"lower build", http_reply(200, with(answer_812(), "/latest/build", 700).dump()), "811"},
      {"recorded with blanks", http_reply(200, answer_812().dump()), " 812\n"},
      {"malformed", http_reply(200, "{\"enabled\":"), std::nullopt},
      {"not JSON", http_reply(200, "<html>"), std::nullopt},
      {"server error", http_reply(500, answer_812().dump()), std::nullopt},
      {"unauthorised", http_reply(401, answer_812().dump()), std::nullopt},
      {"no answer", "garbage", std::nullopt},
  };
  for (const auto& c : cases) {
    // Clears the record of the previous row. notices_ is not cleared, so a notice in one row also
    // fails the rows after it.
    fs::remove_all(dir_ / "run");
    if (c.recorded) record(*c.recorded);
    RawPeer worker(c.reply);
    check(worker.port());
    EXPECT_TRUE(notices_.empty()) << c.name;
    EXPECT_EQ(fs::exists(dir_ / "run" / "release_notified"), c.recorded.has_value()) << c.name;
    if (c.recorded) {
      EXPECT_EQ(read(dir_ / "run" / "release_notified"), *c.recorded) << c.name;
    }
  }
}

TEST_F(ReleaseCheck, LettersInTheRecordAnnounceTheBuildAgain) {
  RawPeer worker(http_reply(200, answer_812().dump()));
  // Words read as 0, so 812 counts as new; the check then replaces them with a proper number.
  record("eight hundred");
  check(worker.port());
  EXPECT_EQ(notices_.size(), 1u);
  EXPECT_EQ(read(dir_ / "run" / "release_notified"), "812");
}

TEST_F(ReleaseCheck, WithoutAContextNothingIsAsked) {
  RawPeer worker(http_reply(200, answer_812().dump()));
  ReleaseNoticeHost host;
  // Without a target there is no port to ask. Heading and blocking stay unset here, so the check
  // has to end before it needs either.
  host.target = [] { return std::nullopt; };
  host.notify = [this](const std::string& text) { notices_.push_back(text); };
  asio::co_spawn(runtime_.io(), release_check(host, ReleaseTiming{}), asio::use_future).get();
  EXPECT_TRUE(worker.requests().empty());
  EXPECT_TRUE(notices_.empty());
}

TEST_F(ReleaseCheck, ABuildThatCannotBeRecordedIsAnnouncedAgainLater) {
  RawPeer worker(http_reply(200, answer_812().dump()));
  // With a file at "run" the record cannot be written. The notice is shown all the same, and the
  // next check reads 0 again and repeats it.
  std::ofstream(dir_ / "run") << "a file where the folder should be";
  check(worker.port());
  check(worker.port());
  EXPECT_EQ(notices_.size(), 2u);
}

// The loop with its waits shortened: the first check comes after the first wait, and a build
// is announced once however often the loop asks.
TEST_F(ReleaseCheck, TheLoopAsksAgainAndAnnouncesOnce) {
  RawPeer worker(http_reply(200, answer_812().dump()));
  // Ended before the peer: a check cut short closes its connection when the runtime goes.
  auto runtime = std::make_unique<platform::Runtime>(2, 1);
  std::promise<void> asked_thrice;
  std::atomic<int> asks{0};
  ReleaseNoticeHost host;
  host.target = [&]() -> std::optional<ReleaseTarget> {
    // Exactly 3, not "at least 3": the loop goes on asking, and a second set_value on the same
    // promise would throw.
    if (++asks == 3) asked_thrice.set_value();
    return ReleaseTarget{worker.port(), std::nullopt, dir_ / "run"};
  };
  host.heading = [] { return kHeading; };
  host.notify = [this](const std::string& text) { notices_.push_back(text); };
  host.blocking = &runtime->blocking();
  ReleaseTiming timing;
  timing.first = 10ms;
  timing.interval = 10ms;
  runtime->spawn(release_notice_loop(host, timing));
  ASSERT_EQ(asked_thrice.get_future().wait_for(30s), std::future_status::ready);
  // Ends the loop before the results are read, so nothing adds to notices_ during the checks
  // below.
  runtime.reset();
  EXPECT_EQ(notices_.size(), 1u);
  // The third ask may be cut off before its request goes out, so only the two rounds before it are
  // certain.
  EXPECT_GE(worker.requests().size(), 2u);
}

}  // namespace
}  // namespace bm::supervisor::testing
