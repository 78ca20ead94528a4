// Drives on Windows: real drive letters. Roots and the current directory are compared in
// the form GetFinalPathNameByHandleW gives (absolute, each name as the disk spells it, links
// resolved), and ignoring case as Windows does, so that "c:\users" typed in lower case
// still lies on drive C, also where the system cannot tell the disk's spelling.
#include <set>

#include "dos/drive.h"
#include "dos/process.h"
#include "dos/win32.h"

namespace dos {
namespace {

bool is_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The path an open handle stands for, plain ("D:\DOS"), or given (the long form it was
// opened by) when the system cannot say or names a network share for a mapped drive,
// which cmd.exe cannot enter.
std::string final_path(HANDLE h, const std::wstring& given) {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) {
      buf = given;
      break;
    }
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(n + 1);
  }
  if (buf.rfind(L"\\\\?\\UNC\\", 0) == 0 && given.rfind(L"\\\\?\\UNC\\", 0) != 0) buf = given;
  std::string out = plain_path(buf);
  while (out.size() > 3 && out.back() == '\\') out.pop_back();
  if (out.size() >= 2 && out[1] == ':' && out[0] >= 'a' && out[0] <= 'z')
    out[0] = static_cast<char>(out[0] - 32);
  return out;
}

HANDLE open_attributes(const std::wstring& p, DWORD flags) {
  return CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
}

}  // namespace

bool is_absolute(const std::string& path) {
  bool drive = path.size() >= 3 && is_letter(path[0]) && path[1] == ':' &&
               (path[2] == '\\' || path[2] == '/');
  bool unc = path.size() >= 3 && (path[0] == '\\' || path[0] == '/') &&
             (path[1] == '\\' || path[1] == '/');
  return drive || unc;
}

bool resolve_dir(const std::string& path, std::string& resolved, bool& is_dir, FileId& id,
                 std::string& err) {
  std::wstring p = long_path(path);
  HANDLE h = open_attributes(p, 0);  // a link is followed: the root is where it leads
  if (h == INVALID_HANDLE_VALUE) {
    err = reason(GetLastError());
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info;
  bool ok = GetFileInformationByHandle(h, &info);
  if (ok) {
    is_dir = info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
    id = FileIdAccess::of(info);
    resolved = final_path(h, p);
  } else {
    err = reason(GetLastError());
  }
  CloseHandle(h);
  return ok;
}

std::string home_directory() {
  std::string home = env("USERPROFILE");
  if (!home.empty()) return home;
  std::string drive = env("HOMEDRIVE"), path = env("HOMEPATH");
  return drive.empty() || path.empty() ? "" : drive + path;
}

std::string current_directory() {
  std::wstring p = long_path(".");
  HANDLE h = open_attributes(p, 0);
  if (h == INVALID_HANDLE_VALUE) return plain_path(p);
  std::string here = final_path(h, p);
  CloseHandle(h);
  return here;
}

bool same_names(std::string_view a, std::string_view b) {
  // As the file systems compare names: each UTF-16 unit upper-cased, no language's rules.
  std::wstring wa = wide(a), wb = wide(b);
  return CompareStringOrdinal(wa.data(), static_cast<int>(wa.size()), wb.data(),
                              static_cast<int>(wb.size()), TRUE) == CSTR_EQUAL;
}

bool name_fits_host(const std::string& name) {
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' ||
        c == '<' || c == '>' || c == '|')
      return false;
  }
  return true;
}

std::string join_path(const std::string& dir, const std::string& name) {
  return !dir.empty() && (dir.back() == '\\' || dir.back() == '/') ? dir + name : dir + "\\" + name;
}

std::string cache_directory() {
  std::string base = env("LOCALAPPDATA");
  if (!is_absolute(base)) {  // a relative one is to be ignored
    std::string home = home_directory();
    if (home.empty()) return "";
    base = join_path(join_path(home, "AppData"), "Local");
  }
  return join_path(base, "vosket");
}

