// The private cluster against the machine's real PostgreSQL, run as the unprivileged account:
// creation, the server it makes, the database setup and migrate through the stand-in console's
// administration tool, adoption of a running server, and the failures that must leave the data
// folder alone or clean.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <openssl/hmac.h>

#include <regex>

#include <gtest/gtest.h>

#include "desktop_ticket.hpp"

#include "platform/log.hpp"
#include "prepare/admin.hpp"
#include "prepare/db.hpp"
#include "prepare/mode.hpp"
#include "prepare/prepare.hpp"
#include "prepare/schema.hpp"
#include "prepare/tests/db_context.hpp"
#include "prepare/tests/db_support.hpp"
#include "prepare/tests/fixture.hpp"
#include "testing/eventually.hpp"
#include "testing/peer.hpp"

namespace bm::prepare {
namespace {

namespace fs = std::filesystem;

const bool kUnprivileged = testing::reexec_unprivileged();

// This program started again as the application that plans (and so creates) the cluster in the
// state root BM_TEST_PLANNER_ROOT names: it plans once and ends, before any test runs.
const bool kPlanner = [] {
  const char* root = std::getenv("BM_TEST_PLANNER_ROOT");
  if (!root) return false;
  const ShellContext context = testing::state_context(root, BM_STANDIN_RUNTIME, testing::system_pg_bin());
  std::_Exit(plan_database(context) ? 0 : 1);
}();

// A listener the test holds on 127.0.0.1:port while it lives.
class HeldPort {
 public:
  explicit HeldPort(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connections of an earlier test may linger in TIME_WAIT on these ports.
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    held_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 1) == 0;
  }
  ~HeldPort() { ::close(fd_); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  bool held() const { return held_; }

 private:
  int fd_;
  bool held_ = false;
};

// Every port of the cluster's range that this test can take, held while it lives. Ports that
// other programs hold (the application itself running beside the tests, say) stay theirs, so
// a creation can only get a port the test lets go of.
class HeldRange {
 public:
  HeldRange() {
    for (std::uint32_t p = kFirstPgPort; p <= kLastPgPort; ++p) {
      auto port = std::make_unique<HeldPort>(static_cast<std::uint16_t>(p));
      if (!port->held()) continue;
      ports_.emplace_back(static_cast<std::uint16_t>(p), std::move(port));
    }
  }
  std::size_t size() const { return ports_.size(); }
  // Lets go of the n-th port held (from 0, in ascending order) and gives its number.
  std::uint16_t release(std::size_t n) {
    ports_.at(n).second.reset();
    return ports_.at(n).first;
  }

 private:
  std::vector<std::pair<std::uint16_t, std::unique_ptr<HeldPort>>> ports_;
};

class Cluster : public testing::TempDir {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kUnprivileged && ::geteuid() != 0) << "needs the account " << testing::kUnprivilegedUser;
    TempDir::SetUp();
    bin_ = testing::system_pg_bin();
    ASSERT_FALSE(bin_.empty()) << "no PostgreSQL in /usr/lib/postgresql";
    root_ = dir_ / "root";
    fs::create_directories(root_);
    context_ = make_context(bin_);
  }

  ShellContext make_context(const fs::path& bin) {
    return testing::state_context(root_, BM_STANDIN_RUNTIME, bin);
  }
  const PgLayout& pg() const { return *context_.shell_paths.pg; }
  fs::path pw_file() const { return root_ / "postgres.pw.tmp"; }
  std::string password() { return read_postgres_env(pg().env_file).value()["PGPASSWORD"]; }

  static bool any_record_contains(const log::Capture& capture, const std::string& needle) {
    for (const auto& r : capture.records()) {
      if (r.message.find(needle) != std::string::npos) return true;
    }
    return false;
  }

