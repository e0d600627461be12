// What the atomic save's system sides share: the table of temporary names
// and the wording of a failed write.
#include "platform/atomic_file.h"

#include <atomic>
#include <cstring>

#include "platform/atomic_file_names.h"
#include "platform/last_error.h"

namespace k4i {

namespace {

// A slot is 0 free, 1 being filled, 2 holding a name.
constexpr int kSlots = 32;
constexpr size_t kNameMax = 4096;
char g_names[kSlots][kNameMax];
std::atomic<int> g_state[kSlots];
static_assert(std::atomic<int>::is_always_lock_free, "the handlers read the table without locks");

}  // namespace

int RecordPartialFileName(const std::string& name) {
  if (name.size() >= kNameMax) return -1;
  for (int i = 0; i < kSlots; ++i) {
    int expected = 0;
    if (!g_state[i].compare_exchange_strong(expected, 1)) continue;
    std::memcpy(g_names[i], name.c_str(), name.size() + 1);
    g_state[i].store(2);
    return i;
  }
  return -1;
}

void ForgetPartialFileName(int slot) {
  if (slot >= 0) g_state[slot].store(0);
}

void ForEachPartialFileName(void (*remove)(const char* name)) {
  for (int i = 0; i < kSlots; ++i)
    if (g_state[i].load() == 2) remove(g_names[i]);
}

bool NoteSystemWriteFailure(const TStream& stream, const std::string& what) {
  int err = stream.WriteErrno();
  if (err == 0) return false;
  ReplaceLastErrorText(what + ": " + std::strerror(err));
  return true;
}

}  // namespace k4i
