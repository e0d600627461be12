#include "platform/last_error.h"

namespace k4i {

namespace {
thread_local std::string g_last_error;
thread_local std::string g_notice;
}

void SetLastErrorText(const std::string& text) {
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

}  // namespace k4i
