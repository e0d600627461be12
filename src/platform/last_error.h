// Per-thread text that says why the current conversion failed.
#pragma once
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

}  // namespace k4i
