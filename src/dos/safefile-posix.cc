#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "dos/safefile.h"

namespace dos {
namespace {

std::string reason(const std::string& file) {
  return file + ": " + std::strerror(errno);
}

// What a signal handler may touch: plain bytes, set before the handler is installed.
constexpr int max_cleanup = 4;
char cleanup_paths[max_cleanup][4096];
int cleanup_count = 0;
char cleanup_msg[8192];
const int cleanup_signals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE};
struct sigaction cleanup_old[5];
struct sigaction old_xfsz;
bool armed = false;

void on_cleanup_signal(int) {
  for (int i = 0; i < cleanup_count; ++i) unlink(cleanup_paths[i]);
  ssize_t ignored = write(STDERR_FILENO, cleanup_msg, strlen(cleanup_msg));
  (void)ignored;
  _exit(3);
}

void add_cleanup(const std::string& path) {
  if (path.empty() || path.size() >= sizeof cleanup_paths[0] || cleanup_count == max_cleanup)
    return;
  std::memcpy(cleanup_paths[cleanup_count], path.c_str(), path.size() + 1);
  ++cleanup_count;
}

}  // namespace

bool temp_create(TempFile& t, const std::string& final_path, std::string& err) {
  t.final_path = final_path;
  std::string templ = final_path + temp_infix + "XXXXXX";
  int fd = mkostemp(templ.data(), O_CLOEXEC);
  if (fd < 0) {
    err = reason(final_path);
    return false;
  }
  t.path = templ;
  t.fd = fd;
  struct stat st;
  mode_t mode;
  if (stat(final_path.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
  } else {
    mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  if (fchmod(fd, mode) != 0) {
    err = reason(t.path);
    temp_discard(t);
    return false;
  }
  return true;
}

bool temp_commit(TempFile& t, std::string& err) {
  if (fsync(t.fd) != 0) {
    err = reason(t.path);
    return false;
  }
  int fd = t.fd;
  t.fd = -1;
  if (close(fd) != 0) {
    err = reason(t.path);
    return false;
  }
  if (rename(t.path.c_str(), t.final_path.c_str()) != 0) {
    err = reason(t.final_path);
    return false;
  }
  t.path.clear();
  return true;
}

void temp_discard(TempFile& t) {
  if (t.fd >= 0) close(t.fd);
  t.fd = -1;
  if (!t.path.empty()) unlink(t.path.c_str());
  t.path.clear();
}

void temp_remove_stale(const std::string& final_path) {
  size_t slash = final_path.rfind('/');
  std::string dir = slash == 0 ? "/" : final_path.substr(0, slash);
  std::string prefix = final_path.substr(slash + 1) + temp_infix;
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  int fd = dirfd(d);
  while (const dirent* e = readdir(d)) {
    std::string_view name(e->d_name);
    if (name.size() == prefix.size() + 6 && name.substr(0, prefix.size()) == prefix)
      unlinkat(fd, e->d_name, 0);
  }
  closedir(d);
}

void sync_dir(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

void arm_cleanup(const TempFile* a, const TempFile* b, const std::string* placeholders[2],
                 const char* msg) {
  cleanup_count = 0;
  if (a) add_cleanup(a->path);
  if (b) add_cleanup(b->path);
  for (int i = 0; i < 2; ++i)
    if (placeholders[i]) add_cleanup(*placeholders[i]);
  std::strncpy(cleanup_msg, msg, sizeof cleanup_msg - 1);
  struct sigaction sa {};
  sa.sa_handler = on_cleanup_signal;
  sigfillset(&sa.sa_mask);
  for (int i = 0; i < 5; ++i) {
    sigaction(cleanup_signals[i], nullptr, &cleanup_old[i]);
    // A signal ignored when we started (nohup, a background job) stays ignored.
    if (cleanup_old[i].sa_handler != SIG_IGN) sigaction(cleanup_signals[i], &sa, nullptr);
  }
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ign, &old_xfsz);
  armed = true;
}

void disarm_cleanup() {
  if (!armed) return;
  armed = false;
  for (int i = 0; i < 5; ++i) sigaction(cleanup_signals[i], &cleanup_old[i], nullptr);
  sigaction(SIGXFSZ, &old_xfsz, nullptr);
  cleanup_count = 0;
}

void hold_signals(bool hold) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : cleanup_signals) sigaddset(&set, sig);
  sigprocmask(hold ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

bool lock_dir(const std::string& dir, bool exclusive, DirLock& lock, std::string& err) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    err = reason(dir);
    return false;
  }
  int r;
  while ((r = flock(fd, exclusive ? LOCK_EX : LOCK_SH)) != 0 && errno == EINTR) {
  }
  if (r != 0) {
    err = reason(dir);
    close(fd);
    return false;
  }
  lock.fd = fd;
  return true;
}

void unlock_dir(DirLock& lock) {
  if (lock.fd >= 0) close(lock.fd);
  lock.fd = -1;
}

}  // namespace dos
