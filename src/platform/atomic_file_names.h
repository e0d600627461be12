// The names of the temporary files that saves in progress hold, shared by
// the system sides of the atomic save: a fixed table, so that a signal or
// console handler can read it without locks or allocation.
#pragma once
#include <string>

namespace k4i {

// Records a name; the slot, or -1 when the table is full or the name too long
// (such a file is then not removed by RemovePartialFiles).
int RecordPartialFileName(const std::string& name);
void ForgetPartialFileName(int slot);
// Calls remove on each recorded name; async-signal-safe when remove is.
void ForEachPartialFileName(void (*remove)(const char* name));

}  // namespace k4i
