#include "prepare/prepare.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <future>

#include <gtest/gtest.h>

#include "platform/log.hpp"
#include "prepare/tests/fixture.hpp"

namespace bm::prepare {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

using LoginShell = testing::TempDir;

TEST_F(LoginShell, RealShellsGiveTheirPath) {
  for (const char* shell : {"/bin/bash", "/bin/sh", "/bin/dash"}) {
    ScopedEnv env("SHELL", shell);
    const auto path = login_shell_path();
    ASSERT_TRUE(path) << shell;
    EXPECT_NE(path->find("/usr/bin"), std::string::npos) << shell << ": " << *path;
  }
  // Without SHELL, /bin/sh runs as a login shell: it reads the profile in HOME.
  ScopedEnv unset("SHELL", nullptr);
  ScopedEnv home("HOME", dir_.c_str());
  write(".profile", "PATH=\"/from/profile:$PATH\"; export PATH\n");
  const auto path = login_shell_path();
  ASSERT_TRUE(path);
  EXPECT_EQ(path->rfind("/from/profile:", 0), 0u) << *path;
}

TEST_F(LoginShell, GreetingsBeforeTheMarkerDoNotMatter) {
  const fs::path shell = script("greeter", "echo 'Welcome to this machine'\necho\nexec /bin/sh \"$@\"\n");
  ScopedEnv env("SHELL", shell.c_str());
  ScopedEnv path("PATH", "/opt/x/bin:/usr/bin:/bin");
  EXPECT_TRUE(login_shell_path());
}

TEST_F(LoginShell, UnusableAnswersGiveNone) {
  struct Case {
    const char* body;
  };
  const Case cases[] = {{"exit 1\n"}, {"echo '__BMR_PATH__   '\n"}, {"echo 'PATH=/usr/bin'\n"}};
  for (const auto& c : cases) {
    const fs::path shell = script("fake-shell", c.body);
    ScopedEnv env("SHELL", shell.c_str());
    EXPECT_EQ(login_shell_path(), std::nullopt) << c.body;
  }
  const fs::path shell = script("fake-shell", "echo 'hello'; echo '__BMR_PATH__ /a:/b '; exit 3\n");
  ScopedEnv env("SHELL", shell.c_str());
  EXPECT_EQ(login_shell_path(), "/a:/b");
}

TEST_F(LoginShell, FailureToRunIsLogged) {
  log::Capture capture;
  {
    ScopedEnv env("SHELL", (dir_ / "no-such-shell").c_str());
    EXPECT_EQ(login_shell_path(), std::nullopt);
  }
  EXPECT_TRUE(capture.contains(
      "[Env] login shell PATH capture failed: No such file or directory (os error 2)"));
  const fs::path slow = script("slow-shell", "exec sleep 30\n");
  ScopedEnv env("SHELL", slow.c_str());
  EXPECT_EQ(login_shell_path(), std::nullopt);
  EXPECT_TRUE(capture.contains("[Env] login shell PATH capture failed: did not finish within 5s"));
}

TEST(ChildEnvLine, RedactsEverySecretLookingKey) {
  const EnvMap env = {{"VAULT_KEY_FILE", "/r/vault.key"},
                      {"my_token", "t"},
                      {"DATABASE_URL", "postgresql://u:pw@h/db"},
                      {"PGPASSWORD", "pw"},
                      {"Api_Secret", "s"},
                      {"USER_PASSWORD", "p"},
                      {"MONKEY", "m"},
                      {"WEB_PORT", "3200"},
                      {"SENTRY_URL", "https://k:v@sentry/1"}};
  EXPECT_EQ(child_env_line(env),
            "[Shell] child env: Api_Secret=[redacted] DATABASE_URL=[redacted] MONKEY=[redacted] "
            "PGPASSWORD=[redacted] SENTRY_URL=https://k:[redacted]@sentry/1 "
            "USER_PASSWORD=[redacted] VAULT_KEY_FILE=[redacted] WEB_PORT=3200 "
            "my_token=[redacted]");
}

using Launchers = testing::TempDir;

TEST_F(Launchers, OldCopiesAndLinksAreRewrittenOthersLeft) {
  const std::string npm_launcher =
      "#!/usr/bin/env node\nconst path = require('node:path');\nrequire(path.join(__dirname, "
      "'../lib/node_modules/npm/bin/npm-cli.js'));\n";
  const std::string npx_launcher =
      "#!/usr/bin/env node\nconst path = require('node:path');\nrequire(path.join(__dirname, "
      "'../lib/node_modules/npm/bin/npx-cli.js'));\n";
  write("rt/node/bin/npm", "#!/usr/bin/env node\nrequire('../lib/cli.js')(process)\n", 0644);
  write("rt/node/bin/npx", npx_launcher, 0700);
  fs::create_symlink("/usr/bin/true", dir_ / "rt/node/bin/corepack");
  repair_node_launchers(dir_ / "rt");
  EXPECT_EQ(read(dir_ / "rt/node/bin/npm"), npm_launcher);
  EXPECT_EQ(fs::status(dir_ / "rt/node/bin/npm").permissions() & fs::perms::all,
            static_cast<fs::perms>(0755));
  EXPECT_EQ(fs::status(dir_ / "rt/node/bin/npx").permissions() & fs::perms::all,
            static_cast<fs::perms>(0700));  // left untouched
  EXPECT_FALSE(fs::is_symlink(dir_ / "rt/node/bin/corepack"));
  EXPECT_EQ(read(dir_ / "rt/node/bin/corepack"),
            "#!/usr/bin/env node\nconst path = require('node:path');\nrequire(path.join(__dirname, "
            "'../lib/node_modules/corepack/dist/corepack.js'));\n");
}

TEST_F(Launchers, MissingOnesOnlyWhenNpmIsThere) {
  fs::create_directories(dir_ / "rt/node/bin");
  repair_node_launchers(dir_ / "rt");
  EXPECT_TRUE(fs::is_empty(dir_ / "rt/node/bin"));
  fs::create_directories(dir_ / "rt/node/lib/node_modules/npm");
  repair_node_launchers(dir_ / "rt");
  for (const char* name : {"npm", "npx", "corepack"}) {
    EXPECT_TRUE(fs::is_regular_file(dir_ / "rt/node/bin" / name)) << name;
  }
}

// A home, a runtime directory and a fake system root for the whole step.
class Prepare : public testing::TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    home_ = std::make_unique<ScopedEnv>("HOME", (dir_ / "home").c_str());
    xdg_ = std::make_unique<ScopedEnv>("XDG_DATA_HOME", (dir_ / "xdg").c_str());
    shell_ = std::make_unique<ScopedEnv>("SHELL", script("login-shell", "echo '__BMR_PATH__/usr/bin:/bin'\n").c_str());
    path_ = std::make_unique<ScopedEnv>("PATH", "/usr/bin:/usr/local/bin");
    root_ = dir_ / "home/.brindlemoorix";
    runtime_ = dir_ / "runtime";
    fs::create_directories(root_);
    fs::create_directories(runtime_ / "bin");
    fs::create_directories(dir_ / "sys");
    options_.system_root = dir_ / "sys";
    options_.publish_early_status = [this](const records::ShellStatus& s) { published_.push_back(s); };
  }
  void TearDown() override {
    path_.reset();
    shell_.reset();
    xdg_.reset();
    home_.reset();
    TempDir::TearDown();
  }
  ShellContext run() { return prepare_layout(runtime_.string(), options_); }
  void env_file(const std::string& body) { write("home/.brindlemoorix/.env", body); }
  std::map<std::string, std::string> notes(const ShellContext& c) { return c.degraded.get(); }

  std::unique_ptr<ScopedEnv> home_, xdg_, shell_, path_;
  fs::path root_, runtime_;
  PrepareOptions options_;
  std::vector<records::ShellStatus> published_;
};

