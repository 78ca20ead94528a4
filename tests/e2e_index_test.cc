// End-to-end runs of the binary that look at what it records: the two index files, byte
// for byte, the walk that fills them, when a run rebuilds them, what a failed rebuild
// leaves behind, and which drive of the table a run indexes.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "testutil.h"

extern char** environ;

namespace {

using tu::exists;
using tu::make_tree;
using tu::on_c;
using tu::read_file;
using tu::Result;
using tu::run;
using tu::RunOptions;
using tu::TempDir;
using tu::write_file;
namespace fs = std::filesystem;

const std::string title =
    "\nVosket v1.00 - The Shareware File/Directory Finder/Changer\n"
    "Free software under the MIT License; see VOSKET.DOC.\n\n";
const std::string recording = "* Recording File Structure...\n\n";
const std::string usage_head = "Usage: VOSKET [mld] filespec\n";
// The usage screen's two pages, to a pipe: nothing between them.
const std::string usage_screen =
    usage_head +
    "\n"
    "Options:  m - update vosket data files for the current drive before search\n"
    "          l - list possible matches instead of changing directory to 1st\n"
    "          d - scan on directory names only, disregard names of files\n"
    "\n"
    "Notes: Vosket searches your disk drive for a file that has what you type\n"
    "       for filespec as part of its name.  When it finds a file that matches,\n"
    "       Vosket changes your current directory to the directory that contains\n"
    "       that file.  When you run Vosket for the first time, it records the\n"
    "       locations of all the files and directories on your disk drive in two\n"
    "       hidden files in the root directory.  When you run Vosket with the\n"
    "       \"m\" parameter, it updates these files.  With the \"l\" parameter, it\n"
    "       lists the locations of all the files that match filespec without\n"
    "       changing directories.  When the \"d\" parameter is used, Vosket only\n"
    "       scans the names of directories for matches, not files.\n"
    "\n"
    "Examples:\n"
    "  vosket ml .bat - Would scan your disk for all files who's names\n"
    "                   contain \".bat\" and list their locations on-screen after\n"
    "                   remaking the data files.\n"
    "  vosket qmodem  - Finds a file or directory with \"qmodem\" in it's name,\n"
    "                   and changes to that directory.\n"
    "\n"
    "  See the documentation, VOSKET.DOC, for more information and examples.\n"
    "\n";

// The drive of the examples: COMMAND.COM in the root, DOS holding FORMAT.COM, UTIL empty.
void make_example(const std::string& root) {
  make_tree(root, {"COMMAND.COM", "DOS/FORMAT.COM", "UTIL/"});
}
const std::string example_dirs = "000000 C:\r\n000001 C:\\DOS\r\n000002 C:\\UTIL\r\n";
const std::string example_names =
    "C:           -> 000000\r\n"
    "COMMAND.COM  -> 000000\r\n"
    "FINDFIL1.DAT -> 000000\r\n"
    "FINDFIL2.DAT -> 000000\r\n"
    "DOS          -> 000001\r\n"
    "FORMAT.COM   -> 000001\r\n"
    "UTIL         -> 000002\r\n";

std::string dirs_of(const std::string& root) {
  return read_file(root + "/FINDFIL1.DAT");
}
std::string names_of(const std::string& root) {
  return read_file(root + "/FINDFIL2.DAT");
}

// Every path below root, relative, sorted; links are not followed.
std::vector<std::string> tree_listing(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec))
    out.push_back(fs::relative(it->path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

// Names in the directory that look like what a rebuild might leave behind: a temporary
// file beside an index file, or the hidden folder that holds one where files cannot be
// unnamed.
std::vector<std::string> temp_files(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d))
      if (std::strstr(e->d_name, ".new-") || std::strncmp(e->d_name, ".vosket-", 8) == 0)
        out.push_back(e->d_name);
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// How many new index files the process holds open: unnamed files in root (a killed run
// leaves nothing of them), or named ones in a hidden folder there.
int new_files_open(pid_t pid, const std::string& root) {
  int n = 0;
  std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = opendir(fds.c_str())) {
    while (const dirent* e = readdir(d)) {
      char target[4096];
      ssize_t len = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
      if (len <= 0) continue;
      std::string t(target, static_cast<size_t>(len));
      if (t.rfind(root + "/#", 0) == 0 || t.rfind(root + "/.vosket-", 0) == 0) ++n;
    }
    closedir(d);
  }
  return n;
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// A failure message on standard error: "* " first (a line break before it ends the
// recording line on a shared screen), naming what failed.
void expect_failure_message(const std::string& err, const std::string& names) {
  std::string msg = err;
  while (!msg.empty() && msg.front() == '\n') msg.erase(0, 1);
  EXPECT_EQ(msg.substr(0, 2), "* ") << err;
  EXPECT_NE(msg.find(names), std::string::npos) << "message does not name " << names << ": " << err;
}

// ---------------------------------------------------------------------------------------
// The index files of the example drive, and the screen of a first run.

TEST(E2eIndexFiles, ExampleDriveFirstRunAndRebuild) {
  TempDir t;
  make_example(t.path);
  Result r = run({"format"}, on_c(t.path));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, title + recording +
                       "* Scanning for FORMAT...\n"
                       "* Found: C:\\DOS\\FORMAT.COM\n"
                       "* Changed to C:\\DOS\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(dirs_of(t.path), example_dirs);
  EXPECT_EQ(names_of(t.path), example_names);

  // Rebuilt over itself, the index comes out the same.
  r = run({"m", "zzzz"}, on_c(t.path));
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.out, title + recording + "* Scanning for ZZZZ...\n* Path/File Not Found.\n");
  EXPECT_EQ(dirs_of(t.path), example_dirs);
  EXPECT_EQ(names_of(t.path), example_names);
}

// ---------------------------------------------------------------------------------------
// What the words of the command line make a run do, seen on the run itself: whether it
// rebuilds (a file planted after the first build shows up in the index only then), list
// or change mode and the search text (from the screen).

struct WordsCase {
  std::vector<std::string> args;
  const char* shell;  // when set, the binary is started by sh -c with this script
  bool usage;
  bool rebuilds;
  const char* screen;  // after the title and the recording line, when not the usage screen
  int status;
};

