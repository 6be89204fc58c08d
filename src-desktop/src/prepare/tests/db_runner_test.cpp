// The PostgreSQL tool runners and the two file operations, with stand-in tools (shell scripts).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "platform/log.hpp"
#include "prepare/db.hpp"
#include "prepare/tests/fixture.hpp"

namespace bm::prepare {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::vector<std::string> messages_at(const log::Capture& capture, log::Level level) {
  std::vector<std::string> out;
  for (const auto& r : capture.records()) {
    if (r.level == level) out.push_back(r.message);
  }
  return out;
}

TEST(PgPort, ParsesOnlyAPortNumber) {
  const struct {
    std::optional<std::string> value;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"5433", 5433}, {"+5433", 5433}, {"65535", 65535}, {"0", 0},
      {"70000", std::nullopt}, {"", std::nullopt}, {"abc", std::nullopt}, {" 5433", std::nullopt},
      {"-5433", std::nullopt}, {"+", std::nullopt}, {"54 33", std::nullopt}, {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EnvMap values{{"PGUSER", "x"}};
    if (c.value) values["PGPORT"] = *c.value;
    EXPECT_EQ(pg_port(values), c.port) << c.value.value_or("<missing>");
  }
}

TEST(QuoteArgs, QuotesItemsWithABlankOnly) {
  Command command;
  command.program = "/opt/Postgre SQL/bin/initdb";
  command.args = {"-D", "/home/a b/pgdata", "--pwfile=/x\"y", ""};
  EXPECT_EQ(quote_args(command), "\"/opt/Postgre SQL/bin/initdb\" -D \"/home/a b/pgdata\" --pwfile=/x\"y ");
}

TEST(PgToolPath, BinThenLibThenProcessPath) {
  EXPECT_EQ(pg_tool_path("/opt/pg/bin", std::string("/usr/bin::/bin")),
            "/opt/pg/bin:/opt/pg/lib:/usr/bin::/bin");
  EXPECT_EQ(pg_tool_path("/opt/pg/bin", std::nullopt), "/opt/pg/bin:/opt/pg/lib");
  EXPECT_EQ(pg_tool_path("pgbin", std::string("/bin")), "pgbin:pgbin/../lib:/bin");
  // A folder whose name holds the separator cannot be joined: the process PATH stays.
  EXPECT_EQ(pg_tool_path("/opt/a:b/bin", std::string("/usr/bin")), "/usr/bin");
  EXPECT_EQ(pg_tool_path("/opt/a:b/bin", std::nullopt), "");
}

TEST(PsqlCommand, PasswordOnlyInTheEnvironment) {
  const Command c = psql_command("/pg/bin", "5433", "s3cret-pw", "postgres");
  EXPECT_EQ(c.program, fs::path("/pg/bin/psql"));
  EXPECT_EQ(c.cwd, fs::path("/pg/bin"));
  const std::vector<std::string> want{"-h", "127.0.0.1", "-p", "5433", "-U", "brindlemoorix",
                                      "-d", "postgres", "-v", "ON_ERROR_STOP=1", "-qAt"};
  EXPECT_EQ(c.args, want);
  EXPECT_EQ(c.env.at("PGPASSWORD"), "s3cret-pw");
  EXPECT_EQ(c.env.at("PGCONNECT_TIMEOUT"), "10");
  EXPECT_EQ(c.env.at("LC_ALL"), "C");
  EXPECT_EQ(c.env.at("PATH").rfind("/pg/bin:/pg/lib", 0), 0u);
  EXPECT_EQ(c.in.kind, Stdio::Kind::null);
  EXPECT_EQ(c.err.kind, Stdio::Kind::null);
  EXPECT_EQ(quote_args(c).find("s3cret"), std::string::npos);
}

TEST(ToolSpawnError, NamesTheKindOfFailure) {
  EXPECT_EQ(tool_spawn_error("/pg/bin/initdb", base::os_error(ENOENT)),
            "/pg/bin/initdb is missing (No such file or directory (os error 2)) — reinstall, or "
            "check whether antivirus quarantined it");
  EXPECT_EQ(tool_spawn_error("/pg/bin/initdb", base::os_error(EACCES)),
            "/pg/bin/initdb is not executable (Permission denied (os error 13)) — check its "
            "permissions or whether antivirus blocks it");
  EXPECT_EQ(tool_spawn_error("/pg/bin/initdb", base::os_error(E2BIG)),
            "/pg/bin/initdb: Argument list too long (os error 7)");
}

class RunPgTool : public testing::TempDir {
 protected:
  Command tool(const std::string& body) {
    const fs::path bin = dir_ / "bin";
    script("bin/tool", body);
    Command command = pg_tool_command(bin, "tool");
    command.args = {"--data", "a b"};
    return command;
  }
  fs::path log_ = dir_ / "logs" / "postgres-setup.log";
};

TEST_F(RunPgTool, AppendsAHeadLineAndBothStreamsToTheSetupLog) {
  log_ = dir_ / "logs" / "postgres-setup.log";
  write("logs/postgres-setup.log", "earlier run\n");
  log::Capture capture;
  const base::Status ran = run_pg_tool(tool("echo out; echo err >&2; pwd; echo \"LC=$LC_ALL\"\n"), "initdb", log_);
  ASSERT_TRUE(ran) << ran.error();
  const std::string text = read(log_);
  const std::string line = fmt::format("{}/bin/tool --data \"a b\"", dir_.string());
  EXPECT_EQ(text.rfind("earlier run\n[", 0), 0u) << text;
  EXPECT_NE(text.find(fmt::format("Z] $ {}\nout\nerr\n{}/bin\nLC=C\n", line, dir_.string())),
            std::string::npos)
      << text;
  EXPECT_TRUE(capture.contains(fmt::format("[Db] initdb: {}", line)));
  EXPECT_TRUE(messages_at(capture, log::Level::error).empty());
}

TEST_F(RunPgTool, AFailureLogsTheLast15LinesOfThisRunRedacted) {
  log_ = dir_ / "logs" / "postgres-setup.log";
  write("logs/postgres-setup.log", "old line that is not this run's\n");
  log::Capture capture;
  const base::Status ran = run_pg_tool(
      tool("i=1; while [ $i -le 20 ]; do echo \"line $i\"; echo; i=$((i+1)); done\n"
           "echo 'connect postgresql://brindlemoorix:hunter2@127.0.0.1:5433/db failed' >&2\n"
           "exit 3\n"),
      "create the brindlemoorix database", log_);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), fmt::format("create the brindlemoorix database failed (exit status: 3) — see {}",
                                     log_.string()));
  std::vector<std::string> want;
  for (int i = 7; i <= 20; ++i) want.push_back(fmt::format("[Db] create the brindlemoorix database: line {}", i));
  want.push_back(
      "[Db] create the brindlemoorix database: connect postgresql://brindlemoorix:[redacted]@127.0.0.1:5433/db failed");
  EXPECT_EQ(messages_at(capture, log::Level::error), want);
  // The file itself keeps what the tool wrote.
  EXPECT_NE(read(log_).find("hunter2"), std::string::npos);
}

