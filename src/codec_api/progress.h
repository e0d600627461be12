// The progress context that each load or save fills and hands to its codec.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "platform/last_error.h"

namespace k4i {

class DOdereVaRO;

using TIEProgressEvent = std::function<void(void* sender, int32_t per)>;
using TNotifyEvent = std::function<void(void* sender)>;

struct TProgressRec {
  TIEProgressEvent* OnProgress = nullptr;  // may be null or empty
  void* Sender = nullptr;
  double per = 0;        // the codec's percentage per unit of work
  bool* Aborting = nullptr;

  bool Assigned() const { return OnProgress && *OnProgress; }
  void Report(int32_t percent) const {
    if (Assigned()) (*OnProgress)(Sender, percent);
  }
  bool Aborted() const { return Aborting && *Aborting; }
  void Abort() const {
    if (Aborting) *Aborting = true;
  }
};

// Ends a codec's work on data it cannot handle, with the reason people see.
inline void Fail(TProgressRec& progress, const std::string& why) {
  progress.Abort();
  SetLastErrorText(why);
}

// A progress context for codecs called outside the I/O component (tests,
// tools): owns its own flag.
struct TLocalProgress {
  bool aborting = false;
  TProgressRec rec;
  TLocalProgress() { rec.Aborting = &aborting; }
  operator TProgressRec&() { return rec; }
};

}  // namespace k4i
