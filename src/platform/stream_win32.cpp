// The file stream over Win32 file handles.
#include <windows.h>

#include <algorithm>
#include <cstring>

#include "platform/errors.h"
#include "platform/file_handle_io.h"
#include "platform/stream.h"
#include "platform/win32_error.h"

namespace k4i {

namespace {
HANDLE H(TFileHandle fd) { return reinterpret_cast<HANDLE>(fd); }

// Returns the new absolute position, or -1 on failure, which Seek passes on and SetSize tests for.
int64_t SetPointer(TFileHandle fd, int64_t offset, DWORD method) {
  LARGE_INTEGER d, r;
  d.QuadPart = offset;
  if (!SetFilePointerEx(H(fd), d, &r, method)) return -1;
  return r.QuadPart;
}
}  // namespace

namespace handle_io {

int32_t Read(TFileHandle fd, uint8_t* p, int32_t count) {
  int32_t done = 0;
  while (done < count) {
    DWORD got = 0;
    // A successful ReadFile with zero bytes marks the end of the file; without the got test the
    // loop would spin there.
    if (!ReadFile(H(fd), p + done, static_cast<DWORD>(count - done), &got, nullptr) || got == 0) break;
    done += static_cast<int32_t>(got);
  }
  return done;
}

int32_t Write(TFileHandle fd, const uint8_t* p, int32_t count, int& err) {
  int32_t done = 0;
  while (done < count) {
    DWORD put = 0;
    if (!WriteFile(H(fd), p + done, static_cast<DWORD>(count - done), &put, nullptr)) {
      // Mapped to an errno value so that err means the same as on the POSIX side.
      err = ErrnoOf(GetLastError());
      break;
    }
    if (put == 0) break;
    done += static_cast<int32_t>(put);
  }
  return done;
}

int64_t Seek(TFileHandle fd, int64_t offset, TSeekOrigin origin) {
  const DWORD method = origin == TSeekOrigin::soBeginning ? FILE_BEGIN : origin == TSeekOrigin::soCurrent ? FILE_CURRENT : FILE_END;
  return SetPointer(fd, offset, method);
}

}  // namespace handle_io

TFileStream::TFileStream(const std::string& path, TFileMode mode) : path_(path) {
  // Sharing narrows by mode: a reader tolerates other writers and deletion, fmOpenReadWrite
  // refuses other writers, and fmCreate refuses deletion as well.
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
  // Backup semantics can let a directory open in the writing modes too, so this check does not
  // depend on the mode, unlike the POSIX one. The handle is closed by hand because a throwing
  // constructor gets no destructor call.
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
  fdPos_ = -1;
  bool ok = CloseHandle(H(fd_)) != 0;
  fd_ = -1;
  return ok;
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
  // SetEndOfFile cuts or extends at the current pointer, so the pointer goes to size first and
  // back afterwards. With position 10, SetSize(4) moves to 4, sets the end there, then returns to
  // 10, past the new end.
  const int64_t here = SetPointer(fd_, 0, FILE_CURRENT);
  if (SetPointer(fd_, size, FILE_BEGIN) < 0 || !SetEndOfFile(H(fd_))) {
    DWORD err = GetLastError();
    throw EFileError("cannot set the size of \"" + path_ + "\": " + Win32ErrorText(err));
  }
  SetPointer(fd_, here, FILE_BEGIN);  // as ftruncate, the position stays
  fdPos_ = -1;
}

// Copies nothing and leaves both offsets alone, the same result the POSIX version gives when its
// first call fails, so one fallback in the caller serves both.
int64_t SystemCopyRange(TFileStream&, int64_t&, TFileStream&, int64_t&, int64_t) { return 0; }

}  // namespace k4i
