// Data that travels with an image but is not pixels: JPEG markers, IPTC
// records, and the growable byte buffer of the GIF decoder.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/stream.h"

namespace k4i {

class TIEMarkerList {
 public:
  int32_t Count() const { return static_cast<int32_t>(types_.size()); }
  uint8_t MarkerType(int32_t index) const { return types_.at(static_cast<size_t>(index)); }
  const uint8_t* MarkerData(int32_t index) const { return data_.at(static_cast<size_t>(index)).data(); }
  int32_t MarkerLength(int32_t index) const { return static_cast<int32_t>(data_.at(static_cast<size_t>(index)).size()); }
  int32_t IndexOf(uint8_t markerType) const;
  // Length is taken modulo 65536 (a JPEG segment holds at most that much).
  void AddMarker(uint8_t markerType, const void* data, int32_t length);
  void SetMarker(int32_t index, uint8_t markerType, int32_t length, const void* data);
  void DeleteMarker(int32_t index);
  void ClearMarkers();

 private:
  std::vector<std::vector<uint8_t>> data_;
  std::vector<uint8_t> types_;
};

class TIEIPTCInfoList {
 public:
  struct Record {
    int32_t RecordNumber;
    int32_t DatasetNumber;
    std::vector<uint8_t> Data;
  };
  int32_t Count() const { return static_cast<int32_t>(records_.size()); }
  const Record& Get(int32_t index) const { return records_.at(static_cast<size_t>(index)); }
  int32_t AddRecord(int32_t recordNumber, int32_t datasetNumber, int32_t length, const void* data);
  void ClearRecords();
  // An empty list gives an empty block.
  std::vector<uint8_t> SaveToBlock(bool photoshopWrapper) const;
  void LoadFromBlock(const uint8_t* data, int32_t length);
  bool Changed = false;

 private:
  std::vector<Record> records_;
};

// Opaque store of TIFF imaging annotations (tag 32932): kept as raw bytes.
class TIEImagingAnnot {
 public:
  void Clear() { data_.clear(); }
  void LoadFromBytes(const uint8_t* data, size_t size) { data_.assign(data, data + size); }
  const std::vector<uint8_t>& Data() const { return data_; }

 private:
  std::vector<uint8_t> data_;
};

class TIEByteArray {
 public:
  TIEByteArray() : data_(std::make_unique<uint8_t[]>(kIncrement)), capacity_(kIncrement) {}
  static constexpr int32_t kIncrement = 8192;
  int32_t Count() const { return count_; }
  int32_t Capacity() const { return capacity_; }
  uint8_t* Data() { return data_.get(); }
  void AppendByte(uint8_t b);
  void SetCount(int32_t n);
  int32_t AppendFromStream(TStream& stream, int32_t n);

 private:
  std::unique_ptr<uint8_t[]> data_;
  int32_t count_ = 0;
  int32_t capacity_;
};

}  // namespace k4i
