// Drives on a POSIX host.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#ifndef VOSKET_DATADIR
#define VOSKET_DATADIR "/usr/local/share"
#endif
// Where the shared files lie from the folder of the installed program.
#ifndef VOSKET_BIN_TO_DATA
#define VOSKET_BIN_TO_DATA "../share"
#endif
// The same for the documentation.
#ifndef VOSKET_DOCDIR
#define VOSKET_DOCDIR "/usr/local/share/doc/vosket"
#endif
#ifndef VOSKET_BIN_TO_DOC
#define VOSKET_BIN_TO_DOC "../share/doc/vosket"
#endif

#include "dos/drive.h"
#include "dos/posix.h"
#include "dos/process.h"

namespace dos {

bool is_absolute(const std::string& path) {
  return !path.empty() && path[0] == '/';
}

bool resolve_dir(const std::string& path, std::string& resolved, bool& is_dir, FileId& id,
                 std::string& err) {
  char* r = realpath(path.c_str(), nullptr);
  if (!r) {
    err = reason(errno);
    return false;
  }
  resolved = r;
  std::free(r);
  struct stat st;
  if (stat(resolved.c_str(), &st) != 0) {
    err = reason(errno);
    return false;
  }
  is_dir = S_ISDIR(st.st_mode);
  id = FileIdAccess::of(st);
  return true;
}

std::string home_directory() {
  std::string home = env("HOME");
  if (!home.empty()) return home;
  if (const passwd* pw = getpwuid(getuid())) return pw->pw_dir ? pw->pw_dir : "";
  return "";
}

std::string current_directory() {
  char* cwd = getcwd(nullptr, 0);  // as long as it is
  if (!cwd) return "";
  std::string here = cwd;
  std::free(cwd);
  return here;
}

bool same_names(std::string_view a, std::string_view b) {
  return a == b;
}

bool name_fits_host(const std::string& name) {
  return name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

std::string join_path(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

std::string cache_directory() {
  std::string base = env("XDG_CACHE_HOME");
  if (base.empty() || base[0] != '/') {  // a relative one is to be ignored
    std::string home = home_directory();
    if (home.empty()) return "";
    base = join_path(home, ".cache");
  }
  return join_path(base, "vosket");
}

bool default_drive_table(std::string& text, std::string& err) {
  std::string home = home_directory();
  if (home.empty()) {
    err = "No home directory is known; set HOME or VOSKET_DRIVES (for example C=/home/ann).";
    return false;
  }
  text = "C=" + home;
  return true;
}

// A file of the install that is running: in the folder at from_bin beside its program
// (bin/../share/vosket), or, for a program that is not installed there, in meant, where the
// build meant it to be.
static std::string installed_file(const std::string& meant, const std::string& from_bin,
                                  const std::string& name) {
  std::string file = meant + "/" + name;
  // Where /proc/self/exe is not, realpath fails and the build's folder stands.
  char* exe = realpath("/proc/self/exe", nullptr);
  if (exe) {
    std::string bin = exe;
    std::free(exe);
    bin.erase(bin.rfind('/'));
    std::string beside = bin + "/" + from_bin + "/" + name;
    char* found = realpath(beside.c_str(), nullptr);
    if (found) {
      file = found;
      std::free(found);
    }
  }
  return file;
}

// The shell file of the install that is running, quoted for the shell where it needs it.
static std::string shell_file(const char* name) {
  std::string file = installed_file(VOSKET_DATADIR "/vosket", VOSKET_BIN_TO_DATA "/vosket", name);
  // A path the shell would cut or expand is quoted.
  if (file.find_first_not_of(
          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+") ==
      std::string::npos)
    return file;
  std::string quoted = "'";
  for (char c : file) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string follow_hint() {
  std::string shell = env("SHELL");
  bool fish = shell.size() >= 4 && shell.compare(shell.size() - 4, 4, "fish") == 0;
  std::string file = shell_file(fish ? "vosket.fish" : "vosket.sh");
  return "The shell stays where it was: the vosket shell function is not loaded. Add this line "
         "to " +
         std::string(fish ? "~/.config/fish/config.fish" : "~/.bashrc or ~/.zshrc") + ": " +
         (fish ? "source " : ". ") + file;
}

std::string manuals() {
  return "Manuals: man vosket, and " +
         installed_file(VOSKET_DOCDIR, VOSKET_BIN_TO_DOC, "VOSKET.DOC");
}

std::string shell_cannot_follow() {
  return "";  // the shell function runs in the shell itself
}

std::string cd_file_text(const std::string& host) {
  return host;
}

bool shell_can_enter(const std::string&, std::string&) {
  return true;
}

// What a failed step into name of dirfd means: a link, a name that is gone or no longer a
// directory, or no permission.
static Entered step_fault(int dirfd, const std::string& name, int e, std::string& err) {
  struct stat st;
  if ((e == ELOOP || e == ENOTDIR) && fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode)) {
    err = name + " is now a symbolic link";
    return Entered::link;
  }
  err = reason(e);
  return e == ELOOP ? Entered::failed : entered_of(fault_of(e));
}

Entered chdir_dos(const std::string& dospath, std::string& host, std::string& err) {
  const Drive* d = nullptr;
  std::vector<std::string> names;
  if (!dos_names(dospath, d, names, err)) return Entered::failed;
  host = d->root;
  int fd = open(d->root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    err = reason(errno);
    return fault_of(errno) == Fault::gone ? Entered::gone : Entered::failed;
  }
  for (const std::string& n : names) {
    int next = openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
#if defined(O_PATH)
    if (next < 0 && errno == EACCES) {
      // Search permission alone (no read) still lets a directory be passed through.
      next = openat(fd, n.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
#endif
    if (next < 0) {
      Entered why = step_fault(fd, n, errno, err);
      close(fd);
      return why;
    }
    close(fd);
    fd = next;
    host = join_path(host, n);
  }
  int r = fchdir(fd);
  int e = errno;
  close(fd);
  if (r != 0) {
    err = reason(e);
    return fault_of(e) == Fault::forbidden ? Entered::forbidden : Entered::failed;
  }
  return Entered::yes;
}

}  // namespace dos
