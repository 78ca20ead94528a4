// Directory search on Windows with FindFirstFileExW. Attributes mean what Windows means by
// them (dos_attrib); the archive bit is never given, as on POSIX: most folders carry it,
// and only a directory whose attribute is exactly 0x10 is entered. A listing needs the
// directory's path, so an open directory is its long path, kept behind the handle.
#include <algorithm>

#include "dos/find.h"
#include "dos/win32.h"

namespace dos {

struct DirAccess {
  static const std::wstring& path(const Dir& d) {
    return *reinterpret_cast<const std::wstring*>(d.handle_);
  }
  static void set(Dir& d, std::wstring path) {
    d.close();
    d.handle_ = reinterpret_cast<intptr_t>(new std::wstring(std::move(path)));
  }
};

void Dir::close() {
  if (handle_ != -1) delete reinterpret_cast<std::wstring*>(handle_);
  handle_ = -1;
}

namespace {

std::wstring below(const std::wstring& dir, std::string_view name) {
  std::wstring p = dir;
  if (p.back() != L'\\') p += L'\\';
  p += wide(name);
  return p;
}

// True when another of the drives' roots lies on the volume of drive: only then can a
// subdirectory be one, and only then is a directory's identity worth a handle.
bool shares_volume(const FileId& drive, const std::vector<FileId>& roots) {
  for (const FileId& r : roots)
    if (r.same_volume(drive) && !(r == drive)) return true;
  return false;
}

}  // namespace

uint8_t dos_attrib(DWORD a, DWORD tag) {
  const bool hidden = a & FILE_ATTRIBUTE_HIDDEN, system = a & FILE_ATTRIBUTE_SYSTEM;
  uint8_t out = hidden ? FA_HIDDEN : 0;
  if ((a & FILE_ATTRIBUTE_DIRECTORY) && !is_link(a, tag)) {
    // Windows honours no read-only bit on a folder, and marks a customised one (Documents,
    // a folder with its own icon) with read-only or system. Its protected folders are
    // hidden and system both.
    out |= FA_DIREC;
    if (hidden && system) out |= FA_SYSTEM;
    return out;
  }
  // A file, or a link to a folder, which is a file entry of its parent as a link is on
  // POSIX: never entered.
  if (a & FILE_ATTRIBUTE_READONLY) out |= FA_RDONLY;
  if (system) out |= FA_SYSTEM;
  return out;
}

Fault open_root_dir(const std::string& host_path, Dir& out, FileId& id, std::string& err) {
  std::wstring p = long_path(host_path);
  HANDLE h = CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    err = reason(e);
    return fault_of(e);
  }
  BY_HANDLE_FILE_INFORMATION info;
  bool ok = GetFileInformationByHandle(h, &info);
  DWORD e = GetLastError();
  CloseHandle(h);
  if (!ok) {
    err = reason(e);
    return fault_of(e);
  }
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    err = reason(ERROR_DIRECTORY);
    return Fault::gone;
  }
  id = FileIdAccess::of(info);
  DirAccess::set(out, std::move(p));
  return Fault::none;
}

Fault open_subdir(const Dir& parent, std::string_view name, Dir& out, std::string& err) {
  std::wstring p = below(DirAccess::path(parent), name);
  DWORD tag = 0, a = attributes_of(p, &tag);
  if (a == INVALID_FILE_ATTRIBUTES) {
    DWORD e = GetLastError();
    err = reason(e);
    return fault_of(e);
  }
  if (is_link(a, tag)) {
    err = "it is a symbolic link or junction";
    return Fault::link;
  }
  if (!(a & FILE_ATTRIBUTE_DIRECTORY)) {
    err = reason(ERROR_DIRECTORY);
    return Fault::gone;
  }
  DirAccess::set(out, std::move(p));
  return Fault::none;
}

Fault open_subdir_to_look_in(const Dir& parent, std::string_view name, Dir& out, std::string& err) {
  return open_subdir(parent, name, out, err);
}

Fault open_below(const Dir& from, const std::vector<std::string_view>& names, Dir& out,
                 std::string& err) {
  Dir cur;
  DirAccess::set(cur, DirAccess::path(from));
  for (std::string_view n : names) {
    Dir next;
    Fault f = open_subdir(cur, n, next, err);
    if (f != Fault::none) return f;
    cur = std::move(next);
  }
  out = std::move(cur);
  return Fault::none;
}

Fault list_directory(const Dir& d, const FileId&, Listing& out, std::string& err) {
  out.clear();
  std::wstring pattern = below(DirAccess::path(d), "*");
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr,
                              FIND_FIRST_EX_LARGE_FETCH);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND) return Fault::none;  // nothing in it, not even "." (a root)
    err = reason(e);
    return fault_of(e);
  }
  std::string name;
  do {
    std::wstring_view w(fd.cFileName);
    if (w == L"." || w == L"..") continue;
    name = narrow(w);
    out.add(name, dos_attrib(fd.dwFileAttributes, fd.dwReserved0));
  } while (FindNextFileW(h, &fd));
  DWORD e = GetLastError();
  FindClose(h);
  if (e != ERROR_NO_MORE_FILES) {
    err = reason(e);
    return fault_of(e);
  }
  out.sort();
  return Fault::none;
}

Fault subdir_attrib(const Dir& parent, std::string_view name, const FileId& drive,
                    const std::vector<FileId>& roots, uint8_t& attrib, std::string& err,
                    DirStamp*) {
  std::wstring p = below(DirAccess::path(parent), name);
  DWORD tag = 0, a = attributes_of(p, &tag);
  if (a == INVALID_FILE_ATTRIBUTES) {
    DWORD e = GetLastError();
    err = reason(e);
    return fault_of(e);
  }
  if (!(a & FILE_ATTRIBUTE_DIRECTORY)) {
    err = reason(ERROR_DIRECTORY);
    return Fault::gone;
  }
  attrib = dos_attrib(a, tag);
  if (shares_volume(drive, roots) && attrib == FA_DIREC) {
    HANDLE h = CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    BY_HANDLE_FILE_INFORMATION info;
    bool ok = h != INVALID_HANDLE_VALUE && GetFileInformationByHandle(h, &info);
    if (!ok) {
      DWORD e = GetLastError();
      if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
      err = reason(e);
      return fault_of(e);
    }
    CloseHandle(h);
    FileId id = FileIdAccess::of(info);
    if (!id.same_volume(drive) || std::find(roots.begin(), roots.end(), id) != roots.end())
      attrib |= FA_SYSTEM;
  }
  return Fault::none;
}

// A folder's listing tells its last-write time, and NTFS keeps a change time too, but a
// folder's last-write time does not move on every file system when an entry changes (FAT
// keeps it at two seconds and none for changes): every rebuild reads every folder, and no
// stamp is recorded here.
Fault subdir_attrib_below(const Dir& from, const std::vector<std::string_view>& names,
                          std::string_view name, const FileId& drive,
                          const std::vector<FileId>& roots, uint8_t& attrib, std::string& err,
                          DirStamp&) {
  Dir parent;
  Fault f = open_below(from, names, parent, err);
  return f != Fault::none ? f : subdir_attrib(parent, name, drive, roots, attrib, err);
}

bool stamps_trusted(const Dir&) {
  return false;
}

int64_t stamp_clock() {
  FILETIME ft;
  GetSystemTimePreciseAsFileTime(&ft);
  int64_t t =
      static_cast<int64_t>(static_cast<uint64_t>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime);
  return (t - 116444736000000000) * 100;
}

uint64_t reader_rights() {
  return 0;
}

}  // namespace dos
