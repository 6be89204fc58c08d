// The application's host: status publication, log tails, probes, children's commands, the boot
// or attach decision and the dashboard-ready step, against real files, real sockets on
// 127.0.0.1 and real processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>

#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "supervisor/attach.hpp"
#include "supervisor/host.hpp"
#include "prepare/tests/foreign_listener.hpp"
#include "supervisor/tests/host_fixture.hpp"
#include "supervisor/waits.hpp"
#include "testing/eventually.hpp"

namespace bm::supervisor::testing {
namespace {

using namespace std::chrono_literals;
using bm::test::eventually;
using records::ChildKind;
using records::ShellState;
namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// What the host did to the window, the tray and the notifications.
struct ShellRecord {
  std::mutex mutex;
  std::vector<records::ShellStatus> emitted;
  std::vector<std::string> notes;
  std::vector<std::string> tooltips;
  std::vector<std::string> navigations;
  std::vector<platform::Capability> capabilities;
};

class Host : public HostFixture {
 protected:
  Host() : HostFixture("bm-host") {
    context_->child_env = {{"BRINDLEMOORIX_ROOT", context_->shell_paths.root.string()}};
    timing_.request_timeout = 2s;
    timing_.owner_poll = 20ms;
    timing_.port_poll = 20ms;
  }

  void with_pg() {
    auto& p = context_->shell_paths;
    p.pg = prepare::PgLayout{dir_ / "pgbin", p.root / "pgdata", p.root / "postgres.env",
                             p.logs_dir / "postgres.log", p.logs_dir / "postgres-setup.log"};
  }

  ShellHost& host() {
    if (!host_) {
      HostShell shell;
      shell.emit_status = [this](const records::ShellStatus& s) { locked([&] { record_.emitted.push_back(s); }); };
      shell.notify = [this](const std::string& t) { locked([&] { record_.notes.push_back(t); }); };
      shell.set_tooltip = [this](const std::string& t) { locked([&] { record_.tooltips.push_back(t); }); };
      shell.navigate_main = [this](const std::string& u) { locked([&] { record_.navigations.push_back(u); }); };
      shell.add_capability = [this](platform::Capability c) {
        locked([&] { record_.capabilities.push_back(c); });
        return base::success();
      };
      shell.supervisor = [this] { return handle_; };
      host_ = std::make_shared<ShellHost>(std::move(shell), context_, runtime_.blocking(),
                                          runtime_.executor(), timing_);
    }
    return *host_;
  }

  template <class F>
  void locked(F f) {
    std::lock_guard lock(record_.mutex);
    f();
  }

  // Whether the host has emitted a status yet.
  bool emitted_any() {
    std::lock_guard lock(record_.mutex);
    return !record_.emitted.empty();
  }

  records::ShellStatus status(ShellState state, std::vector<std::string> degraded = {}) {
    records::ShellStatus s;
    s.state = state;
    s.degraded = std::move(degraded);
    return s;
  }

  void give_handle(ShellState state) {
    auto [sender, receiver] = platform::make_channel<SupervisorCommand>();
    receiver_.emplace(std::move(receiver));
    auto h = std::make_shared<SupervisorHandle>(SupervisorHandle{
        sender, std::make_shared<SharedStatus>(), std::make_shared<std::atomic<bool>>(false)});
    h->status->status.state = state;
    handle_ = h;
  }