  fs::path bin_;
  fs::path root_;
  ShellContext context_;
};

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// One cluster through its life: created on the first port, served, set up, migrated three
// ways, and adopted while it runs.
TEST_F(Cluster, FreshClusterIsCreatedServedSetUpMigratedAndAdopted) {
  HeldRange range;
  ASSERT_GE(range.size(), 1u) << "every port from 5433 to 5482 is held by something else";
  const std::uint16_t port = range.release(0);
  log::Capture capture;

  auto plan = plan_database(context_);
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_EQ(*plan, DbPlan(db_plan::Start{true})) << read(pg().setup_log);

  const std::string env_text = read(pg().env_file);
  const std::regex env_form(fmt::format(
      "# The private PostgreSQL of Brindlemoorix \\(desktop / install-native.sh --bundled-db\\).\n"
      "PGHOST=127.0.0.1\nPGPORT={0}\nPGUSER=brindlemoorix\nPGDATABASE=brindlemoorix\n"
      "PGPASSWORD=([0-9a-f]{{48}})\n"
      "DATABASE_URL=postgresql://brindlemoorix:([0-9a-f]{{48}})@127.0.0.1:{0}/brindlemoorix\n",
      port));
  std::smatch m;
  ASSERT_TRUE(std::regex_match(env_text, m, env_form)) << env_text;
  EXPECT_EQ(m[1], m[2]);
  const std::string pw = m[1];
  EXPECT_EQ(mode_of(pg().env_file), 0600u);
  EXPECT_FALSE(fs::exists(pw_file()));
  const std::string conf = read(pg().data_dir / "postgresql.conf");
  EXPECT_TRUE(conf.ends_with(fmt::format("\n# Brindlemoorix private cluster (desktop)\nlisten_addresses = '127.0.0.1'\n"
                                         "port = {}\nunix_socket_directories = ''\n",
                                         port)));
  EXPECT_TRUE(capture.contains(fmt::format("[Db] Initialised {} on 127.0.0.1:{}", pg().data_dir.string(), port)));
  EXPECT_TRUE(any_record_contains(capture, "[Db] postgres (PostgreSQL) "));
  for (const auto& dir : {root_ / "logs" / "tasks", root_ / "run"}) EXPECT_TRUE(fs::is_directory(dir)) << dir;

  testing::PgServer server(pg(), port, pw);
  ASSERT_TRUE(server.ready()) << read(pg().log_file);
  EXPECT_EQ(testing::psql_query(bin_, port, pw, "postgres", "SELECT current_user"), "brindlemoorix");
  EXPECT_EQ(testing::psql_query(bin_, port, std::string(48, '0'), "postgres", "SELECT 1"), std::nullopt);

  context_.db_plan.set(*plan);
  ASSERT_EQ(setup_database(context_), SchemaResult(schema_result::Done{}));
  EXPECT_EQ(testing::psql_query(bin_, port, pw, "brindlemoorix",
                                "SELECT extname FROM pg_extension WHERE extname = 'vector'"),
            "vector");
  EXPECT_EQ(testing::psql_query(bin_, port, pw, "brindlemoorix", "SELECT max(version) FROM schema_version"), "3");
  EXPECT_TRUE(capture.contains("[Shell] migrate: Applied"));
  EXPECT_TRUE(context_.degraded.get().empty());
  const auto token = context_.internal_api_token.get();
  ASSERT_TRUE(token);
  EXPECT_TRUE(std::regex_match(*token, std::regex("[0-9a-f]{64}")));
  // The token was stored: the store answers it now.
  auto stored = run_admin(context_, {"vault", "get", "global/INTERNAL_API_TOKEN", "--reveal"}, std::nullopt, 30);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->stdout_text, *token + "\n");

  EXPECT_EQ(setup_database(context_), SchemaResult(schema_result::Done{}));
  EXPECT_TRUE(capture.contains("[Shell] migrate: Skipped"));

  ASSERT_TRUE(testing::psql_query(bin_, port, pw, "brindlemoorix",
                                  "INSERT INTO schema_version (version, name) VALUES (99, 'future')"));
  context_.internal_api_token.set(std::nullopt);
  const SchemaResult refused = setup_database(context_);
  ASSERT_TRUE(std::holds_alternative<schema_result::Refuse>(refused));
  EXPECT_EQ(std::get<schema_result::Refuse>(refused).message,
            schema_ahead_text() + " (the database holds schema version 99, newer than this console's 3)");
  EXPECT_EQ(context_.internal_api_token.get(), token);

  // The password reached no log line, and not the setup log either.
  for (const auto& r : capture.records()) EXPECT_EQ(r.message.find(pw), std::string::npos) << r.message;
  EXPECT_EQ(read(pg().setup_log).find(pw), std::string::npos);

  auto running = plan_database(context_);
  ASSERT_TRUE(running) << running.error();
  const auto pid = static_cast<std::uint32_t>(server.pid());
  EXPECT_EQ(*running, DbPlan(db_plan::AlreadyRunning{pid, false}));
  write("root/run/children.lock", fmt::format("# owner desktop 1\ndb {} postgres\n", pid));
  auto ours = plan_database(context_);
  ASSERT_TRUE(ours) << ours.error();
  EXPECT_EQ(*ours, DbPlan(db_plan::AlreadyRunning{pid, true}));
  write("root/run/children.lock", fmt::format("# owner desktop 1\ndb {} postgres\n", pid + 1));
  auto other = plan_database(context_);
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, DbPlan(db_plan::AlreadyRunning{pid, false}));
  EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), 0) << "the reclaim step must never stop the database";

  server.stop();
  auto stopped = plan_database(context_);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped, DbPlan(db_plan::Start{false}));
}