// True for a drive that is the host's whole file system: Wine's Z: is its /, every disk of
// the host at once, and no drive of a Windows machine. Only Wine's kernel32 can tell.
static bool maps_host_root(const std::wstring& root) {
  using UnixName = char*(CDECL*)(LPCWSTR);
  static const auto unix_name = reinterpret_cast<UnixName>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!unix_name) return false;
  char* host = unix_name(root.c_str());
  if (!host) return false;
  const bool whole = std::string_view(host) == "/";
  HeapFree(GetProcessHeap(), 0, host);
  return whole;
}

bool default_drive_table(std::string& text, std::string& err) {
  // The fixed disks, and the drive of the current directory whatever it is (a USB stick, a
  // network or a substituted drive). Removable, optical and network drives are left out
  // otherwise: an empty card reader or a network drive that is away would otherwise stand
  // in every --rebuild, or make every run wait for it. A drive that is the host's whole
  // file system (Wine's Z:) never stands: a bare --rebuild would walk every disk of it.
  std::set<char> letters;
  std::wstring buf(512, L'\0');
  DWORD n = GetLogicalDriveStringsW(static_cast<DWORD>(buf.size()), buf.data());
  for (size_t i = 0; n > 0 && n < buf.size() && i < n && buf[i];) {
    std::wstring root(buf.c_str() + i);
    UINT type = GetDriveTypeW(root.c_str());
    if (root.size() >= 2 && root[1] == L':' && (type == DRIVE_FIXED || type == DRIVE_RAMDISK) &&
        !maps_host_root(root))
      letters.insert(static_cast<char>(towupper(root[0])));
    i += root.size() + 1;
  }
  std::wstring cwd(MAX_PATH, L'\0');
  DWORD c = GetCurrentDirectoryW(static_cast<DWORD>(cwd.size()), cwd.data());
  if (c > 0 && c < cwd.size() && cwd[1] == L':' && iswalpha(cwd[0]) &&
      !maps_host_root(cwd.substr(0, 2) + L"\\"))
    letters.insert(static_cast<char>(towupper(cwd[0])));
  // One folder under two letters (subst, or a drive mapped twice) is kept once.
  std::vector<FileId> seen;
  text.clear();
  for (char l : letters) {
    std::string root = std::string(1, l) + ":\\", resolved, why;
    bool is_dir = false;
    FileId id;
    if (resolve_dir(root, resolved, is_dir, id, why)) {
      bool twice = false;
      for (const FileId& o : seen) twice = twice || o == id;
      if (twice) continue;
      seen.push_back(id);
    }
    if (!text.empty()) text += ';';
    text += std::string(1, l) + '=' + root;
  }
  if (text.empty()) {
    err = "No drive is known; set VOSKET_DRIVES (for example C=C:\\).";
    return false;
  }
  return true;
}

namespace {

// The line of $PROFILE that loads the PowerShell function installed beside this program.
std::string profile_line() {
  std::string file = join_path(program_folder(), "vosket.ps1"), quoted = "'";
  for (char c : file) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  return ". " + quoted + "'";
}

}  // namespace

std::string follow_hint() {
  return "The shell stays in its folder: vosket-core.exe was run by itself. In cmd.exe type "
         "vosket (the vosket.cmd installed beside it) instead; in PowerShell add this line to "
         "$PROFILE: " +
         profile_line();
}

#ifndef VOSKET_BIN_TO_DOC
#define VOSKET_BIN_TO_DOC "../share/doc/vosket"
#endif

std::string manuals() {
  // Beside the program in the zip; in the documentation folder of an install made by cmake.
  std::wstring exe(32768, L'\0');
  exe.resize(GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size())));
  std::string bin = narrow(exe.substr(0, exe.rfind(L'\\')));
  std::string doc = bin + "\\VOSKET.DOC";
  if (GetFileAttributesW(long_path(doc).c_str()) == INVALID_FILE_ATTRIBUTES) {
    std::wstring installed = long_path(bin + "\\" VOSKET_BIN_TO_DOC "\\VOSKET.DOC");
    if (GetFileAttributesW(installed.c_str()) != INVALID_FILE_ATTRIBUTES)
      doc = plain_path(installed);
  }
  return "The manual: " + doc;
}