  ShellRecord record_;
  std::shared_ptr<const SupervisorHandle> handle_;
  std::optional<CommandReceiver> receiver_;
  std::shared_ptr<ShellHost> host_;
};

// ---- publish_status ----

TEST_F(Host, PublishedLinesAreAnnouncedOncePerAppearanceAndOnlyWhenRunningOrAttached) {
  struct Step {
    records::ShellStatus status;
    std::vector<std::string> tooltips;  // all tooltips set so far
    std::vector<std::string> notes;     // all notifications so far
  };
  const std::vector<Step> steps = {
      {status(ShellState::starting, {"a"}), {}, {}},
      {status(ShellState::running, {"a"}), {"Brindlemoorix — a"}, {"a"}},
      {status(ShellState::running, {"a"}), {"Brindlemoorix — a"}, {"a"}},
      {status(ShellState::attached, {"a", "b"}), {"Brindlemoorix — a", "Brindlemoorix — a · b"}, {"a", "b"}},
      {status(ShellState::crashed, {"c"}), {"Brindlemoorix — a", "Brindlemoorix — a · b"}, {"a", "b"}},
      {status(ShellState::refused), {"Brindlemoorix — a", "Brindlemoorix — a · b"}, {"a", "b"}},
      {status(ShellState::running), {"Brindlemoorix — a", "Brindlemoorix — a · b", "Brindlemoorix"}, {"a", "b"}},
      {status(ShellState::running, {"b", "a"}),
       {"Brindlemoorix — a", "Brindlemoorix — a · b", "Brindlemoorix", "Brindlemoorix — b · a"},
       {"a", "b", "b\na"}},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    host().publish_status(steps[i].status);
    EXPECT_EQ(record_.emitted.size(), i + 1) << "every status is emitted (step " << i << ")";
    EXPECT_EQ(record_.tooltips, steps[i].tooltips) << "step " << i;
    EXPECT_EQ(record_.notes, steps[i].notes) << "step " << i;
  }
  EXPECT_EQ(context_->notified_lines.get(), (std::vector<std::string>{"b", "a"}));
}

TEST_F(Host, TheTooltipIsCutAtOneHundredTwentyCharacters) {
  EXPECT_EQ(tooltip_text({}), "Brindlemoorix");
  const std::string fits(120 - std::string_view("Brindlemoorix — ").size() + 2, 'x');  // "—" is 3 bytes
  EXPECT_EQ(tooltip_text({fits}), "Brindlemoorix — " + fits);
  const std::string cut = tooltip_text({fits + "y"});
  EXPECT_EQ(cut, "Brindlemoorix — " + fits.substr(1) + "…");
  // Characters, not bytes: a text of many-byte characters is cut at the same count.
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "é";
  const std::string cut_wide = tooltip_text({wide});
  EXPECT_EQ(cut_wide.substr(cut_wide.size() - 3), "…");
  EXPECT_EQ(cut_wide.size(), std::string_view("Brindlemoorix — ").size() + 2 * 103 + 3);
}

TEST_F(Host, WithoutATrayOnlyTheEventAndTheNotificationHappen) {
  host();
  HostShell bare;
  std::vector<std::string> notes;
  bare.notify = [&notes](const std::string& t) { notes.push_back(t); };
  ShellHost trayless(std::move(bare), context_, runtime_.blocking(), runtime_.executor());
  trayless.publish_status(status(ShellState::running, {"note"}));
  EXPECT_EQ(notes, (std::vector<std::string>{"note"}));
}

// ---- log_tail ----

TEST_F(Host, TheLogTailReadsTheLastSixtyFourKibibytesOfEachLog) {
  const auto& logs = context_->shell_paths.logs_dir;
  // "a" then "b…": exactly 65536 bytes keeps its first line; one byte more cuts into it.
  const std::string body = "\n" + std::string(65536 - 3, 'b') + "\n";
  write_file(logs / "worker.log", "a" + body);
  write_file(logs / "web.log", "xa" + body);
  auto tail = host().log_tail();
  ASSERT_EQ(tail.size(), 4u);
  EXPECT_EQ(tail[0], "[worker.log] a");
  EXPECT_EQ(tail[1].substr(0, 14), "[worker.log] b");
  EXPECT_EQ(tail[2], "[web.log] a") << "the first byte is left out, the line starts mid-line";
}

TEST_F(Host, TheLogTailKeepsFiftyLinesAFileAndFiftyInAllWithPostgresLast) {
  with_pg();
  const auto& logs = context_->shell_paths.logs_dir;
  std::string worker = "w1 postgres://u:secret@host/db\r\n   \n\n";
  worker += std::string(500, 'x') + "\n";
  worker += "bad \xff byte\n";
  write_file(logs / "worker.log", worker);
  std::string pg;
  for (int i = 1; i <= 60; ++i) pg += fmt::format("pg {}\n", i);
  write_file(logs / "postgres.log", pg);
  write_file(logs / "postgres-setup.log", "setup 1\n");

  auto tail = host().log_tail();
  ASSERT_EQ(tail.size(), 50u) << "postgres.log alone fills the list";
  EXPECT_EQ(tail.front(), "[postgres.log] pg 11");
  EXPECT_EQ(tail.back(), "[postgres.log] pg 60");

  // Without the cluster's logs the worker's lines show, cleaned.
  context_->shell_paths.pg.reset();
  tail = host().log_tail();
  ASSERT_EQ(tail.size(), 3u);
  EXPECT_EQ(tail[0], "[worker.log] w1 postgres://u:[redacted]@host/db");
  EXPECT_EQ(tail[1], "[worker.log] " + std::string(399, 'x') + "…");
  EXPECT_EQ(tail[2], "[worker.log] bad \xEF\xBF\xBD byte");
}

TEST_F(Host, MissingLogsContributeNothing) { EXPECT_TRUE(host().log_tail().empty()); }

// ---- probes ----

TEST_F(Host, TheDatabaseProbeAnswersYesWhereThereIsNothingToConnectTo) {
  EXPECT_TRUE(run(host().probe(ChildKind::db))) << "no private cluster";
  with_pg();
  const auto& env = context_->shell_paths.pg->env_file;
  EXPECT_TRUE(run(host().probe(ChildKind::db))) << "no postgres.env";
  write_file(env, "PGUSER=brindlemoorix\n");
  EXPECT_TRUE(run(host().probe(ChildKind::db))) << "no PGPORT";
  write_file(env, "PGPORT=not-a-port\n");
  EXPECT_TRUE(run(host().probe(ChildKind::db)));

  write_file(env, fmt::format("PGPORT={}\n", refused_port()));
  EXPECT_FALSE(run(host().probe(ChildKind::db))) << "nothing listens";
  context_->db_plan.set(prepare::DbPlan{prepare::db_plan::Unavailable{"gone"}});
  EXPECT_TRUE(run(host().probe(ChildKind::db))) << "an unavailable database is not waited for";

  context_->db_plan.set(prepare::DbPlan{prepare::db_plan::Start{}});
  RawPeer postgres("");
  write_file(env, fmt::format("PGPORT={}\n", postgres.port()));
  EXPECT_TRUE(run(host().probe(ChildKind::db)));
}

TEST_F(Host, WorkerAndDashboardAnswerWithATwoHundredStatus) {
  struct Case {
    std::string reply;
    bool answers;
  };
  for (const auto& c : std::vector<Case>{{reply(200), true}, {reply(204, ""), true},
                                         {reply(503), false}, {"garbage", false}}) {
    RawPeer worker(c.reply), web(c.reply);
    context_->worker_port = worker.port();
    context_->web_port = web.port();
    EXPECT_EQ(run(host().probe(ChildKind::worker)), c.answers) << c.reply;
    EXPECT_EQ(run(host().probe(ChildKind::web)), c.answers) << c.reply;
    EXPECT_EQ(host().worker_answers(), c.answers) << c.reply;
    EXPECT_EQ(worker.requests().at(0).rfind("GET /health HTTP/1.1\r\n", 0), 0u);
    EXPECT_EQ(web.requests().at(0).rfind("GET /api/version HTTP/1.1\r\n", 0), 0u);
  }
  EXPECT_FALSE(run(host().probe(ChildKind::web))) << "refused";
}

// ---- children's commands ----

TEST_F(Host, TheDatabaseHasACommandOnlyWhenThisBootStartsIt) {
  with_pg();
  struct Case {
    const char* name;
    std::optional<prepare::DbPlan> plan;
    bool command;
  };
  const std::vector<Case> cases = {
      {"no plan yet", std::nullopt, false},
      {"start", prepare::DbPlan{prepare::db_plan::Start{true}}, true},
      {"adopted", prepare::DbPlan{prepare::db_plan::AlreadyRunning{42, true}}, false},
      {"unavailable", prepare::DbPlan{prepare::db_plan::Unavailable{"x"}}, false},
      {"no private cluster", prepare::DbPlan{prepare::db_plan::NoPrivateCluster{}}, false},
  };
  for (const auto& c : cases) {
    context_->db_plan.set(c.plan);
    auto command = host().child_command(ChildKind::db);
    ASSERT_TRUE(command.ok()) << c.name;
    EXPECT_EQ(command->has_value(), c.command) << c.name;
  }
  context_->db_plan.set(prepare::DbPlan{prepare::db_plan::Start{}});
  auto command = host().child_command(ChildKind::db);
  const auto& pg = *context_->shell_paths.pg;
  auto& db = **command;
  EXPECT_EQ(db.program, pg.bin_dir / "postgres");
  EXPECT_EQ(db.args, (std::vector<std::string>{"-D", pg.data_dir.string()}));
  EXPECT_EQ(db.cwd, pg.bin_dir);
  EXPECT_EQ(db.env.at("LC_ALL"), "C");
  EXPECT_EQ(db.env.at("PATH").rfind(pg.bin_dir.string() + ":", 0), 0u);
  EXPECT_TRUE(db.out.valid() && db.err.valid());
  EXPECT_TRUE(fs::exists(pg.log_file)) << "the log is created with its folder";

  // Without a cluster layout there is never a database child.
  context_->shell_paths.pg.reset();
  EXPECT_FALSE(host().child_command(ChildKind::db)->has_value());
}

TEST_F(Host, WorkerAndDashboardRunWithTheChildEnvironmentAndTheirLogs) {
  const auto& p = context_->shell_paths;
  write_file(p.run_dir / "worker_handover", "");
  auto worker = host().child_command(ChildKind::worker);
  ASSERT_TRUE(worker.ok() && worker->has_value());
  EXPECT_FALSE(fs::exists(p.run_dir / "worker_handover")) << "removed before every start";
  EXPECT_EQ((*worker)->program, p.runtime / "bin" / "brindlemoorix-worker");
  EXPECT_TRUE((*worker)->args.empty());
  EXPECT_EQ((*worker)->cwd, p.root);
  EXPECT_EQ((*worker)->env.at("BRINDLEMOORIX_ROOT"), p.root.string());
  EXPECT_TRUE(fs::exists(p.logs_dir / "worker.log"));

  auto web = host().child_command(ChildKind::web);
  ASSERT_TRUE(web.ok() && web->has_value());
  EXPECT_EQ((*web)->program, p.runtime / "node" / "bin" / "node");
  EXPECT_EQ((*web)->args, (std::vector<std::string>{"server.js"}));
  EXPECT_EQ((*web)->cwd, p.runtime / "apps" / "web");
  EXPECT_TRUE(fs::exists(p.logs_dir / "web.log"));
}

TEST_F(Host, ALogThatCannotBeOpenedSendsTheOutputToTheNullDevice) {
  write_file(dir_ / "file", "");
  auto fd = open_log_append(dir_ / "file" / "below" / "worker.log");
  ASSERT_TRUE(fd.valid());
  char target[64] = {};
  const auto n = ::readlink(fmt::format("/proc/self/fd/{}", fd.get()).c_str(), target, sizeof target - 1);
  EXPECT_EQ(std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0), "/dev/null");

