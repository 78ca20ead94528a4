#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "dos/console.h"
#include "dos/text.h"

namespace dos {
namespace {

int getch();

char outbuf[1 << 16];

struct termios saved;
volatile sig_atomic_t raw_active = 0;
struct sigaction old_actions[4];
const int restore_signals[4] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

void restore_terminal() {
  if (raw_active) {
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    raw_active = 0;
  }
}

// Restores the terminal, then dies of the signal as it would have without us.
void on_signal(int sig) {
  restore_terminal();
  signal(sig, SIG_DFL);
  raise(sig);
}

bool enter_raw() {
  if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved) != 0) return false;
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  for (int i = 0; i < 4; ++i) {
    sigaction(restore_signals[i], nullptr, &old_actions[i]);
    if (old_actions[i].sa_handler != SIG_IGN) sigaction(restore_signals[i], &sa, nullptr);
  }
  struct termios raw = saved;
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));  // ISIG stays: Ctrl-C still ends us
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  raw_active = 1;
  // TCSANOW, not TCSAFLUSH: a key typed ahead must end the pause at once.
  tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  return true;
}

void leave_raw() {
  restore_terminal();
  for (int i = 0; i < 4; ++i) sigaction(restore_signals[i], &old_actions[i], nullptr);
}

// Waits up to ms for a byte; -1 when none came.
int byte_within(int ms) {
  struct pollfd p = {STDIN_FILENO, POLLIN, 0};
  int r;
  while ((r = poll(&p, 1, ms)) < 0 && errno == EINTR) {
  }
  if (r <= 0) return -1;
  return getch();
}

// Takes the rest of a key whose first byte was c: an escape sequence or a UTF-8 character.
void rest_of_key(int c) {
  if (c == 0x1B) {
    int c2 = byte_within(30);
    if (c2 == '[' || c2 == 'O') {
      for (int i = 0; i < 16; ++i) {  // parameters, then a final byte 0x40..0x7E
        int c3 = byte_within(30);
        if (c3 < 0 || (c3 >= 0x40 && c3 <= 0x7E)) break;
        if (c2 == 'O') break;
      }
    }
  } else if (c >= 0xC0) {
    int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
    for (int i = 0; i < more; ++i)
      if (byte_within(30) < 0) break;
  }
}

}  // namespace

void console_init() {
  std::setvbuf(stdout, outbuf, _IOFBF, sizeof outbuf);
}

void out(std::string_view s) {
#if defined(__GLIBC__)
  fwrite_unlocked(s.data(), 1, s.size(), stdout);  // one thread writes: no lock per line
#else
  std::fwrite(s.data(), 1, s.size(), stdout);
#endif
}

void flush_out() {
  std::fflush(stdout);
}

void err_line(std::string_view s) {
  std::fflush(stdout);
  std::string shown = screen_text(s);
  std::fwrite(shown.data(), 1, shown.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

namespace {

// One byte from standard input, no echo once the terminal is raw; -1 at the end of input.
int getch() {
  unsigned char c;
  for (;;) {
    ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n == 1) return c;
    if (n < 0 && errno == EINTR) continue;
    return -1;
  }
}

}  // namespace

bool stderr_is_terminal() {
  return isatty(STDERR_FILENO) == 1;
}

void wait_key() {
  // Once standard input has ended, no pause can wait again: nothing to show first either.
  static bool input_ended = false;
  if (input_ended) return;
  flush_out();
  bool raw = enter_raw();
  int c = getch();  // blocks in the kernel; with VMIN 1 it returns one byte
  if (c < 0 && !raw) input_ended = true;
  if (raw && c >= 0) rest_of_key(c);
  if (raw) leave_raw();
}

}  // namespace dos
