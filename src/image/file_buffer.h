// Temporary-file row store of a file-backed bitmap: one temporary file per
// image, blocks fetched into heap buffers and written back on release.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/stream.h"

namespace k4i {

enum TIEDataAccess : uint8_t { AccessRead = 1, AccessWrite = 2 };
using TIEDataAccessSet = uint8_t;

// Directory for temporary files; empty means the system's one. Process-wide.
std::string GetTempDirectory();
void SetTempDirectory(const std::string& dir);

class TIEFileBuffer {
 public:
  TIEFileBuffer() = default;
  ~TIEFileBuffer();
  TIEFileBuffer(const TIEFileBuffer&) = delete;
  TIEFileBuffer& operator=(const TIEFileBuffer&) = delete;

  bool HasFile() const { return file_ != nullptr; }
  // The path the store was created under. A store named by the system
  // (CreateStore with an empty name) is unlinked as soon as it is open, so
  // this name is then only a label: nothing is on disk under it.
  const std::string& FileName() const { return file_name_; }
  bool Unlinked() const { return unlinked_; }
  bool CreateStore(const std::string& name, int64_t size);
  uint8_t* MapBlock(TIEDataAccessSet access, int64_t size, int64_t offset);
  void UnmapBlock(uint8_t* buffer);
  void UnmapAll();
  void CloseAndDelete();
  void CopyFileTo(TIEFileBuffer& dest, int64_t size, int64_t offset);
  int64_t FileSize() const;
  size_t BlockCount() const { return blocks_.size(); }
  // Chunks moved by partial copies so far (the whole-file copy moves none).
  int64_t ChunkCopies() const { return chunk_copies_; }

  static void EnsureDirectory(std::string path);

 private:
  struct Block {
    int64_t offset;
    int64_t size;
    std::unique_ptr<uint8_t[]> buffer;
    TIEDataAccessSet access;
  };
  static bool CopyRange(TFileStream& src, TFileStream& dst, int64_t size, int64_t offset);
  std::unique_ptr<TFileStream> file_;
  std::string file_name_;
  std::vector<Block> blocks_;
  int64_t chunk_copies_ = 0;
  bool unlinked_ = false;
};

}  // namespace k4i