  auto log = open_log_append(dir_ / "new" / "worker.log");
  ASSERT_TRUE(log.valid());
  ASSERT_EQ(::write(log.get(), "one\n", 4), 4);
  auto again = open_log_append(dir_ / "new" / "worker.log");
  ASSERT_EQ(::write(again.get(), "two\n", 4), 4);
  std::ifstream in(dir_ / "new" / "worker.log");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "one\ntwo\n") << "appended";
}

// ---- the earlier worker's port ----

TEST_F(Host, AFreeWorkerPortIsLeftAtOnce) {
  log::Capture log;
  EXPECT_TRUE(host().free_worker_port());
  EXPECT_TRUE(log.messages().empty());
}

TEST_F(Host, AnAnsweringWorkerThatWillNotLeaveIsReportedForAStopByHand) {
  log::Capture log;
  RawPeer worker(reply(200));
  context_->worker_port = worker.port();
  context_->internal_api_token.set(std::string("tok"));
  timing_.port_wait = 200ms;
  EXPECT_TRUE(host().free_worker_port()) << "the supervisor starts its worker anyway";
  EXPECT_TRUE(log.contains(fmt::format(
      "[Shell] A worker from an earlier run still holds port {}; stopping it so ours starts with "
      "normal rights",
      worker.port())));
  EXPECT_TRUE(log.contains(fmt::format(
      "[Shell] The earlier worker on port {} did not stop; stop it by hand", worker.port())));
  const auto requests = worker.requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[1].rfind("POST /internal/elevation/release HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(requests[1].find("\r\nX-Internal-Token: tok\r\n"), std::string::npos);
  for (const auto& m : log.messages()) EXPECT_EQ(m.find("tok"), std::string::npos) << m;
}

// ---- prepare ----

// A live process whose name a native launcher may have ("sh"), ended with its test.
class FakeLauncher {
 public:
  FakeLauncher() {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::execl("/bin/sh", "sh", "-c", "sleep 60; :", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Until its exec the child is still this test program, which no launcher is named like.
    const auto self = fs::read_symlink("/proc/self/exe");
    EXPECT_TRUE(eventually(
        [&] {
          std::error_code ec;
          const auto exe = fs::read_symlink(fmt::format("/proc/{}/exe", pid_), ec);
          return !ec && exe != self;
        },
        5s, "the fake launcher's exec"));
  }
  ~FakeLauncher() {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

 private:
  pid_t pid_ = -1;
};

class Owner : public Host {
 protected:
  // children.lock names the launcher as the services' owner; a boot is starting.
  void own_by(const FakeLauncher& launcher) {
    write_file(context_->shell_paths.run_dir / "children.lock",
               fmt::format("# owner native {}\n", launcher.pid()));
    give_handle(ShellState::starting);
  }
};

TEST_F(Host, ADashboardThatAnswersAttachesWithoutAnOwnerCheck) {
  log::Capture log;
  RawPeer web(reply(204, ""));
  context_->web_port = web.port();
  auto outcome = run(host().prepare());
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_TRUE(*outcome);
  EXPECT_EQ(context_->runs_services.get(), false);
  EXPECT_TRUE(log.contains(fmt::format("[Shell] A dashboard already answers on {}: attach mode", web.port())));
}

TEST_F(Owner, AnotherOwnersDashboardIsWaitedForAndThenAttached) {
  FakeLauncher launcher;
  own_by(launcher);
  timing_.owner_wait = 30s;
  const std::uint16_t port = context_->web_port;
  std::optional<RawPeer> web;
  std::thread later([&] {
    // The dashboard comes up once the waiting phase shows.
    EXPECT_TRUE(eventually([&] { return emitted_any(); }, 10s, "the waiting phase"));
    web.emplace(reply(200), RawPeer::After::close, port);
  });
  auto outcome = run(host().prepare());
  later.join();
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_TRUE(*outcome);
  ASSERT_GE(record_.emitted.size(), 2u);
  EXPECT_EQ(record_.emitted.front().phase, "waiting");
  EXPECT_EQ(record_.emitted.front().message,
            fmt::format("Waiting for the native launcher (pid {}) to start Brindlemoorix (up to 30s)…",
                        launcher.pid()));
  EXPECT_EQ(record_.emitted.back().phase, std::nullopt) << "cleared before prepare returns";
  EXPECT_EQ(record_.emitted.back().message, std::nullopt);
  EXPECT_EQ(handle_->status->snapshot().phase, std::nullopt);
}

TEST_F(Owner, AnOwnerWhoseDashboardNeverAnswersFailsTheBoot) {
  FakeLauncher launcher;
  own_by(launcher);
  timing_.owner_wait = 200ms;
  auto outcome = run(host().prepare());
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(),
            fmt::format("the native launcher (pid {}) runs the services but its dashboard does "
                        "not answer on port {} yet — Retry, or see {}",
                        launcher.pid(), context_->web_port,
                        (context_->shell_paths.logs_dir / "worker.log").string()));
  EXPECT_EQ(handle_->status->snapshot().phase, std::nullopt);
  EXPECT_EQ(context_->runs_services.get(), std::nullopt) << "an error leaves it as it was";
}

TEST_F(Owner, ARequestedStopEndsTheOwnerWait) {
  FakeLauncher launcher;
  own_by(launcher);
  timing_.owner_wait = 3600s;
  handle_->stop_requested->store(true);
  EXPECT_FALSE(run(host().prepare()).ok()) << "returns long before its hour";
}

// ---- another account's program on a port ----

// Run as root, its listeners are `nobody`'s. Whatever the host does with a port that account
// holds, the program there learns neither the token nor a ticket.
class AnotherAccount : public Owner {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "another account's listener needs root";
    context_->internal_api_token.set(std::string(kToken));
  }
  std::string held_text(std::string_view role, std::uint16_t port) {
    return fmt::format(
        "Port {} (the {} port) is held by another account's program; Brindlemoorix sends it "
        "nothing — stop that program or choose another port in {}",
        port, role, context_->shell_paths.env_file.string());
  }
  // Nothing that reached it carries the token or its ticket.
  static void expect_no_secret(const std::string& received) {
    EXPECT_EQ(received.find(kToken), std::string::npos) << received;
    EXPECT_EQ(received.find("X-Internal-Token"), std::string::npos) << received;
    EXPECT_EQ(received.find("ticket"), std::string::npos) << received;
  }
  static constexpr const char* kToken = "tok-of-this-user";
};

TEST_F(AnotherAccount, OnEitherPortTheBootFailsAtOnceAndNothingIsSentThere) {
  struct Case {
    const char* role;
    std::uint16_t prepare::ShellContext::*port;
  };
  for (const Case c : {Case{"dashboard", &prepare::ShellContext::web_port},
                       Case{"worker", &prepare::ShellContext::worker_port}}) {
    log::Capture log;
    prepare::testing::ForeignListener theirs(dir_ / c.role);
    (*context_).*c.port = theirs.port();
    // A dashboard of this user on the other port would have been attached to.
    std::optional<RawPeer> ours;
    if (c.port == &prepare::ShellContext::worker_port) {
      ours.emplace(reply(200));
      context_->web_port = ours->port();
    }
    const auto outcome = run(host().prepare());
    ASSERT_FALSE(outcome.ok()) << c.role;
    EXPECT_EQ(outcome.error(), held_text(c.role, theirs.port()));
    EXPECT_TRUE(log.contains(fmt::format(
        "[Shell] Port {} is held by a program of another account (uid 65534)", theirs.port())));
    EXPECT_EQ(context_->runs_services.get(), std::nullopt) << c.role;
    EXPECT_EQ(theirs.received(), "") << c.role << ": not even a probe";
    if (ours) EXPECT_TRUE(ours->requests().empty()) << "and no attach to our own";
    context_->web_port = refused_port();
    context_->worker_port = refused_port();
  }
}

TEST_F(AnotherAccount, TheWorkerPortIsNotOursToFreeOrRelease) {
  log::Capture log;
  prepare::testing::ForeignListener theirs(dir_ / "worker");
  context_->worker_port = theirs.port();
  write_file(context_->shell_paths.run_dir / "worker_handover", "");
  timing_.port_wait = 3600s;  // a wait for it to leave would outlast the test
  const base::Status freed = host().free_worker_port();
  ASSERT_FALSE(freed);
  EXPECT_EQ(freed.error(), held_text("worker", theirs.port()));
  host().stop_hook(ChildKind::worker);  // the release of a handed-over worker
  const auto messages = log.messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(),
                       "[Shell] The dashboard's worker (another account's program (uid 65534)) is "
                       "not ours to stop"),
            2);
  EXPECT_FALSE(fs::exists(context_->shell_paths.run_dir / "worker_handover"));
  // The token-bearing calls of the tray and the release notice are not made there either.
  const auto release = run([](std::uint16_t port) -> asio::awaitable<bool> {
    LocalRequest r{2s, port, "GET", "/internal/update/status", {{"X-Internal-Token", kToken}}, {}};
    co_return (co_await http_request(r)).has_value();
  }(theirs.port()));
  EXPECT_FALSE(release);
  EXPECT_EQ(theirs.received(), "");
  // A plain probe still reaches it: the listener hears what is sent.
  EXPECT_TRUE(run(host().probe(ChildKind::worker)));
  EXPECT_EQ(theirs.received().rfind("GET /health HTTP/1.1\r\n", 0), 0u) << theirs.received();
  expect_no_secret(theirs.received());
}

