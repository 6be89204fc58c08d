/*
 * Exercises the lock file that records running children: writing it, parsing its lines, deciding
 * who owns it, and stopping the processes it still describes. Tests start real programs through
 * Running, write a lock naming their pids, call the function under test, then check which programs
 * ended and what was logged. Reclaim supplies a temporary directory, the context and the lock
 * path. ReclaimInPidNamespace reruns a test inside its own pid namespace where a stray signal
 * would be dangerous. Log captures start before the call they observe, and a program must be
 * running before its pid and start time go into a lock.
 */
#include "prepare/reclaim.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "platform/log.hpp"
#include "prepare/process.hpp"
#include "prepare/tests/fixture.hpp"
#include "testing/eventually.hpp"

namespace bm::prepare {
namespace {

namespace fs = std::filesystem;
using records::ChildKind;

// A running program under a name of our choosing (a copy of sleep), reaped in the background.
// `name` is what it is called once its exec has happened (the program's file name unless
// given); with `reports`, its first line of output is kept (`said`).
class Running {
 public:
  Running(const fs::path& program, const std::vector<std::string>& args,
          std::string name = {}, bool reports = false) {
    Command c;
    c.program = program;
    c.args = args;
    c.in = Stdio::null();
    // The pipe exists only when output is wanted. The parent must close its write end after the
    // spawn, or the read loop could not see end of file if the program exits without printing a
    // newline.
    int out[2] = {-1, -1};
    if (reports) {
      EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
      c.out = Stdio::to_fd(out[1]);
    }
    auto child = spawn(c);
    if (reports) ::close(out[1]);
    EXPECT_TRUE(child) << child.error();
    pid_ = static_cast<std::uint32_t>(child->pid());
    // The task takes over the child and waits on it, so the future becoming ready means the
    // process has been reaped and its pid may be given out again.
    reaped_ = std::async(std::launch::async,
                         [c = std::move(child.value())]() mutable { return c.wait_output(); });
    if (reports) {
      // Blocks until the first newline or end of file, so a program that prints a line has reached
      // that point before the constructor returns.
      char ch;
      while (::read(out[0], &ch, 1) == 1 && ch != '\n') said_ += ch;
      ::close(out[0]);
    }
    // Until the exec has happened the name is still ours.
    const std::string want = name.empty() ? program.filename().string() : name;
    EXPECT_TRUE(test::eventually(
        [&] {
          const auto info = process_info(pid_);
          return info && info->name == want;
        },
        std::chrono::seconds(5), "the exec of " + want));
  }
  ~Running() {
    // An ended program is not signalled, because its pid may already belong to another process.
    // The wait then lets the reaping task finish before the members go away.
    if (!ended()) terminate(static_cast<int>(pid_), 2);
    reaped_.wait();
  }
  std::uint32_t pid() const { return pid_; }
  const std::string& said() const { return said_; }
  // Precondition: the process is still in the process table, since the lookup result is
  // dereferenced directly.
  std::uint64_t start() const { return process_info(pid_)->start_time; }
  // A zero wait only polls, and it leaves the future's result in place, so this can be asked
  // repeatedly.
  bool ended() { return reaped_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  bool ends_within(int secs) {
    return reaped_.wait_for(std::chrono::seconds(secs)) == std::future_status::ready;
  }

 private:
  std::uint32_t pid_ = 0;
  std::string said_;
  std::future<base::Result<RunOutput>> reaped_;
};

class Reclaim : public testing::TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    // The lock path is derived from the shell paths, so they have to be built first. Both roots
    // lie under the temporary directory.
    context_.shell_paths = build_paths((dir_ / "root").string(), (dir_ / "rt").string(), {}, false);
    lock_ = children_lock_path(context_.shell_paths);
  }
  // A copy of sleep under another name, so that the process table shows that name.
  fs::path program(const std::string& name) {
    const fs::path p = dir_ / "bin" / name;
    fs::create_directories(p.parent_path());
    // Copied once per name, so two programs may share one file. Overwriting an executable while it
    // runs would fail.
    if (!fs::exists(p)) fs::copy_file("/bin/sleep", p);
    return p;
  }
  // The fixture's write takes a path relative to the temporary directory, hence the conversion
  // from the absolute lock path.
  void lock(const std::string& body) { write(lock_.lexically_relative(dir_), body); }

