// The file stream over Win32 file handles.
#include <windows.h>

#include <algorithm>
#include <cstring>

#include "platform/errors.h"
#include "platform/stream.h"
#include "platform/win32_error.h"

namespace k4i {

namespace {
constexpr int32_t kFileBuffer = 256 * 1024;

HANDLE H(TFileHandle fd) { return reinterpret_cast<HANDLE>(fd); }

int64_t SetPointer(TFileHandle fd, int64_t offset, DWORD method) {
  LARGE_INTEGER d, r;
  d.QuadPart = offset;
  if (!SetFilePointerEx(H(fd), d, &r, method)) return -1;
  return r.QuadPart;
}

int32_t ReadHandle(TFileHandle fd, uint8_t* p, int32_t count) {
  int32_t done = 0;
  while (done < count) {
    DWORD got = 0;
    if (!ReadFile(H(fd), p + done, static_cast<DWORD>(count - done), &got, nullptr) || got == 0) break;
    done += static_cast<int32_t>(got);
  }
  return done;
}
}  // namespace

TFileStream::TFileStream(const std::string& path, TFileMode mode) : path_(path) {
  DWORD access = GENERIC_READ, share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, disposition = OPEN_EXISTING;
  if (mode == TFileMode::fmCreate) {
    access |= GENERIC_WRITE;
    share = FILE_SHARE_READ;
    disposition = CREATE_ALWAYS;
  } else if (mode == TFileMode::fmOpenReadWrite) {
    access |= GENERIC_WRITE;
    share = FILE_SHARE_READ | FILE_SHARE_DELETE;
  }
  // Backup semantics let a directory be opened, so it can be refused by name.
  HANDLE h = CreateFileA(path.c_str(), access, share, nullptr, disposition,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    throw EFileError(std::string(mode == TFileMode::fmCreate ? "cannot create \"" : "cannot open \"") + path +
                     "\": " + Win32ErrorText(err));
  }
  fd_ = reinterpret_cast<TFileHandle>(h);
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    CloseHandle(h);
    fd_ = -1;
    throw EFileError(std::string(mode == TFileMode::fmCreate ? "cannot create \"" : "cannot open \"") + path +
                     "\": it is a directory");
  }
}

TFileStream::~TFileStream() { Close(); }

bool TFileStream::Close() {
  if (fd_ < 0) return true;
  bufLen_ = bufPos_ = 0;
  bool ok = CloseHandle(H(fd_)) != 0;
  fd_ = -1;
  return ok;
}

void TFileStream::DropBuffer() {
  if (bufLen_ == 0) return;
  if (bufPos_ != bufLen_) SetPointer(fd_, bufStart_ + bufPos_, FILE_BEGIN);
  bufLen_ = bufPos_ = 0;
}

TFileHandle TFileStream::Handle() {
  if (fd_ >= 0) DropBuffer();
  return fd_;
}

int32_t TFileStream::Read(void* buffer, int32_t count) {
  if (fd_ < 0 || count <= 0) return 0;
  auto* p = static_cast<uint8_t*>(buffer);
  int32_t done = std::min(count, bufLen_ - bufPos_);
  if (done > 0) {
    std::memcpy(p, buf_.data() + bufPos_, static_cast<size_t>(done));
    bufPos_ += done;
  }
  if (done == count) return done;
  const int64_t at = bufLen_ > 0 ? bufStart_ + bufLen_ : SetPointer(fd_, 0, FILE_CURRENT);
  bufLen_ = bufPos_ = 0;
  bufStart_ = at;
  if (count - done >= kFileBuffer) return done + ReadHandle(fd_, p + done, count - done);
  if (buf_.empty()) buf_.resize(kFileBuffer);
  bufLen_ = ReadHandle(fd_, buf_.data(), kFileBuffer);
  const int32_t n = std::min(count - done, bufLen_);
  std::memcpy(p + done, buf_.data(), static_cast<size_t>(n));
  bufPos_ = n;
  return done + n;
}

int32_t TFileStream::Write(const void* buffer, int32_t count) {
  if (fd_ < 0 || count <= 0) return 0;
  DropBuffer();
  int32_t done = 0;
  auto* p = static_cast<const uint8_t*>(buffer);
  while (done < count) {
    DWORD put = 0;
    if (!WriteFile(H(fd_), p + done, static_cast<DWORD>(count - done), &put, nullptr)) {
      write_errno_ = ErrnoOf(GetLastError());
      break;
    }
    if (put == 0) break;
    done += static_cast<int32_t>(put);
  }
  return done;
}

int64_t TFileStream::Seek(int64_t offset, TSeekOrigin origin) {
  if (fd_ < 0) return 0;
  if (bufLen_ > 0) {
    const int64_t here = bufStart_ + bufPos_;
    int64_t target = -1;
    if (origin == TSeekOrigin::soBeginning) target = offset;
    else if (origin == TSeekOrigin::soCurrent) target = here + offset;
    if (target >= bufStart_ && target <= bufStart_ + bufLen_) {
      bufPos_ = static_cast<int32_t>(target - bufStart_);
      return target;
    }
    DropBuffer();
  }
  DWORD method = origin == TSeekOrigin::soBeginning ? FILE_BEGIN : origin == TSeekOrigin::soCurrent ? FILE_CURRENT : FILE_END;
  int64_t r = SetPointer(fd_, offset, method);
  if (r < 0) r = SetPointer(fd_, 0, FILE_CURRENT);
  return r;
}

int64_t TFileStream::Size() {
  if (fd_ < 0) return 0;
  LARGE_INTEGER s;
  if (!GetFileSizeEx(H(fd_), &s)) return 0;
  return s.QuadPart;
}

void TFileStream::SetSize(int64_t size) {
  if (fd_ < 0) throw EFileError("cannot set the size of \"" + path_ + "\": it is closed");
  DropBuffer();
  const int64_t here = SetPointer(fd_, 0, FILE_CURRENT);
  if (SetPointer(fd_, size, FILE_BEGIN) < 0 || !SetEndOfFile(H(fd_))) {
    DWORD err = GetLastError();
    throw EFileError("cannot set the size of \"" + path_ + "\": " + Win32ErrorText(err));
  }
  SetPointer(fd_, here, FILE_BEGIN);  // as ftruncate, the position stays
}

int64_t SystemCopyRange(TFileStream&, int64_t&, TFileStream&, int64_t&, int64_t) { return 0; }

}  // namespace k4i