TEST_F(RunPgTool, AShortRunLogsOnlyItsOwnLinesNotTheHeadOrEarlierRuns) {
  log_ = dir_ / "logs" / "postgres-setup.log";
  write("logs/postgres-setup.log", "earlier 1\nearlier 2\n");
  log::Capture capture;
  ASSERT_FALSE(run_pg_tool(tool("echo only; exit 1\n"), "initdb", log_));
  const auto errors = messages_at(capture, log::Level::error);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[0].find("$ "), std::string::npos);  // this run's head line
  EXPECT_EQ(errors[1], "[Db] initdb: only");
}

TEST_F(RunPgTool, ProgramsThatCannotStart) {
  log_ = dir_ / "logs" / "postgres-setup.log";
  Command missing = pg_tool_command(dir_ / "nowhere", "initdb");
  const base::Status gone = run_pg_tool(missing, "initdb", log_);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), fmt::format("initdb: {}/nowhere/initdb is missing (No such file or directory "
                                      "(os error 2)) — reinstall, or check whether antivirus quarantined it",
                                      dir_.string()));
  write("bin/plain", "not a program\n", 0644);
  const base::Status denied = run_pg_tool(pg_tool_command(dir_ / "bin", "plain"), "initdb", log_);
  ASSERT_FALSE(denied);
  EXPECT_NE(denied.error().find("is not executable (Permission denied (os error 13))"), std::string::npos)
      << denied.error();
}

TEST_F(RunPgTool, RunsWithoutASetupLogWhenItCannotBeOpened) {
  write("logs-file", "a file, not a folder\n");
  const base::Status ran = run_pg_tool(tool("echo out\n"), "initdb", dir_ / "logs-file" / "setup.log");
  EXPECT_TRUE(ran) << ran.error();
}

