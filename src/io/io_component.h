// DOdereVaRO: reads an image file into a TIEBitmap and writes one, choosing
// the reader or writer by the file name's extension. Failures are reported
// through Aborting, not by raising; only platform errors (a file that cannot
// be opened or created, memory exhaustion) escape.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "image/bitmap.h"
#include "image/mask.h"
#include "codec_api/file_types.h"
#include "codec_api/format.h"
#include "codec_api/params.h"
#include "codec_api/progress.h"
#include "image/view_link.h"
#include "platform/stream.h"

namespace k4i {

class DOdereVaRO;

// A background thread that runs one load or save of its component.
class TIEIOThread {
 public:
  TIEIOThread(DOdereVaRO* owner, std::function<void()> op);
  std::thread::id ThreadId() const { return id_; }

 private:
  friend class DOdereVaRO;
  DOdereVaRO* owner_;
  std::thread::id id_;
};

// The extension of a path: from the last "." after the last path delimiter
// or drive colon, dot included, lower-cased for A-Z only; empty when none.
std::string ExtractLowerExt(const std::string& path);
std::string LowerAscii(std::string s);

class DOdereVaRO : public TIEParamsOwner {
 public:
  DOdereVaRO();
  virtual ~DOdereVaRO();
  DOdereVaRO(const DOdereVaRO&) = delete;
  DOdereVaRO& operator=(const DOdereVaRO&) = delete;

  virtual void LoadFile(const std::string& fileName);
  virtual void SaveFile(const std::string& fileName);
  virtual void DoFinishWork();

  // Attachment.
  void SetAttachedView(TIEViewLink* view);
  TIEViewLink* AttachedView() const { return view_; }
  bool HasAttachedView() const override { return view_ != nullptr; }
  int32_t ViewDpiX() const override { return view_ ? view_->DpiX() : 0; }
  int32_t ViewDpiY() const override { return view_ ? view_->DpiY() : 0; }
  void SetAttachedBitmap(TSysBitmap* bitmap);
  TSysBitmap* AttachedBitmap() const override { return attached_bitmap_; }
  TIEBitmap* IEBitmap() const { return ie_bitmap_; }
  void SetIEBitmap(TIEBitmap* bitmap);  // not owned
  bool OwnsBitmap() const { return owns_bitmap_ != nullptr; }

  TColor Background() const;
  void SetBackground(TColor c);

  // Properties.
  TIOParamsVals& Params() { return *params_; }
  bool Aborting = false;
  bool StreamHeaders = false;
  bool AutoAdjustDPI = false;
  bool FilteredAdjustDPI = false;
  bool AsyncMode = false;
  bool NativePixelFormat() const { return native_pixel_format_; }
  void SetNativePixelFormat(bool v) {
    native_pixel_format_ = v;
    params_->LoadPaletteIndexed = v;
  }
  std::string ProxyAddress, ProxyUser, ProxyPassword;
  TIEProgressEvent OnProgress;
  TNotifyEvent OnFinishWork;
  // Asked once a writer has run without failing, before its destination is
  // put in place: false fails the save (a reader that fed the writer its
  // rows from another thread may still have failed).
  std::function<bool()> BeforeCommit;

  // Helpers of the frames.
  bool PrepareBitmap(std::initializer_list<TIEPixelFormat> formats = {});
  void UpdateView();
  void AdjustDpi();
  void FillProgress(TProgressRec& p);
  bool IsIOThread();
  size_t RunningThreads();

  // The generic frames of one format: a load from the named file or from a
  // caller's stream at its position, a save to the named file or at a
  // stream's position. They return the file's image count where the format
  // tells it (GIF), 0 otherwise and when the work went to an I/O thread.
  int32_t LoadFormatFile(const TFormat& format, const std::string& fileName);
  // headerRequired: a 12-byte stream header must come first (TIFF).
  int32_t LoadFormatStream(const TFormat& format, TStream& stream, bool headerRequired = false);
  void SaveFormatFile(const TFormat& format, const std::string& fileName);
  // nameForChoices: a name whose extension picks the writer's choices as a
  // file's name would (a Netpbm kind); the stream is written all the same.
  void SaveFormatStream(const TFormat& format, TStream& stream, const std::string& nameForChoices = {});

