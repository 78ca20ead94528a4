/* A preloaded library for fault-injection runs of the binary. It counts the program's
 * file work (files created, writes to regular files, syncs, renames, removals, links,
 * truncations) and, at a chosen call, kills the process, sends it a signal, or fails the
 * call with an errno, right before the call or right after it.
 *
 *   VOSKET_FAULT=CLASS:N:ACTION[:before|:after]
 *     CLASS   any, create, write, fsync, rename, unlink, link or truncate; N counts from 1
 *             within the class (for any: among all counted calls)
 *     ACTION  kill (SIGKILL), a signal name (SIGINT, TERM, ...; STOP pauses the process until
 *             a SIGCONT) or an errno name (EIO, ...)
 *   VOSKET_FAULT_LOG=FILE
 *     appends one line per counted call: SEQ CLASS CLASS-SEQ FUNCTION DETAIL, and
 *     " FAULT " and the VOSKET_FAULT text on the line of the call that the fault hit. A
 *     call on a descriptor, and a link made from one, name its file as "fd=N PATH".
 *
 *   VOSKET_FAULT_NO_TMPFILE=1
 *     every open of an unnamed file (O_TMPFILE) fails with EOPNOTSUPP, as on a file
 *     system without them; these calls are not counted.
 *   VOSKET_FAULT_STAT=NAME:ERRNO
 *     every statx and fstatat of an entry named NAME (the last name of the path) fails
 *     with the errno name, without being made; these calls are not counted.
 *   VOSKET_FAULT_BEFORE_WATCH=NAME
 *     the first open with O_PATH of a directory named NAME (the last name of the path), as
 *     the watcher opens one to watch it, first makes an empty file MADE.TXT in it: a change
 *     that comes between a walk's read of the directory and its watch. Not counted.
 *   VOSKET_FAULT_WATCHES=N
 *     every inotify watch past the first N the process adds fails with ENOSPC, as when the
 *     user's limit of watches is reached (a watch of an inode already watched counts
 *     again). Not counted.
 *   VOSKET_FAULT_HANDLE=N:ERRNO
 *     the first N calls of open_by_handle_at fail with the errno name, without being made,
 *     as a busy kernel fails them now and then. Not counted.
 *
 * A malformed VOSKET_FAULT ends the process with status 125 before main, so that a typo
 * never passes for a run without faults.
 *
 * Only calls the program makes through the dynamic linker are seen: a libc function that
 * calls another one internally (mkostemp opening its file, remove unlinking) goes
 * unnoticed, which is what keeps one call of the program one counted call. Writes through
 * stdio are not counted. The wrappers may run in signal handlers and on many threads:
 * they use atomics, stack buffers and the real functions only. */
#define _GNU_SOURCE
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

enum cls { C_ANY, C_CREATE, C_WRITE, C_FSYNC, C_RENAME, C_UNLINK, C_LINK, C_TRUNCATE, C_COUNT };
static const char* const cls_names[C_COUNT] = {"any",    "create", "write", "fsync",
                                               "rename", "unlink", "link",  "truncate"};

static struct {
  int active;
  int cls;
  long n;
  int sig; /* signal to send, or 0 */
  int err; /* errno to fail with, or 0 */
  int after;
  const char* text;
} fault;

static long seq_all;
static long seq_cls[C_COUNT];
static int log_fd = -1;
static int no_tmpfile; /* VOSKET_FAULT_NO_TMPFILE */

