#include "codecs/pdf/pdf_writer.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <thread>
#include <string>
#include <vector>

#include "codecs/pdf/pdf_objects.h"
#include "codecs/ps/ps_helpers.h"
#include "platform/limits.h"

namespace k4i {

struct TPdfDocument {
  // Shared by every page; in the object list but not owned by it. Declared
  // first so that it outlives the list, whose destructor still reads it.
  std::unique_ptr<TIEPDFDictionaryObject> resources;
  TPdfObjectList objects;
  std::vector<TIEPDFDictionaryObject*> pages;
  std::vector<TIEPDFStreamObject*> images;
  std::vector<TIEPDFStreamObject*> contents;
  TIEPDFDictionaryObject* catalog = nullptr;
  TIEPDFDictionaryObject* xobjects = nullptr;
};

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

// Rows compressed with zlib: the same pixels as raw rows at a fraction of the
// size, and every PDF reader takes FlateDecode. The rows carry the
// horizontal differences of predictor 2, for which Huffman coding alone
// gives smaller output than string matching on the raw samples, at a
// fraction of its time. The rows are
// cut into fixed pieces, each deflated on its own and ended with a sync
// flush, so the pieces can be coded on several threads and joined into one
// zlib stream; the pieces do not depend on the thread count, nor do the bytes.
bool Deflate(const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
  constexpr size_t kPiece = size_t{1} << 18;
  const size_t pieces = std::max<size_t>(1, (in.size() + kPiece - 1) / kPiece);
  std::vector<std::vector<uint8_t>> coded(pieces);
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < pieces;) {
      const size_t start = i * kPiece, n = std::min(kPiece, in.size() - std::min(in.size(), start));
      z_stream z{};
      if (deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_HUFFMAN_ONLY) != Z_OK) {
        failed = true;
        return;
      }
      std::vector<uint8_t>& o = coded[i];
      o.resize(deflateBound(&z, static_cast<uLong>(n)) + 16);
      z.next_in = const_cast<Bytef*>(in.data() + start);
      z.avail_in = static_cast<uInt>(n);
      z.next_out = o.data();
      z.avail_out = static_cast<uInt>(o.size());
      const int rc = deflate(&z, i + 1 == pieces ? Z_FINISH : Z_SYNC_FLUSH);
      if ((i + 1 == pieces ? rc != Z_STREAM_END : rc != Z_OK) || z.avail_in != 0) failed = true;
      o.resize(o.size() - z.avail_out);
      deflateEnd(&z);
    }
  };
  const size_t threads = std::min<size_t>(pieces, static_cast<size_t>(WorkerThreads()));
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
  if (failed) return false;
  out.clear();
  out.push_back(0x78);  // deflate, 32 KiB window
  out.push_back(0x01);  // fastest level; header check bits make 0x7801 a multiple of 31
  uLong adler = adler32(0L, Z_NULL, 0);
  for (size_t i = 0; i < pieces; ++i) {
    const size_t start = i * kPiece, n = std::min(kPiece, in.size() - std::min(in.size(), start));
    adler = adler32_combine(adler, adler32(1L, in.data() + start, static_cast<uInt>(n)), static_cast<z_off_t>(n));
    out.insert(out.end(), coded[i].begin(), coded[i].end());
  }
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(adler >> shift));
  return true;
}

std::string DateStamp() {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "D:%04d%02d%02d%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                t.tm_min, t.tm_sec);
  return buf;
}

}  // namespace

TPdfDocumentHandle PdfBeginDocument() {
  TPdfDocumentHandle doc(new TPdfDocument);
  doc->catalog = new TIEPDFDictionaryObject;
  doc->catalog->Add("Type", Name("Catalog"));
  doc->objects.AddObject(doc->catalog);
  doc->resources = std::make_unique<TIEPDFDictionaryObject>();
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
  const TPageLayout layout = ChoosePageLayout(bitmap, params);
  auto image = std::make_unique<TIEPDFStreamObject>();
  TIEPDFDictionaryObject& d = *image->Dictionary;
  std::vector<uint8_t> rows, row;
  const TPageRows source(bitmap, layout);
  auto gatherRows = [&] {
    for (int32_t y = 0; y < h; ++y) {
      source.Row(y, row);
      rows.insert(rows.end(), row.begin(), row.end());
    }
  };
  if (layout == TPageLayout::Bilevel) {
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
      if (!EncodePageFax(bitmap, c == 2, image->Data, progress)) return;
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
    d.Add("ColorSpace", Name("DeviceGray"));
    d.Add("BitsPerComponent", Num(1));
  } else {
    if (params.PdfCompression == 4) {
      if (!EncodePageJpeg(bitmap, layout, params, progress, image->Data)) return;
      d.Add("Filter", Name("DCTDecode"));
    } else {
      gatherRows();
      const int32_t colors = layout == TPageLayout::Gray ? 1 : 3;
      const size_t rowBytes = static_cast<size_t>(w) * colors;
      // Predictor 2: each sample minus the same sample of the pixel before.
      for (int32_t y = 0; y < h; ++y) {
        uint8_t* r = rows.data() + rowBytes * y;
        for (size_t i = rowBytes; i-- > static_cast<size_t>(colors);) r[i] = static_cast<uint8_t>(r[i] - r[i - colors]);
      }
      if (!Deflate(rows, image->Data)) return Fail(progress, "cannot compress the PDF image data");
      d.Add("Filter", Name("FlateDecode"));
      auto* parms = new TIEPDFDictionaryObject;
      parms->Add("Predictor", Num(2));
      parms->Add("Colors", Num(colors));
      parms->Add("BitsPerComponent", Num(8));
      parms->Add("Columns", Num(w));
      d.Add("DecodeParms", parms);
    }
    d.Add("ColorSpace", Name(layout == TPageLayout::Gray ? "DeviceGray" : "DeviceRGB"));
    d.Add("BitsPerComponent", Num(8));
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
  std::vector<int64_t> offsets(doc->objects.Count());
  for (size_t i = 0; i < doc->objects.Count(); ++i) {
    TIEPDFObject* o = doc->objects.At(i);
    offsets[i] = w.Position();
    w.Put(std::to_string(o->ObjectNumber) + " 0 obj\n");
    o->WriteTo(w);
    w.Put("\nendobj\n");
    o->Offset = offsets[i];
  }
  const int64_t xref = w.Position();
  const std::string size = std::to_string(doc->objects.Count() + 1);
  w.Put("xref\n0 " + size + "\n0000000000 65535 f \n");
  for (int64_t off : offsets) {
    char entry[32];
    std::snprintf(entry, sizeof entry, "%010lld 00000 n \n", static_cast<long long>(off));
    w.Put(entry);
  }
  w.Put("trailer\n<< /Size " + size + "\n/Root 1 0 R\n/Info " + std::to_string(infoNumber) + " 0 R\n>>\nstartxref\n" +
        std::to_string(xref) + "\n%%EOF\n");
  PutText(stream, progress, w.Bytes());
}

void WritePdfStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress) {
  TPdfDocumentHandle doc = PdfBeginDocument();
  PdfAddPage(*doc, bitmap, params, progress);
  if (progress.Aborted()) return;
  PdfEndDocument(std::move(doc), stream, params, progress);
}

}  // namespace k4i
