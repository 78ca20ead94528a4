// What the Windows implementations of the services share: the handles' insides, names in
// UTF-16, long paths and the reasons of failures.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "dos/file.h"

namespace dos {

struct FileIdAccess {
  static FileId of(const BY_HANDLE_FILE_INFORMATION& info) {
    FileId id;
    id.volume_ = info.dwVolumeSerialNumber;
    id.index_ = static_cast<uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    return id;
  }
};

struct FileAccess {
  static HANDLE handle(const File& f) { return reinterpret_cast<HANDLE>(f.handle_); }
  static void set(File& f, HANDLE h) {
    f.close();
    f.handle_ = reinterpret_cast<intptr_t>(h);
  }
};

std::wstring wide(std::string_view s);
std::string narrow(std::wstring_view w);

// The form of a host path every call is given: absolute, with backslashes, and "\\?\" in
// front, so that no length limit applies and names are taken as they are (a trailing dot or
// blank, a device name such as CON). A relative path or one with "." or ".." names is made
// absolute first.
std::wstring long_path(const std::string& path);
// The same path without "\\?\", as a person or cmd.exe uses it.
std::string plain_path(std::wstring_view path);

// The sharing every reader allows: others may read, and a rebuild may replace the file by
// name while it is open (FILE_SHARE_DELETE); the open handle goes on reading the old one.
constexpr DWORD share_read = FILE_SHARE_READ | FILE_SHARE_DELETE;
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The attributes of path as its own name shows them, a reparse point not followed, or
// INVALID_FILE_ATTRIBUTES with GetLastError set. With tag, a reparse point's tag too (0
// when the system tells none).
DWORD attributes_of(const std::wstring& path, DWORD* tag = nullptr);

// True for a reparse point that stands for another name: a junction, a symbolic link, a
// mount point. One whose tag is not a name surrogate (a cloud-sync placeholder) is the
// file or folder itself. A reparse point without a tag (Wine shows a host's link so)
// counts as a link.
bool is_link(DWORD attributes, DWORD tag);

// The DOS attribute of an entry, as Windows means its attributes (find-win32.cc).
uint8_t dos_attrib(DWORD attributes, DWORD tag);

// Writes bytes to a standard handle: to a console as UTF-16 text (the console wants that or
// its code page; the bytes are UTF-8), to a file or a pipe as they are but for each line
// end, written CR LF. Calls nothing that may wait for a lock of this process, so a Ctrl-C
// handler may use it. False with GetLastError set when a write failed.
bool write_std(HANDLE h, std::string_view bytes);

// True when cmd_line, a cmd.exe's command line, has it run the batch file named script
// (its name without folder or extension) and nothing else, so that the cmd.exe ends with
// it: "cmd /c vosket x", or ""C:\...\vosket.cmd" x" as PowerShell and Explorer start it.
// Not an interactive cmd.exe, /k, nor a command line that goes on after the script.
bool runs_script_alone(std::wstring_view cmd_line, std::wstring_view script);

// The process that started this one (nullptr when it is gone or cannot be opened), opened
// with at least PROCESS_QUERY_LIMITED_INFORMATION and PROCESS_VM_READ when it may be, and
// when it was started.
HANDLE parent_process(DWORD& pid, FILETIME& started);

// True when this run's parent is a cmd.exe; with alone, one that runs vosket.cmd and
// nothing else.
bool run_by_cmd(bool alone);

// The folder this program's file is in, or empty when the system cannot say.
std::string program_folder();

// The fault a system error stands for, and its text for a message.
Fault fault_of(DWORD e);
std::string reason(DWORD e);
// The fault of the last system error, its text in err.
inline Fault last_fault(std::string& err) {
  DWORD e = GetLastError();
  err = reason(e);
  return fault_of(e);
}

}  // namespace dos
