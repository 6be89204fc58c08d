// Host operations that throw count as done: the supervisor goes on, never throws itself, always
// answers Shutdown and leaves no child behind.
#include <gtest/gtest.h>

#include "supervisor/tests/scripted_host.hpp"

namespace bm::supervisor::testing {
namespace {

using S = ShellState;

// Makes chosen host operations throw and checks what the supervisor does in their place. A
// FailureCase pairs the throwing operations with the state, message, note and log line expected
// from them; HostFailure boots with one case, waits for it to settle, shuts down and then looks
// for the warning. FailingSignal takes two failures that need running children first: a stop
// signal that is not delivered and a handover question that gets no answer.
struct FailureCase {
  const char* name;
  std::set<std::string> throws;
  bool no_db_command;  // the database as a placeholder, so that its stop goes through the hook
  S settles_in;        // the state the boot ends in
  std::string message; // its message ("-" for none)
  std::string note;    // a degraded note the status shows, if any
  std::string logged;  // the line that reports the failure, after the shutdown
};

class HostFailure : public SupervisorFixture, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(HostFailure, CountsAsDoneAndTheSupervisorGoesOn) {
  const auto& c = GetParam();
  host_->script([&](auto& s) {
    s.throws = c.throws;
    if (c.no_db_command) s.children[ChildKind::db] = ChildScript::none();
  });
  auto config = fast_config();
  config.start_deadline = {300ms, 300ms, 300ms};
  start(config);
  send(command::Boot{false});
  ASSERT_TRUE(eventually(
      [&] {
        auto st = handle_.status->snapshot();
        return st.state == c.settles_in && st.message.value_or("-") == c.message;
      },
      20s, "the settled state"))
      << "state " << records::json_word(handle_.status->snapshot().state) << ", message "
           << handle_.status->snapshot().message.value_or("-");
  if (!c.note.empty()) {
    auto degraded = handle_.status->snapshot().degraded;
    EXPECT_NE(std::find(degraded.begin(), degraded.end(), c.note), degraded.end());
  }
  EXPECT_TRUE(shutdown()) << "Shutdown must be answered";
  EXPECT_EQ(handle_.status->snapshot().state, S::stopped);
  if (!c.logged.empty()) {
    EXPECT_EQ(level_of(c.logged), log::Level::warn) << c.logged;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Operations, HostFailure,
    ::testing::Values(
        FailureCase{"prepare", {"prepare"}, false, S::crashed, "prepare blew up", "", ""},
        FailureCase{"apply_schema", {"apply_schema"}, false, S::running, "-",
                    "The database schema was not applied (apply_schema blew up); the worker "
                    "retries it when it starts.",
                    ""},
        FailureCase{"child_command", {"child_command"}, false, S::starting,
                    "child_command blew up", "", ""},
        FailureCase{"probe", {"probe"}, false, S::starting, "the web did not answer within 0s",
                    "", "[Supervisor] The host's probe failed: probe blew up"},
        FailureCase{"stop_hook", {"stop_hook"}, true, S::running, "-", "",
                    "[Supervisor] The host's stop_hook failed: stop_hook blew up"},
        FailureCase{"reporting",
                    {"publish_status", "degraded_notes", "write_children_lock", "log_tail",
                     "dashboard_ready", "free_worker_port", "handover_pending"},
                    false, S::running, "-", "",
                    "[Supervisor] The host's publish_status failed: publish_status blew up"}),
    [](const auto& test) { return std::string(test.param.name); });

class FailingSignal : public SupervisorFixture {};

// The children are never asked to end, so they outlive the grace period, 1s in the logged line,
// and the shutdown has to kill their trees.
TEST_F(FailingSignal, AChildThatWasNotSignalledIsStillKilledAfterItsGrace) {
  host_->script([](auto& s) { s.throws = {"signal"}; });
  start();
  boot_to_running();
  // Copied before the shutdown, while the children are still listed, so that each process can be
  // checked afterwards.
  const auto pids = handle_.status->snapshot().pids;
  ASSERT_TRUE(shutdown());
  for (auto [kind, pid] : pids) EXPECT_FALSE(alive(pid)) << records::kind_name(kind);
  EXPECT_TRUE(log_.contains("[Supervisor] The web ignored the stop for 1s; killing its tree"));
}

TEST_F(FailingSignal, AHandoverThatCannotBeReadIsNoHandover) {
  host_->script([](auto& s) { s.throws = {"handover_pending"}; });
  start();
  boot_to_running();
  const auto worker = pid_of(ChildKind::worker);
  ASSERT_TRUE(worker);
  ::kill(static_cast<pid_t>(*worker), SIGKILL);
  ASSERT_TRUE(eventually(
      [&] { return log_.contains("[Supervisor] The worker exited (code None); restarting the pair"); }, 10s,
      "the pair's restart in the log"));
  EXPECT_EQ(level_of("[Supervisor] The host's handover_pending failed: handover_pending blew up"),
            log::Level::warn);
  ASSERT_TRUE(wait_state(S::running));
}

}  // namespace
}  // namespace bm::supervisor::testing