TEST_F(Prepare, TypicalStateRootGivesTheFullChildEnvironment) {
  log::Capture capture;
  write("runtime/release.env", "NODE_ENV=development\nRELEASE=2.0.263\nPATH=/bad\nWEB_PORT=1\n");
  env_file("WORKTREE_DIR=\nWEB_HOST=  \nWORKER_PORT=8100\n");
  const ShellContext c = run();
  const std::string r = root_.string();
  const std::string rt = runtime_.string();
  const EnvMap want = {
      {"AGENT_CLI_DIR", r + "/agents"},
      {"BRINDLEMOORIX_DESKTOP", "1"},
      {"BRINDLEMOORIX_ENV_FILE", r + "/.env"},
      {"BRINDLEMOORIX_ROOT", r},
      {"BRINDLEMOORIX_WORKER_BIN", rt + "/bin/brindlemoorix-worker"},
      {"BRINDLEMOORIX_WORKER_HANDOVER", r + "/run/worker_handover"},
      {"DICTATION_ENABLED", "true"},
      {"DICTATION_STT_PROVIDER", "openai"},
      {"DICTATION_STT_URL", "http://127.0.0.1:8790/v1"},
      {"LOG_DIR", r + "/logs/tasks"},
      {"MIGRATE_ON_START", "true"},
      {"NEXT_TELEMETRY_DISABLED", "1"},
      {"NODE_ENV", "development"},
      {"PATH", rt + "/node/bin:" + rt + "/bin:/usr/bin:/bin:/usr/local/bin"},
      {"PRESET_SKILLS_DIR", rt + "/share/skills/presets"},
      {"RELEASE", "2.0.263"},
      {"SKILL_WORK_DIR", r + "/docs/skill-work"},
      {"VAULT_FILE", r + "/vault.json.enc"},
      {"VAULT_KEY_FILE", r + "/vault.key"},
      {"WEB_HOST", "127.0.0.1"},
      {"WEB_PORT", "3200"},
      {"WORKER_HOST", "127.0.0.1"},
      {"WORKER_PORT", "8100"},
  };
  EXPECT_EQ(c.child_env, want);
  EXPECT_EQ(c.web_port, 3200);
  EXPECT_EQ(c.worker_port, 8100);
  EXPECT_EQ(c.stt_port, 8790);
  ASSERT_TRUE(c.shell_paths.pg);
  EXPECT_EQ(c.shell_paths.pg->data_dir, root_ / "pgdata");
  EXPECT_TRUE(notes(c).empty());
  EXPECT_FALSE(c.runs_services.get());
  EXPECT_FALSE(c.db_plan.get());
  EXPECT_FALSE(c.internal_api_token.get());
  EXPECT_TRUE(published_.empty());
  EXPECT_TRUE(capture.contains("[Shell] state root " + r + ", runtime " + rt + ", native install: false"));
  EXPECT_TRUE(capture.contains(child_env_line(want)));
  // This version is recorded for the native install to see.
  EXPECT_EQ(read(dir_ / "xdg/brindlemoorix/installed.json"), "{\n  \"desktop\": \"2.0.263\"\n}\n");
}

