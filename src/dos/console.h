// The console: buffered standard output, messages on standard error, and the keyboard of a
// pause.
//
// Every platform provides (console-<platform>.cc) all that is declared here.
#pragma once

#include <string>
#include <string_view>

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
};

struct KeyPress {
  Key key = Key::none;
  int digit = 0;  // for Key::digit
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
// a key typed between two waits is not echoed; released, it is restored.
void hold_keys(bool held);

}  // namespace dos
