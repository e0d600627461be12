/*
 * Holds the error, notice and warnings in thread-local strings, so each thread sees only its own;
 * they persist until cleared, so stale text would block a new first reason.
 */
#include "platform/last_error.h"

namespace k4i {

namespace {
thread_local std::string g_last_error;
thread_local std::string g_notice;
thread_local std::string g_warnings;
thread_local size_t g_warning_count = 0;
}

void SetLastErrorText(const std::string& text) {
  // Empty doubles as "nothing recorded", so an empty text leaves the slot open.
  if (g_last_error.empty()) g_last_error = text;
}
void ReplaceLastErrorText(const std::string& text) { g_last_error = text; }
void ClearLastErrorText() { g_last_error.clear(); }
const std::string& LastErrorText() { return g_last_error; }
bool HasLastErrorText() { return !g_last_error.empty(); }

void SetNoticeText(const std::string& text) {
  if (g_notice.empty()) g_notice = text;
}
void ClearNoticeText() { g_notice.clear(); }
const std::string& NoticeText() { return g_notice; }
void AddWarningText(const std::string& text) {
  if (text.empty() || g_warning_count >= kMaxWarnings) return;
  const std::string line = text + "\n";
  // Whole lines only: one text inside another is a different warning.
  for (size_t at = 0; at < g_warnings.size();) {
    // Every stored entry ends in a newline, so find succeeds; npos + 1 would wrap to 0 and loop
    // forever.
    const size_t end = g_warnings.find('\n', at) + 1;
    if (g_warnings.compare(at, end - at, line) == 0) return;
    at = end;
  }
  g_warnings += line;
  ++g_warning_count;
}
void ClearWarningTexts() {
  g_warnings.clear();
  // Reset with the text, or old warnings would still use up the cap.
  g_warning_count = 0;
}
const std::string& WarningTexts() { return g_warnings; }

}  // namespace k4i