class PayloadTree : public testing::TempDir {};

TEST_F(PayloadTree, CopiesRecursivelyReplacingSameNamedFilesAndKeepingOthers) {
  write("src/a.txt", "new a\n");
  write("src/sub/deep/b.txt", "new b\n");
  write("dst/a.txt", "old a\n");
  write("dst/mine.txt", "user file\n");
  fs::create_directories(dir_ / "elsewhere");
  write("elsewhere/c.txt", "through a link\n");
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "src" / "linked");
  ASSERT_TRUE(copy_payload_tree(dir_ / "src", dir_ / "dst"));
  EXPECT_EQ(read(dir_ / "dst/a.txt"), "new a\n");
  EXPECT_EQ(read(dir_ / "dst/sub/deep/b.txt"), "new b\n");
  EXPECT_EQ(read(dir_ / "dst/mine.txt"), "user file\n");
  EXPECT_EQ(read(dir_ / "dst/linked/c.txt"), "through a link\n");
  EXPECT_FALSE(fs::is_symlink(dir_ / "dst/linked"));
}

TEST_F(PayloadTree, MissingSourceIsNothingAndUnwritableTargetIsAnError) {
  EXPECT_TRUE(copy_payload_tree(dir_ / "absent", dir_ / "dst"));
  EXPECT_FALSE(fs::exists(dir_ / "dst"));
  write("src/a.txt", "a\n");
  write("blocker", "a file where the folder should be\n");
  const base::Status failed = copy_payload_tree(dir_ / "src", dir_ / "blocker" / "dst");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().rfind((dir_ / "blocker" / "dst").string() + ": ", 0), 0u) << failed.error();
}

TEST_F(PayloadTree, PrivateFilesEndUpOwnerOnly) {
  const fs::path fresh = dir_ / "fresh.env";
  ASSERT_TRUE(write_private_file(fresh, "PGPASSWORD=x\n"));
  EXPECT_EQ(mode_of(fresh), 0600u);
  EXPECT_EQ(read(fresh), "PGPASSWORD=x\n");
  const fs::path open = write("open.env", "a much longer earlier content\n", 0644);
  ASSERT_TRUE(write_private_file(open, "short\n"));
  EXPECT_EQ(mode_of(open), 0600u);
  EXPECT_EQ(read(open), "short\n");
  const base::Status failed = write_private_file(dir_ / "no" / "such" / "folder", "x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().rfind("cannot write " + (dir_ / "no/such/folder").string() + ": ", 0), 0u);
}

// Links planted where the secret or the payload goes: their targets keep their bytes and their
// modes, and the path becomes the application's own file or folder.
TEST_F(PayloadTree, APlantedLinkIsReplacedNotWrittenThrough) {
  const fs::path victim = write("victim.txt", "the user's own file\n", 0644);
  fs::create_symlink(victim, dir_ / "postgres.env");
  ASSERT_TRUE(write_private_file(dir_ / "postgres.env", "PGPASSWORD=secret\n"));
  EXPECT_EQ(read(victim), "the user's own file\n");
  EXPECT_EQ(mode_of(victim), 0644u);
  EXPECT_FALSE(fs::is_symlink(dir_ / "postgres.env"));
  EXPECT_EQ(read(dir_ / "postgres.env"), "PGPASSWORD=secret\n");
  EXPECT_EQ(mode_of(dir_ / "postgres.env"), 0600u);

  write("src/a.txt", "payload a\n");
  write("src/sub/b.txt", "payload b\n");
  fs::create_directories(dir_ / "dst");
  fs::create_directories(dir_ / "theirs");
  fs::create_symlink(victim, dir_ / "dst/a.txt");
  fs::create_directory_symlink(dir_ / "theirs", dir_ / "dst/sub");
  ASSERT_TRUE(copy_payload_tree(dir_ / "src", dir_ / "dst"));
  EXPECT_EQ(read(victim), "the user's own file\n");
  EXPECT_TRUE(fs::is_empty(dir_ / "theirs"));
  EXPECT_FALSE(fs::is_symlink(dir_ / "dst/a.txt"));
  EXPECT_FALSE(fs::is_symlink(dir_ / "dst/sub"));
  EXPECT_EQ(read(dir_ / "dst/a.txt"), "payload a\n");
  EXPECT_EQ(read(dir_ / "dst/sub/b.txt"), "payload b\n");
}

}  // namespace
}  // namespace bm::prepare
