// The one conversion routine under every conversion export: load the
// source's pages, apply the host's settings record and options, save them.
#pragma once
#include <cstdint>
#include <string>

#include "kelvra4image.h"
#include "platform/stream.h"

namespace k4i {

// The options as the library uses them, read from the host's record by its
// StructSize (a field past the host's size keeps its default here).
struct TConvertOptions {
  int32_t FirstPage = 0;
  int32_t PageCount = K4I_PAGES_DEFAULT;
  int32_t Metadata = K4I_METADATA_KEEP;
  bool AutoOrient = false;
  bool Recompress = false;
  Kelvra4ImageProgressFn Progress = nullptr;
  void* UserData = nullptr;
};

// False (with the reason in why) for a record that cannot be read: a
// StructSize smaller than its own field, or a value out of range.
bool ReadConvertOptions(const K4IConvertOptions* host, TConvertOptions& out, std::string& why);

// What one conversion takes. Options null: the older exports' behaviour
// exactly (the first page, metadata as each writer always wrote it);
// progress then comes from Progress/UserData here.
struct TConvertRequest {
  const char* Source = nullptr;
  const char* Destination = nullptr;
  const TConvertParams* Params = nullptr;
  const TConvertOptions* Options = nullptr;
  Kelvra4ImageProgressFn Progress = nullptr;
  void* UserData = nullptr;
  // Bytes in memory in place of the file Source names (Source then names
  // them in messages only), read as SourceCode (file_type::None: as their
  // content says).
  TStream* SourceStream = nullptr;
  int32_t SourceCode = 0;
  // The destination written to this stream, as DestinationCode, in place of
  // a file; Destination's extension still picks the record's format
  // choices. One page only: the documents of several pages are files.
  TStream* DestinationStream = nullptr;
  int32_t DestinationCode = 0;
};

// What a conversion did, for callers that report it.
struct TConvertOutcome {
  int32_t SourcePages = 0;   // images, pages or frames the source holds
  int32_t WrittenPages = 0;  // those written
};

// The newer paths hand a JPEG or PNG source's rows to a PNG, JPEG or TIFF
// writer on a second thread as they are decoded, through a ring of rows in
// place of the whole bitmap, where both sides take the rows once, top down
// and nothing needs the whole image (on by default; KELVRA4IMAGE_OVERLAP=0
// turns it off). Tests compare both paths and set the ring's bytes (0: the
// default); the count says how many conversions took the hand-over.
void SetRowHandOver(bool on, int64_t ringBytes = 0);
int32_t RowHandOverCount();

// Inside a catch block of an export: the escaped exception's reason as the
// last-error text ("out of memory", its own text, or "unexpected failure").
void RecordEscapedException();

// Runs the conversion: returns K4I_STATUS_OK when it ran to its end (with
// *success -1 written, 0 failed, the reason in the last-error text) or
// K4I_STATUS_UNEXPECTED when an error escaped. success may be null.
uint32_t RunConversion(const TConvertRequest& request, int32_t* success, TConvertOutcome* outcome = nullptr);

}  // namespace k4i
