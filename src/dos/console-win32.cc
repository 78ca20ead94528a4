// The console on Windows. Output to a console is written as UTF-16 text, so that names
// beyond ASCII show whatever the console's code page; output to a file or a pipe is the
// program's bytes (UTF-8) with CR LF line ends, as text mode writes them. A pause is for a person: it happens only when
// standard output is a console, and the key comes from the console's own input (standard
// input when it is one, else CONIN$); a standard input that is not a console is never read.
#include <string>

#include "dos/console.h"
#include "dos/text.h"
#include "dos/win32.h"

namespace dos {
namespace {

std::string outbuf;
constexpr size_t outbuf_size = 1 << 16;

// Where keys come from: nullptr until looked for, then a console input handle or
// INVALID_HANDLE_VALUE for none.
HANDLE key_handle = nullptr;

volatile LONG prompting = 0;  // a prompt stands on the screen without its line end

bool is_console(HANDLE h) {
  DWORD mode;
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode);
}

// Ctrl-C, Ctrl-Break or the console window closed: the run ends as a Ctrl-C ends a
// program here (status 0xC000013A), after the prompt's line is ended. (A rebuild's
// handler, called before this one, cleans up first.) The pause does not change the
// console's mode, so there is none to restore.
BOOL WINAPI on_ctrl(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  if (prompting) write_std(GetStdHandle(STD_OUTPUT_HANDLE), "\n");
  TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
  return TRUE;
}

HANDLE find_key_source() {
  if (key_handle) return key_handle;
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (is_console(in)) {
    key_handle = in;
  } else {
    HANDLE h = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    key_handle = is_console(h) ? h : INVALID_HANDLE_VALUE;
    if (key_handle == INVALID_HANDLE_VALUE && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  return key_handle;
}

// A key that ends a pause: pressed (not released), and more than a shift key on its own.
bool ends_pause(const INPUT_RECORD& r) {
  if (r.EventType != KEY_EVENT || !r.Event.KeyEvent.bKeyDown) return false;
  switch (r.Event.KeyEvent.wVirtualKeyCode) {
    case VK_SHIFT:
    case VK_CONTROL:
    case VK_MENU:
    case VK_LWIN:
    case VK_RWIN:
    case VK_CAPITAL:
    case VK_NUMLOCK:
    case VK_SCROLL:
      return false;
    default:
      return true;
  }
}

}  // namespace

void console_init() {
  outbuf.reserve(outbuf_size);
  // Without a handler of its own, a program under Wine that gets Ctrl-C ends with status 0,
  // as if it had done its job.
  SetConsoleCtrlHandler(on_ctrl, TRUE);
}

void flush_out() {
  write_std(GetStdHandle(STD_OUTPUT_HANDLE), outbuf);
  outbuf.clear();
}

void out(std::string_view s) {
  // Flushed only between whole pieces, so that a character is never split in two.
  if (outbuf.size() + s.size() > outbuf_size) flush_out();
  if (s.size() > outbuf_size) {
    write_std(GetStdHandle(STD_OUTPUT_HANDLE), s);
    return;
  }
  outbuf.append(s);
}

void err_line(std::string_view s) {
  flush_out();
  std::string shown = screen_text(s);
  shown += '\n';
  write_std(GetStdHandle(STD_ERROR_HANDLE), shown);
}

bool stderr_is_terminal() {
  return is_console(GetStdHandle(STD_ERROR_HANDLE));
}

bool can_pause() {
  static const bool person =
      is_console(GetStdHandle(STD_OUTPUT_HANDLE)) && find_key_source() != INVALID_HANDLE_VALUE;
  return person;
}

void wait_key() {
  if (!can_pause()) return;
  flush_out();
  InterlockedExchange(&prompting, 1);
  INPUT_RECORD r;
  DWORD n = 0;
  // Blocks until an event comes; mouse, focus and size events, and released keys, are not
  // keys. A key typed ahead ends the pause at once.
  while (ReadConsoleInputW(key_handle, &r, 1, &n) && n == 1) {
    if (!ends_pause(r)) continue;
    // A character beyond the first plane comes as two key events: both are this key.
    WCHAR c = r.Event.KeyEvent.uChar.UnicodeChar;
    if (c >= 0xD800 && c <= 0xDBFF && PeekConsoleInputW(key_handle, &r, 1, &n) && n == 1 &&
        r.EventType == KEY_EVENT && r.Event.KeyEvent.uChar.UnicodeChar >= 0xDC00 &&
        r.Event.KeyEvent.uChar.UnicodeChar <= 0xDFFF)
      ReadConsoleInputW(key_handle, &r, 1, &n);
    break;
  }
  InterlockedExchange(&prompting, 0);
}

}  // namespace dos
