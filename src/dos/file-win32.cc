// Files on Windows: CreateFileW and its handle, nothing of the C runtime (whose files are
// text mode unless told otherwise and whose names are in the ANSI code page).
#include "dos/file.h"
#include "dos/win32.h"

namespace dos {

void File::close() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
}

// Opens path itself, a reparse point (a symbolic link, a junction) not followed, and keeps
// it only when it is a regular file on a disk: not a directory, not a device such as CON
// or a pipe, not a link (a cloud-sync placeholder is the file itself).
static Fault open_regular(File& f, const std::string& path, DWORD access, DWORD share,
                          DWORD disposition, std::string& err) {
  f.close();
  std::wstring p = long_path(path);
  // Looked at first by name, which is where some file systems (Wine's view of a host's
  // links) tell a link; the checks after the open hold should it be swapped meanwhile.
  DWORD tag = 0, pre = attributes_of(p, &tag);
  if (is_link(pre, tag)) {
    err = "it is a symbolic link";
    return Fault::link;
  }
  if (pre != INVALID_FILE_ATTRIBUTES && (pre & FILE_ATTRIBUTE_DIRECTORY)) {
    err = "it is a directory";
    return Fault::not_regular;
  }
  // Backup semantics let a directory be opened, so that it is told apart from a file that
  // may not be read.
  HANDLE h = CreateFileW(p.c_str(), access, share, nullptr, disposition,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return last_fault(err);
  }
  FILE_ATTRIBUTE_TAG_INFO info;
  Fault fault = Fault::none;
  if (GetFileType(h) != FILE_TYPE_DISK) {
    err = "it is not a regular file";
    fault = Fault::not_regular;
  } else if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info)) {
    err = reason(GetLastError());
    fault = Fault::other;
  } else if (is_link(info.FileAttributes, info.ReparseTag)) {
    err = "it is a symbolic link";
    fault = Fault::link;
  } else if (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    err = "it is a directory";
    fault = Fault::not_regular;
  }
  if (fault != Fault::none) {
    CloseHandle(h);
    return fault;
  }
  FileAccess::set(f, h);
  return Fault::none;
}

Fault File::open_read(const std::string& path, std::string& err) {
  return open_regular(*this, path, GENERIC_READ, share_read, OPEN_EXISTING, err);
}

Fault File::open_write(const std::string& path, bool create, std::string& err) {
  return open_regular(*this, path, GENERIC_WRITE, share_read, create ? OPEN_ALWAYS : OPEN_EXISTING,
                      err);
}

long File::read(char* buf, size_t n, std::string& err) {
  DWORD got = 0;
  DWORD want = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
  if (ReadFile(reinterpret_cast<HANDLE>(handle_), buf, want, &got, nullptr))
    return static_cast<long>(got);
  DWORD e = GetLastError();
  if (e == ERROR_HANDLE_EOF || e == ERROR_BROKEN_PIPE) return 0;
  err = reason(e);
  return -1;
}

bool File::write_all(const char* data, size_t n, std::string& err) {
  size_t done = 0;
  while (done < n) {
    size_t left = n - done;
    DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    DWORD w = 0;
    if (!WriteFile(reinterpret_cast<HANDLE>(handle_), data + done, chunk, &w, nullptr)) {
      err = reason(GetLastError());
      return false;
    }
    if (w == 0) {
      err = reason(ERROR_DISK_FULL);
      return false;
    }
    done += w;
  }
  return true;
}

bool File::replace(const char* data, size_t n, std::string& err) {
  // Emptied only now: truncating at the open would have emptied it on a run that never
  // got this far.
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) || !SetEndOfFile(h)) {
    err = reason(GetLastError());
    return false;
  }
  return write_all(data, n, err);
}

void File::start_writeback() {
  // Windows has no call that starts the writing without waiting for it.
}

bool File::modified(int64_t& seconds) const {
  FILETIME t;
  if (!GetFileTime(reinterpret_cast<HANDLE>(handle_), nullptr, nullptr, &t)) return false;
  // 100-nanosecond steps since 1601.
  const uint64_t ticks = (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  seconds = static_cast<int64_t>(ticks / 10000000) - 11644473600LL;
  return true;
}

long File::read_at(char* buf, size_t n, int64_t offset, std::string& err) const {
  // A handle opened for synchronous reads reads at the offset given: each call names its own.
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  DWORD got = 0;
  DWORD want = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
  if (ReadFile(reinterpret_cast<HANDLE>(handle_), buf, want, &got, &at))
    return static_cast<long>(got);
  DWORD e = GetLastError();
  if (e == ERROR_HANDLE_EOF) return 0;
  err = reason(e);
  return -1;
}

bool File::size(int64_t& bytes) const {
  LARGE_INTEGER n;
  if (!GetFileSizeEx(reinterpret_cast<HANDLE>(handle_), &n)) return false;
  bytes = n.QuadPart;
  return true;
}

bool File::rewind(std::string& err) {
  LARGE_INTEGER zero{};
  if (SetFilePointerEx(reinterpret_cast<HANDLE>(handle_), zero, nullptr, FILE_BEGIN)) return true;
  err = reason(GetLastError());
  return false;
}

}  // namespace dos