TEST_F(AnotherAccount, ADashboardPortTakenAfterTheChecksGetsNoTicketNoCommandsNoToken) {
  log::Capture log;
  prepare::testing::ForeignListener theirs(dir_ / "web");
  context_->web_port = theirs.port();
  context_->runs_services.set(true);
  write_file(context_->shell_paths.run_dir / "paused_by_updater", "");
  run(host().dashboard_ready());
  EXPECT_TRUE(record_.navigations.empty());
  EXPECT_TRUE(record_.capabilities.empty());
  EXPECT_TRUE(log.contains(fmt::format(
      "[Shell] The program on port {} is not this user's; the window stays where it is",
      theirs.port())));
  const auto queue = std::make_shared<const DashboardQueue>(std::string(kToken), theirs.port());
  EXPECT_FALSE(run(queue->queue_status()).ok());
  EXPECT_TRUE(fs::exists(context_->shell_paths.run_dir / "paused_by_updater"));
  EXPECT_EQ(theirs.received(), "");
}

TEST_F(AnotherAccount, ADashboardThatComesUpDuringTheOwnerWaitIsNotAttached) {
  FakeLauncher launcher;
  own_by(launcher);
  timing_.owner_wait = 30s;
  const std::uint16_t port = context_->web_port;
  std::optional<prepare::testing::ForeignListener> theirs;
  std::thread later([&] {
    EXPECT_TRUE(eventually([&] { return emitted_any(); }, 10s, "the waiting phase"));
    theirs.emplace(dir_ / "web", port);
  });
  const auto outcome = run(host().prepare());
  later.join();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), held_text("dashboard", port));
  EXPECT_EQ(context_->runs_services.get(), std::nullopt);
  ASSERT_TRUE(theirs);
  expect_no_secret(theirs->received());
}

