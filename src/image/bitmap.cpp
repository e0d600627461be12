// TIEBitmap storage: allocation in memory, a temporary file or a system
// bitmap, copies and moves between them, palette, alpha and pixel access.
#include "image/bitmap.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "image/dib_bitmap.h"
#include "image/mask.h"
#include "image/row_gate.h"
#include "platform/errors.h"
#include "platform/system.h"

namespace k4i {

// Keeps one image in memory, in a temporary file or in a system bitmap, and hides the difference
// behind GetRow. AllocImage sets the shape, Allocate works out the row size, and AllocateStorage
// obtains the store and may change its kind. With a row gate attached, Allocate only marks the
// storage as pending; BeginRows then starts the gate's ring, or the whole image is allocated after
// all. Access must be set before rows are fetched, since it governs how a file row is mapped and
// whether the remembered gray result survives, and ReleaseMappedRows ends a pass over the rows.
const int32_t kIEBitsPerPixel[7] = {0, 1, 8, 8, 16, 24, 32};

namespace {
std::atomic<int32_t> g_default_file_threshold{-1};

// The table is indexed by the format's value, so its order must follow the enumeration; a value
// past ie32f counts as 0 bits.
int32_t BppOf(TIEPixelFormat f) { return f <= ie32f ? kIEBitsPerPixel[f] : 0; }

}  // namespace

int32_t GetDefaultFileThreshold() { return g_default_file_threshold.load(); }
void SetDefaultFileThreshold(int32_t v) { g_default_file_threshold.store(v); }

TIEBitmap::TIEBitmap() : file_store_(std::make_unique<TIEFileBuffer>()) {
  // -1 means that no default was set; any other value replaces the threshold derived from free
  // memory.
  int32_t d = GetDefaultFileThreshold();
  if (d != -1) {
    FileThreshold = d;
  } else {
    // Clamp to the signed 32-bit range before halving, so large machines do
    // not wrap to a negative threshold.
    uint64_t avail = AvailablePhysicalMemory();
    int64_t clamped = static_cast<int64_t>(std::min<uint64_t>(avail, 0x7FFFFFFF));
    // Half of the free memory, at most 1073741823 bytes on a machine with 2 GiB or more free. A
    // reported 0 falls back to 33554432 bytes.
    FileThreshold = clamped == 0 ? 33554432 : static_cast<int32_t>(clamped / 2);
  }
}

TIEBitmap::~TIEBitmap() {
  // Freeing can involve closing and deleting a file; an exception leaving a destructor would end
  // the program, so it stops here.
  try {
    FreeImage();
  } catch (...) {
  }
}

// The plane starts at 255 everywhere, fully opaque. It is marked as an alpha plane, so GetAlpha on
// it returns null instead of making an alpha of an alpha. The alpha of a system bitmap lives in
// memory.
std::unique_ptr<TIEBitmap> TIEBitmap::CreateAsAlpha(int32_t width, int32_t height, TIELocation location) {
  auto a = std::make_unique<TIEBitmap>();
  a->is_alpha_plane_ = true;
  a->location_ = location == ieTBitmap ? ieMemory : location;
  a->AllocImage(width, height, ie8Gray);
  a->FillAll(255);
  return a;
}

void TIEBitmap::ReleaseMappedRows() {
  if (mapped_row_) {
    uint8_t* r = mapped_row_;
    // The field is cleared before the unmapping, so an exception there cannot lead to a second
    // unmapping of the same row.
    mapped_row_ = nullptr;
    file_store_->UnmapBlock(r);
  }
}

// Null tells GetRow to use the ordinary storage. If that is still pending, because rows are
// touched before BeginRows, it is allocated now and the ring is not used for this image.
uint8_t* TIEBitmap::GatedRow(int32_t row) {
  if (gate_->Active()) return gate_->Row(row);
  if (storage_pending_) AllocateStorage();
  return nullptr;
}

uint8_t* TIEBitmap::GetRow(int32_t row) {
  // A row fetched for writing may receive colour, so a remembered gray result no longer holds.
  if (Access & AccessWrite) gray_known_.store(false, std::memory_order_relaxed);
  if (gate_) {
    if (uint8_t* r = GatedRow(row)) return r;
  }
  switch (location_) {
    case ieMemory: {
      uint8_t* base = external_memory_ ? external_memory_ : memory_.data();
      // Memory is stored bottom up, as in a system bitmap: with 4 rows of 16 bytes, row 0 starts
      // at byte 48 and row 3 at byte 0. The row number is not checked.
      return base + static_cast<size_t>(row_bytes_) * static_cast<size_t>(height_ - row - 1);
    }
    case ieFile:
      // Only one file row is mapped at a time, so the pointer from the previous GetRow is dead
      // after this. Rows in the file run top down, unlike those in memory.
      ReleaseMappedRows();
      mapped_row_ = file_store_->MapBlock(Access, row_bytes_, static_cast<int64_t>(row) * row_bytes_);
      return mapped_row_;
    case ieTBitmap:
      return row_table_[static_cast<size_t>(row)];
  }
  return nullptr;
}

// This getter and the four below first take over the system bitmap's present state, as its owner
// may have changed it. Code reading the fields directly sees them as of the last sync.
int32_t TIEBitmap::BitsPerPixel() {
  if (location_ == ieTBitmap) SyncWithVcl();
  return bpp_;
}
int32_t TIEBitmap::Height() {
  if (location_ == ieTBitmap) SyncWithVcl();
  return height_;
}
int32_t TIEBitmap::Width() {
  if (location_ == ieTBitmap) SyncWithVcl();
  return width_;
}
TIEPixelFormat TIEBitmap::Format() {
  if (location_ == ieTBitmap) SyncWithVcl();
  return format_;
}
int32_t TIEBitmap::RowBytes() {
  if (location_ == ieTBitmap) SyncWithVcl();
  return row_bytes_;
}

// GetRow uses these stored addresses, so the table must be rebuilt after every resize of the
// system bitmap, which can move its pixels.
void TIEBitmap::RebuildRowTable() {
  row_table_.clear();
  if (!vcl_) return;
  row_table_.resize(static_cast<size_t>(std::max(vcl_->Height(), 0)));
  for (int32_t r = 0; r < vcl_->Height(); ++r) row_table_[static_cast<size_t>(r)] = vcl_->ScanLine(r);
}

// Empties the image but leaves location_, format_, RowAlign and the gate as they are, which the
// allocation that follows relies on.
void TIEBitmap::FreeImage() {
  gray_known_ = false;
  storage_pending_ = false;
  alpha_.reset();
  palette_.reset();
  palette_count_ = 0;
  // The mapped row goes before its file is closed, and is unmapped only while the store still has
  // a file.
  if (mapped_row_) {
    uint8_t* r = mapped_row_;
    mapped_row_ = nullptr;
    if (file_store_->HasFile()) file_store_->UnmapBlock(r);
  }
  file_store_->CloseAndDelete();
  memory_.Reset(0);
  external_memory_ = nullptr;
  // A system bitmap or memory block lent from outside is only forgotten; just the bitmap's own one
  // is deleted.
  if (vcl_ && !external_vcl_) delete vcl_;
  vcl_ = nullptr;
  row_table_.clear();
  width_ = height_ = row_bytes_ = bpp_ = 0;
  AllMax = false;
  external_vcl_ = false;
}

void TIEBitmap::AllocImage(int32_t width, int32_t height, TIEPixelFormat format) {
  // A lent system bitmap must stay attached and be resized in place. FreeImage would drop the
  // link, so only alpha and palette are cleared here.
  if (external_vcl_) {
    alpha_.reset();
    palette_.reset();
    palette_count_ = 0;
  } else {
    FreeImage();
  }
  width_ = width;
  height_ = height;
  format_ = format;
  Allocate();
}

void TIEBitmap::Allocate() {
  gray_known_ = false;
  // An empty shape gets no storage and is no error. A lent system bitmap is still resized, so that
  // its owner sees the empty size too.
  if (width_ <= 0 || height_ <= 0 || format_ == ieNoFormat) {
    if (location_ == ieTBitmap && vcl_ && external_vcl_) {
      vcl_->SetSize(std::max(width_, 0), std::max(height_, 0));
      RebuildRowTable();
    }
    bpp_ = BppOf(format_);
    row_bytes_ = width_ > 0 ? RowBytesFor(width_, bpp_, RowAlign) : 0;
    return;
  }
  bpp_ = BppOf(format_);
  storage_pending_ = false;
  int64_t rb = 0, size = 0;
  if (!CheckedImageSize(width_, height_, bpp_, &rb, &size)) {
    int32_t w = width_, h = height_;
    // The size is reset before throwing, so the object does not claim rows it has no storage for.
    // An image of 30000 x 30000 at 24 bits, for example, would need 2,700,000,000 bytes.
    width_ = height_ = 0;
    throw EIEException("image of " + std::to_string(w) + " x " + std::to_string(h) +
                       " pixels is too large (its data would reach 2 GiB)");
  }
  // Always 256 entries, starting black, so that any 8-bit pixel value has an entry.
  if (format_ == ie8Palette) {
    palette_ = std::make_unique<TRGB[]>(256);
    std::memset(palette_.get(), 0, 256 * sizeof(TRGB));
    palette_count_ = 256;
  }
  row_bytes_ = RowBytesFor(width_, bpp_, RowAlign);
  // A gated bitmap: the storage waits for BeginRows. Colour rows are the
  // same in memory as in a system bitmap, so the bitmap leaves its system
  // bitmap for memory (which keeps other formats its own way, and stays).
  if (gate_ && !gate_->Active() && location_ == ieTBitmap && format_ == ie24Rgb) {
    if (vcl_ && !external_vcl_) delete vcl_;
    vcl_ = nullptr;
    external_vcl_ = false;
    row_table_.clear();
    location_ = ieMemory;
  }
  if (gate_ && !gate_->Active() && location_ != ieTBitmap) {
    storage_pending_ = true;
    AllMax = false;
    return;
  }
  AllocateStorage();
}

void TIEBitmap::AllocateStorage() {
  storage_pending_ = false;
  const int64_t size = static_cast<int64_t>(row_bytes_) * height_;
  // The size decides between memory and file, whatever was asked for. With a threshold of
  // 33554432, a 4000 x 3000 colour image (36,000,000 bytes) goes to a file and a 2000 x 1500 one
  // (9,000,000) to memory; an equal size keeps the present choice.
  if (location_ == ieFile && size < FileThreshold) location_ = ieMemory;
  else if (location_ == ieMemory && size > FileThreshold) location_ = ieFile;
  if (location_ == ieFile) {
    // Without a temporary file the image falls back to memory, even above the threshold. The next
    // test is therefore a fresh if, not an else.
    if (!file_store_->CreateStore("", size)) location_ = ieMemory;
  }
  if (location_ == ieMemory) {
    memory_.Reset(static_cast<size_t>(size));
  } else if (location_ == ieTBitmap) {
    if (!external_vcl_ || !vcl_) EnsureVcl();
    // Shrunk first, so the change of format does not have to carry a whole image of old pixels
    // along.
    vcl_->SetSize(1, 1);
    if (format_ == ie32f) {
      // The fields follow the 1 x 1 system bitmap, so no stale row address
      // survives the failure.
      palette_.reset();
      palette_count_ = 0;
      format_ = ieNoFormat;
      RebuildRowTable();
      SyncWithVcl();
      throw EIEException("ie32f pixel format not allowed when Location=ieTBitmap");
    }
    SetVclFormat(format_);
    // The system bitmap has no 16-bit gray, so the format itself changes to 8 bits here. Callers
    // must ask Format() again after allocating instead of relying on what they passed.
    if (format_ == ie16Gray) {
      format_ = ie8Gray;
      bpp_ = 8;
      row_bytes_ = RowBytesFor(width_, bpp_, RowAlign);
    }
    vcl_->SetSize(width_, height_);
    // Comes after the final SetSize, since earlier row addresses no longer hold.
    RebuildRowTable();
    PushPaletteToVcl();
  }
  AllMax = false;
}

// Attaches or, with null, detaches a gate, which the bitmap does not own. Detaching one that never
// started allocates the pending storage, so the bitmap is usable as an ordinary one.
void TIEBitmap::SetRowGate(TRowGate* gate) {
  if (gate_ && gate_->Active()) {
    // The rows went to the writer through the ring: nothing of them stays.
    gate_ = nullptr;
    FreeImage();
  }
  gate_ = gate;
  if (!gate_ && storage_pending_) AllocateStorage();
}

void TIEBitmap::BeginRows() {
  // Does nothing without a gate, when the ring already runs or when whole storage exists, so a
  // loader can call it in every case.
  if (!gate_ || gate_->Active() || !storage_pending_) return;
  // The ring is memory, whatever the whole image would have used; set
  // before the writer starts, which asks.
  const TIELocation whole = location_;
  storage_pending_ = false;
  location_ = ieMemory;
  if (gate_->Begin(*this, height_, row_bytes_)) return;
  // The gate declined: the former location is restored and the whole image allocated, so the
  // caller goes on writing rows as usual.
  location_ = whole;
  AllocateStorage();
}

// Like the next two reports to the gate, this does nothing without a running ring, so the same row
// loop serves gated and ordinary bitmaps.
void TIEBitmap::RowsStored(int32_t rows) {
  if (gate_ && gate_->Active()) gate_->Stored(rows);
}

void TIEBitmap::RowsReleased(int32_t rows) {
  if (gate_ && gate_->Active()) gate_->Released(rows);
}

// While the ring runs only this many rows exist together, so code that needs more of them at once
// cannot use it; otherwise the whole height is available.
int32_t TIEBitmap::RowsAtOnce() { return gate_ && gate_->Active() ? gate_->RingRows() : Height(); }

void TIEBitmap::RowsAbandoned() {
  if (gate_ && gate_->Active()) gate_->Abort(TRowGate::kWriterStopped);
}

// Copies rows between two bitmaps that must already agree in height and pixel format. Row lengths
// may differ through alignment, so the shorter one bounds each copy.
void TIEBitmap::CopyRows(TIEBitmap& source) {
  gray_known_ = false;
  TIEDataAccessSet sa = source.Access, da = Access;
  source.Access = AccessRead;
  Access = AccessWrite;
  int32_t h = height_;
  int32_t n = std::min(row_bytes_, source.RowBytes());
  // Two file stores are copied as one block instead of row by row, which needs equal row lengths
  // on both sides. Mapped rows are released first, so that no row is held during the copy.
  if (location_ == ieFile && source.location_ == ieFile) {
    source.ReleaseMappedRows();
    ReleaseMappedRows();
    source.file_store_->CopyFileTo(*file_store_, static_cast<int64_t>(row_bytes_) * h, 0);
  } else if (source.location_ == ieFile && location_ != ieFile) {
    for (int32_t r = 0; r < h; ++r) {
      const uint8_t* s = source.GetRow(r);
      std::memcpy(GetRow(r), s, static_cast<size_t>(n));
    }
  } else {
    // The target may be file-backed: fetch its row last.
    for (int32_t r = 0; r < h; ++r) {
      const uint8_t* s = source.GetRow(r);
      std::memcpy(GetRow(r), s, static_cast<size_t>(n));
    }
  }
  source.ReleaseMappedRows();
  ReleaseMappedRows();
  // Both Access sets are put back, as they were changed only for the copy.
  source.Access = sa;
  Access = da;
}

// Copies pixels, palette, alpha and settings, but keeps this bitmap's own kind of storage as far
// as its size allows. A source of another class, or the bitmap itself, is ignored.
void TIEBitmap::CopyFrom(TIEBaseBitmap& src) {
  auto* source = dynamic_cast<TIEBitmap*>(&src);
  if (!source || source == this) return;
  TIEPixelFormat sf = source->Format();
  if (location_ == ieTBitmap) {
    alpha_.reset();
    width_ = source->Width();
    height_ = source->Height();
    format_ = sf == ie16Gray || sf == ie32f ? ie8Gray : sf;
    RowAlign = source->RowAlign;
    EnsureVcl();
    vcl_->SetSize(1, 1);
    SetVclFormat(format_);
    vcl_->SetSize(width_, height_);
    bpp_ = BppOf(format_);
    row_bytes_ = RowBytesFor(width_, bpp_, RowAlign);
    RebuildRowTable();
    if (format_ == ie8Palette && !palette_) {
      palette_ = std::make_unique<TRGB[]>(256);
      palette_count_ = 256;
    } else if (format_ != ie8Palette) {
      palette_.reset();
      palette_count_ = 0;
    }
    if (sf == ie16Gray || sf == ie32f) {
      // The system bitmap holds 8 bits: keep the high byte or the scaled float.
      for (int32_t r = 0; r < height_; ++r) {
        const uint8_t* s = source->GetRow(r);
        uint8_t* d = row_table_[static_cast<size_t>(r)];
        for (int32_t x = 0; x < width_; ++x) {
          // 16-bit samples are stored low byte first, so the second byte is the high one: 4779
          // (0x12AB) becomes 18 (0x12).
          if (sf == ie16Gray) d[x] = s[x * 2 + 1];
          else {
            float v;
            std::memcpy(&v, s + x * 4, 4);
            // The float scale runs from 0 to 1 and is cut, not rounded: 0.5 gives 127, while 1.2
            // is clamped to 255 and a negative value to 0.
            d[x] = static_cast<uint8_t>(std::clamp(std::trunc(v * 255.0), 0.0, 255.0));
          }
        }
      }
      source->ReleaseMappedRows();
      AllMax = false;
    } else {
      CopyRows(*source);
      AllMax = source->AllMax;
    }
  } else {
    // Drops the old alpha too, so a source without alpha leaves none here.
    FreeImage();
    width_ = source->Width();
    height_ = source->Height();
    format_ = sf;
    RowAlign = source->RowAlign;
    Allocate();
    if (width_ > 0 && height_ > 0 && format_ != ieNoFormat) CopyRows(*source);
    AllMax = source->AllMax;
  }
  // GetAlpha creates the plane when it is missing. An alpha plane never receives one of its own,
  // which also ends the recursion.
  if (!is_alpha_plane_ && source->alpha_) {
    GetAlpha()->CopyFrom(*source->alpha_);
  }
  if (palette_ && source->palette_) {
    std::memcpy(palette_.get(), source->palette_.get(), static_cast<size_t>(palette_count_) * sizeof(TRGB));
  } else if (palette_ && source->location_ == ieTBitmap && source->vcl_) {
    for (int32_t i = 0; i < palette_count_; ++i) palette_[i] = source->PaletteEntry(i);
  }
  PushPaletteToVcl();
  BilevelMethod = source->BilevelMethod;
}

// Copies the image without the source's alpha, which the source still has afterwards. This bitmap
// keeps its BilevelMethod and its role as an alpha plane. In a system bitmap it also keeps its own
// alpha, at that alpha's old size; elsewhere the alpha is dropped.
void TIEBitmap::CopyImageFrom(TIEBitmap& source) {
  bool keep = is_alpha_plane_;
  std::unique_ptr<TIEBitmap> alpha;
  if (location_ == ieTBitmap) alpha = std::move(alpha_);
  uint8_t bm = BilevelMethod;
  auto* src_alpha = source.alpha_.release();
  CopyFrom(source);
  source.alpha_.reset(src_alpha);
  alpha_.reset();
  if (location_ == ieTBitmap) alpha_ = std::move(alpha);
  is_alpha_plane_ = keep;
  BilevelMethod = bm;
  AllMax = false;
}

// Hands the storage over without copying a pixel. This bitmap is left empty but keeps its location
// and row alignment, so it can be allocated again.
void TIEBitmap::TransferTo(TIEBitmap& dest) {
  if (&dest == this) return;
  dest.FreeImage();
  dest.width_ = width_;
  dest.height_ = height_;
  dest.bpp_ = bpp_;
  dest.mapped_row_ = mapped_row_;
  dest.row_bytes_ = row_bytes_;
  dest.format_ = format_;
  dest.palette_ = std::move(palette_);
  dest.palette_count_ = palette_count_;
  dest.alpha_ = std::move(alpha_);
  dest.is_alpha_plane_ = is_alpha_plane_;
  dest.memory_ = std::move(memory_);
  dest.external_memory_ = external_memory_;
  dest.vcl_ = vcl_;
  dest.location_ = location_;
  dest.AllMax = AllMax;
  dest.external_vcl_ = external_vcl_;
  dest.row_table_ = std::move(row_table_);
  dest.BilevelMethod = BilevelMethod;
  dest.RowAlign = RowAlign;
  // The mapped row handed over above belongs to this store, so the two must move together. A new
  // empty store takes its place, because the other methods use file_store_ without testing it.
  dest.file_store_ = std::move(file_store_);
  file_store_ = std::make_unique<TIEFileBuffer>();
  mapped_row_ = nullptr;
  width_ = height_ = bpp_ = row_bytes_ = 0;
  format_ = ieNoFormat;
  palette_count_ = 0;
  is_alpha_plane_ = false;
  external_memory_ = nullptr;
  vcl_ = nullptr;
  row_table_.clear();
  AllMax = false;
  external_vcl_ = false;
  gray_known_ = false;
}

// Parks the content in a temporary bitmap, allocates anew and copies back, so both copies exist
// for a while. AllocateStorage may still choose between memory and file by size, so the final
// location can differ from the one asked for.
void TIEBitmap::SetLocation(TIELocation newLocation) {
  if (newLocation == location_) return;
  TIEBitmap tmp;
  TransferTo(tmp);
  location_ = newLocation;
  TIEPixelFormat tf = tmp.format_;
  // The system bitmap holds 8 bits at most: 16-bit and float gray become 8-bit.
  AllocImage(tmp.width_, tmp.height_, tf == ie32f && newLocation == ieTBitmap ? ie8Gray : tf);
  if (width_ > 0 && height_ > 0 && format_ != ieNoFormat) {
    // The formats differ only when 16-bit or float gray has moved into a system bitmap; the loop
    // below then reduces each sample to 8 bits.
    if (format_ == tf) {
      CopyRows(tmp);
    } else {
      for (int32_t r = 0; r < height_; ++r) {
        const uint8_t* s = tmp.GetRow(r);
        uint8_t* d = GetRow(r);
        for (int32_t x = 0; x < width_; ++x) {
          if (tf == ie16Gray) d[x] = s[x * 2 + 1];
          else {
            float v;
            std::memcpy(&v, s + x * 4, 4);
            d[x] = static_cast<uint8_t>(std::clamp(std::trunc(v * 255.0), 0.0, 255.0));
          }
        }
      }
    }
  }
  if (palette_ && tmp.palette_)
    std::memcpy(palette_.get(), tmp.palette_.get(), static_cast<size_t>(std::min(palette_count_, tmp.palette_count_)) * sizeof(TRGB));
  PushPaletteToVcl();
  is_alpha_plane_ = tmp.is_alpha_plane_;
  alpha_ = std::move(tmp.alpha_);
}

// On false the colour passed in is left untouched, which tells a missing entry from a black one.
bool TIEBitmap::GetPaletteEntry(int32_t index, TRGB& color) const {
  if (index < 0 || index >= palette_count_ || !palette_) return false;
  color = palette_[index];
  return true;
}

TRGB TIEBitmap::PaletteEntry(int32_t index) const {
  // Outside 0 to 255 the answer is black, not an error.
  if (index < 0 || index > 255) return TRGB{0, 0, 0};
  if (palette_ && index < palette_count_) return palette_[index];
  // An 8-bit system bitmap without a palette block (allocated as gray) reads
  // through the system bitmap's own palette, a gray ramp.
  if (vcl_ && location_ == ieTBitmap) {
    auto& p = vcl_->Palette();
    if (static_cast<size_t>(index) < p.size()) return TRGB{p[index].blue, p[index].green, p[index].red};
  }
  return TRGB{0, 0, 0};
}

void TIEBitmap::SetPaletteEntry(int32_t index, const TRGB& color) {
  if (index < 0 || index >= palette_count_ || !palette_) return;
  palette_[index] = color;
  // The system bitmap holds a palette of its own, so both are changed together; otherwise drawing
  // and PaletteEntry would disagree.
  if (location_ == ieTBitmap && vcl_) {
    auto& p = vcl_->Palette();
    if (static_cast<size_t>(index) < p.size()) p[static_cast<size_t>(index)] = {color.r, color.g, color.b, 0};
  }
}

// Asking is enough to create the plane, opaque and at the present size, so a caller that only
// reads also pays for its storage.
TIEBitmap* TIEBitmap::GetAlpha() {
  if (is_alpha_plane_) return nullptr;
  if (!alpha_) alpha_ = CreateAsAlpha(Width(), Height(), location_);
  return alpha_.get();
}

void TIEBitmap::DropAlpha() {
  if (!is_alpha_plane_) alpha_.reset();
}

// An alpha plane answers from its own pixels. Another bitmap without alpha gets a whole plane made
// on the first call and then answers 255. Neither coordinate is checked.
uint8_t TIEBitmap::AlphaAt(int32_t x, int32_t y) {
  if (is_alpha_plane_) return GetRow(y)[x];
  return GetAlpha()->GetRow(y)[x];
}

TRGB TIEBitmap::PixelAsRgb(int32_t x, int32_t y) {
  TIEPixelFormat f = Format();
  const uint8_t* row = f == ieNoFormat ? nullptr : GetRow(y);
  switch (f) {
    case ie1Bit: return GetBit(row, x) ? TRGB{255, 255, 255} : TRGB{0, 0, 0};
    case ie8Palette: return PaletteEntry(row[x]);
    case ie8Gray: return TRGB{row[x], row[x], row[x]};
    case ie16Gray: return TRGB{row[x * 2 + 1], row[x * 2 + 1], row[x * 2 + 1]};
    case ie24Rgb: return TRGB{row[x * 3], row[x * 3 + 1], row[x * 3 + 2]};
    case ie32f: {
      float v;
      std::memcpy(&v, row + x * 4, 4);
      auto g = static_cast<uint8_t>(std::clamp(std::trunc(static_cast<double>(v) * 255.0), 0.0, 255.0));
      return TRGB{g, g, g};
    }
    default: return TRGB{0, 0, 0};
  }
}

// Sets every pixel to one value and reports whether that is the format's maximum, which is also
// kept in AllMax. An empty image returns false and changes nothing.
bool TIEBitmap::FillAll(double value) {
  TIEPixelFormat f = Format();
  int32_t w = Width(), h = Height();
  if (f == ieNoFormat || w <= 0 || h <= 0) return false;
  auto v = static_cast<int64_t>(std::trunc(value));
  TIEDataAccessSet a = Access;
  Access = AccessWrite;
  bool result = false;
  switch (f) {
    case ie1Bit:
    case ie8Palette:
    case ie8Gray: {
      // For 1 bit any positive value means white, so 1 becomes 255 and sets all eight pixels of a
      // byte.
      uint8_t b = f == ie1Bit ? (v > 0 ? 255 : static_cast<uint8_t>(v)) : static_cast<uint8_t>(v);
      // Whole rows are written, padding included; RecheckAllMax looks at those bytes too.
      for (int32_t r = 0; r < h; ++r) std::memset(GetRow(r), b, static_cast<size_t>(row_bytes_));
      result = f == ie1Bit ? b != 0 : b == 255;
      break;
    }
    case ie16Gray: {
      auto s = static_cast<uint16_t>(v);
      for (int32_t r = 0; r < h; ++r) {
        uint8_t* d = GetRow(r);
        for (int32_t x = 0; x < w; ++x) {
          d[x * 2] = static_cast<uint8_t>(s & 0xFF);
          d[x * 2 + 1] = static_cast<uint8_t>(s >> 8);
        }
      }
      result = s == 65535;
      break;
    }
    case ie24Rgb: {
      // For colour images the value is a host colour number, not a brightness.
      TRGB c = HostColorToTriple(static_cast<int32_t>(v));
      for (int32_t r = 0; r < h; ++r) {
        uint8_t* d = GetRow(r);
        for (int32_t x = 0; x < w; ++x) std::memcpy(d + x * 3, &c, 3);
      }
      result = c.r == 255 && c.g == 255 && c.b == 255;
      break;
    }
    case ie32f: {
      // Uses the untruncated value: 0.5 would already be 0 in v. White is 1.0 here.
      auto fv = static_cast<float>(value);
      for (int32_t r = 0; r < h; ++r) {
        uint8_t* d = GetRow(r);
        for (int32_t x = 0; x < w; ++x) std::memcpy(d + x * 4, &fv, 4);
      }
      result = value == 1.0;
      break;
    }
    default:
      break;
  }
  ReleaseMappedRows();
  Access = a;
  AllMax = result;
  return result;
}

bool TIEBitmap::IsGray() {
  TIEPixelFormat f = Format();
  if (f == ie8Palette) {
    // All entries count, including those no pixel uses, so one coloured spare entry makes the
    // answer false.
    for (int32_t i = 0; i < palette_count_; ++i) {
      TRGB c = palette_[i];
      if (c.r != c.g || c.g != c.b) return false;
    }
    return true;
  }
  if (f == ie24Rgb) {
    // Only a positive result is remembered. False can mean coloured or not yet checked, so a
    // coloured image is scanned again, up to its first coloured row.
    if (gray_known_) return true;
    TIEDataAccessSet a = Access;
    // Read access also keeps GetRow from clearing the remembered result during the scan.
    Access = AccessRead;
    bool gray = true;
    const size_t bytes = static_cast<size_t>(width_) * 3;
    for (int32_t r = 0; r < height_ && gray; ++r) {
      const uint8_t* s = GetRow(r);
      // Branch-free within a row: a photo of equal components is read to
      // the end anyway.
      uint32_t diff = 0;
      // XOR is 0 only for equal bytes: 10, 10, 10 adds nothing, while 10, 10, 12 leaves 6 in diff.
      for (size_t j = 0; j < bytes; j += 3) diff |= static_cast<uint32_t>((s[j] ^ s[j + 1]) | (s[j + 1] ^ s[j + 2]));
      gray = diff == 0;
    }
    ReleaseMappedRows();
    Access = a;
    gray_known_ = gray;
    return gray;
  }
  return true;
}

// Works AllMax out afresh from the stored bytes, for use after pixels were changed through GetRow,
// which does not update it. Padding is compared as well, and the scan ends at the first byte other
// than 255.
bool TIEBitmap::RecheckAllMax() {
  int32_t h = Height();
  TIEDataAccessSet a = Access;
  Access = AccessRead;
  bool all = true;
  for (int32_t r = 0; r < h && all; ++r) {
    const uint8_t* s = GetRow(r);
    for (int32_t i = 0; i < row_bytes_; ++i)
      if (s[i] != 255) { all = false; break; }
  }
  ReleaseMappedRows();
  Access = a;
  AllMax = all;
  return all;
}

}  // namespace k4i
