#pragma once
// The tray's texts in its nine interface languages, and the interface languages themselves.
// Constants only; no state.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bm::shell {

enum class TrayText : std::size_t {
  open,
  starting,
  pause_queue,
  resume_queue,
  update_available,  // "{v}" stands for the new version
  dictation,
  dictation_language,
  interface_language,
  auto_language,
  quit,
  dashboard_down,
  no_tasks,
  one_task,
  n_tasks,  // "{n}" stands for the count
};
inline constexpr std::size_t kTrayTextCount = 14;

struct TrayTexts {
  std::string_view code;
  std::array<std::string_view, kTrayTextCount> texts;
};

// Rows en, ar-AE, zh-CN, ko, ja, de, ru, pt-BR, es; every cell filled.
extern const std::array<TrayTexts, 9> TRAY_TEXTS;

struct UiLanguage {
  std::string_view code;
  std::string_view label;  // in its own language
};

// In menu order. The empty code (not listed) stands for automatic: the browser's language on the
// dashboard, English in the tray.
inline constexpr std::array<UiLanguage, 9> UI_LANGUAGES{{
    {"en", "English"},
    {"es", "Español"},
    {"pt-BR", "Português (Brasil)"},
    {"ru", "Русский"},
    {"de", "Deutsch"},
    {"ja", "日本語"},
    {"ko", "한국어"},
    {"zh-CN", "简体中文"},
    {"ar-AE", "العربية (الإمارات)"},
}};

// The text in the language of `code` (exact bytes); any other code gives English.
std::string_view tray_text(std::string_view code, TrayText key);

// "No tasks running", "1 task running", "{n} tasks running", in the language of `code`.
std::string task_count_text(std::string_view code, std::uint64_t n);

// The row whose code equals `code` exactly.
std::optional<UiLanguage> find_ui_language(std::string_view code);

}  // namespace bm::shell