  ShellContext context_;
  fs::path lock_;
};

TEST_F(Reclaim, WritesOwnerAndChildLinesInKindOrder) {
  Running db(program("postgres"), {"30"});
  Running web(program("node"), {"30"});
  const std::uint32_t gone = 4194304 + 7;  // beyond any pid: no start time
  // The children are passed as web, worker, db but expected as db, worker, web, so the order comes
  // from the kind and not from the caller. The worker has no process behind it, so its line ends
  // after the name, without a start time.
  write_children_lock(context_, {{ChildKind::web, web.pid()}, {ChildKind::worker, gone},
                                 {ChildKind::db, db.pid()}});
  EXPECT_EQ(read(lock_), fmt::format("# owner desktop {}\ndb {} postgres {}\nworker {} "
                                     "brindlemoorix-worker\nweb {} node {}\n",
                                     ::getpid(), db.pid(), db.start(), gone, web.pid(), web.start()));
  write_children_lock(context_, {});
  EXPECT_FALSE(fs::exists(lock_));
  write_children_lock(context_, {});  // already gone: silent
}

TEST_F(Reclaim, FailedWriteIsLogged) {
  log::Capture capture;
  // A directory with something in it occupies the lock's path, so a regular file can neither be
  // opened nor renamed into place there.
  fs::create_directories(lock_ / "blocker");
  write_children_lock(context_, {{ChildKind::db, 1}});
  ASSERT_EQ(capture.messages().size(), 1u);
  // rfind with position 0 is a prefix test; the system's error text after the colon is left open.
  EXPECT_EQ(capture.messages()[0].rfind("[Reclaim] Cannot write " + lock_.string() + ": ", 0), 0u);
}

TEST_F(Reclaim, ALinkAtTheLockIsReplacedNotWrittenThrough) {
  const std::string own = "the user's own file\n";
  const fs::path victim = write("victim.txt", own);
  ::chmod(victim.c_str(), 0640);
  fs::create_directories(lock_.parent_path());
  fs::create_symlink(victim, lock_);
  write_children_lock(context_, {{ChildKind::db, 4194304 + 7}});
  EXPECT_EQ(read(victim), own);
  // Contents and mode are both checked, since writing or changing permissions through the link
  // would alter the victim. The status check on the lock itself does not follow links, so a
  // surviving link would fail it.
  struct stat st {};
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lock_)));
  EXPECT_NE(read(lock_).find("db 4194311 postgres"), std::string::npos);
}