TEST_F(Prepare, ListenHostAndDictationSettings) {
  struct Case {
    std::string env;
    std::optional<std::uint16_t> stt;
  };
  const Case cases[] = {
      {"LISTEN_HOST= 0.0.0.0 \nWEB_HOST=1.2.3.4\n", 8790},
      {"DICTATION_ON_DEVICE= OFF \n", std::nullopt},
      {"DICTATION_STT_URL=https://stt.example/v1\n", std::nullopt},
      {"DICTATION_LOCAL_PORT=abc\n", 8790},
      {"DICTATION_LOCAL_PORT=+0\n", 0},
      {"DICTATION_LOCAL_PORT= 9100\nDICTATION_ON_DEVICE=on\n", 9100},
  };
  for (const auto& c : cases) {
    env_file(c.env);
    const ShellContext ctx = run();
    EXPECT_EQ(ctx.stt_port, c.stt) << c.env;
    EXPECT_EQ(ctx.child_env.count("DICTATION_STT_URL"), c.stt ? 1u : 0u) << c.env;
  }
  env_file("LISTEN_HOST= 0.0.0.0 \nWEB_HOST=1.2.3.4\n");
  const ShellContext ctx = run();
  EXPECT_EQ(ctx.child_env.at("LISTEN_HOST"), "0.0.0.0");
  EXPECT_FALSE(ctx.child_env.count("WEB_HOST"));
  EXPECT_FALSE(ctx.child_env.count("WORKER_HOST"));
}

