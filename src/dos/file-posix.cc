#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dos/file.h"
#include "dos/posix.h"

namespace dos {

void File::close() {
  if (handle_ != -1) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

// Opens path without following a link or blocking on a FIFO, and keeps it only when it is
// a regular file; the descriptor is then switched back to blocking.
static Fault open_regular(File& f, const std::string& path, int flags, std::string& err) {
  f.close();
  // Looked at first, so that no device or FIFO is ever opened; the checks after the open
  // hold should it be swapped meanwhile.
  struct stat pre;
  if (lstat(path.c_str(), &pre) == 0 && !S_ISREG(pre.st_mode)) {
    err = S_ISLNK(pre.st_mode)   ? "it is a symbolic link"
          : S_ISDIR(pre.st_mode) ? "it is a directory"
                                 : "it is not a regular file";
    return S_ISLNK(pre.st_mode) ? Fault::link : Fault::not_regular;
  }
  int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    int e = errno;
    // A link as the last name gives ELOOP, a directory opened for writing EISDIR, a FIFO
    // with no reader ENXIO.
    if (e == ELOOP)
      err = "it is a symbolic link";
    else if (e == EISDIR)
      err = "it is a directory";
    else if (e == ENXIO)
      err = "it is not a regular file";
    else
      err = reason(e);
    return e == EISDIR || e == ENXIO ? Fault::not_regular : fault_of(e);
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    err = reason(errno);
    ::close(fd);
    return Fault::other;
  }
  if (!S_ISREG(st.st_mode)) {
    err = S_ISDIR(st.st_mode) ? "it is a directory" : "it is not a regular file";
    ::close(fd);
    return Fault::not_regular;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  FileAccess::set(f, fd);
  return Fault::none;
}

Fault File::open_read(const std::string& path, std::string& err) {
  return open_regular(*this, path, O_RDONLY, err);
}

Fault File::open_write(const std::string& path, bool create, std::string& err) {
  return open_regular(*this, path, O_WRONLY | (create ? O_CREAT : 0), err);
}

long File::read(char* buf, size_t n, std::string& err) {
  for (;;) {
    ssize_t got = ::read(static_cast<int>(handle_), buf, n);
    if (got >= 0) return static_cast<long>(got);
    if (errno == EINTR) continue;
    err = reason(errno);
    return -1;
  }
}

bool File::write_all(const char* data, size_t n, std::string& err) {
  size_t done = 0;
  while (done < n) {
    ssize_t w = ::write(static_cast<int>(handle_), data + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      err = reason(w < 0 ? errno : ENOSPC);
      return false;
    }
    done += static_cast<size_t>(w);
  }
  return true;
}

void File::start_writeback() {
#if defined(VOSKET_HAVE_SYNC_FILE_RANGE)
  // Only starts the writing: a failure shows at the sync, which every caller makes.
  sync_file_range(static_cast<int>(handle_), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
}

bool File::replace(const char* data, size_t n, std::string& err) {
  // Emptied only now, and only as a regular file: O_TRUNC at the open would have emptied
  // it on a run that never got this far.
  if (ftruncate(static_cast<int>(handle_), 0) != 0 ||
      lseek(static_cast<int>(handle_), 0, SEEK_SET) != 0) {
    err = reason(errno);
    return false;
  }
  return write_all(data, n, err);  // past a file-size limit: EFBIG (signals_init)
}

bool File::modified(int64_t& seconds) const {
  struct stat st;
  if (fstat(static_cast<int>(handle_), &st) != 0) return false;
  seconds = static_cast<int64_t>(st.st_mtime);
  return true;
}

long File::read_at(char* buf, size_t n, int64_t offset, std::string& err) const {
  for (;;) {
    ssize_t got = ::pread(static_cast<int>(handle_), buf, n, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<long>(got);
    if (errno == EINTR) continue;
    err = reason(errno);
    return -1;
  }
}

bool File::size(int64_t& bytes) const {
  struct stat st;
  if (fstat(static_cast<int>(handle_), &st) != 0) return false;
  bytes = static_cast<int64_t>(st.st_size);
  return true;
}

bool File::rewind(std::string& err) {
  if (lseek(static_cast<int>(handle_), 0, SEEK_SET) == 0) return true;
  err = reason(errno);
  return false;
}

}  // namespace dos
