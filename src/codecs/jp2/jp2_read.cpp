// JPEG 2000 reader. OpenJPEG decodes; this file checks the header, picks
// the colour model and maps components to pixels:
// - gray (one component), RGB (three), YCbCr (a JP2 colr box saying sYCC);
//   a code stream says nothing, so fewer than three components are gray,
//   three with chroma subsampled relative to the first YCbCr, others RGB.
// - The alpha component (opacity or premultiplied in a JP2 cdef box, else
//   the fourth of a colour image or the second of a gray one) goes into
//   the mask, as the top 8 bits of each sample; premultiplied colours are
//   kept as they are stored.
// - A pixel at image column j takes component column
//   (x0 + j - component x0 x dx) div dx (the same for rows), so subsampled
//   and offset components are repeated over their block; positions outside
//   a component read 0.
// - Each sample keeps its top 8 bits; signed samples are first shifted by
//   half their range so that mid-gray stays mid-gray.
// OpenJPEG applies JP2 palettes (pclr) and channel definitions itself.
#include <openjpeg.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "codecs/jp2/jp2_codec.h"
#include "codecs/jp2/opj_bridge.h"
#include "image/mask.h"
#include "platform/limits.h"

namespace k4i {

using namespace opj_detail;

namespace {

// More components than any colour model here uses; OpenJPEG itself allows
// 16384, each a full-size plane of 32-bit samples.
constexpr uint32_t kMaxComponents = 4096;

enum class TModel { Gray, Rgb, YCbCr };

struct TPlan {
  TModel model = TModel::Gray;
  std::array<uint32_t, 3> comp{};  // indices of the gray or colour components
  int64_t alpha = -1;              // index of the alpha component, -1 for none
  int ColourComponents() const { return model == TModel::Gray ? 1 : 3; }
};

// OpenJPEG's alpha field holds the cdef channel type: 1 opacity, 2
// premultiplied opacity (0 colour, 65535 unspecified).
bool IsAlpha(const opj_image_comp_t& c) { return c.alpha == 1 || c.alpha == 2; }

struct TYCbCrTables {
  std::array<int32_t, 256> r{}, gb{}, gr{}, b{};
};

// Computed in single precision from 0.299, 0.587 and 0.114; rintf rounds
// halves to even in the default rounding mode.
const TYCbCrTables& YCbCrTables() {
  static const TYCbCrTables t = [] {
    TYCbCrTables x;
    const float kR = 2.0f - 2.0f * 0.299f;
    const float kB = 2.0f - 2.0f * 0.114f;
    for (int i = 0; i < 256; ++i) {
      const float d = static_cast<float>(i - 128);
      x.r[i] = static_cast<int32_t>(std::rintf(kR * d));
      x.b[i] = static_cast<int32_t>(std::rintf(kB * d));
      x.gr[i] = -static_cast<int32_t>(std::rintf(0.299f * kR / 0.587f * d));
      x.gb[i] = -static_cast<int32_t>(std::rintf(0.114f * kB / 0.587f * d));
    }
    return x;
  }();
  return t;
}

uint32_t CeilDiv(uint32_t a, uint32_t b) { return static_cast<uint32_t>((uint64_t{a} + b - 1) / b); }

// Checks what OpenJPEG's header (or decoded image) declares; empty when it
// can be decoded into a bitmap.
std::string CheckImage(const opj_image_t& img, bool decoded) {
  if (img.numcomps == 0 || !img.comps) return "JPEG 2000 image has no components";
  if (img.numcomps > kMaxComponents)
    return "JPEG 2000 image has " + std::to_string(img.numcomps) + " components (at most " +
           std::to_string(kMaxComponents) + " are read)";
  if (img.x1 <= img.x0 || img.y1 <= img.y0) return "JPEG 2000 image has an empty size";
  const uint64_t w = img.x1 - img.x0, h = img.y1 - img.y0;
  if (w > 0x7FFFFFFF || h > 0x7FFFFFFF) return "JPEG 2000 image is too large";
  for (uint32_t i = 0; i < img.numcomps; ++i) {
    const opj_image_comp_t& c = img.comps[i];
    const std::string name = "JPEG 2000 component " + std::to_string(i);
    if (c.prec == 0 || c.prec > 16) return name + " has a precision of " + std::to_string(c.prec) + " bits (1 to 16 are read)";
    if (c.dx == 0 || c.dy == 0) return name + " has a zero subsampling step";
    if (c.w == 0 || c.h == 0) return name + " is empty";
    if (c.w != CeilDiv(img.x1, c.dx) - CeilDiv(img.x0, c.dx) || c.h != CeilDiv(img.y1, c.dy) - CeilDiv(img.y0, c.dy) ||
        c.x0 != CeilDiv(img.x0, c.dx) || c.y0 != CeilDiv(img.y0, c.dy))
      return name + " does not fit the image (size or subsampling)";
    if (decoded && !c.data) return name + " was not decoded";
  }
  return {};
}

// The colour model and its components, or a refusal. Before decoding a JP2
// colour image may still show one component (its palette is applied by
// the decode); then only the model is known.
std::string PlanImage(const opj_image_t& img, bool decoded, TPlan& plan) {
  switch (img.color_space) {
    case OPJ_CLRSPC_CMYK: return "CMYK JPEG 2000 images are not supported";
    case OPJ_CLRSPC_EYCC: return "e-sYCC JPEG 2000 images are not supported";
    case OPJ_CLRSPC_GRAY: plan.model = TModel::Gray; break;
    case OPJ_CLRSPC_SRGB: plan.model = TModel::Rgb; break;
    case OPJ_CLRSPC_SYCC: plan.model = TModel::YCbCr; break;
    default: break;
  }
  std::vector<uint32_t> colour;
  for (uint32_t i = 0; i < img.numcomps; ++i)
    if (!img.comps[i].alpha) colour.push_back(i);
  if (colour.empty())
    for (uint32_t i = 0; i < img.numcomps; ++i) colour.push_back(i);
  if (img.color_space != OPJ_CLRSPC_GRAY && img.color_space != OPJ_CLRSPC_SRGB && img.color_space != OPJ_CLRSPC_SYCC) {
    plan.model = colour.size() >= 3 ? TModel::Rgb : TModel::Gray;
    // Unsignalled three components whose second and third are subsampled
    // relative to the first are YCbCr, as other decoders take them (RGB is
    // not subsampled per channel); all three subsampled alike is RGB on a
    // coarser grid.
    const opj_image_comp_t* c = img.comps;
    if (img.numcomps == 3 && (c[1].dx > c[0].dx || c[1].dy > c[0].dy || c[2].dx > c[0].dx || c[2].dy > c[0].dy))
      plan.model = TModel::YCbCr;
  }
  plan.alpha = -1;
  for (uint32_t i = 0; i < img.numcomps && plan.alpha < 0; ++i)
    if (IsAlpha(img.comps[i])) plan.alpha = i;
  bool anyFlagged = false;
  for (uint32_t i = 0; i < img.numcomps; ++i) anyFlagged = anyFlagged || img.comps[i].alpha != 0;
  if (plan.model == TModel::Gray) {
    plan.comp = {colour[0], colour[0], colour[0]};
    if (plan.alpha < 0 && !anyFlagged && img.numcomps == 2) plan.alpha = 1;
    return {};
  }
  if (colour.size() < 3) {
    if (!decoded) {
      plan.comp = {colour[0], colour[0], colour[0]};
      return {};
    }
    return "JPEG 2000 colour image has fewer than three colour components";
  }
  plan.comp = {colour[0], colour[1], colour[2]};
  // Without channel definitions the fourth component of a colour image is
  // its alpha, as code streams written from RGBA sources have it.
  if (plan.alpha < 0 && !anyFlagged && img.numcomps == 4) plan.alpha = 3;
  return {};
}

// Per component: the component column of every image column (-1 outside).
struct TSampler {
  const int32_t* data = nullptr;
  uint32_t width = 0, height = 0;
  int32_t offset = 0, maxval = 0, shiftDown = 0, shiftUp = 0;
  int64_t x0grid = 0, y0grid = 0, dy = 1;
  std::vector<int32_t> columns;

