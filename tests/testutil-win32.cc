// The Windows pieces of the test helpers: paths in UTF-8, removal of trees whatever their
// attributes, and runs of the built program.
#include "testutil-win32.h"

#include <thread>

#include "dos/win32.h"
#include "testutil.h"

namespace tu {

// The char8_t string makes the path decode UTF-8; a plain char string would be read in the
// process's code page.
fs::path fs_path(const std::string& path) {
  return fs::path(std::u8string(path.begin(), path.end()));
}

std::string path_bytes(const fs::path& p) {
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

// Read-only files cannot be removed here, so every attribute goes first; and the names
// are given in their long form, so that a tree deeper than MAX_PATH goes too.
static void remove_long(const std::wstring& p) {
  SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_NORMAL);
  WIN32_FIND_DATAW fd;
  // When p is a file nothing is listed, and the last line of this function deletes it.
  HANDLE h = FindFirstFileW((p + L"\\*").c_str(), &fd);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      std::wstring name = fd.cFileName;
      if (name == L"." || name == L"..") continue;
      std::wstring sub = p + L"\\" + name;
      // A junction or a link to a folder is not entered, or the files behind it, perhaps outside
      // the tree, would go as well.
      if ((fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
          !(fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        remove_long(sub);
      } else {
        SetFileAttributesW(sub.c_str(), FILE_ATTRIBUTE_NORMAL);
        if (!DeleteFileW(sub.c_str())) RemoveDirectoryW(sub.c_str());  // a link to a folder
      }
    } while (FindNextFileW(h, &fd));
    // An open search handle can keep the folder from being removed, so it is closed first.
    FindClose(h);
  }
  if (!RemoveDirectoryW(p.c_str())) DeleteFileW(p.c_str());
}

void remove_tree(const std::string& path) {
  remove_long(dos::long_path(path));
}

}  // namespace tu

namespace tu::win {
namespace {

std::wstring quoted(const std::string& word) {
  // The C runtime's rules: backslashes are plain but before a quote, where each pair stands
  // for one backslash and an odd one makes the quote plain.
  std::wstring w = dos::wide(word), out = L"\"";
  // The count is held back until the next character shows what the backslashes mean. An empty word
  // still gives a pair of quotes, so it is not lost from the line.
  size_t backslashes = 0;
  for (wchar_t c : w) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      // One backslash before a quote becomes three: two that stand for the backslash and one that
      // makes the quote plain.
      out.append(2 * backslashes + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, L'\\');
  return out + L"\"";
}

// This process's environment without its VOSKET_ variables, with extra added or replacing,
// as CreateProcessW takes it.
std::wstring environment(const std::vector<std::string>& extra) {
  std::vector<std::wstring> vars;
  wchar_t* block = GetEnvironmentStringsW();
  // The block is a row of strings, each with its own null, and an empty one ends it.
  for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
    std::wstring kv = p;
    // The search starts at 1 because Windows keeps entries such as =C:=C:\dir, whose names begin
    // with "=". Names are compared without regard to case, as Windows does.
    std::wstring name = kv.substr(0, kv.find(L'=', 1));
    if (_wcsnicmp(name.c_str(), L"VOSKET_", 7) == 0) continue;
    bool replaced = false;
    for (const std::string& o : extra)
      if (_wcsicmp(dos::wide(o.substr(0, o.find('='))).c_str(), name.c_str()) == 0) replaced = true;
    if (!replaced) vars.push_back(kv);
  }
  FreeEnvironmentStringsW(block);
  for (const std::string& o : extra) vars.push_back(dos::wide(o));
  std::wstring out;
  for (const std::wstring& v : vars) out += v + L'\0';
  // One more null after the last variable's own ends the block.
  return out + L'\0';
}

std::string slurp(HANDLE h) {
  std::string s;
  char buf[65536];
  DWORD n = 0;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) s.append(buf, n);
  CloseHandle(h);
  return s;
}

// A pipe whose end for the child is inherited, the other not.
bool make_pipe(HANDLE& ours, HANDLE& theirs, bool child_reads) {
  // Both ends start out inheritable and ours is then taken back. Otherwise the child would hold a
  // write end of its own input and never see it end.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE r, w;
  if (!CreatePipe(&r, &w, &sa, 0)) return false;
  ours = child_reads ? w : r;
  theirs = child_reads ? r : w;
  SetHandleInformation(ours, HANDLE_FLAG_INHERIT, 0);
  return true;
}

}  // namespace

