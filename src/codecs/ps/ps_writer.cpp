/*
 * Builds a PostScript document from separate header, page and trailer steps that share a
 * TPsDocument holding stream offsets and the page count. PsBeginDocument records where the page
 * count line sits, PsAddPage goes back to it for each page and then continues at Next, and
 * PsEndDocument finishes there, so the stream must allow seeking. For a page, PreparePsImage
 * settles the pixel layout, EncodePsImage turns the pixels into ASCII85 text, and PsAddPage writes
 * operators whose decode filters must mirror that encoding. A change to the encoding choice in one
 * place needs the same change in the other.
 */
#include "codecs/ps/ps_writer.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>
#include <string>
#include <vector>

#include "codecs/ps/ps_helpers.h"
#include "platform/limits.h"
#include "platform/system.h"
#include "platform/worker_pool.h"

namespace k4i {

namespace {

const char* const kEol = "\r\n";

std::string Line(const std::string& s) { return s + kEol; }

// "ddd mmm dd hh:nn:ss yyyy", local time.
std::string CreationDate() {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::tm t = LocalTimeNow();
  char buf[64];
  // The remainders keep the table indexes within 7 and 12 entries. tm_year counts from 1900, so
  // 124 prints as 2024.
  std::snprintf(buf, sizeof buf, "%s %s %02d %02d:%02d:%02d %04d", kDays[t.tm_wday % 7], kMonths[t.tm_mon % 12],
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, t.tm_year + 1900);
  return buf;
}

// The page count padded with blanks to 6 characters, so the line keeps its
// length when it is rewritten.
std::string PagesLine(int32_t n) {
  // A count of 12 becomes "12" and four blanks; up to six digits the length stays the same. The
  // text has no line end, so a rewrite leaves the CR LF already in the stream untouched.
  std::string count = std::to_string(n);
  if (count.size() < 6) count.append(6 - count.size(), ' ');
  return "%%Pages: " + count;
}

// Titles are DSC comment text: a line break or a byte outside printable
// ASCII would end the comment or break the 7-bit promise of the header.
std::string CommentText(const std::string& s) {
  std::string out;
  for (unsigned char c : s) out.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
  return out;
}

}  // namespace

std::unique_ptr<TPsDocument> PsBeginDocument(TStream& stream, TIOParamsVals& params, TProgressRec& progress,
                                             TIEBitmap* epsImage) {
  auto doc = std::make_unique<TPsDocument>();
  // The default box is the whole paper: 595 by 842 gives "0 0 594 841". It also stands for an EPS
  // image with no pixels, which skips the fitting below.
  std::string box = "0 0 " + std::to_string(params.PsPaperWidth - 1) + " " + std::to_string(params.PsPaperHeight - 1);
  if (epsImage && epsImage->Width() > 0 && epsImage->Height() > 0) {
    int32_t fw = 0, fh = 0;
    // Must stay the same FitSize call as in PsAddPage, or the box and the drawing part ways.
    // PostScript's y axis points up, so a top-left image fitted to 595 by 297 on paper 842 high
    // gets "0 545 595 842".
    FitSize(epsImage->Width(), epsImage->Height(), params.PsPaperWidth, params.PsPaperHeight, fw, fh);
    box = "0 " + std::to_string(params.PsPaperHeight - fh) + " " + std::to_string(fw) + " " +
          std::to_string(params.PsPaperHeight);
  }
  std::string head = Line(epsImage ? "%!PS-Adobe-3.0 EPSF-3.0" : "%!PS-Adobe-3.0") + Line("%%Creator: ZozavIz by VeZureduvedu") +
                     Line("%%Title: " + CommentText(params.PsTitle)) + Line("%%CreationDate: " + CreationDate()) +
                     Line("%%DocumentData: Clean7Bit") + Line("%%LanguageLevel: 2");
  if (!PutText(stream, progress, head)) return nullptr;
  // The head is written on its own so that the offset of the page count line can be read here,
  // before that line goes out.
  doc->PagesLine = stream.Position();
  // The count starts at 0 and is raised by PsAddPage. "10 dict begin" opens the dictionary that
  // receives the pages' row strings; the "end" in the trailer closes it.
  std::string rest = Line(PagesLine(0)) +
                     Line("%%BoundingBox: " + box) +
                     Line("%%EndComments") + Line("%%BeginProlog") + Line("10 dict begin") + Line("%%EndProlog");
  if (!PutText(stream, progress, rest)) return nullptr;
  doc->Next = stream.Position();
  return doc;
}

namespace {

// The encoded data of one page in pieces, which are written one after the
// other without being joined first.
struct TPsImageData {
  std::vector<std::string> parts;
  int32_t groups = -1;  // -1 when encoding stopped
};

// Bilevel data is run-length at 0 and fax otherwise (Group 4 for JPEG,
// which carries no bilevel data); other data is JPEG at 3, else run-length.
void PreparePsImage(TIEBitmap& bitmap, const TIOParamsVals& params, TPageImage& page) {
  // EncodePsImage does not use JPEG for indexed pages, so an 8-bit indexed page under compression
  // 3 is prepared a second time with the last flag set.
  const uint8_t c = params.PsCompression;
  PreparePageImage(bitmap, params, c != 0, false, page);
  if (page.layout == TPageLayout::Indexed && page.bits == 8 && c == 3) PreparePageImage(bitmap, params, true, true, page);
}

// Besides the text, this leaves BitsPerSample and SamplesPerPixel in params; PsAddPage reads
// BitsPerSample back for its operands and so has to encode first. Every early stop returns with
// groups still -1.
TPsImageData EncodePsImage(TPageImage& page, TIOParamsVals& params, TProgressRec& progress) {
  TPsImageData result;
  result.parts.emplace_back();
  // Used by the single-piece branches only: the resize for bands further down may move the strings
  // and leave this reference dangling.
  std::string& out = result.parts.back();
  TIEBitmap& bitmap = *page.bitmap;
  const TPageLayout layout = page.layout;
  // The parameter set keeps the layout actually written.
  params.BitsPerSample = page.bits;
  params.SamplesPerPixel = layout == TPageLayout::Rgb ? 3 : 1;
  const int32_t w = bitmap.Width(), h = bitmap.Height();
  const double step = h > 0 ? 100.0 / h : 0;
  int32_t groups = 0;
  std::vector<uint8_t> row, packed;
  const TPageRows rows(bitmap, layout);
  // A local copy, so the caller's setting survives the switch to Group 4. PsAddPage repeats the
  // same mapping when it names the filter.
  uint8_t compression = params.PsCompression;
  const bool bitRows = page.bits == 1;
  // JPEG carries no bilevel data: such pages get Group 4 instead.
  if (bitRows && compression > 2) compression = 1;
  if (bitRows) {
    if (compression == 0) {
      std::vector<uint8_t> all;
      // Rows are padded to whole bytes, so a width of 10 takes 2 bytes. All rows are joined and
      // coded as one stream because the page reads bilevel data through a single filter, not one
      // per row.
      all.reserve(static_cast<size_t>((w + 7) / 8) * h);
      for (int32_t y = 0; y < h; ++y) {
        rows.Row(y, row);
        all.insert(all.end(), row.begin(), row.end());
        progress.Report(static_cast<int32_t>(y * step));
        if (progress.Aborted()) return result;
      }
      RunLengthEncode(all.data(), static_cast<int32_t>(all.size()), packed);
    } else if (!EncodePageFax(bitmap, compression == 1, packed, progress)) {
      return result;
    }
    Ascii85Encode(packed.data(), static_cast<int32_t>(packed.size()), out, groups);
    result.groups = groups;
    return result;
  }
  if (compression == 3 && layout != TPageLayout::Indexed) {
    if (!EncodePageJpeg(bitmap, layout, params, progress, packed)) return result;
    Ascii85Encode(packed.data(), static_cast<int32_t>(packed.size()), out, groups);
    result.groups = groups;
    return result;
  }
  // One block per channel and row, each read by its own procedure. Bands of
  // rows are coded on the worker threads and written in order.
  const int32_t channels = layout == TPageLayout::Rgb ? 3 : 1;
  constexpr int32_t kBand = 64;
  // Rounds up: 130 rows make 3 bands, the last with 2 rows.
  const int32_t bands = (h + kBand - 1) / kBand;
  std::vector<std::string>& coded = result.parts;
  // Sized before the threads start and not resized afterwards, so each worker can fill its own
  // band's string and counter without a lock.
  coded.resize(static_cast<size_t>(bands));
  std::vector<int32_t> bandGroups(static_cast<size_t>(bands), 0);
  std::atomic<int32_t> nextBand{0};
  // Blue, green, red bitmaps give their planes straight from the row.
  const bool bgr = bitmap.Format() == ie24Rgb && channels == 3;
  auto work = [&] {
    std::vector<uint8_t> rowBuf, planeBuf(static_cast<size_t>(w) * channels), packedBuf;
    // fetch_add hands each band to exactly one thread; a thread stops when the number it draws
    // reaches bands.
    for (int32_t band; (band = nextBand.fetch_add(1)) < bands;) {
      std::string& text = coded[static_cast<size_t>(band)];
      // Run-length data of a photograph is about as long as its rows, and
      // ASCII85 adds a quarter.
      text.reserve(static_cast<size_t>(w) * channels * kBand * 3 / 2);
      for (int32_t y = band * kBand; y < std::min(h, (band + 1) * kBand); ++y) {
        const uint8_t* row = nullptr;
        if (bgr) {
          row = bitmap.GetRow(y);
        } else {
          rows.Row(y, rowBuf);
          row = rowBuf.data();
        }
        // The row's planes in one pass: red, green, blue, or the gray row.
        uint8_t* red = planeBuf.data();
        if (channels == 1) {
          std::memcpy(red, row, static_cast<size_t>(w));
        } else {
          uint8_t* green = red + w;
          uint8_t* blue = green + w;
          // Blue, green, red rows have red at offset 2 and blue at 0, converted rows the reverse;
          // green is at 1 in both.
          const int32_t r = bgr ? 2 : 0, b = bgr ? 0 : 2;
          for (int32_t x = 0; x < w; ++x, row += 3) red[x] = row[r], green[x] = row[1], blue[x] = row[b];
        }
        // Each plane of each row becomes a complete run-length and ASCII85 stream of its own. The
        // order red, green, blue must match the rstr, gstr and bstr procedures in PsAddPage.
        for (int32_t c = 0; c < channels; ++c) {
          packedBuf.clear();
          RunLengthEncode(planeBuf.data() + static_cast<size_t>(w) * c, w, packedBuf);
          Ascii85Encode(packedBuf.data(), static_cast<int32_t>(packedBuf.size()), text,
                        bandGroups[static_cast<size_t>(band)]);
        }
      }
    }
  };
  // Rows of file-backed bitmaps share one buffer, so those stay on one
  // thread. Starting a thread costs about as much as coding a band: each
  // gets three bands or more.
  const int32_t threads = bitmap.Location() == ieFile ? 1 : std::min((bands + 2) / 3, WorkerThreads());
  // The calling thread codes bands too, hence one helper fewer. The helpers use locals by
  // reference, and the strings and counters are complete only after Wait.
  TWorkerGroup helpers(threads - 1, [&](int32_t) { work(); });
  work();
  helpers.Wait();
  for (int32_t band = 0; band < bands; ++band) {
    groups += bandGroups[static_cast<size_t>(band)];
    // Progress is reported here, on the calling thread, as the last row of each band: row 63 for
    // band 0, capped at h - 1 for a short last band.
    progress.Report(static_cast<int32_t>(std::min(h - 1, (band + 1) * kBand - 1) * step));
    if (progress.Aborted()) return result;
  }
  result.groups = groups;
  return result;
}

}  // namespace

int32_t WritePsImageData(std::string& out, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress) {
  TPageImage page;
  PreparePsImage(bitmap, params, page);
  const TPsImageData data = EncodePsImage(page, params, progress);
  // When encoding stopped, out stays as it was; pieces already coded are not appended.
  if (data.groups >= 0)
    for (const std::string& part : data.parts) out += part;
  return data.groups;
}

void PsAddPage(TPsDocument& doc, TStream& stream, TIEBitmap& bitmap, TProgressRec& progress, TIOParamsVals& params) {
  const int32_t w = bitmap.Width(), h = bitmap.Height();
  if (w <= 0 || h <= 0) return Fail(progress, "cannot write an empty image as PostScript");
  const int32_t n = doc.Pages;
  // Rewrites the count in place, which leaves the stream near the start of the file. Both paths
  // below therefore seek to doc.Next before writing the page.
  stream.SetPosition(doc.PagesLine);
  if (!PutText(stream, progress, PagesLine(n + 1))) return;
  doc.Pages = n + 1;

  int32_t fw = 0, fh = 0;
  FitSize(w, h, params.PsPaperWidth, params.PsPaperHeight, fw, fh);
  const std::string ws = std::to_string(w), hs = std::to_string(h), page = std::to_string(n + 1);
  // Moves the origin to the paper's top-left corner and flips y so that rows run downwards: with
  // paper height 842 and "595 -297 scale", the unit square covers y from 842 down to 545. No
  // restore is needed, as showpage resets the graphics state.
  std::string text = Line("%%Page: " + page + " " + page) +
                     Line("0 " + std::to_string(params.PsPaperHeight) + " translate") +
                     Line(std::to_string(fw) + " -" + std::to_string(fh) + " scale");
  if (params.CodedImage.Holds()) {
    // The pixels were never decoded: only the coded data describes them.
    TCodedImage& coded = params.CodedImage;
    if (coded.width != w || coded.height != h) return Fail(progress, "the coded image data does not match the page's size");
    std::string ascii;
    int32_t groups = 0;
    // Half the int32 range leaves room for ASCII85 growth of 5 characters per 4 bytes: 1073741823
    // bytes give about 1.34 billion characters, which still fits the int32 count.
    if (coded.data.size() > size_t(INT32_MAX) / 2) return Fail(progress, "the coded image data is too large for PostScript");
    Ascii85Encode(coded.data.data(), static_cast<int32_t>(coded.data.size()), ascii, groups);
    std::string filter, space = "/DeviceGray", decode = "[0 1]";
    int32_t bits = 8;
    if (coded.kind == TCodedKind::Fax) {
      bits = 1;
      // The decoder is given the K, polarity and alignment stored with the coded data, since that
      // data is passed on without recoding.
      filter = "<< /K " + std::to_string(coded.k) + " /Columns " + ws + " /Rows " + hs + " /BlackIs1 " +
               (coded.blackIs1 ? "true" : "false") + " /EncodedByteAlign " + (coded.byteAlign ? "true" : "false") +
               " >> /CCITTFaxDecode";
    } else {
      filter = std::string("<< /ColorTransform ") + (coded.colorTransform ? "1" : "0") + " >> /DCTDecode";
      if (coded.components == 3) space = "/DeviceRGB", decode = "[0 1 0 1 0 1]";
      if (coded.components == 4) {
        space = "/DeviceCMYK";
        // Adobe's CMYK is stored as ink complements.
        decode = coded.invertedCmyk ? "[1 0 1 0 1 0 1 0]" : "[0 1 0 1 0 1 0 1]";
      }
    }
    text += Line(space + " setcolorspace") +
            Line("<< /ImageType 1 /Width " + ws + " /Height " + hs + " /BitsPerComponent " + std::to_string(bits) +
                 " /Decode " + decode) +
            Line("/ImageMatrix [ " + ws + " 0 0 " + hs + " 0 0 ]") +
            Line("/DataSource currentfile /ASCII85Decode filter " + filter + " filter >>") +
            Line("%%BeginData:      " + std::to_string(groups) + " ASCII Bytes") + Line("image");
    // ascii already holds the encoded text, so the coded bytes can go before the writes.
    coded.Reset();
    stream.SetPosition(doc.Next);
    if (!PutText(stream, progress, text) || !PutText(stream, progress, ascii)) return;
    if (!PutText(stream, progress, Line("%%EndData") + Line("showpage"))) return;
    // Next moves only after the whole page is written, so a page that failed halfway is not
    // counted as occupied space.
    doc.Next = stream.Position();
    return;
  }
  TPageImage image;
  PreparePsImage(bitmap, params, image);
  const TPsImageData data = EncodePsImage(image, params, progress);
  const int32_t count = data.groups;
  if (count < 0 || progress.Aborted()) return;
  const TPageLayout layout = image.layout;
  const std::string beginData = Line("%%BeginData:      " + std::to_string(count) + " ASCII Bytes");
  // Width, height, bits and matrix of the five-operand image and colorimage.
  const std::string operands = Line(ws + " " + hs + " " + std::to_string(params.BitsPerSample)) +
                               Line("[ " + ws + " 0 0 " + hs + " 0 0 ]");
  if (layout == TPageLayout::Indexed) {
    // A Level 2 image dictionary over the palette colour space; the palette
    // as hexadecimal text, 32 entries a line.
    static const char kHex[] = "0123456789ABCDEF";
    // The operand is the highest index, not the size: 256 colours give 255.
    std::string space = "[/Indexed /DeviceRGB " + std::to_string(image.palette.size() - 1) + " <";
    for (size_t i = 0; i < image.palette.size(); ++i) {
      // The break also comes before the first entry. 32 entries of 6 digits make 192 characters,
      // under the 255 that the structuring conventions allow a line.
      if (i % 32 == 0) space += kEol;
      const TRGB& c = image.palette[i];
      for (uint8_t v : {c.r, c.g, c.b}) space += {kHex[v >> 4], kHex[v & 15]};
    }
    text += Line(space) + Line(">] setcolorspace");
    // Data of 1 bit is one stream behind one filter. Otherwise a procedure builds new filters on
    // each call, because each row was coded as its own stream; pop drops the flag that readstring
    // leaves.
    const std::string source = image.bits == 1
                                   ? "currentfile /ASCII85Decode filter /RunLengthDecode filter"
                                   : "{currentfile /ASCII85Decode filter /RunLengthDecode filter gstr readstring pop}";
    if (image.bits != 1) text += Line("/gstr " + ws + " string def");
    // Decode spans the raw index range, [0 255] for 8 bits, so samples select palette entries
    // directly instead of being scaled to 0..1.
    text += Line("<< /ImageType 1 /Width " + ws + " /Height " + hs + " /BitsPerComponent " +
                 std::to_string(image.bits) + " /Decode [0 " + std::to_string((1 << image.bits) - 1) + "]") +
            Line("/ImageMatrix [ " + ws + " 0 0 " + hs + " 0 0 ]") + Line("/DataSource " + source + " >>") +
            beginData + Line("image");
  } else if (layout == TPageLayout::Bilevel) {
    text += operands;
    const uint8_t c = params.PsCompression > 2 ? 1 : params.PsCompression;
    if (c == 0) {
      text += Line("currentfile /ASCII85Decode filter /RunLengthDecode filter");
    } else {
      // K is -1 for Group 4 and 1 for mixed one- and two-dimensional Group 3. With EndOfBlock
      // false the decoder stops by counting lines, so Rows has to be the true height.
      text += Line(std::string("currentfile /ASCII85Decode filter << /K ") + (c == 1 ? "-1" : "1") +
                   " /BlackIs1 true /Columns " + ws + " /Rows " + hs +
                   " /EndOfLine false /Uncompressed true /EncodedByteAlign false /EndOfBlock false >> "
                   "/CCITTFaxDecode filter");
    }
    text += beginData + Line("image");
  } else if (params.PsCompression == 3) {
    text += operands;
    text += Line("currentfile /ASCII85Decode filter << >> /DCTDecode filter");
    // "false 3" means one source with three interleaved components, which is how the JPEG filter
    // delivers colour.
    if (layout == TPageLayout::Rgb) text += Line("false 3") + beginData + Line("colorimage");
    else text += beginData + Line("image");
  } else if (layout == TPageLayout::Rgb) {
    text += operands;
    // "true 3" below makes colorimage take three sources, called in turn for each row. Each has
    // its own string of w bytes, one row of one plane.
    for (const char* s : {"/rstr ", "/gstr ", "/bstr "}) text += Line(s + ws + " string def");
    for (const char* s : {"rstr", "gstr", "bstr"})
      text += Line(std::string("{currentfile /ASCII85Decode filter /RunLengthDecode filter ") + s +
                   " readstring pop}");
    text += Line("true 3") + beginData + Line("colorimage");
  } else {
    text += operands;
    text += Line("/gstr " + ws + " string def") +
            Line("{currentfile /ASCII85Decode filter /RunLengthDecode filter gstr readstring pop}") + beginData +
            Line("image");
  }
  stream.SetPosition(doc.Next);
  if (!PutText(stream, progress, text)) return;
  for (const std::string& part : data.parts)
    if (!PutText(stream, progress, part)) return;
  if (!PutText(stream, progress, Line("%%EndData") + Line("showpage"))) return;
  doc.Next = stream.Position();
}

void PsEndDocument(std::unique_ptr<TPsDocument> doc, TStream& stream, TProgressRec& progress) {
  // A null handle, as PsBeginDocument returns on failure, is accepted and writes nothing.
  if (!doc) return;
  stream.SetPosition(doc->Next);
  PutText(stream, progress, Line("%%Trailer") + Line("end") + Line("%%EOF"));
}

void WritePsStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, bool eps) {
  auto doc = PsBeginDocument(stream, params, progress, eps ? &bitmap : nullptr);
  if (!doc) return;
  PsAddPage(*doc, stream, bitmap, progress, params);
  // A stopped document gets no trailer; the handle is simply released.
  if (progress.Aborted()) return;
  PsEndDocument(std::move(doc), stream, progress);
}

}  // namespace k4i
