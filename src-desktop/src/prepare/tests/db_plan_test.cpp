// The database plan without a server: the runtime payload brought into the state root, the
// plans that need no cluster, and the folders the plan must make.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "platform/log.hpp"
#include "prepare/mode.hpp"
#include "prepare/tests/db_context.hpp"
#include "prepare/tests/fixture.hpp"

namespace bm::prepare {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh root_ and a runtime_ folder whose files carry the build number 800, so a
// copied file can be told from one the test edited. The context starts without a cluster, which
// makes the plan NoPrivateCluster until use_cluster is called.
class Plan : public testing::TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    root_ = dir_ / "root";
    runtime_ = dir_ / "runtime";
    fs::create_directories(root_);
    // The context copies both paths, so they must be set before this call.
    context_ = testing::state_context(root_, runtime_, std::nullopt);
    write("runtime/release.env", "BRINDLEMOORIX_BUILD=800\n");
    write("runtime/docs/guide.md", "guide 800\n");
    write("runtime/scripts/tool.sh", "echo 800\n");
    write("runtime/database/migrations/001-init.sql", "-- 800\n");
    write("runtime/config/console.json", "{}\n");
    write("runtime/version.json", "{\"build\": 800}\n");
    // The presets sit under share/skills in the runtime but land in skills in the root, unlike the
    // other folders, which keep their relative path.
    write("runtime/share/skills/presets/a/SKILL.md", "skill 800\n");
  }
  // Fills in the layout on the existing context, so it also works between two plans. It creates
  // nothing on disk: tests add the programs and the data folder they need.
  void use_cluster(const fs::path& bin) {
    context_.shell_paths.pg = testing::cluster_layout(root_, bin);
  }
  // Runs the plan on the shared context_. A failure is recorded and an empty DbPlan returned, so
  // the test goes on to its other checks; tests that want the failure call plan_database
  // themselves.
  DbPlan plan() {
    auto result = plan_database(context_);
    EXPECT_TRUE(result) << result.error();
    return result ? *result : DbPlan{};
  }

  fs::path root_;
  fs::path runtime_;
  // Kept across calls to plan() within a test, so notes in degraded carry over from one run to the
  // next.
  ShellContext context_;
};

TEST_F(Plan, FirstRunCopiesThePayloadAndMakesTheFolders) {
  EXPECT_EQ(plan(), DbPlan(db_plan::NoPrivateCluster{}));
  EXPECT_EQ(read(root_ / "docs/guide.md"), "guide 800\n");
  EXPECT_EQ(read(root_ / "scripts/tool.sh"), "echo 800\n");
  EXPECT_EQ(read(root_ / "database/migrations/001-init.sql"), "-- 800\n");
  EXPECT_EQ(read(root_ / "config/console.json"), "{}\n");
  EXPECT_EQ(read(root_ / "version.json"), "{\"build\": 800}\n");
  EXPECT_EQ(read(root_ / "release.env"), "BRINDLEMOORIX_BUILD=800\n");
  // The copy of release.env under this name records which payload the root holds.
  EXPECT_EQ(read(root_ / ".runtime-payload"), "BRINDLEMOORIX_BUILD=800\n");
  EXPECT_EQ(read(root_ / "skills/presets/a/SKILL.md"), "skill 800\n");
  EXPECT_EQ(read(root_ / ".env"),
            "# Brindlemoorix (desktop and native share this file). Edit freely; the app never "
            "rewrites it.\n");
  // The literal is 81 characters on its first line and 13 on its second, newline included: 94
  // bytes.
  EXPECT_EQ(read(root_ / ".env").size(), 94u);
  EXPECT_TRUE(fs::is_directory(root_ / "logs/tasks"));
  EXPECT_TRUE(fs::is_directory(root_ / "run"));
}

