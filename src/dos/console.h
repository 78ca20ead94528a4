// The console: buffered standard output, messages on standard error, and the keyboard of a
// pause.
//
// Every platform provides (console-<platform>.cc) all that is declared here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dos {

// Standard output is held in one large buffer and flushed before every wait, before the
// walk and at exit; what the user sees is the same as with unbuffered output.
void console_init();
void out(std::string_view s);
void flush_out();
// Why the first write to standard output that failed did, or empty when none did. A reader
// that has gone (a closed pipe) is no failure: nobody is left to tell.
std::string out_error();
// A line on standard error (the line break is added), after whatever standard output
// still holds. A message may quote any name or path, so its control characters are shown
// in their /XX form, as on standard output; on a terminal a word of more than 160 bytes
// (a long path) is shown by its two ends.
void err_line(std::string_view s);

// True when standard error is a terminal: a person reads it.
bool stderr_is_terminal();
// True when standard output is a terminal.
bool stdout_is_terminal();

// True when a pause has a person to wait for: standard output is a terminal and there is
// a terminal to read the key from. Otherwise a list is its lines alone.
bool can_pause();

// A key, as far as the program tells keys apart.
enum class Key {
  none,       // no key: nobody to wait for, or the terminal hung up
  other,      // any other key
  quit,       // q, Q or Esc
  enter,      // Enter
  up,         // the up arrow
  down,       // the down arrow
  page_up,    // Page Up
  page_down,  // Page Down or the space bar
  erase,      // Backspace
  digit,      // 0 to 9
  home,       // Home
  end,        // End
  text,       // (a screen's keys) a character to type: KeyPress::text holds it
  clear,      // (a screen's keys) Ctrl-U: the whole line typed
  redraw,     // (a screen's keys) the terminal was resized, or the run continued after a stop
  suspend,    // (a screen's keys) Ctrl-Z where the run may not stop
};

struct KeyPress {
  KeyPress() = default;
  KeyPress(Key k, int d = 0) : key(k), digit(d) {}  // NOLINT: {Key::up} reads as the key
  Key key = Key::none;
  int digit = 0;     // for Key::digit
  std::string text;  // for Key::text: the character's bytes (UTF-8)
};

// Writes s, the prompt of the pause that comes next. A run stopped at that pause (Ctrl-Z)
// shows it again once it is continued (fg), as more(1) does: the stop ended its line.
void prompt(std::string_view s);

// The wait of a pause: one key, not echoed, without busy waiting. On a terminal the rest
// of a key that sends several bytes (an arrow key's escape sequence) is taken too, and the
// terminal is restored on every way out, signals included (a stop too: once continued, the
// pause goes on waiting). Without a person to wait for it returns Key::none at once.
KeyPress wait_key();

// While held, the terminal stays in the pause's mode from one wait_key to the next, so that
// a key typed between two waits is not echoed; released, it is restored. Held with
// stoppable false (a choice whose shell function would give up on a stopped run), Ctrl-Z
// stops nothing and comes as Key::suspend.
void hold_keys(bool held, bool stoppable = true);

// A screen of the program's own (the finder): the terminal's own screen is kept aside and
// given back as it was; keys are read without echo or line editing. It is left on every
// way out, signals included; a stop leaves it and, once continued, it is taken again and
// the next key is Key::redraw. With stoppable false, Ctrl-Z is a key (Key::suspend) and
// stops nothing. False when there is no terminal to hold it.
bool screen_open(bool stoppable);
void screen_close();

struct ScreenSize {
  int rows = 24, cols = 80;
};
ScreenSize screen_size();

// What a screen shows: rows of text in screen form (no control characters), each cut to the
// width (from its start, so that its end stays), one of them marked, and the cursor after
// the given number of characters of the first row.
struct Frame {
  std::vector<std::string> rows;
  int marked = -1;
  size_t cursor = 0;
};
// Draws the frame in place of the last, with one write.
void screen_draw(const Frame& f);

// The next key of the screen, waiting at most ms (-1: as long as it takes); Key::none when
// none came in time or the terminal is gone (screen_gone then tells).
KeyPress screen_key(int ms);
bool screen_gone();
// True when a key waits to be read: what the screen works on is already out of date.
bool key_ready();

}  // namespace dos
