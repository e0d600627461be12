// TIEBitmap: the raster image every reader fills and every writer reads.
// Rows are numbered from the top and padded to 4 bytes; pixels live in a heap
// block (bottom row first), a temporary file, or a system bitmap.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image/file_buffer.h"
#include "platform/pixel_buffer.h"
#include "platform/stream.h"
#include "platform/sys_bitmap.h"

namespace k4i {

enum TIEPixelFormat : uint8_t {
  ieNoFormat = 0,
  ie1Bit = 1,      // leftmost pixel in the most significant bit; 1 is white
  ie8Palette = 2,
  ie8Gray = 3,
  ie16Gray = 4,    // little-endian
  ie24Rgb = 5,     // blue, green, red
  ie32f = 6,       // float gray 0.0 .. 1.0
};

enum TIELocation : uint8_t { ieMemory = 0, ieFile = 1, ieTBitmap = 2 };

#pragma pack(push, 1)
struct TRGB {
  uint8_t b, g, r;
  bool operator==(const TRGB& o) const { return b == o.b && g == o.g && r == o.r; }
  bool operator!=(const TRGB& o) const { return !(*this == o); }
};
#pragma pack(pop)
using ColorTriple = TRGB;
static_assert(sizeof(TRGB) == 3);

constexpr TRGB MakeTriple(uint8_t r, uint8_t g, uint8_t b) { return TRGB{b, g, r}; }

extern const int32_t kIEBitsPerPixel[7];

// Images whose pixel data would reach 2 GiB are outside the data model.
constexpr int64_t kMaxImageBytes = 0x7FFFFFFF;

// Process-wide: -1 means half of the available physical memory.
int32_t GetDefaultFileThreshold();
void SetDefaultFileThreshold(int32_t v);

class TIEMask;
class TIEDibbitmap;
class TRowGate;

class TIEBaseBitmap {
 public:
  virtual ~TIEBaseBitmap() = default;
  virtual uint8_t* GetRow(int32_t row) = 0;
  virtual int32_t BitsPerPixel() = 0;
  virtual int32_t Height() = 0;
  virtual int32_t Width() = 0;
  virtual TIEPixelFormat Format() = 0;
  virtual int32_t RowBytes() = 0;
  virtual void AllocImage(int32_t width, int32_t height, TIEPixelFormat format) = 0;
  virtual void CopyFrom(TIEBaseBitmap& source) = 0;

  TIEDataAccessSet Access = AccessRead | AccessWrite;
};

class TIEBitmap : public TIEBaseBitmap {
 public:
  TIEBitmap();
  ~TIEBitmap() override;
  TIEBitmap(const TIEBitmap&) = delete;
  TIEBitmap& operator=(const TIEBitmap&) = delete;

  static std::unique_ptr<TIEBitmap> CreateAsAlpha(int32_t width, int32_t height, TIELocation location);

  // Slots 0-7.
  // The row's bytes. In memory and in a system bitmap the pointer stays valid
  // until the image is freed or reallocated; in a temporary file (ieFile) it
  // is a mapped window that stays valid only until the next GetRow call on
  // this bitmap, so copy between two rows of one file-backed image through a
  // buffer of your own.
  uint8_t* GetRow(int32_t row) override;
  int32_t BitsPerPixel() override;
  int32_t Height() override;
  int32_t Width() override;
  TIEPixelFormat Format() override;
  int32_t RowBytes() override;
  void AllocImage(int32_t width, int32_t height, TIEPixelFormat format) override;
  void CopyFrom(TIEBaseBitmap& source) override;
  void CopyFromVcl(TSysBitmap& source) { LoadFromVclBitmap(source); }

  void FreeImage();
  void CopyImageFrom(TIEBitmap& source);

  // Geometry.
  void SetWidth(int32_t w);
  void SetHeight(int32_t h);
  void ResizeCanvas(int32_t newWidth, int32_t newHeight, int32_t background, int32_t alphaBackground,
                    uint8_t horizAlign, uint8_t vertAlign);
  void MoveArea(int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t dstX, int32_t dstY, int32_t background);
  void CopyRect(TIEBitmap& dest, int32_t srcX, int32_t srcY, int32_t dstX, int32_t dstY, int32_t w, int32_t h);
  void FillArea(int32_t x1, int32_t y1, int32_t x2, int32_t y2, double value);

  // Format and storage.
  void ChangeFormat(TIEPixelFormat newFormat);
  void SetLocation(TIELocation newLocation);
  void TransferTo(TIEBitmap& dest);
  void WrapVclBitmap(TSysBitmap* bitmap, bool freeOld);
  TSysBitmap* AsVclBitmap();
  void LoadFromVclBitmap(TSysBitmap& bitmap);
  void StoreToVclBitmap(TSysBitmap& bitmap);
  void LoadFromDib(TIEDibbitmap& source);

  // Palette.
  bool GetPaletteEntry(int32_t index, TRGB& color) const;
  TRGB PaletteEntry(int32_t index) const;  // black outside the palette
  void SetPaletteEntry(int32_t index, const TRGB& color);
  void PushPaletteToVcl();
  TRGB* Palette() { return palette_.get(); }
  int32_t PaletteCount() const { return palette_count_; }

  // Alpha channel.
  TIEBitmap* GetAlpha();
  TIEBitmap* AlphaChannel() { return alpha_.get(); }
  bool HasAlpha() const { return alpha_ != nullptr; }
  void DropAlpha();
  void AlphaFromMask(TIEMask* mask);
  void AlphaToMask(TIEMask& mask);
  uint8_t AlphaAt(int32_t x, int32_t y);

