#include "prepare/admin.hpp"

#include <regex>

#include <gtest/gtest.h>

#include "platform/log.hpp"
#include "prepare/tests/fixture.hpp"

namespace bm::prepare {
namespace {

namespace fs = std::filesystem;

// A stand-in administration tool whose answers follow the word in bin/mode. It records its
// arguments, and what reached it on standard input and in its environment for "vault set".
constexpr const char* kAdminScript = R"SH(dir=$(dirname "$0")
printf '%s\n' "$*" >> "$dir/args.log"
mode=$(cat "$dir/mode" 2>/dev/null)
case "$1 $2" in
  "vault get")
    case "$mode" in
      value) printf '  tok-from-store  \nsecond line\n' ;;
      blank) printf '   \n' ;;
      carriage) printf 'tok123\rX-Injected: yes\n' ;;
      tab) printf 'tok\t123\n' ;;
      escape) printf 'tok\033[2J123\n' ;;
      latin) printf 'tok\303\251123\n' ;;
      missing) echo "warning: postgres://u:pw@h/db was slow" >&2
               printf 'error: no such secret: %s\r\n\n  \n' "$3" >&2; exit 1 ;;
      locked) echo "error: the vault is locked" >&2; exit 1 ;;
      hang) exec sleep 60 ;;
    esac ;;
  "vault set")
    cat > "$dir/stdin.bin"; env > "$dir/env.txt"
    exit "$(cat "$dir/set-exit" 2>/dev/null || echo 0)" ;;
  "where am")
    pwd; echo "ONE=$BM_ONE"; echo "URL=${DATABASE_URL-none}" ;;
  "kill me") kill -9 $$ ;;
esac
)SH";

class Admin : public testing::TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    root_ = dir_ / "root";
    runtime_ = dir_ / "runtime";
    fs::create_directories(root_);
    script("runtime/bin/brindlemoorix-admin", kAdminScript);
    context_.shell_paths = build_paths(root_.string(), runtime_.string(), {}, false);
    context_.child_env = {{"BM_ONE", "1"}};
  }
  void mode(const std::string& m) { write("runtime/bin/mode", m + "\n"); }
  std::string bin_file(const char* name) { return read(runtime_ / "bin" / name); }

  fs::path root_;
  fs::path runtime_;
  ShellContext context_;
};

TEST_F(Admin, RunsInTheStateRootWithTheChildEnvironment) {
  auto run = run_admin(context_, {"where", "am"}, std::nullopt, 10);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->code, 0);
  EXPECT_EQ(run->stdout_text, root_.string() + "\nONE=1\nURL=none\n");
  EXPECT_EQ(run->stderr_line, "");
}

TEST_F(Admin, StderrLineIsTheLastNonBlankOneRedacted) {
  mode("missing");
  auto run = run_admin(context_, {"vault", "get", "k"}, std::nullopt, 10);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->code, 1);
  EXPECT_EQ(run->stderr_line, "error: no such secret: k");
  write("runtime/bin/mode", "");
  script("runtime/bin/brindlemoorix-admin",
         "echo 'connect postgresql://app:s3cret@db:5432/x failed' >&2\nexit 2\n");
  run = run_admin(context_, {"x"}, std::nullopt, 10);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->code, 2);
  EXPECT_EQ(run->stderr_line, "connect postgresql://app:[redacted]@db:5432/x failed");
}

TEST_F(Admin, SignalLeavesNoCode) {
  auto run = run_admin(context_, {"kill", "me"}, std::nullopt, 10);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->code, std::nullopt);
}

TEST_F(Admin, FailuresNameTheToolAndItsArguments) {
  mode("hang");
  auto run = run_admin(context_, {"vault", "get", "global/INTERNAL_API_TOKEN", "--reveal"},
                       std::nullopt, 1);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(),
            "brindlemoorix-admin vault get global/INTERNAL_API_TOKEN --reveal: did not finish "
            "within 1s");
  fs::remove(runtime_ / "bin/brindlemoorix-admin");
  run = run_admin(context_, {"migrate"}, std::nullopt, 60);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), "cannot run brindlemoorix-admin: No such file or directory (os error 2)");
}

