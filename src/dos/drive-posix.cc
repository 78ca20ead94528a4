// Drives on a POSIX host: a table of host directories read from VOSKET_DRIVES.
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "dos/drive.h"
#include "dos/text.h"

namespace dos {
namespace {

std::vector<Drive> table;

bool add_drive(std::string_view entry, std::vector<Drive>& out, std::string& err) {
  auto bad = [&](const std::string& why) {
    err = "* Bad drive table entry \"" + std::string(entry) + "\" in VOSKET_DRIVES: " + why +
          ". Entries are L=PATH separated by ';', L a letter A to Z and PATH an absolute path.";
    return false;
  };
  if (entry.size() < 3 || entry[1] != '=') return bad("not of the form L=PATH");
  char letter = upcase(entry[0]);
  if (letter < 'A' || letter > 'Z') return bad("the drive letter is not a letter A to Z");
  std::string path(entry.substr(2));
  if (path[0] != '/') return bad("the path is not absolute");
  for (const Drive& d : out)
    if (d.letter == letter) return bad(std::string("drive ") + letter + ": is given twice");
  char resolved[PATH_MAX];
  if (!realpath(path.c_str(), resolved)) return bad(std::strerror(errno));
  struct stat st;
  if (stat(resolved, &st) != 0) return bad(std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return bad("the path is not a directory");
  out.push_back(Drive{letter, resolved, static_cast<unsigned long>(st.st_dev),
                      static_cast<unsigned long>(st.st_ino)});
  return true;
}

std::string home_directory() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  if (const passwd* pw = getpwuid(getuid())) return pw->pw_dir ? pw->pw_dir : "";
  return "";
}

}  // namespace

bool load_drives(const char* table_text, std::string& err) {
  std::vector<Drive> out;
  std::string text;
  if (table_text && *table_text) {
    text = table_text;
  } else {
    std::string home = home_directory();
    if (home.empty()) {
      err = "* No home directory is known; set HOME or VOSKET_DRIVES (for example C=/home/ann).";
      return false;
    }
    text = "C=" + home;
  }
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    std::string_view entry(text.data() + start, end - start);
    if (!entry.empty() && !add_drive(entry, out, err)) return false;
    start = end + 1;
  }
  if (out.empty()) {
    err = "* VOSKET_DRIVES names no drive; give entries such as C=/home/ann.";
    return false;
  }
  table = std::move(out);
  return true;
}

bool load_drives_from_environment(std::string& err) {
  return load_drives(std::getenv("VOSKET_DRIVES"), err);
}

const std::vector<Drive>& drives() {
  return table;
}

int getdisk() {
  char cwd[PATH_MAX];
  const Drive* best = table.empty() ? nullptr : &table.front();
  size_t best_len = 0;
  if (getcwd(cwd, sizeof cwd)) {
    std::string_view here(cwd);
    for (const Drive& d : table) {
      std::string_view root(d.root);
      bool inside = root == "/" || here == root ||
                    (here.size() > root.size() && here.substr(0, root.size()) == root &&
                     here[root.size()] == '/');
      if (inside && root.size() >= best_len) {
        best = &d;
        best_len = root.size();
      }
    }
  }
  return best ? best->letter - 'A' : 2;
}

const Drive* drive_of(char letter) {
  for (const Drive& d : table)
    if (d.letter == upcase(letter)) return &d;
  return nullptr;
}

bool is_drive_root(unsigned long dev, unsigned long ino) {
  for (const Drive& d : table)
    if (d.dev == dev && d.ino == ino) return true;
  return false;
}

bool host_path(const std::string& dospath, std::string& out, std::string& err) {
  err.clear();
  const Drive* d = dospath.size() >= 2 && dospath[1] == ':' ? drive_of(dospath[0]) : nullptr;
  if (!d) {
    err = "the path " + dospath + " names no drive of the table";
    return false;
  }
  out = d->root;
  size_t pos = 2;
  if (pos < dospath.size() && dospath[pos] == '\\') ++pos;
  while (pos < dospath.size()) {
    size_t end = dospath.find('\\', pos);
    if (end == std::string::npos) end = dospath.size();
    std::string name;
    if (!unescape(std::string_view(dospath).substr(pos, end - pos), name) || name.empty() ||
        name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
      err = "the path " + dospath + " is not a path of the drive";
      return false;
    }
    if (out != "/") out += '/';
    out += name;
    pos = end + 1;
  }
  return true;
}

bool change_dir(const std::string& dospath, std::string& err) {
  std::string host;
  if (!host_path(dospath, host, err)) return false;
  if (chdir(host.c_str()) != 0) {
    err = host + ": " + std::strerror(errno);
    return false;
  }
  const char* cdfile = std::getenv("VOSKET_CD_FILE");
  if (cdfile && *cdfile) {
    int fd = open(cdfile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = fd >= 0;
    size_t done = 0;
    while (ok && done < host.size()) {
      ssize_t n = write(fd, host.data() + done, host.size() - done);
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) done += static_cast<size_t>(n);
    }
    if (fd >= 0 && close(fd) != 0) ok = false;
    if (!ok) {
      err = std::string(cdfile) + ": " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

}  // namespace dos
