// Glue between OpenJPEG and our streams: owning handles, stream callbacks
// over a TStream (no temporary file), and the codec's messages collected
// for the last-error text instead of going to stderr.
#pragma once
#include <openjpeg.h>

#include <memory>
#include <string>

#include "platform/stream.h"

namespace k4i::opj_detail {

struct TCodecDeleter {
  void operator()(opj_codec_t* c) const { opj_destroy_codec(c); }
};
struct TStreamDeleter {
  void operator()(opj_stream_t* s) const { opj_stream_destroy(s); }
};
struct TImageDeleter {
  void operator()(opj_image_t* i) const { opj_image_destroy(i); }
};
using TCodec = std::unique_ptr<opj_codec_t, TCodecDeleter>;
using TOpjStream = std::unique_ptr<opj_stream_t, TStreamDeleter>;
using TImage = std::unique_ptr<opj_image_t, TImageDeleter>;

// What OpenJPEG said during one decode or encode.
struct TMessages {
  std::string errors;
  std::string warnings;
  // "JPEG 2000 <what>: <errors> (warnings: ...)", or what alone.
  std::string Describe(const std::string& what) const;
};

// Routes the codec's error and warning texts into messages; info is dropped.
void RouteMessages(opj_codec_t* codec, TMessages& messages);

// Where the callbacks read or write: the caller's stream from the position
// it had when the bridge was made.
struct TStreamContext {
  TStream* stream = nullptr;
  int64_t base = 0;
  bool writeFailed = false;
};

// An OpenJPEG input stream over the bytes from ctx.base to the end.
TOpjStream MakeInputStream(TStreamContext& ctx);
// An OpenJPEG output stream writing at ctx.base.
TOpjStream MakeOutputStream(TStreamContext& ctx);

// Worker threads for one codec: WorkerThreads(), at most the processors;
// 1 leaves OpenJPEG single-threaded.
void ApplyThreads(opj_codec_t* codec);

}  // namespace k4i::opj_detail
