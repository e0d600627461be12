// Portable bitmap/graymap/pixmap reader and writer.
//
// Header: a two-character magic P1..P6, then width, height and (not for P1
// and P4) the maximum sample value, as ASCII numbers separated by anything
// that is not a letter or digit; "#" starts a comment running to the end of
// the line. One separator byte ends the header. P1-P3 data are ASCII numbers,
// P4 packed bits (1 is black, rows padded to a byte), P5/P6 one byte per
// sample, or two big-endian bytes when the maximum exceeds 255.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/pxm/pxm_codec.h"

#include "color/palette.h"
#include "image/gray.h"
#include "platform/bounded_reader.h"
#include "platform/last_error.h"

namespace k4i {

namespace {

// Bytes for the tokenizer from the bounded reader: -1 at the end.
struct TPxmSource {
  TBoundedReader& in;
  int Get() { return in.AtEnd() ? -1 : in.U8("header"); }
  int64_t Read(uint8_t* out, int64_t n) { return in.ReadSome(out, n); }
  int64_t Remaining() const { return in.Remaining(); }
};

// Comments kept from one header: a file of nothing but "#" lines must not
// take memory in proportion to its size. Later ones are read and dropped.
constexpr size_t kMaxComments = 1024;
constexpr size_t kMaxCommentBytes = 256 * 1024;

inline bool IsAlnum(int c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Tokens longer than this are cut (no header number needs more).
constexpr size_t kMaxToken = 4096;

template <class Source>
void NextToken(Source& src, std::string& token) {
  token.clear();
  for (;;) {
    int c = src.Get();
    if (c < 0) return;
    if (c == '#') {
      std::string text;
      for (c = src.Get(); c >= 0 && c != '\r' && c != '\n'; c = src.Get())
        if (text.size() < kMaxToken) text += static_cast<char>(c);
      size_t b = text.find_first_not_of(" \t");
      size_t e = text.find_last_not_of(" \t");
      token.assign(1, '#');
      if (b != std::string::npos) token.append(text, b, e - b + 1);
      return;
    }
    if (IsAlnum(c)) {
      token += static_cast<char>(c);
      for (c = src.Get(); c >= 0 && IsAlnum(c); c = src.Get())
        if (token.size() < kMaxToken) token += static_cast<char>(c);
      return;  // the character that ended the token is consumed
    }
  }
}

// Decimal value of a token; -1 when it is not a number or does not fit.
int64_t TokenNumber(const std::string& t) {
  if (t.empty() || t.size() > 10) return -1;
  int64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v <= 0x7FFFFFFF ? v : -1;
}

struct THeader {
  int kind = 0;  // 1..6, 0 when the magic is not P1..P6
  int64_t width = -1, height = -1, maxval = -1;
  bool complete = false;
};

// Reads the header; comments go to comments when given. maxTokens bounds the
// scan of the content test.
template <class Source>
THeader ReadHeader(Source& src, std::vector<std::string>* comments, int maxTokens) {
  THeader h;
  // The magic is the file's first two bytes: nothing is skipped to find it.
  const int m0 = src.Get(), m1 = m0 == 'P' ? src.Get() : -1;
  if (m1 < '1' || m1 > '6') return h;
  h.kind = m1 - '0';
  if (h.kind == 1 || h.kind == 4) h.maxval = 1;
  std::string t;
  size_t commentBytes = 0;
  int field = 1;  // 1 width, 2 height, 3 maximum
  for (int n = 0; n < maxTokens; ++n) {
    NextToken(src, t);
    if (t.empty()) break;
    if (t[0] == '#') {
      if (comments && comments->size() < kMaxComments && commentBytes + t.size() <= kMaxCommentBytes) {
        comments->push_back(t.substr(1));
        commentBytes += t.size();
      }
      continue;
    }
    if (field == 1) {
      h.width = TokenNumber(t);
    } else if (field == 2) {
      h.height = TokenNumber(t);
      if (h.maxval >= 0) {
        h.complete = true;
        return h;
      }
    } else {
      h.maxval = TokenNumber(t);
      h.complete = true;
      return h;
    }
    ++field;
  }
  return h;
}


inline uint8_t Scale(int64_t v, int64_t maxval) {
  if (maxval == 255) return static_cast<uint8_t>(std::min<int64_t>(v, 255));
  return static_cast<uint8_t>(std::min<int64_t>(v * 255 / maxval, 255));
}

}  // namespace

void ReadPxmToken(TStream& stream, std::string& token) {
  TBoundedReader in(stream, "PNM");  // leaves the stream right after the token
  TPxmSource src{in};
  NextToken(src, token);
}

bool IsPxmStream(TStream& stream) {
  const int64_t pos = stream.Position();
  THeader h;
  {
    TBoundedReader in(stream, "PNM");
    TPxmSource src{in};
    h = ReadHeader(src, nullptr, 501);
  }
  stream.SetPosition(pos);
  return h.kind != 0 && h.width > 0 && h.height > 0;
}

void ReadPxmStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool paramsOnly,
                   TProgressRec& progress) {
  params.PxmComments.clear();
  TBoundedReader in(stream, "PNM");
  TPxmSource src{in};
  THeader h = ReadHeader(src, &params.PxmComments, 0x7FFFFFFF);
  if (!h.kind) return Fail(progress, "not a PNM file (no P1-P6 magic at the start)");
  if (h.width <= 0 || h.height <= 0) return Fail(progress, CorruptMessage("PNM", "no positive width and height"));
  if (!h.complete || h.maxval <= 0 || h.maxval > 65535)
    return Fail(progress, CorruptMessage("PNM", "invalid maximum sample value"));
  const int kind = h.kind;
  const bool bilevel = kind == 1 || kind == 4;
  if (!CheckedImageSize(h.width, h.height, bilevel ? 1 : 24)) {
    return Fail(progress, "PNM image of " + std::to_string(h.width) + " x " + std::to_string(h.height) +
                              " pixels is too large");
  }
  params.FreeColorMap();
  params.Width = static_cast<int32_t>(h.width);
  params.Height = static_cast<int32_t>(h.height);
  params.SetDpiX(DefaultDpiX);
  params.SetDpiY(DefaultDpiY);
  params.BitsPerSample = bilevel ? 1 : 8;
  params.SamplesPerPixel = (kind == 3 || kind == 6) ? 3 : 1;
  if (paramsOnly) return;
  const int32_t w = params.Width, rows = params.Height;
  const int64_t maxval = h.maxval;
  const int samples = params.SamplesPerPixel;
  const int sampleBytes = maxval > 255 ? 2 : 1;

  // Binary data must be all there; checked before allocating so that a short
  // file cannot claim a huge image. ASCII data needs at least one character
  // per P1 pixel and a digit plus a separator per P2/P3 sample (the last one
  // without), so a file below that ends truncated however it is read.
  {
    const int64_t count = int64_t{w} * rows * samples;
    int64_t need = 0;
    if (kind == 1) need = count;
    else if (kind <= 3) need = 2 * count - 1;
    else need = kind == 4 ? (int64_t{w} + 7) / 8 * rows : count * sampleBytes;
    if (!in.Need(need, "image data")) return Fail(progress, in.Message());
  }

  bitmap.AllocImage(w, rows, bilevel ? ie1Bit : ie24Rgb);
  const int32_t rowBytes = bitmap.RowBytes();
  progress.per = 100.0 / rows;
  bool truncated = false;
  std::string t;
  std::vector<uint8_t> raw(static_cast<size_t>(w) * samples * sampleBytes + 8);

  // Colour rows come top down, once each: a writer may take them as they come.
  if (!bilevel) bitmap.BeginRows();
  for (int32_t y = 0; y < rows; ++y) {
    bitmap.RowsStored(y);
    if (progress.Aborted()) return;
    uint8_t* row = bitmap.GetRow(y);
    if (truncated) {
      std::memset(row, bilevel ? 0xFF : 0, static_cast<size_t>(rowBytes));
      continue;
    }
    switch (kind) {
      case 1: {
        std::memset(row, 0, static_cast<size_t>(rowBytes));
        int32_t x = 0;
        while (x < w) {
          int c = src.Get();
          if (c < 0) {
            truncated = true;
            break;
          }
          if (c == '0') SetBit(row, x++, 1);  // 0 is white
          else if (c == '1') ++x;
          else if (c == '#')
            while (c >= 0 && c != '\n' && c != '\r') c = src.Get();
        }
        if (truncated) {
          for (; x < w; ++x) SetBit(row, x, 1);
        }
        break;
      }
      case 2:
      case 3: {
        const int32_t n = w * samples;
        for (int32_t i = 0; i < n; ++i) {
          NextToken(src, t);
          while (!t.empty() && t[0] == '#') NextToken(src, t);
          if (t.empty()) {
            truncated = true;
            std::memset(raw.data() + i, 0, static_cast<size_t>(n - i));
            break;
          }
          int64_t v = TokenNumber(t);
          raw[static_cast<size_t>(i)] = Scale(v < 0 ? 0 : v, maxval);
        }
        for (int32_t x = 0; x < w; ++x) {
          if (samples == 3) {
            row[x * 3] = raw[x * 3 + 2];
            row[x * 3 + 1] = raw[x * 3 + 1];
            row[x * 3 + 2] = raw[x * 3];
          } else {
            row[x * 3] = row[x * 3 + 1] = row[x * 3 + 2] = raw[x];
          }
        }
        break;
      }
      case 4: {
        const int32_t n = (w + 7) / 8;
        int64_t got = src.Read(row, n);
        if (got < n) {
          truncated = true;
          std::memset(row + got, 0, static_cast<size_t>(n - got));
        }
        for (int32_t i = 0; i < rowBytes; ++i) row[i] = static_cast<uint8_t>(i < n ? ~row[i] : 0);
        break;
      }
      default: {  // 5, 6
        const int64_t n = int64_t{w} * samples * sampleBytes;
        int64_t got = src.Read(raw.data(), n);
        if (got < n) {
          truncated = true;
          std::memset(raw.data() + got, 0, static_cast<size_t>(n - got));
        }
        for (int32_t x = 0; x < w; ++x) {
          uint8_t s[3];
          for (int k = 0; k < samples; ++k) {
            size_t i = (static_cast<size_t>(x) * samples + k) * sampleBytes;
            int64_t v = sampleBytes == 2 ? (raw[i] << 8) | raw[i + 1] : raw[i];
            s[k] = Scale(v, maxval);
          }
          if (samples == 3) {
            row[x * 3] = s[2];
            row[x * 3 + 1] = s[1];
            row[x * 3 + 2] = s[0];
          } else {
            row[x * 3] = row[x * 3 + 1] = row[x * 3 + 2] = s[0];
          }
        }
        break;
      }
    }
    progress.Report(static_cast<int32_t>((y + 1) * progress.per));
  }
  bitmap.RowsStored(rows);
  if (truncated) Fail(progress, TruncatedMessage("PNM", "image data", in.Size(), in.Size() + 1));
}

void WritePxmStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, int kindAsked) {
  bool dummy = false;
  bool& aborting = progress.Aborting ? *progress.Aborting : dummy;
  const int32_t w = bitmap.Width(), h = bitmap.Height();
  if (w <= 0 || h <= 0 || bitmap.Format() == ieNoFormat) {
    aborting = true;
    SetLastErrorText("no image to write as a portable pixmap");
    return;
  }
  bool shortWrite = false;
  auto put = [&](const void* data, int32_t count) {
    if (!SafeWrite(stream, aborting, data, count)) shortWrite = true;
  };
  // Comment lines: a line break inside one would end the comment early and
  // turn the rest into header text.
  std::string comments;
  for (std::string line : params.PxmComments) {
    std::replace(line.begin(), line.end(), '\r', ' ');
    std::replace(line.begin(), line.end(), '\n', ' ');
    comments.append("\n# ").append(line).append("\n");
  }
  const TIEPixelFormat f = bitmap.Format();
  int kind = kindAsked == 4 || kindAsked == 5 || kindAsked == 6 ? kindAsked
             : (params.BitsPerSample == 1 && params.SamplesPerPixel == 1) || f == ie1Bit ? 4
                                                                                        : 6;

  // The rows come from an ie1Bit bitmap for P4 (two colours the darker
  // black) and an ie24Rgb one otherwise.
  TIEBitmap* src = &bitmap;
  std::unique_ptr<TIEBitmap> copy;
  const TIEPixelFormat need = kind == 4 ? ie1Bit : ie24Rgb;
  if (f != need && need == ie1Bit) {
    copy = BlackAndWhiteOf(bitmap);
    src = copy.get();
  } else if (f != need) {
    copy = std::make_unique<TIEBitmap>();
    copy->SetLocationField(ieMemory);
    copy->FileThreshold = 0x7FFFFFFF;
    copy->CopyFrom(bitmap);
    copy->ChangeFormat(need);
    src = copy.get();
  }
  // One 8-bit sample is also what a palette reader leaves: gray samples
  // only when every pixel is gray, so that colours are not lost.
  if (kindAsked == 0 && kind == 6 && params.BitsPerSample == 8 && params.SamplesPerPixel == 1 && src->IsGray()) kind = 5;
  std::string header(1, 'P');
  header.append(std::to_string(kind)).append(" ").append(comments).append(std::to_string(w)).append(" ");
  header.append(std::to_string(h)).append(kind == 4 ? "\n" : " 255\n");
  put(header.data(), static_cast<int32_t>(header.size()));
  progress.per = 100.0 / h;
  std::vector<uint8_t> out(static_cast<size_t>(w) * 3);
  for (int32_t y = 0; y < h && !shortWrite; ++y) {
    const uint8_t* row = src->GetRow(y);
    int32_t n;
    if (kind == 4) {
      n = (w + 7) / 8;
      for (int32_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(~row[i]);
    } else if (kind == 5) {
      n = w;
      for (int32_t x = 0; x < w; ++x)
        out[x] = static_cast<uint8_t>(Gray8(row[x * 3 + 2], row[x * 3 + 1], row[x * 3]));
    } else {
      n = w * 3;
      for (int32_t x = 0; x < w; ++x) {
        out[x * 3] = row[x * 3 + 2];
        out[x * 3 + 1] = row[x * 3 + 1];
        out[x * 3 + 2] = row[x * 3];
      }
    }
    put(out.data(), n);
    progress.Report(static_cast<int32_t>((y + 1) * progress.per));
  }
  if (shortWrite) SetLastErrorText("short write while writing portable pixmap data");
}

}  // namespace k4i
