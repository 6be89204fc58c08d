#include "prepare/reclaim.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/log.hpp"
#include "prepare/process.hpp"
#include "prepare/tests/fixture.hpp"

namespace bm::prepare {
namespace {

namespace fs = std::filesystem;
using records::ChildKind;

// A running program under a name of our choosing (a copy of sleep), reaped in the background.
class Running {
 public:
  Running(const fs::path& program, const std::vector<std::string>& args) {
    Command c;
    c.program = program;
    c.args = args;
    c.in = Stdio::null();
    auto child = spawn(c);
    EXPECT_TRUE(child) << child.error();
    pid_ = static_cast<std::uint32_t>(child->pid());
    reaped_ = std::async(std::launch::async,
                         [c = std::move(child.value())]() mutable { return c.wait_output(); });
    // Until the exec has happened the name is still ours.
    const std::string want = program.filename().string();
    for (int i = 0; i < 200; ++i) {
      const auto info = process_info(pid_);
      if (info && info->name == want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Running() {
    if (!ended()) terminate(static_cast<int>(pid_), 2);
    reaped_.wait();
  }
  std::uint32_t pid() const { return pid_; }
  std::uint64_t start() const { return process_info(pid_)->start_time; }
  bool ended() { return reaped_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  bool ends_within(int secs) {
    return reaped_.wait_for(std::chrono::seconds(secs)) == std::future_status::ready;
  }

 private:
  std::uint32_t pid_ = 0;
  std::future<Result<RunOutput>> reaped_;
};

class Reclaim : public testing::TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    context_.shell_paths = build_paths((dir_ / "root").string(), (dir_ / "rt").string(), {}, false);
    lock_ = children_lock_path(context_.shell_paths);
  }
  // A copy of sleep under another name, so that the process table shows that name.
  fs::path program(const std::string& name) {
    const fs::path p = dir_ / "bin" / name;
    fs::create_directories(p.parent_path());
    if (!fs::exists(p)) fs::copy_file("/bin/sleep", p);
    return p;
  }
  void lock(const std::string& body) { write(lock_.lexically_relative(dir_), body); }

  ShellContext context_;
  fs::path lock_;
};

TEST_F(Reclaim, WritesOwnerAndChildLinesInKindOrder) {
  Running db(program("postgres"), {"30"});
  Running web(program("node"), {"30"});
  const std::uint32_t gone = 4194304 + 7;  // beyond any pid: no start time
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
  fs::create_directories(lock_ / "blocker");
  write_children_lock(context_, {{ChildKind::db, 1}});
  ASSERT_EQ(capture.messages().size(), 1u);
  EXPECT_EQ(capture.messages()[0].rfind("[Reclaim] Cannot write " + lock_.string() + ": ", 0), 0u);
}

TEST(ParseChildLine, Words) {
  struct Case {
    const char* line;
    std::optional<ChildLine> want;
  };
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
  Running shell("/bin/bash", {"-c", "sleep 30; :"});
  Running other(program("sleep-on"), {"30"});
  lock(fmt::format("# owner native {}\n", shell.pid()));
  EXPECT_EQ(native_launcher_owner(lock_), shell.pid());
  // An owner line whose pid is not a number is skipped; the next one decides.
  lock(fmt::format("# owner native x\n# note\n#owner native {}\n", shell.pid()));
  EXPECT_EQ(native_launcher_owner(lock_), shell.pid());

  log::Capture capture;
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
  lock(fmt::format("web {} node\n", nodejs.pid()));
  reclaim_children(context_);
  EXPECT_FALSE(nodejs.ended());
  lock(fmt::format("web {} node {}\n", nodejs.pid(), nodejs.start()));  // a prefix within 1 s
  reclaim_children(context_);
  EXPECT_TRUE(nodejs.ends_within(5));

  Running node(program("node"), {"30"});
  lock(fmt::format("web {} NODE\n", node.pid()));
  reclaim_children(context_);
  EXPECT_TRUE(node.ends_within(5));
}

TEST_F(Reclaim, NativeOwnerKeepsEverythingRunning) {
  log::Capture capture;
  Running shell("/bin/bash", {"-c", "sleep 30; :"});
  Running web(program("node"), {"30"});
  lock(fmt::format("# owner native {}\nweb {} node\ndb 5 postgres\n", shell.pid(), web.pid()));
  const ReclaimOutcome outcome = reclaim_children(context_);
  EXPECT_FALSE(outcome.db_line_read);
  EXPECT_FALSE(web.ended());
  EXPECT_TRUE(capture.contains(fmt::format(
      "[Reclaim] The native launcher (pid {}) owns {}; leaving its children alone", shell.pid(),
      lock_.string())));
}

}  // namespace
}  // namespace bm::prepare
