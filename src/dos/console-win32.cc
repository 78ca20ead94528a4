// The console on Windows. Output to a console is written as UTF-16 text, so that names
// beyond ASCII show whatever the console's code page; output to a file or a pipe is the
// program's bytes (UTF-8) with CR LF line ends, as text mode writes them. A pause is for a person:
// it happens only when standard output is a console, and the key comes from the console's own input
// (standard input when it is one, else CONIN$); a standard input that is not a console is never
// read.
#include <string>

#include "dos/console.h"
#include "dos/signals.h"
#include "dos/text.h"
#include "dos/win32.h"

namespace dos {
namespace {

std::string outbuf;
constexpr size_t outbuf_size = 1 << 16;

// Where keys come from: nullptr until looked for, then a console input handle or
// INVALID_HANDLE_VALUE for none.
HANDLE key_handle = nullptr;

DWORD out_failure = 0;  // the error of the first write to standard output that failed

bool is_console(HANDLE h) {
  DWORD mode;
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode);
}

void write_out(std::string_view s) {
  if (!write_std(GetStdHandle(STD_OUTPUT_HANDLE), s) && out_failure == 0)
    out_failure = GetLastError();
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
}

void flush_out() {
  write_out(outbuf);
  outbuf.clear();
}

std::string out_error() {
  // A pipe whose reader has gone says so in one of two ways.
  if (out_failure == 0 || out_failure == ERROR_NO_DATA || out_failure == ERROR_BROKEN_PIPE)
    return {};
  return reason(out_failure);
}

void out(std::string_view s) {
  // Flushed only between whole pieces, so that a character is never split in two.
  if (outbuf.size() + s.size() > outbuf_size) flush_out();
  if (s.size() > outbuf_size) {
    write_out(s);
    return;
  }
  outbuf.append(s);
}

void err_line(std::string_view s) {
  flush_out();
  // A person is shown a path of thousands of characters by its two ends; a file or a
  // program reading the messages gets it whole.
  static const bool person = stderr_is_terminal();
  std::string shown = screen_text(person ? shortened(s) : std::string(s));
  shown += '\n';
  write_std(GetStdHandle(STD_ERROR_HANDLE), shown);
}

bool stderr_is_terminal() {
  return is_console(GetStdHandle(STD_ERROR_HANDLE));
}

bool stdout_is_terminal() {
  return is_console(GetStdHandle(STD_OUTPUT_HANDLE));
}

bool can_pause() {
  static const bool person =
      is_console(GetStdHandle(STD_OUTPUT_HANDLE)) && find_key_source() != INVALID_HANDLE_VALUE;
  return person;
}

// What a pressed key is to the program.
KeyPress key_of(const KEY_EVENT_RECORD& k) {
  switch (k.wVirtualKeyCode) {
    case VK_ESCAPE:
      return {Key::quit};
    case VK_RETURN:
      return {Key::enter};
    case VK_UP:
      return {Key::up};
    case VK_DOWN:
      return {Key::down};
    case VK_PRIOR:
      return {Key::page_up};
    case VK_NEXT:
    case VK_SPACE:
      return {Key::page_down};
    case VK_BACK:
      return {Key::erase};
    default:
      break;
  }
  WCHAR c = k.uChar.UnicodeChar;
  if (c == L'q' || c == L'Q') return {Key::quit};
  if (c >= L'0' && c <= L'9') return {Key::digit, c - L'0'};
  return {Key::other};
}

void prompt(std::string_view s) {
  out(s);  // a console program is never stopped here: nothing to show again
}

KeyPress wait_key() {
  if (!can_pause()) return {};
  flush_out();
  guard_pause(nullptr, nullptr);
  INPUT_RECORD r;
  DWORD n = 0;
  KeyPress k;
  // Blocks until an event comes; mouse, focus and size events, and released keys, are not
  // keys. A key typed ahead ends the pause at once.
  while (ReadConsoleInputW(key_handle, &r, 1, &n) && n == 1) {
    if (!ends_pause(r)) continue;
    k = key_of(r.Event.KeyEvent);
    // A character beyond the first plane comes as two key events: both are this key.
    WCHAR c = r.Event.KeyEvent.uChar.UnicodeChar;
    if (c >= 0xD800 && c <= 0xDBFF && PeekConsoleInputW(key_handle, &r, 1, &n) && n == 1 &&
        r.EventType == KEY_EVENT && r.Event.KeyEvent.uChar.UnicodeChar >= 0xDC00 &&
        r.Event.KeyEvent.uChar.UnicodeChar <= 0xDFFF)
      ReadConsoleInputW(key_handle, &r, 1, &n);
    break;
  }
  unguard_pause();
  return k;
}

void hold_keys(bool) {
  // The console's mode is never changed for a key: there is nothing to hold.
}

}  // namespace dos