  // The named entries of the formats, each the generic frame of its format.
  void LoadJpegFile(const std::string& fileName) { LoadFileOf(file_type::Jpeg, fileName); }
  void LoadJp2File(const std::string& fileName) { LoadFileOf(file_type::Jp2, fileName); }
  void LoadJ2kFile(const std::string& fileName) { LoadFileOf(file_type::J2k, fileName); }
  void LoadPngFile(const std::string& fileName) { LoadFileOf(file_type::Png, fileName); }
  void LoadTiffFile(const std::string& fileName) { LoadFileOf(file_type::Tiff, fileName); }
  void LoadPcxFile(const std::string& fileName) { LoadFileOf(file_type::Pcx, fileName); }
  int32_t LoadGifFile(const std::string& fileName) { return LoadFileOf(file_type::Gif, fileName); }
  void LoadBmpFile(const std::string& fileName) { LoadFileOf(file_type::Bmp, fileName); }
  void LoadCurFile(const std::string& fileName) { LoadFileOf(file_type::Cur, fileName); }
  void LoadIcoFile(const std::string& fileName) { LoadFileOf(file_type::Ico, fileName); }
  void LoadTgaFile(const std::string& fileName) { LoadFileOf(file_type::Tga, fileName); }
  void LoadPxmFile(const std::string& fileName) { LoadFileOf(file_type::Pxm, fileName); }
  void LoadWbmpFile(const std::string& fileName) { LoadFileOf(file_type::Wbmp, fileName); }
  void SaveJpegFile(const std::string& fileName) { SaveFileOf(file_type::Jpeg, fileName); }
  void SaveJp2File(const std::string& fileName) { SaveFileOf(file_type::Jp2, fileName); }
  void SaveJ2kFile(const std::string& fileName) { SaveFileOf(file_type::J2k, fileName); }
  void SavePcxFile(const std::string& fileName) { SaveFileOf(file_type::Pcx, fileName); }
  void SaveGifFile(const std::string& fileName) { SaveFileOf(file_type::Gif, fileName); }
  void SaveTiffFile(const std::string& fileName) { SaveFileOf(file_type::Tiff, fileName); }
  void SavePngFile(const std::string& fileName) { SaveFileOf(file_type::Png, fileName); }
  void SaveBmpFile(const std::string& fileName) { SaveFileOf(file_type::Bmp, fileName); }
  void SaveTgaFile(const std::string& fileName) { SaveFileOf(file_type::Tga, fileName); }
  void SavePxmFile(const std::string& fileName) { SaveFileOf(file_type::Pxm, fileName); }
  void SaveIcoFile(const std::string& fileName) { SaveFileOf(file_type::Ico, fileName); }
  void SaveWbmpFile(const std::string& fileName) { SaveFileOf(file_type::Wbmp, fileName); }
  void SavePsFile(const std::string& fileName) { SaveFileOf(file_type::Ps, fileName); }
  void SavePdfFile(const std::string& fileName) { SaveFileOf(file_type::Pdf, fileName); }

  // JPEG stream loader and saver: the image at the stream's position; a
  // 12-byte stream header ("JFIF", padding, data length) is skipped when
  // present, and written when StreamHeaders is set.
  void LoadJpegStream(TStream& stream) { LoadStreamOf(file_type::Jpeg, stream); }
  void SaveJpegStream(TStream& stream) { SaveStreamOf(file_type::Jpeg, stream); }
  // TIFF stream loader and saver: offsets count from the stream's position;
  // with expectHeader a 12-byte stream header ("TIFF", padding, data
  // length) must come first. The saver writes one when StreamHeaders is set.
  void LoadTiffStream(TStream& stream, bool expectHeader = false) { LoadStreamOf(file_type::Tiff, stream, expectHeader); }
  void SaveTiffStream(TStream& stream) { SaveStreamOf(file_type::Tiff, stream); }
  // Stream loader of GIF with frame composition; returns the image count.
  int32_t LoadGifStream(TStream& stream) { return LoadStreamOf(file_type::Gif, stream); }
  void LoadPngStream(TStream& stream) { LoadStreamOf(file_type::Png, stream); }
  void SavePngStream(TStream& stream) { SaveStreamOf(file_type::Png, stream); }
  // JPEG 2000 stream loader: a JP2 file or a code stream (FileType 13 or 14).
  void LoadJ2kStream(TStream& stream) { LoadStreamOf(file_type::Jp2, stream); }
  // JPEG 2000 stream saver: container 0 JP2, otherwise a code stream.
  void SaveJ2kStream(TStream& stream, uint8_t container) {
    SaveStreamOf(container == 0 ? file_type::Jp2 : file_type::J2k, stream);
  }
  // The other formats' stream loaders and savers are LoadStreamAs and
  // SaveStreamAs with their codes. The PCX loader skips a "PCX2" or "PCX"
  // stream header (and requires one when StreamHeaders is set); the saver
  // writes one when StreamHeaders is set.