TEST_F(Cluster, TakesTheFirstPortNoListenerHolds) {
  // Held below it, by the test or by others; free again above it too.
  HeldRange range;
  ASSERT_GE(range.size(), 4u) << "fewer than four ports from 5433 to 5482 are free";
  const std::uint16_t first = range.release(1);
  range.release(3);
  auto plan = plan_database(context_);
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_EQ(*plan, DbPlan(db_plan::Start{true})) << read(pg().setup_log);
  EXPECT_TRUE(read(pg().data_dir / "postgresql.conf")
                  .ends_with(fmt::format("port = {}\nunix_socket_directories = ''\n", first)));
  EXPECT_EQ(pg_port(read_postgres_env(pg().env_file).value()), std::optional<std::uint16_t>(first));
}

TEST_F(Cluster, NoFreePortLeavesTheDatabaseUnavailable) {
  // What the test cannot take, others hold.
  const HeldRange range;
  auto plan = plan_database(context_);
  ASSERT_TRUE(plan);
  const std::string why = "no free port for PostgreSQL from 5433 — free one, then Retry";
  EXPECT_EQ(*plan, DbPlan(db_plan::Unavailable{why}));
  EXPECT_EQ(context_.degraded.get().at("db-plan"),
            fmt::format("The database could not be created ({}) — see {}, then restart Brindlemoorix.", why,
                        pg().setup_log.string()));
  EXPECT_FALSE(fs::exists(pg().data_dir));
  EXPECT_FALSE(fs::exists(pw_file()));
  EXPECT_FALSE(fs::exists(pg().env_file));
}

