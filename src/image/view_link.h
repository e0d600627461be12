// What the I/O component needs of a view it is attached to: the bitmap it
// shows, its background colour, its resolution and its change notifications.
#pragma once
#include <cstdint>

#include "image/bitmap.h"
#include "platform/sys_bitmap.h"
#include "platform/system.h"

namespace k4i {

class TIEViewLink {
 public:
  virtual ~TIEViewLink() = default;
  virtual TIEBitmap* IEBitmap() = 0;       // may be null
  virtual TSysBitmap* SysBitmap() = 0;     // may be null
  virtual TColor Background() const = 0;
  virtual void SetBackground(TColor c) = 0;
  virtual int32_t DpiX() const = 0;
  virtual int32_t DpiY() const = 0;
  virtual void SetDpi(int32_t x, int32_t y) = 0;
  virtual void ImageChanged() = 0;         // repaint at once, tell it the image changed
  virtual void PostImageChanged() = 0;     // the private message 0x1F58 from an I/O thread
};

}  // namespace k4i
