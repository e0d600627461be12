#include "entry/convert_core.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <new>
#include <sstream>

#include "codecs/exif/exif_block.h"
#include "codecs/exif/exif_markers.h"
#include "entry/convert_params.h"
#include "io/formats.h"
#include "entry/image_container.h"
#include "image/bitmap_orientation.h"
#include "image/row_gate.h"
#include "io/detection.h"
#include "io/io_component.h"
#include "io/url_loader.h"
#include "platform/last_error.h"
#include "platform/source_stream.h"
#include "platform/worker_pool.h"

namespace k4i {
namespace {

// Maps each step's own percentage onto its span of one rising scale (with
// one page: the load the first half, the save the second) and carries a
// cancel back as Aborting, which every codec checks at its next report and
// every frame checks before it puts a destination in place.
struct TProgressBridge {
  Kelvra4ImageProgressFn callback = nullptr;
  void* user = nullptr;
  int32_t lo = 0, hi = 50;
  int32_t last = -1;
  bool cancelled = false;

  // A writer that runs beside the reader: its percentage, averaged in.
  const std::atomic<int32_t>* partner = nullptr;

  void Attach(DOdereVaRO& io) {
    if (!callback) return;
    io.OnProgress = [this, &io](void*, int32_t per) {
      per = std::clamp(per, 0, 100);
      if (partner) per = (per + partner->load(std::memory_order_relaxed)) / 2;
      Report(lo + per * (hi - lo) / 100);
      if (cancelled) io.Aborting = true;
    };
  }
  void Span(int32_t from, int32_t to) {
    lo = from;
    hi = to;
    Report(from);
  }
  void Report(int32_t percent) {
    if (!callback || cancelled || percent <= last) return;
    last = percent;
    if (callback(percent, user) != 0) cancelled = true;
  }
};

bool Cancelled(const TProgressBridge& bridge) {
  if (!bridge.cancelled) return false;
  ReplaceLastErrorText("the conversion was cancelled");
  return true;
}

bool HoldsImage(DOdereVaRO& io) {
  TIEBitmap* bmp = io.IEBitmap();
  return !io.Aborting && bmp && bmp->Width() > 0 && bmp->Height() > 0 && bmp->Format() != ieNoFormat;
}

int32_t PagesOf(const TIOParamsVals& p) {
  switch (p.FileType) {
    case file_type::Tiff: return std::max(1, p.TiffImageCount);
    case file_type::Gif: return std::max(1, p.GifImageCount);
    case file_type::Ico:
    case file_type::Cur: return std::max(1, p.IcoImageCount);
    case file_type::AviFrame: return std::max(1, p.AviFrameCount);
    default: return 1;
  }
}

// The ICC profile's colour space (bytes 16-19 of its header).
bool ProfileIsCmyk(const std::vector<uint8_t>& icc) { return icc.size() >= 20 && std::memcmp(&icc[16], "CMYK", 4) == 0; }

bool IsIccMarker(const TIEMarkerList& m, int32_t i) {
  return m.MarkerType(i) == 0xE2 && m.MarkerLength(i) >= 14 && std::memcmp(m.MarkerData(i), "ICC_PROFILE", 12) == 0;
}

// Keeps what the policy keeps, in the fields and in the JPEG markers read.
void ApplyMetadataPolicy(TIOParamsVals& p, int32_t policy, bool cmykKept) {
  TIEMarkerList& m = p.JpegMarkers;
  // Pixels turned to RGB: a CMYK profile no longer describes them.
  const bool dropProfile = policy == K4I_METADATA_STRIP || (ProfileIsCmyk(p.IccProfile) && !cmykKept);
  if (dropProfile) {
    p.IccProfile.clear();
    for (int32_t i = m.Count() - 1; i >= 0; --i)
      if (IsIccMarker(m, i)) m.DeleteMarker(i);
  }
  if (policy == K4I_METADATA_KEEP) return;
  for (int32_t i = m.Count() - 1; i >= 0; --i)
    if (!IsIccMarker(m, i) && m.MarkerType(i) != 0xEE) m.DeleteMarker(i);  // APP14 describes the colour transform
  p.ResetExif();
  p.IptcInfo.ClearRecords();
  p.ImagingAnnot.Clear();
  p.XmpPacket.clear();
  p.GifComments.clear();
  p.PxmComments.clear();
  p.TiffDocumentName.clear();
  p.TiffImageDescription.clear();
  p.TiffPageName.clear();
  p.TgaImageId.clear();
  p.TgaAuthor.clear();
  p.TgaJobName.clear();
}

// A block the reader could not make sense of (it recorded a warning) is
// not passed on as it stood: ICC chunks that gave no profile, an EXIF
// marker that gave no fields.
void DropDamagedMarkers(TIOParamsVals& p) {
  TIEMarkerList& m = p.JpegMarkers;
  for (int32_t i = m.Count() - 1; i >= 0; --i) {
    const bool exif = m.MarkerType(i) == 0xE1 && m.MarkerLength(i) >= 6 && std::memcmp(m.MarkerData(i), "Exif", 4) == 0;
    if ((IsIccMarker(m, i) && p.IccProfile.empty()) || (exif && !p.ExifHasData)) m.DeleteMarker(i);
  }
}

// The destinations whose writers store an ICC profile.
bool HoldsProfile(const std::string& ext) {
  static const char* const kHolding[] = {".jpg", ".jpeg", ".jpe", ".jif", ".png", ".tif", ".tiff",
                                         ".fax", ".g3n",  ".g3f", ".jp2", ".pdf"};
  return std::any_of(std::begin(kHolding), std::end(kHolding), [&](const char* e) { return ext == e; });
}

int32_t ExifMarkerOf(const TIEMarkerList& m) {
  for (int32_t i = 0; i < m.Count(); ++i)
    if (m.MarkerType(i) == 0xE1 && m.MarkerLength(i) >= 14 && std::memcmp(m.MarkerData(i), "Exif\0\0", 6) == 0)
      return i;
  return -1;
}

// An EXIF block read outside JPEG markers (a PNG eXIf chunk) gives the
// fields every writer uses, and a marker for a JPEG destination; a damaged
// block is dropped.
void ExifFromBlockRead(TIOParamsVals& p) {
  if (p.ExifBlock.empty() || p.ExifHasData) return;
  if (!ExifFromBlock(p.ExifBlock.data(), int32_t(p.ExifBlock.size()), p) || p.ExifBlock.size() > 65533) {
    if (!p.ExifHasData) {
      p.ExifBlock.clear();
      AddWarningText("the EXIF block is damaged or truncated: it is dropped");
    }
    return;
  }
  if (ExifMarkerOf(p.JpegMarkers) < 0)
    p.JpegMarkers.AddMarker(0xE1, p.ExifBlock.data(), int32_t(p.ExifBlock.size()));
}

// The block a PNG destination stores: the marker read (maker notes and all)
// or one made from the fields.
void ExifBlockForWrite(TIOParamsVals& p) {
  if (const int32_t i = ExifMarkerOf(p.JpegMarkers); i >= 0)
    p.ExifBlock.assign(p.JpegMarkers.MarkerData(i), p.JpegMarkers.MarkerData(i) + p.JpegMarkers.MarkerLength(i));
  else if (p.ExifHasData)
    p.ExifBlock = ExifToBlock(p);
  else
    p.ExifBlock.clear();
}

// Any PngFilter other than 0, 1 and 2 leaves each row's filter to the
// writer's adaptive choice.
constexpr uint8_t kPngAdaptiveFilter = 5;

// Turns the pixels as the orientation says and records orientation 1, in
// the fields and in an EXIF block read from JPEG markers. True when the
// pixels were turned or flipped.
bool AutoOrient(DOdereVaRO& io) {
  TIOParamsVals& p = io.Params();
  const int32_t o = p.ExifOrientation();
  if (o >= 2 && o <= 8 && io.IEBitmap()) {
    ApplyOrientation(*io.IEBitmap(), o);
    if (o >= 5) std::swap(p.Width, p.Height);
  }
  if (o >= 2 && o <= 8) {
    p.SetExifOrientation(1);
    ResetExifMarkerOrientation(p.JpegMarkers);
    return true;
  }
  return false;
}

// The destinations whose pages carry fax and JPEG data as it stands.
bool CarriesCodedData(const std::string& ext) { return ext == ".pdf" || ext == ".ps" || ext == ".eps"; }

// Whether the settings turn the pixels of a page read as coded data: a
// depth other than the data's own, the gray option, an orientation turn.
bool PixelsChange(const TIOParamsVals& p, const TConvertOptions& opt, const TConvertRecord* rec) {
  if (opt.AutoOrient && p.ExifOrientation() >= 2 && p.ExifOrientation() <= 8) return true;
  if (!rec) return false;
  const int32_t d = rec->ColorDepth;
  if (d != 1 && d != 4 && d != 8 && d != 24 && d != 32 && d != -4 && d != -8) return false;
  if (p.CodedImage.kind == TCodedKind::Fax) return d != 1;
  return !(d == 24 && p.CodedImage.components == 3);
}

struct TPageLoader {
  DOdereVaRO& io;
  std::string src;
  TStream* stream = nullptr;  // bytes in memory in place of the file
  int32_t code = 0;           // their format; 0: as their content says
  bool avi = false;