TEST_F(Prepare, EnvProblemsBecomeLinesAndOneNote) {
  log::Capture capture;
  const std::string env_path = (root_ / ".env").string();
  env_file("no equals\nWEB_PORT=0\nWORKER_PORT=3200\n");
  const ShellContext c = run();
  const std::vector<std::string> warnings = {
      env_path + " line 1 is not KEY=value; ignored",
      "WEB_PORT=0 in .env is not a port (1-65535); using 3200",
      "WEB_PORT and WORKER_PORT in .env are both 3200; the worker uses 8000"};
  for (const auto& w : warnings) EXPECT_TRUE(capture.contains("[Shell] .env: " + w)) << w;
  EXPECT_EQ(notes(c).at("env"), "Some settings were not applied: " + warnings[0] + "; " +
                                    warnings[1] + "; " + warnings[2] + ".");
}

// FIFOs where the start reads its files would hang it for ever: each is a file that cannot be
// read, and the start finishes.
TEST_F(Prepare, FifosWhereFilesShouldBeDoNotHangTheStart) {
  fs::create_directories(dir_ / "xdg/brindlemoorix");
  fs::create_directories(runtime_ / "node/bin");
  const fs::path installed = dir_ / "xdg/brindlemoorix/installed.json";
  const fs::path env = root_ / ".env";
  for (const fs::path& fifo : {installed, env, runtime_ / "release.env", root_ / "postgres.env",
                               runtime_ / "node/bin/npm", root_ / "pgdata/PG_VERSION"}) {
    fs::create_directories(fifo.parent_path());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << fifo;
  }
  log::Capture capture;
  auto pending = std::async(std::launch::async, [this] { return run(); });
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const ShellContext c = pending.get();
  EXPECT_TRUE(capture.contains("[Shell] cannot read " + installed.string() +
                               ": not a regular file; cannot tell whether the native install shares the "
                               "program files"));
  const std::string env_warning = env.string() + " cannot be read (not a regular file); its settings are not applied";
  EXPECT_TRUE(capture.contains("[Shell] .env: " + env_warning));
  EXPECT_EQ(notes(c).at("env"), "Some settings were not applied: " + env_warning + ".");
  EXPECT_FALSE(c.child_env.count("DATABASE_URL"));
  EXPECT_EQ(fs::status(runtime_ / "node/bin/npm").type(), fs::file_type::fifo);
}

TEST_F(Prepare, PostgresSettingsAreChecked) {
  write("ro/keep", "");
  ::chmod((dir_ / "ro").c_str(), 0555);
  write("a-file", "");
  struct Case {
    std::string env;
    std::string warning;
  };
  const Case cases[] = {
      {"BUNDLED_PG_DIR=" + (dir_ / "nopg").string(),
       "BUNDLED_PG_DIR=" + (dir_ / "nopg").string() + " in .env has no bin/postgres; using no "
                                                      "PostgreSQL instead"},
      {"BUNDLED_PG_DATA=" + (dir_ / "ro/deeper/data").string(),
       "BUNDLED_PG_DATA=" + (dir_ / "ro/deeper/data").string() + " in .env: " +
           (dir_ / "ro").string() + " is read-only, so the database cannot be created there"},
      {"BUNDLED_PG_DATA=" + (dir_ / "a-file/data").string(),
       "BUNDLED_PG_DATA=" + (dir_ / "a-file/data").string() + " in .env: " +
           (dir_ / "a-file").string() + " is a file, not a folder"},
      {"BUNDLED_PG_DATA=relative/nowhere",
       "BUNDLED_PG_DATA=relative/nowhere in .env is not a path on this machine"},
      // A quoted blank is a value the user set, not an absent one.
      {"BUNDLED_PG_DIR=\" \"", "BUNDLED_PG_DIR=  in .env has no bin/postgres; using no PostgreSQL instead"},
  };
  for (const auto& c : cases) {
    env_file(c.env + "\n");
    const ShellContext ctx = run();
    EXPECT_EQ(notes(ctx).at("env"), "Some settings were not applied: " + c.warning + ".");
  }
  env_file("BUNDLED_PG_DATA=" + (dir_ / "fine/data").string() + "\n");
  fs::create_directories(dir_ / "fine");
  EXPECT_FALSE(notes(run()).count("env"));
}

