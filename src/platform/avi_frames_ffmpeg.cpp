// Linux side of the AVI frame service: FFmpeg's AVI demuxer over our own
// file reader (no protocol is ever opened), its decoders, and swscale for
// compressed streams.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/avi_frames.h"
#include "platform/avi_module.h"
#include "platform/limits.h"

namespace k4i {
namespace {

// FFmpeg's messages go into the text of the call that is running on this
// thread, never to standard error. The texts live in one guarded map, not in
// a thread_local: this file is in a module loaded with dlopen, where a
// thread_local is a dynamic TLS block that glibc allocates on first use, and
// LeakSanitizer's scan at exit misreads such a block when it happens to sit
// 16 bytes past a page boundary (it takes the allocator's chunk header for
// glibc's own TLS header and scans a garbage range). Messages from FFmpeg's
// own worker threads have no call to go to and are dropped.
std::mutex g_log_lock;
std::map<std::thread::id, std::string> g_logs;

// Collects the messages of one call on this thread, from construction to
// destruction; calls do not nest.
class TLogCapture {
 public:
  TLogCapture() {
    std::lock_guard<std::mutex> hold(g_log_lock);
    g_logs[std::this_thread::get_id()].clear();
  }
  ~TLogCapture() {
    std::lock_guard<std::mutex> hold(g_log_lock);
    g_logs.erase(std::this_thread::get_id());
  }
  TLogCapture(const TLogCapture&) = delete;
  TLogCapture& operator=(const TLogCapture&) = delete;
};

void LogToText(void* avcl, int level, const char* fmt, va_list vl) {
  if (level > AV_LOG_ERROR) return;
  char line[512];
  int prefix = 1;
  av_log_format_line2(avcl, level, fmt, vl, line, sizeof line, &prefix);
  std::string s(line);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  if (s.empty()) return;
  std::lock_guard<std::mutex> hold(g_log_lock);
  const auto it = g_logs.find(std::this_thread::get_id());
  if (it == g_logs.end() || it->second.size() > 1024) return;
  if (!it->second.empty()) it->second += "; ";
  it->second += s;
}

// The log callback is one setting for the whole process, so it is installed a single time even
// when several threads open files at once.
void InitFfmpegOnce() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(LogToText); });
}

