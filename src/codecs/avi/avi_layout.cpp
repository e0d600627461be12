#include "codecs/avi/avi_layout.h"

#include <algorithm>
#include <cstring>
#include <fstream>

#include "platform/limits.h"

namespace k4i {
namespace {

// Header lists larger than this are refused: real ones are a few KiB.
constexpr uint64_t kMaxHeaderList = uint64_t{1} << 20;
// Index entries read at most.
constexpr uint64_t kMaxIndexEntries = uint64_t{1} << 22;
constexpr uint32_t kMaxStreams = 64;

uint32_t U32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
bool Is(const uint8_t* p, const char* fourcc) { return std::memcmp(p, fourcc, 4) == 0; }

class TFile {
 public:
  explicit TFile(const std::string& name) : f_(name, std::ios::binary) {
    if (f_) {
      f_.seekg(0, std::ios::end);
      size_ = static_cast<uint64_t>(static_cast<std::streamoff>(f_.tellg()));
    }
  }
  bool Ok() const { return static_cast<bool>(f_); }
  uint64_t Size() const { return size_; }
  bool Read(uint64_t at, uint64_t n, std::vector<uint8_t>& out) {
    if (at > size_ || n > size_ - at) return false;
    out.resize(static_cast<size_t>(n));
    f_.clear();
    f_.seekg(static_cast<std::streamoff>(at));
    f_.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(n));
    return static_cast<uint64_t>(f_.gcount()) == n;
  }

 private:
  std::ifstream f_;
  uint64_t size_ = 0;
};

// One chunk: its four-character code, where its data start and how long
// they are (checked inside the parent).
struct TChunk {
  uint8_t Id[4];
  uint64_t Data, Size;
};

// The chunks of [begin, end) of buf: each inside the range, or false.
bool Chunks(const std::vector<uint8_t>& buf, uint64_t begin, uint64_t end, std::vector<TChunk>& out) {
  out.clear();
  uint64_t at = begin;
  while (end - at >= 8) {
    TChunk c;
    std::memcpy(c.Id, &buf[at], 4);
    c.Size = U32(&buf[at + 4]);
    c.Data = at + 8;
    if (c.Size > end - c.Data) return false;
    out.push_back(c);
    at = c.Data + c.Size + (c.Size & 1);  // chunks are word-aligned
    if (at > end) at = end;
  }
  return true;
}

struct TStreamInfo {
  bool Video = false;
  uint32_t Rate = 0, Scale = 0, SampleSize = 0;
};

bool CheckStreamList(const std::vector<uint8_t>& buf, const TChunk& strl, TStreamInfo& s, TAviLayout& layout,
                     bool firstVideo, std::string& error) {
  std::vector<TChunk> parts;
  if (!Chunks(buf, strl.Data + 4, strl.Data + strl.Size, parts)) {
    error = "a stream header list runs past its end";
    return false;
  }
  const TChunk* strh = nullptr;
  const TChunk* strf = nullptr;
  for (const TChunk& c : parts) {
    if (Is(c.Id, "strh") && !strh) strh = &c;
    if (Is(c.Id, "strf") && !strf) strf = &c;
    if (Is(c.Id, "indx")) {
      // OpenDML indexes point at further chunks; not read here.
      error = "the file has an OpenDML index";
      return false;
    }
  }
  if (!strh || strh->Size < 48 || !strf) {
    error = "a stream has no complete header or format";
    return false;
  }
  const uint8_t* h = &buf[strh->Data];
  s.Video = Is(h, "vids");
  s.Scale = U32(h + 20), s.Rate = U32(h + 24), s.SampleSize = U32(h + 44);
  if (!s.Video) return true;
  if (s.Scale == 0 || s.Rate == 0) {
    error = "the video stream has no frame rate";
    return false;
  }
  // BITMAPINFOHEADER and its colour table, whole inside the format chunk.
  const uint8_t* f = &buf[strf->Data];
  if (strf->Size < 40 || U32(f) < 40 || U32(f) > strf->Size) {
    error = "the video stream's format is damaged";
    return false;
  }
  const int64_t w = static_cast<int32_t>(U32(f + 4)), hh = static_cast<int32_t>(U32(f + 8));
  const uint32_t bits = U16(f + 14), compression = U32(f + 16), used = U32(f + 32);
  const int64_t height = hh < 0 ? -hh : hh;
  if (w <= 0 || height <= 0 || bits == 0 || bits > 32) {
    error = "the video stream's format is damaged";
    return false;
  }
  const std::string refusal = PixelLimitRefusal("AVI frame", w, height);
  if (!refusal.empty()) {
    error = refusal;
    return false;
  }
  const uint64_t colours = bits <= 8 ? (used ? used : (1u << bits)) : used;
  if ((bits <= 8 && used > (1u << bits)) || colours > 256 || U32(f) + 4 * colours > strf->Size) {
    error = "the video stream's palette is damaged";
    return false;
  }
  if (firstVideo) {
    layout.Width = static_cast<int32_t>(w), layout.Height = static_cast<int32_t>(hh);
    layout.BitCount = bits, layout.Compression = compression;
  }
  return true;
}

// The stream number of a movie chunk id "##xx", or -1.
int StreamOf(const uint8_t* id) {
  if (id[0] < '0' || id[0] > '9' || id[1] < '0' || id[1] > '9') return -1;
  return (id[0] - '0') * 10 + (id[1] - '0');
}
bool IsFrame(const uint8_t* id) { return (id[2] == 'd' && (id[3] == 'b' || id[3] == 'c')); }

}  // namespace

