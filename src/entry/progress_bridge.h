// The host's progress callback over a conversion's load and save.
#pragma once
#include <algorithm>
#include <cstdint>

#include "io/io_component.h"
#include "kelvra4image.h"

namespace k4i {

// Maps the load's and the save's own percentages onto one rising scale (the
// load the first half, the save the second) and carries a cancel back as
// Aborting, which every codec checks at its next report and every frame
// checks before it puts a destination in place.
struct TProgressBridge {
  Kelvra4ImageProgressFn callback = nullptr;
  void* user = nullptr;
  int32_t base = 0;
  int32_t last = -1;
  bool cancelled = false;

  void Attach(DOdereVaRO& io) {
    if (!callback) return;
    io.OnProgress = [this, &io](void*, int32_t per) {
      Report(base + std::clamp(per, 0, 100) / 2);
      if (cancelled) io.Aborting = true;
    };
  }
  void Report(int32_t percent) {
    if (!callback || cancelled || percent <= last) return;
    last = percent;
    if (callback(percent, user) != 0) cancelled = true;
  }
};

}  // namespace k4i
