// The Windows platform layer on its own: listings and their attributes, drives and the
// change of directory, files, new files and their replacement, the lock, the environment
// and the console.
#include "dos/win32.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <map>
#include <thread>

#include "dos/console.h"
#include "dos/drive.h"
#include "dos/find.h"
#include "dos/locale.h"
#include "dos/process.h"
#include "dos/safefile.h"
#include "testutil.h"

namespace dos {
namespace {

std::wstring wpath(const std::string& p) {
  return tu::fs_path(p).wstring();
}

void set_attributes(const std::string& p, DWORD a) {
  ASSERT_TRUE(SetFileAttributesW(wpath(p).c_str(), a)) << p;
}

struct Cwd {
  tu::fs::path saved = tu::fs::current_path();
  ~Cwd() { tu::fs::current_path(saved); }
};

// The attribute subdir_attrib tells, or -1 for a fault.
int attrib_of(const Dir& parent, std::string_view name, const FileId& drive,
              const std::vector<FileId>& roots) {
  uint8_t a = 0;
  std::string err;
  return subdir_attrib(parent, name, drive, roots, a, err) == Fault::none ? a : -1;
}

// Every entry of a directory below the drive's root with its attribute, subdirectories
// completed with subdir_attrib as the walk does; and the order they came in.
std::map<std::string, int> listing_of(const std::string& root,
                                      const std::vector<std::string_view>& below,
                                      std::vector<std::string>* order = nullptr) {
  std::map<std::string, int> got;
  Dir rootdir, d;
  FileId drive;
  std::string err;
  EXPECT_EQ(open_root_dir(root, rootdir, drive, err), Fault::none) << err;
  EXPECT_EQ(open_below(rootdir, below, d, err), Fault::none) << err;
  Listing l;
  EXPECT_EQ(list_directory(d, drive, l, err), Fault::none) << err;
  for (const auto& it : l.items) {
    std::string name(l.name(it));
    if (order) order->push_back(name);
    got[name] = it.attrib & FA_DIREC ? attrib_of(d, name, drive, drive_roots()) : it.attrib;
  }
  return got;
}

TEST(Win32Find, RealAttributesAndByteOrderOfUtf8Names) {
  tu::TempDir t;
  const std::string e_acute = "\xc3\xa9t\xc3\xa9", ya = "\xd1\x8f";
  tu::make_tree(
      t.path, {"sub/inner/", "hid/", "sys/", "hidsys/", "file", "hfile", "Zed", e_acute + "/", ya});
  set_attributes(t / "hid", FILE_ATTRIBUTE_HIDDEN);
  set_attributes(t / "sys", FILE_ATTRIBUTE_SYSTEM);
  set_attributes(t / "hidsys", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  // (A read-only folder is made from the host's side, in tests/wine_e2e_test.sh: Wine
  // keeps no read-only attribute that a program sets on a folder.)
  set_attributes(t / "hfile", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY);
  set_attributes(t / "file", FILE_ATTRIBUTE_ARCHIVE);
  std::string err;
  ASSERT_TRUE(load_drives(("C=" + t.path).c_str(), err)) << err;

  std::vector<std::string> order;
  std::map<std::string, int> want = {
      {"Zed", 0},
      {"file", 0},  // the archive bit is never given
      {"hfile", FA_HIDDEN | FA_RDONLY},
      {"hid", FA_DIREC | FA_HIDDEN},
      {"hidsys", FA_DIREC | FA_HIDDEN | FA_SYSTEM},
      {"sub", FA_DIREC},
      {"sys", FA_DIREC},  // system alone marks a customised folder
      {e_acute, FA_DIREC},
      {ya, 0},
  };
  EXPECT_EQ(listing_of(t.path, {}, &order), want);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << "not in byte order of UTF-8";
  EXPECT_EQ(order.back(), ya);
  EXPECT_EQ(listing_of(t.path, {"sub"}), (std::map<std::string, int>{{"inner", FA_DIREC}}));
  EXPECT_EQ(listing_of(t.path, {e_acute}), (std::map<std::string, int>{}));

  Dir rootdir, d;
  FileId drive;
  ASSERT_EQ(open_root_dir(t.path, rootdir, drive, err), Fault::none) << err;
  uint8_t a = 0;
  EXPECT_EQ(subdir_attrib(rootdir, "missing", drive, {}, a, err), Fault::gone);
  EXPECT_EQ(subdir_attrib(rootdir, "file", drive, {}, a, err),
            Fault::gone);  // no longer a directory
  EXPECT_EQ(open_subdir(rootdir, "missing", d, err), Fault::gone);
  EXPECT_EQ(open_subdir(rootdir, "file", d, err), Fault::gone);
  EXPECT_EQ(open_below(rootdir, {"sub", "gone"}, d, err), Fault::gone);
  EXPECT_EQ(open_root_dir(t / "file", d, drive, err), Fault::gone);
}

// What Wine cannot make (a real junction, a cloud placeholder, a read-only folder set from
// a program) is seen here through the attributes and tag a listing gives.
TEST(Win32Find, AttributesAsWindowsMeansThem) {
  const DWORD dir = FILE_ATTRIBUTE_DIRECTORY, ro = FILE_ATTRIBUTE_READONLY,
              hid = FILE_ATTRIBUTE_HIDDEN, sys = FILE_ATTRIBUTE_SYSTEM,
              rp = FILE_ATTRIBUTE_REPARSE_POINT, arch = FILE_ATTRIBUTE_ARCHIVE;
  struct Case {
    DWORD attributes, tag;
    int want;
    const char* what;
  };
  const Case cases[] = {
      {dir | ro, 0, FA_DIREC, "Documents: read-only marks it customised"},
      {dir | sys | arch, 0, FA_DIREC, "system alone: customised as well"},
      {dir | hid | sys, 0, FA_DIREC | FA_HIDDEN | FA_SYSTEM, "a protected folder"},
      {dir | hid | ro, 0, FA_DIREC | FA_HIDDEN, "hidden: left out as on DOS"},
      {dir | rp, IO_REPARSE_TAG_MOUNT_POINT, 0, "a junction is a file entry"},
      {dir | rp | hid | sys, IO_REPARSE_TAG_MOUNT_POINT, FA_HIDDEN | FA_SYSTEM,
       "a profile's hidden junction (Application Data)"},
      {dir | rp, IO_REPARSE_TAG_SYMLINK, 0, "a symbolic link to a folder"},
      {dir | rp, 0, 0, "a reparse point without a tag (Wine's view of a link)"},
      {dir | rp | ro, 0x9000101A, FA_DIREC, "a cloud-sync placeholder folder"},
      {rp | arch, 0x9000101A, 0, "a placeholder file"},
      {rp, IO_REPARSE_TAG_SYMLINK, 0, "a symbolic link to a file"},
      {ro | hid | sys | arch, 0, FA_RDONLY | FA_HIDDEN | FA_SYSTEM, "a file keeps every bit"},
  };
  for (const Case& c : cases) EXPECT_EQ(dos_attrib(c.attributes, c.tag), c.want) << c.what;
}

TEST(Win32Find, AnotherDrivesRootIsSystem) {
  tu::TempDir t;
  tu::make_tree(t.path, {"d/x/", "e/"});
  std::string err;
  ASSERT_TRUE(load_drives(("C=" + t.path + ";D=" + t.path + "\\d").c_str(), err)) << err;
  std::map<std::string, int> got = listing_of(t.path, {});
  EXPECT_EQ(got["d"], FA_DIREC | FA_SYSTEM);
  EXPECT_EQ(got["e"], FA_DIREC);
}

TEST(Win32Drives, TablesInWindowsForm) {
  tu::TempDir t;
  tu::make_tree(t.path, {"a/b/", "My Docs/", "file"});
  std::string err;
  // A trailing backslash is ignored, forward slashes are separators, a letter is stored
  // upper case, and a path is compared as the disk spells it.
  ASSERT_TRUE(load_drives(("c=" + t.path + "\\;d=" + t.path + "/a/b/..;E=" + t.path +
                           "\\missing;F=" + t.path + "\\file")
                              .c_str(),
                          err))
      << err;
  EXPECT_EQ(drive_of('C')->root, t.path);
  EXPECT_EQ(drive_of('D')->root, t.path + "\\a");
  EXPECT_FALSE(drive_of('E')->present);
  EXPECT_EQ(drive_of('F')->absent, "it is not a directory");
  for (const std::string& bad :
       {std::string("C=relative"), std::string("C=\\no-drive"), "C=" + t.path + ";D=" + t.path})
    EXPECT_FALSE(load_drives(bad.c_str(), err)) << bad;

  ASSERT_TRUE(load_drives(("C=" + t.path + ";D=" + t.path + "\\a").c_str(), err)) << err;
  Cwd keep;
  tu::fs::current_path(tu::fs_path(t / "a/b"));
  EXPECT_EQ(getdisk(), 'D' - 'A');
  tu::fs::current_path(tu::fs_path(t / "My Docs"));
  EXPECT_EQ(getdisk(), 'C' - 'A');
  // Names compare as Windows compares them, whatever their case, beyond ASCII too.
  EXPECT_TRUE(same_names("C:\\Users\\Ann", "c:\\USERS\\ann"));
  EXPECT_TRUE(same_names("D:\\M\xc3\xbcller\\\xd1\x8f", "d:\\M\xc3\x9cLLER\\\xd0\xaf"));
  EXPECT_FALSE(same_names("C:\\a", "C:\\b"));
  EXPECT_FALSE(same_names("C:\\a", "C:\\a\\b"));
  std::string host;
  ASSERT_TRUE(host_path("C:\\My/20Docs\\x", host, err));
  EXPECT_EQ(host, t.path + "\\My Docs\\x");
  for (const char* bad : {"C:\\a\\..", "C:\\a/3Ab", "C:\\a/2Ab", "C:\\a/5Cb"})
    EXPECT_FALSE(host_path(bad, host, err)) << bad;
}

TEST(Win32Drives, WithoutATableTheDriveLettersAreTheDrives) {
  tu::TempDir t;
  Cwd keep;
  tu::fs::current_path(tu::fs_path(t.path));
  std::string err;
  ASSERT_TRUE(load_drives(nullptr, err)) << err;
  char here = static_cast<char>(toupper(t.path[0]));
  const Drive* d = drive_of(here);
  ASSERT_NE(d, nullptr) << "the current directory's drive is in the table";
  EXPECT_EQ(d->root, std::string(1, here) + ":\\");
  EXPECT_TRUE(d->present);
  EXPECT_EQ(getdisk(), here - 'A');
  for (const Drive& o : drive_table()) EXPECT_EQ(o.root.substr(1), ":\\") << o.root;
}

// Under Wine, Z: is the host's / : the default table leaves it out, even with the current
// directory there, so that a bare --rebuild never walks every disk of the host.
TEST(Win32Drives, WithoutATableTheHostsWholeFileSystemIsNoDrive) {
  if (!GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version"))
    GTEST_SKIP() << "only Wine has a drive that is the host's whole file system";
  if (GetDriveTypeW(L"Z:\\") != DRIVE_FIXED) GTEST_SKIP() << "this Wine has no fixed Z:";
  Cwd keep;
  for (const char* where : {"C:\\", "Z:\\"}) {
    SCOPED_TRACE(where);
    ASSERT_TRUE(SetCurrentDirectoryW(wide(where).c_str()));
    std::string err;
    ASSERT_TRUE(load_drives(nullptr, err)) << err;
    EXPECT_EQ(drive_of('Z'), nullptr);
    EXPECT_NE(drive_of('C'), nullptr);
  }
}

TEST(Win32Drives, ChangeOfDirectoryByNameFromTheRoot) {
  tu::TempDir t;
  tu::make_tree(t.path, {"a/b/", "file"});
  // Deeper than MAX_PATH: entered whole.
  std::wstring deep = L"\\\\?\\" + wpath(t.path);
  std::string deep_dos = "C:";
  for (int i = 0; i < 12; ++i) {
    deep += L"\\abcdefghijklmnopqrstuvwxyz";
    deep_dos += "\\abcdefghijklmnopqrstuvwxyz";
    ASSERT_TRUE(CreateDirectoryW(deep.c_str(), nullptr));
  }
  Cwd keep;
  std::string err, host;
  ASSERT_TRUE(load_drives(("C=" + t.path).c_str(), err));
  EXPECT_EQ(chdir_dos("C:\\a\\b", host, err), Entered::yes) << err;
  EXPECT_EQ(host, t.path + "\\a\\b");
  EXPECT_EQ(tu::path_bytes(tu::fs::current_path()), t.path + "\\a\\b");
  EXPECT_EQ(chdir_dos("C:\\gone", host, err), Entered::gone);
  EXPECT_EQ(chdir_dos("C:\\file", host, err), Entered::gone);  // no longer a directory
  EXPECT_EQ(chdir_dos("C:", host, err), Entered::yes) << err;
  EXPECT_EQ(host, t.path);
  EXPECT_EQ(chdir_dos(deep_dos, host, err), Entered::yes) << err;
  EXPECT_GT(host.size(), 300u);
}

// The command lines a cmd.exe is started with. Only one that runs the wrapper and ends
// with it cannot carry the change to anyone.
TEST(Win32Shell, ACmdStartedForTheWrapperAlone) {
  struct Case {
    const wchar_t* line;
    bool alone;
  };
  const Case cases[] = {
      // PowerShell, Explorer's Run box and a shortcut start a batch file so.
      {LR"("C:\WINDOWS\system32\cmd.exe" /c ""C:\Program Files\vosket\vosket.cmd" qmodem")", true},
      {LR"(C:\windows\system32\cmd.exe /s/c ""Z:\app\vosket.cmd" my docs")", true},
      {LR"(cmd /c vosket qmodem)", true},
      {LR"(cmd.exe /Q /D /C VOSKET.CMD "a&b")", true},  // the & is quoted
      {LR"(cmd /v:on /c call vosket l x)", true},
      {LR"(cmd /c vosket a^&b)", true},
      // A cmd.exe that goes on after it: the change reaches what follows.
      {LR"("C:\windows\system32\cmd.exe")", false},  // interactive
      {LR"(cmd /k vosket qmodem)", false},
      {LR"(cmd /c cd /d D:\ & vosket qmodem & cd)", false},
      {LR"(cmd /c vosket qmodem & dir)", false},
      {LR"(cmd /c vosket qmodem || echo failed)", false},
      {LR"(cmd /c vosket qmodem | more)", false},
      {LR"(cmd /c ""C:\vosket\vosket.cmd" x & cd")", false},
      {LR"(cmd /c build.cmd)", false},  // a batch file that calls vosket has it change its cmd
      {LR"(cmd /c vosketx qmodem)", false},
      {LR"(cmd /c)", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(runs_script_alone(c.line, L"vosket"), c.alone) << narrow(c.line);
}

TEST(Win32Files, RegularFilesOnly) {
  tu::TempDir t;
  tu::make_tree(t.path, {"dir/", "file"});
  File f;
  std::string err;
  EXPECT_EQ(f.open_read(t / "file", err), Fault::none) << err;
  EXPECT_EQ(f.open_read(t / "dir", err), Fault::not_regular);
  EXPECT_EQ(f.open_read(t / "none", err), Fault::gone);
  EXPECT_EQ(f.open_read("NUL", err), Fault::not_regular);  // a device
  EXPECT_EQ(f.open_write(t / "dir", true, err), Fault::not_regular);
  EXPECT_EQ(f.open_write(t / "none", false, err), Fault::gone);
  ASSERT_EQ(f.open_write(t / "made", true, err), Fault::none) << err;
  ASSERT_TRUE(f.write_all("longer text", 11, err));
  ASSERT_TRUE(f.replace("short", 5, err));
  f.close();
  EXPECT_EQ(tu::read_file(t / "made"), "short");
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : tu::fs::directory_iterator(tu::fs_path(dir)))
    out.push_back(tu::path_bytes(e.path().filename()));
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Win32SafeFile, NewFilesAreHiddenUntilPutInPlaceOverAReader) {
  tu::TempDir t;
  tu::write_file(t / "F", "old");
  std::string err;
  File reader;
  ASSERT_EQ(reader.open_read(t / "F", err), Fault::none);
  {
    NewFile f;
    ASSERT_TRUE(new_file(f, t / "F", err)) << err;
    ASSERT_TRUE(f.file.write_all("new", 3, err));
    ASSERT_TRUE(sync_new(f, err)) << err;
    EXPECT_EQ(names_in(t.path), (std::vector<std::string>{".vosket", "F"}));
    DWORD a = GetFileAttributesW(wpath(t / ".vosket").c_str());
    EXPECT_TRUE(a & FILE_ATTRIBUTE_HIDDEN) << "no walk may enter it";
    EXPECT_EQ(f.leftovers().size(), 1u);
    ASSERT_TRUE(put_in_place(f, err)) << err;
  }
  EXPECT_EQ(tu::read_file(t / "F"), "new");
  char buf[8];
  EXPECT_EQ(reader.read(buf, sizeof buf, err), 3);
  EXPECT_EQ(std::string(buf, 3), "old");  // the reader reads on in what it opened
  {
    NewFile f;  // discarded: nothing of it stays
    ASSERT_TRUE(new_file(f, t / "G", err)) << err;
  }
  EXPECT_EQ(names_in(t / ".vosket"), std::vector<std::string>{});
}

TEST(Win32SafeFile, ARemovedFileFreesItsNameWhileAReaderHoldsIt) {
  tu::TempDir t;
  tu::write_file(t / "F", "old");
  std::string err;
  File reader;
  ASSERT_EQ(reader.open_read(t / "F", err), Fault::none);
  ASSERT_TRUE(remove_file(t / "F", err)) << err;
  EXPECT_FALSE(tu::exists(t / "F"));
  NewFile f;
  ASSERT_TRUE(new_file(f, t / "F", err)) << err;
  ASSERT_TRUE(f.file.write_all("new", 3, err));
  ASSERT_TRUE(put_in_place(f, err)) << err;  // where no file stands now
  EXPECT_EQ(tu::read_file(t / "F"), "new");
  char buf[8];
  EXPECT_EQ(reader.read(buf, sizeof buf, err), 3);
  EXPECT_EQ(std::string(buf, 3), "old");
  reader.close();
  EXPECT_EQ(names_in(t / ".vosket"), std::vector<std::string>{}) << "the old file went";
  EXPECT_TRUE(remove_file(t / "never", err)) << "a file already gone is no error";
}

TEST(Win32SafeFile, ANewFileKeepsTheHiddenAndSystemBitsOfTheOld) {
  tu::TempDir t;
  std::string err;
  for (bool removed_first : {false, true}) {  // replaced, or moved in where none stands now
    SCOPED_TRACE(removed_first ? "removed first" : "replaced");
    tu::write_file(t / "F", "old");
    set_attributes(t / "F", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
    NewFile f;
    ASSERT_TRUE(new_file(f, t / "F", err)) << err;
    ASSERT_TRUE(f.file.write_all("new", 3, err));
    if (removed_first) {
      ASSERT_TRUE(remove_file(t / "F", err)) << err;
    }
    ASSERT_TRUE(put_in_place(f, err)) << err;
    EXPECT_EQ(tu::read_file(t / "F"), "new");
    DWORD a = GetFileAttributesW(wpath(t / "F").c_str());
    EXPECT_EQ(a & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM),
              DWORD{FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM});
    set_attributes(t / "F", FILE_ATTRIBUTE_NORMAL);
  }
}

TEST(Win32SafeFile, APlaceTakenByADirectoryIsRefused) {
  tu::TempDir t;
  tu::make_tree(t.path, {"D/x"});
  std::string err;
  NewFile f;
  ASSERT_TRUE(new_file(f, t / "D", err)) << err;
  EXPECT_TRUE(is_directory(t / "D"));
  EXPECT_FALSE(put_in_place(f, err));
  EXPECT_NE(err.find(t / "D"), std::string::npos) << err;
  EXPECT_FALSE(remove_file(t / "D", err));
  EXPECT_TRUE(tu::exists(t / "D/x"));
}

// Antivirus and the search indexer open a file for a moment without letting it be
// replaced: the replace waits such a holder out, and one that stays is reported in time.
TEST(Win32SafeFile, TheReplaceWaitsOutAPassingHolder) {
  tu::TempDir t;
  tu::write_file(t / "F", "old");
  for (bool lets_go : {true, false}) {
    std::string err;
    NewFile f;
    ASSERT_TRUE(new_file(f, t / "F", err)) << err;
    ASSERT_TRUE(f.file.write_all("new", 3, err));
    ASSERT_TRUE(sync_new(f, err)) << err;
    HANDLE holder = CreateFileW(wpath(t / "F").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    std::thread letting_go;
    if (lets_go)
      letting_go = std::thread([&] {
        Sleep(200);
        CloseHandle(holder);
      });
    bool ok = put_in_place(f, err);
    if (lets_go) {
      letting_go.join();
      EXPECT_TRUE(ok) << err;
      EXPECT_EQ(tu::read_file(t / "F"), "new");
    } else {
      CloseHandle(holder);
      EXPECT_FALSE(ok);
      EXPECT_EQ(err.rfind(t / "F" + ": ", 0), 0u) << err;
      EXPECT_EQ(tu::read_file(t / "F"), "new") << "the file of the first round, kept";
    }
  }
  EXPECT_EQ(names_in(t / ".vosket"), std::vector<std::string>{});
}

TEST(Win32SafeFile, TheLockKeepsOutOfTheWalk) {
  tu::TempDir t;
  std::string err;
  IndexLock ex, sh;
  ASSERT_TRUE(lock_index(t.path, true, ex, err, nullptr)) << err;
  EXPECT_FALSE(try_shared_lock(t.path, sh, err));  // another handle: another run
  ex.release();
  EXPECT_TRUE(try_shared_lock(t.path, sh, err)) << err;
  EXPECT_TRUE(lock_index(t.path, false, ex, err, nullptr)) << "shared twice";
  EXPECT_EQ(names_in(t.path), std::vector<std::string>{".vosket"});
  EXPECT_EQ(names_in(t / ".vosket"), std::vector<std::string>{"lock"});
}

TEST(Win32SafeFile, PrivateDirsAndWritableFolders) {
  tu::TempDir t;
  std::string err;
  ASSERT_TRUE(make_private_dirs(t / "a\\b\\c", err)) << err;
  EXPECT_TRUE(is_directory(t / "a\\b\\c"));
  EXPECT_TRUE(dir_writable(t / "a\\b\\c"));
  tu::write_file(t / "f", "");
  EXPECT_FALSE(make_private_dirs(t / "f\\x", err));
}

TEST(Win32Process, EnvironmentInUtf8) {
  ASSERT_TRUE(SetEnvironmentVariableW(L"VOSKET_TEST_VALUE", L"\u00fc\u044f \u03bb"));
  EXPECT_EQ(env("VOSKET_TEST_VALUE"), "\xc3\xbc\xd1\x8f \xce\xbb");
  EXPECT_TRUE(env_set("VOSKET_TEST_VALUE"));
  std::wstring longer(5000, L'x');
  ASSERT_TRUE(SetEnvironmentVariableW(L"VOSKET_TEST_VALUE", longer.c_str()));
  EXPECT_EQ(env("VOSKET_TEST_VALUE"), std::string(5000, 'x'));
  SetEnvironmentVariableW(L"VOSKET_TEST_VALUE", nullptr);
  EXPECT_EQ(env("VOSKET_TEST_VALUE"), "");
  EXPECT_FALSE(env_set("VOSKET_TEST_VALUE"));
  EXPECT_GE(usable_threads(), 1);
  EXPECT_GE(dir_handle_budget(), 1024);
}

TEST(Win32Locale, EveryLetterIgnoresCaseWhateverTheLanguage) {
  // Names are UTF-16 to Windows: the variables of a POSIX locale say nothing here.
  ASSERT_TRUE(SetEnvironmentVariableW(L"LC_ALL", L"C"));
  EXPECT_TRUE(utf8_locale());
  SetEnvironmentVariableW(L"LC_ALL", nullptr);
  EXPECT_EQ(upper_code_point(U'i'), U'I');  // never Turkish
  char32_t up[4];
  upper_code_points(U'\u03c2', U'\u03c2' + 4, up);  // ς σ τ υ
  EXPECT_EQ(std::u32string(up, 4), U"\u03a3\u03a3\u03a4\u03a5");
}

TEST(Win32Console, NoConsoleNoPause) {
  DWORD mode;
  if (GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode))
    GTEST_SKIP() << "run in a console; ctest runs it without one";
  EXPECT_FALSE(can_pause());
  EXPECT_EQ(wait_key().key, Key::none);  // at once: there is nobody to wait for
  EXPECT_FALSE(stderr_is_terminal());
}

}  // namespace
}  // namespace dos
