#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>

#include "dos/drive.h"
#include "dos/posix.h"
#include "dos/safefile.h"

namespace dos {

struct NewFileAccess {
  static std::string& temp_path(NewFile& f) { return f.temp_path_; }
  static std::string& temp_dir(NewFile& f) { return f.temp_dir_; }
  static std::string& final_path(NewFile& f) { return f.final_path_; }
  static intptr_t& temp_hold(NewFile& f) { return f.temp_hold_; }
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

// A folder of named new files: ".vosket-" and six letters or digits, private, and sticky,
// which means nothing on a private folder and which nothing else sets on one. Only a
// folder with all of these, of this user's, is the program's own and ever removed.
constexpr mode_t temp_dir_mode = S_ISVTX | 0700;
constexpr std::string_view temp_dir_prefix = ".vosket-";
constexpr size_t temp_dir_name_size = 14;
const char temp_dir_letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

bool temp_dir_name(std::string_view name) {
  if (name.size() != temp_dir_name_size ||
      name.substr(0, temp_dir_prefix.size()) != temp_dir_prefix)
    return false;
  for (char c : name.substr(temp_dir_prefix.size()))
    if (!std::strchr(temp_dir_letters, c) || c == '\0') return false;
  return true;
}

bool temp_dir_marked(const struct stat& st) {
  return S_ISDIR(st.st_mode) && (st.st_mode & 07777) == temp_dir_mode && st.st_uid == geteuid();
}

// Takes the lock that tells a sweep of leftovers that the folder at path is in use, and
// makes sure the folder is still there once it is held (a sweep may have taken it for a
// leftover before): the lock's descriptor, or -1 with errno set.
int hold_temp_dir(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) errno = EEXIST;  // swept already
    return -1;
  }
  int r = flock(fd, LOCK_EX | LOCK_NB), e = errno;
  struct stat held, there;
  if (r != 0 || fstat(fd, &held) != 0 || lstat(path.c_str(), &there) != 0 ||
      held.st_ino != there.st_ino || held.st_dev != there.st_dev) {
    close(fd);
    // A sweep has it, or took it meanwhile: another name is tried.
    errno = r != 0 && e != EWOULDBLOCK ? e : EEXIST;
    return -1;
  }
  return fd;
}

// Makes a new marked folder in dir, held as in use: its path in out and the lock's
// descriptor in hold, or false with errno set.
bool make_temp_dir(const std::string& dir, std::string& out, int& hold) {
  std::random_device rd;
  for (int tries = 0; tries < 100; ++tries) {
    std::string name(temp_dir_prefix);
    uint32_t r = rd();
    for (size_t i = temp_dir_prefix.size(); i < temp_dir_name_size; ++i, r /= 62)
      name += temp_dir_letters[r % 62];
    out = dir == "/" ? "/" + name : dir + "/" + name;
    if (mkdir(out.c_str(), temp_dir_mode) == 0) {
      struct stat st;
      // The umask may take bits of the mode; the mark must be whole.
      if (lstat(out.c_str(), &st) != 0 ||
          ((st.st_mode & 07777) != temp_dir_mode && chmod(out.c_str(), temp_dir_mode) != 0)) {
        int e = errno;
        rmdir(out.c_str());
        errno = e;
        return false;
      }
      if ((hold = hold_temp_dir(out)) >= 0) return true;
      if (errno != EEXIST) {
        int e = errno;
        rmdir(out.c_str());
        errno = e;
        return false;
      }
      continue;
    }
    if (errno != EEXIST) return false;
  }
  errno = EEXIST;
  return false;
}

#if defined(VOSKET_HAVE_O_TMPFILE)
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
  if (temp_hold_ >= 0) close(static_cast<int>(temp_hold_));  // only once the folder is gone
  temp_hold_ = -1;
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

bool new_file(NewFile& f, const std::string& final_path, std::string& err, bool private_to_user) {
  f.discard();
  NewFileAccess::final_path(f) = final_path;
  std::string dir = parent_of(final_path);
  mode_t mode = private_to_user ? 0600 : mode_for(final_path);
  int fd = -1;
#if defined(VOSKET_HAVE_O_TMPFILE)
  if (unnamed_allowed && unnamed_files_linkable()) {
    fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      err = failed(final_path, errno);
      return false;
    }
  }
