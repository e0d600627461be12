// Per-thread text that says why the current conversion failed.
#pragma once
#include <cstddef>
#include <string>

namespace k4i {

// Records a reason unless one was already recorded for this conversion; the
// first reason is the most precise (a codec's "truncated ..." beats a frame's
// generic "cannot read").
void SetLastErrorText(const std::string& text);
// Replaces whatever was recorded.
void ReplaceLastErrorText(const std::string& text);
void ClearLastErrorText();
const std::string& LastErrorText();
bool HasLastErrorText();

// A note on what a successful conversion wrote where it could not write what
// was asked (a compression the image cannot take); the first note stands.
void SetNoticeText(const std::string& text);
void ClearNoticeText();
const std::string& NoticeText();
// Per-thread warnings of the current conversion: what it dropped or mended
// and went on without (a damaged metadata block), one line each. A text
// already recorded is not recorded again, and at most kMaxWarnings are kept.
constexpr size_t kMaxWarnings = 32;
void AddWarningText(const std::string& text);
void ClearWarningTexts();
// The warnings, each ended by a newline; empty when there were none.
const std::string& WarningTexts();

}  // namespace k4i