TEST(ParseChildLine, Words) {
  struct Case {
    const char* line;
    std::optional<ChildLine> want;
  };
  // Blanks, tabs and a trailing carriage return separate words, and a plus sign is accepted. A
  // start time that is missing or not a number becomes 0, and further words are ignored.
  // 4294967296 is 2^32, one more than a 32-bit pid can hold, so that line is rejected.
  const Case cases[] = {
      {"worker 12 brindlemoorix-worker 1700000000", ChildLine{"worker", 12, "brindlemoorix-worker", 1700000000}},
      {"  web\t+7  node  \r", ChildLine{"web", 7, "node", 0}},
      {"db 5 postgres x extra", ChildLine{"db", 5, "postgres", 0}},
      {"db 5 postgres 9 extra words", ChildLine{"db", 5, "postgres", 9}},
      {"# owner desktop 12", std::nullopt},
      {"db 5", std::nullopt},
      {"db -5 postgres", std::nullopt},
      {"db 4294967296 postgres", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_child_line(c.line), c.want) << c.line;
}

TEST_F(Reclaim, NativeOwnerMustBeALiveShellLikeProcess) {
  // The trailing colon gives bash a second command, so it stays as the parent of sleep instead of
  // replacing itself with it, and the pid keeps a shell's name.
  Running shell("/bin/bash", {"-c", "sleep 30; :"});
  Running other(program("sleep-on"), {"30"});
  lock(fmt::format("# owner native {}\n", shell.pid()));
  EXPECT_EQ(native_launcher_owner(lock_), shell.pid());
  // An owner line whose pid is not a number is skipped; the next one decides.
  lock(fmt::format("# owner native x\n# note\n#owner native {}\n", shell.pid()));
  EXPECT_EQ(native_launcher_owner(lock_), shell.pid());

  log::Capture capture;
  // The first owner line with a usable pid settles the matter: the second names a live shell, yet
  // the answer is still no owner.
  lock(fmt::format("# owner native {}\n# owner native {}\n", other.pid(), shell.pid()));
  EXPECT_EQ(native_launcher_owner(lock_), std::nullopt);
  EXPECT_TRUE(capture.contains(fmt::format(
      "[Reclaim] {} names the native launcher as pid {}, but that pid now runs sleep-on; the lock "
      "is stale",
      lock_.string(), other.pid())));

  lock(fmt::format("# owner desktop {}\n", shell.pid()));
  EXPECT_EQ(native_launcher_owner(lock_), std::nullopt);
  lock("# owner native 4194311\n");
  EXPECT_EQ(native_launcher_owner(lock_), std::nullopt);
  fs::remove(lock_);
  EXPECT_EQ(native_launcher_owner(lock_), std::nullopt);
}

TEST_F(Reclaim, StopsOnlyWhatStillMatchesItsRecord) {
  log::Capture capture;
  Running near(program("brindlemoorix-worker"), {"30"});
  Running far(program("brindlemoorix-worker"), {"30"});
  Running db(program("postgres"), {"30"});
  // The start times are shifted on purpose: near is recorded 1 second early and still matches, far
  // is 3 seconds early and counts as a reused pid. The db line matches exactly but is only
  // reported in the outcome, not stopped. The last line does not parse and is passed over.
  lock(fmt::format("# owner desktop 1\nworker {} brindlemoorix-worker {}\nworker {} "
                   "brindlemoorix-worker {}\ndb {} postgres {}\ngarbage\n",
                   near.pid(), near.start() - 1, far.pid(), far.start() - 3, db.pid(), db.start()));
  const ReclaimOutcome outcome = reclaim_children(context_);
  EXPECT_TRUE(near.ends_within(5));
  EXPECT_FALSE(far.ended());
  EXPECT_FALSE(db.ended());
  EXPECT_TRUE(outcome.db_line_read);
  EXPECT_EQ(outcome.db_pid, db.pid());
  EXPECT_TRUE(capture.contains(fmt::format("[Reclaim] Stopping stale worker (pid {})", near.pid())));
  EXPECT_TRUE(capture.contains(
      fmt::format("[Reclaim] Recorded worker pid {} is gone or reused; ignoring", far.pid())));
}

TEST_F(Reclaim, WithoutStartTimesOnlyTheWholeNameMatches) {
  Running nodejs(program("nodejs"), {"30"});
  // With no start time to confirm the pid, "node" as a mere prefix of "nodejs" is not enough.
  lock(fmt::format("web {} node\n", nodejs.pid()));
  reclaim_children(context_);
  EXPECT_FALSE(nodejs.ended());
  lock(fmt::format("web {} node {}\n", nodejs.pid(), nodejs.start()));  // a prefix within 1 s
  reclaim_children(context_);
  EXPECT_TRUE(nodejs.ends_within(5));

  Running node(program("node"), {"30"});
  // The whole name matches regardless of case.
  lock(fmt::format("web {} NODE\n", node.pid()));
  reclaim_children(context_);
  EXPECT_TRUE(node.ends_within(5));
}

TEST_F(Reclaim, NativeOwnerKeepsEverythingRunning) {
  log::Capture capture;
  Running shell("/bin/bash", {"-c", "sleep 30; :"});
  Running web(program("node"), {"30"});
  // The web line would match by name, and there is a db line to read, so both results show that a
  // live native owner ends the work before child lines count.
  lock(fmt::format("# owner native {}\nweb {} node\ndb 5 postgres\n", shell.pid(), web.pid()));
  const ReclaimOutcome outcome = reclaim_children(context_);
  EXPECT_FALSE(outcome.db_line_read);
  EXPECT_FALSE(web.ended());
  EXPECT_TRUE(capture.contains(fmt::format(
      "[Reclaim] The native launcher (pid {}) owns {}; leaving its children alone", shell.pid(),
      lock_.string())));
}

TEST_F(Reclaim, ALockFileThatIsNotASmallRegularFileIsUnreadable) {
  Running web(program("node"), {"30"});
  const std::string line = fmt::format("web {} node {}\n", web.pid(), web.start());
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::string reason;
  };
  // Opening a FIFO for reading can block without a writer, and /dev/zero never ends, so neither
  // may be read as a lock. The large file holds 300 * 1024 = 307200 filler bytes with a valid line
  // at each end, so acting on either a truncated head or the tail would stop web.
  const Case cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(lock_.c_str(), 0600), 0); }, "not a regular file"},
      {"a link to a FIFO", [&] { fs::create_symlink(fifo, lock_); }, "not a regular file"},
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", lock_); }, "not a regular file"},
      {"a file far larger than any lock",
       [&] { lock(line + std::string(300 * 1024, '#') + "\n" + line); },
       "File too large (os error 27)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts with the parent directory present and the path free; removing a link leaves
    // its target alone.
    fs::create_directories(lock_.parent_path());
    fs::remove(lock_);
    c.plant();
    log::Capture capture;
    EXPECT_EQ(native_launcher_owner(lock_), std::nullopt);
    const ReclaimOutcome outcome = reclaim_children(context_);
    EXPECT_FALSE(outcome.db_line_read);
    EXPECT_TRUE(capture.contains(fmt::format(
        "[Reclaim] Cannot read {}: {}; treating it as unreadable", lock_.string(), c.reason)));
    EXPECT_FALSE(capture.contains(fmt::format("[Reclaim] Stopping stale web (pid {})", web.pid())));
  }
  EXPECT_FALSE(web.ended());
  // The same line in a lock file of a real size is read and acted on.
  fs::remove(lock_);
  // The counterpart to the cases above: web survived them because the file was refused, not
  // because its line failed to match.
  lock(line);
  reclaim_children(context_);
  EXPECT_TRUE(web.ends_within(5));
}