  // Metafiles and AVI frames, which the platform reads by name.
  void ImportMetafile(const std::string& fileName, int32_t width, int32_t height, bool withAlpha);
  int32_t OpenAviFile(const std::string& fileName);
  void LoadAviFrame(int32_t index);
  void CloseAviFile();
  void LoadUrl(const std::string& url);

  // Multi-page PostScript and PDF documents: each Add writes the bitmap as it
  // is then as the next page; the file appears only when End (or the
  // component's destruction) finishes the document. A failed page or write
  // sets Aborting and discards the document.
  void BeginPsDocument(const std::string& fileName);
  void AddPsPage();
  void EndPsDocument();
  void BeginPdfDocument(const std::string& fileName);
  void AddPdfPage();
  void EndPdfDocument();

  // Multi-page files of every format that holds several images, chosen by
  // the file name's extension: TIFF (a chain of directories), GIF (an
  // animation: each page a frame with the GifDelay it had when added, loop
  // as GifLoopCount says when the document began), ICO (one entry per
  // page, each at its own size), PostScript and PDF (their documents). Each
  // AddDocumentPage converts and writes the bitmap as it is then, as the
  // single-page save would (TIFF pages numbered in PageNumber, of
  // TiffPageCount); the file appears only when EndDocument finishes
  // it, and a failure sets Aborting and discards it. BeginDocument returns
  // false (and opens nothing) for a format that holds one image only.
  static bool HoldsPages(const std::string& fileName);
  bool BeginDocument(const std::string& fileName);
  void AddDocumentPage();
  void EndDocument();
  // Drops the open document and its partial file (a failed or cancelled
  // conversion); the destination is left as it was.
  void DiscardDocument();

  // Typed dispatch: the format code (FileType) comes from the caller or, for
  // LoadStream, from the content. A code without a loader or saver of its
  // own goes to the registry.
  virtual void LoadFileAs(const std::string& fileName, int32_t code);
  virtual void LoadStream(TStream& stream);
  virtual void LoadStreamAs(TStream& stream, int32_t code);
  virtual void SaveStreamAs(TStream& stream, int32_t code);
  // Header-only reads: the parameter set gets the image's fields, no pixels
  // are decoded and the bitmap keeps its content. The outcome is FileType,
  // 0 when nothing was recognised or the read failed; they never raise.
  virtual void ReadFileHeader(const std::string& fileName);
  virtual void ReadFileHeaderAs(const std::string& fileName, int32_t code);
  virtual void ReadStreamHeader(TStream& stream);
  virtual void ReadStreamHeaderAs(TStream& stream, int32_t code);

  // ---- The frames under the generic format frames and the registered readers ----
  struct TLoadFrameOptions {
    int32_t FileType = 0;
    const char* FormatName = "";  // for messages, e.g. "BMP"
    bool MaskToAlpha = false;
    bool AdjustDpiAfter = true;
    bool ViewResolution = true;
    bool DefaultResolution = true;
    // The codec has recorded the file's code itself (in the parameter set).
    bool CodecSetsFileType = false;
  };
  // When a frame is called directly (not through LoadFile/SaveFile) with
  // AsyncMode on and a bitmap the component does not own, the frame copies
  // the codec functor to a TIEIOThread and returns at once: such functors
  // must capture by value (or [this]), never references to the caller's
  // locals. A codec that raises leaves Aborting set; the error propagates.
  using TLoadCodec = std::function<void(TStream& stream, TProgressRec& progress, std::unique_ptr<TIEMask>& mask)>;
  // The common load frame: async test, Aborting set, PrepareBitmap,
  // ResetInfo, open, Aborting cleared, alpha dropped, codec, default
  // resolution, mask to alpha, AdjustDpi, FileName/FileType, view update,
  // DoFinishWork.
  void RunLoadFrame(const std::string& fileName, const TLoadFrameOptions& opt, const TLoadCodec& codec);
  // The same frame on a caller's stream, from its current position; the
  // parameter set's FileName is cleared.
  void RunLoadStreamFrame(TStream& stream, const TLoadFrameOptions& opt, const TLoadCodec& codec);

