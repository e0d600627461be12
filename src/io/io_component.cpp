#include "io/io_component.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "color/resample.h"
#include "io/detection.h"
#include "io/formats.h"
#include "io/registry.h"
#include "io/url_loader.h"
#include "platform/atomic_file.h"
#include "platform/errors.h"
#include "platform/limits.h"
#include "platform/last_error.h"
#include "platform/scope_exit.h"
#include "platform/source_stream.h"

namespace k4i {

// Only A-Z change, whatever the locale, so the bytes of a multi-byte UTF-8 character pass through
// untouched.
std::string LowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// "scan.v2/page" has its last dot at 4 and its delimiter at 7, so the result is empty;
// "dir/Page.TIF" gives ".tif". A name ending in a dot gives "." alone.
std::string ExtractLowerExt(const std::string& path) {
  size_t delim = path.find_last_of("/\\:");
  size_t dot = path.find_last_of('.');
  if (dot == std::string::npos) return {};
  if (delim != std::string::npos && dot < delim) return {};
  return LowerAscii(path.substr(dot));
}

// ---------------------------------------------------------------------------

TIEIOThread::TIEIOThread(DOdereVaRO* owner, std::function<void()> op) : owner_(owner) {
  std::thread t([this, op = std::move(op)]() {
    {
      // StartAsyncIfNeeded holds this lock while it creates the object, so the thread waits here
      // until it is listed. The id is written under the lock because IsIOThread reads it from
      // other threads.
      std::lock_guard<std::mutex> l(owner_->thread_lock_);
      id_ = std::this_thread::get_id();
    }
    // An exception that left the thread function would end the process through std::terminate, so
    // here it is reduced to the flag.
    try {
      op();
    } catch (...) {
      owner_->Aborting = true;
    }
    // This must stay the last use of the object: the call erases its list entry and thereby
    // deletes it.
    owner_->ThreadFinished(this);
  });
  // Detached, because the object is destroyed by its own thread, which could not join itself. The
  // owner waits on the length of its list instead.
  t.detach();
}

DOdereVaRO::DOdereVaRO() {
  EnsureLibraryInitialized();
  owns_bitmap_ = std::make_unique<TIEBitmap>();
  ie_bitmap_ = owns_bitmap_.get();
  params_ = std::make_unique<TIOParamsVals>(this);
}

DOdereVaRO::~DOdereVaRO() {
  while (RunningThreads() > 0) std::this_thread::yield();
  // An open AVI file closes with avi_; an open document still becomes its file.
  if (documents_) CloseDocuments();
}

size_t DOdereVaRO::RunningThreads() {
  std::lock_guard<std::mutex> l(thread_lock_);
  return threads_.size();
}

void DOdereVaRO::ThreadFinished(TIEIOThread* t) {
  std::lock_guard<std::mutex> l(thread_lock_);
  auto it = std::find_if(threads_.begin(), threads_.end(), [&](const auto& p) { return p.get() == t; });
  if (it != threads_.end()) threads_.erase(it);
}

bool DOdereVaRO::IsIOThread() {
  std::lock_guard<std::mutex> l(thread_lock_);
  auto me = std::this_thread::get_id();
  for (const auto& t : threads_)
    if (t->id_ == me) return true;
  return false;
}

// False means that nothing was started and the caller must do the work itself; true means that it
// must return at once. The thread calls the same method again, and IsIOThread then makes this
// return false, so the work runs there.
bool DOdereVaRO::StartAsyncIfNeeded(std::function<void()> op) {
  // IsIOThread takes thread_lock_, which is not recursive, so this test has to come before the
  // lock below.
  if (OwnsBitmap() || !AsyncMode || IsIOThread()) return false;
  // The new thread takes the lock before it runs, so it is in the list
  // before it can look for itself or remove itself.
  std::lock_guard<std::mutex> l(thread_lock_);
  threads_.push_back(std::make_unique<TIEIOThread>(this, std::move(op)));
  return true;
}

// Leaves one of three states: no view and an empty bitmap of its own, the view's TIEBitmap
// borrowed, or an owned TIEBitmap wrapped around the view's system bitmap. In the first and last
// OwnsBitmap is true, which rules out asynchronous work.
void DOdereVaRO::SetAttachedView(TIEViewLink* view) {
  view_ = view;
  if (!view) {
    attached_bitmap_ = nullptr;
    owns_bitmap_ = std::make_unique<TIEBitmap>();
    ie_bitmap_ = owns_bitmap_.get();
    return;
  }
  owns_bitmap_.reset();
  attached_bitmap_ = view->SysBitmap();
  if (view->IEBitmap()) {
    ie_bitmap_ = view->IEBitmap();
    // With a TIEBitmap to work on, the system bitmap is forgotten; otherwise PrepareBitmap would
    // wrap it over the view's bitmap and UpdateView would drop the alpha channel.
    attached_bitmap_ = nullptr;
  } else {
    owns_bitmap_ = std::make_unique<TIEBitmap>();
    ie_bitmap_ = owns_bitmap_.get();
    ie_bitmap_->WrapVclBitmap(attached_bitmap_, false);
  }
}

void DOdereVaRO::SetAttachedBitmap(TSysBitmap* bitmap) {
  attached_bitmap_ = bitmap;
  if (bitmap && ie_bitmap_) ie_bitmap_->WrapVclBitmap(bitmap, false);
}

// The caller keeps ownership, and the bitmap must outlive its use here. Null is accepted: LoadFile
// then returns at once and PrepareBitmap reports false.
void DOdereVaRO::SetIEBitmap(TIEBitmap* bitmap) {
  owns_bitmap_.reset();
  ie_bitmap_ = bitmap;
}

TColor DOdereVaRO::Background() const { return view_ ? view_->Background() : background_; }
void DOdereVaRO::SetBackground(TColor c) {
  if (view_) view_->SetBackground(c);
  else background_ = c;
}

// Runs after failures as well, so a handler has to read Aborting to learn the outcome. In
// asynchronous work the handlers are called on the background thread.
void DOdereVaRO::DoFinishWork() {
  if (OnProgress) OnProgress(this, 100);
  if (OnFinishWork) OnFinishWork(this);
}

// The record points at the component's own members, so it must not outlive the component, and an
// Aborting set by a progress handler is seen by the codec through the same flag.
void DOdereVaRO::FillProgress(TProgressRec& p) {
  p.OnProgress = &OnProgress;
  p.Sender = this;
  p.per = 0;
  p.Aborting = &Aborting;
}

// Wraps the attached system bitmap afresh on each call. An empty format list accepts any format;
// with a list, a bitmap in another format gives false and is not converted.
bool DOdereVaRO::PrepareBitmap(std::initializer_list<TIEPixelFormat> formats) {
  if (!ie_bitmap_) return false;
  if (attached_bitmap_) ie_bitmap_->WrapVclBitmap(attached_bitmap_, false);
  if (formats.size() == 0) return true;
  TIEPixelFormat f = ie_bitmap_->Format();
  return std::find(formats.begin(), formats.end(), f) != formats.end();
}

void DOdereVaRO::UpdateView() {
  if (attached_bitmap_ && ie_bitmap_) ie_bitmap_->DropAlpha();
  if (view_) {
    // A background thread only posts the change to the view; the direct call is kept for the other
    // threads.
    if (IsIOThread()) view_->PostImageChanged();
    else view_->ImageChanged();
  } else if (attached_bitmap_) {
    attached_bitmap_->Modified();
  }
}

// Makes the pixels square by resizing the shorter side and keeping the longer. 800x600 at 200x100
// dpi becomes 800x1200 at 200x200, since 600 / 100 * 200 = 1200; at 100x200 dpi it becomes 800x300
// at 100x100. A square image has its width changed.
void DOdereVaRO::AdjustDpi() {
  TIOParamsVals& p = *params_;
  if (p.DpiX() <= 0 || p.DpiY() <= 0 || p.DpiX() == p.DpiY() || !PrepareBitmap()) return;
  TIEBitmap& b = *ie_bitmap_;
  int32_t w = b.Width(), h = b.Height();
  if (w <= 0 || h <= 0) return;
  int32_t nw = w, nh = h;
  if (h < w) {
    nh = static_cast<int32_t>(std::trunc(static_cast<double>(h) / p.DpiY() * p.DpiX()));
    p.SetDpiY(p.DpiX());
  } else {
    nw = static_cast<int32_t>(std::trunc(static_cast<double>(w) / p.DpiX() * p.DpiY()));
    p.SetDpiX(p.DpiY());
  }
  if (nw <= 0 || nh <= 0 || !CheckedImageSize(nw, nh, 24)) return;
  // AllocImage below replaces the pixels of b, so the resampling needs a separate copy to read
  // from.
  TIEBitmap src;
  src.SetLocationField(ieMemory);
  src.CopyFrom(b);
  if (FilteredAdjustDPI) {
    // Filtering mixes neighbouring pixels, which has no meaning for palette indices, hence the
    // 24-bit source. The nearest-pixel branch mixes nothing and can keep the format and palette.
    src.ChangeFormat(ie24Rgb);
    b.AllocImage(nw, nh, ie24Rgb);
    ResampleInto(src, b, rfFastLinear, nullptr);
  } else {
    b.AllocImage(nw, nh, src.Format());
    for (int32_t i = 0; i < b.PaletteCount(); ++i) b.SetPaletteEntry(i, src.PaletteEntry(i));
    ResampleNearest(src, b, nullptr);
  }
  if (src.HasAlpha()) {
    TIEBitmap* a = b.GetAlpha();
    if (a) {
      a->AllocImage(nw, nh, src.AlphaChannel()->Format());
      ResampleNearest(*src.AlphaChannel(), *a, nullptr);
    }
  }
}

void DOdereVaRO::NoteFailure(const std::string& text) { SetLastErrorText(text); }

void DOdereVaRO::NoteLoadFailure(const char* format, const std::string& fileName) {
  SetLastErrorText(std::string("cannot read \"") + fileName + "\": damaged or unsupported " + format + " data");
}

void DOdereVaRO::NoteSaveFailure(const char* format, const std::string& fileName) {
  SetLastErrorText(std::string("cannot write \"") + fileName + "\" as " + format);
}

void DOdereVaRO::RunLoadFrame(const std::string& fileName, const TLoadFrameOptions& opt, const TLoadCodec& codec) {
  RunLoadFrameOn(fileName, nullptr, opt, codec);
}

void DOdereVaRO::RunLoadFrameOn(const std::string& fileName, std::shared_ptr<TStream> opened,
                                const TLoadFrameOptions& opt, const TLoadCodec& codec) {
  if (StartAsyncIfNeeded([this, fileName, opened, opt, codec] { RunLoadFrameOn(fileName, opened, opt, codec); }))
    return;
  Aborting = true;
  TScopeExit finish([this] { DoFinishWork(); });
  if (!PrepareBitmap()) return;
  params_->ResetInfo();
  if (!opened) opened = OpenSourceStream(fileName);
  LoadFrameBody(*opened, fileName, opt, codec);
}

void DOdereVaRO::RunLoadStreamFrame(TStream& stream, const TLoadFrameOptions& opt, const TLoadCodec& codec) {
  // The stream is captured by reference: in asynchronous use the caller must keep it alive, and
  // leave it alone, until the work has finished.
  if (StartAsyncIfNeeded([this, &stream, opt, codec] { RunLoadStreamFrame(stream, opt, codec); })) return;
  Aborting = true;
  TScopeExit finish([this] { DoFinishWork(); });
  if (!PrepareBitmap()) return;
  params_->ResetInfo();
  LoadFrameBody(stream, std::string(), opt, codec);
}

void DOdereVaRO::LoadFrameBody(TStream& stream, const std::string& fileName, const TLoadFrameOptions& opt,
                               const TLoadCodec& codec) {
  Aborting = false;
  TProgressRec progress;
  FillProgress(progress);
  ie_bitmap_->DropAlpha();
  std::unique_ptr<TIEMask> mask;
  try {
    codec(stream, progress, mask);
  } catch (...) {
    Aborting = true;
    throw;
  }
  if (opt.DefaultResolution) {
    if (params_->DpiX() < 2) params_->SetDpiX(DefaultDpiX);
    if (params_->DpiY() < 2) params_->SetDpiY(DefaultDpiY);
  }
  if (opt.MaskToAlpha && mask && !Aborting) {
    // A new alpha channel is already fully opaque, which is what a full
    // 8-bit mask would copy into it.
    bool opaque = mask->Full && mask->BitsPerPixel() == 8 && !ie_bitmap_->HasAlpha() &&
                  mask->Width() == ie_bitmap_->Width() && mask->Height() == ie_bitmap_->Height();
    TIEBitmap* a = ie_bitmap_->GetAlpha();
    if (a && !opaque) a->AlphaFromMask(mask.get());
  }
  mask.reset();
  if (opt.AdjustDpiAfter && AutoAdjustDPI && !Aborting) AdjustDpi();
  // Stream loads clear the name; file loads record theirs.
  params_->FileName = fileName;
  if (!opt.CodecSetsFileType) params_->FileType = opt.FileType;
  if (opt.ViewResolution && view_) view_->SetDpi(params_->DpiX(), params_->DpiY());
  UpdateView();
  if (Aborting) NoteLoadFailure(opt.FormatName, fileName.empty() ? std::string("the stream") : fileName);
}

void DOdereVaRO::RunSaveFrame(const std::string& fileName, const TSaveFrameOptions& opt, const TSaveCodec& codec) {
  if (StartAsyncIfNeeded([this, fileName, opt, codec] { RunSaveFrame(fileName, opt, codec); })) return;
  Aborting = true;
  TScopeExit finish([this] { DoFinishWork(); });
  if (!PrepareBitmap()) return;
  TAtomicFileWriter out(fileName);
  SaveFrameBody(out.Stream(), opt, codec);
  if (!Aborting && BeforeCommit && !BeforeCommit()) Aborting = true;
  if (Aborting) {
    out.Discard();
    NoteSaveFailure(opt.FormatName, fileName);
    NoteSystemWriteFailure(out.Stream(), "cannot write \"" + fileName + "\"");
    return;
  }
  if (!out.Commit()) {
    Aborting = true;
    SetLastErrorText("cannot write \"" + fileName + "\": " + std::strerror(errno));
  }
}

void DOdereVaRO::RunSaveStreamFrame(TStream& stream, const TSaveFrameOptions& opt, const TSaveCodec& codec) {
  if (StartAsyncIfNeeded([this, &stream, opt, codec] { RunSaveStreamFrame(stream, opt, codec); })) return;
  Aborting = true;
  TScopeExit finish([this] { DoFinishWork(); });
  if (!PrepareBitmap()) return;
  SaveFrameBody(stream, opt, codec);
  if (!Aborting && BeforeCommit && !BeforeCommit()) Aborting = true;
  if (Aborting) {
    SetLastErrorText(std::string("cannot write the ") + opt.FormatName + " stream");
    NoteSystemWriteFailure(stream, std::string("cannot write the ") + opt.FormatName + " stream");
  }
}

// Null means the writer can use ie_bitmap_ as it now stands. With the default options an 8-bit
// palette image is turned into ie24Rgb in place; if Accepts held only ie24Rgb, a 1-bit image would
// be copied and would itself stay 1-bit.
std::unique_ptr<TIEBitmap> DOdereVaRO::ConvertForSave(const TSaveFrameOptions& opt) {
  const TIEPixelFormat f = ie_bitmap_->Format();
  if (opt.Accepts.empty() || ie_bitmap_->Empty() ||
      std::find(opt.Accepts.begin(), opt.Accepts.end(), f) != opt.Accepts.end())
    return nullptr;
  if (opt.ConvertInPlace && f != ie1Bit) {
    ie_bitmap_->ChangeFormat(ie24Rgb);
    return nullptr;
  }
  auto copy = std::make_unique<TIEBitmap>();
  copy->SetLocationField(ieMemory);
  copy->CopyFrom(*ie_bitmap_);
  copy->ChangeFormat(ie24Rgb);
  return copy;
}

void DOdereVaRO::SaveFrameBody(TStream& stream, const TSaveFrameOptions& opt, const TSaveCodec& codec) {
  // The writer reaches its bitmap through IEBitmap(): a converted copy stands
  // in for the component's bitmap while it runs.
  std::unique_ptr<TIEBitmap> copy = ConvertForSave(opt);
  TIEBitmap* own = ie_bitmap_;
  if (copy) ie_bitmap_ = copy.get();
  // Declared after copy and so run before copy is destroyed: ie_bitmap_ is back on the component's
  // bitmap before the converted one is freed, also when the codec throws.
  TScopeExit restore([this, own] { ie_bitmap_ = own; });
  Aborting = false;
  TProgressRec progress;
  FillProgress(progress);
  try {
    codec(stream, progress);
  } catch (...) {
    Aborting = true;
    throw;
  }
}

// ---------------------------------------------------------------------------
// The generic frames of a format object.

namespace {

DOdereVaRO::TLoadFrameOptions LoadOptionsOf(const TFormat& f) {
  DOdereVaRO::TLoadFrameOptions opt;
  opt.FileType = f.Code;
  opt.FormatName = f.MessageName;
  opt.MaskToAlpha = f.MaskToAlpha;
  opt.AdjustDpiAfter = f.AdjustDpiAfter;
  opt.ViewResolution = f.ViewResolution;
  opt.CodecSetsFileType = true;
  return opt;
}

DOdereVaRO::TSaveFrameOptions SaveOptionsOf(const TFormat& f) {
  DOdereVaRO::TSaveFrameOptions opt;
  opt.FormatName = f.MessageName;
  if (f.WriterTakesAll) opt.Accepts.clear();
  else opt.Accepts.assign(f.WriterTakes.begin(), f.WriterTakes.end());
  opt.ConvertInPlace = f.ConvertInPlace;
  return opt;
}

// A frame asked for what the format's codec does not do (a PDF load, a
// cursor save, a stream load of a format the platform reads by name).
void FailNoCodec(DOdereVaRO& io, const TFormat& f, const std::string& what, const char* done) {
  io.Aborting = true;
  SetLastErrorText(what + ": " + f.ListName + " is not " + done + " here");
  io.DoFinishWork();
}

}  // namespace

int32_t DOdereVaRO::LoadFormatOpened(const TFormat& f, const std::string& fileName, std::shared_ptr<TStream> opened) {
  if (f.ReadsByName) {
    LoadByName(f, fileName);
    return 0;
  }
  if (!f.Read) {
    FailNoCodec(*this, f, "cannot read \"" + fileName + "\"", "read");
    return 0;
  }
  // The count lives beside the closure, atomic: with AsyncMode the frame may
  // run it on the I/O thread while this call returns (the result is then 0
  // or the count, whichever the read has reached).
  auto count = std::make_shared<std::atomic<int32_t>>(0);
  const TFormat* format = &f;
  RunLoadFrameOn(fileName, std::move(opened), LoadOptionsOf(f),
                 [this, format, count](TStream& s, TProgressRec& progress, std::unique_ptr<TIEMask>& mask) {
                   const int32_t n = ReadWithFormat(*format, s, progress, mask, false, false);
                   count->store(n, std::memory_order_relaxed);
                 });
  return count->load(std::memory_order_relaxed);
}

namespace {

// The pixel limit for every format that has a header read: once the size is
// known and before the reader stores a pixel. The header is read from the
// reader's own starting place into scratch state (the parameters that pick
// the image copied over) and the stream put back. A header that does not
// read leaves the refusal to the reader, which says what is wrong with it.
// Readers that other readers call for embedded images (BMP and PNG in icons,
// JPEG strips in TIFF, the EXIF thumbnail's TIFF), and readers that know a
// cost before their header is complete (GIF's grown canvas, JPEG 2000's
// tiles), still refuse on their own as well.
bool HeaderWithinPixelLimit(const TFormat& f, TStream& stream, const TIOParamsVals& params, TProgressRec& progress) {
  const int64_t start = stream.Position();
  TIOParamsVals header;
  header.TiffImageIndex = params.TiffImageIndex;
  header.GifImageIndex = params.GifImageIndex;
  header.IcoImageIndex = params.IcoImageIndex;
  header.CurImageIndex = params.CurImageIndex;
  TIEBitmap scratch;
  bool aborted = false;
  TProgressRec quiet;
  quiet.Aborting = &aborted;
  const std::string before = LastErrorText();
  try {
    f.ReadHeader(stream, scratch, header, quiet);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    aborted = true;
  }
  stream.SetPosition(start);
  if (aborted) {
    ReplaceLastErrorText(before);
    return true;
  }
  const std::string why = PixelLimitRefusal(f.MessageName, header.Width, header.Height);
  if (why.empty()) return true;
  Fail(progress, why);
  return false;
}

}  // namespace

int32_t DOdereVaRO::ReadWithFormat(const TFormat& format, TStream& stream, TProgressRec& progress,
                                   std::unique_ptr<TIEMask>& mask, bool fromStream, bool headerRequired) {
  if (format.ReadHeader && !HeaderWithinPixelLimit(format, stream, *params_, progress)) return 0;
  TFormatRead load{*ie_bitmap_, *params_, progress, mask};
  load.Background = Background();
  load.FromStream = fromStream;
  load.StreamHeaders = StreamHeaders;
  load.HeaderRequired = headerRequired;
  load.FileType = format.Code;
  format.Read(stream, load);
  MetadataFromFile(format, *params_);
  if (format.SetsBackground) SetBackground(load.Background);
  params_->FileType = load.FileType;
  return load.ImageCount;
}

int32_t DOdereVaRO::LoadFormatFile(const TFormat& f, const std::string& fileName) {
  return LoadFormatOpened(f, fileName, nullptr);
}

int32_t DOdereVaRO::LoadFormatStream(const TFormat& f, TStream& stream, bool headerRequired) {
  if (!f.Read) {
    FailNoCodec(*this, f, "cannot read the stream", "read from a stream");
    return 0;
  }
  auto count = std::make_shared<std::atomic<int32_t>>(0);
  const TFormat* format = &f;
  RunLoadStreamFrame(stream, LoadOptionsOf(f),
                     [this, format, count, headerRequired](TStream& s, TProgressRec& progress,
                                                           std::unique_ptr<TIEMask>& mask) {
                       const int32_t n = ReadWithFormat(*format, s, progress, mask, true, headerRequired);
                       count->store(n, std::memory_order_relaxed);
                     });
  return count->load(std::memory_order_relaxed);
}

void DOdereVaRO::SaveFormatFile(const TFormat& f, const std::string& fileName) {
  if (!f.Write) return FailNoCodec(*this, f, "cannot write \"" + fileName + "\"", "written");
  const TFormat* format = &f;
  RunSaveFrame(fileName, SaveOptionsOf(f), [this, format, fileName](TStream& s, TProgressRec& progress) {
    TFormatWrite save{*ie_bitmap_, *params_, progress, Aborting, false, StreamHeaders, fileName};
    MetadataToFile(*format, *params_);
    format->Write(s, save);
  });
}

void DOdereVaRO::SaveFormatStream(const TFormat& f, TStream& stream, const std::string& nameForChoices) {
  if (!f.Write) return FailNoCodec(*this, f, "cannot write the stream", "written");
  const TFormat* format = &f;
  RunSaveStreamFrame(stream, SaveOptionsOf(f), [this, format, nameForChoices](TStream& s, TProgressRec& progress) {
    TFormatWrite save{*ie_bitmap_, *params_, progress, Aborting, true, StreamHeaders, nameForChoices};
    MetadataToFile(*format, *params_);
    format->Write(s, save);
  });
}

int32_t DOdereVaRO::LoadFileOf(int32_t code, const std::string& fileName) {
  return LoadFormatFile(*FindFormat(code), fileName);
}
int32_t DOdereVaRO::LoadStreamOf(int32_t code, TStream& stream, bool headerRequired) {
  return LoadFormatStream(*FindFormat(code), stream, headerRequired);
}
void DOdereVaRO::SaveFileOf(int32_t code, const std::string& fileName) { SaveFormatFile(*FindFormat(code), fileName); }
void DOdereVaRO::SaveStreamOf(int32_t code, TStream& stream) { SaveFormatStream(*FindFormat(code), stream); }

void DOdereVaRO::LoadByName(const TFormat& f, const std::string& fileName) {
  if (f.Code != file_type::AviFrame) {
    ImportMetafile(fileName, -1, -1, true);
    return;
  }
  // An AVI source yields its first frame; the code is recorded whatever happens.
  if (OpenAviFile(fileName) > 0) LoadAviFrame(0);
  CloseAviFile();
  params_->FileName = fileName;
  params_->FileType = file_type::AviFrame;
}

void DOdereVaRO::LoadDetected(const std::string& fileName, int32_t code, std::shared_ptr<TStream> opened) {
  const TFormat* f = FindFormat(code);
  if (f && f->Reads() && code != file_type::AviFrame) {
    LoadFormatOpened(*f, fileName, f->ReadsByName ? nullptr : std::move(opened));
    return;
  }
  opened.reset();
  LoadFileAs(fileName, code);
}

// ---------------------------------------------------------------------------

namespace {

// Content detection on a source that names no usable reader, or whose bytes
// fail the test of the format its extension names (extensionCode; 0 for
// none). Returns the detected code when a file loader serves it, else 0;
// opened keeps the source, opened once, for the load (null when it could not
// be opened: the load then reports that). Only regular files are looked at:
// a pipe read here could not be read again by the loader. An AVI frame is
// detected but loads only by its extension.
int32_t ContentCode(const std::string& fileName, int32_t extensionCode, std::shared_ptr<TStream>& opened) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(fileName, ec)) return file_type::None;
  int32_t code = file_type::None;
  try {
    opened = OpenSourceStream(fileName);
    if (extensionCode != file_type::None && StreamPassesTestOf(*opened, extensionCode)) return file_type::None;
    code = FindStreamFormat(*opened);
    opened->SetPosition(0);
  } catch (...) {
    opened.reset();
    return file_type::None;
  }
  const TFormat* f = FindFormat(code);
  if (!f || !f->Reads() || code == file_type::AviFrame || code == extensionCode) return file_type::None;
  return code;
}

}  // namespace