TEST_F(Cluster, InitdbThatCannotWriteLeavesNothingBehind) {
  fs::create_directories(root_ / "locked");
  context_.shell_paths.pg->data_dir = root_ / "locked" / "pgdata";
  ::chmod((root_ / "locked").c_str(), 0555);
  log::Capture capture;
  auto plan = plan_database(context_);
  ::chmod((root_ / "locked").c_str(), 0755);
  ASSERT_TRUE(plan) << plan.error();
  const std::string why = fmt::format("initdb failed (exit status: 1) — see {}", pg().setup_log.string());
  EXPECT_EQ(*plan, DbPlan(db_plan::Unavailable{why}));
  EXPECT_TRUE(any_record_contains(capture, "[Db] initdb: "));
  EXPECT_TRUE(capture.contains(fmt::format("[Shell] Starting without a private database: {}", why)));
  EXPECT_NE(context_.degraded.get().at("db-plan").find("— see " + pg().setup_log.string() + ", then restart"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(pw_file()));
  EXPECT_FALSE(fs::exists(pg().data_dir));
  EXPECT_FALSE(fs::exists(pg().env_file));
}

// A stand-in initdb that starts the folder, then fails after much output. It reports on the
// password file it was given (mode and size) among its last lines.
TEST_F(Cluster, APartialClusterIsRemovedAndTheLastLinesAreLogged) {
  const fs::path bin = dir_ / "pg" / "bin";
  fs::create_directories(bin);
  fs::create_symlink(bin_ / "postgres", bin / "postgres");
  fs::create_symlink(bin_ / "pg_ctl", bin / "pg_ctl");
  script("pg/bin/initdb",
         "mkdir -p \"$2\" && echo 15 > \"$2/PG_VERSION\"\n"
         "i=1; while [ $i -le 30 ]; do echo \"creating step $i\"; i=$((i+1)); done\n"
         "pw=${9#--pwfile=}\n"
         "echo \"pwfile mode $(stat -c %a \"$pw\") size $(wc -c < \"$pw\")\"\n"
         "echo 'initdb: error: postgresql://brindlemoorix:leaked@127.0.0.1/x' >&2\n"
         "exit 1\n");
  context_ = make_context(bin);
  log::Capture capture;
  auto plan = plan_database(context_);
  ASSERT_TRUE(plan);
  EXPECT_EQ(*plan, DbPlan(db_plan::Unavailable{
                       fmt::format("initdb failed (exit status: 1) — see {}", pg().setup_log.string())}));
  std::vector<std::string> errors;
  for (const auto& r : capture.records()) {
    if (r.level == log::Level::error) errors.push_back(r.message);
  }
  ASSERT_EQ(errors.size(), 15u);
  EXPECT_EQ(errors.front(), "[Db] initdb: creating step 18");
  EXPECT_EQ(errors[13], "[Db] initdb: pwfile mode 600 size 49");
  EXPECT_EQ(errors[14], "[Db] initdb: initdb: error: postgresql://brindlemoorix:[redacted]@127.0.0.1/x");
  EXPECT_TRUE(capture.contains(fmt::format("[Db] Removing the partial cluster in {}", pg().data_dir.string())));
  EXPECT_FALSE(fs::exists(pg().data_dir));
  EXPECT_FALSE(fs::exists(pw_file()));
}

// Stand-in programs show what the creation hands initdb: its exact arguments, its environment
// and folder, and the password file as initdb sees it; then what is written after it.
TEST_F(Cluster, ACreationRunsInitdbWithItsArgumentsAndWritesTheSettings) {
  const fs::path bin = dir_ / "pg" / "bin";
  script("pg/bin/postgres", "echo 'postgres (PostgreSQL) 15.99'\n");
  script("pg/bin/pg_ctl", "exit 0\n");
  script("pg/bin/initdb",
         "printf '%s\\n' \"$@\" > ../initdb.args\n"
         "for a in \"$@\"; do case \"$a\" in --pwfile=*) pw=${a#--pwfile=} ;; esac; done\n"
         "stat -c %a \"$pw\" > ../pwfile.mode; cat \"$pw\" > ../pwfile.content\n"
         "echo \"LC_ALL=$LC_ALL PATH=$PATH\" > ../initdb.env\n"
         "mkdir -p \"$2\" && echo 15 > \"$2/PG_VERSION\" && echo '# written by initdb' > \"$2/postgresql.conf\"\n"
         "echo 'Success. You can now start the database server'\n");
  context_ = make_context(bin);
  const auto port = first_free_pg_port();
  ASSERT_TRUE(port);
  log::Capture capture;
  auto plan = plan_database(context_);
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_EQ(*plan, DbPlan(db_plan::Start{true})) << read(pg().setup_log);

  const std::string args = fmt::format(
      "-D\n{}\n-U\nbrindlemoorix\n--auth=scram-sha-256\n-E\nUTF8\n--no-locale\n--pwfile={}\n",
      pg().data_dir.string(), pw_file().string());
  EXPECT_EQ(read(dir_ / "pg/initdb.args"), args);
  EXPECT_EQ(read(dir_ / "pg/initdb.env").rfind(fmt::format("LC_ALL=C PATH={}:{}:", bin.string(), (dir_ / "pg/lib").string()), 0), 0u)
      << read(dir_ / "pg/initdb.env");
  EXPECT_EQ(read(dir_ / "pg/pwfile.mode"), "600\n");
  const std::string pw_line = read(dir_ / "pg/pwfile.content");
  ASSERT_TRUE(std::regex_match(pw_line, std::regex("[0-9a-f]{48}\n"))) << pw_line;
  const std::string pw = pw_line.substr(0, 48);
  EXPECT_FALSE(fs::exists(pw_file()));

  EXPECT_EQ(read(pg().data_dir / "postgresql.conf"),
            fmt::format("# written by initdb\n\n# Brindlemoorix private cluster (desktop)\n"
                        "listen_addresses = '127.0.0.1'\nport = {}\nunix_socket_directories = ''\n",
                        *port));
  EXPECT_EQ(read(pg().env_file),
            fmt::format("# The private PostgreSQL of Brindlemoorix (desktop / install-native.sh --bundled-db).\n"
                        "PGHOST=127.0.0.1\nPGPORT={0}\nPGUSER=brindlemoorix\nPGDATABASE=brindlemoorix\n"
                        "PGPASSWORD={1}\nDATABASE_URL=postgresql://brindlemoorix:{1}@127.0.0.1:{0}/brindlemoorix\n",
                        *port, pw));
  EXPECT_EQ(mode_of(pg().env_file), 0600u);

  EXPECT_TRUE(capture.contains(fmt::format("[Db] postgres (PostgreSQL) 15.99: bin {}, data {}, setup log {}",
                                           bin.string(), pg().data_dir.string(), pg().setup_log.string())));
  const std::string command_line =
      fmt::format("{}/initdb {}", bin.string(), args.substr(0, args.size() - 1));
  EXPECT_TRUE(capture.contains("[Db] initdb: " + std::regex_replace(command_line, std::regex("\n"), " ")));
  EXPECT_TRUE(capture.contains(fmt::format("[Db] Initialised {} on 127.0.0.1:{}", pg().data_dir.string(), *port)));
  const std::string setup_log = read(pg().setup_log);
  EXPECT_NE(setup_log.find("Z] $ " + std::regex_replace(command_line, std::regex("\n"), " ") +
                           "\nSuccess. You can now start the database server\n"),
            std::string::npos)
      << setup_log;
  for (const auto& r : capture.records()) EXPECT_EQ(r.message.find(pw), std::string::npos) << r.message;
  EXPECT_EQ(setup_log.find(pw), std::string::npos);
  EXPECT_FALSE(context_.degraded.get().contains("db-plan"));
}

// initdb fails on a data path that is a file; the file is the user's, not initdb's leftover.
TEST_F(Cluster, AFileWhereTheDataFolderGoesIsNeverRemoved) {
  const fs::path notes = write("root/pgdata", "my notes\n");
  log::Capture capture;
  auto plan = plan_database(context_);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(*plan, DbPlan(db_plan::Unavailable{
                       fmt::format("initdb failed (exit status: 1) — see {}", pg().setup_log.string())}));
  EXPECT_EQ(read(notes), "my notes\n");
  EXPECT_FALSE(any_record_contains(capture, "[Db] Removing the partial cluster"));
  EXPECT_FALSE(fs::exists(pw_file()));
  EXPECT_FALSE(fs::exists(pg().env_file));
}

TEST_F(Cluster, AFolderWithUserFilesButNoClusterIsNeverTouched) {
  const fs::path stray = write("root/pgdata/notes.txt", "mine\n");
  ::chmod(pg().data_dir.c_str(), 0750);
  const auto before = fs::last_write_time(stray);
  auto plan = plan_database(context_);
  ASSERT_TRUE(plan);
  EXPECT_EQ(*plan, DbPlan(db_plan::Unavailable{fmt::format(
                       "{} is not empty and holds no PostgreSQL cluster — move it aside", pg().data_dir.string())}));
  EXPECT_EQ(read(stray), "mine\n");
  EXPECT_EQ(fs::last_write_time(stray), before);
  EXPECT_EQ(mode_of(pg().data_dir), 0750u);
  EXPECT_EQ(std::distance(fs::directory_iterator(pg().data_dir), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(pw_file()));
  EXPECT_FALSE(fs::exists(pg().env_file));
}

// The application as a process of its own (and the leader of its own process group) that
// plans the cluster in `root`.
Child start_planning(const fs::path& root) {
  Command app;
  app.program = fs::read_symlink("/proc/self/exe");
  app.env["BM_TEST_PLANNER_ROOT"] = root.string();
  app.in = Stdio::null();
  auto child = spawn(app);
  EXPECT_TRUE(child) << child.error();
  return child ? std::move(*child) : Child();
}

// Until initdb has begun to fill the folder.
::testing::AssertionResult wait_for_initdb(const PgLayout& pg) {
  return test::eventually([&] { return fs::exists(pg.data_dir / "PG_VERSION"); }, std::chrono::seconds(30),
                          "initdb filling the data folder");
}

// Reaps what the killed application left to this process (its initdb, alive or not).
void reap_orphans() {
  int status = 0;
  while (::waitpid(-1, &status, 0) > 0 || errno == EINTR) {
  }
}

// A creation cut short three ways: the write of postgres.env failing after initdb, the
// application killed while initdb runs, and its whole process group killed (initdb, in a
// session of its own, is told to stop when the application ends, and may still run a while). Each time the next start removes the partial folder it
// made and ends with a cluster that serves.
TEST_F(Cluster, ACreationCutShortIsMadeAfreshByTheNextStart) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const fs::path base = root_;
  for (const std::string way : {"failing write", "application killed", "group killed"}) {
    SCOPED_TRACE(way);
    root_ = base / way;
    fs::create_directories(root_);
    context_ = make_context(bin_);
    const fs::path marker = root_ / "postgres.creating";
    if (way == "failing write") {
      fs::create_directories(pg().env_file / "in-the-way");
      auto cut = plan_database(context_);
      ASSERT_TRUE(cut) << cut.error();
      EXPECT_EQ(*cut, DbPlan(db_plan::Unavailable{fmt::format(
                          "cannot write {}: Is a directory (os error 21)", pg().env_file.string())}));
      fs::remove_all(pg().env_file);
    } else {
      Child app = start_planning(root_);
      ASSERT_GT(app.pid(), 0);
      const auto begun = wait_for_initdb(pg());
      ASSERT_EQ(::kill(way == "group killed" ? -app.pid() : app.pid(), SIGKILL), 0);
      auto ended = app.wait_output();
      ASSERT_TRUE(begun) << read(pg().setup_log);
      ASSERT_TRUE(ended) << ended.error();
      EXPECT_EQ(ended->status.signal, std::optional<int>(SIGKILL));
    }
    // The folder stays (the killed application's initdb may still be filling it, or emptying
    // it once it is told to stop), without the settings the creation writes after initdb.
    EXPECT_TRUE(fs::is_directory(pg().data_dir));
    if (way == "failing write") EXPECT_TRUE(fs::exists(pg().data_dir / "PG_VERSION"));
    EXPECT_TRUE(fs::exists(marker));
    EXPECT_FALSE(read_postgres_env(pg().env_file));

    log::Capture capture;
    auto plan = plan_database(context_);
    reap_orphans();
    ASSERT_TRUE(plan) << plan.error();
    ASSERT_EQ(*plan, DbPlan(db_plan::Start{true})) << read(pg().setup_log);
    EXPECT_TRUE(capture.contains(fmt::format(
        "[Db] The creation of {} did not finish; removing the partial cluster to create it afresh",
        pg().data_dir.string())));
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_FALSE(fs::exists(pw_file()));
    const auto env = read_postgres_env(pg().env_file);
    ASSERT_TRUE(env);
    EXPECT_TRUE(read(pg().data_dir / "postgresql.conf").ends_with("unix_socket_directories = ''\n"));
    testing::PgServer server(pg(), pg_port(*env).value(), env->at("PGPASSWORD"));
    ASSERT_TRUE(server.ready()) << read(pg().log_file);
    EXPECT_EQ(testing::psql_query(bin_, pg_port(*env).value(), env->at("PGPASSWORD"), "postgres",
                                  "SELECT current_user"),
              "brindlemoorix");
    server.stop();
    EXPECT_EQ(*plan_database(context_), DbPlan(db_plan::Start{false}));
  }
}

// Until a TCP connection to 127.0.0.1:port opens, as the supervisor probes the database child.
::testing::AssertionResult wait_for_tcp(std::uint16_t port) {
  const auto connects = [port] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return connected;
  };
  return test::eventually(connects, std::chrono::seconds(30), "a TCP connection to port " + std::to_string(port));
}

