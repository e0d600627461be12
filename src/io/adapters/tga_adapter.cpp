// Targa load and save adapters.
#include "codecs/tga/tga_codec.h"
#include "codec_api/file_types.h"
#include "io/io_component.h"

namespace k4i {

namespace {

// Transparency travels to the writer as a mask made from the alpha channel.
void WriteTgaFromComponent(DOdereVaRO& io, TStream& stream, TProgressRec& progress) {
  // Shared by the file and stream saves, so both treat transparency alike.
  TIEBitmap& bitmap = *io.IEBitmap();
  std::unique_ptr<TIEMask> mask;
  // With a null alpha channel the mask stays empty and the writer receives a null pointer.
  if (TIEBitmap* alpha = bitmap.AlphaChannel()) {
    // Has to come before AlphaToMask, so that the conversion works on the rechecked channel.
    alpha->RecheckAllMax();
    mask = std::make_unique<TIEMask>();
    alpha->AlphaToMask(*mask);
  }
  // The writer only borrows the mask, which is freed when this function returns.
  WriteTgaStream(stream, bitmap, io.Params(), mask.get(), progress);
}

}  // namespace

void DOdereVaRO::LoadTgaFile(const std::string& fileName) {
  TLoadFrameOptions opt;
  opt.FileType = file_type::Tga;
  opt.FormatName = "Targa";
  // The reader delivers transparency as a mask; this option has the frame turn it into the alpha
  // channel after the read.
  opt.MaskToAlpha = true;
  RunLoadFrame(fileName, opt, [this](TStream& stream, TProgressRec& progress, std::unique_ptr<TIEMask>& mask) {
    // The first false asks for pixels and not just parameters; TgaHeader in the format table
    // passes true.
    ReadTgaStream(stream, *IEBitmap(), Params(), progress, false, mask, false);
  });
}

void DOdereVaRO::SaveTgaFile(const std::string& fileName) {
  TSaveFrameOptions opt;
  opt.FormatName = "Targa";
  RunSaveFrame(fileName, opt,
               [this](TStream& stream, TProgressRec& progress) { WriteTgaFromComponent(*this, stream, progress); });
}

void DOdereVaRO::LoadTgaStream(TStream& stream) {
  TLoadFrameOptions opt;
  opt.FileType = file_type::Tga;
  opt.FormatName = "Targa";
  opt.MaskToAlpha = true;
  RunLoadStreamFrame(stream, opt, [this](TStream& s, TProgressRec& progress, std::unique_ptr<TIEMask>& mask) {
    ReadTgaStream(s, *IEBitmap(), Params(), progress, false, mask, false);
  });
}

// Writes no stream header, whatever StreamHeaders says.
void DOdereVaRO::SaveTgaStream(TStream& stream) {
  TSaveFrameOptions opt;
  opt.FormatName = "Targa";
  RunSaveStreamFrame(stream, opt, [this](TStream& s, TProgressRec& progress) { WriteTgaFromComponent(*this, s, progress); });
}

}  // namespace k4i
