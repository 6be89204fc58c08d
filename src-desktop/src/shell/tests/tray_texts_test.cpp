// The tray's texts: the language rows chosen by exact code, the task count, the languages.
#include "shell/tray_texts.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

using namespace bm::shell;

namespace {

struct TextCase {
  const char* name;
  std::string code;
  TrayText key;
  std::string expected;
};

class TrayTextCases : public ::testing::TestWithParam<TextCase> {};

// A code without a row of its own gives English rather than an error, so the near misses in the
// table (`pt`, `DE`, `pt-br`) expect English text: there is no case folding, and a bare language
// does not find its regional row.
TEST_P(TrayTextCases, ChoosesTheRowByTheExactCode) {
  EXPECT_EQ(tray_text(GetParam().code, GetParam().key), GetParam().expected);
}

// The last argument turns `name` into the suffix of the generated test's name, so names must be
// unique within a table and hold only letters, digits and underscores, or GoogleTest rejects them.
INSTANTIATE_TEST_SUITE_P(
    Table, TrayTextCases,
    ::testing::Values(
        TextCase{"german_quit", "de", TrayText::quit, "Brindlemoorix beenden"},
        TextCase{"portuguese_without_region", "pt", TrayText::quit, "Quit Brindlemoorix"},
        TextCase{"german_in_capitals", "DE", TrayText::quit, "Quit Brindlemoorix"},
        TextCase{"empty_code", "", TrayText::quit, "Quit Brindlemoorix"},
        TextCase{"region_in_lower_case", "pt-br", TrayText::open, "Open Brindlemoorix"},
        TextCase{"brazilian", "pt-BR", TrayText::open, "Abrir o Brindlemoorix"},
        TextCase{"chinese_auto", "zh-CN", TrayText::auto_language, "自动（浏览器）"},
        TextCase{"arabic_down", "ar-AE", TrayText::dashboard_down, "لوحة التحكم لا تستجيب"},
        TextCase{"korean_heading", "ko", TrayText::update_available,
                 "Brindlemoorix {v}을(를) 사용할 수 있습니다 — 업데이트하려면 다음을 실행하십시오:"},
        TextCase{"spanish_resume", "es", TrayText::resume_queue, "Reanudar cola"},
        TextCase{"russian_starting", "ru", TrayText::starting, "Запуск…"},
        TextCase{"japanese_dictation", "ja", TrayText::dictation, "コンソール用のオンデバイス音声入力…"},
        TextCase{"english_heading", "en", TrayText::update_available,
                 "Brindlemoorix {v} is available — run this to update:"},
        TextCase{"unknown_code", "fr", TrayText::starting, "Starting…"}),
    [](const auto& p) { return std::string(p.param.name); });

struct CountCase {
  const char* name;
  std::string code;
  std::uint64_t n;
  std::string expected;
};

class TaskCountCases : public ::testing::TestWithParam<CountCase> {};

TEST_P(TaskCountCases, CountsInTheLanguage) {
  EXPECT_EQ(task_count_text(GetParam().code, GetParam().n), GetParam().expected);
}

// In English 0 and 1 have wordings of their own: 0 gives "No tasks running", 1 gives "1 task
// running", 7 gives "7 tasks running". The row `largest` is 2^64 - 1 and must come out in full; a
// signed or narrower conversion on the way would change its digits.
INSTANTIATE_TEST_SUITE_P(
    Table, TaskCountCases,
    ::testing::Values(CountCase{"none", "en", 0, "No tasks running"},
                      CountCase{"one", "en", 1, "1 task running"},
                      CountCase{"seven", "en", 7, "7 tasks running"},
                      CountCase{"japanese_three", "ja", 3, "実行中のタスク: 3 件"},
                      CountCase{"german_none", "de", 0, "Keine Aufgaben aktiv"},
                      CountCase{"arabic_one", "ar-AE", 1, "المهام قيد التشغيل: 1"},
                      CountCase{"largest", "ko", 18446744073709551615u,
                                "실행 중인 작업 18446744073709551615개"},
                      CountCase{"unknown_code", "xx", 2, "2 tasks running"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(TrayTexts, NineRowsInOrderEveryCellFilledAndPlaceholdersWhereTheyBelong) {
  const std::vector<std::string> order{"en", "ar-AE", "zh-CN", "ko", "ja", "de", "ru", "pt-BR", "es"};
  // Stops the test on a different size, since the loop indexes `TRAY_TEXTS` by the length of
  // `order`. A new language has to be entered in `order` at the same position.
  ASSERT_EQ(TRAY_TEXTS.size(), order.size());
  for (std::size_t row = 0; row < order.size(); ++row) {
    EXPECT_EQ(TRAY_TEXTS[row].code, order[row]);
    for (std::size_t key = 0; key < kTrayTextCount; ++key) {
      const std::string_view text = TRAY_TEXTS[row].texts[key];
      EXPECT_FALSE(text.empty()) << order[row] << " " << key;
      // Comparing two booleans checks both directions: the placeholder must be in this one text
      // and absent from the others.
      EXPECT_EQ(text.find("{v}") != std::string_view::npos,
                key == static_cast<std::size_t>(TrayText::update_available))
          << order[row] << " " << key;
      EXPECT_EQ(text.find("{n}") != std::string_view::npos,
                key == static_cast<std::size_t>(TrayText::n_tasks))
          << order[row] << " " << key;
    }
  }
}

TEST(UiLanguages, FoundByTheirExactCodeOnly) {
  std::set<std::string_view> codes;
  for (const auto& language : UI_LANGUAGES) {
    // A code listed twice counts once in the set, so the size check after the loop needs nine
    // different codes.
    codes.insert(language.code);
    ASSERT_TRUE(find_ui_language(language.code));
    EXPECT_EQ(find_ui_language(language.code)->label, language.label);
    // Every interface language but English has a row of its own.
    if (language.code != "en") {
      // A language without its row would fall back to English, so a text equal to the English one
      // gives the gap away.
      EXPECT_NE(tray_text(language.code, TrayText::quit), "Quit Brindlemoorix") << language.code;
    }
  }
  EXPECT_EQ(codes.size(), 9u);
  EXPECT_EQ(find_ui_language("de")->label, "Deutsch");
  // `auto` is not a code here, since automatic is stored as the empty one. The trailing space in
  // `de ` shows that codes are not trimmed.
  for (const char* code : {"", "auto", "DE", "pt", "fr", "de "}) EXPECT_FALSE(find_ui_language(code)) << code;
}

}  // namespace
