#include "codecs/pdf/pdf_writer.h"

#include <cstring>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "codec_api/zlib_pieces.h"
#include "codecs/pdf/huffman_deflate.h"
#include "codecs/pdf/pdf_objects.h"
#include "codecs/ps/ps_helpers.h"
#include "platform/limits.h"
#include "platform/system.h"
#include "platform/worker_pool.h"

namespace k4i {

// The raw pointers here are borrowed: the object list owns the catalog, pages, images and
// contents, while xobjects hangs inside resources.
struct TPdfDocument {
  // Shared by every page; in the object list but not owned by it. Declared
  // first so that it outlives the list, which reads its ownership flag.
  std::unique_ptr<TIEPDFDictionaryObject> resources;
  TPdfObjectList objects;
  std::vector<TIEPDFDictionaryObject*> pages;
  // Its length after a push is the number in the image's resource name, so entries must not be
  // removed.
  std::vector<TIEPDFStreamObject*> images;
  std::vector<TIEPDFStreamObject*> contents;
  TIEPDFDictionaryObject* catalog = nullptr;
  TIEPDFDictionaryObject* xobjects = nullptr;
};

// Defined where TPdfDocument is complete, so users of the header can hold a handle with just the
// forward declaration.
void TPdfDocumentDeleter::operator()(TPdfDocument* d) const { delete d; }

namespace {

TIEPDFArrayObject* Array(std::initializer_list<TIEPDFObject*> items) {
  auto* a = new TIEPDFArrayObject;
  for (TIEPDFObject* o : items) a->Add(o);
  return a;
}

TIEPDFNumericObject* Num(double v) { return new TIEPDFNumericObject(v); }
TIEPDFNameObject* Name(const char* v) { return new TIEPDFNameObject(v); }
TIEPDFRefObject* Ref(const TIEPDFObject* o) { return new TIEPDFRefObject(o->ObjectNumber); }

// Bits a byte below which a piece is coded with string matching.
constexpr uint64_t kMatchBelowBits = 2;

// log2(x) in 16.16 fixed point by repeated squaring: integers only, so the
// choices below come out the same on every build.
uint64_t Log2Fixed(uint32_t x) {
  const int msb = std::bit_width(x) - 1;
  uint64_t v = (static_cast<uint64_t>(x) << 30) >> msb;  // [1, 2) with 30 fraction bits
  uint64_t r = static_cast<uint64_t>(msb) << 16;
  for (int b = 15; b >= 0; --b) {
    v = v * v >> 30;
    if (v >= uint64_t{1} << 31) v >>= 1, r |= uint64_t{1} << b;
  }
  return r;
}

// Whether the order-0 entropy of data[0, n) is below kMatchBelowBits a byte.
bool FewDistinctBytes(const uint8_t* data, size_t n) {
  if (!n || n > 0xFFFFFFFFu) return false;
  uint32_t part[4][256] = {};
  size_t k = 0;
  for (; k + 4 <= n; k += 4) ++part[0][data[k]], ++part[1][data[k + 1]], ++part[2][data[k + 2]], ++part[3][data[k + 3]];
  for (; k < n; ++k) ++part[0][data[k]];
  const uint64_t logN = Log2Fixed(static_cast<uint32_t>(n));
  uint64_t bits = 0;  // 16.16
  for (int v = 0; v < 256; ++v)
    if (const uint32_t c = part[0][v] + part[1][v] + part[2][v] + part[3][v]) bits += c * (logN - Log2Fixed(c));
  return bits < (kMatchBelowBits * n) << 16;
}

// The page's samples in document order (red, green, blue) for row y, less
// the pixel before when predicted (predictor 2).
// A template on predict keeps the per-pixel loop free of the test.
template <bool predict>
void PageRowAs(TIEBitmap& bitmap, const TPageRows& source, int32_t colors, int32_t y, std::vector<uint8_t>& row,
               uint8_t* d) {
  const size_t rowBytes = static_cast<size_t>(source.width) * colors;
  if (source.format == ie24Rgb && colors == 3) {
    // Blue, green, red in the bitmap.
    const uint8_t* s = bitmap.GetRow(y);
    uint8_t r0 = 0, g0 = 0, b0 = 0;
    for (int32_t x = 0; x < source.width; ++x, s += 3, d += 3) {
      const uint8_t b = s[0], g = s[1], r = s[2];
      d[0] = static_cast<uint8_t>(r - r0);
      d[1] = static_cast<uint8_t>(g - g0);
      d[2] = static_cast<uint8_t>(b - b0);
      if (predict) r0 = r, g0 = g, b0 = b;
    }
    return;
  }
  source.Row(y, row);
  if (!predict) {
    std::memcpy(d, row.data(), rowBytes);
    return;
  }
  for (size_t k = 0; k < rowBytes; ++k)
    d[k] = static_cast<uint8_t>(row[k] - (k >= static_cast<size_t>(colors) ? row[k - colors] : 0));
}

void PageRow(TIEBitmap& bitmap, const TPageRows& source, int32_t colors, bool predict, int32_t y,
             std::vector<uint8_t>& row, uint8_t* d) {
  if (predict) PageRowAs<true>(bitmap, source, colors, y, row, d);
  else PageRowAs<false>(bitmap, source, colors, y, row, d);
}

// Rows compressed as deflate data: the same pixels as raw rows at a fraction
// of the size, and every PDF reader takes FlateDecode. Two kinds of page:
// - photographs: the rows carry the horizontal differences of predictor 2,
//   on which Huffman coding alone gives output as small as string matching
//   at a fraction of its time (zlib level 1 on the pieces of flat sky
//   saved 1.3 % of a 24 MP photograph at 1.3 x the time, so not used);
// - flat drawings (the differences of a sample of rows have little entropy):
//   string matching at zlib level 8 (on small repeated marks levels 6 and 7
//   stay 1.3 x above level 9, 8 within 3 %), each piece with the rows
//   before it as dictionary, on raw rows where the matching does better on
//   them (repeated letters and shapes, which differences hide) and on
//   differences where it does worse (gradients).
// Pieces of whole rows (about 256 KiB) are coded each on its own, on the
// worker threads, and joined into one zlib stream; the pieces and the choices
// depend only on the pixels, not on the thread count, nor do the bytes.
// Returns whether the rows are predicted.
// Without matching, every page is coded as a photograph by Huffman coding
// alone.
bool DeflatePageRows(TIEBitmap& bitmap, const TPageRows& source, int32_t colors, bool matching, std::vector<uint8_t>& out) {
  const int32_t h = bitmap.Height();
  const size_t rowBytes = static_cast<size_t>(source.width) * colors;
  const int32_t pieceRows = static_cast<int32_t>(std::clamp<size_t>((size_t{1} << 18) / rowBytes, 1, static_cast<size_t>(h)));
  const int32_t pieces = (h + pieceRows - 1) / pieceRows;
  const int32_t dictRows = static_cast<int32_t>(std::min<size_t>((32768 + rowBytes - 1) / rowBytes, static_cast<size_t>(h)));
  // Runs of four rows every 64, at most about 4 MiB of them: predicted, to
  // tell a photograph from a flat drawing, and for a drawing also raw, to
  // see whether the predictor helps the matching (gradients) or hides
  // repeats (letters, hatching).
  bool drawing = false, predict = true;
  if (matching) {
    std::vector<uint8_t> predicted, raw, row;
    const int32_t step = static_cast<int32_t>(std::max<size_t>(64, static_cast<size_t>(h) * rowBytes / (size_t{1} << 20)));
    for (int32_t y0 = 0; y0 < h; y0 += step)
      for (int32_t y = y0; y < std::min(h, y0 + 4); ++y) {
        predicted.resize(predicted.size() + rowBytes);
        PageRow(bitmap, source, colors, true, y, row, predicted.data() + predicted.size() - rowBytes);
      }
    drawing = FewDistinctBytes(predicted.data(), predicted.size());
    if (drawing) {
      for (int32_t y0 = 0; y0 < h; y0 += step)
        for (int32_t y = y0; y < std::min(h, y0 + 4); ++y) {
          raw.resize(raw.size() + rowBytes);
          PageRow(bitmap, source, colors, false, y, row, raw.data() + raw.size() - rowBytes);
        }
      TZlibPieceCoder trial(1, 9, Z_DEFAULT_STRATEGY);
      std::vector<uint8_t> a, b;
      trial.Code(nullptr, 0, predicted.data(), predicted.size(), true, a);
      trial.Code(nullptr, 0, raw.data(), raw.size(), true, b);
      predict = a.size() <= b.size();
    }
  }
  std::vector<std::vector<uint8_t>> coded(static_cast<size_t>(pieces));
  std::vector<uLong> sums(static_cast<size_t>(pieces));
  std::atomic<int32_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    try {
      std::vector<uint8_t> rows, row;
      // Coded into room for the worst case, then copied at its real size.
      std::unique_ptr<uint8_t[]> scratch;
      size_t room = 0;
      std::unique_ptr<TZlibPieceCoder> matcher;
      for (int32_t i; !failed && (i = next.fetch_add(1)) < pieces;) {
        const int32_t y0 = i * pieceRows, y1 = std::min(h, y0 + pieceRows);
        const int32_t ys = drawing ? std::max(0, y0 - dictRows) : y0;
        rows.resize(rowBytes * static_cast<size_t>(y1 - ys));
        for (int32_t y = ys; y < y1; ++y)
          PageRow(bitmap, source, colors, predict, y, row, rows.data() + rowBytes * static_cast<size_t>(y - ys));
        const size_t dictLen = rowBytes * static_cast<size_t>(y0 - ys), n = rows.size() - dictLen;
        const uint8_t* data = rows.data() + dictLen;
        sums[static_cast<size_t>(i)] = adler32_z(1L, data, n);
        std::vector<uint8_t>& piece = coded[static_cast<size_t>(i)];
        if (drawing) {
          if (!matcher) matcher = std::make_unique<TZlibPieceCoder>(8, 9, Z_DEFAULT_STRATEGY);
          matcher->Code(rows.data(), dictLen, data, n, i + 1 == pieces, piece);
          continue;
        }
        if (const size_t bound = HuffmanDeflateBound(n); bound > room) {
          scratch.reset(new uint8_t[bound]);
          room = bound;
        }
        const size_t k = HuffmanDeflate(data, n, i + 1 == pieces, scratch.get());
        piece.assign(scratch.get(), scratch.get() + k);
      }
    } catch (...) {
      failed = true;
    }
  };
  // Rows of file-backed bitmaps share one buffer, so those stay on one
  // thread. A thread takes about a millisecond to start and set up its
  // memory, as long as a piece takes to code: each gets four pieces or more.
  const int32_t threads = bitmap.Location() == ieFile ? 1 : std::min((pieces + 3) / 4, WorkerThreads());
  TWorkerGroup helpers(threads - 1, [&](int32_t) { work(); });
  work();
  helpers.Wait();
  if (failed) throw std::bad_alloc();
  size_t total = 6;
  for (const auto& c : coded) total += c.size();
  out.clear();
  out.reserve(total);
  out.resize(2);
  // The header's level field: fastest for the Huffman coding, best for the
  // drawings' matching.
  ZlibHeader(drawing ? 8 : 1, out.data());
  uint32_t adler = 1;
  for (int32_t i = 0; i < pieces; ++i) {
    const size_t n = rowBytes * static_cast<size_t>(std::min(h, (i + 1) * pieceRows) - i * pieceRows);
    adler = AdlerJoin(adler, static_cast<uint32_t>(sums[static_cast<size_t>(i)]), n);
    out.insert(out.end(), coded[static_cast<size_t>(i)].begin(), coded[static_cast<size_t>(i)].end());
  }
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(adler >> shift));
  return predict;
}