/* The real functions, looked up once before main. */
#define REAL(ret, name, args) static ret(*real_##name) args
REAL(int, open, (const char*, int, ...));
REAL(int, open64, (const char*, int, ...));
REAL(int, openat, (int, const char*, int, ...));
REAL(int, openat64, (int, const char*, int, ...));
REAL(int, __open_2, (const char*, int));
REAL(int, __open64_2, (const char*, int));
REAL(int, __openat_2, (int, const char*, int));
REAL(int, __openat64_2, (int, const char*, int));
REAL(int, creat, (const char*, mode_t));
REAL(int, creat64, (const char*, mode_t));
REAL(int, mkstemp, (char*));
REAL(int, mkstemp64, (char*));
REAL(int, mkostemp, (char*, int));
REAL(int, mkostemp64, (char*, int));
REAL(int, mkstemps, (char*, int));
REAL(int, mkstemps64, (char*, int));
REAL(int, mkostemps, (char*, int, int));
REAL(int, mkostemps64, (char*, int, int));
REAL(ssize_t, write, (int, const void*, size_t));
REAL(ssize_t, pwrite, (int, const void*, size_t, off_t));
REAL(ssize_t, pwrite64, (int, const void*, size_t, off_t));
REAL(ssize_t, writev, (int, const struct iovec*, int));
REAL(ssize_t, pwritev, (int, const struct iovec*, int, off_t));
REAL(ssize_t, pwritev64, (int, const struct iovec*, int, off_t));
REAL(ssize_t, pwritev2, (int, const struct iovec*, int, off_t, int));
REAL(ssize_t, pwritev64v2, (int, const struct iovec*, int, off_t, int));
REAL(int, fsync, (int));
REAL(int, fdatasync, (int));
REAL(int, rename, (const char*, const char*));
REAL(int, renameat, (int, const char*, int, const char*));
REAL(int, renameat2, (int, const char*, int, const char*, unsigned));
REAL(int, unlink, (const char*));
REAL(int, unlinkat, (int, const char*, int));
REAL(int, remove, (const char*));
REAL(int, link, (const char*, const char*));
REAL(int, linkat, (int, const char*, int, const char*, int));
REAL(int, ftruncate, (int, off_t));
REAL(int, ftruncate64, (int, off_t));
REAL(int, truncate, (const char*, off_t));
REAL(int, truncate64, (const char*, off_t));
REAL(long, syscall, (long, ...));
REAL(int, statx, (int, const char*, int, unsigned, struct statx*));
REAL(int, fstatat, (int, const char*, struct stat*, int));
REAL(int, fstatat64, (int, const char*, struct stat64*, int));
REAL(int, inotify_add_watch, (int, const char*, uint32_t));
REAL(int, open_by_handle_at, (int, struct file_handle*, int));