// The signal cases run inside a private pid namespace of their own (`unshare`), with a shell as
// its pid 1 that only waits for the test, so that a signal sent by mistake can reach no process
// but the test's own, and every process in it ends with the namespace. The test runs twice: the
// outer run starts the inner one and reads its verdict.
class ReclaimInPidNamespace : public Reclaim {
 protected:
  // The variable is set only by run_inside, so it tells the inner run from the outer one and keeps
  // the rerun from nesting.
  static bool inside() { return std::getenv("BM_PRIVATE_PID_NAMESPACE") != nullptr; }

  void run_inside() {
    if (::getuid() != 0) GTEST_SKIP() << "a private pid namespace needs root";
    Command c;
    c.program = "unshare";
    // unshare itself stays in the old pid namespace, so --fork is needed to get a child that is
    // pid 1 in the new one, and --mount-proc makes /proc show the new pids. Running the command in
    // the background and waiting keeps the shell as pid 1 and passes on the exit status. The final
    // "sh" fills $0, so words appended after it become "$@".
    c.args = {"--pid", "--fork", "--mount-proc", "--kill-child", "/bin/sh", "-c",
              "\"$@\" & wait $!", "sh"};
    c.env = {{"BM_PRIVATE_PID_NAMESPACE", "1"}};
    testing::expect_rerun_passes(std::move(c));
  }

  // Any process of ours, in a session of its own like every tool run, recorded nowhere.
  std::unique_ptr<Running> unrelated() {
    return std::make_unique<Running>("/bin/sleep", std::vector<std::string>{"300"});
  }
};

