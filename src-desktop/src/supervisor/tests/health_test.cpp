// Health ticks, child exits while running, the worker's own restarts and the handover.
#include <gtest/gtest.h>

#include <filesystem>

#include "supervisor/tests/scripted_host.hpp"

namespace bm::supervisor::testing {
namespace {

using S = ShellState;

class Health : public SupervisorFixture {
 protected:
  void tick() {
    send(command::HealthTick{});
    barrier();
  }
  void answers(ChildKind kind, bool yes) {
    host_->script([&](auto& s) { s.answers[kind] = yes; });
  }
  S current() { return handle_.status->snapshot().state; }
  // Runs with a worker that exits at once and never answers, restarted after `backoff`, twice
  // that, ...
  SupervisorConfig run_with_an_exiting_worker(Duration backoff) {
    host_->script([](auto& s) {
      s.children[ChildKind::worker] = ChildScript::sh("exit 1");
      s.answers[ChildKind::worker] = false;
    });
    auto config = fast_config();
    config.backoff_base = backoff;
    config.backoff_cap = std::max(config.backoff_cap, backoff);
    start(config);
    boot_to_running();
    return config;
  }
  int stops() {
    int n = 0;
    for (auto& c : host_->calls()) n += c.rfind("signal", 0) == 0;
    return n;
  }
  // A scratch folder for marker files of child scripts.
  std::filesystem::path scratch() {
    auto dir = std::filesystem::temp_directory_path() /
               ("bm-sup-health-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
  }
};

// One child to fail and the message the supervisor must publish as the cause of the restart.
struct FailingProbe {
  ChildKind kind;
  const char* reason;
};

class HealthLimit : public Health, public ::testing::WithParamInterface<FailingProbe> {};

TEST_P(HealthLimit, OneFailedTickIsForgivenThreeInARowRestartThePair) {
  start();
  boot_to_running();
  const auto failing = GetParam().kind;

  answers(failing, false);
  tick();
  tick();
  answers(failing, true);
  tick();  // a healthy tick starts the count again
  answers(failing, false);
  tick();
  tick();
  EXPECT_EQ(stops(), 0);
  EXPECT_EQ(current(), S::running);

  tick();  // the third in a row
  ASSERT_TRUE(eventually(
      [&] {
        for (auto& st : host_->published())
          if (st.phase == "restarting" && st.message) return true;
        return false;
      },
      10s, "a restart with its reason"));
  records::ShellStatus restarting;
  for (auto& st : host_->published())
    if (st.phase == "restarting" && st.message) restarting = st;
  EXPECT_EQ(line_of(restarting), (Line{S::starting, "restarting", GetParam().reason}));
  EXPECT_EQ(restarting.restart_count, 1u);
  EXPECT_EQ(restarting.pids.count(ChildKind::web), 0u);
  EXPECT_EQ(restarting.pids.count(ChildKind::worker), 0u);
  EXPECT_EQ(restarting.pids.count(ChildKind::db), 1u) << "the database keeps running";
  std::vector<std::string> signals;
  for (auto& c : host_->calls())
    if (c.rfind("signal", 0) == 0) signals.push_back(c);
  EXPECT_EQ(signals, (std::vector<std::string>{"signal web", "signal worker"}));
}

INSTANTIATE_TEST_SUITE_P(Kinds, HealthLimit,
                         ::testing::Values(FailingProbe{ChildKind::worker,
                                                        "the worker stopped answering"},
                                           FailingProbe{ChildKind::web,
                                                        "the web stopped answering"}),
                         [](const auto& test) {
                           return std::string(records::kind_name(test.param.kind));
                         });

// The worker has not answered since the boot, so it is listed as degraded instead of failing. Four
// failed ticks, one more than the limit for a running worker, therefore stop nothing; the first
// good answer removes the note without a change of state.
TEST_F(Health, AnUnavailableWorkerDoesNotCountUntilItAnswersAgain) {
  answers(ChildKind::worker, false);
  start();
  boot_to_running();
  for (int i = 0; i < 4; ++i) tick();
  EXPECT_EQ(stops(), 0);
  EXPECT_FALSE(host_->published().back().degraded.empty());

  answers(ChildKind::worker, true);
  tick();
  EXPECT_TRUE(log_.contains("[Supervisor] The worker answers now"));
  EXPECT_TRUE(host_->published().back().degraded.empty());
  EXPECT_EQ(current(), S::running);
}

TEST_F(Health, TicksOutsideRunningDoNothing) {
  struct Case {
    base::Result<bool> prepare;
    S state;
  };
  for (auto c : {Case{true, S::attached}, Case{base::Failure{"no"}, S::crashed}}) {
    auto host = std::make_shared<ScriptedHost>();
    host->script([&](auto& s) { s.prepare_outcome = c.prepare; });
    host_ = host;
    start();
    send(command::Boot{false});
    ASSERT_TRUE(wait_state(c.state));
    const int probes = host_->probes();
    const auto published = host_->published().size();
    tick();
    EXPECT_EQ(host_->probes(), probes);
    EXPECT_EQ(host_->published().size(), published);
    ASSERT_TRUE(shutdown());
  }
}

TEST_F(Health, AHealthyTickAfterTheStablePeriodClearsTheFailureCountOnce) {
  const auto marker = scratch() / "web-started-once";
  host_->script([&](auto& s) {
    // The first dashboard start fails, the retry's succeeds.
    s.children[ChildKind::web] = ChildScript::sh("if [ -e " + marker.string() +
                                                 " ]; then exec sleep 60; fi; touch " +
                                                 marker.string() + "; exit 1");
  });
  // The first dashboard does not answer, so its exit is seen during startup.
  answers(ChildKind::web, false);
  auto config = fast_config();
  config.start_deadline = {1s, 1s, 5s};
  config.stable_period = 1500ms;  // long enough that the early tick below is surely early
  start(config);
  send(command::Boot{false});
  ASSERT_TRUE(wait_phase("restarting"));
  answers(ChildKind::web, true);
  ASSERT_TRUE(wait_state(S::running));
  EXPECT_EQ(host_->published().back().restart_count, 1u);
  EXPECT_TRUE(log_.contains(
      "[Supervisor] Boot failed: the web exited during startup (code Some(1))"));

  const auto before = host_->published().size();
  tick();  // too early: nothing changes
  EXPECT_EQ(host_->published().size(), before);
  std::this_thread::sleep_for(config.stable_period + 50ms);
  tick();
  ASSERT_EQ(host_->published().size(), before + 1);
  EXPECT_EQ(host_->published().back().restart_count, 0u);
  tick();  // already 0: no write
  EXPECT_EQ(host_->published().size(), before + 1);
  // A restarted child may still be touching its marker; the scratch folder goes as far as it can.
  std::error_code ignored;
  std::filesystem::remove_all(marker.parent_path(), ignored);
}

TEST_F(Health, AChildExitWhileRunningRestartsThePairAndTheRetryKeepsTheDatabase) {
  const auto marker = scratch() / "web-exited-once";
  host_->script([&](auto& s) {
    s.children[ChildKind::web] = ChildScript::sh("if [ -e " + marker.string() +
                                                 " ]; then exec sleep 60; fi; touch " +
                                                 marker.string() + "; sleep 0.3; exit 1");
  });
  start();
  boot_to_running();
  const auto db = pid_of(ChildKind::db);
  const auto running_at = host_->published().size();
  ASSERT_TRUE(eventually(
      [&] {
        const auto all = host_->published();
        return all.size() > running_at && all.back().state == S::running;
      },
      10s, "running again after the restart"));
  EXPECT_TRUE(log_.contains("[Supervisor] The web exited (code Some(1)); restarting the pair"));
  auto all = host_->lines();
  std::vector<Line> after(all.begin() + static_cast<long>(running_at), all.end());
  EXPECT_EQ(after, (std::vector<Line>{{S::starting, "restarting", "the web exited (code Some(1))"},
                                      {S::starting, "restarting", "-"},
                                      {S::starting, "migrating", "-"},
                                      {S::starting, "worker", "-"},
                                      {S::starting, "web", "-"},
                                      {S::running, "-", "-"}}));
  EXPECT_EQ(pid_of(ChildKind::db), db) << "the database was not restarted";
  EXPECT_EQ(host_->count("child_command db"), 1);
  EXPECT_EQ(host_->count("apply_schema"), 2);
  // A restarted child may still be touching its marker; the scratch folder goes as far as it can.
  std::error_code ignored;
  std::filesystem::remove_all(marker.parent_path(), ignored);
}

TEST_F(Health, AWorkerKilledBySignalReportsNoneAndSupersededExitsAreOnlyLogged) {
  start();
  boot_to_running();
  const auto worker = pid_of(ChildKind::worker);
  ASSERT_TRUE(worker);
  ::kill(static_cast<pid_t>(*worker), SIGKILL);
  ASSERT_TRUE(eventually(
      [&] { return log_.contains("[Supervisor] The worker exited (code None); restarting the pair"); }, 10s,
      "the pair's restart in the log"));
  ASSERT_TRUE(eventually(
      [&] {
        for (auto& st : host_->published())
          if (st.message == "the worker exited (code None)") return true;
        return false;
      },
      10s, "the worker's exit as the published reason"));
  // The web stopped by the pair restart reports its exit later: superseded.
  ASSERT_TRUE(eventually([&] { return !messages_with("Ignoring the exit of a superseded web").empty(); }, 10s,
                         "the superseded web's exit"));
  ASSERT_TRUE(wait_state(S::running));
}

TEST_F(Health, AWorkerThatExitsOnTheDashboardsRequestIsHandedOver) {
  start();
  boot_to_running();
  const auto worker = pid_of(ChildKind::worker);
  ASSERT_TRUE(worker);
  host_->script([](auto& s) { s.handover = true; });
  ::kill(static_cast<pid_t>(*worker), SIGTERM);
  ASSERT_TRUE(eventually(
      [&] {
        return log_.contains(
            "[Supervisor] The worker exited (code None) on the dashboard's request; handing it over");
      },
      10s, "the worker's handover"));
  barrier();
  EXPECT_EQ(host_->locks().back().count(ChildKind::worker), 0u);
  EXPECT_EQ(host_->locks().back().size(), 2u);

  answers(ChildKind::worker, false);
  for (int i = 0; i < 4; ++i) tick();
  EXPECT_EQ(stops(), 0) << "a handed-over worker is not a failure";
  EXPECT_TRUE(messages_with("Starting the worker again").empty());
  ASSERT_TRUE(shutdown());
  EXPECT_EQ(host_->count("stop_hook worker"), 1);
}

TEST_F(Health, TheUnavailableWorkerIsRestartedWithBackoffAndGivenUpAtItsSixthExit) {
  const auto config = run_with_an_exiting_worker(40ms);
  ASSERT_TRUE(eventually(
      [&] {
        return log_.contains(
            "[Supervisor] The worker keeps exiting; stopped restarting it after 5 tries: it exited "
            "(code Some(1))");
      },
      10s, "the worker's give-up"));
  barrier();
  for (int attempt = 1; attempt <= 5; ++attempt)
    EXPECT_TRUE(log_.contains(fmt::format("[Supervisor] Starting the worker again (try {})", attempt)));
  EXPECT_TRUE(messages_with("(try 6)").empty());
  EXPECT_EQ(messages_with("while unavailable; the dashboard runs without it").size(), 5u);

  // The boot's start and five restarts, each after a doubled delay.
  auto times = host_->times_of("child_command worker");
  ASSERT_EQ(times.size(), 6u);
  for (size_t i = 1; i < times.size(); ++i)
    EXPECT_GE(times[i] - times[i - 1], config.backoff_base * (1 << (i - 1))) << "restart " << i;

  auto last = host_->published().back();
  EXPECT_EQ(last.state, S::running);
  EXPECT_EQ(last.degraded,
            (std::vector<std::string>{"The worker is offline (it exited (code Some(1))) and was "
                                      "not restarted after 5 tries — see worker.log, then "
                                      "restart Brindlemoorix."}));
  // Notes changed without a change of state: published, but no second status line.
  EXPECT_EQ(messages_with("[Supervisor] Running").size(), 1u);

  // Stale restarts do nothing.
  send(command::RestartWorker{0});
  barrier();
  EXPECT_EQ(host_->count("child_command worker"), 6);
}

TEST_F(Health, AWorkerPortTakenByAnotherAccountEndsTheRestartsAtOnce) {
  // The restart is scheduled far away: the test sends it (the boot took generation 1).
  run_with_an_exiting_worker(1h);
  host_->script([](auto& s) { s.worker_port_freed = base::failure("port 8790 is another account's"); });
  send(command::RestartWorker{2});
  barrier();
  EXPECT_TRUE(log_.contains("[Supervisor] Not restarting the worker: port 8790 is another account's"));
  EXPECT_EQ(host_->count("child_command worker"), 1) << "the boot's start alone";
  EXPECT_EQ(host_->count("free_worker_port"), 2);
  EXPECT_EQ(host_->published().back().degraded,
            (std::vector<std::string>{"The worker is offline: port 8790 is another account's."}));
  EXPECT_EQ(host_->published().back().state, S::running);
}

TEST_F(Health, ARestartWorkerCountsOnlyForTheCurrentGenerationAndAMissingWorker) {
  // The worker cannot start during the boot: its restart is scheduled far enough away that the
  // test brings the RestartWorker commands itself.
  host_->script([](auto& s) { s.children[ChildKind::worker] = ChildScript::error("no worker"); });
  auto config = fast_config();
  // The cap is raised with the base, so that a smaller cap cannot shorten the delay and let the
  // timer fire during the test.
  config.backoff_base = 1h;
  config.backoff_cap = 1h;
  start(config);
  boot_to_running();
  barrier();
  // Changed only after the boot's attempt has failed; from here on a start of the worker succeeds.
  host_->script([](auto& s) { s.children[ChildKind::worker] = ChildScript::sh("exec sleep 60"); });
  const auto restarts = [&] { return messages_with("Starting the worker again").size(); };

  // The boot took generation 1 and the scheduled restart generation 2.
  send(command::RestartWorker{1});
  barrier();
  EXPECT_EQ(restarts(), 0u) << "a restart of an earlier generation is stale";

  // Generation 2 is the current one and no worker entry exists, so both conditions for a start are
  // met.
  send(command::RestartWorker{2});
  barrier();
  EXPECT_TRUE(log_.contains("[Supervisor] Starting the worker again (try 1)"));
  ASSERT_EQ(host_->locks().back().count(ChildKind::worker), 1u) << "the worker was started";

  send(command::RestartWorker{2});
  barrier();
  EXPECT_EQ(restarts(), 1u) << "a worker entry exists, so nothing is started";
  // One call from the failed attempt in the boot and one from the accepted restart; the stale and
  // the repeated command added none.
  EXPECT_EQ(host_->count("child_command worker"), 2);
}

}  // namespace
}  // namespace bm::supervisor::testing