TEST_F(Admin, TokenFromTheStoreIsCachedAndNotFetchedAgain) {
  mode("value");
  ensure_internal_token(context_, true);
  EXPECT_EQ(internal_token(context_), "tok-from-store");
  ensure_internal_token(context_, true);
  EXPECT_EQ(bin_file("args.log"), "vault get global/INTERNAL_API_TOKEN --reveal\n");
}

TEST_F(Admin, NoTokenCasesLeaveTheSlotEmptyAndWarn) {
  struct Case {
    const char* mode;
    bool create;
    const char* calls;
  };
  const Case cases[] = {
      {"blank", true, "vault get global/INTERNAL_API_TOKEN --reveal\n"},
      {"missing", false, "vault get global/INTERNAL_API_TOKEN --reveal\n"},
      {"locked", true, "vault get global/INTERNAL_API_TOKEN --reveal\n"},
  };
  for (const auto& c : cases) {
    log::Capture capture;
    fs::remove(runtime_ / "bin/args.log");
    mode(c.mode);
    ensure_internal_token(context_, c.create);
    EXPECT_EQ(internal_token(context_), std::nullopt) << c.mode;
    EXPECT_EQ(bin_file("args.log"), c.calls) << c.mode;
    EXPECT_TRUE(capture.contains(
        "[Shell] No INTERNAL_API_TOKEN available; queue calls go unauthenticated and the window "
        "gets the ordinary login gate"))
        << c.mode;
  }
}

TEST_F(Admin, ATokenThatIsNotOnePrintableLineIsNotUsedNorShown) {
  for (const char* m : {"carriage", "tab", "escape", "latin"}) {
    log::Capture capture;
    fs::remove(runtime_ / "bin/args.log");
    mode(m);
    ensure_internal_token(context_, true);
    EXPECT_EQ(internal_token(context_), std::nullopt) << m;
    // Not replaced by a new one either: the store holds a value, only not a usable one.
    EXPECT_EQ(bin_file("args.log"), "vault get global/INTERNAL_API_TOKEN --reveal\n") << m;
    EXPECT_TRUE(capture.contains("[Shell] The INTERNAL_API_TOKEN in the secrets store is not one "
                                 "line of printable characters; it is not used"))
        << m;
    for (const auto& message : capture.messages()) {
      EXPECT_EQ(message.find("tok"), std::string::npos) << m << ": " << message;
      EXPECT_EQ(message.find("123"), std::string::npos) << m << ": " << message;
    }
  }
}

TEST_F(Admin, NewTokenTravelsOnlyOnStandardInput) {
  log::Capture capture;
  mode("missing");
  ensure_internal_token(context_, true);
  const auto token = internal_token(context_);
  ASSERT_TRUE(token);
  EXPECT_TRUE(std::regex_match(*token, std::regex("[0-9a-f]{64}"))) << *token;
  EXPECT_EQ(bin_file("stdin.bin"), *token);
  const std::string args = bin_file("args.log");
  EXPECT_EQ(args,
            "vault get global/INTERNAL_API_TOKEN --reveal\n"
            "vault set global/INTERNAL_API_TOKEN --stdin --backend=file\n");
  EXPECT_EQ(bin_file("env.txt").find(*token), std::string::npos);
  for (const auto& m : capture.messages()) EXPECT_EQ(m.find(*token), std::string::npos) << m;
}

TEST_F(Admin, FailedStoreDropsTheNewToken) {
  mode("missing");
  write("runtime/bin/set-exit", "3\n");
  ensure_internal_token(context_, true);
  EXPECT_EQ(internal_token(context_), std::nullopt);
  EXPECT_EQ(bin_file("stdin.bin").size(), 64u);  // it was offered, then dropped
}