// Links planted at the files the payload step writes in the state root: none is written
// through; .env, which the step only creates, stays the link it is.
TEST_F(Plan, ThePayloadStepNeverWritesThroughALink) {
  const fs::path victim = write("victim.txt", "the user's own file\n", 0644);
  for (const char* name : {"version.json", "release.env", ".runtime-payload"}) {
    fs::create_symlink(victim, root_ / name);
  }
  // The target does not exist, so a check that follows links would report .env as missing and a
  // plain create would make the file at the far end.
  fs::create_symlink(dir_ / "nowhere", root_ / ".env");
  EXPECT_EQ(plan(), DbPlan(db_plan::NoPrivateCluster{}));
  EXPECT_EQ(read(victim), "the user's own file\n");
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
  EXPECT_TRUE(fs::is_symlink(root_ / ".env"));
  EXPECT_EQ(read(root_ / "version.json"), "{\"build\": 800}\n");
  EXPECT_EQ(read(root_ / "release.env"), "BRINDLEMOORIX_BUILD=800\n");
  EXPECT_EQ(read(root_ / ".runtime-payload"), "BRINDLEMOORIX_BUILD=800\n");
}

TEST_F(Plan, PayloadIsCopiedAgainOnlyWhenReleaseEnvChangesAndSkillsNever) {
  // Written before the first run, so the step that creates .env meets a file that is already
  // there.
  write("root/.env", "WEB_PORT=3300\n");
  plan();
  write("root/docs/guide.md", "edited by the user\n");
  write("root/docs/notes.md", "user notes\n");
  write("root/skills/presets/a/SKILL.md", "user's skill\n");
  // A preset added after the first run shows that skills are not merged later: b stays absent even
  // once the build changes.
  write("runtime/share/skills/presets/b/SKILL.md", "new skill 801\n");
  plan();
  EXPECT_EQ(read(root_ / "docs/guide.md"), "edited by the user\n") << "release.env did not change";

  // The change from 800 to 801 is what triggers the copy; the new guide alone would not, as the
  // run above shows.
  write("runtime/release.env", "BRINDLEMOORIX_BUILD=801\n");
  write("runtime/docs/guide.md", "guide 801\n");
  plan();
  EXPECT_EQ(read(root_ / "docs/guide.md"), "guide 801\n");
  // The copy goes over the existing folder and overwrites files of the same name; it does not
  // empty the folder first.
  EXPECT_EQ(read(root_ / "docs/notes.md"), "user notes\n");
  EXPECT_EQ(read(root_ / "release.env"), "BRINDLEMOORIX_BUILD=801\n");
  EXPECT_EQ(read(root_ / ".runtime-payload"), "BRINDLEMOORIX_BUILD=801\n");
  EXPECT_EQ(read(root_ / "skills/presets/a/SKILL.md"), "user's skill\n");
  EXPECT_FALSE(fs::exists(root_ / "skills/presets/b"));
  EXPECT_EQ(read(root_ / ".env"), "WEB_PORT=3300\n");
}

// With the file absent in both places there is no difference to act on, so the payload stays out.
// Skills do not depend on release.env and still arrive.
TEST_F(Plan, NoReleaseEnvOnEitherSideCopiesNothing) {
  fs::remove(runtime_ / "release.env");
  plan();
  EXPECT_FALSE(fs::exists(root_ / "docs"));
  EXPECT_FALSE(fs::exists(root_ / ".runtime-payload"));
  EXPECT_TRUE(fs::exists(root_ / "skills/presets/a/SKILL.md"));
}

TEST_F(Plan, FolderAndPayloadFailuresFailThePlan) {
  // A regular file at the path makes creating the folder fail.
  write("root/run", "a file where the run folder goes\n");
  EXPECT_FALSE(plan_database(context_));
  // The first obstacle has to go, or the second plan could stop at run again and not reach docs.
  fs::remove(root_ / "run");
  write("root/docs", "a file where the docs folder goes\n");
  const auto failed = plan_database(context_);
  ASSERT_FALSE(failed);
  // rfind with position 0 matches only at the start, so the error must begin with the failing
  // path.
  EXPECT_EQ(failed.error().rfind((root_ / "docs").string() + ": ", 0), 0u) << failed.error();
}

