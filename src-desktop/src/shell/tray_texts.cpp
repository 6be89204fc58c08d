/*
 * Holds the tray's wording and looks it up by language code and text key. tray_text picks a row of
 * TRAY_TEXTS by code and a cell by the key's number, falling back to the English row;
 * task_count_text builds on it to choose a wording for the count and fill in the number.
 * find_ui_language searches the separate list of selectable languages. Nothing here changes after
 * start, so the lookups need no locking.
 */
#include "shell/tray_texts.hpp"

#include <fmt/format.h>

namespace bm::shell {

// Cells are matched to TrayText by position alone, so a new key needs its text at the same place
// in all nine rows, and kTrayTextCount must grow with it. A missing last cell still compiles and
// is left empty; a missing middle one shifts the later texts to the wrong keys. English must stay
// the first row, since tray_text falls back to row 0. The other rows may stand in any order, and
// theirs differs from the menu order of UI_LANGUAGES.
const std::array<TrayTexts, 9> TRAY_TEXTS{{
    {"en", {{
        "Open Brindlemoorix",
        "Starting…",
        "Pause queue",
        "Resume queue",
        "Brindlemoorix {v} is available — run this to update:",
        "On-device dictation for the console…",
        "Dictation language",
        "Interface language",
        "Auto (browser)",
        "Quit Brindlemoorix",
        "Dashboard not answering",
        "No tasks running",
        "1 task running",
        "{n} tasks running",
    }}},
    {"ar-AE", {{
        "فتح Brindlemoorix",
        "جارٍ البدء…",
        "إيقاف قائمة الانتظار مؤقتًا",
        "استئناف قائمة الانتظار",
        "يتوفر Brindlemoorix {v} — شغّل هذا للتحديث:",
        "الإملاء على الجهاز لوحدة التحكم…",
        "لغة الإملاء",
        "لغة الواجهة",
        "تلقائي (المتصفح)",
        "إنهاء Brindlemoorix",
        "لوحة التحكم لا تستجيب",
        "لا توجد مهام قيد التشغيل",
        "المهام قيد التشغيل: 1",
        "المهام قيد التشغيل: {n}",
    }}},
    {"zh-CN", {{
        "打开 Brindlemoorix",
        "正在启动…",
        "暂停队列",
        "恢复队列",
        "Brindlemoorix {v} 已发布 — 运行以下命令进行更新:",
        "为控制台启用设备端听写…",
        "听写语言",
        "界面语言",
        "自动（浏览器）",
        "退出 Brindlemoorix",
        "仪表板无响应",
        "没有正在运行的任务",
        "1 个任务正在运行",
        "{n} 个任务正在运行",
    }}},
    {"ko", {{
        "Brindlemoorix 열기",
        "시작하는 중…",
        "대기열 일시 중지",
        "대기열 재개",
        "Brindlemoorix {v}을(를) 사용할 수 있습니다 — 업데이트하려면 다음을 실행하십시오:",
        "콘솔용 온디바이스 받아쓰기…",
        "받아쓰기 언어",
        "인터페이스 언어",
        "자동(브라우저)",
        "Brindlemoorix 종료",
        "대시보드가 응답하지 않음",
        "실행 중인 작업 없음",
        "실행 중인 작업 1개",
        "실행 중인 작업 {n}개",
    }}},
    {"ja", {{
        "Brindlemoorix を開く",
        "起動中…",
        "キューを一時停止",
        "キューを再開",
        "Brindlemoorix {v} が利用可能です — 更新するには次を実行してください:",
        "コンソール用のオンデバイス音声入力…",
        "音声入力の言語",
        "表示言語",
        "自動（ブラウザー）",
        "Brindlemoorix を終了",
        "ダッシュボードが応答しません",
        "実行中のタスクはありません",
        "実行中のタスク: 1 件",
        "実行中のタスク: {n} 件",
    }}},
    {"de", {{
        "Brindlemoorix öffnen",
        "Wird gestartet…",
        "Warteschlange anhalten",
        "Warteschlange fortsetzen",
        "Brindlemoorix {v} ist verfügbar — zum Aktualisieren ausführen:",
        "Diktat auf dem Gerät für die Konsole…",
        "Diktiersprache",
        "Oberflächensprache",
        "Automatisch (Browser)",
        "Brindlemoorix beenden",
        "Dashboard antwortet nicht",
        "Keine Aufgaben aktiv",
        "1 Aufgabe aktiv",
        "{n} Aufgaben aktiv",
    }}},
    {"ru", {{
        "Открыть Brindlemoorix",
        "Запуск…",
        "Приостановить очередь",
        "Возобновить очередь",
        "Доступна Brindlemoorix {v} — выполните это для обновления:",
        "Диктовка на устройстве для консоли…",
        "Язык диктовки",
        "Язык интерфейса",
        "Авто (браузер)",
        "Выйти из Brindlemoorix",
        "Панель не отвечает",
        "Нет выполняемых задач",
        "Выполняется задач: 1",
        "Выполняется задач: {n}",
    }}},
    {"pt-BR", {{
        "Abrir o Brindlemoorix",
        "Iniciando…",
        "Pausar fila",
        "Retomar fila",
        "Brindlemoorix {v} está disponível — execute isto para atualizar:",
        "Ditado no dispositivo para o console…",
        "Idioma do ditado",
        "Idioma da interface",
        "Automático (navegador)",
        "Sair do Brindlemoorix",
        "O painel não está respondendo",
        "Nenhuma tarefa em execução",
        "1 tarefa em execução",
        "{n} tarefas em execução",
    }}},
    {"es", {{
        "Abrir Brindlemoorix",
        "Iniciando…",
        "Pausar cola",
        "Reanudar cola",
        "Brindlemoorix {v} está disponible — ejecute esto para actualizar:",
        "Dictado en el dispositivo para la consola…",
        "Idioma del dictado",
        "Idioma de la interfaz",
        "Automático (navegador)",
        "Salir de Brindlemoorix",
        "El panel no responde",
        "No hay tareas en ejecución",
        "1 tarea en ejecución",
        "{n} tareas en ejecución",
    }}},
}};

namespace {

// Replaces every occurrence in place, from left to right. The search goes on behind the inserted
// text, so a replacement that contains the pattern is not replaced again. The pattern must not be
// empty: an empty one matches everywhere and the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

// The returned view points at a string literal, so it stays valid for the life of the process.
// Placeholders such as {v} and {n} come back unfilled; the caller replaces them.
std::string_view tray_text(std::string_view code, TrayText key) {
  const auto index = static_cast<std::size_t>(key);
  // English unless a row matches, which covers the empty code for automatic as well as unknown
  // ones.
  const TrayTexts* row = &TRAY_TEXTS[0];
  for (const auto& candidate : TRAY_TEXTS)
    if (candidate.code == code) row = &candidate;
  const std::string_view text = row->texts[index];
  // Falls back for a single cell, so a row with an untranslated text shows that one in English and
  // keeps the rest.
  return text.empty() ? TRAY_TEXTS[0].texts[index] : text;
}

// Zero and one have wordings of their own; the third has to read correctly for every count from 2
// up. With en and 12, "{n} tasks running" becomes "12 tasks running".
std::string task_count_text(std::string_view code, std::uint64_t n) {
  if (n == 0) return std::string(tray_text(code, TrayText::no_tasks));
  if (n == 1) return std::string(tray_text(code, TrayText::one_task));
  std::string text(tray_text(code, TrayText::n_tasks));
  replace_all(text, "{n}", fmt::format("{}", n));
  return text;
}

// The comparison is case-sensitive, so pt-br does not find pt-BR, and the empty code finds
// nothing. Callers can therefore use it to check a code that came from outside.
std::optional<UiLanguage> find_ui_language(std::string_view code) {
  for (const auto& language : UI_LANGUAGES)
    if (language.code == code) return language;
  return std::nullopt;
}

}  // namespace bm::shell
