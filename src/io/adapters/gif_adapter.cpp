// GIF load and save adapters: the frame composition runs in the codec; the
// component takes the background colour a viewer shows.
#include <memory>

#include "codec_api/file_types.h"
#include "codecs/gif/gif.h"
#include "codecs/gif/gif_frames.h"
#include "io/io_component.h"

namespace k4i {

// The count lives beside the closure: with AsyncMode the frame may run it on
// the I/O thread after this call has returned (the result is then 0).
int32_t DOdereVaRO::LoadGifFile(const std::string& fileName) {
  auto count = std::make_shared<int32_t>(0);
  TLoadFrameOptions opt;
  opt.FileType = file_type::Gif;
  opt.FormatName = "GIF";
  opt.MaskToAlpha = false;  // the composition has already made the alpha channel
  RunLoadFrame(fileName, opt, [this, count](TStream& stream, TProgressRec& progress, std::unique_ptr<TIEMask>&) {
    *count = ComposeGifFrames(stream, *IEBitmap(), Params(), progress);
    SetBackground(TripleToHostColor(GifDisplayBackground(Params())));
  });
  return *count;
}

int32_t DOdereVaRO::LoadGifStream(TStream& stream) {
  auto count = std::make_shared<int32_t>(0);
  TLoadFrameOptions opt;
  opt.FileType = file_type::Gif;
  opt.FormatName = "GIF";
  opt.MaskToAlpha = false;
  RunLoadStreamFrame(stream, opt, [this, count](TStream& s, TProgressRec& progress, std::unique_ptr<TIEMask>&) {
    *count = ComposeGifFrames(s, *IEBitmap(), Params(), progress);
    SetBackground(TripleToHostColor(GifDisplayBackground(Params())));
  });
  return *count;
}

void DOdereVaRO::SaveGifFile(const std::string& fileName) {
  TSaveFrameOptions opt;
  opt.FormatName = "GIF";
  opt.Accepts = {};  // the writer takes every format
  RunSaveFrame(fileName, opt, [this](TStream& stream, TProgressRec& progress) {
    WriteGifStream(stream, *IEBitmap(), Params(), progress);
  });
}

void DOdereVaRO::SaveGifStream(TStream& stream) {
  TSaveFrameOptions opt;
  opt.FormatName = "GIF";
  opt.Accepts = {};
  RunSaveStreamFrame(stream, opt,
                     [this](TStream& s, TProgressRec& progress) { WriteGifStream(s, *IEBitmap(), Params(), progress); });
}

}  // namespace k4i
