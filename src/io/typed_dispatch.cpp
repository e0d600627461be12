// Typed dispatch: loading a file or a stream as a given format, loading a
// stream by its content, saving to a stream as a given format, and reading
// only the header fields of a file or stream.
#include <algorithm>

#include "codec_api/file_types.h"
#include "io/detection.h"
#include "io/formats.h"
#include "io/io_component.h"
#include "io/registry.h"
#include "platform/last_error.h"
#include "platform/scope_exit.h"
#include "platform/source_stream.h"

namespace k4i {

namespace {

}  // namespace

void DOdereVaRO::LoadFileAs(const std::string& fileName, int32_t code) {
  // AVI frames load only through LoadFile or the AVI operations.
  const TFormat* f = FindFormat(code);
  if (f && f->Reads() && code != file_type::AviFrame) {
    LoadFormatFile(*f, fileName);
    return;
  }
  params_->ResetInfo();
  params_->FileName.clear();
  params_->FileType = file_type::None;
  TIEFileFormatInfo info;
  if (!FindFormatByType(code, &info) || !info.ReadFunction) {
    Aborting = true;
    SetLastErrorText("cannot read \"" + fileName + "\": no reader for format " + std::to_string(code));
    DoFinishWork();
    return;
  }
  if (StartAsyncIfNeeded([this, fileName, code] { LoadFileAs(fileName, code); })) return;
  Aborting = true;
  TScopeExit finish([this] { DoFinishWork(); });
  if (!PrepareBitmap()) return;
  std::unique_ptr<TStream> stream = OpenSourceStream(fileName);
  Aborting = false;
  TProgressRec progress;
  FillProgress(progress);
  params_->FileName = fileName;
  params_->FileType = info.FileType;
  info.ReadFunction(*stream, *ie_bitmap_, *params_, progress, false);
  if (AutoAdjustDPI && !Aborting) AdjustDpi();
  if (view_) view_->SetDpi(params_->DpiX(), params_->DpiY());
  UpdateView();
}

namespace {

// The registry's reader of the code on the stream (LoadStreamAs for codes
// without a stream loader of their own).
void LoadStreamFromRegistry(DOdereVaRO& io, TStream& stream, int32_t code) {
  if (io.StartAsyncIfNeeded([&io, &stream, code] { LoadStreamFromRegistry(io, stream, code); })) return;
  TIOParamsVals& p = io.Params();
  p.ResetInfo();
  p.FileName.clear();
  p.FileType = file_type::None;
  TIEFileFormatInfo info;
  if (!FindFormatByType(code, &info) || !info.ReadFunction) {
    io.Aborting = true;
    SetLastErrorText(code == file_type::None ? std::string("the data is in no format this library recognises")
                                             : "cannot read the stream: no reader for format " + std::to_string(code));
    io.DoFinishWork();
    return;
  }
  io.Aborting = false;
  TScopeExit finish([&io] { io.DoFinishWork(); });
  if (!io.PrepareBitmap()) return;
  TProgressRec progress;
  io.FillProgress(progress);
  p.FileType = info.FileType;
  info.ReadFunction(stream, *io.IEBitmap(), p, progress, false);
  if (io.AutoAdjustDPI && !io.Aborting) io.AdjustDpi();
  if (TIEViewLink* view = io.AttachedView()) view->SetDpi(p.DpiX(), p.DpiY());
  io.UpdateView();
}

}  // namespace

void DOdereVaRO::LoadStream(TStream& stream) {
  const int32_t code = FindStreamFormat(stream);
  // WBMP has no content test of its own; a registered test that claims it
  // reaches the registry, as unknown content does.
  if (code == file_type::None || code == file_type::Wbmp) {
    LoadStreamFromRegistry(*this, stream, code);
    return;
  }
  LoadStreamAs(stream, code);
}

// A format that reads streams reads this one; any other code (those the
// platform reads by name, registered ones, unknown ones) goes to the registry.
void DOdereVaRO::LoadStreamAs(TStream& stream, int32_t code) {
  const TFormat* f = FindFormat(code);
  if (f && f->Read) {
    LoadFormatStream(*f, stream);
    return;
  }
  LoadStreamFromRegistry(*this, stream, code);
}

void DOdereVaRO::SaveStreamAs(TStream& stream, int32_t code) {
  const TFormat* f = FindFormat(code);
  if (f && f->Write) {
    SaveFormatStream(*f, stream);
    return;
  }
  if (StartAsyncIfNeeded([this, &stream, code] { SaveStreamAs(stream, code); })) return;
  TIEFileFormatInfo info;
  if (!FindFormatByType(code, &info) || !info.WriteFunction) {
    Aborting = true;
    SetLastErrorText("cannot write the stream: no writer for format " + std::to_string(code));
    return;
  }
  Aborting = false;
  TScopeExit finish([this] { DoFinishWork(); });
  if (!PrepareBitmap()) return;
  if (ie_bitmap_->Format() != ie24Rgb && ie_bitmap_->Format() != ie1Bit && !ie_bitmap_->Empty())
    ie_bitmap_->ChangeFormat(ie24Rgb);
  TProgressRec progress;
  FillProgress(progress);
  params_->FileType = info.FileType;
  info.WriteFunction(stream, *ie_bitmap_, *params_, progress);
}

namespace {

// Reads the header fields of the image at the stream's position with the
// reader of the code, into a scratch bitmap so that the component's bitmap
// keeps its content. False when the code has no reader.
bool ReadHeaderFields(TStream& stream, int32_t code, TIOParamsVals& params, TProgressRec& progress) {
  TIEBitmap scratch;
  scratch.SetLocationField(ieMemory);
  const TFormat* f = FindFormat(code);
  if (f && f->ReadHeader) {
    f->ReadHeader(stream, scratch, params, progress);
    MetadataFromFile(*f, params);
    return true;
  }
  TIEFileFormatInfo info;
  if ((f && f->Read) || !FindFormatByType(code, &info) || !info.ReadFunction) return false;
  info.ReadFunction(stream, scratch, params, progress, true);
  return true;
}

}  // namespace

void DOdereVaRO::ReadFileHeaderAs(const std::string& fileName, int32_t code) {
  params_->FileType = code;
  try {
    params_->ResetInfo();
    Aborting = true;
    TProgressRec progress;
    progress.Aborting = &Aborting;
    std::unique_ptr<TStream> stream = OpenSourceStream(fileName);
    Aborting = false;
    // A code without a reader recognises nothing.
    if (!ReadHeaderFields(*stream, code, *params_, progress)) Aborting = true;
  } catch (...) {
    params_->FileType = file_type::None;
  }
  if (Aborting) params_->FileType = file_type::None;
  params_->FileName = fileName;
  DoFinishWork();
}

void DOdereVaRO::ReadFileHeader(const std::string& fileName) {
  int32_t code = file_type::None;
  try {
    code = FindFileFormat(fileName, true);
  } catch (...) {
    code = file_type::None;
  }
  ReadFileHeaderAs(fileName, code);
}

void DOdereVaRO::ReadStreamHeaderAs(TStream& stream, int32_t code) {
  params_->FileType = code;
  int64_t start = -1;
  try {
    start = stream.Position();
    params_->ResetInfo();
    TProgressRec progress;
    progress.Aborting = &Aborting;
    Aborting = false;
    if (!ReadHeaderFields(stream, code, *params_, progress)) Aborting = true;
  } catch (...) {
    params_->FileType = file_type::None;
  }
  if (Aborting) params_->FileType = file_type::None;
  // A header read leaves the stream where it found it.
  try {
    if (start >= 0) stream.SetPosition(start);
  } catch (...) {
  }
  DoFinishWork();
}

void DOdereVaRO::ReadStreamHeader(TStream& stream) {
  int32_t code = file_type::None;
  try {
    code = FindStreamFormat(stream);
  } catch (...) {
    code = file_type::None;
  }
  ReadStreamHeaderAs(stream, code);
}

}  // namespace k4i
