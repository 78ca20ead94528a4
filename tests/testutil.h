// Helpers for the tests: temporary folders and trees, files, and (on POSIX) runs of the
// built binary on them.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "dos/textfile.h"

namespace tu {

namespace fs = std::filesystem;

// A temporary folder removed with everything in it (write bits restored first), also
// when the test fails.
struct TempDir {
  std::string path;
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string operator/(const std::string& rel) const { return path + "/" + rel; }
};

// Makes files and directories from a list of relative paths; a path ending in '/' is a
// directory. Parents are made as needed.
void make_tree(const std::string& root, std::initializer_list<std::string> paths);
void make_tree(const std::string& root, const std::vector<std::string>& paths);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& data);
// True when something stands at path (a link is not followed).
bool exists(const std::string& path);

// A reader over a file of dir holding data.
void open_reader(dos::TextReader& r, const TempDir& dir, const std::string& name,
                 const std::string& data, size_t bufsize);

// ---- Runs of the binary (POSIX) ----------------------------------------------------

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
  struct Limit {
    int resource;  // RLIMIT_NOFILE, RLIMIT_AS, ...
    long value;    // soft and hard limit alike
  };
  std::vector<Limit> limits;  // set in the child just before it starts the binary
};

// The environment a run gets: this process's, without any VOSKET_ variable, with extra
// added or replacing.
std::vector<std::string> child_env(const std::vector<std::string>& extra);

// argv and envp for execve, pointing into the strings given.
std::vector<char*> c_strings(std::vector<std::string>& strings);

// Sets the limits of opt in a child about to exec.
void apply_limits(const RunOptions& opt);

// Runs the binary with args; VOSKET_DRIVES and the rest come from opt.env.
Result run(const std::vector<std::string>& args, const RunOptions& opt = {});

// A run on drive C at root, started in root.
RunOptions on_c(const std::string& root);

}  // namespace tu