TEST(E2eIndexOptions, WordsDecideRebuildModeAndText) {
  // Directories: 1 BAT, 2 COMM, 3 COMM\QMODEM, 4 DOS.
  const char* bat = "* Scanning for .BAT...\n   C:\\AUTOEXEC.BAT\n";
  const char* com = "* Scanning for M...\n* Found: C:\\COMMAND.COM\n* Changed to C:\\\n";
  // clang-format off
  const WordsCase cases[] = {
      {{"m", "dos"}, nullptr, false, true,
       "* Scanning for DOS...\n* Found: C:\\DOS\\DOS\n* Changed to C:\\DOS\n", 0},
      {{"ml", ".bat"}, nullptr, false, true, bat, 0},
      {{"lx", ".bat"}, nullptr, false, false, bat, 0},
      {{"/l", "foo"}, nullptr, false, false, "* Scanning for FOO...\n   C:\\DOS\\FOO.COM\n", 0},
      {{"foo", "bar"}, nullptr, false, false,
       "* Scanning for BAR...\n* Found: C:\\COMM\\BARN.TXT\n* Changed to C:\\COMM\n", 0},
      // The d of mold is its fourth character: file names match too.
      {{"mold", "qmodem"}, nullptr, false, true,
       "* Scanning for QMODEM...\n   C:\\COMM\\QMODEM\\QMODEM\n   C:\\DOS\\QMODEM.EXE\n", 0},
      // a is ignored; directory names only, so AUTOEXEC.BAT and BARN.TXT do not count.
      {{"dl", "a", "b"}, nullptr, false, false, "* Scanning for B...\n   C:\\BAT\\BAT\n", 0},
      {{"m"}, nullptr, false, false, com, 0},
      // An empty argument is no word: what is left is the single word m, or ml .bat.
      {{"m", ""}, nullptr, false, false, com, 0},
      {{"", "ml", ".bat"}, nullptr, false, true, bat, 0},
      {{}, nullptr, true, false, nullptr, 1},
      {{""}, nullptr, true, false, nullptr, 1},
      {{"", ""}, nullptr, true, false, nullptr, 1},
      {{}, "exec \"$0\"   ", true, false, nullptr, 1},
      {{}, "exec \"$0\" \t  \t", true, false, nullptr, 1},
  };
  // clang-format on
  for (const WordsCase& c : cases) {
    std::string label = "args:";
    for (const auto& a : c.args) label += " '" + a + "'";
    if (c.shell) label += std::string(" via sh -c '") + c.shell + "'";
    SCOPED_TRACE(label);
    TempDir t;
    make_tree(t.path, {"AUTOEXEC.BAT", "COMMAND.COM", "BAT/", "COMM/QMODEM/", "COMM/BARN.TXT",
                       "DOS/FOO.COM", "DOS/QMODEM.EXE"});
    RunOptions opt = on_c(t.path);
    if (c.shell) opt.prefix = {"sh", "-c", c.shell};
    if (c.usage) {
      // The usage screen opens and builds nothing.
      Result r = run(c.args, opt);
      EXPECT_EQ(r.status, c.status) << r.err;
      EXPECT_EQ(r.out.substr(0, title.size() + usage_head.size()), title + usage_head);
      EXPECT_EQ(r.out.find("Recording"), std::string::npos);
      EXPECT_FALSE(exists(t / "FINDFIL1.DAT"));
      EXPECT_FALSE(exists(t / "FINDFIL2.DAT"));
      continue;
    }
    ASSERT_EQ(run({"m", "zzzz"}, on_c(t.path)).status, 2);
    std::string dirs = dirs_of(t.path), names = names_of(t.path);
    make_tree(t.path, {"XYZ.TXT"});
    Result r = run(c.args, opt);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, title + (c.rebuilds ? recording : "") + c.screen);
    EXPECT_EQ(dirs_of(t.path), dirs);
    if (c.rebuilds) {
      EXPECT_NE(names_of(t.path).find("XYZ.TXT      -> 000000\r\n"), std::string::npos);
    } else {
      EXPECT_EQ(names_of(t.path), names);
    }
  }
}

// The program's own words: alone they ask for the usage screen or the version, and touch
// no index; as the last of two words they are search texts as any other.
TEST(E2eIndexOptions, HelpAndVersionWords) {
  TempDir t;
  make_example(t.path);
  Result bare = run({}, on_c(t.path));
  EXPECT_EQ(bare.status, 1);
  EXPECT_EQ(bare.out, title + usage_screen) << "the usage screen is the DOS program's";
  // --help: the same two pages, then a third part of the program's own words and variables,
  // and where the manual is.
  for (const char* w : {"--help", "-h"}) {
    SCOPED_TRACE(w);
    Result r = run({w}, on_c(t.path));
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(r.out.substr(0, bare.out.size()), bare.out);
    const std::string third = r.out.substr(bare.out.size());
    for (const char* named : {"\n  --help", "\n  --rebuild, --watch", "\n  --pick", "\n  --paths",
                              "--paths0", "\n  --complete", " VOSKET_DRIVES ", "\n  VOSKET_QUIET",
                              "\n  VOSKET_RANK", "\n  VOSKET_FULL_WALK", "\n  VOSKET_EXPLAIN",
                              "\n  VOSKET_CD_FILE", "\nManuals: man vosket, and /"})
      EXPECT_NE(third.find(named), std::string::npos) << named << " in:\n" << third;
    EXPECT_NE(third.find("/VOSKET.DOC\n"), std::string::npos) << third;
    size_t lines = 0, at = 0;
    for (size_t end; (end = third.find('\n', at)) != std::string::npos; at = end + 1, ++lines)
      if (third.compare(at, 8, "Manuals:") != 0) {  // the install's folder is as it is
        EXPECT_LE(end - at, 78u) << third.substr(at, end - at);
      }
    EXPECT_LE(lines, 13u) << "with the second page, one screen of 24 lines";
  }
  for (const char* w : {"--version", "-V"}) {
    Result r = run({w}, on_c(t.path));
    EXPECT_EQ(r.status, 0) << w;
    EXPECT_EQ(r.out, "vosket " VOSKET_VERSION "\n") << w;
  }
  EXPECT_FALSE(exists(t / "FINDFIL1.DAT"));
  Result r = run({"l", "-h"}, on_c(t.path));
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, title + recording + "* Scanning for -H...\n* Path/File Not Found.\n");
}

// ---------------------------------------------------------------------------------------
// The walk.

