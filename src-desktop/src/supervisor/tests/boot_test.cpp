// Boots, retries, give-up, refusal and shutdown, against the scripted host and real processes.
#include <gtest/gtest.h>

#include <fstream>

#include "supervisor/tests/scripted_host.hpp"

namespace bm::supervisor::testing {
namespace {

using S = ShellState;

// Runs whole supervisor lives, from boot through retries to shutdown, against a host whose answers
// are scripted, while the children are real shell processes with real pids. A test scripts the
// host first, starts the supervisor, sends a Boot command and waits for a state or phase. It then
// compares the statuses, host calls, lock contents and log lines recorded on the way. Many tests
// call barrier() before they read these records, because reaching a state does not mean that the
// work following it has finished. The two plain tests at the end check the default settings and
// the back-off formula without a supervisor.
class Boot : public SupervisorFixture {};

// A prepare outcome of true means that a dashboard already answers, so the boot goes straight from
// starting to attached. No child_command call may appear, since the processes belong to someone
// else.
TEST_F(Boot, AttachesToADashboardThatAnswersWithoutStartingAnything) {
  host_->script([](auto& s) { s.prepare_outcome = true; });
  start();
  send(command::Boot{false});
  ASSERT_TRUE(wait_state(S::attached));
  barrier();
  // A Line holds the state, the phase and the message, with "-" where the status has no phase or
  // no message.
  EXPECT_EQ(host_->lines(), (std::vector<Line>{{S::starting, "-", "-"}, {S::attached, "-", "-"}}));
  EXPECT_EQ(host_->calls(), (std::vector<std::string>{"prepare", "dashboard_ready"}));
  EXPECT_TRUE(host_->locks().empty()) << "children.lock must not be written when attached";
  EXPECT_TRUE(messages_with("Started the").empty());
}

// The reference run: each child starts and answers, and later tests differ from it by one scripted
// deviation. The database comes first because the schema step needs it, and the worker and the
// dashboard follow.
TEST_F(Boot, RunsTheThreeChildrenInOrderAndStopsThemInReverse) {
  start();
  boot_to_running();
  barrier();
  EXPECT_EQ(host_->lines(), (std::vector<Line>{{S::starting, "-", "-"},
                                               {S::starting, "db-starting", "-"},
                                               {S::starting, "migrating", "-"},
                                               {S::starting, "worker", "-"},
                                               {S::starting, "web", "-"},
                                               {S::running, "-", "-"}}));
  // free_worker_port must come before the worker's command: a worker left from an earlier run
  // would still hold the port that the new one needs.
  EXPECT_EQ(host_->calls(),
            (std::vector<std::string>{"prepare", "child_command db", "apply_schema",
                                      "free_worker_port", "child_command worker",
                                      "child_command web", "dashboard_ready"}));
  // The snapshot is taken while the children run and kept as a copy, because the pids are checked
  // again after the shutdown, when the published status no longer lists them.
  auto status = handle_.status->snapshot();
  ASSERT_EQ(status.pids.size(), 3u);
  for (auto [kind, pid] : status.pids) EXPECT_TRUE(alive(pid)) << records::kind_name(kind);
  EXPECT_EQ(host_->locks().back(), status.pids);
  // Generations come from one counter shared by the kinds, not one per kind: the database gets 1,
  // the worker 2 and the dashboard 3.
  EXPECT_TRUE(log_.contains(fmt::format("[Supervisor] Started the db (pid {}, generation 1)",
                                        status.pids.at(ChildKind::db))));
  EXPECT_TRUE(log_.contains(fmt::format("[Supervisor] Started the web (pid {}, generation 3)",
                                        status.pids.at(ChildKind::web))));
  // One status line per change of state, phase or message.
  EXPECT_EQ(messages_with("[Supervisor] Starting").size(), 5u);
  EXPECT_TRUE(log_.contains("[Supervisor] Starting · db-starting"));
  EXPECT_TRUE(log_.contains("[Supervisor] Starting · web"));
  EXPECT_EQ(messages_with("[Supervisor] Running").size(), 1u);

  ASSERT_TRUE(shutdown());
  // The shutdown is answered only after the children have ended, so their pids can be checked at
  // once, without polling.
  for (auto [kind, pid] : status.pids) EXPECT_FALSE(alive(pid)) << records::kind_name(kind);
  std::vector<std::string> stops;
  // rfind with position 0 matches only at the start of the string, so this keeps the calls that
  // begin with "signal", in the order they were made.
  for (auto& c : host_->calls())
    if (c.rfind("signal", 0) == 0) stops.push_back(c);
  EXPECT_EQ(stops, (std::vector<std::string>{"signal web", "signal worker", "signal db"}));
  auto last = host_->published().back();
  EXPECT_EQ(line_of(last), (Line{S::stopped, "-", "-"}));
  EXPECT_TRUE(last.pids.empty());
  EXPECT_TRUE(host_->locks().back().empty());
}

// A database that stays silent costs the boot its start deadline, here 1s, but does not fail it.
// The "migrating" phase is missing from the lines because the schema step is skipped.
TEST_F(Boot, ADatabaseThatNeverAnswersIsLeftOutWithItsNote) {
  // No private cluster: no command, so a placeholder that is still probed up to its deadline.
  host_->script([](auto& s) {
    s.children[ChildKind::db] = ChildScript::none();
    s.answers[ChildKind::db] = false;
    s.notes = {"A preparation note."};
  });
  start();
  boot_to_running();
  barrier();
  EXPECT_EQ(host_->lines(), (std::vector<Line>{{S::starting, "-", "-"},
                                               {S::starting, "db-starting", "-"},
                                               {S::starting, "worker", "-"},
                                               {S::starting, "web", "-"},
                                               {S::running, "-", "-"}}));
  EXPECT_TRUE(log_.contains("[Supervisor] The database is unavailable, starting without it: the "
                            "db did not answer within 1s"));
  EXPECT_TRUE(log_.contains("[Supervisor] Skipping the schema step: the database is unavailable"));
  EXPECT_EQ(host_->count("apply_schema"), 0);
  // The supervisor's own notes come before those of the preparation, and the order is part of the
  // comparison.
  EXPECT_EQ(host_->published().back().degraded,
            (std::vector<std::string>{
                "The database did not start (the db did not answer within 1s); the dashboard "
                "runs without it and it is tried again on the next restart.",
                "A preparation note."}));
  // A placeholder has no pid to signal, so its stop must go through stop_hook instead.
  ASSERT_TRUE(shutdown());
  EXPECT_EQ(host_->count("stop_hook db"), 1) << "a placeholder is stopped through the hook";
}

// Here a command exists but its program does not, so the start itself fails and there is no
// deadline to wait for. The outcome is the same as for a silent database: no schema step, and no
// pid for the kind.
TEST_F(Boot, ADatabaseThatCannotStartIsLeftOutAndTheSchemaStepSkipped) {
  host_->script([](auto& s) { s.children[ChildKind::db] = ChildScript::missing(); });
  start();
  boot_to_running();
  EXPECT_TRUE(log_.contains(
      "[Supervisor] The database is unavailable, starting without it: cannot start the db: No "
      "such file or directory"));
  EXPECT_EQ(host_->count("apply_schema"), 0);
  EXPECT_FALSE(pid_of(ChildKind::db));
}

// An exit during startup is treated differently from silence: the boot stops waiting for the
// worker and goes on to the dashboard, and the worker is started again once the state is running.
TEST_F(Boot, AWorkerThatExitsDuringStartupLeavesANoteAndIsRestartedAfterRunning) {
  host_->script([](auto& s) {
    s.children[ChildKind::worker] = ChildScript::sh("exit 1");
    // The probe must fail here, otherwise the worker could count as answering before its exit is
    // seen.
    s.answers[ChildKind::worker] = false;
  });
  start();
  boot_to_running();
  EXPECT_TRUE(log_.contains(
      "[Supervisor] The worker is unavailable, starting the dashboard without it: the worker "
      "exited during startup (code Some(1))"));
  // After running, the exit is counted and a restart follows.
  ASSERT_TRUE(eventually([&] { return log_.contains("[Supervisor] Starting the worker again (try 1)"); }, 10s,
                         "the worker's restart"));
  // The whole history is searched, not just the last status, because the restart may already have
  // changed the note by the time it is read.
  auto statuses = host_->published();
  bool noted = false;
  for (auto& st : statuses)
    for (auto& d : st.degraded)
      noted |= d == "The worker is offline (it exited during startup); restarting it — tasks do "
                    "not run until it answers.";
  EXPECT_TRUE(noted);
}

// A worker that is alive but silent is left alone, since it may still come up. Its note therefore
// lacks the "restarting it" wording used after an exit.
TEST_F(Boot, AWorkerThatDoesNotAnswerKeepsRunningWithoutARestart) {
  host_->script([](auto& s) { s.answers[ChildKind::worker] = false; });
  start();
  boot_to_running();
  barrier();
  auto worker = pid_of(ChildKind::worker);
  ASSERT_TRUE(worker);
  EXPECT_TRUE(alive(*worker));
  EXPECT_EQ(host_->published().back().degraded,
            (std::vector<std::string>{"The worker is offline (the worker did not answer within "
                                      "1s); tasks do not run until it answers."}));
  // This gives an unwanted restart time to show up before its absence is checked.
  std::this_thread::sleep_for(200ms);
  barrier();
  EXPECT_TRUE(messages_with("Starting the worker again").empty());
}

// With a limit of 5 attempts, failures 1 to 5 each schedule a retry and the sixth gives up. That
// makes six "Boot failed" lines but only five "restarting" ones, and a final restart_count of 6.
TEST_F(Boot, ADashboardThatCannotStartIsRetriedWithBackoffAndGivenUpAfterTheSixthFailure) {
  host_->script([](auto& s) { s.children[ChildKind::web] = ChildScript::missing(); });
  start();
  send(command::Boot{false});
  ASSERT_TRUE(wait_state(S::crashed, 30s));
  const std::string reason = "cannot start the web: No such file or directory";
  EXPECT_EQ(messages_with("[Supervisor] Boot failed: " + reason).size(), 6u);
  EXPECT_EQ(messages_with("[Supervisor] Starting · restarting — " + reason).size(), 5u);
  EXPECT_EQ(level_of("[Supervisor] Crashed — " + reason), log::Level::info);
  EXPECT_EQ(level_of("[Supervisor] Boot failed: " + reason), log::Level::warn);
  EXPECT_EQ(level_of("[Supervisor] Stopped retrying after 5 attempts — the window offers Retry "
                     "and Open log: " + reason),
            log::Level::error);
  auto last = host_->published().back();
  EXPECT_EQ(line_of(last), (Line{S::crashed, "-", reason}));
  EXPECT_EQ(last.restart_count, 6u);
  EXPECT_EQ(last.log_tail, (std::vector<std::string>{"[worker.log] boom"}));

  // The retries skipped prepare and only waited for what was already there.
  EXPECT_EQ(host_->count("prepare"), 1);
  // The database started by the first boot stays up across the retries, so its command is not
  // asked for again.
  EXPECT_EQ(host_->count("child_command db"), 1);
  EXPECT_EQ(host_->count("child_command worker"), 6);

  // Each failure's own status carries the reason and the count so far (the retry's boot then
  // keeps the phase and clears the message).
  std::vector<std::uint32_t> restarting_counts;
  for (auto& st : host_->published())
    if (st.phase == "restarting" && st.message) restarting_counts.push_back(st.restart_count);
  // The sixth failure is not in this list because it publishes the crashed state, which has no
  // phase.
  EXPECT_EQ(restarting_counts, (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));

  // A manual boot starts over: counters reset, prepare again.
  host_->script([](auto& s) { s.children[ChildKind::web] = ChildScript::sh("exec sleep 60"); });
  // The true marks a boot asked for by the user. Unlike an automatic retry it also clears the
  // prepared state, so prepare is called a second time.
  send(command::Boot{true});
  ASSERT_TRUE(wait_state(S::running));
  EXPECT_EQ(host_->count("prepare"), 2);
  EXPECT_EQ(host_->published().back().restart_count, 0u);
  EXPECT_TRUE(host_->published().back().log_tail.empty());
}

// Six boots leave five gaps, which must last at least 60, 120, 240, 480 and 960ms. The cap in the
// test configuration must not be below 960ms, or the last gap would be too short.
TEST_F(Boot, RetriesComeAfterDoublingDelays) {
  auto config = fast_config();
  config.backoff_base = 60ms;
  host_->script([](auto& s) { s.children[ChildKind::web] = ChildScript::missing(); });
  start(config);
  send(command::Boot{false});
  ASSERT_TRUE(wait_state(S::crashed, 30s));
  // Each boot asks for the web command once; the gaps between them hold the back-off.
  auto times = host_->times_of("child_command web");
  ASSERT_EQ(times.size(), 6u);
  for (size_t i = 1; i < times.size(); ++i) {
    // The shift is the number of earlier retries: i = 1 gives 60ms * 1 and i = 5 gives 60ms * 16 =
    // 960ms. Only a lower bound is checked, as a busy machine can stretch a gap.
    const auto expected = config.backoff_base * (1 << (i - 1));
    EXPECT_GE(times[i] - times[i - 1], expected) << "retry " << i;
  }
}

// A refusal is final, because running the same boot again would meet the same schema. The children
// already started are stopped, and the state becomes refused rather than crashed.
TEST_F(Boot, ASchemaRefusalStopsEverythingInOrderAndIsNotRetried) {
  host_->script([](auto& s) {
    s.schema = {SchemaResult::refuse("The database schema is newer than this app.")};
  });
  start();
  send(command::Boot{false});
  ASSERT_TRUE(wait_state(S::refused));
  barrier();
  EXPECT_EQ(host_->lines(), (std::vector<Line>{{S::starting, "-", "-"},
                                               {S::starting, "db-starting", "-"},
                                               {S::starting, "migrating", "-"},
                                               {S::refused, "-",
                                                "The database schema is newer than this app."}}));
  // Only the database ran; it was stopped, the others had no entry.
  EXPECT_EQ(host_->count("signal db"), 1);
  EXPECT_EQ(host_->count("child_command worker"), 0);
  EXPECT_TRUE(host_->locks().back().empty());
  // A retry scheduled by mistake would have time to change the state during this pause.
  std::this_thread::sleep_for(200ms);
  barrier();
  EXPECT_EQ(host_->published().back().state, S::refused);
}

// A failed schema task, unlike a refusal, only adds a note: the worker still starts and applies
// the schema itself.
TEST_F(Boot, AFailedSchemaStepLeavesANoteAndTheBootGoesOn) {
  host_->script([](auto& s) { s.schema = {SchemaResult::task_failed("psql crashed")}; });
  start();
  boot_to_running();
  EXPECT_TRUE(log_.contains(
      "[Supervisor] The schema step failed, starting the worker anyway: psql crashed"));
  EXPECT_EQ(host_->published().back().degraded,
            (std::vector<std::string>{"The database schema was not applied (psql crashed); the "
                                      "worker retries it when it starts."}));
}

// A prepare error skips the back-off entirely, so no "restarting" status appears and the count
// stays 0. The log line is the same one as after used-up retries, hence its "0 attempts".
TEST_F(Boot, APrepareErrorGivesUpAtOnce) {
  host_->script([](auto& s) { s.prepare_outcome = base::Failure{"plan failed"}; });
  start();
  send(command::Boot{false});
  ASSERT_TRUE(wait_state(S::crashed));
  EXPECT_EQ(host_->lines(), (std::vector<Line>{{S::starting, "-", "-"},
                                               {S::crashed, "-", "plan failed"}}));
  EXPECT_TRUE(log_.contains(
      "[Supervisor] Stopped retrying after 0 attempts — the window offers Retry and Open log: "
      "plan failed"));
  EXPECT_EQ(host_->published().back().restart_count, 0u);
}

// The port is checked only when the worker's turn comes, so the database and the schema step have
// already run. The failure then ends the boot before a worker or dashboard command is asked for.
TEST_F(Boot, AWorkerPortHeldByAnotherAccountGivesUpAtOnceWithoutTheWorker) {
  host_->script([](auto& s) { s.worker_port_freed = base::failure("port 8790 is another account's"); });
  start();
  send(command::Boot{false});
  ASSERT_TRUE(wait_state(S::crashed));
  barrier();
  EXPECT_EQ(host_->lines(), (std::vector<Line>{{S::starting, "-", "-"},
                                               {S::starting, "db-starting", "-"},
                                               {S::starting, "migrating", "-"},
                                               {S::starting, "worker", "-"},
                                               {S::crashed, "-", "port 8790 is another account's"}}));
  EXPECT_EQ(host_->count("child_command worker"), 0);
  EXPECT_EQ(host_->count("child_command web"), 0);
  EXPECT_EQ(host_->published().back().restart_count, 0u) << "no retry can get past it";
  // Retry boots again from the start.
  host_->script([](auto& s) { s.worker_port_freed = base::success(); });
  send(command::Boot{true});
  ASSERT_TRUE(wait_state(S::running));
}

// Commands are handled one at a time, so a Shutdown queued behind a running boot would have to
// wait for it. The shared stop flag lets the boot notice the stop from inside its own wait.
TEST_F(Boot, AStopDuringPrepareAbandonsTheBootWithoutAFailureStatus) {
  host_->script([](auto& s) { s.prepare_delay = 60s; });
  start();
  send(command::Boot{false});
  ASSERT_TRUE(eventually([&] { return host_->count("prepare") == 1; }, 10s, "the prepare step"));
  // The scripted prepare takes 60s, so an answer within 5s proves that the wait was cut short.
  ASSERT_TRUE(shutdown(5s)) << "the stop must be noticed within a probe interval";
  EXPECT_TRUE(log_.contains("[Supervisor] Stop requested while preparing; boot abandoned"));
  EXPECT_EQ(host_->lines(), (std::vector<Line>{{S::starting, "-", "-"}, {S::stopped, "-", "-"}}));
}

TEST_F(Boot, AStopDuringTheSchemaStepAbandonsTheBoot) {
  host_->script([](auto& s) { s.schema_delay = 60s; });
  start();
  send(command::Boot{false});
  ASSERT_TRUE(eventually([&] { return host_->count("apply_schema") == 1; }, 10s, "the schema step"));
  ASSERT_TRUE(shutdown(5s));
  EXPECT_TRUE(log_.contains("[Supervisor] Stop requested during the schema step; boot abandoned"));
  EXPECT_EQ(host_->published().back().state, S::stopped);
  // The database was already running when the boot was abandoned, so the shutdown still has to
  // stop it.
  EXPECT_EQ(host_->count("signal db"), 1);
}

TEST_F(Boot, AStopWhileWaitingForAChildAbandonsTheBootWithoutAFailureStatus) {
  auto config = fast_config();
  // With 60s deadlines the wait for the dashboard cannot time out within the test, so only the
  // stop can end it.
  config.start_deadline = {60s, 60s, 60s};
  host_->script([](auto& s) { s.answers[ChildKind::web] = false; });
  start(config);
  send(command::Boot{false});
  ASSERT_TRUE(wait_phase("web"));
  ASSERT_TRUE(shutdown(5s));
  // An abandoned wait must not be taken for a failed boot, so no published status may show a retry
  // or a crash.
  for (auto& st : host_->published()) {
    EXPECT_NE(st.phase, std::optional<std::string>("restarting"));
    EXPECT_NE(st.state, S::crashed);
  }
  EXPECT_TRUE(messages_with("Boot failed").empty());
  EXPECT_EQ(host_->published().back().state, S::stopped);
}

// The stopped status keeps the message of the earlier crash, so the reason remains visible after
// the shutdown.
TEST_F(Boot, ShutdownWithNoChildrenAnswersAndKeepsTheMessage) {
  host_->script([](auto& s) { s.prepare_outcome = base::Failure{"no plan"}; });
  start();
  send(command::Boot{false});
  ASSERT_TRUE(wait_state(S::crashed));
  const auto locks_before = host_->locks().size();
  ASSERT_TRUE(shutdown());
  EXPECT_EQ(line_of(host_->published().back()), (Line{S::stopped, "-", "no plan"}));
  EXPECT_EQ(host_->locks().size(), locks_before) << "nothing to stop, nothing rewritten";
  // A second Shutdown answers the same way.
  auto [reply, answer] = platform::make_oneshot<ShutdownDone>();
  // The supervisor's task outlives a shutdown and goes on reading commands, so a second request
  // must get its own reply instead of leaving the sender waiting.
  send(command::Shutdown{std::move(reply)});
  EXPECT_TRUE(answer.wait_for(10s));
}

TEST_F(Boot, AfterShutdownBootsAreIgnoredUntilAManualOne) {
  start();
  boot_to_running();
  ASSERT_TRUE(shutdown());
  const auto published = host_->published().size();
  // Clearing the shared flag by hand shows that the supervisor's own stopping state, not this
  // flag, is what turns the automatic boot away.
  handle_.stop_requested->store(false);
  send(command::Boot{false});
  barrier();
  EXPECT_EQ(host_->published().size(), published) << "stopping ignores an automatic boot";
  send(command::Boot{true});
  ASSERT_TRUE(wait_state(S::running));
  shut_down_ = false;  // the teardown stops it again
}

TEST_F(Boot, StaleRetriesAreIgnored) {
  host_->script([](auto& s) { s.children[ChildKind::web] = ChildScript::missing(); });
  auto config = fast_config();
  // The delay must be long enough for the stale retry to be sent and handled before the genuine
  // one fires, otherwise the count of 1 below would not hold.
  config.backoff_base = 300ms;
  start(config);
  send(command::Boot{false});
  ASSERT_TRUE(wait_phase("restarting"));
  // An old generation, as a timer of a superseded boot would bring.
  send(command::RetryBoot{0});
  barrier();
  EXPECT_EQ(host_->count("child_command web"), 1);
  // The pending retry is made stale by the Shutdown.
  ASSERT_TRUE(shutdown());
  // 500ms outlasts the 300ms back-off, so the pending timer has fired by the time the count is
  // read again.
  std::this_thread::sleep_for(500ms);
  barrier();
  EXPECT_EQ(host_->count("child_command web"), 1);
  EXPECT_EQ(host_->published().back().state, S::stopped);
}

// The stop has two stages: a signal first, then, once the grace has passed, a kill of the child's
// process group.
TEST_F(Boot, AChildIgnoringItsStopIsKilledWithItsWholeGroupAfterItsGrace) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("bm-sup-ignore-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto grandchild_file = dir / "grandchild";
  host_->script([&](auto& s) {
    // An ignored signal stays ignored in processes started by the shell, so the background sleep
    // survives TERM too. The shell writes the pid of that sleep to the file and waits, which keeps
    // both alive until the kill.
    s.children[ChildKind::web] = ChildScript::sh("trap '' TERM; sleep 60 & echo $! > " +
                                                 grandchild_file.string() + "; wait");
  });
  start();
  boot_to_running();
  ASSERT_TRUE(eventually(
      [&] {
        std::error_code ec;
        // On an error file_size returns the largest value, which is also above 0, so the error
        // code must be checked as well. A size above 0 matters because the shell creates the file
        // before it writes the pid.
        return std::filesystem::file_size(grandchild_file, ec) > 0 && !ec;
      },
      10s, "the grandchild's pid file"));
  std::uint32_t grandchild = 0;
  std::ifstream(grandchild_file) >> grandchild;
  ASSERT_TRUE(alive(grandchild));

  ASSERT_TRUE(shutdown());
  EXPECT_TRUE(log_.contains("[Supervisor] The web ignored the stop for 1s; killing its tree"));
  // The kill reached the whole group; the grandchild, no child of ours, dies on its own time.
  EXPECT_TRUE(eventually([&] { return !alive(grandchild); }, 5s, "the grandchild's end"));
  EXPECT_EQ(host_->published().back().state, S::stopped);
  std::filesystem::remove_all(dir);
}

// Each kind has a different grace, so the seconds in a log line show whose grace was used. Served
// one after another they add up to 6s, well within the 30s allowed for the shutdown.
TEST_F(Boot, EachChildIgnoringItsStopGetsItsOwnGraceInStopOrder) {
  auto config = fast_config();
  config.stop_grace.db = 3s;
  config.stop_grace.worker = 2s;
  config.stop_grace.web = 1s;
  const auto dir = std::filesystem::temp_directory_path() /
                   ("bm-sup-graces-" + std::to_string(::getpid()));
  // Marker files left in this directory by an earlier run with the same pid would end the wait
  // below too early.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  host_->script([&](auto& s) {
    // Both TERM and INT are ignored, so the child survives whichever of the two its kind is
    // stopped with. The touch comes after the trap, so the marker file proves that the trap is in
    // place.
    for (auto kind : {ChildKind::db, ChildKind::worker, ChildKind::web})
      s.children[kind] = ChildScript::sh("trap '' TERM INT; touch " +
                                         (dir / records::kind_name(kind)).string() +
                                         "; sleep 60 & wait");
  });
  start(config);
  boot_to_running();
  // A stop that came before the trap would end a child at once.
  ASSERT_TRUE(eventually(
      [&] {
        return std::filesystem::exists(dir / "db") && std::filesystem::exists(dir / "worker") &&
               std::filesystem::exists(dir / "web");
      },
      10s, "the three children's traps"));
  ASSERT_TRUE(shutdown(30s));
  std::filesystem::remove_all(dir);
  EXPECT_EQ(messages_with("ignored the stop"),
            (std::vector<std::string>{
                "[Supervisor] The web ignored the stop for 1s; killing its tree",
                "[Supervisor] The worker ignored the stop for 2s; killing its tree",
                "[Supervisor] The db ignored the stop for 3s; killing its tree"}));
  EXPECT_EQ(level_of("[Supervisor] The db ignored the stop for 3s; killing its tree"),
            log::Level::warn);
  EXPECT_EQ(host_->published().back().state, S::stopped);
}