  void Init(const opj_image_t& img, const opj_image_comp_t& c, uint32_t imageWidth) {
    data = c.data;
    width = c.w;
    height = c.h;
    offset = c.sgnd ? (1 << (c.prec - 1)) : 0;
    maxval = static_cast<int32_t>((1u << c.prec) - 1);
    shiftDown = c.prec > 8 ? static_cast<int32_t>(c.prec) - 8 : 0;
    shiftUp = c.prec < 8 ? 8 - static_cast<int32_t>(c.prec) : 0;
    y0grid = int64_t{c.y0} * c.dy;
    dy = c.dy;
    columns.resize(imageWidth);
    const int64_t x0grid = int64_t{c.x0} * c.dx;
    for (uint32_t j = 0; j < imageWidth; ++j) {
      const int64_t col = (int64_t{img.x0} + j - x0grid) / c.dx;
      columns[j] = col >= 0 && col < c.w ? static_cast<int32_t>(col) : -1;
    }
  }
  // The start of the component row for image row i, or null outside.
  const int32_t* Row(const opj_image_t& img, uint32_t i) const {
    const int64_t row = (int64_t{img.y0} + i - y0grid) / dy;
    if (row < 0 || row >= height) return nullptr;
    return data + static_cast<size_t>(row) * width;
  }
  uint8_t Value(const int32_t* row, uint32_t j) const {
    if (!row || columns[j] < 0) return 0;
    const int32_t v = std::clamp(row[columns[j]] + offset, 0, maxval);
    return static_cast<uint8_t>((v >> shiftDown) << shiftUp);
  }
};

void FillBitmap(const opj_image_t& img, const TPlan& plan, TIEBitmap& bitmap, TIEMask* mask, TProgressRec& progress) {
  const uint32_t w = img.x1 - img.x0, h = img.y1 - img.y0;
  const int ncomp = plan.ColourComponents();
  std::array<TSampler, 3> s;
  for (int k = 0; k < ncomp; ++k) s[k].Init(img, img.comps[plan.comp[k]], w);
  TSampler a;
  if (mask) a.Init(img, img.comps[plan.alpha], w);
  const bool bilevel = bitmap.Format() == ie1Bit;
  const TYCbCrTables& t = YCbCrTables();
  progress.per = 100.0 / h;
  for (uint32_t i = 0; i < h; ++i) {
    progress.Report(static_cast<int32_t>(i * progress.per));
    if (progress.Aborted()) return;
    uint8_t* out = bitmap.GetRow(static_cast<int32_t>(i));
    std::array<const int32_t*, 3> rows{};
    for (int k = 0; k < ncomp; ++k) rows[k] = s[k].Row(img, i);
    if (mask) {
      const int32_t* row = a.Row(img, i);
      uint8_t* m = mask->MaskRow(static_cast<int32_t>(i));
      for (uint32_t j = 0; j < w; ++j) m[j] = a.Value(row, j);
    }
    if (plan.model == TModel::Gray) {
      if (bilevel) {
        std::fill(out, out + (w + 7) / 8, uint8_t{0});
        for (uint32_t j = 0; j < w; ++j)
          if (s[0].Value(rows[0], j)) out[j >> 3] |= static_cast<uint8_t>(0x80 >> (j & 7));
      } else {
        for (uint32_t j = 0; j < w; ++j, out += 3) out[0] = out[1] = out[2] = s[0].Value(rows[0], j);
      }
    } else if (plan.model == TModel::Rgb) {
      for (uint32_t j = 0; j < w; ++j, out += 3) {
        out[2] = s[0].Value(rows[0], j);
        out[1] = s[1].Value(rows[1], j);
        out[0] = s[2].Value(rows[2], j);
      }
    } else {
      for (uint32_t j = 0; j < w; ++j, out += 3) {
        const int32_t y = s[0].Value(rows[0], j), cb = s[1].Value(rows[1], j), cr = s[2].Value(rows[2], j);
        out[2] = static_cast<uint8_t>(std::clamp(y + t.r[cr], 0, 255));
        out[1] = static_cast<uint8_t>(std::clamp(y + t.gb[cb] + t.gr[cr], 0, 255));
        out[0] = static_cast<uint8_t>(std::clamp(y + t.b[cb], 0, 255));
      }
    }
  }
}

// Beyond four components OpenJPEG is told to decode only the ones used, so
// that a stream of thousands of planes cannot claim memory the picture
// never needs. A multi-component transform needs all of them: refused.
std::string LimitDecodedComponents(opj_codec_t* codec, const opj_image_t& img, const TPlan& plan) {
  if (img.numcomps <= 4) return {};
  opj_codestream_info_v2_t* info = opj_get_cstr_info(codec);
  const bool mct = !info || info->m_default_tile_info.mct != 0;
  opj_destroy_cstr_info(&info);
  if (mct) return "JPEG 2000 image of " + std::to_string(img.numcomps) + " components with a colour transform is not supported";
  std::vector<OPJ_UINT32> keep(plan.comp.begin(), plan.comp.begin() + plan.ColourComponents());
  if (plan.alpha >= 0) keep.push_back(static_cast<OPJ_UINT32>(plan.alpha));
  std::sort(keep.begin(), keep.end());
  keep.erase(std::unique(keep.begin(), keep.end()), keep.end());
  if (!opj_set_decoded_components(codec, static_cast<OPJ_UINT32>(keep.size()), keep.data(), OPJ_FALSE))
    return "JPEG 2000 image of " + std::to_string(img.numcomps) + " components cannot be decoded in part";
  return {};
}

}  // namespace

void ReadJ2kStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
                   bool paramsOnly, std::unique_ptr<TIEMask>* mask) {
  OPJ_CODEC_FORMAT format;
  if (IsJp2Stream(stream)) format = OPJ_CODEC_JP2;
  else if (IsJ2kStream(stream)) format = OPJ_CODEC_J2K;
  else return Fail(progress, "not a JPEG 2000 file or code stream (no JP2 signature, no SOC/SIZ markers)");

  const std::string refusal = CheckJ2kSizeMarker(stream, format == OPJ_CODEC_JP2, !paramsOnly);
  if (!refusal.empty()) return Fail(progress, refusal);

  TMessages messages;
  TStreamContext ctx{&stream};
  TOpjStream in = MakeInputStream(ctx);
  TCodec codec(opj_create_decompress(format));
  if (!in || !codec) return Fail(progress, "cannot start the JPEG 2000 decoder");
  RouteMessages(codec.get(), messages);
  opj_dparameters_t dp;
  opj_set_default_decoder_parameters(&dp);
  if (!opj_setup_decoder(codec.get(), &dp)) return Fail(progress, messages.Describe("decoder set-up failed"));
  ApplyThreads(codec.get());

  opj_image_t* raw = nullptr;
  const bool headerOk = opj_read_header(in.get(), codec.get(), &raw);
  TImage image(raw);
  if (!headerOk || !image) return Fail(progress, messages.Describe("header cannot be read"));

  TPlan plan;
  std::string why = CheckImage(*image, false);
  if (why.empty()) why = PlanImage(*image, false, plan);
  if (!why.empty()) return Fail(progress, why);

  const uint32_t w = image->x1 - image->x0, h = image->y1 - image->y0;
  params.BitsPerSample = static_cast<int32_t>(image->comps[plan.comp[0]].prec);
  params.SamplesPerPixel = plan.model == TModel::Gray ? 1 : 3;
  params.SetDpiX(DefaultDpiX);
  params.SetDpiY(DefaultDpiY);
  params.FreeColorMap();
  params.Width = static_cast<int32_t>(w);
  params.Height = static_cast<int32_t>(h);
  if (paramsOnly) return;

  const TIEPixelFormat pf = params.BitsPerSample == 1 && params.SamplesPerPixel == 1 ? ie1Bit : ie24Rgb;
  why = PixelLimitRefusal("JPEG 2000", w, h);
  if (!why.empty()) return Fail(progress, why);
  if (!CheckedImageSize(w, h, pf == ie1Bit ? 1 : 24))
    return Fail(progress, "JPEG 2000 image of " + std::to_string(w) + " x " + std::to_string(h) +
                              " pixels is too large (its bitmap would pass 2 GiB)");
  why = LimitDecodedComponents(codec.get(), *image, plan);
  if (!why.empty()) return Fail(progress, why);

  if (!opj_decode(codec.get(), in.get(), image.get()) || !opj_end_decompress(codec.get(), in.get()))
    return Fail(progress, messages.Describe("data cannot be decoded"));
  if (progress.Aborted()) return;

  // The decode may have applied a palette or channel definitions.
  why = CheckImage(*image, true);
  if (why.empty() && (image->x1 - image->x0 != w || image->y1 - image->y0 != h)) why = "JPEG 2000 image changed size while decoding";
  if (why.empty()) why = PlanImage(*image, true, plan);
  if (!why.empty()) return Fail(progress, why);
  // A colr box of method 2 leaves its ICC profile on the image (a CIELab
  // box leaves its parameters there with a length of 0: no profile).
  params.IccProfile.clear();
  if (image->icc_profile_buf && image->icc_profile_len >= 128 && image->icc_profile_len <= (64u << 20))
    params.IccProfile.assign(image->icc_profile_buf, image->icc_profile_buf + image->icc_profile_len);
  // OpenJPEG reports a JP2 colour space and applies a palette only when
  // decoding, so the header's view may change here.
  params.BitsPerSample = static_cast<int32_t>(image->comps[plan.comp[0]].prec);
  params.SamplesPerPixel = plan.model == TModel::Gray ? 1 : 3;
  const TIEPixelFormat decodedPf = params.BitsPerSample == 1 && plan.model == TModel::Gray ? ie1Bit : ie24Rgb;
  if (decodedPf != pf && !CheckedImageSize(w, h, 24))
    return Fail(progress, "JPEG 2000 image of " + std::to_string(w) + " x " + std::to_string(h) +
                              " pixels is too large (its bitmap would pass 2 GiB)");

  // Shaped while it holds one pixel, so that no conversion touches the
  // full-size picture.
  bitmap.SetWidth(1);
  bitmap.SetHeight(1);
  bitmap.ChangeFormat(decodedPf);
  bitmap.SetHeight(static_cast<int32_t>(h));
  bitmap.SetWidth(static_cast<int32_t>(w));
  if (bitmap.Format() != decodedPf || bitmap.Width() != static_cast<int32_t>(w) ||
      bitmap.Height() != static_cast<int32_t>(h))
    return Fail(progress, "cannot allocate the bitmap for the JPEG 2000 image");
  TIEMask* alpha = nullptr;
  if (mask && plan.alpha >= 0) {
    if (!*mask) *mask = std::make_unique<TIEMask>();
    alpha = mask->get();
    alpha->AllocMask(static_cast<int32_t>(w), static_cast<int32_t>(h), 8);
    if (alpha->Width() != static_cast<int32_t>(w) || alpha->Height() != static_cast<int32_t>(h))
      return Fail(progress, "cannot allocate the alpha channel of the JPEG 2000 image");
    alpha->Full = false;
  }
  FillBitmap(*image, plan, bitmap, alpha, progress);
}

}  // namespace k4i