TEST(E2eIndexWalk, LeavesOutHiddenReadOnlyAndOtherDrivesDirectories) {
  TempDir t;
  make_tree(t.path, {".hid/IN.TXT", ".hid/SUBD/", "RO/IN.TXT", "RO/SUBD/", "SUB/IN.TXT",
                     "SUB/DEEP/", "KEEP/RO2/IN.TXT", ".profile"});
  ASSERT_EQ(chmod((t / "RO").c_str(), 0555), 0);
  ASSERT_EQ(chmod((t / "KEEP/RO2").c_str(), 0500), 0);
  RunOptions opt = on_c(t.path);
  opt.env = {"VOSKET_DRIVES=C=" + t.path + ";D=" + t.path + "/SUB"};
  Result r = run({"m", "zzzz"}, opt);
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(dirs_of(t.path), "000000 C:\r\n000001 C:\\KEEP\r\n");
  EXPECT_EQ(names_of(t.path),
            "C:           -> 000000\r\n"
            ".profile     -> 000000\r\n"
            "FINDFIL1.DAT -> 000000\r\n"
            "FINDFIL2.DAT -> 000000\r\n"
            "KEEP         -> 000001\r\n");
}

// In a directory that may be listed but not searched, nothing of a subdirectory can be
// looked up: each is a forbidden directory, recorded with an empty block. Hidden ones are
// still left out, by their name; whether one is read-only cannot be told, so it is kept.
TEST(E2eIndexWalk, RecordsTheSubdirectoriesOfADirectoryItCannotSearch) {
  TempDir t;
  make_tree(t.path, {"P/F.TXT", "P/SUB/X.TXT", "P/.HID/Y.TXT", "P/RO/Z.TXT"});
  ASSERT_EQ(chmod((t / "P/RO").c_str(), 0555), 0);
  RunOptions opt = on_c(t.path);
  if (geteuid() == 0) {  // root searches anywhere: the run is nobody's, and so is the tree
    std::string why;
    if (!run_as_user(opt, 65534, 65534, why)) GTEST_SKIP() << why;
    for (const auto& e : fs::recursive_directory_iterator(t.path))
      ASSERT_EQ(lchown(e.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown(t.path.c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(chmod((t / "P").c_str(), 0644), 0);
  Result r = run({"m", "zzzz"}, opt);
  chmod((t / "P").c_str(), 0755);
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(dirs_of(t.path),
            "000000 C:\r\n000001 C:\\P\r\n000002 C:\\P\\RO\r\n000003 C:\\P\\SUB\r\n");
  EXPECT_EQ(names_of(t.path),
            "C:           -> 000000\r\n"
            "FINDFIL1.DAT -> 000000\r\n"
            "FINDFIL2.DAT -> 000000\r\n"
            "P            -> 000001\r\n"
            "F.TXT        -> 000001\r\n"
            "RO           -> 000002\r\n"
            "SUB          -> 000003\r\n");
}

TEST(E2eIndexWalk, StopsAtAMountPoint) {
  // Any user may mount a tmpfs in a user and mount namespace of its own.
  TempDir probe;
  std::string cmd = "unshare -rm sh -c 'mount -t tmpfs tmpfs " + probe.path + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0)
    GTEST_SKIP() << "cannot mount a tmpfs in a user and mount namespace here (unshare -rm)";
  TempDir t;
  make_tree(t.path, {"KEEP/", "MNT/"});
  RunOptions opt = on_c(t.path);
  // The binary runs in a mount namespace of its own where MNT holds a tmpfs with a file
  // and a directory in it.
  opt.prefix = {
      "unshare", "-rm", "sh", "-c",
      "mount -t tmpfs tmpfs MNT && : > MNT/INSIDE && mkdir MNT/SUBD && exec \"$0\" \"$@\""};
  Result r = run({"m", "zzzz"}, opt);
  ASSERT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(dirs_of(t.path), "000000 C:\r\n000001 C:\\KEEP\r\n");
  EXPECT_EQ(names_of(t.path),
            "C:           -> 000000\r\n"
            "FINDFIL1.DAT -> 000000\r\n"
            "FINDFIL2.DAT -> 000000\r\n"
            "KEEP         -> 000001\r\n");
}

TEST(E2eIndexWalk, ListsLinksSpecialFilesAndDotFilesAndEntersDottedNames) {
  TempDir t;
  make_tree(t.path, {".profile", "OLD.BAK/X.TXT", "LOOP/", "EMPTY/"});
  ASSERT_EQ(symlink(".", (t / "a").c_str()), 0);  // a loop in the root
  ASSERT_EQ(symlink(".", (t / "LOOP/self").c_str()), 0);
  ASSERT_EQ(symlink("..", (t / "LOOP/up").c_str()), 0);
  ASSERT_EQ(symlink("OLD.BAK", (t / "ln").c_str()), 0);
  ASSERT_EQ(mkfifo((t / "fifo").c_str(), 0644), 0);
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock = t / "sock";
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(s);

  Result r = run({"m", "zzzz"}, on_c(t.path));
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(dirs_of(t.path),
            "000000 C:\r\n000001 C:\\EMPTY\r\n000002 C:\\LOOP\r\n000003 C:\\OLD.BAK\r\n");
  EXPECT_EQ(names_of(t.path),
            "C:           -> 000000\r\n"
            ".profile     -> 000000\r\n"
            "FINDFIL1.DAT -> 000000\r\n"
            "FINDFIL2.DAT -> 000000\r\n"
            "a            -> 000000\r\n"
            "fifo         -> 000000\r\n"
            "ln           -> 000000\r\n"
            "sock         -> 000000\r\n"
            "EMPTY        -> 000001\r\n"
            "LOOP         -> 000002\r\n"
            "self         -> 000002\r\n"
            "up           -> 000002\r\n"
            "OLD.BAK      -> 000003\r\n"
            "X.TXT        -> 000003\r\n");
}

TEST(E2eIndexWalk, NumbersDirectoriesInPreOrder) {
  TempDir t;
  // Byte order puts every upper-case name before a lower-case one.
  make_tree(t.path,
            {"A/F0", "A/B/C/F1", "A/B/D/", "A/B2/", "B/", "Z/Y/", "Z/F3", "a/1/", "a/2/F2"});
  Result r = run({"m", "zzzz"}, on_c(t.path));
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(dirs_of(t.path),
            "000000 C:\r\n"
            "000001 C:\\A\r\n"
            "000002 C:\\A\\B\r\n"
            "000003 C:\\A\\B\\C\r\n"
            "000004 C:\\A\\B\\D\r\n"
            "000005 C:\\A\\B2\r\n"
            "000006 C:\\B\r\n"
            "000007 C:\\Z\r\n"
            "000008 C:\\Z\\Y\r\n"
            "000009 C:\\a\r\n"
            "000010 C:\\a\\1\r\n"
            "000011 C:\\a\\2\r\n");
  EXPECT_EQ(names_of(t.path),
            "C:           -> 000000\r\n"
            "FINDFIL1.DAT -> 000000\r\n"
            "FINDFIL2.DAT -> 000000\r\n"
            "A            -> 000001\r\n"
            "F0           -> 000001\r\n"
            "B            -> 000002\r\n"
            "C            -> 000003\r\n"
            "F1           -> 000003\r\n"
            "D            -> 000004\r\n"
            "B2           -> 000005\r\n"
            "B            -> 000006\r\n"
            "Z            -> 000007\r\n"
            "F3           -> 000007\r\n"
            "Y            -> 000008\r\n"
            "a            -> 000009\r\n"
            "1            -> 000010\r\n"
            "2            -> 000011\r\n"
            "F2           -> 000011\r\n");
  // Directory ten reads back as ten, not as an octal eight.
  r = run({"d", "1"}, on_c(t.path));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, title + "* Scanning for 1...\n* Found: C:\\a\\1\\1\n* Changed to C:\\a\\1\n");
}

TEST(E2eIndexWalk, EscapesBlanksControlsAndBackslashesInNames) {
  TempDir t, aside;
  make_tree(t.path, {"a b c d", "A B/x\ty", "A B/new\nline", "A B/back\\slash", "D\\IR/F"});
  Result r = run({"m", "zzzz"}, on_c(t.path));
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(dirs_of(t.path), "000000 C:\r\n000001 C:\\A/20B\r\n000002 C:\\D/5CIR\r\n");
  // Padding counts the written form: a/20b/20c/20d is 13 long, back/5Cslash 12.
  EXPECT_EQ(names_of(t.path),
            "C:           -> 000000\r\n"
            "FINDFIL1.DAT -> 000000\r\n"
            "FINDFIL2.DAT -> 000000\r\n"
            "a/20b/20c/20d -> 000000\r\n"
            "A/20B        -> 000001\r\n"
            "back/5Cslash -> 000001\r\n"
            "new/0Aline   -> 000001\r\n"
            "x/09y        -> 000001\r\n"
            "D/5CIR       -> 000002\r\n"
            "F            -> 000002\r\n");

  struct Search {
    std::vector<std::string> args;
    const char* screen;  // after the title
    const char* lands;   // host directory below the root for a change, else null
  };
  const Search searches[] = {
      {{"l", " "}, "* Scanning for  ...\n   C:\\a b c d\n   C:\\A B\\A B\n", nullptr},
      {{"l", "line"}, "* Scanning for LINE...\n   C:\\A B\\new/0Aline\n", nullptr},
      {{"k\\s"},
       "* Scanning for K\\S...\n* Found: C:\\A B\\back\\slash\n* Changed to C:\\A B\n",
       "A B"},
      {{"d", "d\\i"},
       "* Scanning for D\\I...\n* Found: C:\\D\\IR\\D\\IR\n* Changed to C:\\D\\IR\n",
       "D\\IR"},
  };
  for (const Search& s : searches) {
    SCOPED_TRACE(s.args.back());
    RunOptions opt = on_c(t.path);
    std::string cdfile = aside / "cd";
    unlink(cdfile.c_str());
    opt.env.push_back("VOSKET_CD_FILE=" + cdfile);
    r = run(s.args, opt);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, title + s.screen);
    if (s.lands) {
      EXPECT_EQ(read_file(cdfile), t / s.lands);
    }
  }
  // A tab in a name is found by a tab and shown in its escaped form.
  r = run({"l", "\t"}, on_c(t.path));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\n   C:\\A B\\x/09y\n"), std::string::npos) << r.out;
}

TEST(E2eIndexWalk, WritesLongPathsWhole) {
  TempDir t, aside;
  const std::string l(40, 'L'), m(40, 'M'), n(40, 'N');
  make_tree(t.path, {l + "/" + m + "/" + n + "/INNER.TXT"});
  Result r = run({"m", "zzzz"}, on_c(t.path));
  EXPECT_EQ(r.status, 2) << r.err;
  const std::string deep = "C:\\" + l + "\\" + m + "\\" + n;  // 125 characters
  EXPECT_EQ(dirs_of(t.path), "000000 C:\r\n000001 C:\\" + l + "\r\n000002 C:\\" + l + "\\" + m +
                                 "\r\n000003 " + deep + "\r\n");
  EXPECT_EQ(names_of(t.path),
            "C:           -> 000000\r\nFINDFIL1.DAT -> 000000\r\nFINDFIL2.DAT -> 000000\r\n" + l +
                " -> 000001\r\n" + m + " -> 000002\r\n" + n +
                " -> 000003\r\nINNER.TXT    -> 000003\r\n");
  RunOptions opt = on_c(t.path);
  opt.env.push_back("VOSKET_CD_FILE=" + aside / "cd");
  r = run({"inner"}, opt);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, title + "* Scanning for INNER...\n* Found: " + deep +
                       "\\INNER.TXT\n* Changed to " + deep + "\n");
  EXPECT_EQ(read_file(aside / "cd"), t / (l + "/" + m + "/" + n));
}