// Until no process of the group is left (its members reaped when they are ours to reap).
::testing::AssertionResult wait_group_gone(pid_t group) {
  const auto gone = [group] {
    int status = 0;
    while (::waitpid(-1, &status, WNOHANG) > 0) {
    }
    return ::kill(-group, 0) != 0 && errno == ESRCH;
  };
  return test::eventually(gone, std::chrono::seconds(30), "the end of the group's processes");
}

// The server killed right after a large insert replays its write-ahead log at the next start,
// and answers "not yet accepting connections" meanwhile although it takes TCP connections. The
// schema step that follows the start waits that out: it neither takes the database for missing
// nor leaves a note, and every committed row is there.
TEST_F(Cluster, TheSchemaStepWaitsForAServerRecoveringFromACrash) {
  auto plan = plan_database(context_);
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_EQ(*plan, DbPlan(db_plan::Start{true})) << read(pg().setup_log);
  context_.db_plan.set(*plan);
  const auto env = read_postgres_env(pg().env_file).value();
  const std::uint16_t port = pg_port(env).value();
  const std::string pw = env.at("PGPASSWORD");
  constexpr int kRows = 600000;
  {
    testing::PgServer server(pg(), port, pw);
    ASSERT_TRUE(server.ready()) << read(pg().log_file);
    ASSERT_EQ(setup_database(context_), SchemaResult(schema_result::Done{}));
    ASSERT_TRUE(testing::psql_query(
        bin_, port, pw, "brindlemoorix",
        fmt::format("CREATE TABLE filler (id integer PRIMARY KEY, note text); INSERT INTO filler "
                    "SELECT n, repeat('x', 100) FROM generate_series(1, {}) n",
                    kRows)));
    ASSERT_EQ(::kill(server.pid(), SIGKILL), 0);
    ASSERT_TRUE(wait_group_gone(server.pid())) << "the killed server's processes did not end";
  }

  auto again = plan_database(context_);
  ASSERT_TRUE(again) << again.error();
  ASSERT_EQ(*again, DbPlan(db_plan::Start{false}));
  context_.db_plan.set(*again);
  log::Capture capture;
  testing::PgServer server(pg(), port, pw);
  ASSERT_TRUE(wait_for_tcp(port)) << read(pg().log_file);
  EXPECT_EQ(setup_database(context_), SchemaResult(schema_result::Done{}));
  for (const auto& [key, note] : context_.degraded.get()) ADD_FAILURE() << key << ": " << note;
  EXPECT_TRUE(capture.contains("[Shell] migrate: Skipped"));
  // The case came about: the server was still recovering when the step began.
  EXPECT_TRUE(capture.contains(
      "[Shell] The database server is still starting up; waiting until it accepts connections"))
      << read(pg().log_file);
  EXPECT_EQ(testing::psql_query(bin_, port, pw, "brindlemoorix", "SELECT count(*) FROM filler"),
            std::to_string(kRows));
}

