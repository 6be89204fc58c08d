/*
 * Checks how the shell stores its status and reports it. A snapshot answers with a default record,
 * then with the stored early status, and from the moment a handle is set with the status shared
 * through that handle. The slot that takes the handle accepts one value for good, and the JSON
 * tests cover the text and the value made from a status. No supervisor runs here: the tests build
 * a handle themselves and write into its shared status what a snapshot should then read.
 */
#include "shell/states.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "shell/application.hpp"

using namespace bm::shell;
namespace records = bm::records;
namespace sv = bm::supervisor;

namespace {

// A handle with nothing running behind it. The receiving end is kept beside it, so the channel
// stays whole as long as the struct lives.
struct Supervisor {
  Supervisor() {
    auto [sender, receiver] = bm::platform::make_channel<sv::SupervisorCommand>();
    handle = std::make_shared<sv::SupervisorHandle>(
        sv::SupervisorHandle{sender, std::make_shared<sv::SharedStatus>(),
                             std::make_shared<std::atomic<bool>>(false)});
    commands.emplace(std::move(receiver));
  }
  std::shared_ptr<sv::SupervisorHandle> handle;
  std::optional<sv::CommandReceiver> commands;
};

records::ShellStatus status_with(records::ShellState state, const char* message) {
  records::ShellStatus s;
  s.state = state;
  s.message = message;
  return s;
}

}  // namespace

TEST(StatusSnapshot, DefaultThenEarlyThenTheSupervisorsOwn) {
  SupervisorState state;
  EXPECT_EQ(status_snapshot(state), records::ShellStatus{});

  store_status(state, status_with(records::ShellState::starting, "Moving your data"));
  EXPECT_EQ(status_snapshot(state), status_with(records::ShellState::starting, "Moving your data"));
  store_status(state, status_with(records::ShellState::crashed, "Broke"));
  EXPECT_EQ(status_snapshot(state).message, "Broke") << "a new early status replaces the old";

  // Once the handle is set, the supervisor's own (still default) status answers, never the
  // early one, which is not cleared.
  Supervisor supervisor;
  ASSERT_TRUE(state.handle.set(supervisor.handle));
  EXPECT_EQ(status_snapshot(state), records::ShellStatus{});
  {
    // Changes to the shared status are made under its mutex, which a running supervisor and its
    // readers would share.
    std::lock_guard lock(supervisor.handle->status->mutex);
    supervisor.handle->status->status.state = records::ShellState::running;
  }
  EXPECT_EQ(status_snapshot(state).state, records::ShellState::running);
  // Storing an early status is still allowed at this point, but it no longer shows.
  store_status(state, status_with(records::ShellState::crashed, "late"));
  EXPECT_EQ(status_snapshot(state).state, records::ShellState::running);
}

TEST(StatusSnapshot, CopiesAreIndependent) {
  SupervisorState state;
  records::ShellStatus stored = status_with(records::ShellState::starting, "a");
  stored.log_tail = {"x"};
  store_status(state, stored);
  records::ShellStatus copy = status_snapshot(state);
  // If the copy shared its list with the stored status, the next snapshot would give "x" and "y".
  copy.log_tail.push_back("y");
  EXPECT_EQ(status_snapshot(state).log_tail, std::vector<std::string>{"x"});
}

TEST(SetOnce, FirstValueStaysForEveryReader) {
  SetOnce<const int> slot;
  EXPECT_FALSE(slot.is_set());
  EXPECT_EQ(slot.get(), nullptr);

  // Many setters race; exactly one wins and every reader sees that one.
  std::vector<std::thread> setters;
  // set returns true for the winner and false for the others, so the sum over eight threads is 1.
  std::atomic<int> wins{0};
  for (int i = 0; i < 8; ++i)
    setters.emplace_back([&, i] { wins += slot.set(std::make_shared<const int>(i)); });
  for (auto& t : setters) t.join();
  EXPECT_EQ(wins.load(), 1);
  // Which number won is left to chance, so the test remembers the pointer and checks that a later
  // set does not replace it.
  const auto first = slot.get();
  ASSERT_TRUE(first);
  EXPECT_FALSE(slot.set(std::make_shared<const int>(99)));
  EXPECT_EQ(slot.get(), first);
}

// The event carries the text in field order; the answer is the same value.
TEST(StatusJson, EventAndAnswerCarryTheSameValidJson) {
  records::ShellStatus s = status_with(records::ShellState::crashed, "bad \xff byte");
  // Six bytes: "cut " and the first two bytes of a three-byte character. Parsing the result below
  // throws if such a fragment makes the JSON invalid.
  s.log_tail = {"ok", std::string("cut \xe2\x82", 6), "Grüße"};
  const std::string json = status_json(s);
  EXPECT_EQ(status_value(s), nlohmann::json::parse(json));
  // The byte 0xff cannot occur in UTF-8, so it comes out as U+FFFD, which is the bytes ef bf bd.
  EXPECT_NE(json.find("\"bad \xef\xbf\xbd byte\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"Grüße\""), std::string::npos);
  EXPECT_EQ(status_json(records::ShellStatus{}), records::serialize_status(records::ShellStatus{}));

  // A NUL is valid text: it is escaped, not replaced, also next to a repaired byte.
  records::ShellStatus with_nul;
  with_nul.log_tail = {std::string("a\0b", 3), std::string("\xff\0\xe2\x9c\x93", 5)};
  EXPECT_NE(status_json(with_nul).find("\"log_tail\":[\"a\\u0000b\",\"\xef\xbf\xbd\\u0000✓\"]"),
            std::string::npos)
      << status_json(with_nul);
}