// ---------------------------------------------------------------------------------------
// Rebuilds.

TEST(E2eIndexRebuild, LeavesNoTraceOfALargerOldIndex) {
  TempDir t;
  make_example(t.path);
  std::string big_dirs = example_dirs, big_names = example_names;
  for (int i = 3; i < 600; ++i) {
    big_dirs +=
        "000" + std::to_string(i) + " C:\\GONE\\DIRECTORY\\NUMBER" + std::to_string(i) + "\r\n";
    big_names += "GONE" + std::to_string(i) + ".TXT -> 000" + std::to_string(i) + "\r\n";
  }
  write_file(t / "FINDFIL1.DAT", big_dirs);
  write_file(t / "FINDFIL2.DAT", big_names);
  Result r = run({"m", "zzzz"}, on_c(t.path));
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(dirs_of(t.path), example_dirs);
  EXPECT_EQ(names_of(t.path), example_names);
}

struct UnusableCase {
  const char* what;
  const char* dirs;   // null: no directory file
  const char* names;  // null: no names file
  bool rebuilds;
};

TEST(E2eIndexRebuild, RebuildsAnIndexItCannotUse) {
  const std::string ex_d = example_dirs, ex_n = example_names;
  const UnusableCase cases[] = {
      {"empty directory file", "", ex_n.c_str(), true},
      {"first record not the root", "000001 C:\\DOS\r\n000002 C:\\UTIL\r\n", ex_n.c_str(), true},
      {"root record of another drive", "000000 D:\r\n000001 D:\\DOS\r\n", ex_n.c_str(), true},
      {"first record not a record", "garbage\r\n", ex_n.c_str(), true},
      {"names file missing", ex_d.c_str(), nullptr, true},
      {"directory file missing", nullptr, ex_n.c_str(), true},
      // A whole index is used as it stands, even when the drive has changed since.
      {"usable index", ex_d.c_str(), "C:           -> 000000\r\nOLD.TXT      -> 000000\r\n", false},
  };
  for (const UnusableCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    make_example(t.path);
    if (c.dirs) write_file(t / "FINDFIL1.DAT", c.dirs);
    if (c.names) write_file(t / "FINDFIL2.DAT", c.names);
    Result r = run({"com"}, on_c(t.path));
    EXPECT_EQ(r.err, "");
    if (c.rebuilds) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, title + recording +
                           "* Scanning for COM...\n* Found: C:\\COMMAND.COM\n* Changed to C:\\\n");
      EXPECT_EQ(dirs_of(t.path), example_dirs);
      EXPECT_EQ(names_of(t.path), example_names);
    } else {
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.out, title + "* Scanning for COM...\n* Path/File Not Found.\n");
      EXPECT_EQ(dirs_of(t.path), c.dirs);
      EXPECT_EQ(names_of(t.path), c.names);
    }
  }
}

