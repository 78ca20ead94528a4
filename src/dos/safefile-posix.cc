#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "dos/posix.h"
#include "dos/safefile.h"

namespace dos {

struct NewFileAccess {
  static std::string& temp_path(NewFile& f) { return f.temp_path_; }
  static std::string& temp_dir(NewFile& f) { return f.temp_dir_; }
  static std::string& final_path(NewFile& f) { return f.final_path_; }
};

namespace {

std::string failed(const std::string& file, int e) {
  return file + ": " + reason(e);
}

std::string parent_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The permission bits a new file gets: those of the file it replaces, else what the umask
// leaves of 0666.
mode_t mode_for(const std::string& final_path) {
  struct stat st;
  if (lstat(final_path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
  mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

bool unnamed_allowed = true;

#if defined(O_TMPFILE)
// Where /proc is mounted, a descriptor's entry there lets an unnamed file be given a name
// without any privilege.
std::string proc_path(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

bool unnamed_files_linkable() {
  return access("/proc/self/fd", X_OK) == 0 || geteuid() == 0;
}
#endif

}  // namespace

void NewFile::discard() {
  file.close();
  if (!temp_path_.empty()) unlink(temp_path_.c_str());
  if (!temp_dir_.empty()) rmdir(temp_dir_.c_str());
  temp_path_.clear();
  temp_dir_.clear();
}

std::vector<std::string> NewFile::leftovers() const {
  std::vector<std::string> out;
  if (!temp_path_.empty()) out.push_back(temp_path_);
  if (!temp_dir_.empty()) out.push_back(temp_dir_);
  return out;
}

void allow_unnamed_files(bool allow) {
  unnamed_allowed = allow;
}

bool new_file(NewFile& f, const std::string& final_path, std::string& err) {
  f.discard();
  NewFileAccess::final_path(f) = final_path;
  std::string dir = parent_of(final_path);
  mode_t mode = mode_for(final_path);
  int fd = -1;
#if defined(O_TMPFILE)
  if (unnamed_allowed && unnamed_files_linkable()) {
    fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      err = failed(final_path, errno);
      return false;
    }
  }
#endif
  if (fd < 0) {  // no unnamed files here: a hidden folder of our own holds a named one
    std::string templ = dir == "/" ? "/.vosket-XXXXXX" : dir + "/.vosket-XXXXXX";
    if (!mkdtemp(templ.data())) {
      err = failed(final_path, errno);
      return false;
    }
    NewFileAccess::temp_dir(f) = templ;
    std::string path = templ + "/" + base_of(final_path);
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      err = failed(final_path, errno);
      f.discard();
      return false;
    }
    NewFileAccess::temp_path(f) = path;
  }
  FileAccess::set(f.file, fd);
  if (fchmod(fd, mode) != 0) {
    err = failed(final_path, errno);
    f.discard();
    return false;
  }
  return true;
}

bool sync_new(NewFile& f, std::string& err) {
  if (fsync(FileAccess::fd(f.file)) == 0) return true;
  err = failed(f.final_path(), errno);
  return false;
}

bool put_in_place(NewFile& f, std::string& err) {
  const std::string& final_path = f.final_path();
  std::string& temp = NewFileAccess::temp_path(f);
  if (!temp.empty()) {
    if (rename(temp.c_str(), final_path.c_str()) != 0) {
      err = failed(final_path, errno);
      return false;
    }
    temp.clear();
    f.discard();  // the empty folder
    return true;
  }
#if defined(O_TMPFILE)
  // An unnamed file cannot take the place of a name: the old file goes first. The caller
  // orders its replacements so that no moment without the file is taken for an index.
  if (!remove_file(final_path, err)) return false;
  int fd = FileAccess::fd(f.file);
  if (linkat(AT_FDCWD, proc_path(fd).c_str(), AT_FDCWD, final_path.c_str(), AT_SYMLINK_FOLLOW) !=
          0 &&
      linkat(fd, "", AT_FDCWD, final_path.c_str(), AT_EMPTY_PATH) != 0) {
    err = failed(final_path, errno);
    return false;
  }
  f.file.close();
  return true;
#else
  err = failed(final_path, EINVAL);
  return false;
#endif
}

bool remove_file(const std::string& path, std::string& err) {
  if (unlink(path.c_str()) == 0 || errno == ENOENT) return true;
  err = failed(path, errno);
  return false;
}

bool make_empty_file(const std::string& path, bool& created, std::string& err) {
  created = false;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd >= 0) {
    close(fd);
    created = true;
    return true;
  }
  if (errno == EEXIST) return true;
  err = failed(path, errno);
  return false;
}

bool is_directory(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool sync_dir(const std::string& dir, std::string& err) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || fsync(fd) != 0) {
    int e = errno;
    if (fd >= 0) close(fd);
    err = failed(dir, e);
    return false;
  }
  close(fd);
  return true;
}

bool dir_writable(const std::string& dir) {
  return access(dir.c_str(), W_OK | X_OK) == 0;
}

bool make_private_dirs(const std::string& dir, std::string& err) {
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos < dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      err = failed(part, errno);
      return false;
    }
  }
  if (!is_directory(dir)) {
    err = failed(dir, ENOTDIR);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// The lock: flock on the folder that holds the index.

struct IndexLockAccess {
  static void set(IndexLock& l, int fd) { l.handle_ = fd; }
};

void IndexLock::release() {
  if (handle_ != -1) close(static_cast<int>(handle_));
  handle_ = -1;
}

namespace {

// Waits for the lock, interrupted once after a second to say so.
int flock_telling(int fd, int op, const std::function<void()>& waiting) {
  start_second_alarm();
  int r;
  bool told = false;
  while ((r = flock(fd, op)) != 0 && errno == EINTR) {
    if (alarm_rang() && !told) {
      told = true;
      if (waiting) waiting();
    }
  }
  stop_alarm();
  return r;
}

}  // namespace

// Takes the lock; waits (telling after a second) only when wait is set.
bool take_index_lock(const std::string& dir, bool exclusive, bool wait, IndexLock& lock,
                     std::string& err, const std::function<void()>& waiting) {
  lock.release();
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    err = failed(dir, errno);
    return false;
  }
  int op = exclusive ? LOCK_EX : LOCK_SH;
  int r = flock(fd, op | LOCK_NB);
  if (r != 0 && errno == EWOULDBLOCK && wait) r = flock_telling(fd, op, waiting);
  if (r != 0) {
    err = failed(dir, errno);
    close(fd);
    return false;
  }
  IndexLockAccess::set(lock, fd);
  return true;
}

}  // namespace dos
