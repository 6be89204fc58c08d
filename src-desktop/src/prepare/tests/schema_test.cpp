// The schema step with stand-in tools: a psql that records its calls and answers from files,
// and an administration tool whose migrate exit code and output the test chooses. (The same
// step against the real PostgreSQL and the stand-in console is in db_cluster_test.cpp.)
#include <regex>

#include <gtest/gtest.h>

#include "platform/log.hpp"
#include "prepare/schema.hpp"
#include "prepare/tests/db_context.hpp"
#include "prepare/tests/fixture.hpp"

namespace bm::prepare {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPsql = R"SH(dir=$(dirname "$0")
printf '%s|PGPASSWORD=%s\n' "$*" "$PGPASSWORD" >> "$dir/psql.log"
case "$*" in
  *"SELECT 1 FROM pg_database WHERE datname = 'brindlemoorix'"*) cat "$dir/exists.out" 2>/dev/null ;;
  *"CREATE DATABASE brindlemoorix"*)
    if [ -f "$dir/create.fails" ]; then echo 'ERROR:  database "brindlemoorix" already exists' >&2; exit 1; fi ;;
esac
exit 0
)SH";

constexpr const char* kAdmin = R"SH(dir=$(dirname "$0")
printf '%s\n' "$*" >> "$dir/calls.log"
case "$1" in
  migrate)
    [ -f "$dir/migrate.killed" ] && kill -9 $$
    cat "$dir/migrate.out" 2>/dev/null; exit "$(cat "$dir/migrate.code")" ;;
  vault)
    if [ "$2" = get ]; then
      if [ -s "$dir/token" ]; then cat "$dir/token"; echo; exit 0; fi
      echo "error: no such secret: $3" >&2; exit 1
    fi
    cat > "$dir/token" ;;
esac
)SH";

class Schema : public testing::TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    root_ = dir_ / "root";
    fs::create_directories(root_ / "logs");
    context_ = testing::state_context(root_, dir_ / "runtime", dir_ / "pg/bin");
    script("pg/bin/psql", kPsql);
    script("runtime/bin/brindlemoorix-admin", kAdmin);
    write("root/postgres.env", "PGPORT=5433\nPGPASSWORD=pw-from-env-file\n");
    migrate_answers(0, "");
  }
  PgLayout layout() const { return testing::cluster_layout(root_, dir_ / "pg/bin"); }
  void migrate_answers(int code, const std::string& out) {
    write("runtime/bin/migrate.code", std::to_string(code) + "\n");
    write("runtime/bin/migrate.out", out);
  }
  std::string psql_log() { return read(dir_ / "pg/bin/psql.log"); }
  std::string setup_note() {
    const auto notes = context_.degraded.get();
    const auto it = notes.find("db-setup");
    return it == notes.end() ? "" : it->second;
  }
  std::optional<std::string> note(const std::string& key) {
    const auto notes = context_.degraded.get();
    const auto it = notes.find(key);
    if (it == notes.end()) return std::nullopt;
    return it->second;
  }

  fs::path root_;
  ShellContext context_;
};

TEST_F(Schema, CreatesTheDatabaseAndTheExtensionWithThePasswordInTheEnvironmentOnly) {
  set_degraded(context_, "db-setup", "left from the last boot");
  EXPECT_EQ(setup_database(context_), SchemaResult(schema_result::Done{}));
  const std::string calls = psql_log();
  const std::string common = "-h 127.0.0.1 -p 5433 -U brindlemoorix -d ";
  EXPECT_EQ(calls,
            common + "postgres -v ON_ERROR_STOP=1 -qAt -c SELECT 1 FROM pg_database WHERE datname = "
                     "'brindlemoorix'|PGPASSWORD=pw-from-env-file\n" +
                common + "postgres -v ON_ERROR_STOP=1 -qAt -c CREATE DATABASE brindlemoorix|PGPASSWORD=pw-from-env-file\n" +
                common + "brindlemoorix -v ON_ERROR_STOP=1 -qAt -c CREATE EXTENSION IF NOT EXISTS vector|PGPASSWORD=pw-from-env-file\n");
  EXPECT_EQ(note("db-setup"), std::nullopt);
  const std::string setup_log = read(root_ / "logs/postgres-setup.log");
  EXPECT_NE(setup_log.find("$ " + (dir_ / "pg/bin/psql").string() + " -h 127.0.0.1"), std::string::npos);
  EXPECT_EQ(setup_log.find("pw-from-env-file"), std::string::npos);
}

