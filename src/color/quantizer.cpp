// TIEQuantizer: picks the palette builder for an image and maps its colours.
// Gray images get an arithmetic ramp, images with few colours keep exactly
// theirs in order of first appearance, others are split into boxes (below
// 128 colours) or learnt by the NeuQuant network.
#include <algorithm>
#include <cmath>

#include "color/box_quantizer.h"
#include "color/color_internal.h"
#include "color/neuquant.h"
#include "color/palette.h"
#include "color/quantizer.h"

namespace k4i {

namespace {
inline uint32_t Pack(const uint8_t* bgr) {
  return static_cast<uint32_t>(bgr[0]) | (static_cast<uint32_t>(bgr[1]) << 8) | (static_cast<uint32_t>(bgr[2]) << 16);
}

// Open-addressing map from a 24-bit colour to its first-appearance index.
class TColorIndex {
 public:
  explicit TColorIndex(int32_t limit) {
    size_t cap = 16;
    while (cap < static_cast<size_t>(limit) * 2 + 2) cap <<= 1;
    keys_.assign(cap, kEmpty);
    values_.assign(cap, 0);
    mask_ = cap - 1;
  }
  int32_t Find(uint32_t key) const {
    for (size_t h = Hash(key);; h = (h + 1) & mask_) {
      if (keys_[h] == key) return values_[h];
      if (keys_[h] == kEmpty) return -1;
    }
  }
  // The index of key, inserting it as the next one when new.
  int32_t Insert(uint32_t key, int32_t next, bool& added) {
    for (size_t h = Hash(key);; h = (h + 1) & mask_) {
      if (keys_[h] == key) {
        added = false;
        return values_[h];
      }
      if (keys_[h] == kEmpty) {
        keys_[h] = key;
        values_[h] = next;
        added = true;
        return next;
      }
    }
  }

 private:
  static constexpr uint32_t kEmpty = 0xFFFFFFFFu;
  size_t Hash(uint32_t key) const { return static_cast<size_t>((key * 0x9E3779B1u) >> 8) & mask_; }
  std::vector<uint32_t> keys_;
  std::vector<int32_t> values_;
  size_t mask_ = 0;
};
}  // namespace

struct TIEQuantizer::Impl {
  int32_t Method = 0;  // 0 NeuQuant, 1 box splitting
  std::unique_ptr<TNeuQuant> neuquant;
  std::unique_ptr<TBoxQuantizer> box;
  std::unique_ptr<TColorIndex> exact;
  int32_t ColorCount = 0;
  bool palette_source = false;
  std::vector<TRGB> source_palette;
  uint32_t last_key = 0xFFFFFFFFu;
  int32_t last_index = 0;
  // Direct-mapped memo of network lookups keyed by the whole colour, so the
  // answers are those of the search itself.
  static constexpr int kCacheBits = 18;
  std::vector<uint32_t> cache_keys;
  std::vector<uint16_t> cache_values;
  int32_t NeuQuantLookup(uint32_t key, const TRGB& c) {
    size_t slot = (key * 0x9E3779B1u) >> (32 - kCacheBits);
    if (cache_keys[slot] == key) return cache_values[slot];
    int32_t i = neuquant->Map(c.b, c.g, c.r);
    cache_keys[slot] = key;
    cache_values[slot] = static_cast<uint16_t>(i);
    return i;
  }
};

namespace {
// Collects the distinct colours of an ie24Rgb image in order of first
// appearance; null when there are more than n.
std::unique_ptr<TColorIndex> ExactColors(TIEBitmap& source, int32_t n, std::vector<TRGB>& found) {
  if (n < 1) return nullptr;
  auto index = std::make_unique<TColorIndex>(n);
  int32_t w = source.Width(), h = source.Height();
  TAccessScope access(source, AccessRead);
  uint32_t last = 0xFFFFFFFFu;
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* p = source.GetRow(y);
    for (int32_t x = 0; x < w; ++x, p += 3) {
      uint32_t key = Pack(p);
      if (key == last) continue;
      last = key;
      if (index->Find(key) >= 0) continue;
      if (static_cast<int32_t>(found.size()) == n) return nullptr;
      bool added;
      index->Insert(key, static_cast<int32_t>(found.size()), added);
      found.push_back(TRGB{p[0], p[1], p[2]});
    }
  }
  return index;
}
}  // namespace

TIEQuantizer::TIEQuantizer(TIEBitmap& source, TRGB* palette, int32_t n, int32_t quality)
    : impl_(std::make_unique<Impl>()) {
  Impl& q = *impl_;
  q.ColorCount = n;
  is_gray_ = source.IsGray();
  TIEPixelFormat f = source.Format();
  if (!palette) n = 0;
  if (!is_gray_ && f == ie24Rgb) {
    std::vector<TRGB> found;
    q.exact = ExactColors(source, n, found);
    if (q.exact) {
      std::copy(found.begin(), found.end(), palette);
      return;
    }
    if (n < 1) return;
    if (n < 128) {
      q.Method = 1;
      q.box = std::make_unique<TBoxQuantizer>(source, palette, n);
    } else {
      q.Method = 0;
      q.neuquant = std::make_unique<TNeuQuant>(source, palette, n, quality);
      if (n <= 65536) {
        q.cache_keys.assign(size_t{1} << Impl::kCacheBits, 0xFFFFFFFFu);
        q.cache_values.assign(size_t{1} << Impl::kCacheBits, 0);
      }
    }
    return;
  }
  if (f == ie8Palette) {
    int32_t count = source.PaletteCount();
    if (count <= 0 && source.Location() == ieTBitmap) count = 256;
    count = std::min(count, 256);
    q.palette_source = true;
    q.source_palette.resize(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) q.source_palette[static_cast<size_t>(i)] = source.PaletteEntry(i);
    TRGB last{0, 0, 0};
    for (int32_t i = 0; i < n; ++i) {
      if (i < count) last = q.source_palette[static_cast<size_t>(i)];
      palette[i] = last;
    }
    return;
  }
  if (is_gray_) {
    double step = 256.0 / n;
    for (int32_t d = 0; d < n; ++d) {
      auto v = static_cast<uint8_t>(std::trunc(step * d));
      palette[d] = TRGB{v, v, v};
    }
  }
}

TIEQuantizer::~TIEQuantizer() = default;

namespace {
int32_t SourcePaletteIndex(const TIEQuantizer::Impl& q, const TRGB& color) {
  for (size_t i = 0; i < q.source_palette.size(); ++i)
    if (q.source_palette[i] == color) return static_cast<int32_t>(i);
  return static_cast<int32_t>(q.source_palette.size());
}
}  // namespace

int32_t TIEQuantizer::MapColor(const TRGB& color) {
  Impl& q = *impl_;
  if (is_gray_ && !q.exact) return static_cast<int32_t>(static_cast<int64_t>(color.r) * q.ColorCount / 256);
  if (q.box) return q.box->Map(color.b, color.g, color.r);
  uint32_t key = Pack(&color.b);
  if (key == q.last_key) return q.last_index;
  if (q.exact) {
    q.last_index = q.exact->Find(key);
  } else if (q.neuquant) {
    q.last_index = q.cache_keys.empty() ? q.neuquant->Map(color.b, color.g, color.r) : q.NeuQuantLookup(key, color);
  } else {
    if (!q.palette_source) return 0;
    return SourcePaletteIndex(q, color);
  }
  q.last_key = key;
  return q.last_index;
}

}  // namespace k4i
