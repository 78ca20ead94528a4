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
    return last_fault(err);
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
    return last_fault(err);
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

namespace {

// Nanoseconds since 1970 of a time Windows keeps (hundreds of nanoseconds since 1601).
int64_t unix_nanoseconds(int64_t t) {
  return (t - 116444736000000000) * 100;
}

// The stamp of the plain folder open at h: a zero stamp, which never matches, when it is
// no longer one or a time is not kept (a change time of zero). A 128-bit identity
// (ReFS's) is folded into the stamp's 64 bits; the volume is the trailer's to tell.
DirStamp stamp_of(HANDLE h) {
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) ||
      !(basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
      (basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || basic.ChangeTime.QuadPart == 0 ||
      basic.LastWriteTime.QuadPart == 0)
    return {};
  uint64_t ino = 0;
  FILE_ID_INFO fid;
  if (GetFileInformationByHandleEx(h, FileIdInfo, &fid, sizeof fid)) {
    for (int i = 0; i < 16; ++i) ino = (ino ^ fid.FileId.Identifier[i]) * 0x100000001b3u;
  } else {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info)) return {};
    ino = FileIdAccess::of(info).index();
  }
  return {ino, unix_nanoseconds(basic.ChangeTime.QuadPart),
          unix_nanoseconds(basic.LastWriteTime.QuadPart)};
}

}  // namespace

// The attribute comes from the path, as a listing tells it; a handle is opened only for a
// plain folder, when another drive's root may be on its volume or a stamp is asked for.
// A folder whose handle cannot be had (its rights allow attributes through its parent
// alone) gets a zero stamp: it is read again every time.
Fault subdir_attrib(const Dir& parent, std::string_view name, const FileId& drive,
                    const std::vector<FileId>& roots, uint8_t& attrib, std::string& err,
                    DirStamp* stamp) {
  std::wstring p = below(DirAccess::path(parent), name);
  DWORD tag = 0, a = attributes_of(p, &tag);
  if (a == INVALID_FILE_ATTRIBUTES) {
    return last_fault(err);
  }
  if (!(a & FILE_ATTRIBUTE_DIRECTORY)) {
    err = reason(ERROR_DIRECTORY);
    return Fault::gone;
  }
  attrib = dos_attrib(a, tag);
  if (stamp) *stamp = {};
  const bool other_roots = shares_volume(drive, roots);
  if (attrib != FA_DIREC || (!other_roots && !stamp)) return Fault::none;
  HANDLE h = CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE && !other_roots) return Fault::none;
  BY_HANDLE_FILE_INFORMATION info;
  if (other_roots && (h == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(h, &info))) {
    DWORD e = GetLastError();
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    err = reason(e);
    return fault_of(e);
  }
  if (other_roots) {
    FileId id = FileIdAccess::of(info);
    if (!id.same_volume(drive) || std::find(roots.begin(), roots.end(), id) != roots.end())
      attrib |= FA_SYSTEM;
  }
  if (stamp) *stamp = stamp_of(h);
  CloseHandle(h);
  return Fault::none;
}

Fault subdir_attrib_below(const Dir& from, const std::vector<std::string_view>& names,
                          std::string_view name, const FileId& drive,
                          const std::vector<FileId>& roots, uint8_t& attrib, std::string& err,
                          DirStamp& stamp) {
  Dir parent;
  Fault f = open_below(from, names, parent, err);
  return f != Fault::none ? f : subdir_attrib(parent, name, drive, roots, attrib, err, &stamp);
}