void DOdereVaRO::LoadFile(const std::string& fileName) {
  if (!ie_bitmap_) return;
  if (fileName.empty()) {
    Aborting = true;
    SetLastErrorText("no source file was named");
    DoFinishWork();
    return;
  }
  std::string ext = ExtractLowerExt(fileName);
  if (IsUrlSource(fileName)) {
    LoadUrl(fileName);
    return;
  }
  // The extension decides, unless the content refutes it and is recognised.
  if (const TFormat* f = FindFormatByExtension(ext); f && f->Reads()) {
    // The asynchronous test of the frame, made here once so that the thread
    // repeats the whole dispatch (the frame and its codec run there with
    // nothing of this call's stack).
    if (StartAsyncIfNeeded([this, fileName] { LoadFile(fileName); })) return;
    std::shared_ptr<TStream> opened;
    if (const int32_t code = ContentCode(fileName, f->Code, opened)) {
      LoadDetected(fileName, code, std::move(opened));
      return;
    }
    if (opened) opened->SetPosition(0);
    LoadFormatOpened(*f, fileName, f->ReadsByName ? nullptr : std::move(opened));
    return;
  }

  params_->FileName.clear();
  params_->FileType = file_type::None;
  params_->ResetInfo();
  TIEFileFormatInfo info;
  if (ext.empty() || !FindFormatByExt(ext.substr(1), &info) || !info.ReadFunction) {
    // An extension that names no reader: the content may still say what it is.
    std::shared_ptr<TStream> opened;
    if (const int32_t code = ContentCode(fileName, file_type::None, opened)) {
      if (StartAsyncIfNeeded([this, fileName] { LoadFile(fileName); })) return;
      LoadDetected(fileName, code, std::move(opened));
      return;
    }
    Aborting = true;
    SetLastErrorText("no reader for \"" + fileName + "\" (unknown extension \"" + ext + "\")");
    DoFinishWork();
    return;
  }
  if (StartAsyncIfNeeded([this, fileName] { LoadFile(fileName); })) return;
  // A registered reader knows its file by the parameter set's name, before
  // and after the read; it gets no default resolution.
  TLoadFrameOptions opt;
  opt.FileType = info.FileType;
  opt.FormatName = "registered";
  opt.DefaultResolution = false;
  RunLoadFrame(fileName, opt, [this, fileName, info](TStream& stream, TProgressRec& progress, std::unique_ptr<TIEMask>&) {
    params_->FileName = fileName;
    params_->FileType = info.FileType;
    try {
      info.ReadFunction(stream, *ie_bitmap_, *params_, progress, false);
    } catch (const std::exception& e) {
      Aborting = true;
      SetLastErrorText("cannot read \"" + fileName + "\": " + e.what());
    } catch (...) {
      Aborting = true;
    }
    if (Aborting) SetLastErrorText("cannot read \"" + fileName + "\": the registered reader failed");
  });
}

void DOdereVaRO::SaveFile(const std::string& fileName) {
  if (fileName.empty()) return;
  std::string ext = ExtractLowerExt(fileName);
  if (const TFormat* f = FindFormatByExtension(ext); f && f->Writes()) {
    if (StartAsyncIfNeeded([this, fileName] { SaveFile(fileName); })) return;
    SaveFormatFile(*f, fileName);
    return;
  }

  TIEFileFormatInfo info;
  if (ext.empty() || !FindFormatByExt(ext.substr(1), &info) || !info.WriteFunction) {
    Aborting = true;
    SetLastErrorText("no writer for \"" + fileName + "\" (extension \"" + ext + "\")");
    return;
  }
  if (StartAsyncIfNeeded([this, fileName] { SaveFile(fileName); })) return;
  TSaveFrameOptions opt;
  opt.FormatName = "registered";
  RunSaveFrame(fileName, opt, [this, fileName, info](TStream& stream, TProgressRec& progress) {
    params_->FileName = fileName;
    params_->FileType = info.FileType;
    info.WriteFunction(stream, *ie_bitmap_, *params_, progress);
    if (Aborting) SetLastErrorText("cannot write \"" + fileName + "\": the registered writer failed");
  });
}

}  // namespace k4i
