// Every reader in one table, for the tests that treat all readers alike: the
// crash fixtures (tests/data/crashers/<format>/) and the damage test
// (tests/codecs/reader_damage_test.cpp: truncations, seeded byte flips).
//
// Every row reads through its format object, as the export does. A new
// reader adds one row to ReaderTable() in reader_table.cpp:
//   {"tiff", "tiff-lzw", ".tif", SeedTiffLzw, ReadAs<file_type::Tiff>},
// and a layout of an existing reader that its own tests should see damaged
// adds a row with that seed, not a loop of its own.
#pragma once
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace k4i::readertable {

// What one read gave.
struct TReadOutcome {
  bool aborted = false;
  std::string message;               // the last-error text after the read
  int32_t width = 0, height = 0;     // the bitmap's
  int32_t declaredWidth = 0, declaredHeight = 0;  // the parameters' Width/Height
};

// Reads the bytes as the export does: through the format's load frame, into
// a component bound to a 24-bit system bitmap, from a span stream.
using TReadBytes = TReadOutcome (*)(const std::vector<uint8_t>& bytes);
using TSeed = std::vector<uint8_t> (*)();

struct TReaderRow {
  const char* format;  // folder below tests/data/crashers
  const char* name;    // this seed's name in test output
  const char* ext;     // extension the export chooses the reader by
  TSeed seed;          // a small valid file
  TReadBytes read;
  // The reader may accept a damaged file and still give another size than it
  // declares (a frame inside a larger screen): the damage test then checks
  // only that the bitmap is not empty.
  bool sizeMayDiffer = false;
  // A fault of the reader that is known and being fixed elsewhere: with it
  // the reader may abort without a reason, or succeed with no bitmap. Empty
  // for every reader that is sound; remove it with the fix.
  const char* knownGap = "";
  // The seed is a file of the shared corpus: empty when the corpus is not
  // there, and the damage test then skips the row.
  bool corpusSeed = false;
  // Cuts of a large seed: this many, spread over the file; 0 cuts at every
  // length.
  int maxCuts = 0;
  // Every cut of the file must abort (the format ends with a marker that a
  // cut always loses).
  bool cutsAbort = false;
  // Run on three flip rounds of four before the read, so that the damage
  // passes the format's checksums and reaches the decoder.
  void (*repair)(std::vector<uint8_t>& bytes) = nullptr;
};

const std::vector<TReaderRow>& ReaderTable();
// For test output: the row's name.
void PrintTo(const TReaderRow& row, std::ostream* os);
// The row that reads the crash fixture at tests/data/crashers/<path>
// (by its folder, a .cur file by its extension); null when none does.
const TReaderRow* RowForFixture(const std::string& path);

}  // namespace k4i::readertable