Started start_line(const std::string& args, const RunOptions& opt) {
  Started s;
  HANDLE in_child, out_child, err_child;
  if (!make_pipe(s.in, in_child, true) || !make_pipe(s.out, out_child, false) ||
      !make_pipe(s.err, err_child, false))
    return s;
  std::wstring exe = fs_path(VOSKET_BIN).wstring();
  // args goes in as it stands, without quoting. CreateProcessW may write into the command line, so
  // it gets the buffer of a string that can change.
  std::wstring line = L"\"" + exe + L"\" " + dos::wide(args);
  std::wstring env = environment(opt.env);
  std::wstring cwd = opt.cwd.empty() ? L"" : fs_path(opt.cwd).wstring();
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in_child;
  si.hStdOutput = out_child;
  si.hStdError = err_child;
  PROCESS_INFORMATION pi{};
  bool ok =
      CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                     env.data(), cwd.empty() ? nullptr : cwd.c_str(), &si, &pi);
  // Closed whether or not the start worked: the child has its own copies, and ours would keep
  // slurp from reaching the end.
  CloseHandle(in_child);
  CloseHandle(out_child);
  CloseHandle(err_child);
  if (!ok) {
    CloseHandle(s.in);
    CloseHandle(s.out);
    CloseHandle(s.err);
    // With no process in it, finish returns at once with the default status 0xFFFFFFFF.
    return Started();
  }
  CloseHandle(pi.hThread);
  s.process = pi.hProcess;
  return s;
}

Result finish(Started& s, const RunOptions& opt) {
  Result r;
  if (!s.process) return r;
  // Feeding and reading standard error have threads of their own, so no full pipe can hold up the
  // others. The write's result is ignored, since the program may end before reading everything.
  std::thread feeder([&] {
    DWORD n = 0;
    if (!opt.stdin_data.empty())
      WriteFile(s.in, opt.stdin_data.data(), static_cast<DWORD>(opt.stdin_data.size()), &n,
                nullptr);
    CloseHandle(s.in);
  });
  std::thread errt([&] { r.raw_err = slurp(s.err); });
  r.raw_out = slurp(s.out);
  errt.join();
  r.out = lf(r.raw_out);
  r.err = lf(r.raw_err);
  feeder.join();
  WaitForSingleObject(s.process, INFINITE);
  // Asked for after the wait, because a running process would report STILL_ACTIVE.
  GetExitCodeProcess(s.process, &r.status);
  CloseHandle(s.process);
  s = Started();
  return r;
}

std::string lf(const std::string& text) {
  std::string out;
  // Just the CR directly before an LF goes: CR CR LF becomes CR LF, and a lone CR stays.
  for (size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
  return out;
}

Result run_line(const std::string& args, const RunOptions& opt) {
  Started s = start_line(args, opt);
  return finish(s, opt);
}

Result run(const std::vector<std::string>& words, const RunOptions& opt) {
  std::string line;
  // The words pass as UTF-8, which start_line widens again after putting the program's name in
  // front.
  for (const std::string& w : words) line += dos::narrow(quoted(w)) + " ";
  return run_line(line, opt);
}

bool read_until(HANDLE h, const std::string& want, int timeout_ms, std::string& got) {
  ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeout_ms);
  while (got.find(want) == std::string::npos) {
    DWORD avail = 0;
    // Peeking does not block, while a read of an empty pipe would wait past the deadline. Reading
    // no more than avail then returns at once.
    if (!PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr)) return false;  // its end
    if (avail == 0) {
      // Checked just when nothing is waiting, so bytes already in the pipe are still read after
      // the deadline.
      if (GetTickCount64() > deadline) return false;
      Sleep(5);
      continue;
    }
    std::string buf(avail, '\0');
    DWORD n = 0;
    if (!ReadFile(h, buf.data(), avail, &n, nullptr) || n == 0) return false;
    got.append(buf, 0, n);
  }
  return true;
}

RunOptions on_c(const std::string& root) {
  RunOptions o;
  o.cwd = root;
  // environment drops inherited VOSKET_ variables but adds these afterwards, so the drive setting
  // gets through.
  o.env = {"VOSKET_DRIVES=C=" + root};
  return o;
}

}  // namespace tu::win
