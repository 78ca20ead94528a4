#include "dos/win32.h"

#include <winternl.h>

#include <algorithm>

#include "dos/utf16.h"

namespace dos {

std::wstring wide(std::string_view s) {
  std::u16string u = utf16_of(s);
  return std::wstring(u.begin(), u.end());
}

std::string narrow(std::wstring_view w) {
  return utf8_of(std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
}

namespace {

// True when a name of the path is "." or "..", which only GetFullPathNameW resolves.
bool has_dot_name(std::wstring_view p) {
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(L'\\', start);
    if (end == std::wstring_view::npos) end = p.size();
    std::wstring_view name = p.substr(start, end - start);
    if (name == L"." || name == L"..") return true;
    start = end + 1;
  }
  return false;
}

bool is_letter(wchar_t c) {
  return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
}

bool fail_with(DWORD e) {
  SetLastError(e);
  return false;
}

}  // namespace

std::wstring long_path(const std::string& path) {
  std::wstring w = wide(path);
  if (w.rfind(L"\\\\?\\", 0) == 0 || w.rfind(L"\\\\.\\", 0) == 0) return w;
  for (wchar_t& c : w)
    if (c == L'/') c = L'\\';
  bool drive_absolute = w.size() >= 3 && is_letter(w[0]) && w[1] == L':' && w[2] == L'\\';
  bool unc = w.size() >= 3 && w[0] == L'\\' && w[1] == L'\\' && w[2] != L'\\';
  if (!(drive_absolute || unc) || has_dot_name(w)) {
    DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
    if (n == 0) return L"\\\\?\\" + w;  // the call that uses it says what is wrong
    std::wstring full(n, L'\0');
    n = GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
    full.resize(n);
    if (full.rfind(L"\\\\.\\", 0) == 0) return full;  // a device: CON, NUL
    w = full;
    unc = w.size() >= 2 && w[0] == L'\\' && w[1] == L'\\';
  }
  if (unc) return L"\\\\?\\UNC\\" + w.substr(2);
  if (is_letter(w[0]) && w[0] >= L'a') w[0] = static_cast<wchar_t>(w[0] - 32);
  return L"\\\\?\\" + w;
}

std::string plain_path(std::wstring_view path) {
  if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) return "\\\\" + narrow(path.substr(8));
  if (path.rfind(L"\\\\?\\", 0) == 0) return narrow(path.substr(4));
  return narrow(path);
}

DWORD attributes_of(const std::wstring& path, DWORD* tag) {
  DWORD a = GetFileAttributesW(path.c_str());
  if (!tag) return a;
  *tag = 0;
  if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_REPARSE_POINT)) return a;
  // Only a listing tells the tag without opening the entry; a name without a wildcard
  // lists the entry itself.
  WIN32_FIND_DATAW fd;
  HANDLE h =
      FindFirstFileExW(path.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
  if (h != INVALID_HANDLE_VALUE) {
    *tag = fd.dwReserved0;
    FindClose(h);
  }
  return a;
}

bool is_link(DWORD attributes, DWORD tag) {
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
         (tag == 0 || IsReparseTagNameSurrogate(tag));
}

bool write_std(HANDLE h, std::string_view bytes) {
  DWORD mode;
  if (GetConsoleMode(h, &mode)) {
    std::wstring w = wide(bytes);
    for (size_t done = 0; done < w.size();) {
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(w.size() - done, 1 << 14)), n = 0;
      if (chunk > 1 && w[done + chunk - 1] >= 0xD800 && w[done + chunk - 1] <= 0xDBFF)
        --chunk;  // a pair is written whole
      if (!WriteConsoleW(h, w.data() + done, chunk, &n, nullptr)) return false;
      if (n == 0) return fail_with(ERROR_WRITE_FAULT);
      done += n;
    }
    return true;
  }
  // Lines end with CR LF, as DOS and Windows text mode write them to a file or a pipe. The
  // buffer is on the stack: nothing here may take the heap's lock.
  char buf[1 << 14];
  size_t used = 0;
  auto send = [&] {
    for (size_t done = 0; done < used;) {
      DWORD n = 0;
      if (!WriteFile(h, buf + done, static_cast<DWORD>(used - done), &n, nullptr)) return false;
      if (n == 0) return fail_with(ERROR_WRITE_FAULT);
      done += n;
    }
    used = 0;
    return true;
  };
  for (char c : bytes) {
    if (used + 2 > sizeof buf && !send()) return false;
    if (c == '\n') buf[used++] = '\r';
    buf[used++] = c;
  }
  return send();
}

