// Multi-page PostScript and PDF documents (a single page is the formats'
// own save frame).
#include <cerrno>
#include <cstring>

#include "codecs/pdf/pdf_writer.h"
#include "codecs/ps/ps_writer.h"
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
};

void DOdereVaRO::TOpenDocumentsDeleter::operator()(TOpenDocuments* d) const { delete d; }

DOdereVaRO::TOpenDocuments& DOdereVaRO::Documents() {
  if (!documents_) documents_.reset(new TOpenDocuments);
  return *documents_;
}

void DOdereVaRO::CloseDocuments() {
  if (documents_->ps) EndPsDocument();
  if (documents_->pdf) EndPdfDocument();
}

namespace {

// Converts the bitmap as the single-page savers' frame does and runs one
// step of a document with a fresh progress context; false when it failed.
template <typename Step>
bool RunDocumentStep(DOdereVaRO& io, Step step) {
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

}  // namespace k4i
