// The console on a POSIX host. A pause is for a person: it happens only when standard
// output is a terminal, and its key comes from the terminal (standard input when it is
// one, else the controlling terminal, as more(1) does); a standard input that is not a
// terminal is never read.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "dos/console.h"
#include "dos/posix.h"
#include "dos/signals.h"
#include "dos/text.h"

namespace dos {
namespace {

char outbuf[1 << 16];
int out_errno = 0;  // of the first write to standard output that failed

void out_failed() {
  if (out_errno == 0) out_errno = errno != 0 ? errno : EIO;
}

// Where keys come from: -1 until looked for, then a descriptor or -2 for none.
int key_fd = -1;

// What a signal handler may touch (signals.h calls the two below from one).
struct termios saved;
volatile sig_atomic_t raw_active = 0;  // the terminal is in the pause's mode
volatile sig_atomic_t was_raw = 0;     // it was when a stop came
struct termios raw_modes;
// Keys are held: the pause's mode stays between waits (raw_active tells whether it is on).
bool keys_held = false;
bool keys_stoppable = true;  // Ctrl-Z stops the run (else it is a key)
// A screen of its own is up (the terminal's is kept aside), and a continued run must draw
// it anew.
volatile sig_atomic_t screen_active = 0;
volatile sig_atomic_t continued = 0;

// The terminal's alternate screen, taken and given back; the cursor shown again.
const char take_screen[] = "\x1b[?1049h\x1b[H\x1b[2J";
const char give_screen[] = "\x1b[0m\x1b[?25h\x1b[?1049l";

// Writes all of s to the terminal, from a signal handler too.
void write_tty(const char* s, size_t n) {
  while (n > 0) {
    ssize_t w = write(STDOUT_FILENO, s, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    s += w;
    n -= static_cast<size_t>(w);
  }
}
// The prompt of the pause under way, shown again after a stop; not changed during a wait.
std::string prompt_text;
volatile sig_atomic_t prompt_shown = 0;  // prompt_text is on the screen, waiting for a key

void restore_terminal() {
  if (raw_active) {
    tcsetattr(key_fd, TCSANOW, &saved);
    raw_active = 0;
  }
}

// A signal ends or stops the run: the terminal as it was, its own screen too.
void leave_terminal() {
  was_raw = raw_active;
  restore_terminal();
  if (screen_active) write_tty(give_screen, sizeof give_screen - 1);
}

// Continued after a stop: the pause's mode again, its prompt on the line the stop left,
// and the pause goes on waiting; a screen of its own is taken again and drawn anew.
void back_to_terminal() {
  if (was_raw) {
    tcsetattr(key_fd, TCSANOW, &raw_modes);
    raw_active = 1;
  }
  if (screen_active) {
    write_tty(take_screen, sizeof take_screen - 1);
    continued = 1;
  }
  if (prompt_shown) {
    ssize_t ignored = write(STDOUT_FILENO, prompt_text.data(), prompt_text.size());
    (void)ignored;
  }
}

// The descriptor keys are read from, or -2 when there is no terminal to ask.
int find_key_source() {
  if (key_fd != -1) return key_fd;
  if (isatty(STDIN_FILENO)) {
    key_fd = STDIN_FILENO;
  } else {
    int fd = open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
    key_fd = fd >= 0 && isatty(fd) ? fd : -2;
    if (key_fd == -2 && fd >= 0) close(fd);
  }
  return key_fd;
}

bool enter_raw() {
  if (tcgetattr(key_fd, &saved) != 0) return false;
  guard_pause(leave_terminal, back_to_terminal, !screen_active);
  raw_modes = saved;
  raw_modes.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  // Ctrl-C ends us even where the shell's line editor left the signal keys off.
  raw_modes.c_lflag |= ISIG;
  if (screen_active) {  // every key is the screen's: no ^V, no flow control, CR as typed
    raw_modes.c_lflag &= static_cast<tcflag_t>(~IEXTEN);
    raw_modes.c_iflag &= static_cast<tcflag_t>(~(IXON | ICRNL));
  }
#if defined(_POSIX_VDISABLE)
  if (!keys_stoppable) raw_modes.c_cc[VSUSP] = _POSIX_VDISABLE;  // Ctrl-Z comes as a byte
#endif
  raw_modes.c_cc[VMIN] = 1;
  raw_modes.c_cc[VTIME] = 0;
  raw_active = 1;
  // TCSANOW, not TCSAFLUSH: a key typed ahead must end the pause at once.
  tcsetattr(key_fd, TCSANOW, &raw_modes);
  return true;
}

void leave_raw() {
  restore_terminal();
  unguard_pause();
}

// One byte of a key; -1 at the end (the terminal hung up).
int key_byte() {
  unsigned char c;
  for (;;) {
    ssize_t n = read(key_fd, &c, 1);
    if (n == 1) return c;
    if (n < 0 && errno == EINTR) continue;
    return -1;
  }
}

// Waits up to ms for a byte; -1 when none came.
int byte_within(int ms) {
  struct pollfd p = {key_fd, POLLIN, 0};
  int r;
  while ((r = poll(&p, 1, ms)) < 0 && errno == EINTR) {
  }
  if (r <= 0) return -1;
  return key_byte();
}

// The key of an escape sequence ending in final, with its first parameter.
KeyPress escape_key(int final, int param) {
  switch (final) {
    case 'A':
      return {Key::up};
    case 'B':
      return {Key::down};
    case 'H':
      return {Key::home};
    case 'F':
      return {Key::end};
    case '~':
      if (param == 1 || param == 7) return {Key::home};
      if (param == 4 || param == 8) return {Key::end};
      if (param == 5) return {Key::page_up};
      if (param == 6) return {Key::page_down};
      break;
    default:
      break;
  }
  return {Key::other};
}

// Takes the rest of a key whose first byte was c (an escape sequence or a UTF-8 character)
// and tells what it was. An Esc with nothing after it is the Esc key itself.
KeyPress rest_of_key(int c) {
  if (c == 'q' || c == 'Q') return {Key::quit};
  if (c == 0x1A) return {Key::suspend};
  if (c == '\r' || c == '\n') return {Key::enter};
  if (c == 0x7F || c == 0x08) return {Key::erase};
  if (c == ' ') return {Key::page_down};
  if (c >= '0' && c <= '9') return {Key::digit, c - '0'};
  if (c == 0x1B) {
    int c2 = byte_within(30);
    if (c2 < 0) return {Key::quit};
    if (c2 != '[' && c2 != 'O') return {Key::other};
    int param = 0;
    for (int i = 0; i < 16; ++i) {  // parameters, then a final byte 0x40..0x7E
      int c3 = byte_within(30);
      if (c3 < 0) break;
      if (c3 >= 0x40 && c3 <= 0x7E) {
        return escape_key(c3, param);
      }
      if (c3 >= '0' && c3 <= '9') param = param * 10 + (c3 - '0');
      if (c2 == 'O') break;
    }
  } else if (c >= 0xC0) {
    int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
    for (int i = 0; i < more; ++i)
      if (byte_within(30) < 0) break;
  }
  return {Key::other};
}

}  // namespace

void console_init() {
  // A standard stream the parent closed is given a stand-in that takes no text, so that no
  // file the run opens gets its number (a cd file would take the screen's text) and a write
  // to it fails as before.
#if defined(O_PATH)
  const int in_flags = O_PATH, out_flags = O_PATH;
#else
  const int in_flags = O_WRONLY, out_flags = O_RDONLY;  // the wrong way round on purpose
#endif
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF)
      open("/dev/null", fd == STDIN_FILENO ? in_flags : out_flags);  // the lowest free: fd
  std::setvbuf(stdout, outbuf, _IOFBF, sizeof outbuf);
}

void out(std::string_view s) {
#if defined(__GLIBC__)
  size_t n = fwrite_unlocked(s.data(), 1, s.size(), stdout);  // one thread writes: no lock per line
#else
  size_t n = std::fwrite(s.data(), 1, s.size(), stdout);
#endif
  if (n != s.size()) out_failed();
}

void flush_out() {
  if (std::fflush(stdout) != 0) out_failed();
}

std::string out_error() {
  return out_errno == 0 || out_errno == EPIPE ? std::string() : reason(out_errno);
}

void err_line(std::string_view s) {
  flush_out();
  // A person is shown a path of thousands of characters by its two ends; a file or a
  // program reading the messages gets it whole.
  static const bool person = stderr_is_terminal();
  std::string shown = screen_text(person ? shortened(s) : std::string(s));
  std::fwrite(shown.data(), 1, shown.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

bool stderr_is_terminal() {
  return isatty(STDERR_FILENO) == 1;
}

bool stdout_is_terminal() {
  return isatty(STDOUT_FILENO) == 1;
}

bool can_pause() {
  static const bool person = isatty(STDOUT_FILENO) == 1 && find_key_source() >= 0;
  return person;
}

void prompt(std::string_view s) {
  out(s);
  prompt_text.assign(s);
  prompt_shown = 1;
}

KeyPress wait_key() {
  // Once the terminal has hung up, no pause can wait again.
  static bool ended = false;
  if (ended || !can_pause()) {
    prompt_shown = 0;
    return {};
  }
  flush_out();
  bool raw = (keys_held && raw_active) || enter_raw();
  int c = key_byte();  // blocks in the kernel; with VMIN 1 it returns one byte
  prompt_shown = 0;
  KeyPress k;
  if (c < 0)
    ended = true;
  else if (raw)
    k = rest_of_key(c);
  else
    k.key = Key::other;
  if (raw && !keys_held) leave_raw();
  return k;
}

void hold_keys(bool held, bool stoppable) {
  keys_held = held;
  keys_stoppable = !held || stoppable;
  if (!held && raw_active) leave_raw();
}

// ---- A screen of its own -----------------------------------------------------------------

namespace {

bool gone = false;  // the terminal hung up

// A key of the screen whose first byte was c: what is typed is text, not a pause's key.
KeyPress screen_key_of(int c) {
  if (c == 0x1B) return rest_of_key(c);  // Esc alone, an arrow, Home, End, a page key
  if (c == '\r' || c == '\n') return {Key::enter};
  if (c == 0x7F || c == 0x08) return {Key::erase};
  if (c == 0x15) return {Key::clear};
  if (c == 0x1A) return {Key::suspend};
  if (c == 0x0E) return {Key::down};  // Ctrl-N and Ctrl-P, as in many a finder
  if (c == 0x10) return {Key::up};
  if (c < 0x20) return {Key::other};
  KeyPress k{Key::text};
  k.text.push_back(static_cast<char>(c));
  if (c >= 0xC0) {  // the rest of a UTF-8 character
    int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
    for (int i = 0; i < more; ++i) {
      int b = byte_within(30);
      if (b < 0) break;
      k.text.push_back(static_cast<char>(b));
    }
  }
  return k;
}

// Characters of s (UTF-8: bytes that begin one).
size_t chars_of(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The row as it fits in cols characters: cut from its start, so that its end (the name)
// stays, a < standing for what is cut.
std::string_view fitted(std::string_view row, size_t cols, bool& cut) {
  cut = cols > 0 && chars_of(row) > cols;
  if (!cut) return row;
  size_t i = row.size(), kept = 0;  // back from the end to the start of the last cols - 1
  while (i > 0 && kept < cols - 1)
    if ((static_cast<unsigned char>(row[--i]) & 0xC0) != 0x80) ++kept;
  return row.substr(i);
}

}  // namespace

bool screen_open(bool stoppable) {
  if (!can_pause()) return false;
  flush_out();
  keys_held = true;
  keys_stoppable = stoppable;
  screen_active = 1;
  if (!enter_raw()) {
    screen_active = 0;
    keys_held = false;
    return false;
  }
  catch_resize(true);
  write_tty(take_screen, sizeof take_screen - 1);
  return true;
}

void screen_close() {
  if (!screen_active) return;
  write_tty(give_screen, sizeof give_screen - 1);
  catch_resize(false);
  keys_held = false;
  keys_stoppable = true;
  leave_raw();
  screen_active = 0;
}

ScreenSize screen_size() {
  struct winsize w {};
  ScreenSize s;
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &w) == 0 && w.ws_row > 0 && w.ws_col > 0) {
    s.rows = w.ws_row;
    s.cols = w.ws_col;
  }
  return s;
}

void screen_draw(const Frame& f) {
  const ScreenSize size = screen_size();
  const auto cols = static_cast<size_t>(size.cols);
  std::string out = "\x1b[?25l\x1b[H";
  for (size_t i = 0; i < f.rows.size() && i < static_cast<size_t>(size.rows); ++i) {
    if (i > 0) out += "\r\n";
    bool cut = false;
    std::string_view row = fitted(f.rows[i], cols, cut);
    const bool marked = static_cast<int>(i) == f.marked;
    if (marked) out += "\x1b[7m";
    if (cut) out += '<';
    out += row;
    if (marked) out.append(cols - std::min(cols, chars_of(row) + cut), ' ') += "\x1b[0m";
    out += "\x1b[K";
  }
  out += "\x1b[J\x1b[1;" + std::to_string(std::min(f.cursor, cols - 1) + 1) + "H\x1b[?25h";
  write_tty(out.data(), out.size());
}

KeyPress screen_key(int ms) {
  for (;;) {
    if (continued || resized()) {
      continued = 0;
      return {Key::redraw};
    }
    if (gone) return {};
    struct pollfd p = {key_fd, POLLIN, 0};
    int r = poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;  // a resize or a stop came
    if (r <= 0) return {};
    int c = key_byte();
    if (c < 0) {
      gone = true;
      return {};
    }
    return screen_key_of(c);
  }
}

bool screen_gone() {
  return gone;
}

bool key_ready() {
  struct pollfd p = {key_fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

}  // namespace dos