TEST_F(Cluster, AStaleServerLockNamingAnotherProgramIsRemoved) {
  Command sleeper;
  sleeper.program = "/bin/sleep";
  sleeper.args = {"30"};
  auto child = spawn(sleeper);
  ASSERT_TRUE(child) << child.error();
  write("root/pgdata/PG_VERSION", "15\n");
  const fs::path lock = write("root/pgdata/postmaster.pid", fmt::format("{}\n/elsewhere\n", child->pid()));
  log::Capture capture;
  auto plan = plan_database(context_);
  ::kill(child->pid(), SIGKILL);
  int status = 0;
  ::waitpid(child->pid(), &status, 0);
  ASSERT_TRUE(plan);
  EXPECT_EQ(*plan, DbPlan(db_plan::Start{false}));
  EXPECT_FALSE(fs::exists(lock));
  EXPECT_TRUE(capture.contains(fmt::format(
      "[Mode] {} names pid {}, which now runs another program; removing the stale lock", lock.string(),
      child->pid())));
}

// One plain HTTP/1.1 exchange with 127.0.0.1; the status code and the whole answer.
std::pair<int, std::string> http_get(std::uint16_t port, const std::string& path,
                                     const std::string& token = "") {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n", path, port);
    if (!token.empty()) request += "X-Internal-Token: " + token + "\r\n";
    request += "\r\n";
    [[maybe_unused]] const auto sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  int status = 0;
  if (answer.rfind("HTTP/1.1 ", 0) == 0) status = std::atoi(answer.c_str() + 9);
  return {status, answer};
}