TEST_F(Host, NoDashboardAndNoOwnerMeansOwnServicesWithADatabasePlan) {
  auto outcome = run(host().prepare());
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_FALSE(*outcome);
  EXPECT_EQ(context_->runs_services.get(), true);
  EXPECT_EQ(context_->db_plan.get(), prepare::DbPlan{prepare::db_plan::NoPrivateCluster{}});

  // A plan that cannot be made is the boot's error and changes nothing.
  auto fresh = std::make_shared<prepare::ShellContext>();
  fresh->shell_paths = context_->shell_paths;
  fresh->shell_paths.run_dir = dir_ / "file" / "run";
  write_file(dir_ / "file", "");
  fresh->web_port = context_->web_port;
  ShellHost other(HostShell{}, fresh, runtime_.blocking(), runtime_.executor(), timing_);
  auto failed = run(other.prepare());
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(fresh->runs_services.get(), std::nullopt);
  EXPECT_EQ(fresh->db_plan.get(), std::nullopt);
}

// ---- dashboard_ready ----

std::string openssl_hmac(const std::string& key, const std::string& message) {
  const std::string command =
      fmt::format("printf '%s' '{}' | openssl dgst -sha256 -hmac '{}' -r", message, key);
  std::string out(256, '\0');
  FILE* pipe = ::popen(command.c_str(), "r");
  const auto n = std::fread(out.data(), 1, out.size(), pipe);
  ::pclose(pipe);
  out.resize(n);
  return out.substr(0, out.find(' '));
}