TEST(E2eIndexRebuild, KeepsThePermissionBitsOfTheIndexFiles) {
  TempDir t;
  make_example(t.path);
  ASSERT_EQ(run({"zzzz"}, on_c(t.path)).status, 2);
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(mode_of(t / "FINDFIL1.DAT"), 0666 & ~mask);
  EXPECT_EQ(mode_of(t / "FINDFIL2.DAT"), 0666 & ~mask);
  ASSERT_EQ(chmod((t / "FINDFIL1.DAT").c_str(), 0640), 0);
  ASSERT_EQ(chmod((t / "FINDFIL2.DAT").c_str(), 0604), 0);
  ASSERT_EQ(run({"m", "zzzz"}, on_c(t.path)).status, 2);
  EXPECT_EQ(mode_of(t / "FINDFIL1.DAT"), 0640u);
  EXPECT_EQ(mode_of(t / "FINDFIL2.DAT"), 0604u);
  EXPECT_EQ(dirs_of(t.path), example_dirs);
}

// ---------------------------------------------------------------------------------------
// A rebuild that fails leaves the old index as it was (or no index when there was none),
// removes its temporary files, says why on standard error and ends with status 3.

void expect_index_kept(const std::string& root, bool had_index) {
  if (had_index) {
    EXPECT_EQ(dirs_of(root), example_dirs);
    EXPECT_EQ(names_of(root), example_names);
  } else {
    EXPECT_FALSE(exists(root + "/FINDFIL1.DAT"));
    EXPECT_FALSE(exists(root + "/FINDFIL2.DAT"));
  }
  EXPECT_EQ(temp_files(root), std::vector<std::string>{});
}

// Makes opt a run as a user who may read the tree at root but not write in its root folder;
// false, with why, when no such run can be made.
bool as_reader_of(RunOptions& opt, const std::string& root, const std::string& cache,
                  std::string& why) {
  opt = on_c(root);
  opt.env.push_back("XDG_CACHE_HOME=" + cache);
  if (geteuid() == 0) {
    // Root writes anywhere: run as nobody, who owns the cache and nothing of the tree.
    if (!run_as_user(opt, 65534, 65534, why)) return false;
    EXPECT_EQ(chmod(root.c_str(), 0755), 0);
    EXPECT_EQ(chown(cache.c_str(), 65534, 65534), 0);
  } else {
    EXPECT_EQ(chmod(root.c_str(), 0555), 0);
  }
  return true;
}

TEST(E2eIndexFailure, ReadOnlyDriveRootWithAnIndex) {
  TempDir t, cache;
  make_example(t.path);
  ASSERT_EQ(run({"zzzz"}, on_c(t.path)).status, 2);
  RunOptions opt;
  std::string why;
  if (!as_reader_of(opt, t.path, cache.path, why)) GTEST_SKIP() << why;
  Result r = run({"m", "zzzz"}, opt);  // the index in use is the root's: it stays as it was
  EXPECT_EQ(r.status, 3) << r.out;
  expect_failure_message(r.err, t / "FINDFIL");
  EXPECT_NE(r.err.find("left as it was"), std::string::npos) << r.err;
  r = run({"format"}, opt);  // and it is still read
  EXPECT_EQ(r.status, 0) << r.err;
  chmod(t.path.c_str(), 0755);
  expect_index_kept(t.path, true);
  EXPECT_FALSE(exists(cache / "vosket/C")) << "no index in the cache (the jump's history may be)";
}

TEST(E2eIndexUnwritableRoot, TheIndexIsKeptInTheUsersCache) {
  TempDir t, cache;
  make_example(t.path);
  RunOptions opt;
  std::string why;
  if (!as_reader_of(opt, t.path, cache.path, why)) GTEST_SKIP() << why;
  const std::string place = cache / "vosket/C";
  Result r = run({"zzzz"}, opt);
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.out, title + recording + "* Scanning for ZZZZ...\n* Path/File Not Found.\n");
  EXPECT_NE(r.err.find(place), std::string::npos) << "the place is named: " << r.err;
  EXPECT_FALSE(exists(t / "FINDFIL1.DAT"));
  EXPECT_FALSE(exists(t / "FINDFIL2.DAT"));
  // Not on the drive, so not in the root's block.
  const std::string names =
      "C:           -> 000000\r\nCOMMAND.COM  -> 000000\r\nDOS          -> 000001\r\n"
      "FORMAT.COM   -> 000001\r\nUTIL         -> 000002\r\n";
  EXPECT_EQ(read_file(place + "/FINDFIL1.DAT"), example_dirs);
  EXPECT_EQ(read_file(place + "/FINDFIL2.DAT"), names);
  // A later search reads it there; m records it there.
  r = run({"format"}, opt);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, title +
                       "* Scanning for FORMAT...\n* Found: C:\\DOS\\FORMAT.COM\n"
                       "* Changed to C:\\DOS\n");
  chmod(t.path.c_str(), 0755);
  make_tree(t.path, {"NEW.TXT"});
  if (geteuid() != 0) chmod(t.path.c_str(), 0555);
  r = run({"m", "new"}, opt);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(read_file(place + "/FINDFIL2.DAT").find("NEW.TXT      -> 000000"), std::string::npos);
  chmod(t.path.c_str(), 0755);
  EXPECT_FALSE(exists(t / "FINDFIL1.DAT"));
}