  void Load(int32_t page) {
    TIOParamsVals& p = io.Params();
    if (avi) {
      io.LoadAviFrame(page);
      return;
    }
    p.TiffImageIndex = p.GifImageIndex = p.IcoImageIndex = p.CurImageIndex = page;
    if (!stream) {
      io.LoadFile(src);
      return;
    }
    stream->SetPosition(0);
    if (code) io.LoadStreamAs(*stream, code);
    else io.LoadStream(*stream);
  }
};

// The rows of an image handed from the reader to the writer on a second
// thread as they are stored, through a ring of rows in place of the whole
// bitmap (image/row_gate.h). Taken only where both sides go through the
// rows once, top down, and nothing between them needs the whole image.
// 15 MiB: a 64 MP JPEG -> PNG peaks near 45 MiB. A TIFF writer codes
// batches of strips (twice the threads, 512 KiB each) on the workers while
// it takes no rows: its ring holds two batches of 15 threads, so that the
// reader goes on meanwhile.
constexpr int64_t kRingBytes = int64_t{15} << 20;
constexpr int64_t kTiffRingBytes = int64_t{32} << 20;
constexpr int32_t kMinRingRows = 64;

// Whatever the ring's bytes, it holds more than one piece of a PNG writer
// (256 KiB of rows with 32 KiB of dictionary rows before them): the piece
// after the last released row can always be filled.
constexpr int64_t kRingFloorBytes = int64_t{320} << 10;

std::atomic<int32_t> g_hand_over{-1};  // -1: not yet read from the environment
std::atomic<int64_t> g_ring_bytes{kRingBytes};
std::atomic<int32_t> g_hand_overs{0};

bool HandOverWanted() {
  int32_t v = g_hand_over.load(std::memory_order_relaxed);
  if (v < 0) {
    const char* e = std::getenv("KELVRA4IMAGE_OVERLAP");
    v = e && std::strcmp(e, "0") == 0 ? 0 : 1;
    g_hand_over.store(v, std::memory_order_relaxed);
  }
  return v != 0;
}

int32_t RingRowsFor(int32_t writer, int64_t rowBytes, int64_t height) {
  int64_t bytes = g_ring_bytes.load(std::memory_order_relaxed);
  if (writer == file_type::Tiff && bytes == kRingBytes) bytes = kTiffRingBytes;
  const int64_t rows = std::max({bytes / rowBytes,
                                 kRingFloorBytes / rowBytes + 4, int64_t{kMinRingRows}});
  return static_cast<int32_t>(std::min(rows, height));
}

// The destinations whose writers take the rows once each, top down, when
// the pixels arrive as 24-bit colour and the settings ask for colour.
bool RowWriterFor(int32_t code) { return code == file_type::Png || code == file_type::Tiff || code == file_type::Jpeg; }

// The readers that store their rows in order (where their data allows) and
// say so to the bitmap.
bool RowReaderFor(int32_t code) {
  return code == file_type::Jpeg || code == file_type::Png || code == file_type::Bmp || code == file_type::Pxm ||
         code == file_type::Tga;
}

struct THandOver {
  TRowGate gate;
  std::unique_ptr<DOdereVaRO> writer;  // the writer's component, on the reader's bitmap
  std::unique_ptr<TWorkerGroup> thread;
  std::atomic<int32_t> percent{0};
  std::mutex m;
  std::condition_variable cv;
  bool done = false, ok = false;
  std::string error, notice, warnings;
};

// The settings a hand-over needs: no step over the whole image between the
// reader and the writer, and a writer that will not look at every row first.
bool WriterTakesRows(int32_t code, TIEBitmap& b, const TIOParamsVals& p) {
  if (b.Format() != ie24Rgb || b.HasAlpha() || p.BitsPerSample != 8 || p.SamplesPerPixel < 3) return false;
  if (code == file_type::Png) return !p.PngInterlaced;
  return true;
}

// A record's colour depth that reduces colours or makes gray: a step over
// the whole image.
bool WholeImageDepth(int32_t depth) { return depth == 1 || depth == 4 || depth == 8 || depth == -4 || depth == -8; }

// The writer's side, on a pool thread: its texts go back to the caller's.
void RunWriter(THandOver& h, const std::string& dst, TStream* stream, int32_t code) {
  ClearLastErrorText();
  ClearNoticeText();
  ClearWarningTexts();
  DOdereVaRO& w = *h.writer;
  bool ok = false;
  try {
    if (stream) w.SaveFormatStream(*FindFormat(code), *stream, dst);
    else w.SaveFile(dst);
    ok = !w.Aborting;
  } catch (...) {
    RecordEscapedException();
  }
  if (!ok) {
    if (!HasLastErrorText()) SetLastErrorText("cannot write \"" + dst + "\"");
    h.gate.Abort(TRowGate::kWriterStopped);
  }
  {
    std::lock_guard<std::mutex> lock(h.m);
    h.ok = ok;
    h.error = LastErrorText();
    h.notice = NoticeText();
    h.warnings = WarningTexts();
    h.done = true;
  }
  h.cv.notify_all();
  ClearLastErrorText();
  ClearNoticeText();
  ClearWarningTexts();
}

// The reader has returned: the writer finishes (or stops), and the outcome
// is the one the sequential path would give.
void FinishHandOver(THandOver& h, DOdereVaRO& io, TProgressBridge& bridge, const std::string& src,
                    const std::string& dst, int32_t* success, TConvertOutcome& outcome) {
  const bool readerOk = !io.Aborting && !bridge.cancelled;
  g_hand_overs.fetch_add(1, std::memory_order_relaxed);
  h.gate.Finish(readerOk);
  {
    std::unique_lock<std::mutex> lock(h.m);
    while (!h.done) {
      h.cv.wait_for(lock, std::chrono::milliseconds(50));
      lock.unlock();
      bridge.Report(bridge.lo + (100 + h.percent.load(std::memory_order_relaxed)) / 2 * (bridge.hi - bridge.lo) / 100);
      if (bridge.cancelled) h.gate.Abort("the conversion was cancelled");
      lock.lock();
    }
  }
  h.thread.reset();
  bridge.partner = nullptr;
  std::istringstream lines(h.warnings);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) AddWarningText(line);
  if (Cancelled(bridge)) return;
  const std::string why = h.gate.AbortReason();
  if (!h.ok && why == TRowGate::kWriterStopped) {
    ReplaceLastErrorText(h.error);
    return;
  }
  if (why.rfind("the row hand-over", 0) == 0) {
    // Neither side failed on its own: the hand-over did.
    ReplaceLastErrorText("cannot convert \"" + src + "\" to \"" + dst + "\": " + why);
    return;
  }
  if (!readerOk) {
    if (!HasLastErrorText()) SetLastErrorText("cannot read \"" + src + "\": it holds no image");
    else if (LastErrorText().find(src) == std::string::npos)
      ReplaceLastErrorText("cannot read \"" + src + "\": " + LastErrorText());
    return;
  }
  if (!h.ok) {
    ReplaceLastErrorText(why.empty() || why == "the reader failed" ? h.error : "cannot write \"" + dst + "\": " + why);
    return;
  }
  outcome.SourcePages = 1;
  outcome.WrittenPages = 1;
  if (!h.notice.empty()) SetNoticeText(h.notice);
  *success = -1;
  ClearLastErrorText();
}

void ConvertOnce(const TConvertRequest& rq, int32_t* success, TProgressBridge& bridge, TConvertOutcome& outcome) {
  EnsureLibraryInitialized();
  TZozavIzView container;
  DOdereVaRO& io = container.IO();
  bridge.Attach(io);
  TIOParamsVals& p = io.Params();
  const TConvertOptions* opt = rq.Options;

  std::string src = rq.Source ? rq.Source : "";
  std::string dst = rq.Destination ? rq.Destination : "";
  TPageLoader loader{io, src, rq.SourceStream, rq.SourceCode};
  TConvertRecord rec{};
  if (rq.Params) {
    // Nothing can undo this container's operations: their snapshots would
    // only be copied and thrown away.
    container.Proc().AutoUndo = false;
    rec = ReadConvertRecord(reinterpret_cast<const uint8_t*>(rq.Params));
  }
  // What every page gets after its load, on the component that writes it.
  auto prepareOn = [&](DOdereVaRO& io, DIduraDeDara* proc) {
    TIOParamsVals& p = io.Params();
    const int32_t w0 = io.IEBitmap()->Width(), h0 = io.IEBitmap()->Height();
    if (rq.Params) ApplyConvertRecord(rec, dst, p, proc);
    if (!opt) return;
    p.WriteMetadataBlocks = true;
    ExifFromBlockRead(p);
    // The newer paths filter PNG rows by the adaptive choice (photos about a
    // third smaller than unfiltered rows); the older exports keep None.
    p.PngFilter = kPngAdaptiveFilter;
    // And code PNG and PDF Flate data on every core, with string matching
    // for flat PDF pages.
    p.PngDeflatePieces = true;
    p.PdfFlateMatching = true;
    DropDamagedMarkers(p);
    bool stale = io.IEBitmap()->Width() != w0 || io.IEBitmap()->Height() != h0;
    if (opt->AutoOrient) stale = AutoOrient(io) || stale;
    // The EXIF thumbnail shows the pixels as they were read: once they are
    // resized, turned or flipped it no longer matches them.
    if (stale) DropExifMarkerThumbnail(p.JpegMarkers);
    const std::string ext = ExtractLowerExt(dst);
    const bool cmykOut = (ext == ".jpg" || ext == ".jpeg" || ext == ".jpe" || ext == ".jif") &&
                         (p.JpegColorSpace == 3 || p.JpegColorSpace == 4);
    ApplyMetadataPolicy(p, opt->Metadata, cmykOut);
    // PostScript and the formats without a profile of their own show the
    // pixels as device colours: the caller hears that the profile stayed behind.
    if (!p.IccProfile.empty() && !HoldsProfile(ext))
      AddWarningText("the ICC profile is dropped: a " + ext + " file holds none (its colours are written as device colours)");
    if (opt->Metadata == K4I_METADATA_KEEP) ExifBlockForWrite(p);
    else p.ExifBlock.clear();
    if (ext == ".ico") {
      // A new icon holds the sizes icon makers give, each resampled from the
      // source: 16, 32, 48 and 256 pixels (the largest as PNG data), at the
      // record's depth, else at 32 bits.
      const int32_t bits = rq.Params ? p.IcoBitCount[0] : 32;
      p.IcoSizes.fill(TIcoSize{0, 0});
      p.IcoBitCount.fill(0);
      const int32_t sides[] = {16, 32, 48, 256};
      for (size_t i = 0; i < 4; ++i) {
        p.IcoSizes[i] = TIcoSize{sides[i], sides[i]};
        p.IcoBitCount[i] = bits;
      }
      p.IcoLargeAsPng = true;
    }
  };

  const int32_t first = opt ? opt->FirstPage : 0;
  bridge.Span(0, 50);
  // Through the newer paths fax and JPEG data go into PDF and PostScript
  // pages as they stand, unless the caller asks for them to be coded anew;
  // a page whose pixels the settings change is read again, decoded.
  p.CodedPassThrough = opt && !opt->Recompress && CarriesCodedData(ExtractLowerExt(dst));
  auto decodeWhereChanged = [&](int32_t page) {
    if (!p.CodedImage.Holds() || !PixelsChange(p, *opt, rq.Params ? &rec : nullptr)) return;
    p.CodedPassThrough = false;
    loader.Load(page);
    p.CodedPassThrough = true;
  };

  // The hand-over of rows to a writer on a second thread, where the pair
  // allows it: only the newer paths, one page, a JPEG, PNG, BMP, PNM or Targa source read
  // from a file or memory, a PNG, JPEG or TIFF destination.
  std::unique_ptr<THandOver> hand;
  const TFormat* srcFormat = nullptr;
  const TFormat* dstFormat = rq.DestinationStream ? FindFormat(rq.DestinationCode) : FindFormatByExtension(ExtractLowerExt(dst));
  if (opt && first == 0 && !dst.empty() && HandOverWanted() && dstFormat && dstFormat->Writes() &&
      RowWriterFor(dstFormat->Code) && (!rq.Params || !WholeImageDepth(rec.ColorDepth))) {
    std::error_code fec;
    int32_t code = file_type::None;
    try {
      if (rq.SourceStream) {
        code = rq.SourceCode;
        if (!code) {
          rq.SourceStream->SetPosition(0);
          code = FindStreamFormat(*rq.SourceStream);
        }
        rq.SourceStream->SetPosition(0);
      } else if (!IsUrlSource(src) && std::filesystem::is_regular_file(src, fec)) {
        // The reader the load will take: the extension's, when the content
        // passes its test.
        const TFormat* byExt = FindFormatByExtension(ExtractLowerExt(src));
        std::unique_ptr<TStream> s = byExt ? OpenSourceStream(src) : nullptr;
        if (s && StreamPassesTestOf(*s, byExt->Code)) code = byExt->Code;
      }
    } catch (...) {
      code = file_type::None;
    }
    if (RowReaderFor(code)) {
      srcFormat = FindFormat(code);
      hand = std::make_unique<THandOver>();
    }
  }
  // Whatever ends the conversion, the writer is stopped and waited for
  // before the bitmap goes.
  struct THandOverEnd {
    std::unique_ptr<THandOver>& hand;
    TIEBitmap* bitmap;
    ~THandOverEnd() {
      if (!hand) return;
      hand->gate.Abort("the conversion ended");
      hand->thread.reset();
      bitmap->SetRowGate(nullptr);
    }
  } handEnd{hand, io.IEBitmap()};
  if (hand) {
    THandOver* h = hand.get();
    const int32_t wcode = dstFormat->Code;
    h->gate.ReaderAborting = &io.Aborting;
    h->gate.Decide = [&, h, wcode](TIEBitmap& b) -> int32_t {
      if (b.Location() == ieTBitmap || b.RowBytes() <= 0) return 0;
      auto w = std::make_unique<DOdereVaRO>();
      w->SetIEBitmap(&b);
      TIOParamsVals& wp = w->Params();
      wp.CopyValuesFrom(p);
      // What the load frame does once the reader returns.
      MetadataFromFile(*srcFormat, wp);
      if (wp.DpiX() < 2) wp.SetDpiX(DefaultDpiX);
      if (wp.DpiY() < 2) wp.SetDpiY(DefaultDpiY);
      wp.FileName = rq.SourceStream ? std::string() : src;
      wp.FileType = srcFormat->Code;
      // Turning the pixels needs every row.
      const int32_t o = wp.ExifOrientation();
      if (opt->AutoOrient && o >= 2 && o <= 8) return 0;
      prepareOn(*w, nullptr);
      if (!WriterTakesRows(wcode, b, wp)) return 0;
      h->writer = std::move(w);
      return RingRowsFor(wcode, b.RowBytes(), b.Height());
    };
    h->gate.Start = [&, h]() -> bool {
      DOdereVaRO& w = *h->writer;
      w.OnProgress = [h, &w](void*, int32_t per) {
        h->percent.store(std::clamp(per, 0, 100), std::memory_order_relaxed);
        if (h->gate.Aborted()) w.Aborting = true;
      };
      w.BeforeCommit = [h] { return h->gate.WaitReaderDone(); };
      h->thread = std::make_unique<TWorkerGroup>(
          1, [h, dst, stream = rq.DestinationStream, code = rq.DestinationCode](int32_t) { RunWriter(*h, dst, stream, code); });
      if (h->thread->Helpers() == 0) {
        // No thread to be had (one thread, or the pool busy): the usual path.
        h->thread.reset();
        h->writer.reset();
        return false;
      }
      bridge.partner = &h->percent;
      bridge.lo = 0;
      bridge.hi = 100;
      return true;
    };
    io.IEBitmap()->SetRowGate(&h->gate);
  }

  // An empty file is no damaged image of any format: say so rather than let
  // the extension's reader miss its signature.
  std::error_code ec;
  if (!rq.SourceStream && !IsUrlSource(src) && std::filesystem::is_regular_file(src, ec) && std::filesystem::file_size(src, ec) == 0 && !ec) {
    SetLastErrorText("cannot read \"" + src + "\": empty file");
    return;
  }
  // The first page tells the format and the page count; an AVI file is
  // then read frame by frame from its open stream.
  loader.Load(opt && ExtractLowerExt(src) != ".avi" ? first : 0);
  if (hand && hand->thread) {
    FinishHandOver(*hand, io, bridge, src, dst, success, outcome);
    return;
  }
  if (hand) io.IEBitmap()->SetRowGate(nullptr);
  if (Cancelled(bridge)) return;
  // A load that failed or produced no image ends the conversion: writing
  // what the bitmap holds would report success for a file holding nothing
  // of the source.
  int32_t sourcePages = HoldsImage(io) ? PagesOf(p) : 0;
  if (opt && first > 0 && !HoldsImage(io) && !io.Aborting) {
    // A page past the last loads nothing: the header tells how many there are.
    TZozavIzView probe;
    if (rq.SourceStream) {
      rq.SourceStream->SetPosition(0);
      probe.IO().ReadStreamHeader(*rq.SourceStream);
    } else {
      probe.IO().ReadFileHeader(src);
    }
    if (probe.IO().Params().FileType != file_type::None) sourcePages = PagesOf(probe.IO().Params());
  }
  outcome.SourcePages = sourcePages;
  if (opt && sourcePages > 0 && first >= sourcePages) {
    SetLastErrorText("\"" + src + "\" holds " + std::to_string(sourcePages) + (sourcePages == 1 ? " page" : " pages") +
                     ": there is no page " + std::to_string(first + 1));
    return;
  }
  if (opt && !io.Aborting && p.FileType == file_type::AviFrame) {
    loader.avi = true;
    if (io.OpenAviFile(src) <= 0) return;
    if (first > 0) loader.Load(first);
  }
  if (!HoldsImage(io)) {
    if (!HasLastErrorText()) SetLastErrorText("cannot read \"" + src + "\": it holds no image");
    // A reader's own reason names the format and the fault; the file is
    // named here.
    else if (LastErrorText().find(src) == std::string::npos)
      ReplaceLastErrorText("cannot read \"" + src + "\": " + LastErrorText());
    return;
  }
  decodeWhereChanged(first);
  if (!HoldsImage(io)) {
    if (!HasLastErrorText()) SetLastErrorText("cannot read \"" + src + "\": it holds no image");
    return;
  }
  int32_t pages = 1;
  if (opt) {
    const int32_t left = sourcePages - first;
    if (opt->PageCount == K4I_PAGES_ALL) pages = left;
    else if (opt->PageCount == K4I_PAGES_DEFAULT) pages = DOdereVaRO::HoldsPages(dst) ? left : 1;
    else pages = std::min(opt->PageCount, left);
    if (!DOdereVaRO::HoldsPages(dst) || rq.DestinationStream) pages = 1;
  }
  // What every page gets after its load.
  auto prepare = [&] { prepareOn(io, &container.Proc()); };
  if (dst.empty()) {
    SetLastErrorText("no destination file was named");
    return;
  }
  auto span = [&](int32_t page, int32_t half) {
    const int32_t at = (2 * page + half) * 100 / (2 * pages);
    bridge.Span(at, (2 * page + half + 1) * 100 / (2 * pages));
  };
  if (pages == 1) {
    prepare();
    span(0, 1);
    if (Cancelled(bridge)) return;
    if (rq.DestinationStream) io.SaveFormatStream(*FindFormat(rq.DestinationCode), *rq.DestinationStream, dst);
    else io.SaveFile(dst);
  } else {
    const int32_t loop = p.GifLoopCount;
    prepare();
    // A source that is not an animation plays its pages once.
    p.GifLoopCount = p.FileType == file_type::Gif ? loop : -1;
    io.BeginDocument(dst);
    for (int32_t k = 0; k < pages && !io.Aborting; ++k) {
      if (k > 0) {
        span(k, 0);
        if (Cancelled(bridge)) break;
        loader.Load(first + k);
        if (HoldsImage(io)) decodeWhereChanged(first + k);
        if (!HoldsImage(io)) {
          if (!HasLastErrorText()) SetLastErrorText("cannot read page " + std::to_string(first + k + 1) + " of \"" + src + "\"");
          io.Aborting = true;
          break;
        }
        prepare();
      }
      span(k, 1);
      if (Cancelled(bridge)) break;
      p.TiffPageCount = pages;
      io.AddDocumentPage();
      if (!io.Aborting) outcome.WrittenPages = k + 1;
    }
    if (io.Aborting || bridge.cancelled) {
      io.DiscardDocument();
      Cancelled(bridge);
      if (!HasLastErrorText()) SetLastErrorText("cannot write \"" + dst + "\"");
      return;
    }
    io.EndDocument();
  }
  if (loader.avi) io.CloseAviFile();
  if (Cancelled(bridge)) return;
  if (!io.Aborting) {
    if (pages == 1) outcome.WrittenPages = 1;
    *success = -1;
    ClearLastErrorText();
  } else if (!HasLastErrorText()) {
    SetLastErrorText("cannot write \"" + dst + "\"");
  }
}

}  // namespace