::testing::AssertionResult wait_for_port(std::uint16_t port) {
  return test::eventually([&] { return http_get(port, "/nothing-here").first != 0; }, std::chrono::seconds(10),
                          "an answer on port " + std::to_string(port));
}

// A child of the stand-in console started as the supervisor starts it: admin_env over the
// inherited environment, in its own folder, with its output in a log.
class ConsoleChild {
 public:
  ConsoleChild(const ShellContext& context, fs::path program, std::vector<std::string> args,
               const fs::path& cwd, const fs::path& log) {
    Command command;
    command.program = std::move(program);
    command.args = std::move(args);
    command.cwd = cwd;
    command.env = admin_env(context);
    const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    command.out = Stdio::to_fd(fd);
    command.err = Stdio::to_fd(fd);
    auto child = spawn(command);
    ::close(fd);
    if (child) pid_ = child->pid();
  }
  ~ConsoleChild() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  ConsoleChild(const ConsoleChild&) = delete;
  ConsoleChild& operator=(const ConsoleChild&) = delete;

 private:
  pid_t pid_ = -1;
};

std::string desktop_ticket(const std::string& token, long long secs) {
  const std::string message = fmt::format("{} {}", console::kDesktopTicketPrefix, secs);
  unsigned char mac[32];
  unsigned int len = sizeof mac;
  HMAC(EVP_sha256(), token.data(), static_cast<int>(token.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &len);
  return fmt::format("{}.{}", secs, hex_lower(std::span<const unsigned char>(mac, len)));
}

// The whole path of a first start on the stand-in console: the preparation's environment, the
// new cluster, the schema step, then the worker and the dashboard answering with the token and
// accepting a desktop login ticket signed the way the application signs it.
TEST_F(Cluster, TheStandInConsoleRunsOnThePreparedEnvironment) {
  const fs::path home = dir_ / "home";
  const std::uint16_t web_port = test::refused_port();
  const std::uint16_t worker_port = test::refused_port();
  write("home/.brindlemoorix/.env", fmt::format("WEB_PORT={}\nWORKER_PORT={}\n", web_port, worker_port));
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  ShellContext context = prepare_layout(BM_STANDIN_RUNTIME, PrepareOptions{});
  ASSERT_TRUE(context.shell_paths.pg);
  const PgLayout& layout = *context.shell_paths.pg;

  auto plan = plan_database(context);
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_EQ(*plan, DbPlan(db_plan::Start{true})) << read(layout.setup_log);
  context.db_plan.set(*plan);
  const auto env = read_postgres_env(layout.env_file).value();
  testing::PgServer server(layout, pg_port(env).value(), env.at("PGPASSWORD"));
  ASSERT_TRUE(server.ready());
  ASSERT_EQ(setup_database(context), SchemaResult(schema_result::Done{}));
  const auto token = internal_token(context);
  ASSERT_TRUE(token);
  EXPECT_TRUE(context.degraded.get().empty());

  const fs::path runtime = context.shell_paths.runtime;
  const fs::path logs = context.shell_paths.logs_dir;
  ConsoleChild worker(context, worker_bin(runtime), {}, context.shell_paths.root, logs / "worker.log");
  ConsoleChild web(context, runtime / "node/bin/node", {"server.js"}, runtime / "apps/web", logs / "web.log");
  ASSERT_TRUE(wait_for_port(worker_port)) << read(logs / "worker.log");
  ASSERT_TRUE(wait_for_port(web_port)) << read(logs / "web.log");

  EXPECT_EQ(http_get(worker_port, "/health").first, 200);
  EXPECT_EQ(http_get(worker_port, "/internal/update/status").first, 401);
  EXPECT_EQ(http_get(worker_port, "/internal/update/status", *token).first, 200);
  EXPECT_EQ(http_get(web_port, "/api/version").first, 200);
  EXPECT_EQ(http_get(web_port, "/api/queue").first, 401);
  const auto queue = http_get(web_port, "/api/queue", *token);
  EXPECT_EQ(queue.first, 200);
  EXPECT_TRUE(queue.second.ends_with("{\"active\":0,\"paused\":false}")) << queue.second;

  const auto secs = static_cast<long long>(::time(nullptr));
  const auto login = http_get(web_port, fmt::format("/api/auth/desktop?ticket={}&next=%2F", desktop_ticket(*token, secs)));
  EXPECT_EQ(login.first, 302) << login.second;
  EXPECT_NE(login.second.find("\r\nLocation: /\r\n"), std::string::npos) << login.second;
  const auto forged = http_get(web_port, fmt::format("/api/auth/desktop?ticket={}&next=%2F",
                                                     desktop_ticket(std::string(64, 'a'), secs)));
  EXPECT_EQ(forged.first, 401);
  // The worker migrated at its start too and found nothing to do.
  EXPECT_NE(read(logs / "worker.log").find("migrate exited with 3"), std::string::npos) << read(logs / "worker.log");
}

}  // namespace
}  // namespace bm::prepare
