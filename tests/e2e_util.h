// Helpers for end-to-end runs of the built binary on small trees in temporary folders.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace e2e {

namespace fs = std::filesystem;

// A temporary folder removed with everything in it (write bits restored first).
struct TempDir {
  std::string path;
  TempDir() {
    char templ[] = "/tmp/vosket-test-XXXXXX";
    path = mkdtemp(templ);
  }
  ~TempDir() {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(
             path, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0755);
    }
    chmod(path.c_str(), 0755);
    fs::remove_all(path, ec);
  }
  std::string operator/(const std::string& rel) const { return path + "/" + rel; }
};

// Makes files and directories from a list of relative paths; a path ending in '/' is a
// directory. Parents are made as needed.
inline void make_tree(const std::string& root, std::initializer_list<std::string> paths) {
  for (const std::string& p : paths) {
    std::string full = root + "/" + p;
    if (!p.empty() && p.back() == '/') {
      fs::create_directories(full);
    } else {
      fs::create_directories(fs::path(full).parent_path());
      std::ofstream(full, std::ios::binary).flush();
    }
  }
}

inline std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void write_file(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

inline bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

struct Result {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

struct RunOptions {
  std::string cwd;                  // where the binary runs
  std::vector<std::string> env;     // NAME=VALUE added or replaced
  std::string stdin_data;           // fed on standard input (then end of input)
  long fsize_limit = -1;            // RLIMIT_FSIZE in bytes, when >= 0
  std::vector<std::string> prefix;  // run through these first (e.g. setpriv ...)
};

// Runs the binary with args; VOSKET_DRIVES and the rest come from opt.env.
Result run(const std::vector<std::string>& args, const RunOptions& opt = {});

}  // namespace e2e