TEST_F(Prepare, MovingOlderDataIsAnnouncedFirst) {
  write("home/.brindlemoorix/desktop/notes.txt", "n");
  const ShellContext c = run();
  ASSERT_EQ(published_.size(), 1u);
  records::ShellStatus want;
  want.state = records::ShellState::starting;
  want.phase = "preparing";
  want.message = "Moving your data into the shared folder…";
  EXPECT_EQ(published_[0], want);
  EXPECT_EQ(read(root_ / "notes.txt"), "n");
  EXPECT_FALSE(notes(c).count("layout"));

  // Only links left: nothing to announce.
  published_.clear();
  fs::create_directories(root_ / "desktop");
  fs::create_symlink(root_ / "notes.txt", root_ / "desktop/link");
  run();
  EXPECT_TRUE(published_.empty());
  EXPECT_TRUE(fs::is_symlink(root_ / "desktop/link"));
}

TEST_F(Prepare, ConflictsInTheMoveBecomeTheLayoutNote) {
  write("home/.brindlemoorix/notes.txt", "shared");
  write("home/.brindlemoorix/desktop/notes.txt", "desktop");
  const ShellContext c = run();
  EXPECT_EQ(notes(c).at("layout").rfind("Brindlemoorix moved its data into " + root_.string(), 0), 0u);
}

TEST_F(Prepare, DatabaseUrlInEnvMeansNoPrivateCluster) {
  write("runtime/bin/brindlemoorix-admin", "#!/bin/sh\ntouch \"$(dirname \"$0\")/called\"\n", 0755);
  write("home/.brindlemoorix/vault.json.enc", "x");
  write("home/.brindlemoorix/postgres.env", "PGPORT=5433\nDATABASE_URL=postgresql://b:pw@127.0.0.1:5433/b\n");
  env_file("DATABASE_URL=postgresql://elsewhere/db\n");
  const ShellContext c = run();
  EXPECT_FALSE(c.shell_paths.pg);
  EXPECT_FALSE(c.child_env.count("DATABASE_URL"));
  EXPECT_FALSE(fs::exists(runtime_ / "bin/called"));
}

TEST_F(Prepare, NativeInstallRecordedMeansNoPrivateCluster) {
  write("xdg/brindlemoorix/installed.json", "{\"native\": false, \"desktop\": \"1.0.0\"}");
  const ShellContext c = run();
  EXPECT_FALSE(c.shell_paths.pg);
  EXPECT_EQ(read(dir_ / "xdg/brindlemoorix/installed.json"),
            "{\n  \"desktop\": \"2.0.263\",\n  \"native\": false\n}\n");
}

TEST_F(Prepare, PrivateClustersUrlReachesChildrenButNoLogLine) {
  log::Capture capture;
  write("home/.brindlemoorix/postgres.env",
        "PGPORT=5433\nPGPASSWORD=0123abcd\nDATABASE_URL=postgresql://brindlemoorix:0123abcd@127.0.0.1:5433/brindlemoorix\n");
  const ShellContext c = run();
  EXPECT_EQ(c.child_env.at("DATABASE_URL"),
            "postgresql://brindlemoorix:0123abcd@127.0.0.1:5433/brindlemoorix");
  for (const auto& m : capture.messages()) EXPECT_EQ(m.find("0123abcd"), std::string::npos) << m;
  EXPECT_TRUE(capture.contains(child_env_line(c.child_env)));
}