#endif
  if (fd < 0) {  // no unnamed files here: a hidden folder of our own holds a named one
    std::string templ;
    int hold = -1;
    if (!make_temp_dir(dir, templ, hold)) {
      err = failed(final_path, errno);
      return false;
    }
    NewFileAccess::temp_dir(f) = templ;
    NewFileAccess::temp_hold(f) = hold;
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
#if defined(VOSKET_HAVE_O_TMPFILE)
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

void remove_leftovers(const std::string& dir, std::vector<std::string>& notes) {
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  std::vector<std::string> found;
  if (DIR* d = fdopendir(dfd)) {
    while (const dirent* e = readdir(d))
      if (temp_dir_name(e->d_name)) found.push_back(e->d_name);
    for (const std::string& name : found) {
      std::string path = dir == "/" ? "/" + name : dir + "/" + name;
      int held = openat(dirfd(d), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      struct stat st;
      // A folder whose maker runs holds its lock: it is passed over. The sweep holds it in
      // turn until the folder is gone, so that no maker takes it for its own meanwhile.
      if (held < 0 || fstat(held, &st) != 0 || !temp_dir_marked(st) ||
          flock(held, LOCK_EX | LOCK_NB) != 0) {
        if (held >= 0) close(held);
        continue;
      }
      int fd = dup(held);
      // What a rebuild puts there is files; anything else is left with its folder.
      std::vector<std::string> files;
      bool odd = false;
      if (DIR* in = fd < 0 ? nullptr : fdopendir(fd)) {
        while (const dirent* e = readdir(in)) {
          std::string_view n(e->d_name);
          if (n == "." || n == "..") continue;
          struct stat fst;
          if (fstatat(dirfd(in), e->d_name, &fst, AT_SYMLINK_NOFOLLOW) != 0 ||
              !S_ISREG(fst.st_mode))
            odd = true;
          files.push_back(e->d_name);
        }
        for (size_t i = 0; !odd && i < files.size(); ++i)
          if (unlinkat(dirfd(in), files[i].c_str(), 0) != 0 && errno != ENOENT) odd = true;
        closedir(in);
      } else {
        if (fd >= 0) close(fd);
        odd = true;
      }
      if (odd) {
        notes.push_back(path + ", a folder an earlier rebuild made, holds more than its new " +
                        "files; it was left as it is.");
      } else if (unlinkat(dirfd(d), name.c_str(), AT_REMOVEDIR) != 0) {
        notes.push_back("Cannot remove " + path +
                        ", a folder an earlier rebuild made: " + reason(errno) + ".");
      }
      close(held);
    }
    closedir(d);
  } else {
    close(dfd);
  }
}

std::string owner_of(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return "";
  struct passwd pw, *found = nullptr;
  char buf[4096];
  if (getpwuid_r(st.st_uid, &pw, buf, sizeof buf, &found) == 0 && found) return pw.pw_name;
  return std::to_string(st.st_uid);
}

bool replaceable(const std::string& path, std::string& owner) {
  struct stat st, dir;
  if (lstat(path.c_str(), &st) != 0 || lstat(parent_of(path).c_str(), &dir) != 0) return true;
  // In a sticky folder only a file's owner, the folder's owner and root remove a file.
  uid_t me = geteuid();
  if (!(dir.st_mode & S_ISVTX) || st.st_uid == me || dir.st_uid == me || me == 0) return true;
  owner = owner_of(path);
  return false;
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

// The sign is a shared flock on the program's folder beside the index: it goes with the
// watcher, however that ends, and a search sees it by failing to take the folder whole.
static int open_program_folder(const std::string& dir) {
  return open(join_path(dir, ".vosket").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool take_watch_mark(const std::string& dir, IndexLock& mark) {
  mark.release();
  int fd = open_program_folder(dir);
  if (fd < 0) return false;
  if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
    close(fd);
    return false;
  }
  IndexLockAccess::set(mark, fd);
  return true;
}

bool watch_marked(const std::string& dir) {
  int fd = open_program_folder(dir);
  if (fd < 0) return false;
  bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);  // and with it the lock, when it was taken
  return held;
}

}  // namespace dos
