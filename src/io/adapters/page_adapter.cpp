// Multi-page PostScript and PDF documents (a single page is the formats'
// own save frame).
#include <cerrno>
#include <cstring>

#include "codecs/gif/gif_animation.h"
#include "codecs/ico/ico_codec.h"
#include "codecs/pdf/pdf_writer.h"
#include "codecs/ps/ps_writer.h"
#include "codecs/tiff/tiff_codec.h"
#include "io/formats.h"
#include "io/io_component.h"
#include "platform/atomic_file.h"
#include "platform/last_error.h"

namespace k4i {

// The open documents: each writes to a temporary file that replaces the
// destination when the document ends well.
struct DOdereVaRO::TOpenDocuments {
  std::unique_ptr<TAtomicFileWriter> psFile;
  std::unique_ptr<TPsDocument> ps;
  std::string psName;
  std::unique_ptr<TAtomicFileWriter> pdfFile;
  TPdfDocumentHandle pdf;
  std::string pdfName;
  // The document of BeginDocument: its format, and for TIFF the file being
  // written, for GIF and ICO the pages written one by one, joined at the end.
  int32_t pageCode = file_type::None;
  bool pageOpen = false;
  std::string pageName;
  std::unique_ptr<TAtomicFileWriter> pageFile;
  TTiffChain tiff;
  std::vector<TGifAnimationFrame> gifFrames;
  int32_t gifLoop = -1;
  std::vector<std::vector<uint8_t>> icons;
};

// Defined here, where TOpenDocuments is a complete type, so that the class can own one through a
// mere forward declaration.
void DOdereVaRO::TOpenDocumentsDeleter::operator()(TOpenDocuments* d) const { delete d; }

DOdereVaRO::TOpenDocuments& DOdereVaRO::Documents() {
  if (!documents_) documents_.reset(new TOpenDocuments);
  return *documents_;
}

void DOdereVaRO::CloseDocuments() {
  if (documents_->ps) EndPsDocument();
  if (documents_->pdf) EndPdfDocument();
  if (documents_->pageOpen) EndDocument();
}

namespace {

// Converts the bitmap as the single-page savers' frame does and runs one
// step of a document with a fresh progress context; false when it failed.
template <typename Step>
bool RunDocumentStep(DOdereVaRO& io, Step step) {
  // Clears the result of an earlier operation, as the return value is read from this flag. An
  // exception sets it and travels on, so the callers' code after the step does not run.
  io.Aborting = false;
  TProgressRec progress;
  io.FillProgress(progress);
  try {
    step(progress);
  } catch (...) {
    io.Aborting = true;
    throw;
  }
  return !io.Aborting;
}

}  // namespace

void DOdereVaRO::BeginPsDocument(const std::string& fileName) {
  TOpenDocuments& d = Documents();
  // A document that is still open is dropped without being ended or committed. It is released
  // before its file writer is replaced.
  d.ps.reset();
  d.psFile = std::make_unique<TAtomicFileWriter>(fileName);
  d.psName = fileName;
  if (!RunDocumentStep(*this, [&](TProgressRec& p) { d.ps = PsBeginDocument(d.psFile->Stream(), Params(), p); })) {
    d.psFile.reset();
    d.ps.reset();
  }
}

void DOdereVaRO::AddPsPage() {
  if (!documents_ || !documents_->ps) {
    Aborting = true;
    SetLastErrorText("no PostScript document is open");
    return;
  }
  TOpenDocuments& d = *documents_;
  if (!PrepareBitmap()) return;
  TIEPixelFormat f = IEBitmap()->Format();
  if (f != ie24Rgb && f != ie1Bit) IEBitmap()->ChangeFormat(ie24Rgb);
  if (!RunDocumentStep(*this, [&](TProgressRec& p) { PsAddPage(*d.ps, d.psFile->Stream(), *IEBitmap(), p, Params()); })) {
    d.ps.reset();
    d.psFile.reset();
    SetLastErrorText("cannot write \"" + d.psName + "\" as PostScript");
  }
  DoFinishWork();
}

void DOdereVaRO::EndPsDocument() {
  if (!documents_ || !documents_->ps) return;
  TOpenDocuments& d = *documents_;
  const bool ok = RunDocumentStep(*this, [&](TProgressRec& p) { PsEndDocument(std::move(d.ps), d.psFile->Stream(), p); });
  if (ok && !d.psFile->Commit()) {
    Aborting = true;
    SetLastErrorText("cannot write \"" + d.psName + "\": " + std::strerror(errno));
  }
  d.ps.reset();
  d.psFile.reset();
}

void DOdereVaRO::BeginPdfDocument(const std::string& fileName) {
  TOpenDocuments& d = Documents();
  d.pdf.reset();
  d.pdfFile = std::make_unique<TAtomicFileWriter>(fileName);
  d.pdfName = fileName;
  // Cleared by hand, since no RunDocumentStep is used here: starting a PDF takes neither a stream
  // nor a progress context.
  Aborting = false;
  d.pdf = PdfBeginDocument();
}

void DOdereVaRO::AddPdfPage() {
  if (!documents_ || !documents_->pdf) {
    Aborting = true;
    SetLastErrorText("no PDF document is open");
    return;
  }
  TOpenDocuments& d = *documents_;
  if (!PrepareBitmap()) return;
  TIEPixelFormat f = IEBitmap()->Format();
  if (f != ie24Rgb && f != ie1Bit) IEBitmap()->ChangeFormat(ie24Rgb);
  if (!RunDocumentStep(*this, [&](TProgressRec& p) { PdfAddPage(*d.pdf, *IEBitmap(), Params(), p); })) {
    d.pdf.reset();
    d.pdfFile.reset();
    SetLastErrorText("cannot write \"" + d.pdfName + "\" as PDF");
  }
  DoFinishWork();
}

void DOdereVaRO::EndPdfDocument() {
  if (!documents_ || !documents_->pdf) return;
  TOpenDocuments& d = *documents_;
  const bool ok = RunDocumentStep(*this, [&](TProgressRec& p) {
    PdfEndDocument(std::move(d.pdf), d.pdfFile->Stream(), Params(), p);
  });
  if (ok && !d.pdfFile->Commit()) {
    Aborting = true;
    SetLastErrorText("cannot write \"" + d.pdfName + "\": " + std::strerror(errno));
  }
  d.pdf.reset();
  d.pdfFile.reset();
}

namespace {

int32_t PageFormatOf(const std::string& fileName) {
  const TFormat* f = FindFormatByExtension(ExtractLowerExt(fileName));
  if (!f) return file_type::None;
  switch (f->Code) {
    case file_type::Tiff:
    case file_type::Gif:
    case file_type::Ico:
    case file_type::Ps:
    case file_type::Pdf:
      return f->Code;
    default:
      return file_type::None;
  }
}

}  // namespace

bool DOdereVaRO::HoldsPages(const std::string& fileName) { return PageFormatOf(fileName) != file_type::None; }

bool DOdereVaRO::BeginDocument(const std::string& fileName) {
  const int32_t code = PageFormatOf(fileName);
  if (code == file_type::None) return false;
  Aborting = false;
  if (code == file_type::Ps) {
    BeginPsDocument(fileName);
  } else if (code == file_type::Pdf) {
    BeginPdfDocument(fileName);
  } else {
    TOpenDocuments& d = Documents();
    d.pageCode = code;
    d.pageName = fileName;
    d.tiff = TTiffChain{};
    d.tiff.Numbered = true;
    d.gifFrames.clear();
    d.icons.clear();
    d.gifLoop = Params().GifLoopCount;
    d.pageFile = std::make_unique<TAtomicFileWriter>(fileName);
  }
  Documents().pageCode = code;
  Documents().pageOpen = !Aborting;
  return true;
}

void DOdereVaRO::AddDocumentPage() {
  if (!documents_ || !documents_->pageOpen) {
    Aborting = true;
    SetLastErrorText("no document is open");
    return;
  }
  TOpenDocuments& d = *documents_;
  if (d.pageCode == file_type::Ps) return AddPsPage();
  if (d.pageCode == file_type::Pdf) return AddPdfPage();
  TIOParamsVals& p = Params();
  bool failed = false;
  std::string why;
  if (d.pageCode == file_type::Tiff) {
    TSaveFrameOptions opt;
    opt.FormatName = "TIFF";
    opt.Accepts.clear();  // the TIFF writer converts what it must itself
    RunSaveStreamFrame(d.pageFile->Stream(), opt, [this, &d](TStream& s, TProgressRec& progress) {
      if (!AppendTiffPage(s, d.tiff, IEBitmap(), Params(), progress)) Aborting = true;
    });
    failed = Aborting;
  } else {
    // Each frame or entry is written as a file of its own, then joined.
    TMemoryStream one;
    if (d.pageCode == file_type::Gif) {
      // Composed frames cover the whole screen and may hold the colours of
      // several frames' tables: each gets a full table of its own.
      const int32_t left = p.GifLeft, top = p.GifTop, bits = p.BitsPerSample;
      p.GifLeft = p.GifTop = 0;
      p.BitsPerSample = 8;
      SaveStreamAs(one, file_type::Gif);
      p.GifLeft = left, p.GifTop = top, p.BitsPerSample = bits;
      failed = Aborting;
      if (!failed) {
        // A frame that is partly transparent is cleared before the next
        // one: composed frames carry everything they show.
        TGifAnimationFrame f;
        f.File = std::move(one.Data());
        f.Delay = p.GifDelay;
        f.Disposal = p.GifHasTransparency ? 2 : 1;
        d.gifFrames.push_back(std::move(f));
      }
    } else {
      // One entry at the page's own size. A page over 256 a side (the
      // directory's limit) gets a 256 x 256 entry with the page fitted
      // inside, keeping its aspect ratio, as new icons' entries are.
      const auto sizes = p.IcoSizes;
      const auto bits = p.IcoBitCount;
      TIEBitmap* b = IEBitmap();
      int32_t w = b ? b->Width() : 0, h = b ? b->Height() : 0;
      if (w > 256 || h > 256) w = h = 256;
      const int32_t page = int32_t(d.icons.size());
      const int32_t bitCount = page < int32_t(bits.size()) && p.FileType == file_type::Ico ? bits[size_t(page)] : bits[0];
      p.IcoSizes.fill(TIcoSize{0, 0});
      p.IcoBitCount.fill(0);
      p.IcoSizes[0] = TIcoSize{w, h};
      p.IcoBitCount[0] = bitCount;
      SaveStreamAs(one, file_type::Ico);
      p.IcoSizes = sizes;
      p.IcoBitCount = bits;
      failed = Aborting;
      if (!failed) d.icons.push_back(std::move(one.Data()));
    }
  }
  if (failed) {
    d.pageFile.reset();
    d.pageOpen = false;
    d.gifFrames.clear();
    d.icons.clear();
    Aborting = true;
    if (!HasLastErrorText()) SetLastErrorText("cannot write \"" + d.pageName + "\"");
  }
}

void DOdereVaRO::DiscardDocument() {
  if (!documents_) return;
  TOpenDocuments& d = *documents_;
  d.pageOpen = false;
  d.ps.reset();
  d.psFile.reset();
  d.pdf.reset();
  d.pdfFile.reset();
  d.pageFile.reset();
  d.gifFrames.clear();
  d.icons.clear();
}

void DOdereVaRO::EndDocument() {
  if (!documents_ || !documents_->pageOpen) return;
  TOpenDocuments& d = *documents_;
  d.pageOpen = false;
  if (d.pageCode == file_type::Ps) return EndPsDocument();
  if (d.pageCode == file_type::Pdf) return EndPdfDocument();
  Aborting = false;
  std::string why;
  std::vector<uint8_t> joined;
  bool ok = true;
  if (d.pageCode == file_type::Gif) ok = AssembleGifAnimation(d.gifFrames, d.gifLoop, joined, why);
  else if (d.pageCode == file_type::Ico) ok = AssembleIcoEntries(d.icons, joined, why);
  else if (d.tiff.Pages == 0) ok = false, why = "a TIFF file needs a page";
  d.gifFrames.clear();
  d.icons.clear();
  if (ok && !joined.empty()) {
    TStream& s = d.pageFile->Stream();
    for (size_t at = 0; ok && at < joined.size();) {
      const int32_t n = int32_t(std::min<size_t>(joined.size() - at, 1 << 20));
      ok = s.Write(joined.data() + at, n) == n;
      at += size_t(n);
      if (!ok) why = std::strerror(s.WriteErrno() ? s.WriteErrno() : EIO);
    }
  }
  if (ok && !d.pageFile->Commit()) {
    ok = false;
    why = std::strerror(errno);
  }
  d.pageFile.reset();
  if (!ok) {
    Aborting = true;
    SetLastErrorText("cannot write \"" + d.pageName + "\": " + why);
  }
}

}  // namespace k4i
