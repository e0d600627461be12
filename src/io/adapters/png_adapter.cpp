// PNG load and save adapters, for files and for caller-supplied streams.
// The load exchanges the component's Background with PngBackground (the
// colour the reader composites on, replaced by the file's bKGD) and turns
// the mask into the alpha channel; the save passes the alpha channel as a
// mask.
#include "codecs/png/png_codec.h"
#include "codec_api/file_types.h"
#include "io/io_component.h"
#include "platform/last_error.h"

namespace k4i {

namespace {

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

// A floating-point image is written from its 24-bit form.
const DOdereVaRO::TPixelFormatSet kPngWriterTakes = {ie1Bit, ie8Palette, ie8Gray, ie16Gray, ie24Rgb};

}  // namespace

void DOdereVaRO::LoadPngFile(const std::string& fileName) {
  TLoadFrameOptions opt;
  opt.FileType = file_type::Png;
  opt.FormatName = "PNG";
  opt.MaskToAlpha = true;
  RunLoadFrame(fileName, opt, [this](TStream& stream, TProgressRec& progress, std::unique_ptr<TIEMask>& mask) {
    ReadPngIntoComponent(*this, stream, progress, mask);
  });
}

void DOdereVaRO::LoadPngStream(TStream& stream) {
  TLoadFrameOptions opt;
  opt.FileType = file_type::Png;
  opt.FormatName = "PNG";
  opt.MaskToAlpha = true;
  RunLoadStreamFrame(stream, opt, [this](TStream& s, TProgressRec& progress, std::unique_ptr<TIEMask>& mask) {
    ReadPngIntoComponent(*this, s, progress, mask);
  });
}

void DOdereVaRO::SavePngFile(const std::string& fileName) {
  TSaveFrameOptions opt;
  opt.FormatName = "PNG";
  opt.Accepts = kPngWriterTakes;
  opt.ConvertInPlace = false;
  RunSaveFrame(fileName, opt,
               [this](TStream& stream, TProgressRec& progress) { WritePngFromComponent(*this, stream, progress); });
}

void DOdereVaRO::SavePngStream(TStream& stream) {
  TSaveFrameOptions opt;
  opt.FormatName = "PNG";
  opt.Accepts = kPngWriterTakes;
  opt.ConvertInPlace = false;
  RunSaveStreamFrame(stream, opt,
                     [this](TStream& s, TProgressRec& progress) { WritePngFromComponent(*this, s, progress); });
}

}  // namespace k4i