  uint8_t Pixel8(int32_t x, int32_t y) { return GetRow(y)[x]; }
  TRGB PixelAsRgb(int32_t x, int32_t y);
  bool FillAll(double value);

  // A true answer for an ie24Rgb image is kept until the next write (a row
  // fetched with write access, or a new image).
  bool IsGray();
  // Every pixel was just made gray: IsGray answers true without a scan
  // until the next write.
  void MarkGray() { gray_known_ = true; }
  bool RecheckAllMax();

  // Fields with public meaning.
  TIELocation Location() const { return location_; }
  void SetLocationField(TIELocation l) { location_ = l; }
  bool IsAlphaPlane() const { return is_alpha_plane_; }
  bool AllMax = false;
  int32_t FileThreshold = 0;
  uint8_t BilevelMethod = 1;
  int32_t QuantizeColors = 256;
  int32_t RowAlign = 32;
  double DisplayMin = 0, DisplayMax = 0;
  bool ExternalVcl() const { return external_vcl_; }
  TSysBitmap* VclBitmap() { return vcl_; }
  TIEFileBuffer& FileStore() { return *file_store_; }

  // The hand-over of rows to a writer on another thread (image/row_gate.h).
  // With a gate set, AllocImage leaves the pixel storage to the first row
  // fetch or to BeginRows, which a reader that stores its rows in order
  // calls once the size, format and palette are final: the gate may then
  // hold the rows in a ring in place of the whole image. RowsStored and
  // RowsReleased are the reader's and the writer's part; without an
  // active gate they do nothing.
  void SetRowGate(TRowGate* gate);
  TRowGate* RowGate() const { return gate_; }
  void BeginRows();
  void RowsStored(int32_t rows);
  void RowsReleased(int32_t rows);
  // The rows a writer may hold at once (not yet released): the ring's, or
  // the height.
  int32_t RowsAtOnce();
  // The writer stops before its last row (its helpers may be waiting for
  // rows): every wait ends.
  void RowsAbandoned();

  // Pixel data size in bytes (RowBytes x Height).
  int64_t DataSize() const { return static_cast<int64_t>(row_bytes_) * height_; }
  bool Empty() { return Width() <= 0 || Height() <= 0 || Format() == ieNoFormat; }

 private:
  friend class TIEBitmapTestAccess;
  void Allocate();
  void AllocateStorage();
  uint8_t* GatedRow(int32_t row);
  void SyncWithVcl();
  void RebuildRowTable();
  void ReleaseMappedRows();
  void SetVclFormat(TIEPixelFormat f);
  void EnsureVcl();
  void CopyRows(TIEBitmap& source);
  void ReshapeKeepingContent(int32_t w, int32_t h);

  std::unique_ptr<TIEFileBuffer> file_store_;
  int32_t width_ = 0, height_ = 0, bpp_ = 0;
  uint8_t* mapped_row_ = nullptr;
  int32_t row_bytes_ = 0;
  TIEPixelFormat format_ = ieNoFormat;
  std::unique_ptr<TRGB[]> palette_;
  int32_t palette_count_ = 0;
  std::unique_ptr<TIEBitmap> alpha_;
  bool is_alpha_plane_ = false;
  TPixelBuffer memory_;
  uint8_t* external_memory_ = nullptr;
  TSysBitmap* vcl_ = nullptr;
  std::vector<uint8_t*> row_table_;
  TIELocation location_ = ieFile;
  bool external_vcl_ = false;
  // Atomic: writers fetch rows of one bitmap from several worker threads,
  // and each fetch with write access clears it.
  std::atomic<bool> gray_known_{false};
  TRowGate* gate_ = nullptr;
  bool storage_pending_ = false;
};

// Helpers shared by readers and writers.
inline int32_t RowBytesFor(int32_t width, int32_t bitsPerPixel, int32_t align = 32) {
  int64_t w = width, b = bitsPerPixel;
  if (align == 32) return static_cast<int32_t>(((w * b + 31) >> 5) * 4);
  return static_cast<int32_t>(((w * b + align - 1) / align) * (align / 8));
}
// Row length and total size checked against the data model: false when the
// image would reach 2 GiB or a dimension is not positive.
bool CheckedImageSize(int64_t width, int64_t height, int64_t bitsPerPixel, int64_t* rowBytes = nullptr,
                      int64_t* total = nullptr);
int32_t VclBitsPerPixel(int32_t depth);
inline int32_t VclRowBytes(int32_t width, int32_t depth) { return RowBytesFor(width, VclBitsPerPixel(depth), 32); }
inline uint8_t GetBit(const uint8_t* row, int32_t x) { return row[x >> 3] & (0x80 >> (x & 7)); }
inline void SetBit(uint8_t* row, int32_t x, int value) {
  if (value) row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
  else row[x >> 3] &= static_cast<uint8_t>(~(0x80 >> (x & 7)));
}
bool SafeWrite(TStream& stream, bool& aborting, const void* buffer, int32_t count);
inline uint16_t Swap16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }
inline uint32_t Swap32(uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}
extern const uint8_t kReverseBitsTable[256];
inline void ReverseBits8(uint8_t& b) { b = kReverseBitsTable[b]; }
void ReverseBits32(uint32_t& v);
int32_t MaskWidth(int32_t mask);
int32_t MaskEnd(int32_t mask);

// Host colour integer (red in bits 0-7) to a triple and back; system colours
// are resolved first.
TRGB HostColorToTriple(int32_t color);
int32_t TripleToHostColor(const TRGB& c);

}  // namespace k4i
