// The console on Windows. Output to a console is written as UTF-16 text, so that names
// beyond ASCII show whatever the console's code page; output to a file or a pipe is the
// program's bytes (UTF-8) with CR LF line ends, as text mode writes them. A pause is for a person:
// it happens only when standard output is a console, and the key comes from the console's own input
// (standard input when it is one, else CONIN$); a standard input that is not a console is never
// read.
#include <algorithm>
#include <string>
#include <vector>

#include "dos/console.h"
#include "dos/signals.h"
#include "dos/text.h"
#include "dos/utf16.h"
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

// The keys the pause and the finder both know by their virtual-key code; Key::none for
// any other.
Key named_key(WORD vk) {
  switch (vk) {
    case VK_ESCAPE:
      return Key::quit;
    case VK_RETURN:
      return Key::enter;
    case VK_BACK:
      return Key::erase;
    case VK_UP:
      return Key::up;
    case VK_DOWN:
      return Key::down;
    case VK_PRIOR:
      return Key::page_up;
    case VK_NEXT:
      return Key::page_down;
    case VK_HOME:
      return Key::home;
    case VK_END:
      return Key::end;
    default:
      return Key::none;
  }
}

// What a pressed key is to the pause.
KeyPress key_of(const KEY_EVENT_RECORD& k) {
  if (Key named = named_key(k.wVirtualKeyCode); named != Key::none) return {named};
  if (k.wVirtualKeyCode == VK_SPACE) return {Key::page_down};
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

void hold_keys(bool, bool) {
  // The console's mode is never changed for a key, and Ctrl-Z stops nothing here: there
  // is nothing to hold.
}

// ---- A screen of its own -----------------------------------------------------------------
// A console screen buffer of the run's own is made the active one while the finder runs,
// and the one that was active is made so again on the way out (a Ctrl-C too): the
// console's own text is never touched. A frame is one WriteConsoleOutputW.

namespace {

HANDLE screen_buffer = nullptr;
DWORD saved_input_mode = 0;
bool screen_ended = false;

// Puts the console back as it was: also from the handler of Ctrl-C.
void give_back() {
  SetConsoleActiveScreenBuffer(GetStdHandle(STD_OUTPUT_HANDLE));
  SetConsoleMode(key_handle, saved_input_mode);
}

// The window's size, in character cells.
ScreenSize window_of(HANDLE h) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  ScreenSize s;
  if (GetConsoleScreenBufferInfo(h, &info)) {
    s.rows = info.srWindow.Bottom - info.srWindow.Top + 1;
    s.cols = info.srWindow.Right - info.srWindow.Left + 1;
  }
  return s;
}

// Makes the buffer as large as the window, so that nothing scrolls.
void fit_buffer() {
  ScreenSize w = window_of(GetStdHandle(STD_OUTPUT_HANDLE));
  SetConsoleScreenBufferSize(screen_buffer,
                             {static_cast<SHORT>(w.cols), static_cast<SHORT>(w.rows)});
}

KeyPress screen_key_of(const KEY_EVENT_RECORD& k) {
  const bool ctrl = (k.dwControlKeyState & (LEFT_CTRL_PRESSED | RIGHT_CTRL_PRESSED)) != 0;
  if (Key named = named_key(k.wVirtualKeyCode); named != Key::none) return {named};
  if (ctrl && k.wVirtualKeyCode == 'U') return {Key::clear};
  if (ctrl && k.wVirtualKeyCode == 'N') return {Key::down};
  if (ctrl && k.wVirtualKeyCode == 'P') return {Key::up};
  WCHAR c = k.uChar.UnicodeChar;
  if (c < 0x20) return {Key::other};
  KeyPress key{Key::text};
  std::u16string w(1, static_cast<char16_t>(c));
  INPUT_RECORD r;
  DWORD n = 0;
  // A character beyond the first plane comes as two key events.
  if (c >= 0xD800 && c <= 0xDBFF && ReadConsoleInputW(key_handle, &r, 1, &n) && n == 1 &&
      r.EventType == KEY_EVENT)
    w += static_cast<char16_t>(r.Event.KeyEvent.uChar.UnicodeChar);
  key.text = utf8_of(w);
  return key;
}

}  // namespace

