// The entry on Windows: the arguments come as UTF-16 (wmain, linked with -municode) and go
// on as UTF-8; a narrow main would get them in the ANSI code page, losing every character
// it lacks.
#include <string>
#include <vector>

#include "dos/win32.h"
#include "run.h"

int wmain(int argc, wchar_t** argv) {
  // A drive without a disk is an error to report, not a dialog box to click away.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(dos::narrow(argv[i]));
  std::vector<char*> ptrs;
  for (std::string& a : args) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);
  return static_cast<int>(vosket::run(argc, ptrs.data()));
}