void SetRowHandOver(bool on, int64_t ringBytes) {
  g_hand_over.store(on ? 1 : 0, std::memory_order_relaxed);
  g_ring_bytes.store(ringBytes > 0 ? ringBytes : kRingBytes, std::memory_order_relaxed);
}

int32_t RowHandOverCount() { return g_hand_overs.load(std::memory_order_relaxed); }

bool ReadConvertOptions(const K4IConvertOptions* host, TConvertOptions& out, std::string& why) {
  out = TConvertOptions{};
  if (!host) return true;
  uint32_t size = 0;
  std::memcpy(&size, host, sizeof size);
  if (size < sizeof(uint32_t)) {
    why = "the options record's StructSize (" + std::to_string(size) + ") does not cover its own field";
    return false;
  }
  // Only the fields the host's record holds whole are read.
  const auto holds = [size](size_t offset, size_t bytes) { return offset + bytes <= size; };
  if (holds(offsetof(K4IConvertOptions, FirstPage), sizeof(int32_t))) out.FirstPage = host->FirstPage;
  if (holds(offsetof(K4IConvertOptions, PageCount), sizeof(int32_t))) out.PageCount = host->PageCount;
  if (holds(offsetof(K4IConvertOptions, Metadata), sizeof(int32_t))) out.Metadata = host->Metadata;
  if (holds(offsetof(K4IConvertOptions, AutoOrient), sizeof(int32_t))) out.AutoOrient = host->AutoOrient != 0;
  if (holds(offsetof(K4IConvertOptions, Recompress), sizeof(int32_t))) out.Recompress = host->Recompress != 0;
  if (holds(offsetof(K4IConvertOptions, Progress), sizeof(Kelvra4ImageProgressFn))) out.Progress = host->Progress;
  if (holds(offsetof(K4IConvertOptions, UserData), sizeof(void*))) out.UserData = host->UserData;
  if (out.FirstPage < 0) {
    why = "the first page (" + std::to_string(out.FirstPage) + ") is negative";
    return false;
  }
  if (out.PageCount < K4I_PAGES_ALL) {
    why = "the page count (" + std::to_string(out.PageCount) + ") is neither a count nor K4I_PAGES_ALL";
    return false;
  }
  if (out.Metadata < K4I_METADATA_KEEP || out.Metadata > K4I_METADATA_PROFILE_ONLY) {
    why = "the metadata policy (" + std::to_string(out.Metadata) + ") is not one of K4I_METADATA_*";
    return false;
  }
  return true;
}