// [/Indexed base hival (palette)], base DeviceRGB unless given: red, green,
// blue bytes per entry.
TIEPDFObject* IndexedSpace(const std::vector<TRGB>& palette, TIEPDFObject* base = nullptr) {
  std::string bytes;
  for (const TRGB& c : palette) bytes += {static_cast<char>(c.r), static_cast<char>(c.g), static_cast<char>(c.b)};
  return Array({Name("Indexed"), base ? base : Name("DeviceRGB"), Num(static_cast<double>(palette.size()) - 1),
                new TIEPDFStringObject(bytes)});
}

std::string DateStamp() {
  const std::tm t = LocalTimeNow();
  char buf[64];
  // tm_year counts from 1900 and tm_mon from 0, hence the additions. No time zone is appended to
  // the local time.
  std::snprintf(buf, sizeof buf, "D:%04d%02d%02d%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                t.tm_min, t.tm_sec);
  return buf;
}

// The page's pixels as an image XObject's data and dictionary entries.
bool PixelImage(TPdfDocument& doc, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
                TIEPDFStreamObject* image) {
  // Bilevel data is raw, run-length or fax (any other code); colour data is
  // JPEG at 4, else deflate.
  const uint8_t code = params.PdfCompression;
  const int32_t w = bitmap.Width(), h = bitmap.Height();
  TPageImage pageImage;
  PreparePageImage(bitmap, params, code > 1, false, pageImage);
  if (pageImage.layout == TPageLayout::Indexed && pageImage.bits == 8 && code == 4)
    PreparePageImage(bitmap, params, true, true, pageImage);
  TIEBitmap& pixels = *pageImage.bitmap;
  const TPageLayout layout = pageImage.layout;
  TIEPDFDictionaryObject& d = *image->Dictionary;
  std::vector<uint8_t> rows, row;
  const TPageRows source(pixels, layout);
  auto gatherRows = [&] {
    rows.reserve(static_cast<size_t>((w + 7) / 8) * static_cast<size_t>(h));
    for (int32_t y = 0; y < h; ++y) {
      source.Row(y, row);
      rows.insert(rows.end(), row.begin(), row.end());
    }
  };
  const bool bitRows = layout == TPageLayout::Bilevel || (layout == TPageLayout::Indexed && pageImage.bits == 1);
  if (bitRows) {
    uint8_t c = params.PdfCompression;
    // No image data is defined for JPEG or other codes on a bilevel page.
    if (c > 3) c = 2;
    if (c == 0 || c == 1) {
      gatherRows();
      if (c == 1) {
        RunLengthEncode(rows.data(), static_cast<int32_t>(rows.size()), image->Data);
        d.Add("Filter", Array({Name("RunLengthDecode")}));
      } else {
        image->Data = std::move(rows);
      }
    } else {
      if (!EncodePageFax(pixels, c == 2, image->Data, progress)) return false;
      d.Add("Filter", Name("CCITTFaxDecode"));
      auto* parms = new TIEPDFDictionaryObject;
      parms->Add("K", Num(c == 2 ? -1 : 1));
      parms->Add("BlackIs1", new TIEPDFBooleanObject(true));
      parms->Add("Columns", Num(w));
      parms->Add("Rows", Num(h));
      parms->Add("EndOfLine", new TIEPDFBooleanObject(false));
      parms->Add("Uncompressed", new TIEPDFBooleanObject(true));
      parms->Add("EncodedByteAlign", new TIEPDFBooleanObject(false));
      parms->Add("EndOfBlock", new TIEPDFBooleanObject(false));
      d.Add("DecodeParms", parms);
    }
    if (layout == TPageLayout::Indexed) d.Add("ColorSpace", IndexedSpace(pageImage.palette));
    else d.Add("ColorSpace", Name("DeviceGray"));
    d.Add("BitsPerComponent", Num(1));
  } else {
    if (params.PdfCompression == 4) {
      if (!EncodePageJpeg(pixels, layout, params, progress, image->Data)) return false;
      d.Add("Filter", Name("DCTDecode"));
    } else {
      const int32_t colors = layout == TPageLayout::Rgb ? 3 : 1;
      const bool predicted = DeflatePageRows(pixels, source, colors, params.PdfFlateMatching, image->Data);
      d.Add("Filter", Name("FlateDecode"));
      if (predicted) {
        auto* parms = new TIEPDFDictionaryObject;
        parms->Add("Predictor", Num(2));
        parms->Add("Colors", Num(colors));
        parms->Add("BitsPerComponent", Num(8));
        parms->Add("Columns", Num(w));
        d.Add("DecodeParms", parms);
      }
    }
    const bool gray = layout == TPageLayout::Gray;
    // An ICC profile of the page's colour space describes its samples (a
    // palette's entries are RGB).
    const std::vector<uint8_t>& icc = params.IccProfile;
    TIEPDFObject* space = nullptr;
    if (params.WriteMetadataBlocks && icc.size() >= 128 && std::memcmp(&icc[16], gray ? "GRAY" : "RGB ", 4) == 0) {
      auto* profile = new TIEPDFStreamObject(icc);
      profile->Dictionary->Add("N", Num(gray ? 1 : 3));
      profile->Dictionary->Add("Alternate", Name(gray ? "DeviceGray" : "DeviceRGB"));
      doc.objects.AddObject(profile);
      space = Array({Name("ICCBased"), Ref(profile)});
    } else {
      space = Name(gray ? "DeviceGray" : "DeviceRGB");
    }
    d.Add("ColorSpace", layout == TPageLayout::Indexed ? IndexedSpace(pageImage.palette, space) : space);
    d.Add("BitsPerComponent", Num(8));
  }
  return true;
}

// An ICC profile of the colour space the samples are in, or the device space.
TIEPDFObject* ColourSpaceOf(TPdfDocument& doc, const TIOParamsVals& params, int32_t components) {
  static const char* const kSpaces[] = {"DeviceGray", "DeviceGray", "DeviceRGB", "DeviceCMYK"};
  static const char* const kProfiles[] = {"GRAY", "GRAY", "RGB ", "CMYK"};
  const int32_t i = components == 1 ? 0 : components == 3 ? 2 : 3;
  const std::vector<uint8_t>& icc = params.IccProfile;
  if (params.WriteMetadataBlocks && icc.size() >= 128 && std::memcmp(&icc[16], kProfiles[i], 4) == 0) {
    auto* profile = new TIEPDFStreamObject(icc);
    profile->Dictionary->Add("N", Num(components));
    profile->Dictionary->Add("Alternate", Name(kSpaces[i]));
    doc.objects.AddObject(profile);
    return Array({Name("ICCBased"), Ref(profile)});
  }
  return Name(kSpaces[i]);
}

// Coded data the reader handed over, written as it stands.
void CodedImageObject(TPdfDocument& doc, TIOParamsVals& params, TIEPDFStreamObject* image) {
  TCodedImage& coded = params.CodedImage;
  TIEPDFDictionaryObject& d = *image->Dictionary;
  auto* parms = new TIEPDFDictionaryObject;
  if (coded.kind == TCodedKind::Fax) {
    d.Add("Filter", Name("CCITTFaxDecode"));
    parms->Add("K", Num(coded.k));
    parms->Add("Columns", Num(coded.width));
    parms->Add("Rows", Num(coded.height));
    parms->Add("BlackIs1", new TIEPDFBooleanObject(coded.blackIs1));
    parms->Add("EncodedByteAlign", new TIEPDFBooleanObject(coded.byteAlign));
    d.Add("DecodeParms", parms);
    d.Add("ColorSpace", Name("DeviceGray"));
    d.Add("BitsPerComponent", Num(1));
  } else {
    d.Add("Filter", Name("DCTDecode"));
    // Said outright: a decoder that sees no Adobe marker would otherwise
    // guess from the component count.
    parms->Add("ColorTransform", Num(coded.colorTransform ? 1 : 0));
    d.Add("DecodeParms", parms);
    d.Add("ColorSpace", ColourSpaceOf(doc, params, coded.components));
    d.Add("BitsPerComponent", Num(8));
    if (coded.invertedCmyk) d.Add("Decode", Array({Num(1), Num(0), Num(1), Num(0), Num(1), Num(0), Num(1), Num(0)}));
  }
  image->Data = std::move(coded.data);
  coded.Reset();
}

}  // namespace

