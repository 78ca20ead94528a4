// Stand-in for vosket-core.exe in the test of shell/vosket.cmd. It prints each argument it
// got and what it found in VOSKET_CD_FILE, then does what the test asks through the
// environment: writes VOSKET_STUB_DIR (if set) into the cd file, unless its first word is
// l (list mode writes none), and exits with VOSKET_STUB_STATUS.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string utf8(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  s.pop_back();
  return s;
}

// What the wrapper handed over: the program opens an existing, empty file.
const char* cd_file_state(const wchar_t* name) {
  WIN32_FILE_ATTRIBUTE_DATA a;
  if (!GetFileAttributesExW(name, GetFileExInfoStandard, &a)) return "missing";
  if (a.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return "a folder";
  return a.nFileSizeLow == 0 && a.nFileSizeHigh == 0 ? "empty" : "not empty";
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  for (int i = 1; i < argc; ++i) std::printf("core: arg=[%s]\n", utf8(argv[i]).c_str());
  const wchar_t* cd_file = _wgetenv(L"VOSKET_CD_FILE");
  if (cd_file == nullptr) {
    std::printf("core: no VOSKET_CD_FILE\n");
  } else {
    std::printf("core: cd file %s\n", cd_file_state(cd_file));
  }
  const wchar_t* dir = _wgetenv(L"VOSKET_STUB_DIR");
  const bool list = argc > 1 && std::wstring(argv[1]) == L"l";
  if (cd_file != nullptr && dir != nullptr && !list) {
    FILE* f = _wfopen(cd_file, L"wb");
    if (f == nullptr) return 99;
    std::string bytes = utf8(dir);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    if (std::fclose(f) != 0) return 99;
  }
  const wchar_t* status = _wgetenv(L"VOSKET_STUB_STATUS");
  return status != nullptr ? _wtoi(status) : 0;
}