bool screen_open(bool) {
  if (!can_pause()) return false;
  flush_out();
  screen_buffer =
      CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, CONSOLE_TEXTMODE_BUFFER, nullptr);
  if (screen_buffer == INVALID_HANDLE_VALUE) {
    screen_buffer = nullptr;
    return false;
  }
  GetConsoleMode(key_handle, &saved_input_mode);
  guard_pause(give_back, nullptr, false);
  fit_buffer();
  SetConsoleActiveScreenBuffer(screen_buffer);
  // Ctrl-C stays a signal; a change of size comes as an event.
  SetConsoleMode(key_handle, ENABLE_PROCESSED_INPUT | ENABLE_WINDOW_INPUT);
  return true;
}

void screen_close() {
  if (!screen_buffer) return;
  give_back();
  unguard_pause();
  CloseHandle(screen_buffer);
  screen_buffer = nullptr;
}

ScreenSize screen_size() {
  return window_of(screen_buffer ? screen_buffer : GetStdHandle(STD_OUTPUT_HANDLE));
}

void screen_draw(const Frame& f) {
  const ScreenSize size = screen_size();
  const auto cols = static_cast<size_t>(size.cols), rows = static_cast<size_t>(size.rows);
  CONSOLE_SCREEN_BUFFER_INFO info;
  WORD plain = FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_BLUE;
  if (GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) plain = info.wAttributes;
  const WORD marked = static_cast<WORD>(((plain & 0x0F) << 4) | ((plain & 0xF0) >> 4));
  std::vector<CHAR_INFO> cells(cols * rows);
  for (size_t y = 0; y < rows; ++y) {
    std::u16string w = y < f.rows.size() ? utf16_of(f.rows[y]) : std::u16string();
    // Cut from the start, so that the end (the name) stays; < stands for what is cut.
    if (w.size() > cols && cols > 0) {
      w.erase(0, w.size() - (cols - 1));
      w.insert(w.begin(), u'<');
    }
    for (size_t x = 0; x < cols; ++x) {
      CHAR_INFO& c = cells[y * cols + x];
      c.Char.UnicodeChar = x < w.size() ? static_cast<WCHAR>(w[x]) : L' ';
      c.Attributes = static_cast<int>(y) == f.marked ? marked : plain;
    }
  }
  SMALL_RECT area = {0, 0, static_cast<SHORT>(cols - 1), static_cast<SHORT>(rows - 1)};
  WriteConsoleOutputW(screen_buffer, cells.data(),
                      {static_cast<SHORT>(cols), static_cast<SHORT>(rows)}, {0, 0}, &area);
  SetConsoleCursorPosition(screen_buffer, {static_cast<SHORT>(std::min(f.cursor, cols - 1)), 0});
}

KeyPress screen_key(int ms) {
  for (;;) {
    if (screen_ended) return {};
    DWORD w = WaitForSingleObject(key_handle, ms < 0 ? INFINITE : static_cast<DWORD>(ms));
    if (w == WAIT_TIMEOUT) return {};
    INPUT_RECORD r;
    DWORD n = 0;
    if (w != WAIT_OBJECT_0 || !ReadConsoleInputW(key_handle, &r, 1, &n) || n != 1) {
      screen_ended = true;
      return {};
    }
    if (r.EventType == WINDOW_BUFFER_SIZE_EVENT) {
      fit_buffer();
      return {Key::redraw};
    }
    if (r.EventType == KEY_EVENT && r.Event.KeyEvent.bKeyDown && ends_pause(r))
      return screen_key_of(r.Event.KeyEvent);
  }
}

bool screen_gone() {
  return screen_ended;
}

bool key_ready() {
  INPUT_RECORD r[16];
  DWORD n = 0;
  if (!PeekConsoleInputW(key_handle, r, 16, &n)) return false;
  for (DWORD i = 0; i < n; ++i)
    if (r[i].EventType == KEY_EVENT && r[i].Event.KeyEvent.bKeyDown && ends_pause(r[i]))
      return true;
  return false;
}

}  // namespace dos
