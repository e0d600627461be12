// Icon and cursor load adapters and the icon save adapter.
#include "codecs/ico/ico_codec.h"
#include "codec_api/file_types.h"
#include "io/io_component.h"
#include "platform/last_error.h"

namespace k4i {

namespace {

// The leading sizes with a width of at least 1, each with its bit count.
void WriteIcoFromComponent(DOdereVaRO& io, TStream& stream, TProgressRec& progress) {
  TIOParamsVals& p = io.Params();
  std::vector<TIcoSize> sizes;
  std::vector<int32_t> bitCounts;
  // The first entry with a width below 1 ends the list: widths 32, 16, 0, 48 give two images, 32
  // and 16. IcoBitCount is read at the same index, so it needs an entry for each size taken.
  for (size_t i = 0; i < p.IcoSizes.size() && p.IcoSizes[i].Width >= 1; ++i) {
    sizes.push_back(p.IcoSizes[i]);
    bitCounts.push_back(p.IcoBitCount[i]);
  }
  if (sizes.empty()) {
    // An icon without images is not a usable file.
    progress.Abort();
    // Returning here means WriteIcoStream is not called, and the caller finds the reason in the
    // last error text.
    SetLastErrorText("no icon sizes were requested (IcoSizes is empty)");
    return;
  }
  WriteIcoStream(stream, *io.IEBitmap(), p, bitCounts, sizes, progress);
}

}  // namespace

void DOdereVaRO::LoadIcoFile(const std::string& fileName) {
  TLoadFrameOptions opt;
  opt.FileType = file_type::Ico;
  opt.FormatName = "icon";
  // The reader hands transparency back through the mask argument, so the frame still has to turn
  // it into alpha. The GIF loaders switch this off because their composition does that itself.
  opt.MaskToAlpha = true;
  // The frame may run this closure on the I/O thread after LoadIcoFile has returned, so it
  // captures nothing by reference to a local.
  RunLoadFrame(fileName, opt, [this](TStream& stream, TProgressRec& progress, std::unique_ptr<TIEMask>& mask) {
    ReadIcoStream(stream, *IEBitmap(), Params(), false, progress, mask, false);
  });
}

// Follows the same path as LoadIcoFile; only the recorded type, the name for messages and the
// reader differ.
void DOdereVaRO::LoadCurFile(const std::string& fileName) {
  TLoadFrameOptions opt;
  opt.FileType = file_type::Cur;
  opt.FormatName = "cursor";
  opt.MaskToAlpha = true;
  RunLoadFrame(fileName, opt, [this](TStream& stream, TProgressRec& progress, std::unique_ptr<TIEMask>& mask) {
    ReadCurStream(stream, *IEBitmap(), Params(), false, progress, mask, false);
  });
}

void DOdereVaRO::SaveIcoFile(const std::string& fileName) {
  TSaveFrameOptions opt;
  opt.FormatName = "icon";
  // IcoSizes and IcoBitCount are read when the closure runs, not when SaveIcoFile is called, so
  // they must stay unchanged until the save is done.
  RunSaveFrame(fileName, opt,
               [this](TStream& stream, TProgressRec& progress) { WriteIcoFromComponent(*this, stream, progress); });
}

void DOdereVaRO::LoadIcoStream(TStream& stream) {
  TLoadFrameOptions opt;
  opt.FileType = file_type::Ico;
  opt.FormatName = "icon";
  opt.MaskToAlpha = true;
  RunLoadStreamFrame(stream, opt, [this](TStream& s, TProgressRec& progress, std::unique_ptr<TIEMask>& mask) {
    ReadIcoStream(s, *IEBitmap(), Params(), false, progress, mask, false);
  });
}

void DOdereVaRO::LoadCurStream(TStream& stream) {
  TLoadFrameOptions opt;
  opt.FileType = file_type::Cur;
  opt.FormatName = "cursor";
  opt.MaskToAlpha = true;
  // The closure works on the stream the frame passes in and does not capture the caller's
  // reference.
  RunLoadStreamFrame(stream, opt, [this](TStream& s, TProgressRec& progress, std::unique_ptr<TIEMask>& mask) {
    ReadCurStream(s, *IEBitmap(), Params(), false, progress, mask, false);
  });
}

void DOdereVaRO::SaveIcoStream(TStream& stream) {
  TSaveFrameOptions opt;
  opt.FormatName = "icon";
  // Shares WriteIcoFromComponent with the file saver, so an empty size list aborts in the same
  // way.
  RunSaveStreamFrame(stream, opt, [this](TStream& s, TProgressRec& progress) { WriteIcoFromComponent(*this, s, progress); });
}

}  // namespace k4i
