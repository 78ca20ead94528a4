// Directory search on a POSIX host. Attributes come from the entry type and lstat; links
// are never followed. A name beginning with a dot is hidden, a directory with no write bit
// read-only, a mount point (or another drive's root) and anything that is neither file,
// directory nor link is system. There is no archive bit and no volume label.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>

// The record getdents64 fills in; the C library declares it for its own use only.
struct linux_dirent64 {
  ino64_t d_ino;
  off64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[1];  // runs on to its terminating NUL
};
#endif

#include <algorithm>

#include "dos/drive.h"
#include "dos/find.h"

namespace dos {
namespace {

uint8_t attrib_of_stat(const struct stat& st, unsigned long parent_dev) {
  uint8_t a = 0;
  if (S_ISDIR(st.st_mode)) {
    a |= FA_DIREC;
    if (static_cast<unsigned long>(st.st_dev) != parent_dev ||
        is_drive_root(static_cast<unsigned long>(st.st_dev), static_cast<unsigned long>(st.st_ino)))
      a |= FA_SYSTEM;
  } else if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    a |= FA_SYSTEM;
  }
  if ((st.st_mode & 0222) == 0) a |= FA_RDONLY;
  return a;
}

}  // namespace

namespace {

// Adds one entry read from the directory; false to skip it.
void add_entry(int dirfd, unsigned long dev, bool is_root, bool full, const char* cname,
               unsigned char type, Listing& out) {
  std::string_view name(cname);
  bool dots = name == "." || name == "..";
  if (dots && is_root) return;
  uint8_t a = 0;
  if (dots) {
    a = FA_DIREC;  // as DOS reports them
  } else {
    bool need_stat = full || type == DT_UNKNOWN;
    if (type == DT_DIR && !full) {
      a = FA_DIREC;
    } else if (need_stat) {
      struct stat st;
      if (fstatat(dirfd, cname, &st, AT_SYMLINK_NOFOLLOW) != 0) return;  // vanished
      a = attrib_of_stat(st, dev);
    } else if (type != DT_REG && type != DT_LNK) {
      a = FA_SYSTEM;
    }
    if (name[0] == '.') a |= FA_HIDDEN;
  }
  uint64_t head = 0;
  for (size_t i = 0; i < 8; ++i)
    head = head << 8 | (i < name.size() ? static_cast<unsigned char>(name[i]) : 0u);
  out.items.push_back(
      {head, static_cast<uint32_t>(out.names.size()), static_cast<uint32_t>(name.size()), a});
  out.names.append(name);
}

}  // namespace

void list_directory(int dirfd, unsigned long dev, bool is_root, bool full, Listing& out) {
  out.clear();
#if defined(__linux__)
  // getdents64 straight into a buffer of our own: no second descriptor and no allocation
  // per directory, which matter when many threads read directories at once.
  alignas(8) static thread_local char buf[1 << 15];
  for (;;) {
    long n = syscall(SYS_getdents64, dirfd, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      auto* e = reinterpret_cast<const struct linux_dirent64*>(buf + off);
      add_entry(dirfd, dev, is_root, full, e->d_name, e->d_type, out);
      off += e->d_reclen;
    }
  }
#else
  int fd = dup(dirfd);
  if (fd < 0) return;
  DIR* dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    return;
  }
  rewinddir(dir);
  while (const dirent* e = readdir(dir))
    add_entry(dirfd, dev, is_root, full, e->d_name, e->d_type, out);
  closedir(dir);
#endif
  std::sort(out.items.begin(), out.items.end(),
            [&](const Listing::Item& x, const Listing::Item& y) {
              if (x.head != y.head)
                return x.head < y.head;  // no name holds a NUL: padding sorts first
              return out.name(x) < out.name(y);
            });
}

int subdir_attrib(int dirfd, const char* name, unsigned long dev) {
  struct stat st;
  if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return -1;
  uint8_t a = attrib_of_stat(st, dev);
  if (name[0] == '.') a |= FA_HIDDEN;
  return a;
}

int findfirst(const std::string& pattern, ffblk* blk, int attrib) {
  blk->ff_reserved.clear();
  blk->ff_next = 0;
  blk->ff_mask = static_cast<uint8_t>(attrib);
  std::string dospath = pattern;
  if (dospath.size() >= 4 && dospath.compare(dospath.size() - 4, 4, "\\*.*") == 0)
    dospath.resize(dospath.size() - 4);
  std::string host, err;
  if (!host_path(dospath, host, err)) return -1;
  int fd = open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  bool is_root = dospath.size() <= 3;
  struct stat self;
  if (fstat(fd, &self) == 0)
    list_directory(fd, static_cast<unsigned long>(self.st_dev), is_root, true, blk->ff_reserved);
  close(fd);
  return findnext(blk);
}

int findnext(ffblk* blk) {
  const Listing& l = blk->ff_reserved;
  while (blk->ff_next < l.items.size()) {
    const Listing::Item& it = l.items[blk->ff_next++];
    if (!attrib_matches(blk->ff_mask, it.attrib)) continue;
    blk->ff_attrib = it.attrib;
    blk->ff_name = l.name(it);
    return 0;
  }
  return -1;
}

}  // namespace dos