TEST_F(Schema, AnExistingDatabaseIsNotCreatedAgain) {
  write("pg/bin/exists.out", "1\n");
  setup_database(context_);
  EXPECT_EQ(psql_log().find("CREATE DATABASE"), std::string::npos);
  EXPECT_NE(psql_log().find("CREATE EXTENSION IF NOT EXISTS vector"), std::string::npos);
}

TEST_F(Schema, ADatabaseThatAppearedMeanwhileIsASetupFailureButMigrateStillRuns) {
  write("pg/bin/create.fails", "");
  log::Capture capture;
  EXPECT_EQ(setup_database(context_), SchemaResult(schema_result::Done{}));
  const std::string error = fmt::format("create the brindlemoorix database failed (exit status: 1) — see {}",
                                        (root_ / "logs/postgres-setup.log").string());
  EXPECT_EQ(setup_note(), "The database could not be set up: " + error + ". Fix it, then restart Brindlemoorix.");
  EXPECT_TRUE(capture.contains("[Shell] Database setup failed, starting anyway: " + error));
  EXPECT_EQ(psql_log().find("CREATE EXTENSION"), std::string::npos);
  EXPECT_NE(read(dir_ / "runtime/bin/calls.log").find("migrate\n"), std::string::npos);
}

TEST_F(Schema, NoUsableClusterSkipsTheSetupButNotTheMigration) {
  const struct {
    const char* name;
    std::function<void()> arrange;
  } cases[] = {
      {"plan unavailable", [this] { context_.db_plan.set(DbPlan(db_plan::Unavailable{"no"})); }},
      {"no layout", [this] { context_.shell_paths.pg.reset(); }},
      {"no PGPORT", [this] { write("root/postgres.env", "PGPASSWORD=x\n"); }},
      {"no postgres.env", [this] { fs::remove(root_ / "postgres.env"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "pg/bin/psql.log");
    fs::remove(dir_ / "runtime/bin/calls.log");
    write("root/postgres.env", "PGPORT=5433\nPGPASSWORD=pw-from-env-file\n");
    context_.db_plan.set(std::nullopt);
    context_.shell_paths.pg = layout();
    set_degraded(context_, "db-setup", "left from the last boot");
    c.arrange();
    EXPECT_EQ(setup_database(context_), SchemaResult(schema_result::Done{}));
    EXPECT_FALSE(fs::exists(dir_ / "pg/bin/psql.log"));
    EXPECT_EQ(note("db-setup"), std::nullopt);
    EXPECT_NE(read(dir_ / "runtime/bin/calls.log").find("migrate\n"), std::string::npos);
  }
}

TEST_F(Schema, APortThatIsNotANumberIsASetupFailure) {
  write("root/postgres.env", "PGPORT=abc\n");
  EXPECT_EQ(setup_database(context_), SchemaResult(schema_result::Done{}));
  EXPECT_EQ(setup_note(),
            "The database could not be set up: postgres.env has no PGPORT. Fix it, then restart Brindlemoorix.");
  EXPECT_FALSE(fs::exists(dir_ / "pg/bin/psql.log"));
}

TEST_F(Schema, MigrateOutcomesTheirNotesAndTheTokenAfterEach) {
  const std::string worker_log = (root_ / "logs/worker.log").string();
  const struct {
    int code;
    std::string out;
    bool killed;
    std::string logged;
    std::optional<std::string> migrate_note;  // after a stale "old" note
    std::optional<std::string> refusal;
  } cases[] = {
      {0, "applied 1, 2\n", false, "Applied", std::nullopt, std::nullopt},
      {3, "nothing to do\n", false, "Skipped", std::nullopt, std::nullopt},
      {4, "  schema 9 is newer than 3\n", false, "SchemaAhead", "old",
       schema_ahead_text() + " (schema 9 is newer than 3)"},
      {2, "", false, "Failed(\"migrate exited with 2\")",
       "Applying the database schema failed (migrate exited with 2); the worker retries it when it starts — see " +
           worker_log + ".",
       std::nullopt},
      {1, "cannot connect: \"refused\"\n", false, "Failed(\"cannot connect: \\\"refused\\\"\")",
       "Applying the database schema failed (cannot connect: \"refused\"); the worker retries it when it starts — see " +
           worker_log + ".",
       std::nullopt},
      {0, "", true, "Failed(\"migrate was killed\")",
       "Applying the database schema failed (migrate was killed); the worker retries it when it starts — see " +
           worker_log + ".",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    migrate_answers(c.code, c.out);
    if (c.killed) write("runtime/bin/migrate.killed", "");
    fs::remove(dir_ / "runtime/bin/token");
    context_.internal_api_token.set(std::nullopt);
    set_degraded(context_, "migrate", "old");
    log::Capture capture;
    const SchemaResult result = setup_database(context_);
    if (c.refusal) {
      EXPECT_EQ(result, SchemaResult(schema_result::Refuse{*c.refusal}));
    } else {
      EXPECT_EQ(result, SchemaResult(schema_result::Done{}));
    }
    EXPECT_TRUE(capture.contains("[Shell] migrate: " + c.logged));
    EXPECT_EQ(note("migrate"), c.migrate_note);
    const auto token = context_.internal_api_token.get();
    ASSERT_TRUE(token);
    EXPECT_TRUE(std::regex_match(*token, std::regex("[0-9a-f]{64}")));
    EXPECT_EQ(read(dir_ / "runtime/bin/token"), *token);
    fs::remove(dir_ / "runtime/bin/migrate.killed");
  }
}

// A tool that names the address it could not reach: whatever it ends with, the password is
// in no log line of desktop.log, no note and no refusal, and the rest of its words are.
TEST_F(Schema, APasswordInMigratesOutputReachesNoLogNoteOrRefusal) {
  const std::string password = "5f3c9e0d1a2b4c6d8e0f1a2b3c4d5e6f7a8b9c0d1e2f3a4b";
  const std::string said = "cannot connect to postgresql://brindlemoorix:" + password +
                           "@127.0.0.1:5433/brindlemoorix";
  const std::string shown = "cannot connect to postgresql://brindlemoorix:[redacted]@127.0.0.1:5433/brindlemoorix";
  log::open_file(root_ / "logs");
  for (const int code : {1, 4, 2}) {
    SCOPED_TRACE(code);
    migrate_answers(code, said + "\n");
    log::Capture capture;
    const SchemaResult result = setup_database(context_);
    std::string seen;
    for (const auto& r : capture.records()) seen += r.message + "\n";
    for (const auto& [key, text] : context_.degraded.get()) seen += text + "\n";
    if (const auto* refused = std::get_if<schema_result::Refuse>(&result)) seen += refused->message + "\n";
    EXPECT_EQ(seen.find(password), std::string::npos) << seen;
    EXPECT_NE(seen.find(shown), std::string::npos) << seen;
    EXPECT_EQ(std::holds_alternative<schema_result::Refuse>(result), code == 4);
  }
  log::close_file();
  const std::string desktop_log = read(root_ / "logs/desktop.log");
  EXPECT_NE(desktop_log.find("[Shell] migrate failed, starting the worker anyway: " + shown), std::string::npos)
      << desktop_log;
  EXPECT_EQ(desktop_log.find(password), std::string::npos) << desktop_log;
  EXPECT_EQ(classify_migrate(AdminOutput{said, 1, ""}), MigrateOutcome(migrate_outcome::Failed{shown}));
}

TEST_F(Schema, AMigrateThatCannotRunLeavesANoteAndTheBootGoesOn) {
  fs::remove(dir_ / "runtime/bin/brindlemoorix-admin");
  log::Capture capture;
  EXPECT_EQ(setup_database(context_), SchemaResult(schema_result::Done{}));
  const auto text = note("migrate");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->rfind("The database schema was not applied (cannot run brindlemoorix-admin: ", 0), 0u) << *text;
  EXPECT_TRUE(text->ends_with("); the worker retries it when it starts."));
  EXPECT_TRUE(capture.contains(
      "[Shell] No INTERNAL_API_TOKEN available; queue calls go unauthenticated and the window gets the ordinary "
      "login gate"));
  EXPECT_EQ(context_.internal_api_token.get(), std::nullopt);
}

TEST(MigrateDebugForm, NamesTheOutcomeAndQuotesTheFailureOnOneLine) {
  EXPECT_EQ(debug_form(migrate_outcome::Applied{}), "Applied");
  EXPECT_EQ(debug_form(migrate_outcome::SchemaAhead{}), "SchemaAhead");
  EXPECT_EQ(debug_form(migrate_outcome::Failed{"a \"b\"\\c\nd\te\x1b"}),
            "Failed(\"a \\\"b\\\"\\\\c\\nd\\te\\u{1b}\")");
}

TEST(SchemaAheadText, NamesBothInstallers) {
  EXPECT_EQ(schema_ahead_text(),
            "The database was updated by a newer Brindlemoorix. Update the desktop app by re-running the "
            "installer (curl -fsSL https://brindlemoorix.ai/install.sh | bash, or irm "
            "https://brindlemoorix.ai/install.ps1 | iex on Windows), or open the console install instead.");
}

}  // namespace
}  // namespace bm::prepare
