#include "prepare/env.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "prepare/tests/fixture.hpp"

namespace bm::prepare {
namespace {

namespace fs = std::filesystem;

struct ParseCase {
  const char* what;
  std::string text;
  EnvMap values;
  std::vector<std::string> warnings;
};

TEST(ParseEnv, Grammar) {
  const std::string name_warning =
      ": the name before = may use only letters, digits and _; ignored";
  const ParseCase cases[] = {
      {"byte-order mark", "\xEF\xBB\xBF" "A=1\n", {{"A", "1"}}, {}},
      {"export", "export FOO=bar", {{"FOO", "bar"}}, {}},
      {"export without =", "export FOO\n", {}, {"line 1 is not KEY=value; ignored"}},
      {"export with a tab", "export\tFOO=bar", {}, {"line 1" + name_warning}},
      {"blanks dropped", "  FOO  =  a b  \n", {{"FOO", "a b"}}, {}},
      {"second =", "FOO=a=b", {{"FOO", "a=b"}}, {}},
      {"empty value", "FOO=", {{"FOO", ""}}, {}},
      {"double quotes", "A=\"x y\"", {{"A", "x y"}}, {}},
      {"single quotes", "A='x'", {{"A", "x"}}, {}},
      {"mixed quotes stay", "A=\"x'", {{"A", "\"x'"}}, {}},
      {"one quote stays", "A=\"", {{"A", "\""}}, {}},
      {"two quotes empty", "A=\"\"", {{"A", ""}}, {}},
      {"inner quote and escapes stay", "A=\"a\\\"b\"", {{"A", "a\\\"b"}}, {}},
      {"hash is value", "A=x # note", {{"A", "x # note"}}, {}},
      {"leading =", "=x", {}, {"line 1" + name_warning}},
      {"hyphen", "MY-KEY=1", {}, {"line 1" + name_warning}},
      {"non-ASCII letter", "CL\xC3\x89=1", {}, {"line 1" + name_warning}},
      {"later wins", "A=1\nA=2\n", {{"A", "2"}}, {}},
      {"numbers count blanks and comments",
       "# c\n\nA=1\nbroken\n  # indented\nB\n",
       {{"A", "1"}},
       {"line 4 is not KEY=value; ignored", "line 6 is not KEY=value; ignored"}},
      {"CRLF", "A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}, {}},
      {"no final newline", "A=1\nB=2", {{"A", "1"}, {"B", "2"}}, {}},
      {"Unicode spaces trimmed", "\xE3\x80\x80" "A=\xC2\xA0v\xC2\xA0", {{"A", "v"}}, {}},
  };
  for (const auto& c : cases) {
    const EnvFile file = parse_env(c.text);
    EXPECT_EQ(file.values, c.values) << c.what;
    EXPECT_EQ(file.warnings, c.warnings) << c.what;
  }
}

TEST(ParseEnv, KeysIterateInByteOrder) {
  const EnvFile file = parse_env("b=1\nB=2\n_=3\na=4\n");
  std::vector<std::string> keys;
  for (const auto& [k, v] : file.values) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "_", "a", "b"}));
}

using EnvFileTest = testing::TempDir;

TEST_F(EnvFileTest, MissingFileIsEmptyAndClean) {
  const EnvFile file = read_env_file(dir_ / "nothing.env");
  EXPECT_TRUE(file.values.empty());
  EXPECT_TRUE(file.warnings.empty());
}

TEST_F(EnvFileTest, UnreadableFileSaysWhy) {
  fs::create_directories(dir_ / "a-folder.env");
  const fs::path p = dir_ / "a-folder.env";
  const EnvFile file = read_env_file(p);
  EXPECT_TRUE(file.values.empty());
  EXPECT_EQ(file.warnings,
            std::vector<std::string>{p.string() +
                                     " cannot be read (Is a directory (os error 21)); its "
                                     "settings are not applied"});
  // A FIFO would hang the start for ever; it is read as a file that cannot be read.
  const fs::path fifo = dir_ / "fifo.env";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(read_env_file(fifo).warnings,
            std::vector<std::string>{fifo.string() +
                                     " cannot be read (not a regular file); its settings are not applied"});
  EXPECT_EQ(read_postgres_env(fifo), std::nullopt);
}

TEST_F(EnvFileTest, WarningsNameThePathAndUtf8ComesFirst) {
  const fs::path p = write(".env", "A=caf\xE9\nnot a pair\n");
  const EnvFile file = read_env_file(p);
  EXPECT_EQ(file.values.at("A"), "caf\xEF\xBF\xBD");
  ASSERT_EQ(file.warnings.size(), 2u);
  EXPECT_EQ(file.warnings[0], p.string() +
                                  " is not saved as UTF-8; characters outside ASCII may be "
                                  "wrong — save it as UTF-8");
  EXPECT_EQ(file.warnings[1], p.string() + " line 2 is not KEY=value; ignored");
  EXPECT_EQ(read_env_map(p), file.values);
}