TEST_F(Host, TheTicketIsTheHmacOfThePrefixedSecondsUnderTheToken) {
  const std::string ticket = desktop_ticket("s3cret-token", 1798291165);
  EXPECT_EQ(ticket, "1798291165." + openssl_hmac("s3cret-token",
                                                 "brindlemoorix-desktop-ticket-v1 1798291165"));
  EXPECT_EQ(desktop_ticket("k", 0).substr(0, 2), "0.");
  EXPECT_EQ(dashboard_address(4100, std::string("k"), 7),
            "http://127.0.0.1:4100/api/auth/desktop?ticket=" + desktop_ticket("k", 7) + "&next=%2F");
  EXPECT_EQ(dashboard_address(4100, std::nullopt, 7), "http://127.0.0.1:4100/");
  EXPECT_EQ(dashboard_address(4100, std::string(), 7), "http://127.0.0.1:4100/");
}

TEST_F(Host, TheWindowGoesToTheDashboardAndAnotherPortIsAllowedOnce) {
  context_->internal_api_token.set(std::string("tok"));
  RawPeer dashboard(reply(200));
  const std::uint16_t port = dashboard.port();
  context_->web_port = port;
  run(host().dashboard_ready());
  run(host().dashboard_ready());
  ASSERT_EQ(record_.navigations.size(), 2u);
  EXPECT_EQ(record_.navigations[0].rfind(
                fmt::format("http://127.0.0.1:{}/api/auth/desktop?ticket=", port), 0),
            0u);
  ASSERT_EQ(record_.capabilities.size(), 1u) << "once per process";
  const auto& c = record_.capabilities[0];
  EXPECT_EQ(c.identifier, "dashboard-port");
  EXPECT_EQ(c.windows, (std::vector<std::string>{"main"}));
  EXPECT_EQ(c.remote_urls, (std::vector<std::string>{fmt::format("http://127.0.0.1:{}/*", port),
                                                      fmt::format("http://localhost:{}/*", port)}));
  EXPECT_EQ(c.permissions, (std::vector<std::string>{"core:event:default", "allow-app-commands"}));

  context_->web_port = kConfiguredWebPort;
  ShellHost configured(HostShell{}, context_, runtime_.blocking(), runtime_.executor());
  HostShell watching;
  int added = 0;
  watching.add_capability = [&added](platform::Capability) {
    ++added;
    return base::success();
  };
  ShellHost on_3200(std::move(watching), context_, runtime_.blocking(), runtime_.executor());
  run(on_3200.dashboard_ready());
  EXPECT_EQ(added, 0) << "the configuration already covers port 3200";
}