TEST_F(Plan, NoPostgresProgramMakesTheDatabaseUnavailable) {
  use_cluster(dir_ / "pg" / "bin");
  // Must exist before the plan runs to catch its log line.
  log::Capture capture;
  const std::string message = fmt::format(
      "No PostgreSQL in {} and none installed on this machine — this build carries no database "
      "bundle for this platform. Install PostgreSQL with pgvector (macOS: `brew install "
      "postgresql@17 pgvector`, or Postgres.app) and Retry, or set DATABASE_URL in .env to an "
      "existing PostgreSQL with pgvector.",
      (dir_ / "pg" / "bin").string());
  EXPECT_EQ(plan(), DbPlan(db_plan::Unavailable{message}));
  EXPECT_EQ(context_.degraded.get().at("db-plan"), "Brindlemoorix started without its database: " + message);
  EXPECT_TRUE(capture.contains("[Shell] Starting without a private database: " + message));

  // The problem discovery found is what the user sees; the plan keeps its own message.
  context_.pg_problem = "PostgreSQL 16 is wanted, 15 is installed";
  // pg_problem replaces the text in the degraded note only; the returned Unavailable still carries
  // the message built above.
  EXPECT_EQ(plan(), DbPlan(db_plan::Unavailable{message}));
  EXPECT_EQ(context_.degraded.get().at("db-plan"),
            "Brindlemoorix started without its database: PostgreSQL 16 is wanted, 15 is installed");
}

TEST_F(Plan, TheNoteIsClearedOnceThePlanSucceeds) {
  use_cluster(dir_ / "pg" / "bin");
  plan();
  ASSERT_TRUE(context_.degraded.get().contains("db-plan"));
  script("pg/bin/postgres", "exit 0\n");
  // PG_VERSION marks the folder as an existing cluster, so postgres alone is enough here and
  // neither initdb nor pg_ctl is needed.
  write("root/pgdata/PG_VERSION", "15\n");
  EXPECT_EQ(plan(), DbPlan(db_plan::Start{false}));
  EXPECT_FALSE(context_.degraded.get().contains("db-plan"));
}

// A data folder this application did not create, without postgres.env: with no creation
// marker, or with one that names another folder (the user put this one in its place), nothing
// in it is touched; a stale marker and password file go.
TEST_F(Plan, AFolderTheMarkerDoesNotNameIsLeftAlone) {
  use_cluster(dir_ / "pg" / "bin");
  script("pg/bin/postgres", "exit 0\n");
  const fs::path version = write("root/pgdata/PG_VERSION", "15\n");
  const fs::path data = write("root/pgdata/base/1/1259", "rows\n");
  // The marker holds the device and inode of the data folder. The second case keeps the device and
  // adds one to the inode: for a folder 2049 500 it writes 2049 501.
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "pgdata").c_str(), &st), 0);
  const struct {
    const char* name;
    std::optional<std::string> marker;
  } cases[] = {
      {"no marker", std::nullopt},
      {"a marker naming another folder", fmt::format("{} {}\n", st.st_dev, st.st_ino + 1)},
      {"a marker naming no folder", "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a marker no password file is planted either, so the two absence checks below matter
    // only for the other cases.
    if (c.marker) {
      write("root/postgres.creating", *c.marker);
      write("root/postgres.pw.tmp", "stale\n", 0600);
    }
    log::Capture capture;
    EXPECT_EQ(plan(), DbPlan(db_plan::Start{false}));
    EXPECT_EQ(read(version), "15\n");
    EXPECT_EQ(read(data), "rows\n");
    EXPECT_TRUE(capture.messages().empty());
    EXPECT_FALSE(fs::exists(root_ / "postgres.creating"));
    EXPECT_FALSE(fs::exists(root_ / "postgres.pw.tmp"));
  }
}

// No PG_VERSION exists, so a cluster would have to be created. postgres reports a version and
// initdb is present, which leaves pg_ctl as the one missing program.
TEST_F(Plan, AnIncompleteProgramFolderCannotCreateACluster) {
  use_cluster(dir_ / "pg" / "bin");
  script("pg/bin/postgres", "echo 'postgres (PostgreSQL) 15.8'\n");
  script("pg/bin/initdb", "exit 0\n");
  EXPECT_EQ(plan(), DbPlan(db_plan::Unavailable{fmt::format(
                        "PostgreSQL is incomplete: {} is missing — reinstall, or check whether antivirus "
                        "quarantined it",
                        (dir_ / "pg/bin/pg_ctl").string())}));
}

