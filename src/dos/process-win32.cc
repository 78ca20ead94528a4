#include <bit>

#include "dos/process.h"
#include "dos/win32.h"

namespace dos {

std::string env(const char* name) {
  std::wstring n = wide(name);
  std::wstring value(256, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    DWORD got = GetEnvironmentVariableW(n.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (got == 0) return "";
    if (got < value.size()) {
      value.resize(got);
      return narrow(value);
    }
    value.resize(got);  // the size it needs, its terminating NUL included
  }
}

bool env_set(const char* name) {
  return !env(name).empty();
}

int usable_threads() {
  DWORD_PTR process = 0, system = 0;
  // A mask narrower than the system's was set for us (start /affinity); otherwise every
  // processor counts, in every processor group.
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != system &&
      process != 0)
    return std::popcount(static_cast<unsigned long long>(process));
  DWORD n = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  return n > 0 ? static_cast<int>(n) : 1;
}

void prepare_helper_threads() {}  // a thread's stack and heap reserve little here

int dir_handle_budget() {
  // An open directory is a path in memory here, not a system handle, and Windows has no
  // small limit on handles anyway.
  return 1 << 14;
}

}  // namespace dos
