#include <bit>
#include <cstdio>
#include <string_view>

#include "dos/process.h"
#include "dos/win32.h"

namespace dos {

std::string env(const char* name) {
  std::wstring n = wide(name);
  std::wstring value(256, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    DWORD got = GetEnvironmentVariableW(n.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (got == 0) return "";
    if (got < value.size()) {
      value.resize(got);
      return narrow(value);
    }
    value.resize(got);  // the size it needs, its terminating NUL included
  }
}

bool env_set(const char* name) {
  return !env(name).empty();
}

namespace {

// The mark in a folder of the wrapper's: the cmd.exe it belongs to, by its number and the
// moment it started (a number alone may be taken by a later process).
constexpr std::string_view mark_name = "owner";
constexpr std::string_view mark_head = "vosket cd folder of cmd.exe ";

std::string mark_of(DWORD pid, const FILETIME& started) {
  uint64_t t = static_cast<uint64_t>(started.dwHighDateTime) << 32 | started.dwLowDateTime;
  return std::string(mark_head) + std::to_string(pid) + " " + std::to_string(t) + "\r\n";
}

// The text of a small file, read without following a link; empty when it is not one.
std::string small_file(const std::wstring& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, share_read, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "";
  char buf[128];
  DWORD n = 0;
  bool ok = ReadFile(h, buf, sizeof buf, &n, nullptr);
  CloseHandle(h);
  return ok ? std::string(buf, n) : "";
}

// True when the process of a mark has ended: it cannot be found, or the one under its
// number started at another moment or has ended.
bool mark_gone(const std::string& mark) {
  unsigned long pid = 0;
  unsigned long long t = 0;
  char end = 0;
  std::string rest = mark.substr(mark_head.size());
  if (std::sscanf(rest.c_str(), "%lu %llu%c", &pid, &t, &end) != 3 || end != '\r') return false;
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!h) return GetLastError() == ERROR_INVALID_PARAMETER;
  FILETIME started, unused1, unused2, unused3;
  DWORD code = 0;
  bool gone = GetProcessTimes(h, &started, &unused1, &unused2, &unused3) &&
              ((static_cast<uint64_t>(started.dwHighDateTime) << 32 | started.dwLowDateTime) != t ||
               (GetExitCodeProcess(h, &code) && code != STILL_ACTIVE));
  CloseHandle(h);
  return gone;
}

// Removes folder when it holds only the wrapper's cd file and a mark that mine is or whose
// process has ended (a cmd.exe runs one batch file at a time, so a folder of this run's
// cmd.exe but for this run's own is left over).
void remove_left_over(const std::wstring& folder, const std::string& mine) {
  std::wstring mark = folder + L"\\" + wide(mark_name);
  std::string text = small_file(mark);
  if (text.rfind(mark_head, 0) != 0 || (text != mine && !mark_gone(text))) return;
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileExW((folder + L"\\*").c_str(), FindExInfoBasic, &fd,
                              FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) return;
  bool only_ours = true;
  do {
    std::wstring_view n(fd.cFileName);
    bool ours =
        n == L"." || n == L".." ||
        ((n == L"cd" || n == wide(mark_name)) &&
         !(fd.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)));
    only_ours = only_ours && ours;
  } while (only_ours && FindNextFileW(h, &fd));
  FindClose(h);
  if (!only_ours) return;
  DeleteFileW((folder + L"\\cd").c_str());
  DeleteFileW(mark.c_str());
  RemoveDirectoryW(folder.c_str());
}

}  // namespace

void claim_cd_folder(const std::string& cd_path) {
  std::wstring file = long_path(cd_path);
  size_t sep = file.find_last_of(L'\\');
  size_t up = sep == std::wstring::npos || sep == 0 ? std::wstring::npos
                                                    : file.find_last_of(L'\\', sep - 1);
  if (up == std::wstring::npos) return;
  std::wstring folder = file.substr(0, sep), temp = file.substr(0, up);
  std::wstring name = folder.substr(up + 1);
  if (name.rfind(L"vosket-", 0) != 0) return;
  DWORD pid = 0;
  FILETIME started;
  HANDLE parent = parent_process(pid, started);
  if (!parent) return;
  CloseHandle(parent);
  const std::string mine = mark_of(pid, started);
  HANDLE h = CreateFileW((folder + L"\\" + wide(mark_name)).c_str(), GENERIC_WRITE, share_read,
                         nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;  // not a folder of the wrapper's as it makes them
  DWORD n = 0;
  WriteFile(h, mine.data(), static_cast<DWORD>(mine.size()), &n, nullptr);
  CloseHandle(h);
  WIN32_FIND_DATAW fd;
  h = FindFirstFileExW((temp + L"\\vosket-*").c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch,
                       nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) return;
  do {
    if ((fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
        !(fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && name != fd.cFileName)
      remove_left_over(temp + L"\\" + fd.cFileName, mine);
  } while (FindNextFileW(h, &fd));
  FindClose(h);
}

int usable_threads() {
  DWORD_PTR process = 0, system = 0;
  // A mask narrower than the system's was set for us (start /affinity); otherwise every
  // processor counts, in every processor group.
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != system &&
      process != 0)
    return std::popcount(static_cast<unsigned long long>(process));
  DWORD n = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  return n > 0 ? static_cast<int>(n) : 1;
}

void prepare_helper_threads() {}  // a thread's stack and heap reserve little here

int dir_handle_budget() {
  // An open directory is a path in memory here, not a system handle, and Windows has no
  // small limit on handles anyway.
  return 1 << 14;
}

}  // namespace dos