bool ReadAviLayout(const std::string& fileName, TAviLayout& layout, std::string& error) {
  layout = TAviLayout{};
  TFile file(fileName);
  if (!file.Ok()) {
    error = "cannot open the file";
    return false;
  }
  std::vector<uint8_t> head;
  if (!file.Read(0, 12, head) || !Is(&head[0], "RIFF") || !Is(&head[8], "AVI ")) {
    error = "not a RIFF AVI file";
    return false;
  }
  // The first RIFF chunk, as far as the file holds it.
  const uint64_t riffEnd = std::min<uint64_t>(8 + uint64_t{U32(&head[4])}, file.Size());
  // Top-level chunks: headers first, then the movie list and the index.
  uint64_t at = 12, moviData = 0, moviSize = 0;
  std::vector<uint8_t> hdrl, index, chunkHead;
  bool haveIndex = false;
  while (riffEnd - at >= 8) {
    if (!file.Read(at, 8, chunkHead)) break;
    const uint64_t size = U32(&chunkHead[4]);
    if (size > riffEnd - at - 8) {
      error = "a chunk runs past the end of the file";
      return false;
    }
    std::vector<uint8_t> kind;
    if (Is(&chunkHead[0], "LIST") && size >= 4 && file.Read(at + 8, 4, kind)) {
      if (Is(&kind[0], "hdrl") && hdrl.empty()) {
        if (size > kMaxHeaderList || !file.Read(at, 8 + size, hdrl)) {
          error = "the header list is too large";
          return false;
        }
      } else if (Is(&kind[0], "movi") && moviSize == 0) {
        moviData = at + 8, moviSize = size;
      }
    } else if (Is(&chunkHead[0], "idx1") && !haveIndex) {
      if (size / 16 > kMaxIndexEntries || !file.Read(at + 8, size - size % 16, index)) {
        error = "the index is too large";
        return false;
      }
      haveIndex = true;
    }
    at += 8 + size + (size & 1);
  }
  if (hdrl.empty() || moviSize == 0) {
    error = hdrl.empty() ? "the file has no header list" : "the file has no movie list";
    return false;
  }
  std::vector<TChunk> top;
  if (!Chunks(hdrl, 12, hdrl.size(), top) || top.empty() || !Is(top[0].Id, "avih") || top[0].Size < 56) {
    error = "the main AVI header is damaged";
    return false;
  }
  const uint32_t declared = U32(&hdrl[top[0].Data + 24]);
  std::vector<TStreamInfo> streams;
  for (const TChunk& c : top) {
    if (!Is(c.Id, "LIST") || c.Size < 4 || !Is(&hdrl[c.Data], "strl")) continue;
    if (streams.size() >= kMaxStreams) {
      error = "the file has too many streams";
      return false;
    }
    TStreamInfo s;
    if (!CheckStreamList(hdrl, c, s, layout, layout.VideoStream < 0, error)) return false;
    if (s.Video && layout.VideoStream < 0) layout.VideoStream = static_cast<int32_t>(streams.size());
    streams.push_back(s);
  }
  // The main header's stream count sizes the reader's stream table.
  if (streams.empty() || declared != streams.size()) {
    error = "the main header's stream count does not match the stream headers";
    return false;
  }
  layout.Streams = declared;
  if (layout.VideoStream < 0) return true;

  if (haveIndex) {
    // Entries: id, flags, offset (from the movie list's type code, or from
    // the file's start), size. Every entry must name a chunk inside the file.
    const uint64_t moviBase = moviData;  // where "movi" stands
    for (size_t e = 0; e + 16 <= index.size(); e += 16) {
      const uint8_t* p = &index[e];
      const int stream = StreamOf(p);
      const uint64_t offset = U32(p + 8), size = U32(p + 12);
      const bool relative = moviBase + offset + 8 + size <= moviData + moviSize;
      const bool absolute = offset + 8 + size <= file.Size();
      if (stream >= 0 && static_cast<uint32_t>(stream) >= layout.Streams) {
        error = "an index entry names a stream the file does not have";
        return false;
      }
      if (!relative && !absolute) {
        error = "an index entry points past the end of the file";
        return false;
      }
      if (stream == layout.VideoStream && IsFrame(p)) layout.FrameBytes.push_back(static_cast<uint32_t>(size));
    }
  } else {
    // No index: the movie list's own chunks, read as far as they go.
    uint64_t p = moviData + 4;
    const uint64_t end = moviData + moviSize;
    while (end - p >= 8 && layout.FrameBytes.size() < kMaxIndexEntries) {
      if (!file.Read(p, 8, chunkHead)) break;
      const uint64_t size = U32(&chunkHead[4]);
      if (size > end - p - 8) {
        error = "a frame runs past the end of the movie list";
        return false;
      }
      if (Is(&chunkHead[0], "LIST") && size >= 4) {
        p += 12;  // rec lists: their chunks follow
        continue;
      }
      if (StreamOf(&chunkHead[0]) == layout.VideoStream && IsFrame(&chunkHead[0]))
        layout.FrameBytes.push_back(static_cast<uint32_t>(size));
      p += 8 + size + (size & 1);
    }
  }
  // A video stream counts frames (sample size 0), or samples of exactly
  // one frame each; anything else makes positions mean something else.
  const uint32_t sample = streams[static_cast<size_t>(layout.VideoStream)].SampleSize;
  for (uint32_t bytes : layout.FrameBytes)
    if (sample != 0 && bytes != sample) {
      error = "the video stream's sample size is not its frames' size";
      return false;
    }
  return true;
}

}  // namespace k4i
