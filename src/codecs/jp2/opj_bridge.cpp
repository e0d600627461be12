/*
 * Lets OpenJPEG read and write a TStream directly and gathers the codec's texts. Making a stream
 * records the current position in ctx.base, and seeks are counted from there, so data embedded in
 * a larger file looks to OpenJPEG as if it began at 0. The handle keeps only the address of the
 * context, so the context and its TStream must outlive it. The callbacks turn exceptions into
 * failure values, and a failed write also sets writeFailed for the caller to test.
 */
#include "codecs/jp2/opj_bridge.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "platform/limits.h"

namespace k4i::opj_detail {

namespace {

constexpr OPJ_SIZE_T kChunk = 1 << 20;
// The callback value for end of data or failure: all bits set, as OPJ_SIZE_T is unsigned.
constexpr OPJ_SIZE_T kEnd = static_cast<OPJ_SIZE_T>(-1);
// Each list keeps its first few texts; a damaged stream can warn per packet.
constexpr size_t kMaxMessageText = 600;

// Joins texts with "; " and cuts the result at the cap: 590 characters plus a text of 40 make 632,
// cut to 600, and later texts are dropped.
void Append(std::string& list, const char* msg) {
  if (!msg || list.size() >= kMaxMessageText) return;
  std::string m(msg);
  while (!m.empty() && (m.back() == '\n' || m.back() == '\r' || m.back() == ' ')) m.pop_back();
  if (m.empty()) return;
  if (!list.empty()) list += "; ";
  list += m;
  if (list.size() > kMaxMessageText) list.resize(kMaxMessageText);
}

void OnError(const char* msg, void* user) { Append(static_cast<TMessages*>(user)->errors, msg); }
void OnWarning(const char* msg, void* user) { Append(static_cast<TMessages*>(user)->warnings, msg); }
void OnInfo(const char*, void*) {}

// OpenJPEG is C: nothing may unwind through it, so stream errors become
// short counts.
OPJ_SIZE_T ReadFn(void* buffer, OPJ_SIZE_T count, void* user) {
  auto* ctx = static_cast<TStreamContext*>(user);
  try {
    OPJ_SIZE_T done = 0;
    auto* out = static_cast<uint8_t*>(buffer);
    while (done < count) {
      // TStream counts are int32_t, so a larger request is split into pieces of at most 1 GiB.
      const int32_t ask = static_cast<int32_t>(std::min<OPJ_SIZE_T>(count - done, 0x40000000));
      const int32_t got = ctx->stream->Read(out + done, ask);
      if (got <= 0) break;
      done += static_cast<OPJ_SIZE_T>(got);
    }
    // Bytes read before the end or a short read still count; the end is reported only when nothing
    // came.
    return done ? done : kEnd;
  } catch (...) {
    return kEnd;
  }
}

OPJ_SIZE_T WriteFn(void* buffer, OPJ_SIZE_T count, void* user) {
  auto* ctx = static_cast<TStreamContext*>(user);
  try {
    OPJ_SIZE_T done = 0;
    const auto* in = static_cast<const uint8_t*>(buffer);
    while (done < count) {
      const int32_t ask = static_cast<int32_t>(std::min<OPJ_SIZE_T>(count - done, 0x40000000));
      if (!ctx->stream->WriteExact(in + done, ask)) {
        ctx->writeFailed = true;
        return kEnd;
      }
      done += static_cast<OPJ_SIZE_T>(ask);
    }
    return done;
  } catch (...) {
    ctx->writeFailed = true;
    return kEnd;
  }
}

OPJ_OFF_T SkipFn(OPJ_OFF_T count, void* user) {
  auto* ctx = static_cast<TStreamContext*>(user);
  try {
    const int64_t cur = ctx->stream->Position();
    // A backward skip may not pass the start of the embedded data.
    if (count < 0 && cur + count < ctx->base) return -1;
    if (count > 0 && cur > std::numeric_limits<int64_t>::max() - count) return -1;
    ctx->stream->Seek(cur + count, TSeekOrigin::soBeginning);
    return count;
  } catch (...) {
    return -1;
  }
}

OPJ_BOOL SeekFn(OPJ_OFF_T pos, void* user) {
  auto* ctx = static_cast<TStreamContext*>(user);
  try {
    if (pos < 0 || ctx->base > std::numeric_limits<int64_t>::max() - pos) return OPJ_FALSE;
    // With base 1000, a seek to 50 must land on 1050; any other result is a failure.
    return ctx->stream->Seek(ctx->base + pos, TSeekOrigin::soBeginning) == ctx->base + pos ? OPJ_TRUE : OPJ_FALSE;
  } catch (...) {
    return OPJ_FALSE;
  }
}

TOpjStream MakeStream(TStreamContext& ctx, bool input) {
  TOpjStream s(opj_stream_create(kChunk, input ? OPJ_TRUE : OPJ_FALSE));
  if (!s) return s;
  opj_stream_set_user_data(s.get(), &ctx, nullptr);
  if (input) {
    opj_stream_set_read_function(s.get(), ReadFn);
    const int64_t size = ctx.stream->Size();
    // A position at or past the end gives length 0 instead of a negative value wrapped to a huge
    // unsigned one.
    opj_stream_set_user_data_length(s.get(), static_cast<OPJ_UINT64>(size > ctx.base ? size - ctx.base : 0));
  } else {
    opj_stream_set_write_function(s.get(), WriteFn);
  }
  opj_stream_set_skip_function(s.get(), SkipFn);
  opj_stream_set_seek_function(s.get(), SeekFn);
  return s;
}

}  // namespace

std::string TMessages::Describe(const std::string& what) const {
  std::string s = "JPEG 2000 " + what;
  if (!errors.empty()) s += ": " + errors;
  // With warnings only, the result reads "JPEG 2000 x: warnings: w"; with both, "JPEG 2000 x: e
  // (warnings: w)".
  if (!warnings.empty()) s += (errors.empty() ? ": warnings: " : " (warnings: ") + warnings + (errors.empty() ? "" : ")");
  return s;
}

void RouteMessages(opj_codec_t* codec, TMessages& messages) {
  // The codec keeps the address of messages, which must therefore live as long as the codec can
  // report.
  opj_set_error_handler(codec, OnError, &messages);
  opj_set_warning_handler(codec, OnWarning, &messages);
  opj_set_info_handler(codec, OnInfo, &messages);
}

TOpjStream MakeInputStream(TStreamContext& ctx) {
  ctx.base = ctx.stream->Position();
  return MakeStream(ctx, true);
}

TOpjStream MakeOutputStream(TStreamContext& ctx) {
  ctx.base = ctx.stream->Position();
  return MakeStream(ctx, false);
}

void ApplyThreads(opj_codec_t* codec) {
  // A limit of 8 on 4 processors gives 4; a result of 1 is passed on as 0, which keeps the work on
  // the calling thread.
  const int threads = std::min<int>(WorkerThreads(), std::max(1, opj_get_num_cpus()));
  // Always set, so that OpenJPEG's own OPJ_NUM_THREADS cannot pass the cap.
  if (opj_has_thread_support()) opj_codec_set_threads(codec, threads > 1 ? threads : 0);
}

}  // namespace k4i::opj_detail
