#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>
#if defined(VOSKET_HAVE_SCHED_GETAFFINITY)
#include <sched.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#include <pthread.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "dos/process.h"

namespace dos {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

void claim_cd_folder(const std::string&) {}

int usable_threads() {
#if defined(VOSKET_HAVE_SCHED_GETAFFINITY)
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
#endif
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

#if defined(__GLIBC__)
namespace {

void* nothing(void*) {
  return nullptr;
}

// Makes the process's threads start with a small stack, unless a thread then cannot start:
// glibc puts a thread's static thread-local data on its stack, and where a preloaded
// library or a sanitizer keeps more there than the stack holds (the thread sanitizer keeps
// its state of each thread there, and enlarges only stacks asked for by a thread's own
// attributes), every later thread of the process would fail to start (EINVAL). Then the
// default is put back as it was. Decided once: what a thread's start needs does not change.
void small_default_stacks() {
  constexpr size_t stack_size = 256 << 10;
  pthread_attr_t old, attr;
  if (pthread_getattr_default_np(&old) != 0) return;
  if (pthread_attr_init(&attr) == 0) {
    if (pthread_attr_setstacksize(&attr, stack_size) == 0 &&
        pthread_setattr_default_np(&attr) == 0) {
      pthread_t t;
      int rc = pthread_create(&t, nullptr, nothing, nullptr);
      if (rc == 0) pthread_join(t, nullptr);
      if (rc == EINVAL) pthread_setattr_default_np(&old);
    }
    pthread_attr_destroy(&attr);
  }
  pthread_attr_destroy(&old);
}

}  // namespace
#endif

void prepare_helper_threads() {
#if defined(__GLIBC__)
  // A reader's deepest call is a directory listing, whose buffer is thread-local data.
  static std::once_flag once;
  std::call_once(once, small_default_stacks);
  // Each thread's first allocation would reserve an arena of 64 MiB, which only some of
  // the threads get under a limit: what is left then depends on how many did.
  for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    struct rlimit rl;
    if (getrlimit(resource, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) mallopt(M_ARENA_MAX, 1);
  }
#endif
}

namespace {

// How many descriptors are open, the parent's left to us included: the entries of the
// folder the system keeps of them, less the one that reads it. Where there is none, a
// dozen, as a run of ours with nothing inherited holds.
int open_descriptors() {
  for (const char* dir : {"/proc/self/fd", "/dev/fd"}) {
    DIR* d = opendir(dir);
    if (!d) continue;
    int n = 0;
    while (const dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
    return std::max(0, n - 1);
  }
  return 12;
}

}  // namespace

int dir_handle_budget() {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 16;
  if (rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    getrlimit(RLIMIT_NOFILE, &rl);
  }
  rlim_t n = rl.rlim_cur == RLIM_INFINITY ? 65536 : rl.rlim_cur;
  int limit = static_cast<int>(std::min<rlim_t>(n, 65536));
  return std::max(0, limit - open_descriptors());
}

}  // namespace dos