std::string WithLog(std::string reason) {
  std::lock_guard<std::mutex> hold(g_log_lock);
  const auto it = g_logs.find(std::this_thread::get_id());
  if (it != g_logs.end() && !it->second.empty()) {
    reason += " (" + it->second + ")";
    it->second.clear();
  }
  return reason;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
struct FormatCloser {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
// avio_context_free does not free the I/O buffer, so that goes first. It is taken from the context
// and not from the pointer Open allocated, because FFmpeg may have replaced the buffer meanwhile.
struct IoFree {
  void operator()(AVIOContext* c) const {
    if (c) av_freep(&c->buffer);
    avio_context_free(&c);
  }
};
struct CodecFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwsFree {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};

// A short read is passed on as its count. Zero bytes must become AVERROR_EOF, since FFmpeg does
// not take a plain 0 as the end of the data.
int ReadFile(void* opaque, uint8_t* buf, int size) {
  size_t n = std::fread(buf, 1, static_cast<size_t>(size), static_cast<std::FILE*>(opaque));
  return n == 0 ? AVERROR_EOF : static_cast<int>(n);
}

int64_t SeekFile(void* opaque, int64_t offset, int whence) {
  auto* f = static_cast<std::FILE*>(opaque);
  // AVSEEK_SIZE is a question, not a move: the size is found by going to the end, and the old
  // position is then restored so that the next read continues where it was.
  if (whence == AVSEEK_SIZE) {
    off_t here = ftello(f);
    if (fseeko(f, 0, SEEK_END) != 0) return -1;
    off_t size = ftello(f);
    fseeko(f, here, SEEK_SET);
    return size;
  }
  // AVSEEK_FORCE is a flag that may be mixed into whence; fseeko knows only the plain SEEK_
  // values.
  whence &= ~AVSEEK_FORCE;
  if (fseeko(f, static_cast<off_t>(offset), whence) != 0) return -1;
  return ftello(f);
}

// The pixels a decoder may ask for beyond four times the header's size:
// besides the picture some allocate scratch planes under the same check
// (MPEG-4 asks for 192 x 280 for a 70 x 46 frame).
constexpr int64_t kScratchPixels = int64_t{1} << 20;

// Uncompressed and RLE streams keep their own bit count; the rest decode to 24.
int32_t DibBitCount(const AVCodecParameters& par) {
  // Raw video stated as 8 bits gives 8 and MSRLE at 4 gives 4, while MSRLE at any other depth
  // falls through to 24.
  int bpp = par.bits_per_coded_sample;
  if (par.codec_id == AV_CODEC_ID_RAWVIDEO) {
    if (bpp == 1 || bpp == 4 || bpp == 8 || bpp == 15 || bpp == 16 || bpp == 24 || bpp == 32) return bpp;
  } else if (par.codec_id == AV_CODEC_ID_MSRLE) {
    if (bpp == 4 || bpp == 8) return bpp;
  }
  return 24;
}

class TFfmpegAviSource final : public TAviFrameSource {
 public:
  bool Open(const std::string& fileName, std::string& error);
  int32_t FrameCount() const override { return frames_; }
  int64_t Scale() const override { return scale_; }
  int64_t Rate() const override { return rate_; }
  bool GetFrame(int32_t index, TPackedDib& out, std::string& error) override;

 private:
  bool Decode(int32_t index, AVFrame* frame, std::string& error);
  bool ToDib(const AVFrame& frame, TPackedDib& out, std::string& error);

  std::unique_ptr<std::FILE, FileCloser> file_;
  std::unique_ptr<AVIOContext, IoFree> io_;
  std::unique_ptr<AVFormatContext, FormatCloser> format_;
  std::unique_ptr<AVCodecContext, CodecFree> codec_;
  int stream_ = -1;
  bool used_ = false;
  int32_t frames_ = 0, bit_count_ = 24, width_ = 0, height_ = 0;
  int64_t scale_ = 1, rate_ = 1;
};

bool TFfmpegAviSource::Open(const std::string& fileName, std::string& error) {
  InitFfmpegOnce();
  const TLogCapture capture;
  file_.reset(std::fopen(fileName.c_str(), "rb"));
  if (!file_) {
    error = "cannot open the file";
    return false;
  }
  constexpr int kIoBuffer = 1 << 16;
  auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBuffer));
  if (!buffer) throw std::bad_alloc();
  io_.reset(avio_alloc_context(buffer, kIoBuffer, 0, file_.get(), ReadFile, nullptr, SeekFile));
  if (!io_) {
    av_free(buffer);
    throw std::bad_alloc();
  }
  AVFormatContext* fc = avformat_alloc_context();
  if (!fc) throw std::bad_alloc();
  fc->pb = io_.get();
  fc->flags |= AVFMT_FLAG_CUSTOM_IO;
  fc->probesize = 1 << 20;
  fc->max_analyze_duration = AV_TIME_BASE;
  fc->format_probesize = 1 << 12;
  const AVInputFormat* avi = av_find_input_format("avi");
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "format_whitelist", "avi", 0);
  av_dict_set(&opts, "protocol_whitelist", "", 0);
  int rc = avformat_open_input(&fc, nullptr, avi, &opts);
  av_dict_free(&opts);
  if (rc < 0) {  // fc is freed by FFmpeg on failure
    error = WithLog("not a readable AVI file");
    return false;
  }
  format_.reset(fc);
  for (unsigned i = 0; i < fc->nb_streams; ++i) {
    const AVStream* st = fc->streams[i];
    if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(st->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
      stream_ = static_cast<int>(i);
      break;
    }
  }
  if (stream_ < 0) {
    error = WithLog("the file has no video stream");
    return false;
  }
  AVStream* st = fc->streams[stream_];
  for (unsigned i = 0; i < fc->nb_streams; ++i)
    if (static_cast<int>(i) != stream_) fc->streams[i]->discard = AVDISCARD_ALL;
  const AVCodecParameters& par = *st->codecpar;
  if (par.width <= 0 || par.height <= 0) {
    error = WithLog("the video stream has no frame size");
    return false;
  }
  std::string refusal = PixelLimitRefusal("AVI frame", par.width, par.height);
  if (!refusal.empty()) {
    error = refusal;
    return false;
  }
  if (st->nb_frames <= 0 || st->nb_frames > 0x7FFFFFFF) {
    error = WithLog("the video stream has no frames");
    return false;
  }
  frames_ = static_cast<int32_t>(st->nb_frames);
  if (st->time_base.num <= 0 || st->time_base.den <= 0) {
    error = "the video stream has no frame rate";
    return false;
  }
  scale_ = st->time_base.num;
  rate_ = st->time_base.den;
  bit_count_ = DibBitCount(par);

  const AVCodec* decoder = avcodec_find_decoder(par.codec_id);
  if (!decoder) {
    error = WithLog(std::string("no decoder for the video codec ") + avcodec_get_name(par.codec_id));
    return false;
  }
  codec_.reset(avcodec_alloc_context3(decoder));
  if (!codec_) throw std::bad_alloc();
  if (avcodec_parameters_to_context(codec_.get(), &par) < 0) {
    error = WithLog("cannot set up the video decoder");
    return false;
  }
  // Slice threads only pay for themselves on large frames of codecs that have them.
  const bool threaded = (decoder->capabilities & AV_CODEC_CAP_SLICE_THREADS) &&
                        static_cast<int64_t>(par.width) * par.height >= (int64_t{1} << 19);
  codec_->thread_count = threaded ? std::clamp(WorkerThreads(), 1, 8) : 1;
  codec_->thread_type = FF_THREAD_SLICE;
  codec_->pkt_timebase = st->time_base;
  // The decoder itself refuses a picture much larger than the stream
  // header says before it allocates one (room left for alignment and
  // scratch planes); ToDib then asks for the header's size exactly.
  width_ = par.width;
  height_ = par.height;
  const int64_t budget = 4 * int64_t{par.width} * par.height + kScratchPixels;
  codec_->max_pixels = static_cast<int64_t>(std::min<uint64_t>(MaxPixels(), static_cast<uint64_t>(budget)));
  if (avcodec_open2(codec_.get(), decoder, nullptr) < 0) {
    error = WithLog("cannot open the video decoder");
    return false;
  }
  return true;
}