// NTFS and ReFS move a folder's last-write and change times with every entry added,
// removed or renamed in it, to a tenth of a microsecond. FAT and exFAT keep no change
// time, and a folder's last-write time in two seconds or ten milliseconds, or not at all
// with some drivers; a network drive's times are its server's, maybe cached. Those are
// read in full every time.
bool stamps_trusted(const Dir& root) {
  const std::wstring& p = DirAccess::path(root);
  HANDLE h = CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  wchar_t fs[MAX_PATH + 1] = L"";
  bool ok =
      GetVolumeInformationByHandleW(h, nullptr, 0, nullptr, nullptr, nullptr, fs, MAX_PATH + 1);
  FILE_REMOTE_PROTOCOL_INFO remote;  // only a file on a network drive has one
  remote.StructureVersion = 1;
  remote.StructureSize = sizeof remote;
  ok = ok && !GetFileInformationByHandleEx(h, FileRemoteProtocolInfo, &remote, sizeof remote);
  CloseHandle(h);
  if (!ok || (std::wstring_view(fs) != L"NTFS" && std::wstring_view(fs) != L"ReFS")) return false;
  wchar_t buf[MAX_PATH + 1];
  if (!GetVolumePathNameW(p.c_str(), buf, MAX_PATH + 1)) return false;
  // The type is told of the volume's plain name (C:\, \\server\share\), not of its
  // long form.
  std::wstring volume = buf;
  if (volume.rfind(L"\\\\?\\UNC\\", 0) == 0)
    volume.replace(0, 8, L"\\\\");
  else if (volume.rfind(L"\\\\?\\", 0) == 0)
    volume.erase(0, 4);
  UINT type = GetDriveTypeW(volume.c_str());
  return type == DRIVE_FIXED || type == DRIVE_REMOVABLE || type == DRIVE_RAMDISK;
}

int64_t stamp_granularity(const Dir& root) {
  HANDLE h = CreateFileW(DirAccess::path(root).c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 2'000'000'000;  // the coarsest there is
  FILE_BASIC_INFO basic;
  bool ok = GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic);
  CloseHandle(h);
  if (!ok) return 2'000'000'000;
  return std::min(step_of(unix_nanoseconds(basic.ChangeTime.QuadPart)),
                  step_of(unix_nanoseconds(basic.LastWriteTime.QuadPart)));
}

int64_t stamp_clock() {
  FILETIME ft;
  GetSystemTimePreciseAsFileTime(&ft);
  return unix_nanoseconds(
      static_cast<int64_t>(static_cast<uint64_t>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime));
}

namespace {

// The token's information of class c, or nothing.
std::vector<unsigned char> token_info(HANDLE token, TOKEN_INFORMATION_CLASS c) {
  DWORD n = 0;
  GetTokenInformation(token, c, nullptr, 0, &n);
  std::vector<unsigned char> buf(n);
  if (n == 0 || !GetTokenInformation(token, c, buf.data(), n, &n)) buf.clear();
  return buf;
}

}  // namespace

// What folders a process may read follows from its token: the user, the groups that are
// enabled, and the privileges that are (backup's reads every folder).
uint64_t reader_rights() {
  uint64_t h = 0xcbf29ce484222325u;
  auto mix = [&](const void* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
      h = (h ^ static_cast<const unsigned char*>(p)[i]) * 0x100000001b3u;
  };
  auto mix_sid = [&](PSID sid, DWORD attributes) {
    mix(&attributes, sizeof attributes);
    if (IsValidSid(sid)) mix(sid, GetLengthSid(sid));
  };
  HANDLE token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return h;
  std::vector<unsigned char> user = token_info(token, TokenUser),
                             groups = token_info(token, TokenGroups),
                             privileges = token_info(token, TokenPrivileges);
  CloseHandle(token);
  if (!user.empty()) mix_sid(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, 0);
  if (!groups.empty()) {
    auto* g = reinterpret_cast<TOKEN_GROUPS*>(groups.data());
    for (DWORD i = 0; i < g->GroupCount; ++i)
      if (g->Groups[i].Attributes & (SE_GROUP_ENABLED | SE_GROUP_USE_FOR_DENY_ONLY))
        mix_sid(g->Groups[i].Sid, g->Groups[i].Attributes & SE_GROUP_USE_FOR_DENY_ONLY);
  }
  if (!privileges.empty()) {
    auto* p = reinterpret_cast<TOKEN_PRIVILEGES*>(privileges.data());
    for (DWORD i = 0; i < p->PrivilegeCount; ++i)
      if (p->Privileges[i].Attributes & SE_PRIVILEGE_ENABLED)
        mix(&p->Privileges[i].Luid, sizeof(LUID));
  }
  return h;
}

}  // namespace dos
