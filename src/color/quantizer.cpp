// TIEQuantizer: picks the palette builder for an image and maps its colours.
// Gray images get an arithmetic ramp, images with few colours keep exactly
// theirs in order of first appearance, others are split into boxes (below
// 128 colours) or learnt by the NeuQuant network.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "color/box_quantizer.h"
#include "color/color_internal.h"
#include "color/neuquant.h"
#include "color/palette.h"
#include "color/quantizer.h"
#include "platform/limits.h"
#include "platform/worker_pool.h"

namespace k4i {

namespace {
inline uint32_t Pack(const uint8_t* bgr) {
  return static_cast<uint32_t>(bgr[0]) | (static_cast<uint32_t>(bgr[1]) << 8) | (static_cast<uint32_t>(bgr[2]) << 16);
}

// Each bit b of a byte moved to bit 3b.
struct TSpread {
  uint32_t v[256];
  constexpr TSpread() : v() {
    for (uint32_t i = 0; i < 256; ++i)
      for (uint32_t b = 0; b < 8; ++b) v[i] |= ((i >> b) & 1u) << (3 * b);
  }
  constexpr uint32_t operator[](uint8_t i) const { return v[i]; }
};
constexpr TSpread kSpread{};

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
  // The gray ramp's index of each level, when the gray rule answers.
  bool gray_rule = false;
  int32_t gray_table[256] = {};
  bool palette_source = false;
  std::vector<TRGB> source_palette;
  uint32_t last_key = 0xFFFFFFFFu;
  int32_t last_index = 0;
  // Direct-mapped memo of network lookups keyed by the whole colour, so the
  // answers are those of the search itself.
  static constexpr int kCacheBits = 18;
  std::vector<uint32_t> cache_keys;
  std::vector<uint16_t> cache_values;
  // Every colour of the source with its network answer plus one (0: not
  // looked up), filled by worker threads on the first row mapped.
  struct TFree {
    void operator()(uint16_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint16_t[], TFree> answers;
  // Answers are stored in Morton order (bits of blue, green and red
  // interleaved), so the near colours of neighbouring pixels share cache lines.
  static uint32_t Slot(const uint8_t* bgr) { return kSpread[bgr[0]] | kSpread[bgr[1]] << 1 | kSpread[bgr[2]] << 2; }
  bool answers_tried = false;
  TIEBitmap* source = nullptr;
  void FillAnswers();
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

TIEQuantizer::TIEQuantizer(TIEBitmap& source, TRGB* palette, int32_t n, int32_t quality, bool keepGrayLevels)
    : impl_(std::make_unique<Impl>()) {
  Impl& q = *impl_;
  q.ColorCount = n;
  is_gray_ = source.IsGray();
  if (is_gray_) {
    q.gray_rule = true;
    for (int32_t v = 0; v < 256; ++v) q.gray_table[v] = static_cast<int32_t>(static_cast<int64_t>(v) * n / 256);
  }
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
      q.source = &source;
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
    // A gray image of at most n levels keeps its own levels (16 levels of
    // 17 apart would otherwise land on a ramp of 16 apart); other levels go
    // to the nearest kept one.
    bool present[256] = {};
    int32_t levels = 0;
    const int32_t w = source.Width(), h = source.Height();
    if (!keepGrayLevels || (f != ie24Rgb && f != ie8Gray) || n < 1) return;
    for (int32_t y = 0; y < h && levels <= n; ++y) {
      const uint8_t* row = source.GetRow(y);
      for (int32_t x = 0; x < w; ++x) {
        const uint8_t v = f == ie8Gray ? row[x] : row[3 * x + 2];
        if (!present[v]) present[v] = true, ++levels;
      }
    }
    if (levels > n) return;
    int32_t d = 0;
    int32_t index[256];
    for (int32_t v = 0; v < 256; ++v)
      if (present[v]) {
        index[v] = d;
        const auto u = static_cast<uint8_t>(v);
        palette[d++] = TRGB{u, u, u};
      }
    for (int32_t v = 0; v < 256; ++v) {
      int32_t best = -1;
      for (int32_t k = 0; k < 256 && best < 0; ++k)
        if (v - k >= 0 && present[v - k]) best = index[v - k];
        else if (v + k < 256 && present[v + k]) best = index[v + k];
      q.gray_table[v] = std::max(best, 0);
    }
  }
}

TIEQuantizer::~TIEQuantizer() = default;

void TIEQuantizer::Impl::FillAnswers() {
  answers_tried = true;
  // Only worth it for large images whose rows can be read from several
  // threads at once (a file-backed image maps one row at a time).
  constexpr int64_t kMinPixels = int64_t{1} << 20;
  const int32_t threads = WorkerThreads();
  if (!neuquant || !source || threads < 2 || ColorCount > 65535 || source->Location() == ieFile ||
      source->Format() != ie24Rgb || static_cast<int64_t>(source->Width()) * source->Height() < kMinPixels)
    return;
  answers.reset(static_cast<uint16_t*>(std::calloc(size_t{1} << 24, sizeof(uint16_t))));
  if (!answers) return;
  const int32_t w = source->Width(), h = source->Height();
  std::vector<const uint8_t*> rows(static_cast<size_t>(h));
  {
    TAccessScope access(*source, AccessRead);
    for (int32_t y = 0; y < h; ++y) rows[static_cast<size_t>(y)] = source->GetRow(y);
  }
  std::atomic<int32_t> next{0};
  uint16_t* table = answers.get();
  const TNeuQuant& net = *neuquant;
  auto work = [&] {
    constexpr int32_t kBand = 16;
    for (int32_t y0; (y0 = next.fetch_add(kBand, std::memory_order_relaxed)) < h;)
      for (int32_t y = y0; y < std::min(y0 + kBand, h); ++y) {
        const uint8_t* p = rows[static_cast<size_t>(y)];
        for (int32_t x = 0; x < w; ++x, p += 3) {
          std::atomic_ref<uint16_t> slot(table[Slot(p)]);
          // Two threads may look up one colour; both store the same answer.
          if (slot.load(std::memory_order_relaxed) == 0)
            slot.store(static_cast<uint16_t>(net.Map(p[0], p[1], p[2]) + 1), std::memory_order_relaxed);
        }
      }
  };
  // Helpers the pool can spare; the calling thread takes what is left.
  TWorkerGroup helpers(threads - 1, [&](int32_t) { work(); });
  work();
  helpers.Wait();
}

namespace {
int32_t SourcePaletteIndex(const TIEQuantizer::Impl& q, const TRGB& color) {
  for (size_t i = 0; i < q.source_palette.size(); ++i)
    if (q.source_palette[i] == color) return static_cast<int32_t>(i);
  return static_cast<int32_t>(q.source_palette.size());
}
}  // namespace

int32_t TIEQuantizer::MapColor(const TRGB& color) {
  Impl& q = *impl_;
  if (q.gray_rule) return q.gray_table[color.r];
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

void TIEQuantizer::MapRow(const uint8_t* bgr, int32_t width, int32_t* indices) {
  Impl& q = *impl_;
  if (q.neuquant && !q.answers_tried) q.FillAnswers();
  if (q.answers) {
    for (int32_t x = 0; x < width; ++x, bgr += 3) {
      const uint32_t key = Impl::Slot(bgr);
      uint16_t a = q.answers[key];
      if (a == 0) {
        // A colour the source does not hold.
        a = static_cast<uint16_t>(q.neuquant->Map(bgr[0], bgr[1], bgr[2]) + 1);
        q.answers[key] = a;
      }
      indices[x] = a - 1;
    }
  } else if (q.gray_rule) {
    for (int32_t x = 0; x < width; ++x) indices[x] = q.gray_table[bgr[3 * x + 2]];
  } else if (q.box) {
    for (int32_t x = 0; x < width; ++x) indices[x] = q.box->Map(bgr[3 * x], bgr[3 * x + 1], bgr[3 * x + 2]);
  } else {
    for (int32_t x = 0; x < width; ++x) indices[x] = MapColor(TRGB{bgr[3 * x], bgr[3 * x + 1], bgr[3 * x + 2]});
  }
}

}  // namespace k4i