Fault fault_of(DWORD e) {
  switch (e) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DIRECTORY:  // a name on the way is not a directory
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_NOT_READY:  // no disk in the drive
      return Fault::gone;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_PRIVILEGE_NOT_HELD:
      return Fault::forbidden;
    case ERROR_CANT_ACCESS_FILE:
    case ERROR_CANT_RESOLVE_FILENAME:  // a link that leads nowhere, or round in a circle
      return Fault::link;
    case ERROR_TOO_MANY_OPEN_FILES:
    case ERROR_NO_SYSTEM_RESOURCES:
      return Fault::no_handles;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return Fault::no_memory;
    default:
      return Fault::other;
  }
}

std::string reason(DWORD e) {
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, e, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out;
  if (n > 0 && text) out = narrow(std::wstring_view(text, n));
  if (text) LocalFree(text);
  // Messages end with a full stop and a line break; ours add their own.
  while (!out.empty() &&
         (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
    out.pop_back();
  if (out.empty()) out = "error " + std::to_string(e);
  return out;
}

}  // namespace dos

namespace dos {
namespace {

bool blank(wchar_t c) {
  return c == L' ' || c == L'\t';
}

wchar_t lower(wchar_t c) {
  return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c + 32) : c;
}

bool same_text(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// The first word of a command, quoted or not, and where the rest begins.
std::wstring_view first_word(std::wstring_view s, size_t& end) {
  if (!s.empty() && s[0] == L'"') {
    size_t close = s.find(L'"', 1);
    end = close == std::wstring_view::npos ? s.size() : close + 1;
    return s.substr(1, close == std::wstring_view::npos ? std::wstring_view::npos : close - 1);
  }
  end = 0;
  while (end < s.size() && !blank(s[end]) &&
         std::wstring_view(L"&|<>()").find(s[end]) == std::wstring_view::npos)
    ++end;
  return s.substr(0, end);
}

// What the system knows of a process: where its process parameters are, and its parent.
bool basic_information(HANDLE h, PROCESS_BASIC_INFORMATION& info) {
  using Query = LONG(NTAPI*)(HANDLE, PROCESSINFOCLASS, void*, ULONG, ULONG*);
  static const auto query = reinterpret_cast<Query>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
  ULONG got = 0;
  return query && query(h, ProcessBasicInformation, &info, sizeof info, &got) == 0;
}

}  // namespace

bool runs_script_alone(std::wstring_view line, std::wstring_view script) {
  size_t at = 0;
  first_word(line, at);  // cmd.exe's own name
  // Its switches, which may stand apart or together ("/s/c"), up to /c (or /r) and the
  // command; /k, or no command, leaves the cmd.exe running for a person.
  for (;;) {
    while (at < line.size() && blank(line[at])) ++at;
    if (at + 1 >= line.size() || line[at] != L'/') return false;
    wchar_t sw = lower(line[at + 1]);
    if (sw == L'k') return false;
    at += 2;
    if (sw == L'c' || sw == L'r') break;
    while (at < line.size() && !blank(line[at]) && line[at] != L'/') ++at;
  }
  std::wstring_view cmd = line.substr(at);
  while (!cmd.empty() && blank(cmd.front())) cmd.remove_prefix(1);
  while (!cmd.empty() && blank(cmd.back())) cmd.remove_suffix(1);
  // The outer quotes of a command line in quotes (""C:\...\vosket.cmd" x").
  if (cmd.size() >= 2 && cmd[0] == L'"' && cmd[1] == L'"' && cmd.back() == L'"')
    cmd = cmd.substr(1, cmd.size() - 2);
  if (!cmd.empty() && cmd[0] == L'@') cmd.remove_prefix(1);
  size_t end = 0;
  std::wstring_view word = first_word(cmd, end);
  if (same_text(word, L"call")) {
    cmd.remove_prefix(end);
    while (!cmd.empty() && blank(cmd.front())) cmd.remove_prefix(1);
    word = first_word(cmd, end);
  }
  size_t base = word.find_last_of(L"\\/:");
  word.remove_prefix(base == std::wstring_view::npos ? 0 : base + 1);
  if (!same_text(word, script) && !same_text(word, std::wstring(script) + L".cmd") &&
      !same_text(word, std::wstring(script) + L".bat"))
    return false;
  // Another command after it on the line would still run in that cmd.exe, and the change
  // reaches it.
  bool quoted = false;
  for (size_t i = end; i < cmd.size(); ++i) {
    if (cmd[i] == L'"') {
      quoted = !quoted;
    } else if (!quoted && cmd[i] == L'^') {
      ++i;
    } else if (!quoted && (cmd[i] == L'&' || cmd[i] == L'|')) {
      return false;
    }
  }
  return true;
}

HANDLE parent_process(DWORD& pid, FILETIME& started) {
  PROCESS_BASIC_INFORMATION info{};
  if (!basic_information(GetCurrentProcess(), info)) return nullptr;
  pid = static_cast<DWORD>(info.InheritedFromUniqueProcessId);
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE, pid);
  if (!h) h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  FILETIME mine, theirs, unused1, unused2, unused3;
  // A parent that has ended may have left its number to a later process.
  if (!h || !GetProcessTimes(GetCurrentProcess(), &mine, &unused1, &unused2, &unused3) ||
      !GetProcessTimes(h, &theirs, &unused1, &unused2, &unused3) ||
      CompareFileTime(&theirs, &mine) > 0) {
    if (h) CloseHandle(h);
    return nullptr;
  }
  started = theirs;
  return h;
}

namespace {

// The command line of another process, read from its process parameters.
bool command_line_of(HANDLE h, std::wstring& out) {
  PROCESS_BASIC_INFORMATION info{};
  if (!basic_information(h, info)) return false;
  PEB peb;
  RTL_USER_PROCESS_PARAMETERS params;
  SIZE_T n = 0;
  if (!ReadProcessMemory(h, info.PebBaseAddress, &peb, sizeof peb, &n) ||
      !ReadProcessMemory(h, peb.ProcessParameters, &params, sizeof params, &n))
    return false;
  out.assign(params.CommandLine.Length / sizeof(wchar_t), L'\0');
  return ReadProcessMemory(h, params.CommandLine.Buffer, out.data(), params.CommandLine.Length,
                           &n) &&
         n == params.CommandLine.Length;
}

}  // namespace

bool run_by_cmd(bool alone) {
  DWORD pid = 0;
  FILETIME started;
  HANDLE h = parent_process(pid, started);
  if (!h) return false;
  wchar_t image[MAX_PATH * 2];
  DWORD size = MAX_PATH * 2;
  std::wstring line;
  bool is_cmd = QueryFullProcessImageNameW(h, 0, image, &size);
  if (is_cmd) {
    std::wstring_view name(image, size);
    size_t base = name.find_last_of(L'\\');
    is_cmd = same_text(name.substr(base == std::wstring_view::npos ? 0 : base + 1), L"cmd.exe");
  }
  bool by_cmd =
      is_cmd && (!alone || (command_line_of(h, line) && runs_script_alone(line, L"vosket")));
  CloseHandle(h);
  return by_cmd;
}

std::string program_folder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return "";
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);  // cut short: a longer buffer
  }
  size_t sep = path.find_last_of(L'\\');
  return sep == std::wstring::npos ? "" : narrow(path.substr(0, sep));
}

}  // namespace dos