// ---------------------------------------------------------------------------------------
// Two users sharing a drive's root: the `nobody` account and one made for the test.

// A user made for the test and removed with it; only root can make one.
struct TestUser {
  std::string name = "vosket-t" + std::to_string(getpid());
  uid_t uid = 0;
  gid_t gid = 0;
  bool made = false;
  TestUser() {
    if (geteuid() != 0 ||
        std::system(("useradd -M -N -s /usr/sbin/nologin " + name + " >/dev/null 2>&1").c_str()) !=
            0)
      return;
    if (const passwd* pw = getpwnam(name.c_str())) {
      uid = pw->pw_uid;
      gid = pw->pw_gid;
      made = true;
    }
  }
  ~TestUser() {
    if (made) {
      EXPECT_EQ(std::system(("userdel " + name + " >/dev/null 2>&1").c_str()), 0);
    }
  }
};

// Makes opt a run as uid:gid with a umask of 077 and a cache folder of its own; false, with
// why, when that user cannot run the program.
bool as_user(RunOptions& opt, const std::string& root, uid_t uid, gid_t gid,
             const std::string& cache, std::string& why) {
  opt = on_c(root);
  if (!run_as_user(opt, uid, gid, why, {"sh", "-c", "umask 077 && exec \"$0\" \"$@\""}))
    return false;
  EXPECT_EQ(chown(cache.c_str(), uid, gid), 0);
  opt.env.push_back("XDG_CACHE_HOME=" + cache);
  return true;
}

// One user's index, unreadable to the other, is not missing to the other's search: it is
// refused, naming the file, the reason and its owner, and left as it is; where the other
// cannot write the root, the other's own index in the cache folder is used instead.
TEST(E2eSharedRoot, AnIndexAnotherUserCannotReadIsNeverTakenOver) {
  TestUser ann;
  if (!ann.made) GTEST_SKIP() << "making a second user needs root (useradd)";
  const struct {
    mode_t root_mode;
    int status;        // of the other user's search
    bool other_cache;  // the other user's index is kept in their cache folder
  } cases[] = {{0777, 3, false}, {01777, 3, false}, {0755, 2, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE("root mode " + std::to_string(c.root_mode));
    TempDir t, ann_cache, other_cache;
    make_example(t.path);
    ASSERT_EQ(chown(t.path.c_str(), ann.uid, ann.gid), 0);
    ASSERT_EQ(chmod(t.path.c_str(), c.root_mode), 0);
    RunOptions ann_run, other;
    std::string why;
    if (!as_user(ann_run, t.path, ann.uid, ann.gid, ann_cache.path, why) ||
        !as_user(other, t.path, 65534, 65534, other_cache.path, why))
      GTEST_SKIP() << why;
    Result r = run({"zzzz"}, ann_run);
    ASSERT_EQ(r.status, 2) << r.err;
    ASSERT_EQ(mode_of(t / "FINDFIL1.DAT"), 0600u);
    const std::string dirs = dirs_of(t.path), names = names_of(t.path);
    r = run({"zzzz"}, other);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 3) {
      expect_failure_message(
          r.err, t / "FINDFIL1.DAT: Permission denied (it belongs to " + ann.name + ")");
    }
    EXPECT_EQ(exists(other_cache / "vosket/C/FINDFIL1.DAT"), c.other_cache);
    EXPECT_EQ(dirs_of(t.path), dirs);
    EXPECT_EQ(names_of(t.path), names);
    struct stat st {};
    EXPECT_EQ(lstat((t / "FINDFIL1.DAT").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ann.uid) << "the index changed hands";
  }
}

// In a sticky root another user may put a file of theirs where an index file of ours
// belongs. A rebuild then fails before it removes anything, naming the file and its owner,
// and the next one fails the same way rather than finding our index gone.
TEST(E2eSharedRoot, AStrangersFileInAStickyRootStopsTheRebuildBeforeTheCommit) {
  TestUser ann;
  if (!ann.made) GTEST_SKIP() << "making a second user needs root (useradd)";
  for (bool had_dir_file : {false, true}) {
    SCOPED_TRACE(had_dir_file ? "beside ann's directory file" : "on ann's first run");
    TempDir t, ann_cache;
    make_example(t.path);
    ASSERT_EQ(chmod(t.path.c_str(), 01777), 0);
    if (had_dir_file) {
      write_file(t / "FINDFIL1.DAT", example_dirs);
      ASSERT_EQ(chown((t / "FINDFIL1.DAT").c_str(), ann.uid, ann.gid), 0);
    }
    write_file(t / "FINDFIL2.DAT", "not an index\r\n");
    ASSERT_EQ(chown((t / "FINDFIL2.DAT").c_str(), 65534, 65534), 0);
    RunOptions opt;
    std::string why;
    if (!as_user(opt, t.path, ann.uid, ann.gid, ann_cache.path, why)) GTEST_SKIP() << why;
    for (int pass = 0; pass < 2; ++pass) {
      Result r = run({"m", "zzzz"}, opt);
      EXPECT_EQ(r.status, 3) << r.out;
      expect_failure_message(r.err, t / "FINDFIL2.DAT: it belongs to nobody");
      EXPECT_NE(r.err.find(had_dir_file ? "left as it was" : "no index was recorded"),
                std::string::npos)
          << r.err;
      EXPECT_EQ(read_file(t / "FINDFIL2.DAT"), "not an index\r\n");
      EXPECT_EQ(exists(t / "FINDFIL1.DAT"), had_dir_file);
      if (had_dir_file) {
        EXPECT_EQ(dirs_of(t.path), example_dirs);
      }
      EXPECT_EQ(temp_files(t.path), std::vector<std::string>{});
    }
  }
}

TEST(E2eIndexFailure, WriteErrorThroughAFileSizeLimit) {
  for (bool had_index : {true, false}) {
    SCOPED_TRACE(had_index ? "over an index" : "first run");
    TempDir t;
    make_example(t.path);
    if (had_index) {
      ASSERT_EQ(run({"zzzz"}, on_c(t.path)).status, 2);
    }
    for (int i = 0; i < 200; ++i) make_tree(t.path, {"DOS/FILE" + std::to_string(i) + ".TXT"});
    RunOptions opt = on_c(t.path);
    opt.fsize_limit = 1024;  // more than the old index, less than the new names file
    Result r = run({"m", "zzzz"}, opt);
    EXPECT_EQ(r.status, 3) << r.out;
    expect_failure_message(r.err, t / "FINDFIL2.DAT");
    expect_index_kept(t.path, had_index);
  }
}

// Under a file-size limit a write fails like one to a full disk, also when standard error
// is a file the limit holds too: status 3, never death by the signal.
TEST(E2eIndexFailure, AFileSizeLimitWithStandardErrorToAFile) {
  for (long limit : {0L, 1024L}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    TempDir t, logs;
    make_example(t.path);
    ASSERT_EQ(run({"zzzz"}, on_c(t.path)).status, 2);
    for (int i = 0; i < 200; ++i) make_tree(t.path, {"DOS/FILE" + std::to_string(i) + ".TXT"});
    RunOptions opt = on_c(t.path);
    opt.fsize_limit = limit;
    const std::string err_file = logs / "err";
    opt.prefix = {"sh", "-c", "exec \"$0\" \"$@\" 2>" + err_file};
    Result r = run({"m", "zzzz"}, opt);
    EXPECT_EQ(r.status, 3) << r.out;
    // With no room at all, not even the message fits.
    if (limit > 0) expect_failure_message(read_file(err_file), t / "FINDFIL2.DAT");
    expect_index_kept(t.path, true);
  }
}

// Starts the binary with its standard output on a pipe that is already full. Its first
// write there is the flush of the recording line, made once both new files exist and the
// clean-up on signals is in place, so the run then waits inside its rebuild for as long as
// the test likes.
tu::Started start_stuck(const std::vector<std::string>& args, const std::string& root,
                        int ignored = 0) {
  RunOptions opt = on_c(root);
  opt.ignored_signal = ignored;
  tu::Started s = tu::start(args, opt, true);
  close(s.in);
  return s;
}

char state_of(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : '?';
}

// Waits until the run has both new files and sleeps (in the write to the full pipe).
bool wait_until_stuck(const tu::Started& s, const std::string& root) {
  const struct timespec tick = {0, 1000000};
  for (int i = 0; i < 60000; ++i) {
    siginfo_t info{};
    // Ended before that? Looked at without reaping, so that the pid stays ours to kill.
    if (waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid != 0)
      return false;
    if (new_files_open(s.pid, root) == 2 && state_of(s.pid) == 'S') return true;
    nanosleep(&tick, nullptr);
  }
  return false;
}

std::string drain(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  close(fd);
  return s;
}

struct SignalCase {
  int sig;
  bool had_index;
};

TEST(E2eIndexFailure, SignalDuringARebuild) {
  const SignalCase cases[] = {
      {SIGTERM, true}, {SIGINT, true}, {SIGHUP, true}, {SIGTERM, false}, {SIGINT, false},
  };
  for (const SignalCase& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.sig)) + (c.had_index ? ", over an index" : ", first run"));
    TempDir t;
    make_example(t.path);
    if (c.had_index) {
      ASSERT_EQ(run({"zzzz"}, on_c(t.path)).status, 2);
    }
    tu::Started s = start_stuck({"m", "zzzz"}, t.path);
    ASSERT_GT(s.pid, 0);
    bool stuck = wait_until_stuck(s, t.path);
    if (stuck)
      kill(s.pid, c.sig);
    else
      kill(s.pid, SIGKILL);
    int st = 0;
    waitpid(s.pid, &st, 0);
    std::string err = drain(s.err);
    close(s.out);
    ASSERT_TRUE(stuck) << "the run never stood inside its rebuild";
    ASSERT_TRUE(WIFEXITED(st)) << "died of signal " << WTERMSIG(st);
    EXPECT_EQ(WEXITSTATUS(st), 3);
    expect_failure_message(err, t.path);  // the drive whose index was being recorded
    expect_index_kept(t.path, c.had_index);
  }
}