std::string shell_cannot_follow() {
  if (!run_by_cmd(true)) return "";
  return "The shell stays where it was: vosket.cmd runs in a cmd.exe started for it alone (from "
         "PowerShell, the Run box or a shortcut), which ends with it. Type vosket in a cmd.exe "
         "window instead, or go to the folder yourself; in PowerShell the vosket function "
         "follows, once this line is in $PROFILE: " +
         profile_line();
}

std::string cd_file_text(const std::string& host) {
  auto ascii = [](std::wstring_view w) {
    for (wchar_t c : w)
      if (c >= 0x80) return false;
    return true;
  };
  const std::wstring w = wide(host);
  // Only cmd.exe needs the second line; PowerShell reads the file whole, as UTF-8.
  if (ascii(w) || !run_by_cmd(false)) return host;
  // Without 8.3 names on the volume the short form is the long one: nothing to add.
  std::wstring shorter(MAX_PATH, L'\0');
  DWORD n = GetShortPathNameW(w.c_str(), shorter.data(), static_cast<DWORD>(shorter.size()));
  if (n == 0 || n >= shorter.size()) return host;
  shorter.resize(n);
  if (!ascii(shorter)) return host;
  return host + "\r\n" + narrow(shorter);
}

bool shell_can_enter(const std::string& host, std::string& why) {
  // cmd.exe is no program of long paths: its current folder is at most MAX_PATH - 2.
  // PowerShell, which runs the program itself, says for itself what it cannot enter.
  constexpr size_t cmd_max = MAX_PATH - 2;
  if (wide(host).size() <= cmd_max || !run_by_cmd(false)) return true;
  why = "cmd.exe takes no folder whose path is longer than " + std::to_string(cmd_max) +
        " characters";
  return false;
}

// Enters the directory name by name from the root: a name that is now a reparse point (a
// symbolic link, a junction, a mount point) is never passed through, so that no link made
// since the index was recorded leads off the drive.
Entered chdir_dos(const std::string& dospath, std::string& host, std::string& err) {
  const Drive* d = nullptr;
  std::vector<std::string> names;
  if (!dos_names(dospath, d, names, err)) return Entered::failed;
  host = d->root;
  std::wstring p = long_path(d->root);
  auto failed = [&](DWORD e) {
    err = reason(e);
    Entered why = entered_of(fault_of(e));
    return why == Entered::link ? Entered::failed : why;
  };
  for (const std::string& n : names) {
    if (p.back() != L'\\') p += L'\\';
    p += wide(n);
    // By name first (where Wine tells a host's link), then by handle, the link itself.
    DWORD tag = 0, a = attributes_of(p, &tag);
    if (a == INVALID_FILE_ATTRIBUTES) return failed(GetLastError());
    HANDLE h = open_attributes(p, FILE_FLAG_OPEN_REPARSE_POINT);
    if (h == INVALID_HANDLE_VALUE) return failed(GetLastError());
    FILE_ATTRIBUTE_TAG_INFO info;
    bool ok = GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info);
    DWORD e = GetLastError();
    CloseHandle(h);
    if (!ok) return failed(e);
    if (is_link(a, tag) || is_link(info.FileAttributes, info.ReparseTag)) {
      err = n + " is now a symbolic link or junction";
      return Entered::link;
    }
    if (!(info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      err = n + " is no longer a directory";
      return Entered::gone;
    }
    host = join_path(host, n);
  }
  if (!SetCurrentDirectoryW(p.c_str())) {
    std::wstring plain = wide(host);
    if (!SetCurrentDirectoryW(plain.c_str())) return failed(GetLastError());
  }
  return Entered::yes;
}

}  // namespace dos