TEST_F(Plan, APostgresThatReportsNoVersionCannotCreateACluster) {
  use_cluster(dir_ / "pg" / "bin");
  script("pg/bin/initdb", "exit 0\n");
  script("pg/bin/pg_ctl", "exit 0\n");
  const std::string postgres = (dir_ / "pg/bin/postgres").string();
  // The message quotes stderr with its outer spaces trimmed. The second script exits 0 but prints
  // only blanks on stdout, which still counts as no version; its byte 377 octal is not valid UTF-8
  // and comes back as the replacement character, bytes ef bf bd.
  const struct {
    const char* body;
    std::string message;
  } cases[] = {
      {"echo 'cannot load libpq' >&2; exit 127\n", postgres + " -V failed (exit status: 127): cannot load libpq"},
      {"echo '  '; echo ' odd \377 byte ' >&2; exit 0\n", postgres + " -V failed (exit status: 0): odd \xef\xbf\xbd byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    script("pg/bin/postgres", c.body);
    EXPECT_EQ(plan(), DbPlan(db_plan::Unavailable{c.message}));
    // The version is checked before anything is created, so a failure leaves neither a data folder
    // nor a password file.
    EXPECT_FALSE(fs::exists(root_ / "pgdata"));
    EXPECT_FALSE(fs::exists(root_ / "postgres.pw.tmp"));
  }
}

// A live process named like the server (a copy of sleep called postgres) holds the data
// folder through the first line of postmaster.pid; lines that name no process of ours do not.
TEST_F(Plan, TheFirstLineOfPostmasterPidDecidesWhetherAServerRuns) {
  use_cluster(dir_ / "pg" / "bin");
  script("pg/bin/postgres", "exit 0\n");
  write("root/pgdata/PG_VERSION", "15\n");
  fs::create_directories(dir_ / "server");
  // A copy rather than a link, so the executable that runs is itself named postgres.
  fs::copy_file(fs::exists("/usr/bin/sleep") ? "/usr/bin/sleep" : "/bin/sleep", dir_ / "server/postgres");
  Command sleeper;
  sleeper.program = dir_ / "server/postgres";
  sleeper.args = {"30"};
  auto server = spawn(sleeper);
  ASSERT_TRUE(server) << server.error();
  const auto pid = static_cast<std::uint32_t>(server->pid());
  Command quick;
  quick.program = "/bin/true";
  auto gone = spawn(quick);
  ASSERT_TRUE(gone);
  const pid_t gone_pid = gone->pid();
  // Waiting reaps the child. Until then its pid would still exist as a zombie and could pass for a
  // live process.
  ASSERT_TRUE(gone->wait_output());

  const DbPlan running = db_plan::AlreadyRunning{pid, false};
  const DbPlan start = db_plan::Start{false};
  // Spaces, a plus sign, a carriage return or a missing newline around the pid are accepted. Zero,
  // other text and an empty first line are not, even with the pid on line two. 2147483648 is one
  // past the largest signed 32-bit pid, and 4294967296 would become 0 if cut to 32 bits.
  const struct {
    std::string first_lines;
    DbPlan plan;
  } cases[] = {
      {fmt::format("{}\n{}\n", pid, (root_ / "pgdata").string()), running},
      {fmt::format("  +{} \r\n", pid), running},
      {fmt::format("{}", pid), running},
      {fmt::format("{}\n", gone_pid), start},
      {"0\n", start},
      {"2147483648\n", start},
      {"4294967296\n", start},
      {fmt::format("pid {}\n", pid), start},
      {fmt::format("\n{}\n", pid), start},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first_lines);
    const fs::path lock = write("root/pgdata/postmaster.pid", c.first_lines);
    EXPECT_EQ(plan(), c.plan);
    EXPECT_TRUE(fs::exists(lock)) << "only a lock naming another program is removed";
  }
  write("root/pgdata/postmaster.pid", fmt::format("{}\n", pid));
  // The second field of AlreadyRunning is true only when the db line in children.lock names the
  // same pid as postmaster.pid; with pid + 1 the server is still found, but the field is false.
  write("root/run/children.lock", fmt::format("# owner desktop 1\ndb {} postgres\n", pid));
  EXPECT_EQ(plan(), DbPlan(db_plan::AlreadyRunning{pid, true}));
  write("root/run/children.lock", fmt::format("# owner desktop 1\ndb {} postgres\n", pid + 1));
  EXPECT_EQ(plan(), running);
  EXPECT_EQ(::kill(server->pid(), 0), 0) << "the plan never stops the server it adopts";

  ::kill(server->pid(), SIGKILL);
  // Collects the killed child so that it does not stay behind as a zombie.
  int status = 0;
  ::waitpid(server->pid(), &status, 0);
}

}  // namespace
}  // namespace bm::prepare