void RecordEscapedException() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    ReplaceLastErrorText("out of memory");
  } catch (const std::exception& e) {
    ReplaceLastErrorText(e.what());
  } catch (...) {
    ReplaceLastErrorText("unexpected failure");
  }
}

uint32_t RunConversion(const TConvertRequest& request, int32_t* success, TConvertOutcome* outcome) {
  int32_t dummy = 0;
  int32_t* flag = success ? success : &dummy;
  *flag = 0;
  ClearLastErrorText();
  ClearNoticeText();
  ClearWarningTexts();
  TConvertOutcome local;
  TConvertOutcome& out = outcome ? *outcome : local;
  out = TConvertOutcome{};
  TProgressBridge bridge;
  bridge.callback = request.Options ? request.Options->Progress : request.Progress;
  bridge.user = request.Options ? request.Options->UserData : request.UserData;
  // One of the process's busy threads while it runs (see worker_pool.h).
  TBusyConversion busy;
  try {
    ConvertOnce(request, flag, bridge, out);
    if (*flag == -1) bridge.Report(100);
    else ClearNoticeText();
    return K4I_STATUS_OK;
  } catch (...) {
    RecordEscapedException();
  }
  *flag = 0;
  ClearNoticeText();
  return K4I_STATUS_UNEXPECTED;
}

}  // namespace k4i