// Finds a frame by counting the decoder's output from the start of the stream, not by timestamp,
// so the cost grows with index. On success the frame is left filled for the caller.
bool TFfmpegAviSource::Decode(int32_t index, AVFrame* frame, std::string& error) {
  if (used_) {
    if (av_seek_frame(format_.get(), stream_, 0, AVSEEK_FLAG_BACKWARD) < 0) {
      error = WithLog("cannot go back to the first frame");
      return false;
    }
    // Without the flush the decoder would keep reference frames from the previous call, and after
    // a drain it would accept no more packets.
    avcodec_flush_buffers(codec_.get());
  }
  used_ = true;
  std::unique_ptr<AVPacket, PacketFree> pkt(av_packet_alloc());
  if (!pkt) throw std::bad_alloc();
  int32_t seen = 0;
  bool draining = false;
  // Every packet read either ends the file or feeds the decoder, so the loop
  // ends with the file.
  for (;;) {
    int rc = avcodec_receive_frame(codec_.get(), frame);
    if (rc == 0) {
      // The count is compared before it is raised, so index 0 returns the first frame and index 3
      // drops three frames before returning.
      if (seen++ == index) return true;
      av_frame_unref(frame);
      continue;
    }
    if (rc == AVERROR_EOF) break;
    if (rc != AVERROR(EAGAIN)) {
      error = WithLog("the frame cannot be decoded");
      return false;
    }
    if (draining) break;
    rc = av_read_frame(format_.get(), pkt.get());
    if (rc < 0) {
      // A null packet tells the decoder that no more input comes; the loop then collects the
      // frames it still holds until it reports AVERROR_EOF.
      draining = true;
      avcodec_send_packet(codec_.get(), nullptr);
      continue;
    }
    if (pkt->stream_index == stream_) {
      rc = avcodec_send_packet(codec_.get(), pkt.get());
      if (rc < 0 && rc != AVERROR(EAGAIN)) {
        av_packet_unref(pkt.get());
        error = WithLog("the frame cannot be decoded");
        return false;
      }
    }
    // Each packet read holds its own reference, so it is released here even when it belongs to
    // another stream.
    av_packet_unref(pkt.get());
  }
  error = WithLog(seen == 0 ? "the file holds no decodable frame" : "the frame is missing from the file");
  return false;
}

bool TFfmpegAviSource::GetFrame(int32_t index, TPackedDib& out, std::string& error) {
  const TLogCapture capture;
  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  if (!frame) throw std::bad_alloc();
  if (!Decode(index, frame.get(), error)) return false;
  return ToDib(*frame, out, error);
}