TEST_F(EnvFileTest, PostgresEnvNeedsPgport) {
  EXPECT_FALSE(read_postgres_env(write("a.env", "DATABASE_URL=postgresql://x\n")));
  const auto empty_port = read_postgres_env(write("b.env", "PGPORT=\nPGHOST=h\n"));
  ASSERT_TRUE(empty_port);
  EXPECT_EQ(empty_port->at("PGHOST"), "h");
  EXPECT_FALSE(read_postgres_env(dir_ / "missing.env"));
}

TEST(EnvPort, Values) {
  struct Case {
    std::optional<std::string> value;
    std::uint16_t port;
    bool warns;
  };
  const Case cases[] = {
      {std::nullopt, 3200, false}, {"", 3200, false},     {"  ", 3200, false},
      {"8080", 8080, false},       {"+8080", 8080, false}, {" 65535 ", 65535, false},
      {"0", 3200, true},           {"-1", 3200, true},     {"65536", 3200, true},
      {"abc", 3200, true},         {"+", 3200, true},      {"-", 3200, true},
      {"80 80", 3200, true},       {"++80", 3200, true},
  };
  for (const auto& c : cases) {
    EnvMap values;
    if (c.value) values["WEB_PORT"] = *c.value;
    const EnvPort got = env_port(values, "WEB_PORT", 3200);
    EXPECT_EQ(got.port, c.port) << c.value.value_or("(absent)");
    EXPECT_EQ(got.warning.has_value(), c.warns) << c.value.value_or("(absent)");
  }
  EXPECT_EQ(*env_port({{"WEB_PORT", " abc "}}, "WEB_PORT", 3200).warning,
            "WEB_PORT=abc in .env is not a port (1-65535); using 3200");
  const std::string long_value(100, '7');
  EXPECT_EQ(*env_port({{"WORKER_PORT", long_value}}, "WORKER_PORT", 8000).warning,
            "WORKER_PORT=" + std::string(59, '7') + "\xE2\x80\xA6" +
                " in .env is not a port (1-65535); using 8000");
}

TEST(ResolvePorts, ClashMovesTheWorkerOnly) {
  struct Case {
    EnvMap values;
    std::uint16_t web;
    std::uint16_t worker;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {{}, 3200, 8000, {}},
      {{{"WEB_PORT", "8000"}},
       8000,
       3200,
       {"WEB_PORT and WORKER_PORT in .env are both 8000; the worker uses 3200"}},
      {{{"WORKER_PORT", "3200"}},
       3200,
       8000,
       {"WEB_PORT and WORKER_PORT in .env are both 3200; the worker uses 8000"}},
      {{{"WEB_PORT", "x"}, {"WORKER_PORT", "3200"}},
       3200,
       8000,
       {"WEB_PORT=x in .env is not a port (1-65535); using 3200",
        "WEB_PORT and WORKER_PORT in .env are both 3200; the worker uses 8000"}},
      {{{"WEB_PORT", "0"}, {"WORKER_PORT", "y"}},
       3200,
       8000,
       {"WEB_PORT=0 in .env is not a port (1-65535); using 3200",
        "WORKER_PORT=y in .env is not a port (1-65535); using 8000"}},
      {{{"WEB_PORT", "9000"}, {"WORKER_PORT", "9000"}},
       9000,
       8000,
       {"WEB_PORT and WORKER_PORT in .env are both 9000; the worker uses 8000"}},
  };
  for (const auto& c : cases) {
    const Ports ports = resolve_ports(c.values);
    EXPECT_EQ(ports.web_port, c.web);
    EXPECT_EQ(ports.worker_port, c.worker);
    EXPECT_EQ(ports.warnings, c.warnings);
  }
}

TEST(ChildDatabaseUrl, EnvWinsThenPostgresEnv) {
  const EnvMap pg = {{"PGPORT", "5433"}, {"DATABASE_URL", "postgresql://b:pw@127.0.0.1:5433/b"}};
  EXPECT_FALSE(child_database_url({{"DATABASE_URL", "postgresql://elsewhere"}}, pg));
  EXPECT_EQ(child_database_url({{"DATABASE_URL", ""}}, pg), pg.at("DATABASE_URL"));
  EXPECT_EQ(child_database_url({}, pg), pg.at("DATABASE_URL"));
  EXPECT_FALSE(child_database_url({}, std::nullopt));
  EXPECT_FALSE(child_database_url({}, EnvMap{{"PGPORT", "1"}, {"DATABASE_URL", ""}}));
}

TEST(DictationWorkerEnv, ThreeKeysInOrder) {
  EXPECT_EQ(dictation_worker_env(8790),
            (EnvPairs{{"DICTATION_ENABLED", "true"},
                      {"DICTATION_STT_PROVIDER", "openai"},
                      {"DICTATION_STT_URL", "http://127.0.0.1:8790/v1"}}));
}

}  // namespace
}  // namespace bm::prepare