TEST(E2eIndexFailure, AnIgnoredHangupDoesNotStopARebuild) {
  TempDir t;
  make_example(t.path);
  tu::Started s = start_stuck({"m", "zzzz"}, t.path, SIGHUP);
  ASSERT_GT(s.pid, 0);
  bool stuck = wait_until_stuck(s, t.path);
  kill(s.pid, stuck ? SIGHUP : SIGKILL);
  std::string out = drain(s.out);  // lets the run go on past its first flush
  std::string err = drain(s.err);
  int st = 0;
  waitpid(s.pid, &st, 0);
  ASSERT_TRUE(stuck) << "the run never stood inside its rebuild";
  ASSERT_TRUE(WIFEXITED(st)) << "died of signal " << WTERMSIG(st);
  EXPECT_EQ(WEXITSTATUS(st), 2) << err;
  EXPECT_EQ(dirs_of(t.path), example_dirs);
  EXPECT_EQ(names_of(t.path), example_names);
  EXPECT_TRUE(temp_files(t.path).empty());
}

TEST(E2eIndexFailure, KilledRebuildLeavesNothingALaterRunRecords) {
  for (bool had_index : {true, false}) {
    SCOPED_TRACE(had_index ? "over an index" : "first run");
    TempDir t;
    make_example(t.path);
    if (had_index) {
      ASSERT_EQ(run({"zzzz"}, on_c(t.path)).status, 2);
    }
    tu::Started s = start_stuck({"m", "zzzz"}, t.path);
    ASSERT_GT(s.pid, 0);
    bool stuck = wait_until_stuck(s, t.path);
    kill(s.pid, SIGKILL);
    int st = 0;
    waitpid(s.pid, &st, 0);
    close(s.err);
    close(s.out);
    ASSERT_TRUE(stuck) << "the run never stood inside its rebuild";
    EXPECT_EQ(temp_files(t.path), std::vector<std::string>{});  // unnamed: nothing to remove
    if (had_index) {
      EXPECT_EQ(dirs_of(t.path), example_dirs);
      EXPECT_EQ(names_of(t.path), example_names);
    }
    // The next rebuild (asked for, or because the killed first run left empty files)
    // neither lists the leftovers nor keeps them.
    Result r =
        run(had_index ? std::vector<std::string>{"m", "zzzz"} : std::vector<std::string>{"zzzz"},
            on_c(t.path));
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.out, title + recording + "* Scanning for ZZZZ...\n* Path/File Not Found.\n");
    EXPECT_EQ(dirs_of(t.path), example_dirs);
    EXPECT_EQ(names_of(t.path), example_names);
    EXPECT_EQ(temp_files(t.path), std::vector<std::string>{});
  }
}

// ---------------------------------------------------------------------------------------
// The drive table.

