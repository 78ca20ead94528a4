// Helpers for the tests: temporary folders and trees, files (testutil.cc, with the platform's
// pieces in testutil-<platform>.cc), and on POSIX runs of the built binary on them
// (testutil-posix.cc; Windows has its own, testutil-win32.h).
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

// The two index files of a drive, as they stand or as a walk writes them.
struct Pair {
  std::string dirs, names;
  bool operator==(const Pair&) const = default;
};
// The pair in the folder dir.
Pair pair_in(const std::string& dir);
// What a full walk of the tree at root writes now as drive C, made in this process.
Pair walk_now(const std::string& root);

// Makes files and directories from a list of relative paths; a path ending in '/' is a
// directory. Parents are made as needed.
void make_tree(const std::string& root, std::initializer_list<std::string> paths);
void make_tree(const std::string& root, const std::vector<std::string>& paths);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& data);
// True when something stands at path (a link is not followed).
bool exists(const std::string& path);
// Removes path and everything below it, however deep (paths longer than PATH_MAX
// included); links are removed, never followed.
void remove_tree(const std::string& path);

// The std::filesystem path of a host path held as bytes, and back: the bytes as they are on
// POSIX; UTF-8 on Windows, where a std::string would be read in the ANSI code page.
fs::path fs_path(const std::string& path);
std::string path_bytes(const fs::path& p);

// A reader over a file of dir holding data.
void open_reader(dos::TextReader& r, const TempDir& dir, const std::string& name,
                 const std::string& data, size_t bufsize);

// ---- Runs of the binary (POSIX) ----------------------------------------------------

struct Result {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
  bool timed_out = false;  // killed by the watchdog of RunOptions::timeout_s
  long max_rss_kb = -1;    // the peak resident memory of the run
};

struct RunOptions {
  std::string cwd;                  // where the binary runs
  std::vector<std::string> env;     // NAME=VALUE added or replaced
  std::string stdin_data;           // fed on standard input (then end of input)
  long fsize_limit = -1;            // RLIMIT_FSIZE in bytes, when >= 0
  std::vector<std::string> prefix;  // run through these first (e.g. setpriv ...)
  std::string binary;               // the program run; empty: the built one
  struct Limit {
    int resource;  // RLIMIT_NOFILE, RLIMIT_AS, ...
    long value;    // soft and hard limit alike
  };
  std::vector<Limit> limits;  // set in the child just before it starts the binary
  int inherited = 0;          // descriptors left open to the run besides its standard streams
  int timeout_s = 0;          // when > 0, a run still going after this long is killed
  int ignored_signal = 0;     // a signal the run starts with ignored, as nohup leaves SIGHUP
  int stdout_fd = -1;         // when >= 0, the run's standard output instead of a pipe
};

// The environment a run gets: this process's, without any VOSKET_ variable, with extra
// added or replacing. XDG_CACHE_HOME is a folder of the test process's own unless extra
// names one.
std::vector<std::string> child_env(const std::vector<std::string>& extra);

// argv and envp for execve, pointing into the strings given.
std::vector<char*> c_strings(std::vector<std::string>& strings);

// Sets the limits of opt in a child about to exec.
void apply_limits(const RunOptions& opt);

// A run of the binary left going: its process and the pipes to it.
struct Started {
  int pid = -1;
  int in = -1;             // write end of its standard input
  int out = -1, err = -1;  // read ends of its output
};

// Starts the binary with args, as run does. With stdout_full, its standard output is a pipe
// that is already full, so that its first flush waits until the test reads. With
// opt.timeout_s set, it runs in a process group of its own, which the watchdog kills.
Started start(const std::vector<std::string>& args, const RunOptions& opt,
              bool stdout_full = false);
// Feeds opt.stdin_data, reads both outputs to their end and reaps the run; after
// opt.timeout_s seconds (when set) the run is killed and the result says so.
Result finish(Started& s, const RunOptions& opt);

// Reads fd until what has come holds want or timeout_ms have passed; true when it came.
// got keeps what was read.
bool read_until(int fd, const std::string& want, int timeout_ms, std::string& got);

// Runs the binary with args; VOSKET_DRIVES and the rest come from opt.env.
Result run(const std::vector<std::string>& args, const RunOptions& opt = {});

// A run on drive C at root, started in root.
RunOptions on_c(const std::string& root);

// Makes opt a run as the user uid:gid (through setpriv, with no other group), then through
// the words of then, of a copy of the binary in a folder any user may enter: the build tree
// may lie where that user cannot reach it (a checkout in a home of mode 0700). False, with
// why, when that user cannot run the program even so; the test then skips with why.
bool run_as_user(RunOptions& opt, unsigned uid, unsigned gid, std::string& why,
                 const std::vector<std::string>& then = {});
// Makes opt run the copy of the binary that any user can reach, for a prefix that changes
// user itself; false, with why, when the run with opt's prefix cannot start it.
bool use_shared_binary(RunOptions& opt, std::string& why);

// A file system of its own, made by mkfs (a command line, given the image's path last)
// on a loop device and mounted at dir, in a mount namespace of this process's own (made on
// the first call, and inherited by every run it starts). Unmounted when it goes. ok is
// false, with why, where the machine does not allow it: not root, no loop devices, no
// such mkfs.
struct Image {
  TempDir tmp;
  std::string dir;  // where it is mounted
  bool ok = false;
  std::string why;
  explicit Image(const std::string& mkfs);
  ~Image();
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;
};

}  // namespace tu
