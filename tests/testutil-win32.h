// Runs of the built program on Windows (testutil-win32.cc): the twin of the POSIX runs of
// testutil.h, through CreateProcessW and pipes. A run has no console, as under ctest, so it
// never has a person to wait for.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace tu::win {

struct Result {
  DWORD status = 0xFFFFFFFF;     // the exit code, whole (Wine's host sees only 8 bits of it)
  std::string out, err;          // line ends CR LF made LF, for comparing with the screens
  std::string raw_out, raw_err;  // the bytes as written
};

// The text with each CR LF made LF.
std::string lf(const std::string& text);

struct RunOptions {
  std::string cwd;               // where the program runs
  std::vector<std::string> env;  // NAME=VALUE added or replaced (UTF-8)
  std::string stdin_data;        // fed on standard input, then its end
};

// A run left going: the process and the pipes to it.
struct Started {
  HANDLE process = nullptr;
  HANDLE in = nullptr, out = nullptr, err = nullptr;
};

// Starts the program with the command line "vosket-core.exe " + args (UTF-8), as a shell
// would hand it over: the program cuts it into words itself. This process's VOSKET_
// variables are not passed on.
Started start_line(const std::string& args, const RunOptions& opt);
// Feeds the input, reads both outputs to their end and waits for the run to end.
Result finish(Started& s, const RunOptions& opt);
Result run_line(const std::string& args, const RunOptions& opt = {});
// The same with each word quoted as the C runtime reads it back.
Result run(const std::vector<std::string>& words, const RunOptions& opt = {});

// Reads h until what has come holds want or timeout_ms have passed; true when it came.
bool read_until(HANDLE h, const std::string& want, int timeout_ms, std::string& got);

// A run on drive C at root, started in root.
RunOptions on_c(const std::string& root);

}  // namespace tu::win