// Pins the defaults, since the other tests run with shortened values and would not notice a change
// here.
TEST(Config, TheApplicationsOwnValues) {
  using std::chrono::seconds;
  const SupervisorConfig c;
  struct Case {
    ChildKind kind;
    Duration start_deadline;
    Duration stop_grace;
  };
  for (auto k : {Case{ChildKind::db, seconds(120), seconds(30)},
                 Case{ChildKind::worker, seconds(90), seconds(35)},
                 Case{ChildKind::web, seconds(120), seconds(10)}}) {
    EXPECT_EQ(c.start_deadline.of(k.kind), k.start_deadline) << records::kind_name(k.kind);
    EXPECT_EQ(c.stop_grace.of(k.kind), k.stop_grace) << records::kind_name(k.kind);
  }
  EXPECT_EQ(c.probe_interval, std::chrono::milliseconds(500));
  EXPECT_EQ(c.health_interval, seconds(15));
  EXPECT_EQ(c.stable_period, seconds(120));
  EXPECT_EQ(c.backoff_base, seconds(2));
  EXPECT_EQ(c.backoff_cap, seconds(60));
  EXPECT_EQ(c.failed_health_limit, 3u);
  EXPECT_EQ(c.attempt_limit, 5u);
}

// The delay is base * 2^(n-1), limited by the cap: n = 5 gives 2s * 16 = 32s, while n = 6 would
// give 64s and is cut to 60s. Zero failures mean no delay.
TEST(Backoff, DoublesFromTheBaseUpToTheCap) {
  using std::chrono::seconds;
  struct Case {
    std::uint32_t n;
    Duration expected;
  };
  // The cases 32, 33 and 4294967295 cover exponents around and far beyond the width of a 32-bit
  // integer, where a plain shift would be undefined. They must yield the cap too.
  for (auto c : {Case{0, seconds(0)}, Case{1, seconds(2)}, Case{2, seconds(4)},
                 Case{3, seconds(8)}, Case{4, seconds(16)}, Case{5, seconds(32)},
                 Case{6, seconds(60)}, Case{7, seconds(60)}, Case{32, seconds(60)},
                 Case{33, seconds(60)}, Case{4294967295u, seconds(60)}}) {
    EXPECT_EQ(backoff_delay(c.n, seconds(2), seconds(60)), c.expected) << c.n;
  }
  // A product that overflows is the cap.
  EXPECT_EQ(backoff_delay(64, Duration::max() / 2, seconds(60)), seconds(60));
}

}  // namespace
}  // namespace bm::supervisor::testing