bool TFfmpegAviSource::ToDib(const AVFrame& frame, TPackedDib& out, std::string& error) {
  const int w = frame.width, h = frame.height;
  if (w <= 0 || h <= 0) {
    error = "the decoded frame is empty";
    return false;
  }
  std::string refusal = PixelLimitRefusal("AVI frame", w, h);
  if (!refusal.empty()) {
    error = refusal;
    return false;
  }
  if (w != width_ || h != height_) {
    error = "the decoded frame is " + std::to_string(w) + " x " + std::to_string(h) + " pixels, the stream header says " +
            std::to_string(width_) + " x " + std::to_string(height_);
    return false;
  }
  const auto fmt = static_cast<AVPixelFormat>(frame.format);
  int32_t bits = bit_count_;
  // A palette stream whose decoder did not give indices is handed out at 24.
  if (bits <= 8 && fmt != AV_PIX_FMT_PAL8) bits = 24;
  // 16 bits per pixel holds packed YUV 4:2:2 (YUY2, UYVY, YVYU) and 5-6-5 as
  // well as 5-5-5: only 5-5-5 stays at 16, the rest would lose precision.
  if ((bits == 16 || bits == 15) && fmt != AV_PIX_FMT_RGB555LE && fmt != AV_PIX_FMT_RGB555BE &&
      fmt != AV_PIX_FMT_BGR555LE && fmt != AV_PIX_FMT_BGR555BE)
    bits = 24;
  out.Width = w;
  out.Height = h;
  out.BitCount = bits;
  out.Palette.clear();
  const int64_t rowBytes = out.RowBytes();
  out.Bits.assign(static_cast<size_t>(rowBytes * h), 0);
  if (bits <= 8) {
    const auto* pal = reinterpret_cast<const uint32_t*>(frame.data[1]);
    out.Palette.resize(size_t{1} << bits);
    for (size_t i = 0; i < out.Palette.size(); ++i) out.Palette[i] = pal[i] & 0xFFFFFF;
    const int perByte = 8 / bits;
    const unsigned mask = (1u << bits) - 1;
    for (int y = 0; y < h; ++y) {
      const uint8_t* src = frame.data[0] + static_cast<ptrdiff_t>(y) * frame.linesize[0];
      uint8_t* dst = out.Bits.data() + rowBytes * (h - 1 - y);
      for (int x = 0; x < w; ++x) {
        const int shift = (perByte - 1 - x % perByte) * bits;
        dst[x / perByte] |= static_cast<uint8_t>((src[x] & mask) << shift);
      }
    }
    return true;
  }
  AVPixelFormat want = bits == 16 || bits == 15 ? AV_PIX_FMT_RGB555LE : bits == 32 ? AV_PIX_FMT_BGRA : AV_PIX_FMT_BGR24;
  if (bits == 15) out.BitCount = 16;
  const int bytesPerPixel = want == AV_PIX_FMT_BGR24 ? 3 : want == AV_PIX_FMT_BGRA ? 4 : 2;
  if (fmt == want) {
    for (int y = 0; y < h; ++y)
      std::memcpy(out.Bits.data() + rowBytes * (h - 1 - y), frame.data[0] + static_cast<ptrdiff_t>(y) * frame.linesize[0],
                  static_cast<size_t>(w) * bytesPerPixel);
    return true;
  }
  std::unique_ptr<SwsContext, SwsFree> sws(
      sws_getContext(w, h, fmt, w, h, want, SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr));
  if (!sws) {
    error = WithLog("the frame's pixel format cannot be converted");
    return false;
  }
  // swscale's packed writers may store whole words past a row's last pixel
  // (its YUV 4:2:2 to 5-5-5 path writes 8 bytes at a time): it writes rows
  // of generous stride here, which are then copied bottom-up.
  const int64_t stride = (static_cast<int64_t>(w) * bytesPerPixel + 63) / 64 * 64 + 64;
  std::vector<uint8_t> rows(static_cast<size_t>(stride * (h + 1)));
  uint8_t* dst[4] = {rows.data(), nullptr, nullptr, nullptr};
  int dstStride[4] = {static_cast<int>(stride), 0, 0, 0};
  if (sws_scale(sws.get(), frame.data, frame.linesize, 0, h, dst, dstStride) != h) {
    error = WithLog("the frame's pixel format cannot be converted");
    return false;
  }
  for (int y = 0; y < h; ++y)
    std::memcpy(out.Bits.data() + rowBytes * (h - 1 - y), rows.data() + stride * y, static_cast<size_t>(w) * bytesPerPixel);
  return true;
}

}  // namespace

std::unique_ptr<TAviFrameSource> OpenFfmpegAviFrameSource(const std::string& fileName, std::string& error) {
  auto source = std::make_unique<TFfmpegAviSource>();
  if (!source->Open(fileName, error)) return nullptr;
  return source;
}

}  // namespace k4i