TEST_F(Admin, MissingToolLeavesTheSlotEmpty) {
  log::Capture capture;
  fs::remove(runtime_ / "bin/brindlemoorix-admin");
  context_.internal_api_token.set(std::nullopt);
  ensure_internal_token(context_, true);
  EXPECT_EQ(internal_token(context_), std::nullopt);
  EXPECT_EQ(capture.records().back().level, log::Level::warn);
}

TEST_F(Admin, AdminEnvAddsThePrivateClustersUrlReadAfresh) {
  EXPECT_EQ(admin_env(context_), (EnvMap{{"BM_ONE", "1"}}));
  const std::string url = "postgresql://brindlemoorix:pw@127.0.0.1:5433/brindlemoorix";
  write("root/postgres.env", "PGPORT=5433\nDATABASE_URL=" + url + "\n");
  EXPECT_EQ(admin_env(context_).at("DATABASE_URL"), url);
  auto run = run_admin(context_, {"where", "am"}, std::nullopt, 10);
  ASSERT_TRUE(run);
  EXPECT_NE(run->stdout_text.find("URL=" + url), std::string::npos);

  write("root/.env", "DATABASE_URL=postgresql://elsewhere/db\n");
  EXPECT_FALSE(admin_env(context_).count("DATABASE_URL"));
  fs::remove(root_ / ".env");
  context_.child_env["DATABASE_URL"] = "from-child-env";
  EXPECT_EQ(admin_env(context_).at("DATABASE_URL"), "from-child-env");
  context_.child_env.erase("DATABASE_URL");
  context_.shell_paths.pg.reset();
  EXPECT_FALSE(admin_env(context_).count("DATABASE_URL"));
}

TEST(HexLower, TwoDigitsPerByte) {
  const unsigned char bytes[] = {0x00, 0x0f, 0xab};
  EXPECT_EQ(hex_lower(bytes), "000fab");
  EXPECT_EQ(hex_lower({}), "");
}

TEST(RedactUrls, HidesPasswordsOnly) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"postgresql://u:pw@h:5432/db", "postgresql://u:[redacted]@h:5432/db"},
      {"a postgres://u:p@h/x and https://v:q@w/y end",
       "a postgres://u:[redacted]@h/x and https://v:[redacted]@w/y end"},
      {"postgres://user@host/db", "postgres://user@host/db"},
      {"http://host:8080/path", "http://host:8080/path"},
      {"no url here", "no url here"},
      {"postgres://:pw@h", "postgres://:[redacted]@h"},
      {"'postgres://u:p@h' x", "'postgres://u:[redacted]@h' x"},
      {"\"postgres://u:p@h\"@x", "\"postgres://u:[redacted]@h\"@x"},
      {"x://a:b c@d", "x://a:b c@d"},
      {"x://u:@h", "x://u:[redacted]@h"},
      // The authority as a URL parser reads it: every address of a run, the last "@" ending
      // the user information, and nothing after the first "/", "?" or "#".
      {"a://u:p@h,b://v:q@i", "a://u:[redacted]@h,b://v:[redacted]@i"},
      {"https://x/?next=https://u:p@y", "https://x/?next=https://u:[redacted]@y"},
      {"http://u:p@ss@host/", "http://u:[redacted]@host/"},
      {"http://host:8080/x@y", "http://host:8080/x@y"},
      {"x://h/p?q=a:b@c", "x://h/p?q=a:b@c"},
      {"x://h?u:p@c", "x://h?u:p@c"},
      {"x://u:p#f@h", "x://u:p#f@h"},
      {"x://a@b:c@d", "x://a@b:[redacted]@d"},
      {"x://a://u:p@h", "x://a://u:[redacted]@h"},
      {"cannot connect to postgresql://brindlemoorix:0a1b@127.0.0.1:5433/brindlemoorix: refused",
       "cannot connect to postgresql://brindlemoorix:[redacted]@127.0.0.1:5433/brindlemoorix: refused"},
      {"tail ://", "tail ://"},
      {"x://u:p\xE3\x80\x80@h", "x://u:p\xE3\x80\x80@h"},
      {"x://u:p@h\xC2\xA0rest", "x://u:[redacted]@h\xC2\xA0rest"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_urls(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace bm::prepare
