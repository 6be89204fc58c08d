// Settings: the environment first, then the state root's .env once start-up has a context.
#include <cstdlib>

#include <gtest/gtest.h>

#include "dictation/settings.hpp"
#include "speech/tests/support.hpp"

namespace bm::dictation {
namespace {

TEST(SettingValue, TheEnvironmentFirstThenTheEnvFileReadAfresh) {
  speech::testing::TempDir dir;
  const auto env_file = dir / ".env";
  auto context = std::make_shared<prepare::ShellContext>();
  context->shell_paths.env_file = env_file;
  std::shared_ptr<const prepare::ShellContext> current;
  const ContextFn ctx = [&current] { return current; };
  constexpr const char* kKey = "DICTATION_TEST_SETTING";

  speech::testing::write_file(env_file, "DICTATION_TEST_SETTING=from-file\nBLANK=   \n");
  unsetenv(kKey);
  EXPECT_EQ(setting_value(ctx, kKey), std::nullopt);  // no context yet: only the environment
  current = context;
  EXPECT_EQ(setting_value(ctx, kKey), "from-file");
  speech::testing::write_file(env_file, "DICTATION_TEST_SETTING=changed\n");
  EXPECT_EQ(setting_value(ctx, kKey), "changed");  // read afresh

  setenv(kKey, "  from env ", 1);
  EXPECT_EQ(setting_value(ctx, kKey), "  from env ");  // untrimmed
  setenv(kKey, "   ", 1);
  EXPECT_EQ(setting_value(ctx, kKey), "changed");  // blank counts as unset
  setenv(kKey, "\xff\xfe", 1);
  EXPECT_EQ(setting_value(ctx, kKey), "changed");  // so does text that is not UTF-8
  unsetenv(kKey);

  speech::testing::write_file(env_file, "DICTATION_TEST_SETTING=  \n");
  EXPECT_EQ(setting_value(ctx, kKey), std::nullopt);
  EXPECT_EQ(setting_value(ContextFn{}, kKey), std::nullopt);
}

}  // namespace
}  // namespace bm::dictation
