#include "image/file_buffer.h"

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "platform/errors.h"
#include "platform/system.h"

namespace k4i {

namespace {
std::mutex g_temp_dir_lock;
std::string g_temp_dir;
}  // namespace

std::string GetTempDirectory() {
  std::lock_guard<std::mutex> l(g_temp_dir_lock);
  return g_temp_dir;
}

void SetTempDirectory(const std::string& dir) {
  std::lock_guard<std::mutex> l(g_temp_dir_lock);
  g_temp_dir = dir;
}

TIEFileBuffer::~TIEFileBuffer() {
  try {
    CloseAndDelete();
  } catch (...) {
  }
}

void TIEFileBuffer::EnsureDirectory(std::string path) {
  if (path.empty()) throw EIEException("Cannot Create Directory");
  if (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.pop_back();
  // The root and a drive ("C:") exist; anything else is created when missing.
  if (path == "/" || (path.size() == 2 && path[1] == ':') || DirectoryExists(path)) return;
  auto p = path.find_last_of('/');
  if (p == std::string::npos) {
    CreateSingleDirectory(path);
    return;
  }
  std::string parent = path.substr(0, p + 1);
  if (parent != path) {
    EnsureDirectory(parent);
    CreateSingleDirectory(path);
  }
}

bool TIEFileBuffer::CreateStore(const std::string& name, int64_t size) {
  CloseAndDelete();
  if (!name.empty()) {
    file_name_ = name;
  } else {
    std::string dir = GetTempDirectory();
    if (dir.empty()) dir = SystemTempDirectory();
    EnsureDirectory(dir);
    file_name_ = CreateUniqueTempFile(dir, "zozaviz");
    if (file_name_.empty()) return false;
  }
  try {
    file_ = std::make_unique<TFileStream>(file_name_, name.empty() ? TFileMode::fmOpenReadWrite : TFileMode::fmCreate);
    // A file of our own naming lives on through the open descriptor only, so
    // a crash or a kill leaves nothing in the temporary folder.
    if (name.empty()) unlinked_ = DeleteFileIfExists(file_name_);
    file_->SetSize(size);
  } catch (...) {
    file_.reset();
    if (!unlinked_) DeleteFileIfExists(file_name_);
    unlinked_ = false;
    file_name_.clear();
    return false;
  }
  return true;
}

int64_t TIEFileBuffer::FileSize() const { return file_ ? file_->Size() : 0; }

uint8_t* TIEFileBuffer::MapBlock(TIEDataAccessSet access, int64_t size, int64_t offset) {
  Block b{offset, size, std::make_unique<uint8_t[]>(static_cast<size_t>(std::max<int64_t>(size, 1))), access};
  if ((access & AccessRead) && file_) {
    file_->SetPosition(offset);
    if (file_->Read(b.buffer.get(), static_cast<int32_t>(size)) != size)
      throw EFileError("cannot read the temporary file \"" + file_name_ + "\"");
  }
  uint8_t* p = b.buffer.get();
  blocks_.push_back(std::move(b));
  return p;
}

void TIEFileBuffer::UnmapBlock(uint8_t* buffer) {
  auto it = std::find_if(blocks_.begin(), blocks_.end(), [&](const Block& b) { return b.buffer.get() == buffer; });
  if (it == blocks_.end()) throw EIEException("List index out of bounds");
  Block b = std::move(*it);
  blocks_.erase(it);
  if ((b.access & AccessWrite) && file_) {
    file_->SetPosition(b.offset);
    if (file_->Write(b.buffer.get(), static_cast<int32_t>(b.size)) != b.size)
      throw EFileError("cannot write the temporary file \"" + file_name_ + "\"");
  }
}

void TIEFileBuffer::UnmapAll() {
  if (!file_) return;
  while (!blocks_.empty()) UnmapBlock(blocks_.back().buffer.get());
}

void TIEFileBuffer::CloseAndDelete() {
  if (!file_) return;
  UnmapAll();
  file_.reset();
  // The name of an unlinked store may by now belong to somebody else's file.
  if (!unlinked_) DeleteFileIfExists(file_name_);
  unlinked_ = false;
  file_name_.clear();
}

void TIEFileBuffer::CopyFileTo(TIEFileBuffer& dest, int64_t size, int64_t offset) {
  if (!file_ || !dest.file_ || &dest == this) return;
  UnmapAll();
  dest.UnmapAll();
  if (offset == 0 && size == file_->Size()) {
    // The whole file: Dest becomes an exact copy, copied by the system. Both
    // files stay open; Dest's file is rewritten in place rather than deleted
    // and created again, so nobody can slip another file in under its name.
    dest.file_->SetSize(0);
    if (!CopyRange(*file_, *dest.file_, size, 0))
      throw EFileError("cannot copy the temporary file \"" + file_name_ + "\"");
    return;
  }
  constexpr int64_t kChunk = 1048576;
  std::vector<uint8_t> buf(static_cast<size_t>(std::max<int64_t>(std::min(size, kChunk), 1)));
  file_->SetPosition(offset);
  dest.file_->SetPosition(offset);
  int64_t left = size;
  while (left > 0) {
    int32_t n = static_cast<int32_t>(std::min(left, kChunk));
    if (file_->Read(buf.data(), n) != n || dest.file_->Write(buf.data(), n) != n)
      throw EFileError("cannot copy the temporary file \"" + file_name_ + "\"");
    ++chunk_copies_;
    left -= n;
  }
}

bool TIEFileBuffer::CopyRange(TFileStream& src, TFileStream& dst, int64_t size, int64_t offset) {
  int64_t in = offset, out = offset;
  int64_t left = size - SystemCopyRange(src, in, dst, out, size);
  if (left == 0) return true;
  // The system cannot copy between these files: copy through a buffer.
  std::vector<uint8_t> buf(1048576);
  src.SetPosition(in);
  dst.SetPosition(out);
  while (left > 0) {
    int32_t n = static_cast<int32_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
    if (src.Read(buf.data(), n) != n || dst.Write(buf.data(), n) != n) return false;
    left -= n;
  }
  return true;
}

}  // namespace k4i