TEST_F(Prepare, SecretsStoreCanNameTheDatabase) {
  struct Case {
    const char* answer;
    bool private_cluster;
  };
  const Case cases[] = {
      {"echo 'postgresql://user:hunter2@db.example/console'", false},
      {"echo '   '", true},
      {"echo 'error: no such secret' >&2; exit 1", true},
  };
  write("home/.brindlemoorix/vault.json.enc", "x");
  for (const auto& c : cases) {
    log::Capture capture;
    script("runtime/bin/brindlemoorix-admin",
           std::string("printf '%s|%s|%s|%s\\n' \"$*\" \"$BRINDLEMOORIX_DESKTOP\" \"$VAULT_FILE\" "
                       "\"$(pwd)\" > \"$(dirname \"$0\")/args\"\n") +
               c.answer + "\n");
    const ShellContext ctx = run();
    EXPECT_EQ(ctx.shell_paths.pg.has_value(), c.private_cluster) << c.answer;
    EXPECT_EQ(read(runtime_ / "bin/args"), "vault get global/DATABASE_URL --reveal|1|" +
                                               (root_ / "vault.json.enc").string() + "|" +
                                               root_.string() + "\n");
    EXPECT_EQ(capture.contains("[Shell] DATABASE_URL is in the secrets store: using that "
                               "database, not a private cluster"),
              !c.private_cluster);
    for (const auto& m : capture.messages()) EXPECT_EQ(m.find("hunter2"), std::string::npos) << m;
  }
}

TEST_F(Prepare, HangingSecretsStoreKeepsThePrivateCluster) {
  log::Capture capture;
  write("home/.brindlemoorix/vault.json.enc", "x");
  script("runtime/bin/brindlemoorix-admin", "exec sleep 60\n");
  const ShellContext c = run();
  EXPECT_TRUE(c.shell_paths.pg);
  EXPECT_TRUE(capture.contains(
      "[Shell] cannot ask the secrets store for DATABASE_URL: did not finish within 15s"));
}

// A PostgreSQL tree below the fake system root.
void fake_install(const fs::path& bin, const std::string& version, const fs::path& share) {
  fs::create_directories(bin);
  auto put = [&](const char* name, const std::string& body) {
    ASSERT_TRUE(base::files::write(bin / name, "#!/bin/sh\n" + body, 0755).ok());
  };
  put("postgres", "echo 'postgres (PostgreSQL) " + version + "'\n");
  put("initdb", "");
  put("pg_ctl", "");
  put("psql", "");
  put("pg_config", "echo '" + share.string() + "'\n");
}

TEST_F(Prepare, InstalledPostgresWithoutPgvectorIsTheSystemNote) {
  log::Capture capture;
  const fs::path bin = dir_ / "sys/usr/lib/postgresql/16/bin";
  fake_install(bin, "16.3", dir_ / "no-share");
  const ShellContext c = run();
  ASSERT_TRUE(c.shell_paths.pg);
  EXPECT_EQ(c.shell_paths.pg->bin_dir, bin);
  const std::string problem = "The PostgreSQL in " + bin.string() +
                              " has no pgvector extension, so the database cannot be set up. "
                              "Install pgvector for it (macOS: `brew install pgvector`), then "
                              "restart Brindlemoorix.";
  EXPECT_EQ(notes(c).at("pg-system"), problem);
  EXPECT_TRUE(capture.contains("[Shell] " + problem));
  EXPECT_EQ(c.pg_problem, std::nullopt);
}

TEST_F(Prepare, VersionMismatchWaitsForTheClusterStep) {
  write("home/.brindlemoorix/pgdata/PG_VERSION", "15\n");
  fake_install(dir_ / "sys/usr/lib/postgresql/16/bin", "16.3", dir_ / "no-share");
  const ShellContext c = run();
  ASSERT_TRUE(c.shell_paths.pg);
  EXPECT_EQ(c.shell_paths.pg->bin_dir, runtime_ / "pgsql/bin");
  ASSERT_TRUE(c.pg_problem);
  EXPECT_NE(c.pg_problem->find("was created with PostgreSQL 15, but only PostgreSQL 16 is installed"),
            std::string::npos);
  EXPECT_FALSE(notes(c).count("pg-system"));
}

TEST_F(Prepare, BundledPostgresNeedsNoDiscovery) {
  fake_install(runtime_ / "pgsql/bin", "17.1", dir_ / "s");
  fake_install(dir_ / "sys/usr/lib/postgresql/16/bin", "16.3", dir_ / "s");
  const ShellContext c = run();
  EXPECT_EQ(c.shell_paths.pg->bin_dir, runtime_ / "pgsql/bin");
  EXPECT_TRUE(notes(c).empty());
}

}  // namespace
}  // namespace bm::prepare