TEST_F(ReclaimInPidNamespace, LinesNamingPidOneOrThisProcessSignalNothing) {
  if (!inside()) return run_inside();
  auto bystander = unrelated();
  const auto init = process_info(1);
  const auto self = process_info(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(init && self);
  log::Capture capture;
  // Names and start times are genuine, so only the pid itself can be the reason for refusal.
  // Negating a pid to reach its group would be disastrous here: kill with -1 addresses every
  // process it may signal, and 0 means the caller's own group.
  lock(fmt::format("# owner desktop 1\nworker 1 {0}\nweb 1 {0} {1}\nworker {2} {3}\nweb {2} {3} {4}\n"
                   "worker 0 sleep\n",
                   init->name, init->start_time, ::getpid(), self->name, self->start_time));
  reclaim_children(context_);
  for (const auto& m : capture.messages()) {
    EXPECT_EQ(m.find("[Process]"), std::string::npos) << m;
    EXPECT_EQ(m.find("Stopping stale"), std::string::npos) << m;
  }
  EXPECT_TRUE(is_alive(1));
  EXPECT_FALSE(bystander->ended());
}

TEST_F(ReclaimInPidNamespace, AProcessThatLeadsNoGroupIsStoppedAloneNotItsGroup) {
  if (!inside()) return run_inside();
  auto bystander = unrelated();
  const fs::path worker = program("brindlemoorix-worker");
  // The shell leads the group; the worker and a sibling are members.
  Running group("/bin/sh", {"-c", fmt::format("{} 300 & echo $!; sleep 300 & wait", worker.string())},
                "dash", true);
  // The shell prints $!, the pid of the worker it put in the background.
  const auto member = static_cast<std::uint32_t>(std::stoul(group.said()));
  // Until its exec the forked member still carries the shell's name, and the recorded name would
  // not match.
  ASSERT_TRUE(test::eventually([&] { return process_info(member)->name == "brindlemoorix-worker"; },
                               std::chrono::seconds(5), "the group member's exec"));
  // Confirms the setup: a non-interactive shell leaves its background jobs in its own group.
  ASSERT_EQ(::getpgid(static_cast<pid_t>(member)), static_cast<pid_t>(group.pid()));
  log::Capture capture;
  lock(fmt::format("worker {} brindlemoorix-worker {}\n", member, process_info(member)->start_time));
  reclaim_children(context_);
  // A positive number addresses the single process; a group would be logged with a minus sign. The
  // shell keeps waiting for the sibling, so it ending would show that the signal went too far.
  EXPECT_TRUE(capture.contains(fmt::format("[Process] SIGTERM -> {}", member)));
  EXPECT_TRUE(wait_gone(static_cast<int>(member), 5));
  EXPECT_FALSE(group.ended());
  EXPECT_FALSE(bystander->ended());
}

TEST_F(ReclaimInPidNamespace, APidTakenOverDuringTheGraceIsNotSignalled) {
  if (!inside()) return run_inside();
  auto bystander = unrelated();
  // Ends a while after its SIGTERM, within the grace; the pid is then given to a newcomer that
  // leads a group of the same number.
  auto slow = std::make_unique<Running>(
      "/bin/sh", std::vector<std::string>{"-c", "trap 'sleep 0.3; exit 0' TERM; echo up; "
                                                "while :; do sleep 0.05; done"},
      "dash", true);
  const int pid = static_cast<int>(slow->pid());
  log::Capture capture;
  // terminate runs on another thread with a 5 second grace, which leaves time to swap the process
  // behind the pid while it waits.
  auto stopping = std::async(std::launch::async, [pid] { terminate(pid, 5); });
  ASSERT_TRUE(slow->ends_within(5));
  slow.reset();
  // The kernel hands out the next free pid after this value: for pid 40, writing 39 makes the next
  // one 40. Threads draw from the same numbers, so nothing may be started between this write and
  // the newcomer. Running spawns its program before its own reaping thread, which keeps that
  // order.
  ASSERT_TRUE(base::files::write("/proc/sys/kernel/ns_last_pid", std::to_string(pid - 1)).ok());
  Running newcomer("/bin/sleep", {"300"});
  ASSERT_EQ(newcomer.pid(), static_cast<std::uint32_t>(pid)) << "the pid was not reused";
  // The log is complete only once terminate has returned, so the search for SIGKILL has to come
  // after this.
  stopping.get();
  EXPECT_TRUE(capture.contains(fmt::format("[Process] SIGTERM -> -{}", pid)));
  for (const auto& m : capture.messages()) EXPECT_EQ(m.find("SIGKILL"), std::string::npos) << m;
  EXPECT_FALSE(newcomer.ended());
  EXPECT_FALSE(bystander->ended());
}

TEST_F(ReclaimInPidNamespace, OnlyProcessesOfOurOwnUserAreStopped) {
  if (!inside()) return run_inside();
  auto bystander = unrelated();
  // Run as root: another user's matching dashboard is left alone.
  Running theirs("setpriv", {"--reuid=bmuser", "--regid=bmuser", "--init-groups",
                             program("node").string(), "300"},
                 "node");
  log::Capture capture;
  lock(fmt::format("web {} node {}\n", theirs.pid(), theirs.start()));
  reclaim_children(context_);
  EXPECT_TRUE(capture.contains(fmt::format(
      "[Reclaim] Recorded web pid {} belongs to another user; leaving it alone", theirs.pid())));
  EXPECT_FALSE(theirs.ended());

  // Run as the user against root's process: the refused signal is logged as refused, and no
  // SIGKILL is claimed after a grace.
  Command as_user;
  as_user.program = "setpriv";
  // The tool is asked to terminate root's process with a 2 second grace. As bmuser it gets EPERM,
  // which is os error 1, from the first signal.
  as_user.args = {"--reuid=bmuser", "--regid=bmuser", "--init-groups", BM_TOOL_OWNER, "terminate",
                  std::to_string(bystander->pid()), "2"};
  as_user.in = Stdio::null();
  as_user.out = Stdio::piped();
  auto run = run_with_timeout(as_user, 30);
  ASSERT_TRUE(run) << run.error();
  EXPECT_NE(run->out.find(fmt::format("[Process] SIGTERM -> -{} not delivered: Operation not "
                                      "permitted (os error 1)",
                                      bystander->pid())),
            std::string::npos)
      << run->out;
  EXPECT_EQ(run->out.find("SIGKILL"), std::string::npos) << run->out;
  EXPECT_FALSE(bystander->ended());
}

}  // namespace
}  // namespace bm::prepare