  // The pixel formats a writer takes as they are; empty: all of them.
  using TPixelFormatSet = std::vector<TIEPixelFormat>;
  struct TSaveFrameOptions {
    const char* FormatName = "";
    // A bitmap in another format reaches the writer as ie24Rgb: converted in
    // the component's own bitmap when ConvertInPlace (as the host has always
    // seen it), except a 1-bit image, which the writer gets as a copy.
    TPixelFormatSet Accepts = {ie24Rgb, ie1Bit};
    bool ConvertInPlace = true;
  };
  using TSaveCodec = std::function<void(TStream& stream, TProgressRec& progress)>;
  // The common save frame. The data goes to a new file beside the
  // destination, which replaces the destination only when the save ends
  // without Aborting and without an error.
  void RunSaveFrame(const std::string& fileName, const TSaveFrameOptions& opt, const TSaveCodec& codec);
  // The same frame writing at a caller's stream's position.
  void RunSaveStreamFrame(TStream& stream, const TSaveFrameOptions& opt, const TSaveCodec& codec);
  // Runs op on a background thread when the asynchronous conditions hold.
  bool StartAsyncIfNeeded(std::function<void()> op);

  // Records a readable reason for the failure in this thread.
  static void NoteFailure(const std::string& text);

 private:
  friend class TIEIOThread;
  int32_t LoadFileOf(int32_t code, const std::string& fileName);
  int32_t LoadStreamOf(int32_t code, TStream& stream, bool headerRequired = false);
  void SaveFileOf(int32_t code, const std::string& fileName);
  void SaveStreamOf(int32_t code, TStream& stream);
  // The load frame on a file opened already (by content detection); null:
  // the frame opens it.
  int32_t LoadFormatOpened(const TFormat& format, const std::string& fileName, std::shared_ptr<TStream> opened);
  // The codec call inside both load frames; returns the file's image count.
  int32_t ReadWithFormat(const TFormat& format, TStream& stream, TProgressRec& progress,
                         std::unique_ptr<TIEMask>& mask, bool fromStream, bool headerRequired);
  void RunLoadFrameOn(const std::string& fileName, std::shared_ptr<TStream> opened, const TLoadFrameOptions& opt,
                      const TLoadCodec& codec);
  // The load of a detected code, on the opened source when its format reads
  // streams.
  void LoadDetected(const std::string& fileName, int32_t code, std::shared_ptr<TStream> opened);
  // Metafiles and AVI frames: the platform reads them by name.
  void LoadByName(const TFormat& format, const std::string& fileName);
  void ThreadFinished(TIEIOThread* t);
  void LoadFrameBody(TStream& stream, const std::string& fileName, const TLoadFrameOptions& opt,
                     const TLoadCodec& codec);
  // Converts as opt says; a copy made for the writer is returned.
  std::unique_ptr<TIEBitmap> ConvertForSave(const TSaveFrameOptions& opt);
  void SaveFrameBody(TStream& stream, const TSaveFrameOptions& opt, const TSaveCodec& codec);
  void NoteLoadFailure(const char* format, const std::string& fileName);
  void NoteSaveFailure(const char* format, const std::string& fileName);

  TSysBitmap* attached_bitmap_ = nullptr;
  TIEBitmap* ie_bitmap_ = nullptr;
  std::unique_ptr<TIEBitmap> owns_bitmap_;
  TIEViewLink* view_ = nullptr;
  TColor background_ = clBlack;
  bool native_pixel_format_ = false;
  std::unique_ptr<TIOParamsVals> params_;
  std::mutex thread_lock_;
  std::vector<std::unique_ptr<TIEIOThread>> threads_;
  // The open AVI file and the open documents exist only once OpenAviFile or
  // a Begin...Document made them: a component that converts one image holds
  // neither and runs none of their code.
  struct AviState;
  struct TAviStateDeleter {
    void operator()(AviState* a) const;
  };
  std::unique_ptr<AviState, TAviStateDeleter> avi_;
  struct TOpenDocuments;
  struct TOpenDocumentsDeleter {
    void operator()(TOpenDocuments* d) const;
  };
  std::unique_ptr<TOpenDocuments, TOpenDocumentsDeleter> documents_;
  TOpenDocuments& Documents();
  // Finishes the open documents (documents_ is set).
  void CloseDocuments();
};

// Process-wide start-up (LZW defaults, colour-space conversion, default
// resolution, registry, bitmap settings); safe to call from any thread, runs once.
void EnsureLibraryInitialized();

}  // namespace k4i
