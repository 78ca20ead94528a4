// Signals on a POSIX host. One handler serves every signal the program catches; what it
// does depends on what stands when the signal comes: a pause, an armed clean-up, or both.
// A handler may run on any thread, so all it reads is atomic or published whole.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "dos/posix.h"
#include "dos/signals.h"
#include "dos/text.h"
#include "status.h"

namespace dos {
namespace {

// What a clean-up removes and says: made whole before it is published, never changed after.
struct Cleanup {
  std::vector<std::string> paths;
  std::string text;  // in screen form, on a line of its own
};

std::atomic<const Cleanup*> cleanup{nullptr};
// Set by a handler before it takes the clean-up: from then on none is freed under it.
std::atomic<bool> handling{false};
std::atomic<void (*)()> pause_leave{nullptr}, pause_back{nullptr};
volatile sig_atomic_t pausing = 0;
volatile sig_atomic_t end_prompt_line = 1;  // the pause's prompt stands without its line end
volatile sig_atomic_t size_changed = 0;     // SIGWINCH came since resized() last asked
// catch_stop: a stop is asked for through the pipe, and a clean-up ends the run with 0.
volatile sig_atomic_t stopping = 0, stop_asked = 0;
int stop_pipe[2] = {-1, -1};
static_assert(std::atomic<const Cleanup*>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<void (*)()>::is_always_lock_free);

// The signals that end a run, held back and cleaned up after; a stop only during a pause.
const int ending[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE};
const int caught[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE, SIGTSTP};
constexpr int n_caught = sizeof caught / sizeof caught[0];
struct sigaction original[n_caught];  // as the run found them
bool known[n_caught], ours[n_caught];

#if defined(O_PATH)
constexpr int dir_open = O_PATH | O_DIRECTORY | O_CLOEXEC;  // search permission is enough
#else
constexpr int dir_open = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// Removes a file (flags 0) or an empty folder (AT_REMOVEDIR) by a path of any length: the
// kernel refuses a whole path of PATH_MAX or more, so then the folders on the way are
// opened one name at a time.
void remove_path(const char* path, int flags) {
  if (unlinkat(AT_FDCWD, path, flags) == 0 || errno != ENAMETOOLONG) return;
  int at = open(path[0] == '/' ? "/" : ".", dir_open);
  char name[NAME_MAX + 1];
  const char* p = path;
  while (at >= 0) {
    while (*p == '/') ++p;
    size_t n = 0;
    while (p[n] != '\0' && p[n] != '/') ++n;
    if (n == 0 || n > NAME_MAX) break;
    std::memcpy(name, p, n);
    name[n] = '\0';
    p += n;
    while (*p == '/') ++p;
    if (*p == '\0') {
      unlinkat(at, name, flags);
      break;
    }
    int next = openat(at, name, dir_open);
    close(at);
    at = next;
  }
  if (at >= 0) close(at);
}

void on_signal(int sig);

struct sigaction ours_action() {
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sa.sa_flags = SA_RESTART;
  sigfillset(&sa.sa_mask);  // nothing comes between a clean-up and its end
  return sa;
}

// Ends the prompt's line and puts the terminal back; then removes what an armed clean-up
// names and ends the run; else does what the signal would have done without us: ends the
// run, or stops it and, once continued, gives the pause its terminal again.
void on_signal(int sig) {
  int saved_errno = errno;
  if (pausing) {
    if (void (*leave)() = pause_leave.load()) leave();
    // A stop too: the shell's notice of it starts on a line of its own.
    if (end_prompt_line) {
      ssize_t ignored = write(STDOUT_FILENO, "\n", 1);
      (void)ignored;
    }
  }
  const bool asks_stop = stopping && (sig == SIGTERM || sig == SIGINT || sig == SIGHUP);
  if (sig != SIGTSTP && (!stopping || asks_stop)) {
    handling.store(true);
    if (const Cleanup* c = cleanup.load()) {
      for (const std::string& p : c->paths) remove_path(p.c_str(), 0);
      for (const std::string& p : c->paths) remove_path(p.c_str(), AT_REMOVEDIR);
      // A reader that went away is told nothing, as everywhere else: the run ends of the
      // signal, its temporaries gone.
      if (sig != SIGPIPE) {
        ssize_t ignored = write(STDERR_FILENO, c->text.data(), c->text.size());
        (void)ignored;
        _exit(static_cast<int>(asks_stop ? vosket::ExitStatus::ok : vosket::ExitStatus::failed));
      }
    }
    handling.store(false);
  }
  if (asks_stop) {
    stop_asked = 1;
    char b = 1;
    ssize_t ignored = write(stop_pipe[1], &b, 1);
    (void)ignored;
    errno = saved_errno;
    return;
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  // Only a stop comes back here, once continued.
  struct sigaction sa = ours_action();
  sigaction(sig, &sa, nullptr);
  if (pausing)
    if (void (*back)() = pause_back.load()) back();
  errno = saved_errno;
}

bool wanted(int sig) {
  bool armed = cleanup.load() != nullptr;
  if (stopping && (sig == SIGTERM || sig == SIGINT || sig == SIGHUP)) return true;
  if (sig == SIGTSTP) return pausing;
  if (sig == SIGPIPE) return armed;
  return armed || pausing;
}

// Puts our handler on the signals what stands needs, and the run's own on the others. A
// signal ignored when the run started (nohup, a background job) stays ignored.
void update_handlers() {
  struct sigaction sa = ours_action();
  for (int i = 0; i < n_caught; ++i) {
    if (!known[i]) {
      sigaction(caught[i], nullptr, &original[i]);
      known[i] = true;
    }
    bool want = wanted(caught[i]) && original[i].sa_handler != SIG_IGN;
    if (want == ours[i]) continue;
    sigaction(caught[i], want ? &sa : &original[i], nullptr);
    ours[i] = want;
  }
}

void publish(const Cleanup* next) {
  const Cleanup* old = cleanup.exchange(next);
  if (!handling.load()) delete old;  // a handler that took it ends the run instead
}

volatile sig_atomic_t alarm_flag = 0;
struct sigaction alarm_old;

void on_alarm(int) {
  alarm_flag = 1;
}

void on_resize(int) {
  size_changed = 1;
}

}  // namespace

void signals_init() {
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  sigaction(SIGXFSZ, &ign, nullptr);
}

void guard_pause(void (*leave)(), void (*back)(), bool end_line) {
  pause_leave.store(leave);
  pause_back.store(back);
  end_prompt_line = end_line ? 1 : 0;
  pausing = 1;
  update_handlers();
}

void unguard_pause() {
  pausing = 0;
  update_handlers();
}

void catch_resize(bool on) {
  static struct sigaction before;
  static bool caught_now = false;
  if (on == caught_now) return;
  if (on) {
    struct sigaction sa {};
    sa.sa_handler = on_resize;  // no SA_RESTART: a wait for a key is cut short
    sigemptyset(&sa.sa_mask);
    sigaction(SIGWINCH, &sa, &before);
  } else {
    sigaction(SIGWINCH, &before, nullptr);
  }
  caught_now = on;
}

bool resized() {
  if (!size_changed) return false;
  size_changed = 0;
  return true;
}

void hold_signals(bool hold) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : ending) sigaddset(&set, sig);
  pthread_sigmask(hold ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

void arm_cleanup(const std::vector<std::string>& remove, const std::string& text) {
  auto* c = new Cleanup;
  for (const std::string& p : remove)
    if (!p.empty()) c->paths.push_back(p);
  c->text = '\n' + screen_text(vosket::message_line(text)) + '\n';
  publish(c);
  update_handlers();
}

void disarm_cleanup() {
  if (!cleanup.load()) return;
  publish(nullptr);
  update_handlers();
}

void catch_stop() {
  if (stop_pipe[0] < 0 && pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  stopping = 1;
  update_handlers();
}

bool stop_requested() {
  return stop_asked != 0;
}

intptr_t stop_handle() {
  return stop_pipe[0];
}

void start_second_alarm() {
  struct sigaction sa {};
  sa.sa_handler = on_alarm;  // no SA_RESTART: the wait is interrupted
  sigemptyset(&sa.sa_mask);
  sigaction(SIGALRM, &sa, &alarm_old);
  alarm_flag = 0;
  struct itimerval second = {{0, 0}, {1, 0}};
  setitimer(ITIMER_REAL, &second, nullptr);
}

bool alarm_rang() {
  return alarm_flag != 0;
}

void stop_alarm() {
  int e = errno;
  struct itimerval off = {{0, 0}, {0, 0}};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &alarm_old, nullptr);
  errno = e;
}

}  // namespace dos