TEST(E2eDriveTable, MalformedTableIsRefusedAndNothingIsWritten) {
  TempDir t;
  make_example(t.path);
  const std::vector<std::string> before = tree_listing(t.path);
  struct Bad {
    std::string table, entry;
  };
  const std::string c = "C=" + t.path;
  const Bad cases[] = {
      {c + ";1=/tmp", "1=/tmp"},
      {c + ";D=tmp", "D=tmp"},
      {c + ";D=", "D="},
      {"D=;" + c, "D="},
      {c + ";c=" + t.path, "c=" + t.path},
      {"C" + t.path, "C" + t.path},
      {c + ";D=" + t.path + "/", "D=" + t.path + "/"},  // one folder under two letters
      {c + ";D=" + t.path + "/../" + fs::path(t.path).filename().string(),
       "D=" + t.path + "/../" + fs::path(t.path).filename().string()},
  };
  for (const Bad& b : cases) {
    SCOPED_TRACE(b.table);
    RunOptions opt;
    opt.cwd = t.path;
    opt.env = {"VOSKET_DRIVES=" + b.table};
    Result r = run({"m", "zzzz"}, opt);
    EXPECT_EQ(r.status, 3);
    expect_failure_message(r.err, "\"" + b.entry + "\"");
    EXPECT_EQ(r.out.find("Recording"), std::string::npos);
    EXPECT_EQ(tree_listing(t.path), before);
    // The usage screen needs no drive.
    r = run({}, opt);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.substr(0, title.size() + usage_head.size()), title + usage_head);
  }
}

// An unplugged disk in the table troubles only a run on that drive; blanks around entries
// mean nothing.
TEST(E2eDriveTable, AMissingRootIsAnErrorOnlyInUse) {
  TempDir t, other;
  make_example(t.path);
  RunOptions opt;
  opt.cwd = t.path;
  opt.env = {"VOSKET_DRIVES= E=/nonexistent/usbstick ; C=" + t.path + " ;\tD=" + other.path + "\t"};
  Result r = run({"format"}, opt);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(dirs_of(t.path), example_dirs);
  opt.cwd = "/";  // under no root: the first entry, the missing one, is the drive in use
  r = run({"format"}, opt);
  EXPECT_EQ(r.status, 3);
  expect_failure_message(r.err, "E: (/nonexistent/usbstick)");
  EXPECT_EQ(r.out.find("Recording"), std::string::npos);
}

// --rebuild records every drive of the table, a line for each, and searches nothing.
TEST(E2eDriveTable, RebuildRecordsEveryDrive) {
  TempDir c, d;
  make_example(c.path);
  make_tree(d.path, {"DATA/X.TXT"});
  RunOptions opt;
  opt.cwd = "/";
  opt.env = {"VOSKET_DRIVES=C=" + c.path + ";D=" + d.path};
  Result r = run({"--rebuild"}, opt);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "* Drive C: (" + c.path + ") recorded in " + c.path + ".\n* Drive D: (" +
                       d.path + ") recorded in " + d.path + ".\n");
  EXPECT_EQ(dirs_of(c.path), example_dirs);
  EXPECT_EQ(dirs_of(d.path), "000000 D:\r\n000001 D:\\DATA\r\n");
  opt.env = {"VOSKET_DRIVES=C=" + c.path + ";E=/nonexistent/usbstick;D=" + d.path};
  r = run({"--rebuild"}, opt);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "* Drive C: (" + c.path + ") recorded in " + c.path + ".\n* Drive D: (" +
                       d.path + ") recorded in " + d.path + ".\n");
  expect_failure_message(r.err, "E: (/nonexistent/usbstick) not recorded");
}

// A root whose name would clear the screen and forge a line is shown in screen form.
TEST(E2eDriveTable, RebuildLineShowsTheRootInScreenForm) {
  TempDir t;
  const std::string root = t / "E\x1b[2J\nF";
  make_tree(root, {"X.TXT"});
  RunOptions opt;
  opt.cwd = "/";
  opt.env = {"VOSKET_DRIVES=C=" + root};
  Result r = run({"--rebuild"}, opt);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string shown = t / "E/1B[2J/0AF";
  EXPECT_EQ(r.out, "* Drive C: (" + shown + ") recorded in " + shown + ".\n");
}

TEST(E2eDriveTable, CurrentDirectoryPicksTheDrive) {
  struct Pick {
    const char* table;  // @ stands for the temporary folder
    const char* cwd;
    const char* indexed;  // the folder that gets the index
    const char* dirs;     // its directory file
  };
  const Pick cases[] = {
      // The deepest root wins, whatever the order of the table.
      {"C=@/tree;D=@/tree/sub", "tree/sub/deeper", "tree/sub",
       "000000 D:\r\n000001 D:\\deeper\r\n"},
      {"D=@/tree/sub;C=@/tree", "tree/sub/deeper", "tree/sub",
       "000000 D:\r\n000001 D:\\deeper\r\n"},
      // Drive C does not take in drive D, which lies inside it.
      {"C=@/tree;D=@/tree/sub", "tree", "tree", "000000 C:\r\n"},
      // Under no root: the first entry.
      {"D=@/tree/sub;C=@/tree", "other", "tree/sub", "000000 D:\r\n000001 D:\\deeper\r\n"},
      // Roots are resolved (a link, a trailing slash) before the current directory is placed.
      {"D=@/other;C=@/link/", "tree/sub", "tree",
       "000000 C:\r\n000001 C:\\sub\r\n000002 C:\\sub\\deeper\r\n"},
  };
  for (const Pick& p : cases) {
    SCOPED_TRACE(std::string(p.table) + " from " + p.cwd);
    TempDir t;
    make_tree(t.path, {"tree/sub/deeper/", "other/"});
    ASSERT_EQ(symlink("tree", (t / "link").c_str()), 0);
    std::string table = p.table;
    for (size_t at; (at = table.find('@')) != std::string::npos;) table.replace(at, 1, t.path);
    RunOptions opt;
    opt.cwd = t / p.cwd;
    opt.env = {"VOSKET_DRIVES=" + table};
    Result r = run({"zzzz"}, opt);
    EXPECT_EQ(r.status, 2) << r.err;
    for (const char* dir : {"tree", "tree/sub", "other"}) {
      std::string root = t / dir;
      if (std::string(dir) == p.indexed) {
        EXPECT_EQ(dirs_of(root), p.dirs) << dir;
      } else {
        EXPECT_FALSE(exists(root + "/FINDFIL1.DAT")) << dir;
      }
    }
  }
}

}  // namespace
