// Directory search on a POSIX host. Attributes come from the entry type and, for
// directories, from statx or lstat; links are never followed. A name beginning with a dot
// is hidden, a directory with no write bit read-only, a mount point (bind mounts included)
// or another drive's root system, and so is anything that is neither file, directory nor
// link. There is no archive bit and no volume label.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(VOSKET_HAVE_SYS_SYSMACROS_H)
#include <sys/sysmacros.h>
#endif
#if defined(VOSKET_HAVE_GETDENTS64) || defined(VOSKET_HAVE_OPENAT2)
#include <sys/syscall.h>
#endif
#if defined(__linux__)
#include <sys/vfs.h>
#endif

#include <cstdint>

#if defined(VOSKET_HAVE_GETDENTS64)
// The record getdents64 fills in; the C library declares it for its own use only.
struct linux_dirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[1];  // runs on to its terminating NUL
};
#endif

#include <algorithm>
#include <bit>
#include <climits>
#include <cstddef>
#include <cstring>
#include <ctime>

#include "dos/find.h"
#include "dos/posix.h"
#include "dos/text.h"

namespace dos {

struct DirAccess {
  static int fd(const Dir& d) { return static_cast<int>(d.handle_); }
  static void set(Dir& d, int fd) {
    d.close();
    d.handle_ = fd;
  }
};

void Dir::close() {
  if (handle_ != -1) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

Fault open_root_dir(const std::string& host_path, Dir& out, FileId& id, std::string& err) {
  int fd = open(host_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    int e = errno;
    if (fd >= 0) close(fd);
    err = reason(e);
    return fault_of(e);
  }
  id = FileIdAccess::of(st);
  DirAccess::set(out, fd);
  return Fault::none;
}

Fault open_subdir(const Dir& parent, std::string_view name, Dir& out, std::string& err) {
  std::string n(name);
  int pfd = DirAccess::fd(parent);
  int fd = openat(pfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    struct stat st;
    // A link there gives ENOTDIR or ELOOP, as the flags meet it.
    if ((e == ENOTDIR || e == ELOOP) && fstatat(pfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode)) {
      err = "it is a symbolic link";
      return Fault::link;
    }
    err = reason(e);
    return fault_of(e);
  }
  DirAccess::set(out, fd);
  return Fault::none;
}

Fault open_subdir_to_look_in(const Dir& parent, std::string_view name, Dir& out, std::string& err) {
#if defined(O_PATH)
  std::string n(name);
  int fd = openat(DirAccess::fd(parent), n.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    err = reason(errno);
    return fault_of(errno);
  }
  DirAccess::set(out, fd);
  return Fault::none;
#else
  return open_subdir(parent, name, out, err);
#endif
}

#if defined(VOSKET_HAVE_OPENAT2)
// openat2 with RESOLVE_NO_SYMLINKS walks a whole relative path in one call and refuses a
// link anywhere on it; the structure and flags are declared here for C libraries that
// do not yet.
struct vosket_open_how {
  uint64_t flags, mode, resolve;
};
constexpr uint64_t resolve_no_symlinks = 0x04, resolve_beneath = 0x08;
#endif

Fault open_below(const Dir& from, const std::vector<std::string_view>& names, Dir& out,
                 std::string& err) {
  if (names.empty()) {
    int fd = fcntl(DirAccess::fd(from), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      err = reason(errno);
      return fault_of(errno);
    }
    DirAccess::set(out, fd);
    return Fault::none;
  }
#if defined(VOSKET_HAVE_OPENAT2)
  std::string rel;
  for (std::string_view n : names) {
    if (!rel.empty()) rel += '/';
    rel.append(n);
  }
  if (rel.size() < 4096) {
    vosket_open_how how{O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0,
                        resolve_no_symlinks | resolve_beneath};
    long fd = syscall(SYS_openat2, DirAccess::fd(from), rel.c_str(), &how, sizeof how);
    if (fd >= 0) {
      DirAccess::set(out, static_cast<int>(fd));
      return Fault::none;
    }
    if (errno != ENOSYS && errno != E2BIG && errno != EINVAL && errno != EPERM) {
      err = reason(errno);
      return fault_of(errno);
    }
  }
#endif
  // Name by name: as many calls as names, each refusing a link.
  Dir cur;
  const Dir* at = &from;
  for (std::string_view n : names) {
    Dir next;
    Fault f = open_subdir(*at, n, next, err);
    if (f != Fault::none) return f;
    cur = std::move(next);
    at = &cur;
  }
  out = std::move(cur);
  return Fault::none;
}

namespace {

// Adds an entry of the directory open at dirfd; false with errno set when its type, which
// the listing did not tell, cannot be looked up.
bool add_entry(Listing& out, const char* cname, size_t len, unsigned char type, int dirfd) {
  std::string_view name(cname, len);
  if (name == "." || name == "..") return true;
  uint8_t a = 0;
  if (type == DT_UNKNOWN) {  // some file systems do not tell: ask
    struct stat st;
    if (fstatat(dirfd, cname, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      type = S_ISDIR(st.st_mode)   ? DT_DIR
             : S_ISREG(st.st_mode) ? DT_REG
             : S_ISLNK(st.st_mode) ? DT_LNK
                                   : DT_FIFO;
    } else if (errno == ENOENT) {
      return true;  // gone since the listing
    } else if (fault_of(errno) == Fault::forbidden) {
      type = DT_REG;  // in a directory that may be listed but not searched: the name is kept
    } else {
      return false;
    }
  }
  if (type == DT_DIR) {
    a = FA_DIREC;
  } else if (type != DT_REG && type != DT_LNK) {
    a = FA_SYSTEM;
  }
  if (name[0] == '.') a |= FA_HIDDEN;
  out.add(name, a);
  return true;
}

#if defined(VOSKET_HAVE_GETDENTS64)
// The length of a record's name, told by the record's: a record ends at the first multiple
// of eight bytes after its name's NUL, which therefore is among its last eight bytes.
size_t name_length(const linux_dirent64& e) {
  const size_t room = e.d_reclen - offsetof(linux_dirent64, d_name);
  if (std::endian::native != std::endian::little || room < 8) return strnlen(e.d_name, room);
  uint64_t x;
  std::memcpy(&x, e.d_name + room - 8, 8);
  const uint64_t zeros = bytes_below(x, 1);        // exact up to the first zero byte
  if (zeros == 0) return strnlen(e.d_name, room);  // no record the kernel makes
  return room - 8 + static_cast<size_t>(std::countr_zero(zeros) / 8);
}
#endif

// The failure of an entry that add_entry could not look up.
Fault entry_fault(const char* name, std::string& err) {
  int e = errno;
  err = std::string("cannot look up ") + name + ": " + reason(e);
  return fault_of(e) == Fault::gone ? Fault::other : fault_of(e);
}

}  // namespace

Fault list_directory(const Dir& d, const FileId&, Listing& out, std::string& err) {
  out.clear();
  int dirfd = DirAccess::fd(d);
#if defined(VOSKET_HAVE_GETDENTS64)
  // getdents64 straight into a buffer of our own: no second descriptor and no allocation
  // per directory, which matter when many threads read directories at once.
  alignas(8) static thread_local char buf[1 << 15];
  for (;;) {
    long n = syscall(SYS_getdents64, dirfd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      int e = errno;
      if (e == EINTR) continue;
      err = reason(e);
      // A directory removed while it is read ends with ENOENT: it is simply gone.
      return fault_of(e);
    }
    for (long off = 0; off < n;) {
      auto* e = reinterpret_cast<const struct linux_dirent64*>(buf + off);
      if (!add_entry(out, e->d_name, name_length(*e), e->d_type, dirfd))
        return entry_fault(e->d_name, err);
      off += e->d_reclen;
    }
  }
#else
  int fd = dup(dirfd);
  DIR* dir = fd < 0 ? nullptr : fdopendir(fd);
  if (!dir) {
    int e = errno;
    if (fd >= 0) close(fd);
    err = reason(e);
    return fault_of(e);
  }
  rewinddir(dir);
  errno = 0;
  while (const dirent* e = readdir(dir)) {
    if (!add_entry(out, e->d_name, std::strlen(e->d_name), e->d_type, dirfd)) {
      Fault f = entry_fault(e->d_name, err);
      closedir(dir);
      return f;
    }
    errno = 0;  // a lookup of a vanished entry is no error of the listing
  }
  int e = errno;
  closedir(dir);
  if (e != 0) {
    err = reason(e);
    return fault_of(e);
  }
#endif
  out.sort();
  return Fault::none;
}

namespace {

int64_t nanoseconds(int64_t sec, int64_t nsec) {
  return sec * 1000000000 + nsec;
}

// The attribute and stamp of the directory at path, relative to the descriptor dirfd.
Fault attrib_at(int dirfd, const char* path, std::string_view name, const FileId& drive,
                const std::vector<FileId>& roots, uint8_t& attrib, std::string& err,
                DirStamp* stamp) {
  mode_t mode = 0;
  FileId id;
  bool mount_root = false;
  DirStamp got;
  int e = ENOSYS;
#if defined(VOSKET_HAVE_STATX_MOUNT_ROOT)
  struct statx sx;
  // One call tells the type, the write bits, the device, whether a mount begins here (a
  // bind mount of the same file system has the same device) and the stamp.
  if (statx(dirfd, path, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
            STATX_TYPE | STATX_MODE | STATX_INO | STATX_CTIME | STATX_MTIME, &sx) == 0) {
    e = 0;
    mode = sx.stx_mode;
    id = FileIdAccess::of(makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino);
    mount_root = (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
                 (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
    got = {sx.stx_ino, nanoseconds(sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec),
           nanoseconds(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec)};
  } else {
    e = errno;
  }
#endif
  if (e == ENOSYS) {
    struct stat st {};
    e = fstatat(dirfd, path, &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
    mode = st.st_mode;
    id = FileIdAccess::of(st);
    got = {static_cast<uint64_t>(st.st_ino), nanoseconds(st.st_ctim.tv_sec, st.st_ctim.tv_nsec),
           nanoseconds(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)};
  }
  if (e != 0) {
    err = reason(e);
    return fault_of(e) == Fault::link ? Fault::gone : fault_of(e);
  }
  if (!S_ISDIR(mode)) {
    err = reason(ENOTDIR);
    return Fault::gone;
  }
  attrib = FA_DIREC;
  if (mount_root || !id.same_volume(drive) ||
      std::find(roots.begin(), roots.end(), id) != roots.end())
    attrib |= FA_SYSTEM;
  if ((mode & 0222) == 0) attrib |= FA_RDONLY;
  if (name[0] == '.') attrib |= FA_HIDDEN;
  if (stamp) *stamp = got;
  return Fault::none;
}

}  // namespace

Fault subdir_attrib(const Dir& parent, std::string_view name, const FileId& drive,
                    const std::vector<FileId>& roots, uint8_t& attrib, std::string& err,
                    DirStamp* stamp) {
  char n[NAME_MAX + 1];  // no longer name is looked up on this host
  if (name.size() > NAME_MAX) {
    err = reason(ENAMETOOLONG);
    return fault_of(ENAMETOOLONG);
  }
  std::memcpy(n, name.data(), name.size());
  n[name.size()] = '\0';
  return attrib_at(DirAccess::fd(parent), n, name, drive, roots, attrib, err, stamp);
}

Fault subdir_attrib_below(const Dir& from, const std::vector<std::string_view>& names,
                          std::string_view name, const FileId& drive,
                          const std::vector<FileId>& roots, uint8_t& attrib, std::string& err,
                          DirStamp& stamp) {
  // The path is put together on the stack: no allocation a look-up, and no thread-local
  // string, whose destructor the C library may fail to register when memory is short, and
  // then ends the process.
  char rel[PATH_MAX];
  size_t len = 0;
  auto add = [&](std::string_view part, char end) {
    if (len + part.size() + 1 > sizeof rel) return false;
    std::memcpy(rel + len, part.data(), part.size());
    len += part.size();
    rel[len++] = end;
    return true;
  };
  bool fits = true;
  for (std::string_view n : names) fits = fits && add(n, '/');
  if (fits && add(name, '\0'))
    return attrib_at(DirAccess::fd(from), rel, name, drive, roots, attrib, err, &stamp);
  Dir parent;
  Fault f = open_below(from, names, parent, err);
  return f != Fault::none ? f : subdir_attrib(parent, name, drive, roots, attrib, err, &stamp);
}

bool stamps_trusted(const Dir& root) {
#if defined(__linux__)
  // Local file systems that stamp in nanoseconds and move a directory's times with every
  // change to it; network file systems (whose times come from a server, maybe coarse or
  // cached), FAT (two seconds, and no change time) and the rest are read in full.
  struct statfs fs;
  if (fstatfs(DirAccess::fd(root), &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0x858458F6:  // ramfs
    case 0xF2F52010:  // f2fs
    case 0x2FC12FC1:  // zfs
    case 0xCA451A4E:  // bcachefs
    case 0x794C7630:  // overlay
      return true;
    default:
      return false;
  }
#else
  (void)root;
  return false;
#endif
}

int64_t stamp_granularity(const Dir& root) {
  struct stat st;
  if (fstat(DirAccess::fd(root), &st) != 0) return 2'000'000'000;  // the coarsest there is
  return std::min(step_of(nanoseconds(st.st_ctim.tv_sec, st.st_ctim.tv_nsec)),
                  step_of(nanoseconds(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)));
}

int64_t stamp_clock() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return nanoseconds(ts.tv_sec, ts.tv_nsec);
}

uint64_t reader_rights() {
  // FNV-1a over the effective user, group and the supplementary groups.
  uint64_t h = 0xcbf29ce484222325u;
  auto mix = [&](uint64_t v) {
    for (int i = 0; i < 8; ++i) h = (h ^ ((v >> (8 * i)) & 0xFF)) * 0x100000001b3u;
  };
  mix(geteuid());
  mix(getegid());
  gid_t groups[256];
  int n = getgroups(256, groups);
  mix(static_cast<uint64_t>(n));
  for (int i = 0; i < n; ++i) mix(groups[i]);
  return h;
}

}  // namespace dos