static void* lookup(const char* name) {
  return dlsym(RTLD_NEXT, name);
}
#define RESOLVE(name)                     \
  do {                                    \
    void* p_ = lookup(#name);             \
    memcpy(&real_##name, &p_, sizeof p_); \
  } while (0)

static void die(const char* msg) {
  const char* head = "vosket fault shim: ";
  if (real_write) {
    real_write(2, head, strlen(head));
    real_write(2, msg, strlen(msg));
    real_write(2, "\n", 1);
  }
  _exit(125);
}

/* ---- the fault plan ---- */

struct named {
  const char* name;
  int value;
};
static const struct named signals[] = {
    {"SIGINT", SIGINT},   {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP},
    {"SIGQUIT", SIGQUIT}, {"SIGPIPE", SIGPIPE}, {"SIGKILL", SIGKILL},
    {"SIGUSR1", SIGUSR1}, {"SIGXFSZ", SIGXFSZ}, {"SIGSTOP", SIGSTOP},
};
static const struct named errnos[] = {
    {"EIO", EIO},       {"ENOSPC", ENOSPC},   {"EACCES", EACCES}, {"EPERM", EPERM},
    {"EROFS", EROFS},   {"EDQUOT", EDQUOT},   {"EXDEV", EXDEV},   {"EEXIST", EEXIST},
    {"ENOENT", ENOENT}, {"EINTR", EINTR},     {"EMFILE", EMFILE}, {"ENFILE", ENFILE},
    {"ENOMEM", ENOMEM}, {"EBUSY", EBUSY},     {"EFBIG", EFBIG},   {"EOPNOTSUPP", EOPNOTSUPP},
    {"EINVAL", EINVAL}, {"ENOTDIR", ENOTDIR}, {"EISDIR", EISDIR}, {"ELOOP", ELOOP},
};

static int find_named(const struct named* list, size_t n, const char* name, size_t len) {
  for (size_t i = 0; i < n; ++i)
    if (strlen(list[i].name) == len && strncmp(list[i].name, name, len) == 0) return list[i].value;
  return 0;
}

static void parse_fault(const char* plan) {
  fault.text = plan;
  const char* p = strchr(plan, ':');
  if (!p) die("VOSKET_FAULT wants CLASS:N:ACTION[:before|:after]");
  int cls = -1;
  for (int i = 0; i < C_COUNT; ++i)
    if ((size_t)(p - plan) == strlen(cls_names[i]) &&
        strncmp(plan, cls_names[i], (size_t)(p - plan)) == 0)
      cls = i;
  if (cls < 0) die("VOSKET_FAULT: unknown class of calls");
  char* end;
  long n = strtol(p + 1, &end, 10);
  if (end == p + 1 || *end != ':' || n < 1) die("VOSKET_FAULT: N must be a number from 1");
  const char* action = end + 1;
  const char* tail = strchr(action, ':');
  size_t alen = tail ? (size_t)(tail - action) : strlen(action);
  int after = 0;
  if (tail) {
    if (strcmp(tail + 1, "after") == 0)
      after = 1;
    else if (strcmp(tail + 1, "before") != 0)
      die("VOSKET_FAULT: the last field is before or after");
  }
  int sig = 0, err = 0;
  if (alen == 4 && strncmp(action, "kill", 4) == 0) {
    sig = SIGKILL;
  } else if ((sig = find_named(signals, sizeof signals / sizeof *signals, action, alen)) == 0) {
    /* SIGTERM may be written TERM */
    char full[32] = "SIG";
    if (alen < sizeof full - 4) {
      memcpy(full + 3, action, alen);
      sig = find_named(signals, sizeof signals / sizeof *signals, full, alen + 3);
    }
    if (!sig) err = find_named(errnos, sizeof errnos / sizeof *errnos, action, alen);
  }
  if (!sig && !err) die("VOSKET_FAULT: the action is kill, a signal name or an errno name");
  fault.cls = cls;
  fault.n = n;
  fault.sig = sig;
  fault.err = err;
  fault.after = after;
  fault.active = 1;
}

/* The entry whose every lookup fails, and with what. */
static struct {
  char name[256];
  int err;
} stat_fault;

static char before_watch[256];
static int before_watch_done;
static long watch_limit = -1; /* VOSKET_FAULT_WATCHES; -1: none */
static long watches_added;

/* VOSKET_FAULT_HANDLE: how many calls of open_by_handle_at are still to fail, and with what. */
static int handle_fails, handle_err;

static void parse_stat_fault(const char* plan) {
  const char* colon = strrchr(plan, ':');
  if (!colon || colon == plan || (size_t)(colon - plan) >= sizeof stat_fault.name)
    die("VOSKET_FAULT_STAT wants NAME:ERRNO");
  stat_fault.err = find_named(errnos, sizeof errnos / sizeof *errnos, colon + 1, strlen(colon + 1));
  if (!stat_fault.err) die("VOSKET_FAULT_STAT: unknown errno name");
  memcpy(stat_fault.name, plan, (size_t)(colon - plan));
}

__attribute__((constructor)) static void shim_init(void) {
  RESOLVE(open);
  RESOLVE(open64);
  RESOLVE(openat);
  RESOLVE(openat64);
  RESOLVE(__open_2);
  RESOLVE(__open64_2);
  RESOLVE(__openat_2);
  RESOLVE(__openat64_2);
  RESOLVE(creat);
  RESOLVE(creat64);
  RESOLVE(mkstemp);
  RESOLVE(mkstemp64);
  RESOLVE(mkostemp);
  RESOLVE(mkostemp64);
  RESOLVE(mkstemps);
  RESOLVE(mkstemps64);
  RESOLVE(mkostemps);
  RESOLVE(mkostemps64);
  RESOLVE(write);
  RESOLVE(pwrite);
  RESOLVE(pwrite64);
  RESOLVE(writev);
  RESOLVE(pwritev);
  RESOLVE(pwritev64);
  RESOLVE(pwritev2);
  RESOLVE(pwritev64v2);
  RESOLVE(fsync);
  RESOLVE(fdatasync);
  RESOLVE(rename);
  RESOLVE(renameat);
  RESOLVE(renameat2);
  RESOLVE(unlink);
  RESOLVE(unlinkat);
  RESOLVE(remove);
  RESOLVE(link);
  RESOLVE(linkat);
  RESOLVE(ftruncate);
  RESOLVE(ftruncate64);
  RESOLVE(truncate);
  RESOLVE(truncate64);
  RESOLVE(syscall);
  RESOLVE(statx);
  RESOLVE(fstatat);
  RESOLVE(fstatat64);
  RESOLVE(inotify_add_watch);
  RESOLVE(open_by_handle_at);
  if (!real_open || !real_write || !real_syscall) die("cannot find the C library's functions");
  const char* log = getenv("VOSKET_FAULT_LOG");
  if (log && *log) {
    log_fd = real_open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (log_fd < 0) die("cannot open VOSKET_FAULT_LOG");
  }
  const char* plan = getenv("VOSKET_FAULT");
  if (plan && *plan) parse_fault(plan);
  const char* no_tmp = getenv("VOSKET_FAULT_NO_TMPFILE");
  no_tmpfile = no_tmp && *no_tmp;
  const char* stat_plan = getenv("VOSKET_FAULT_STAT");
  if (stat_plan && *stat_plan) parse_stat_fault(stat_plan);
  const char* watch_plan = getenv("VOSKET_FAULT_BEFORE_WATCH");
  if (watch_plan && strlen(watch_plan) < sizeof before_watch) strcpy(before_watch, watch_plan);
  const char* watches = getenv("VOSKET_FAULT_WATCHES");
  if (watches && *watches) watch_limit = strtol(watches, NULL, 10);
  const char* handle_plan = getenv("VOSKET_FAULT_HANDLE");
  if (handle_plan && *handle_plan) {
    char* end;
    handle_fails = (int)strtol(handle_plan, &end, 10);
    if (end == handle_plan || *end != ':' || handle_fails < 1)
      die("VOSKET_FAULT_HANDLE wants N:ERRNO");
    handle_err = find_named(errnos, sizeof errnos / sizeof *errnos, end + 1, strlen(end + 1));
    if (!handle_err) die("VOSKET_FAULT_HANDLE: unknown errno name");
  }
}

int open_by_handle_at(int mount_fd, struct file_handle* handle, int flags) {
  if (handle_fails > 0 && __atomic_sub_fetch(&handle_fails, 1, __ATOMIC_SEQ_CST) >= 0) {
    errno = handle_err;
    return -1;
  }
  return real_open_by_handle_at(mount_fd, handle, flags);
}

/* A change made in the directory at path before it is opened to be watched, once. */
static void change_before_watch(const char* path, int flags) {
  if (!before_watch[0] || !(flags & O_PATH)) return;
  const char* last = strrchr(path, '/');
  if (strcmp(last ? last + 1 : path, before_watch) != 0 ||
      __atomic_exchange_n(&before_watch_done, 1, __ATOMIC_SEQ_CST))
    return;
  char made[8192];
  size_t n = strlen(path);
  if (n + sizeof "/MADE.TXT" > sizeof made) return;
  memcpy(made, path, n);
  memcpy(made + n, "/MADE.TXT", sizeof "/MADE.TXT");
  int fd = real_open(made, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
}

/* ---- counting ---- */

struct line {
  char buf[8192];
  size_t len;
};

static void put(struct line* l, const char* s) {
  if (!s) s = "(null)";
  size_t n = strlen(s);
  if (n > sizeof l->buf - 1 - l->len) n = sizeof l->buf - 1 - l->len;
  memcpy(l->buf + l->len, s, n);
  l->len += n;
}

static void put_num(struct line* l, long v) {
  char tmp[24];
  int i = (int)sizeof tmp;
  int neg = v < 0;
  unsigned long u = neg ? 0UL - (unsigned long)v : (unsigned long)v;
  tmp[--i] = 0;
  do {
    tmp[--i] = (char)('0' + u % 10);
    u /= 10;
  } while (u);
  if (neg) tmp[--i] = '-';
  put(l, tmp + i);
}

/* The file a descriptor stands for, so that a log line says what was written or synced. */
static void put_fd(struct line* l, int fd) {
  char proc[40] = "/proc/self/fd/";
  struct line n = {.len = 0};
  put_num(&n, fd);
  n.buf[n.len] = 0;
  strcat(proc, n.buf);
  char target[4096];
  ssize_t len = readlink(proc, target, sizeof target - 1);
  put(l, "fd=");
  put_num(l, fd);
  put(l, " ");
  if (len < 0) len = 0;
  target[len] = 0;
  put(l, target);
}

static void put_at(struct line* l, int dirfd, const char* path) {
  if (dirfd != AT_FDCWD && path && path[0] != '/') {
    put(l, "[dirfd=");
    put_num(l, dirfd);
    put(l, "]");
  }
  put(l, path);
}

struct point {
  int hit;
};

/* Counts a call and logs it; at the chosen call acts before it. Returns the errno the call
 * must fail with without being made, or 0 to make it. */
static int enter(int cls, struct line* l, struct point* pt) {
  pt->hit = 0;
  long all = __atomic_add_fetch(&seq_all, 1, __ATOMIC_SEQ_CST);
  long own = __atomic_add_fetch(&seq_cls[cls], 1, __ATOMIC_SEQ_CST);
  if (fault.active && (fault.cls == C_ANY ? all : own) == fault.n &&
      (fault.cls == C_ANY || fault.cls == cls))
    pt->hit = 1;
  if (log_fd >= 0) {
    struct line head = {.len = 0};
    put_num(&head, all);
    put(&head, " ");
    put(&head, cls_names[cls]);
    put(&head, " ");
    put_num(&head, own);
    put(&head, " ");
    head.buf[head.len] = 0;
    struct line out = {.len = 0};
    put(&out, head.buf);
    l->buf[l->len] = 0;
    put(&out, l->buf);
    if (pt->hit) {
      put(&out, " FAULT ");
      put(&out, fault.text);
    }
    put(&out, "\n");
    real_write(log_fd, out.buf, out.len);
  }
  if (!pt->hit || fault.after) return 0;
  if (fault.sig) {
    kill(getpid(), fault.sig);
    return 0; /* a signal that is held or handled lets the call go on */
  }
  return fault.err;
}

/* After the call: at the chosen call, acts now when asked to act after. Returns the errno
 * the call must report although it was made, or 0. */
static int leave(struct point* pt) {
  if (!pt->hit || !fault.after) return 0;
  if (fault.sig) {
    kill(getpid(), fault.sig);
    return 0;
  }
  return fault.err;
}

/* Wraps a counted call: ret = CALL, with the fault applied around it. */
#define COUNTED(cls, l, ret, fail, CALL) \
  do {                                   \
    struct point pt_;                    \
    int e_ = enter(cls, l, &pt_);        \
    if (e_) {                            \
      errno = e_;                        \
      return fail;                       \
    }                                    \
    ret = CALL;                          \
    int saved_ = errno;                  \
    e_ = leave(&pt_);                    \
    if (e_) {                            \
      errno = e_;                        \
      return fail;                       \
    }                                    \
    errno = saved_;                      \
  } while (0)

static struct line describe(const char* func) {
  struct line l = {.len = 0};
  put(&l, func);
  put(&l, " ");
  return l;
}

static int creates(int flags) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
}

static int is_counted_write(int fd) {
  struct stat st;
  return fd > 2 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

/* ---- creating files ---- */

static int do_openat(const char* func, int (*real)(int, const char*, int, ...), int dirfd,
                     const char* path, int flags, mode_t mode) {
  if (!creates(flags)) return real(dirfd, path, flags);
  if (no_tmpfile && (flags & O_TMPFILE) == O_TMPFILE) {
    errno = EOPNOTSUPP;
    return -1;
  }
  struct line l = describe(func);
  put_at(&l, dirfd, path);
  if ((flags & O_TMPFILE) == O_TMPFILE) put(&l, " O_TMPFILE");
  if (flags & O_EXCL) put(&l, " O_EXCL");
  int ret;
  COUNTED(C_CREATE, &l, ret, -1, real(dirfd, path, flags, mode));
  return ret;
}

static int do_open(const char* func, int (*real)(const char*, int, ...), const char* path,
                   int flags, mode_t mode) {
  change_before_watch(path, flags);
  if (!creates(flags)) return real(path, flags);
  if (no_tmpfile && (flags & O_TMPFILE) == O_TMPFILE) {
    errno = EOPNOTSUPP;
    return -1;
  }
  struct line l = describe(func);
  put(&l, path);
  if ((flags & O_TMPFILE) == O_TMPFILE) put(&l, " O_TMPFILE");
  if (flags & O_EXCL) put(&l, " O_EXCL");
  int ret;
  COUNTED(C_CREATE, &l, ret, -1, real(path, flags, mode));
  return ret;
}

#define MODE_ARG(flags, mode)       \
  mode_t mode = 0;                  \
  if (creates(flags)) {             \
    va_list ap;                     \
    va_start(ap, flags);            \
    mode = (mode_t)va_arg(ap, int); \
    va_end(ap);                     \
  }

int open(const char* path, int flags, ...) {
  MODE_ARG(flags, mode);
  return do_open("open", real_open, path, flags, mode);
}
int open64(const char* path, int flags, ...) {
  MODE_ARG(flags, mode);
  return do_open("open64", real_open64, path, flags, mode);
}
int openat(int dirfd, const char* path, int flags, ...) {
  MODE_ARG(flags, mode);
  return do_openat("openat", real_openat, dirfd, path, flags, mode);
}
int openat64(int dirfd, const char* path, int flags, ...) {
  MODE_ARG(flags, mode);
  return do_openat("openat64", real_openat64, dirfd, path, flags, mode);
}
/* The fortified forms take no mode and so never create; they only pass through. */
int __open_2(const char* path, int flags) {
  return real___open_2(path, flags);
}
int __open64_2(const char* path, int flags) {
  return real___open64_2(path, flags);
}
int __openat_2(int dirfd, const char* path, int flags) {
  return real___openat_2(dirfd, path, flags);
}
int __openat64_2(int dirfd, const char* path, int flags) {
  return real___openat64_2(dirfd, path, flags);
}

int creat(const char* path, mode_t mode) {
  struct line l = describe("creat");
  put(&l, path);
  int ret;
  COUNTED(C_CREATE, &l, ret, -1, real_creat(path, mode));
  return ret;
}
int creat64(const char* path, mode_t mode) {
  struct line l = describe("creat64");
  put(&l, path);
  int ret;
  COUNTED(C_CREATE, &l, ret, -1, real_creat64(path, mode));
  return ret;
}

#define MKSTEMP(name, params, args)                   \
  int name params {                                   \
    struct line l = describe(#name);                  \
    put(&l, templ);                                   \
    int ret;                                          \
    COUNTED(C_CREATE, &l, ret, -1, real_##name args); \
    return ret;                                       \
  }
MKSTEMP(mkstemp, (char* templ), (templ))
MKSTEMP(mkstemp64, (char* templ), (templ))
MKSTEMP(mkostemp, (char* templ, int flags), (templ, flags))
MKSTEMP(mkostemp64, (char* templ, int flags), (templ, flags))
MKSTEMP(mkstemps, (char* templ, int suffixlen), (templ, suffixlen))
MKSTEMP(mkstemps64, (char* templ, int suffixlen), (templ, suffixlen))
MKSTEMP(mkostemps, (char* templ, int suffixlen, int flags), (templ, suffixlen, flags))
MKSTEMP(mkostemps64, (char* templ, int suffixlen, int flags), (templ, suffixlen, flags))

/* ---- writing ---- */

#define WRITE_LIKE(name, params, args)                  \
  ssize_t name params {                                 \
    if (!is_counted_write(fd)) return real_##name args; \
    struct line l = describe(#name);                    \
    put_fd(&l, fd);                                     \
    ssize_t ret;                                        \
    COUNTED(C_WRITE, &l, ret, -1, real_##name args);    \
    return ret;                                         \
  }
WRITE_LIKE(write, (int fd, const void* buf, size_t n), (fd, buf, n))
WRITE_LIKE(pwrite, (int fd, const void* buf, size_t n, off_t off), (fd, buf, n, off))
WRITE_LIKE(pwrite64, (int fd, const void* buf, size_t n, off_t off), (fd, buf, n, off))
WRITE_LIKE(writev, (int fd, const struct iovec* iov, int cnt), (fd, iov, cnt))
WRITE_LIKE(pwritev, (int fd, const struct iovec* iov, int cnt, off_t off), (fd, iov, cnt, off))
WRITE_LIKE(pwritev64, (int fd, const struct iovec* iov, int cnt, off_t off), (fd, iov, cnt, off))
WRITE_LIKE(pwritev2, (int fd, const struct iovec* iov, int cnt, off_t off, int fl),
           (fd, iov, cnt, off, fl))
WRITE_LIKE(pwritev64v2, (int fd, const struct iovec* iov, int cnt, off_t off, int fl),
           (fd, iov, cnt, off, fl))

/* ---- syncing and truncating ---- */

#define FD_CALL(cls, name)                      \
  int name(int fd) {                            \
    struct line l = describe(#name);            \
    put_fd(&l, fd);                             \
    int ret;                                    \
    COUNTED(cls, &l, ret, -1, real_##name(fd)); \
    return ret;                                 \
  }
FD_CALL(C_FSYNC, fsync)
FD_CALL(C_FSYNC, fdatasync)

int ftruncate(int fd, off_t len) {
  struct line l = describe("ftruncate");
  put_fd(&l, fd);
  int ret;
  COUNTED(C_TRUNCATE, &l, ret, -1, real_ftruncate(fd, len));
  return ret;
}
int ftruncate64(int fd, off_t len) {
  struct line l = describe("ftruncate64");
  put_fd(&l, fd);
  int ret;
  COUNTED(C_TRUNCATE, &l, ret, -1, real_ftruncate64(fd, len));
  return ret;
}
int truncate(const char* path, off_t len) {
  struct line l = describe("truncate");
  put(&l, path);
  int ret;
  COUNTED(C_TRUNCATE, &l, ret, -1, real_truncate(path, len));
  return ret;
}
int truncate64(const char* path, off_t len) {
  struct line l = describe("truncate64");
  put(&l, path);
  int ret;
  COUNTED(C_TRUNCATE, &l, ret, -1, real_truncate64(path, len));
  return ret;
}

/* ---- names: renames, removals, links ---- */

static struct line two_paths(const char* func, int dfd1, const char* p1, int dfd2, const char* p2) {
  struct line l = describe(func);
  put_at(&l, dfd1, p1);
  put(&l, " -> ");
  put_at(&l, dfd2, p2);
  return l;
}

int rename(const char* from, const char* to) {
  struct line l = two_paths("rename", AT_FDCWD, from, AT_FDCWD, to);
  int ret;
  COUNTED(C_RENAME, &l, ret, -1, real_rename(from, to));
  return ret;
}
int renameat(int fd1, const char* from, int fd2, const char* to) {
  struct line l = two_paths("renameat", fd1, from, fd2, to);
  int ret;
  COUNTED(C_RENAME, &l, ret, -1, real_renameat(fd1, from, fd2, to));
  return ret;
}
int renameat2(int fd1, const char* from, int fd2, const char* to, unsigned flags) {
  struct line l = two_paths("renameat2", fd1, from, fd2, to);
  int ret;
  COUNTED(C_RENAME, &l, ret, -1, real_renameat2(fd1, from, fd2, to, flags));
  return ret;
}
/* A link made from a descriptor's entry in /proc names that descriptor's file too, so that
 * the log tells which file was given a name. */
static void put_proc_source(struct line* l, const char* from) {
  const char* proc = "/proc/self/fd/";
  if (strncmp(from, proc, strlen(proc)) != 0) return;
  put(l, " ");
  put_fd(l, atoi(from + strlen(proc)));
}

int link(const char* from, const char* to) {
  struct line l = two_paths("link", AT_FDCWD, from, AT_FDCWD, to);
  put_proc_source(&l, from);
  int ret;
  COUNTED(C_LINK, &l, ret, -1, real_link(from, to));
  return ret;
}
int linkat(int fd1, const char* from, int fd2, const char* to, int flags) {
  struct line l = two_paths("linkat", fd1, from, fd2, to);
  if ((flags & AT_EMPTY_PATH) && from[0] == 0) {
    put(&l, " ");
    put_fd(&l, fd1); /* AT_EMPTY_PATH: the descriptor is the file */
  } else if (fd1 == AT_FDCWD) {
    put_proc_source(&l, from);
  }
  int ret;
  COUNTED(C_LINK, &l, ret, -1, real_linkat(fd1, from, fd2, to, flags));
  return ret;
}
int unlink(const char* path) {
  struct line l = describe("unlink");
  put(&l, path);
  int ret;
  COUNTED(C_UNLINK, &l, ret, -1, real_unlink(path));
  return ret;
}
int unlinkat(int dirfd, const char* path, int flags) {
  struct line l = describe("unlinkat");
  put_at(&l, dirfd, path);
  int ret;
  COUNTED(C_UNLINK, &l, ret, -1, real_unlinkat(dirfd, path, flags));
  return ret;
}
int remove(const char* path) {
  struct line l = describe("remove");
  put(&l, path);
  int ret;
  COUNTED(C_UNLINK, &l, ret, -1, real_remove(path));
  return ret;
}

/* ---- the same work through syscall(2) ---- */

long syscall(long nr, ...) {
  va_list ap;
  va_start(ap, nr);
  long a[6];
  for (int i = 0; i < 6; ++i) a[i] = va_arg(ap, long);
  va_end(ap);
  int cls = -1;
  struct line l = describe("syscall");
  switch (nr) {
#ifdef SYS_open
    case SYS_open:
      if (creates((int)a[1])) cls = C_CREATE, put(&l, (const char*)a[0]);
      break;
#endif
#ifdef SYS_creat
    case SYS_creat:
      cls = C_CREATE, put(&l, (const char*)a[0]);
      break;
#endif
    case SYS_openat:
      if (creates((int)a[2])) cls = C_CREATE, put_at(&l, (int)a[0], (const char*)a[1]);
      break;
    case SYS_write:
    case SYS_pwrite64:
    case SYS_writev:
    case SYS_pwritev:
      if (is_counted_write((int)a[0])) cls = C_WRITE, put_fd(&l, (int)a[0]);
      break;
    case SYS_fsync:
    case SYS_fdatasync:
      cls = C_FSYNC, put_fd(&l, (int)a[0]);
      break;
    case SYS_ftruncate:
      cls = C_TRUNCATE, put_fd(&l, (int)a[0]);
      break;
#ifdef SYS_rename
    case SYS_rename:
      cls = C_RENAME,
      l = two_paths("syscall", AT_FDCWD, (const char*)a[0], AT_FDCWD, (const char*)a[1]);
      break;
#endif
    case SYS_renameat:
#ifdef SYS_renameat2
    case SYS_renameat2:
#endif
      cls = C_RENAME,
      l = two_paths("syscall", (int)a[0], (const char*)a[1], (int)a[2], (const char*)a[3]);
      break;
#ifdef SYS_unlink
    case SYS_unlink:
      cls = C_UNLINK, put(&l, (const char*)a[0]);
      break;
#endif
    case SYS_unlinkat:
      cls = C_UNLINK, put_at(&l, (int)a[0], (const char*)a[1]);
      break;
#ifdef SYS_link
    case SYS_link:
      cls = C_LINK,
      l = two_paths("syscall", AT_FDCWD, (const char*)a[0], AT_FDCWD, (const char*)a[1]);
      break;
#endif
    case SYS_linkat:
      cls = C_LINK,
      l = two_paths("syscall", (int)a[0], (const char*)a[1], (int)a[2], (const char*)a[3]);
      break;
    default:
      break;
  }
  if (cls < 0) return real_syscall(nr, a[0], a[1], a[2], a[3], a[4], a[5]);
  put(&l, l.buf[l.len - 1] == ' ' ? "nr=" : " nr=");
  put_num(&l, nr);
  long ret;
  COUNTED(cls, &l, ret, -1, real_syscall(nr, a[0], a[1], a[2], a[3], a[4], a[5]));
  return ret;
}

/* ---- lookups that fail for one name ---- */

static int stat_fails(const char* path) {
  if (!stat_fault.err || !path) return 0;
  const char* last = strrchr(path, '/');
  return strcmp(last ? last + 1 : path, stat_fault.name) == 0 ? stat_fault.err : 0;
}

int statx(int dirfd, const char* path, int flags, unsigned mask, struct statx* out) {
  int e = stat_fails(path);
  if (e) {
    errno = e;
    return -1;
  }
  return real_statx(dirfd, path, flags, mask, out);
}

int fstatat(int dirfd, const char* path, struct stat* out, int flags) {
  int e = stat_fails(path);
  if (e) {
    errno = e;
    return -1;
  }
  return real_fstatat(dirfd, path, out, flags);
}

int fstatat64(int dirfd, const char* path, struct stat64* out, int flags) {
  int e = stat_fails(path);
  if (e) {
    errno = e;
    return -1;
  }
  return real_fstatat64(dirfd, path, out, flags);
}

int inotify_add_watch(int fd, const char* path, uint32_t mask) {
  if (watch_limit >= 0 && __atomic_fetch_add(&watches_added, 1, __ATOMIC_SEQ_CST) >= watch_limit) {
    errno = ENOSPC;
    return -1;
  }
  return real_inotify_add_watch(fd, path, mask);
}