TEST_F(Host, AFailingCapabilityIsLoggedAndTheWindowStillMoves) {
  log::Capture log;
  RawPeer dashboard(reply(200));
  const std::uint16_t port = dashboard.port();
  context_->web_port = port;
  HostShell shell;
  std::vector<std::string> urls;
  shell.add_capability = [](platform::Capability) { return base::failure("taken"); };
  shell.navigate_main = [&urls](const std::string& u) { urls.push_back(u); };
  ShellHost h(std::move(shell), context_, runtime_.blocking(), runtime_.executor());
  run(h.dashboard_ready());
  EXPECT_TRUE(log.contains(fmt::format("[Shell] Cannot allow IPC for port {}: taken", port)));
  EXPECT_EQ(urls, (std::vector<std::string>{fmt::format("http://127.0.0.1:{}/", port)}));
}

// A queue that a former updater paused (its marker in the run folder) is resumed once the
// dashboard is ready, when the services are ours; the outcome is in the log, with its level and
// target, and the marker stays for the next try whenever the queue was not resumed.
struct ResumeCase {
  const char* name;
  bool runs_services;
  bool marker;
  std::string reply;  // "": the dashboard closes without an answer
  bool marker_stays;
  std::size_t requests;
  std::vector<log::Record> records;
};

log::Record resume_failed(const std::string& why) {
  return {log::Level::warn, "brindlemoorix_desktop_lib",
          "[Shell] Could not resume the queue a former updater paused: " + why};
}

class Resume : public Host, public ::testing::WithParamInterface<ResumeCase> {};