TPdfDocumentHandle PdfBeginDocument() {
  TPdfDocumentHandle doc(new TPdfDocument);
  doc->catalog = new TIEPDFDictionaryObject;
  doc->catalog->Add("Type", Name("Catalog"));
  // Must be the first object added: the trailer names the root as object 1.
  doc->objects.AddObject(doc->catalog);
  doc->resources = std::make_unique<TIEPDFDictionaryObject>();
  // Keeps the list from deleting what the unique_ptr already owns.
  doc->resources->NotOwned = true;
  doc->resources->Add("ProcSet", Array({Name("PDF"), Name("ImageB")}));
  doc->xobjects = new TIEPDFDictionaryObject;
  doc->resources->Add("XObject", doc->xobjects);
  doc->objects.AddObject(doc->resources.get());
  return doc;
}

void PdfAddPage(TPdfDocument& doc, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress) {
  const int32_t w = bitmap.Width(), h = bitmap.Height();
  if (w <= 0 || h <= 0) return Fail(progress, "cannot write an empty image as PDF");
  auto image = std::make_unique<TIEPDFStreamObject>();
  TIEPDFDictionaryObject& d = *image->Dictionary;
  if (params.CodedImage.Holds()) {
    // The pixels were never decoded: only the coded data describes them.
    if (params.CodedImage.width != w || params.CodedImage.height != h)
      return Fail(progress, "the coded image data does not match the page's size");
    CodedImageObject(doc, params, image.get());
  } else if (!PixelImage(doc, bitmap, params, progress, image.get())) {
    return;
  }
  if (progress.Aborted()) return;
  d.Insert(0, "Type", Name("XObject"));
  d.Insert(1, "Subtype", Name("Image"));
  d.Add("Width", Num(w));
  d.Add("Height", Num(h));
  TIEPDFStreamObject* img = image.release();
  doc.objects.AddObject(img);
  doc.images.push_back(img);
  const std::string n = std::to_string(doc.images.size());

  int32_t fw = 0, fh = 0;
  FitSize(w, h, params.PdfPaperWidth, params.PdfPaperHeight, fw, fh);
  const std::string text = "q\n" + std::to_string(fw) + " 0 0 " + std::to_string(fh) + " 0 " +
                           std::to_string(params.PdfPaperHeight - fh) + " cm\n/lm" + n + " Do\nQ";
  auto* content = new TIEPDFStreamObject(std::vector<uint8_t>(text.begin(), text.end()));
  doc.objects.AddObject(content);
  doc.contents.push_back(content);
  doc.xobjects->Add("lm" + n, Ref(img));

  auto* page = new TIEPDFDictionaryObject;
  page->Add("Type", Name("Page"));
  page->Add("Resources", Ref(doc.resources.get()));
  page->Add("MediaBox", Array({Num(0), Num(0), Num(params.PdfPaperWidth), Num(params.PdfPaperHeight)}));
  page->Add("Contents", Ref(content));
  doc.objects.AddObject(page);
  doc.pages.push_back(page);
}

