// PNG load and save adapters, for files and for caller-supplied streams.
// The load exchanges the component's Background with PngBackground (the
// colour the reader composites on, replaced by the file's bKGD) and turns
// the mask into the alpha channel; the save passes the alpha channel as a
// mask and converts no pixel format.
#include "codecs/png/png_codec.h"
#include "io/io_component.h"
#include "platform/last_error.h"

namespace k4i {

namespace {

class TFinishGuard {
 public:
  explicit TFinishGuard(DOdereVaRO& io) : io_(io) {}
  ~TFinishGuard() noexcept(false) { io_.DoFinishWork(); }

 private:
  DOdereVaRO& io_;
};

void ReadPngIntoComponent(DOdereVaRO& io, TStream& stream, TProgressRec& progress, std::unique_ptr<TIEMask>& mask) {
  io.Params().PngBackground = HostColorToTriple(io.Background());
  ReadPngStream(stream, *io.IEBitmap(), io.Params(), progress, false, mask, false);
  io.SetBackground(TripleToHostColor(io.Params().PngBackground));
}

void WritePngFromComponent(DOdereVaRO& io, TStream& stream, TProgressRec& progress) {
  TIEBitmap& b = *io.IEBitmap();
  std::unique_ptr<TIEMask> mask;
  if (b.HasAlpha()) {
    mask = std::make_unique<TIEMask>();
    b.AlphaChannel()->AlphaToMask(*mask);
  }
  WritePngStream(stream, b, io.Params(), mask.get(), progress);
}

}  // namespace

void DOdereVaRO::LoadPngFile(const std::string& fileName) {
  TLoadFrameOptions opt;
  opt.FileType = 8;
  opt.FormatName = "PNG";
  opt.MaskToAlpha = true;
  RunLoadFrame(fileName, opt, [this](TStream& stream, TProgressRec& progress, std::unique_ptr<TIEMask>& mask) {
    ReadPngIntoComponent(*this, stream, progress, mask);
  });
}

void DOdereVaRO::LoadPngStream(TStream& stream) {
  if (StartAsyncIfNeeded([this, &stream] { LoadPngStream(stream); })) return;
  Aborting = true;
  TFinishGuard finish(*this);
  if (!PrepareBitmap()) return;
  Params().ResetInfo();
  Aborting = false;
  TProgressRec progress;
  FillProgress(progress);
  IEBitmap()->DropAlpha();
  std::unique_ptr<TIEMask> mask;
  ReadPngIntoComponent(*this, stream, progress, mask);
  if (Params().DpiX() < 2) Params().SetDpiX(DefaultDpiX);
  if (Params().DpiY() < 2) Params().SetDpiY(DefaultDpiY);
  if (mask && !Aborting) {
    if (TIEBitmap* a = IEBitmap()->GetAlpha()) a->AlphaFromMask(mask.get());
  }
  mask.reset();
  if (AutoAdjustDPI && !Aborting) AdjustDpi();
  Params().FileName.clear();
  Params().FileType = 8;
  if (AttachedView()) AttachedView()->SetDpi(Params().DpiX(), Params().DpiY());
  UpdateView();
  if (Aborting) SetLastErrorText("cannot read the PNG stream: damaged or unsupported PNG data");
}

void DOdereVaRO::SavePngFile(const std::string& fileName) {
  TSaveFrameOptions opt;
  opt.FormatName = "PNG";
  opt.ConvertTo24 = false;
  RunSaveFrame(fileName, opt,
               [this](TStream& stream, TProgressRec& progress) { WritePngFromComponent(*this, stream, progress); });
}

void DOdereVaRO::SavePngStream(TStream& stream) {
  if (StartAsyncIfNeeded([this, &stream] { SavePngStream(stream); })) return;
  Aborting = true;
  TFinishGuard finish(*this);
  if (!PrepareBitmap()) return;
  Aborting = false;
  TProgressRec progress;
  FillProgress(progress);
  WritePngFromComponent(*this, stream, progress);
  if (Aborting) SetLastErrorText("cannot write the PNG stream");
}

}  // namespace k4i