TEST_P(Resume, APausedQueueIsResumedWhenTheServicesAreOurs) {
  const ResumeCase& c = GetParam();
  const fs::path marker = context_->shell_paths.run_dir / "paused_by_updater";
  if (c.marker) write_file(marker, "");
  RawPeer web(c.reply);
  context_->web_port = web.port();
  context_->runs_services.set(c.runs_services);
  log::Capture log;
  ShellHost h(HostShell{}, context_, runtime_.blocking(), runtime_.executor());
  run(h.dashboard_ready());
  // The resume is a task of its own; it is over once the log says how it went.
  if (c.records.empty())
    std::this_thread::sleep_for(200ms);  // time for a request or a line that must not come
  else
    ASSERT_TRUE(eventually([&] { return log.records().size() >= c.records.size(); }, 5s, "the resume's outcome"));
  EXPECT_EQ(fs::exists(marker), c.marker_stays);
  const auto records = log.records();
  ASSERT_EQ(records.size(), c.records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].level, c.records[i].level);
    EXPECT_EQ(records[i].target, c.records[i].target);
    EXPECT_EQ(records[i].message, c.records[i].message);
  }
  ASSERT_EQ(web.requests().size(), c.requests);
  if (c.requests) EXPECT_NE(web.requests()[0].find("\r\n\r\n{\"action\":\"resume\"}"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Resume,
    ::testing::Values(
        ResumeCase{"resumed", true, true, reply(200, "ignored"), false, 1,
                   {{log::Level::info, "brindlemoorix_desktop_lib::queue",
                     "[Queue] Resumed the queue the updater had paused"}}},
        ResumeCase{"refused_by_the_dashboard", true, true, reply(500), true, 1,
                   {resume_failed("/api/queue/pause answered 500")}},
        ResumeCase{"no_answer", true, true, "", true, 1,
                   {resume_failed("the dashboard did not answer /api/queue/pause")}},
        ResumeCase{"no_marker", true, false, reply(200), false, 0, {}},
        ResumeCase{"attached", false, true, reply(200), true, 0, {}}),
    [](const ::testing::TestParamInfo<ResumeCase>& info) { return std::string(info.param.name); });

// ---- set_waiting ----

TEST_F(Host, WaitingShowsOnlyWhileTheBootIsStarting) {
  host().set_waiting("W");  // no handle yet
  EXPECT_TRUE(record_.emitted.empty());
  give_handle(ShellState::running);
  host().set_waiting("W");
  EXPECT_TRUE(record_.emitted.empty());
  EXPECT_EQ(handle_->status->snapshot().phase, std::nullopt);

  give_handle(ShellState::starting);
  host().set_waiting("W");
  ASSERT_EQ(record_.emitted.size(), 1u);
  EXPECT_EQ(record_.emitted[0].phase, "waiting");
  EXPECT_EQ(handle_->status->snapshot().message, "W");
  host().set_waiting(std::nullopt);
  EXPECT_EQ(handle_->status->snapshot().phase, std::nullopt);
  EXPECT_EQ(handle_->status->snapshot().message, std::nullopt);
}

TEST(TestWaits, OnlyWellFormedPairsReplaceTheApplicationsWaits) {
  SupervisorConfig config;
  HostTiming timing;
  apply_test_waits(" owner_wait = 2500,health_interval=100,start_deadline=1500,probe_interval=x,"
                   "backoff_base=-1,nonsense=5,stop_grace,port_wait=12ms,,backoff_cap=",
                   config, timing);
  EXPECT_EQ(timing.owner_wait, 2500ms);
  EXPECT_EQ(config.health_interval, 100ms);
  EXPECT_EQ(config.start_deadline.of(ChildKind::db), 1500ms);
  EXPECT_EQ(config.start_deadline.of(ChildKind::web), 1500ms);
  const SupervisorConfig defaults;
  const HostTiming host_defaults;
  EXPECT_EQ(config.probe_interval, defaults.probe_interval);
  EXPECT_EQ(config.backoff_base, defaults.backoff_base);
  EXPECT_EQ(config.backoff_cap, defaults.backoff_cap);
  EXPECT_EQ(config.stop_grace.of(ChildKind::worker), defaults.stop_grace.of(ChildKind::worker));
  EXPECT_EQ(timing.port_wait, host_defaults.port_wait);

  // A kind's own deadline, after or before the one for every kind: the later pair wins.
  apply_test_waits("start_deadline=1500,start_deadline.worker=700", config, timing);
  EXPECT_EQ(config.start_deadline.of(ChildKind::worker), 700ms);
  EXPECT_EQ(config.start_deadline.of(ChildKind::web), 1500ms);
  SupervisorConfig one;
  apply_test_waits("start_deadline.web=900", one, timing);
  EXPECT_EQ(one.start_deadline.of(ChildKind::web), 900ms);
  EXPECT_EQ(one.start_deadline.of(ChildKind::db), defaults.start_deadline.of(ChildKind::db));
  EXPECT_EQ(one.start_deadline.of(ChildKind::worker), defaults.start_deadline.of(ChildKind::worker));
}

}  // namespace
}  // namespace bm::supervisor::testing