void PdfEndDocument(TPdfDocumentHandle doc, TStream& stream, TIOParamsVals& params, TProgressRec& progress) {
  if (!doc) return;
  auto* tree = new TIEPDFDictionaryObject;
  tree->Add("Type", Name("Pages"));
  auto* kids = new TIEPDFArrayObject;
  tree->Add("Kids", kids);
  tree->Add("Count", Num(static_cast<double>(doc->pages.size())));
  // Added before the loop because the kids' Parent entries and the catalog need its number, which
  // is also why pages get Parent only now.
  doc->objects.AddObject(tree);
  for (TIEPDFDictionaryObject* p : doc->pages) {
    kids->Add(Ref(p));
    p->Add("Parent", Ref(tree));
  }
  doc->catalog->Add("Pages", Ref(tree));

  auto* info = new TIEPDFDictionaryObject;
  const std::pair<const char*, const std::string*> fields[] = {
      {"Title", &params.PdfTitle},     {"Author", &params.PdfAuthor},   {"Subject", &params.PdfSubject},
      {"Keywords", &params.PdfKeywords}, {"Creator", &params.PdfCreator}, {"Producer", &params.PdfProducer}};
  for (const auto& [key, value] : fields)
    if (!value->empty()) info->Add(key, new TIEPDFStringObject(*value));
  info->Add("CreationDate", new TIEPDFStringObject(DateStamp()));
  const int32_t infoNumber = doc->objects.AddObject(info);

  TPdfWriter w;
  w.Put("%PDF-1.4\n%\xC8\xD2\xF0\xFE\n");
  // The table relies on list order matching object numbers from 1. One page gives catalog 1,
  // resources 2, image 3, content 4, page 5, tree 6 and information 7.
  std::vector<int64_t> offsets(doc->objects.Count());
  for (size_t i = 0; i < doc->objects.Count(); ++i) {
    TIEPDFObject* o = doc->objects.At(i);
    // Offsets count from the start of the PDF header, not from the stream's position.
    offsets[i] = w.Position();
    w.Put(std::to_string(o->ObjectNumber) + " 0 obj\n");
    o->WriteTo(w);
    w.Put("\nendobj\n");
    o->Offset = offsets[i];
  }
  const int64_t xref = w.Position();
  // One more than the objects, for entry 0, the head of the free list.
  const std::string size = std::to_string(doc->objects.Count() + 1);
  w.Put("xref\n0 " + size + "\n0000000000 65535 f \n");
  for (int64_t off : offsets) {
    char entry[32];
    // Each entry must be exactly 20 bytes, the space before the line feed included, because
    // readers find entries by multiplying.
    std::snprintf(entry, sizeof entry, "%010lld 00000 n \n", static_cast<long long>(off));
    w.Put(entry);
  }
  w.Put("trailer\n<< /Size " + size + "\n/Root 1 0 R\n/Info " + std::to_string(infoNumber) + " 0 R\n>>\nstartxref\n" +
        std::to_string(xref) + "\n%%EOF\n");
  w.Each([&](const void* p, size_t n) { return PutBytes(stream, progress, p, n); });
}

void WritePdfStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress) {
  TPdfDocumentHandle doc = PdfBeginDocument();
  PdfAddPage(*doc, bitmap, params, progress);
  // PdfAddPage has no result, so a failed page shows here; returning leaves the stream unwritten.
  if (progress.Aborted()) return;
  PdfEndDocument(std::move(doc), stream, params, progress);
}

}  // namespace k4i
