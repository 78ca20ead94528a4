// End-to-end runs of the search: the built binary on small trees, its screen compared
// byte for byte, its cd file and exit status checked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <optional>
#include <thread>

#include "testutil.h"

namespace tu {
namespace {

const std::string kTitle =
    "\n"
    "Vosket v1.00 - The Shareware File/Directory Finder/Changer\n"
    "Free software under the MIT License; see VOSKET.DOC.\n"
    "\n";
const std::string kRecording = "* Recording File Structure...\n\n";
const std::string kNotFound = "* Path/File Not Found.\n";

// The scanning line: the text upper-cased, control bytes shown as /XX.
std::string scanning(std::string text) {
  std::string shown;
  for (char c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      char esc[4];
      std::snprintf(esc, sizeof esc, "/%02X", u);
      shown += esc;
    } else {
      shown += c;
    }
  }
  return "* Scanning for " + shown + "...\n";
}

std::string crlf(std::initializer_list<std::string> lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\r\n";
  return s;
}

bool contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// Drive C: a tree in a temporary folder. The cd file lies beside it, outside the drive.
struct Drive {
  TempDir tmp;
  std::string root, cd_file, drives;

  explicit Drive(const std::vector<std::string>& tree) {
    fs::create_directory(tmp / "c");
    root = fs::canonical(tmp / "c").string();  // the program resolves the drive's root
    for (const std::string& p : tree) make_tree(root, {p});
    cd_file = tmp / "cd";
    drives = "C=" + root;
  }

  Result vosket(const std::vector<std::string>& args) const {
    RunOptions o;
    o.cwd = root;
    o.env = {"VOSKET_DRIVES=" + drives, "VOSKET_CD_FILE=" + cd_file};
    return run(args, o);
  }

  // Records the index, so that the runs after it print no recording line.
  void build() const {
    Result r = vosket({"m", "no such name"});
    ASSERT_EQ(r.status, 2) << r.err;
    ASSERT_EQ(r.out, kTitle + kRecording + scanning("no such name") + kNotFound);
  }

  std::string dir_file() const { return root + "/FINDFIL1.DAT"; }
  std::string names_file() const { return root + "/FINDFIL2.DAT"; }
  void write_index(const std::string& dirs, const std::string& names) const {
    write_file(dir_file(), dirs);
    write_file(names_file(), names);
  }
  std::string host(const std::string& rel) const { return rel.empty() ? root : root + "/" + rel; }
};

// A file name of 120 characters in mixed case, and a 100-character piece of it in lower case.
const std::string kLongName = [] {
  std::string s;
  for (int i = 0; i < 120; ++i) s += static_cast<char>((i % 2 ? 'a' : 'A') + (i * 7) % 26);
  return s;
}();
const std::string kLongText = [] {
  std::string s = kLongName.substr(10, 100);
  for (char& c : s) c = static_cast<char>(c | 0x20);
  return s;
}();

// The screen of a change: the found line and the changed-to line.
std::string change(const std::string& found, const std::string& to) {
  return "* Found: " + found + "\n* Changed to " + to + "\n";
}

struct ScreenCase {
  const char* label;
  std::vector<std::string> args;
  std::string tail;                   // the screen after the scanning line
  std::optional<std::string> cd_rel;  // the cd file's directory, relative to the root
};

TEST(SearchScreen, ChangeListAndDirectoryModesOnOneTree) {
  Drive c({"COMMAND.COM", "DOS/FORMAT.COM", "COMM/QMODEM/QMODEM.EXE", "COMM/TERM.COM",
           "Docs/ReadMe.Txt", "Two Words/my file", "L/" + kLongName, "esc\x1b[2J/bell\x07.txt",
           "two\nlines\x7f", "back\\slash/inside.txt", "Caf\xc3\xa9/menu.txt"});
  c.build();
  const std::nullopt_t none = std::nullopt;
  // clang-format off
  const ScreenCase cases[] = {
      {"file in a subdirectory", {"format"}, change("C:\\DOS\\FORMAT.COM", "C:\\DOS"), "DOS"},
      {"a directory's own name comes before its files", {"qmodem"},
       change("C:\\COMM\\QMODEM\\QMODEM", "C:\\COMM\\QMODEM"), "COMM/QMODEM"},
      {"file in the root", {"command.com"}, change("C:\\COMMAND.COM", "C:\\"), ""},
      {"the root's own name by its letter", {"c"}, change("C:\\C:", "C:\\"), ""},
      {"the root's own name by its colon", {":"}, change("C:\\C:", "C:\\"), ""},
      {"not found", {"nowhere"}, kNotFound, none},
      {"mixed-case host name by a lower-case text", {"readme"},
       change("C:\\Docs\\ReadMe.Txt", "C:\\Docs"), "Docs"},
      {"a text of 100 characters in a name of 120", {kLongText},
       change("C:\\L\\" + kLongName, "C:\\L"), "L"},
      {"names with spaces", {"my file"},
       change("C:\\Two Words\\my file", "C:\\Two Words"), "Two Words"},
      {"control bytes shown escaped", {"bell"},
       change("C:\\esc/1B[2J\\bell/07.txt", "C:\\esc/1B[2J"), "esc\x1b[2J"},
      {"a line feed and a delete shown escaped", {"lines"},
       change("C:\\two/0Alines/7F", "C:\\"), ""},
      {"a backslash inside a directory's name", {"inside"},
       change("C:\\back\\slash\\inside.txt", "C:\\back\\slash"), "back\\slash"},
      {"bytes from 0x80 up kept", {"menu"},
       change("C:\\Caf\xc3\xa9\\menu.txt", "C:\\Caf\xc3\xa9"), "Caf\xc3\xa9"},
      {"list mode, control bytes", {"l", "lines"}, "   C:\\two/0Alines/7F\n", none},
      {"list mode, a typed control byte", {"l", "\x1b[2j"}, "   C:\\esc/1B[2J\\esc/1B[2J\n", none},
      {"list mode, not found", {"l", "nowhere"}, kNotFound, none},
      {"list mode, names with spaces", {"l", "o w"}, "   C:\\Two Words\\Two Words\n", none},
      {"option d never finds the root", {"d", "C:"}, kNotFound, none},
      {"option d skips file names", {"d", "format"}, kNotFound, none},
      {"option d finds a directory's name", {"d", "qmodem"},
       change("C:\\COMM\\QMODEM\\QMODEM", "C:\\COMM\\QMODEM"), "COMM/QMODEM"},
      {"option d in list mode", {"dl", "com"}, "   C:\\COMM\\COMM\n", none},
  };
  // clang-format on
  for (const ScreenCase& k : cases) {
    SCOPED_TRACE(k.label);
    fs::remove(c.cd_file);
    Result r = c.vosket(k.args);
    EXPECT_EQ(r.status, k.tail == kNotFound ? 2 : 0);
    EXPECT_EQ(r.out, kTitle + scanning(k.args.back()) + k.tail);
    EXPECT_EQ(r.err, "");
    if (k.cd_rel) {
      EXPECT_EQ(read_file(c.cd_file), c.host(*k.cd_rel));  // the bytes of the path, nothing after
    } else {
      EXPECT_FALSE(exists(c.cd_file)) << "a miss or a listing writes no cd file";
    }
  }
}

// Matches X00, X01, ... ten to a directory D0, D1, ..., so that names-file order is
// number order and two matches in one directory show the same path. To a pipe the list is
// its lines alone: the pause is for a person (the terminal's pauses are in pty_test.cc).
TEST(SearchScreen, ListModeToAPipeIsItsLinesAlone) {
  for (int n : {0, 1, 24, 25, 48}) {
    SCOPED_TRACE("matches: " + std::to_string(n));
    std::vector<std::string> tree = {"README"};
    std::string listed;
    for (int i = 0; i < n; ++i) {
      std::string dir = "D", name = i < 10 ? "X0" : "X";
      dir += std::to_string(i / 10);
      name += std::to_string(i);
      tree.push_back(dir + "/" + name);
      listed += "   C:\\" + dir + "\\" + name + "\n";
    }
    Drive c(tree);
    c.build();
    Result r = c.vosket({"l", "x"});
    EXPECT_EQ(r.out, kTitle + scanning("x") + (n ? listed : kNotFound));
    EXPECT_EQ(r.status, n ? 0 : 2);
    EXPECT_EQ(r.err, "");
  }
}

// Standard output that takes nothing: a full device fails the run with a message, whatever
// the run was; a reader that has gone (SIGPIPE ignored, as some parents leave it) is nobody
// to tell, and the run ends as it would have with a reader; with SIGPIPE as it comes, the run
// ends of it in silence, a rebuild under way included, and leaves the disk as it was.
TEST(SearchScreen, OutputThatCannotBeWrittenFailsTheRun) {
  int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (full < 0) GTEST_SKIP() << "no /dev/full";
  int gone[2];
  ASSERT_EQ(pipe2(gone, O_CLOEXEC), 0);
  close(gone[0]);
  const std::vector<std::vector<std::string>> runs = {
      {"--version"}, {}, {"l", ""}, {"l", "x"}, {"zzqq"}, {"ml", "x"}, {"--complete", "x"}};
  for (const auto& args : runs) {
    std::string label;
    for (const std::string& a : args) label += "[" + a + "]";
    SCOPED_TRACE(label);
    Drive c({"README", "D0/X00", "D1/X10"});
    c.build();
    RunOptions o;
    o.cwd = c.root;
    o.env = {"VOSKET_DRIVES=" + c.drives};
    Result read = run(args, o);
    ASSERT_NE(read.out, "");
    o.stdout_fd = full;
    Result r = run(args, o);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, read.err + "* Cannot write to standard output: No space left on device.\n");
    o.stdout_fd = gone[1];
    o.ignored_signal = SIGPIPE;
    r = run(args, o);
    EXPECT_EQ(r.status, read.status);
    EXPECT_EQ(r.err, read.err);
    auto on_disk = [&] {
      std::string all;
      for (const auto& e : fs::recursive_directory_iterator(c.root)) {
        all += path_bytes(e.path()) + "\n";
        if (e.is_regular_file()) all += read_file(path_bytes(e.path()));
      }
      return all;
    };
    std::string before = on_disk();
    o.ignored_signal = 0;
    r = run(args, o);
    EXPECT_EQ(r.status, 128 + SIGPIPE);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(on_disk(), before);
  }
  close(full);
  close(gone[1]);
}

// A standard output the parent closed: no file of the run takes its number, so the cd file
// holds the path alone, and the run fails as a write to nowhere does.
TEST(SearchScreen, ClosedOutputTakesNoFileOfTheRun) {
  for (bool there : {false, true}) {
    SCOPED_TRACE(there ? "a cd file there at the start" : "a cd file the run makes");
    Drive c({"DOS/FORMAT.COM"});
    c.build();
    if (there) write_file(c.cd_file, "");
    RunOptions o;
    o.cwd = c.root;
    o.env = {"VOSKET_DRIVES=" + c.drives, "VOSKET_CD_FILE=" + c.cd_file};
    o.prefix = {"sh", "-c", "exec \"$0\" \"$@\" >&-"};
    Result r = run({"format"}, o);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "* Cannot write to standard output: Bad file descriptor.\n");
    EXPECT_EQ(read_file(c.cd_file), c.host("DOS"));
  }
}

// The index still names a directory that is no longer there: the run must not claim success.
TEST(SearchStale, DirectoryGoneSinceTheBuild) {
  for (bool replaced_by_file : {false, true}) {
    SCOPED_TRACE(replaced_by_file ? "replaced by a file" : "removed");
    Drive c({"COMMAND.COM", "DOS/FORMAT.COM"});
    c.build();
    fs::remove_all(c.host("DOS"));
    if (replaced_by_file) write_file(c.host("DOS"), "");
    if (!replaced_by_file) {  // a cd file not there at the start is not made for nothing
      Result r = c.vosket({"format"});
      EXPECT_EQ(r.status, 3);
      EXPECT_FALSE(exists(c.cd_file));
    }
    write_file(c.cd_file, "previous");
    Result r = c.vosket({"format"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, kTitle + scanning("format") + "* Found: C:\\DOS\\FORMAT.COM\n");
    EXPECT_EQ(r.err.rfind("* ", 0), 0u) << r.err;
    EXPECT_TRUE(contains(r.err, "C:\\DOS") && contains(r.err, "cannot be entered") &&
                contains(r.err, "option m"))
        << r.err;
    EXPECT_EQ(read_file(c.cd_file), "previous");
  }
}

// A stale first match does not end the search: the next match that can be entered is.
TEST(SearchStale, TheNextMatchThatCanBeEnteredIsTaken) {
  Drive c({"A/TARGET.TXT", "B/TARGET.TXT", "C/TARGET.TXT"});
  c.build();
  fs::remove_all(c.host("A"));
  fs::remove_all(c.host("B"));
  fs::create_directories(c.tmp / "outside");
  fs::create_directory_symlink(c.tmp / "outside", c.host("B"));  // now a link out of the drive
  Result r = c.vosket({"target"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kTitle + scanning("target") + "* Found: C:\\A\\TARGET.TXT\n" +
                       "* Found: C:\\B\\TARGET.TXT\n" + change("C:\\C\\TARGET.TXT", "C:\\C"));
  EXPECT_TRUE(contains(r.err, "C:\\A cannot be entered") && contains(r.err, "option m")) << r.err;
  EXPECT_TRUE(contains(r.err, "C:\\B cannot be entered") && contains(r.err, "symbolic link"))
      << r.err;
  EXPECT_EQ(read_file(c.cd_file), c.host("C"));
}

// --complete: the distinct names that hold the text, one a line and nothing else, up to
// 50, from the index as it is; never a rebuild.
TEST(SearchComplete, NamesForTheShellsCompletion) {
  std::vector<std::string> tree = {"Makefile",        "src/Makefile", "src/main.c",
                                   "docs/make notes", "bad\nname.mk", "C:x"};
  for (int i = 0; i < 60; ++i) tree.push_back("many/MK" + std::to_string(100 + i));
  Drive c(tree);
  Result r = c.vosket({"--complete", "mak"});
  EXPECT_EQ(r.status, 2) << "no index: nothing, and none is made";
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(exists(c.dir_file()));
  c.build();
  r = c.vosket({"--complete", "mak"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Makefile\nmake notes\n");  // once each; no line forged by a line feed
  r = c.vosket({"--complete", "mk"});
  EXPECT_EQ(r.out.substr(0, 12), "MK100\nMK101\n");
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 50) << "at most 50 names";
  r = c.vosket({"--complete", "c:"});
  EXPECT_EQ(r.out, "C:x\n") << "the root's own name C: is no name to complete";
  r = c.vosket({"--complete", ""});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.substr(0, 9), "C:x\nFINDF") << r.out;
}

// The host paths of the matches for another program: nothing else on standard output, in
// index order, as bytes; a path with a line feed only where each path ends with a NUL.
TEST(SearchPaths, HostPathsForOtherPrograms) {
  Drive c({"COMM/QMODEM/QMODEM.EXE", "COMM/QMODEM/QMODEM", "My Docs/qmodem notes", "nl\nqmodem",
           "Bytes\xff/qmodem\xfe.txt", "LF\nDIR/"});
  Result r = c.vosket({"--paths", "qmodem"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(contains(r.err, "has no index yet; option m records it")) << r.err;
  EXPECT_FALSE(exists(c.dir_file())) << "recorded without option m";

  const std::string after_nl = c.host("Bytes\xff/qmodem\xfe.txt") + "|" + c.host("COMM/QMODEM") +
                               "|" + c.host("COMM/QMODEM/QMODEM") + "|" +
                               c.host("COMM/QMODEM/QMODEM.EXE") + "|" +
                               c.host("My Docs/qmodem notes") + "|";
  auto ended = [](std::string s, char end) {
    std::replace(s.begin(), s.end(), '|', end);
    return s;
  };
  const std::string nl_said =
      "* C:\\nl/0Aqmodem is left out: its path holds a line feed, which "
      "only --paths0 can write.\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  // clang-format off
  const Case cases[] = {
      {{"--paths", "m", "qmodem"}, 0, ended(after_nl, '\n'), nl_said},
      {{"--paths", "qmodem"}, 0, ended(after_nl, '\n'), nl_said},
      {{"--paths0", "qmodem"}, 0, ended(c.host("nl\nqmodem") + "|" + after_nl, '\0'), ""},
      {{"--paths", "d", "qmodem"}, 0, c.host("COMM/QMODEM") + "\n", ""},
      {{"--paths", "x", "notes"}, 0, c.host("My Docs/qmodem notes") + "\n", ""},
      {{"--paths", ":"}, 0, c.root + "\n", ""},
      {{"--paths0", "zzqq"}, 2, "", ""},
      // Every match left out: nothing for the reader, as if nothing were found. A
      // directory's own name is the directory, named once.
      {{"--paths", "d", "lf\ndir"}, 2, "",
       "* C:\\LF/0ADIR is left out: its path holds a line feed, which only --paths0 can write.\n"},
  };
  // clang-format on
  for (const Case& k : cases) {
    SCOPED_TRACE(k.args[0] + " " + k.args[1]);
    Result run_ = c.vosket(k.args);
    EXPECT_EQ(run_.status, k.status) << run_.err;
    EXPECT_EQ(run_.out, k.out);
    EXPECT_EQ(run_.err, k.err);
  }
  EXPECT_FALSE(exists(c.cd_file));
}

// VOSKET_QUIET: change mode says nothing when it enters a directory, a first recording
// included, and only its message when it does not; list mode is as ever.
TEST(SearchQuiet, AQuietJumpSaysNothingWhenItLands) {
  Drive c({"DOS/FORMAT.COM"});
  struct Case {
    std::string quiet;
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  // clang-format off
  const Case cases[] = {
      {"1", {"format"}, 0, ""},  // no index yet: recorded without a word
      {"1", {"nowhere"}, 2, kNotFound},
      {"1", {"l", "format"}, 0, kTitle + scanning("format") + "   C:\\DOS\\FORMAT.COM\n"},
      {"", {"format"}, 0, kTitle + scanning("format") + change("C:\\DOS\\FORMAT.COM", "C:\\DOS")},
  };
  // clang-format on
  for (const Case& k : cases) {
    SCOPED_TRACE("VOSKET_QUIET=" + k.quiet + " " + k.args.back());
    fs::remove(c.cd_file);
    RunOptions o;
    o.cwd = c.root;
    o.env = {"VOSKET_DRIVES=" + c.drives, "VOSKET_CD_FILE=" + c.cd_file, "VOSKET_QUIET=" + k.quiet};
    Result r = run(k.args, o);
    EXPECT_EQ(r.status, k.status) << r.err;
    EXPECT_EQ(r.out, k.out);
    EXPECT_EQ(r.err, "");
    if (k.status == 0 && k.args.size() == 1) {
      EXPECT_EQ(read_file(c.cd_file), c.host("DOS"));
    }
  }
}

// The tree of the hand-made indexes below: DOS is directory 1.
const std::vector<std::string> kSmallTree = {"COMMAND.COM", "DOS/FORMAT.COM", "COMM/TERM.COM"};
const std::string kRootDir = "000000 C:";
const std::string kRootName = "C:           -> 000000";

// Runs a search on a hand-made index that is damaged where the search text leads it.
void expect_damaged(const std::string& dirs, const std::string& names,
                    const std::vector<std::string>& args, const std::string& file,
                    const std::string& listed = "") {
  Drive c(kSmallTree);
  fs::create_directories(c.tmp / "d/DOS");
  c.drives += ";D=" + (c.tmp / "d");
  c.write_index(dirs, names);
  write_file(c.cd_file, "previous");
  Result r = c.vosket(args);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, kTitle + scanning(args.back()) + listed)
      << "nothing shown from a damaged record";
  EXPECT_EQ(r.err.rfind("* ", 0), 0u) << r.err;
  EXPECT_TRUE(contains(r.err, c.root + "/" + file)) << r.err;
  EXPECT_TRUE(contains(r.err, "option m")) << r.err;
  EXPECT_EQ(read_file(c.cd_file), "previous");
}

TEST(SearchDamagedIndex, NamesFile) {
  const std::string dirs = crlf({kRootDir, "000001 C:\\DOS"});
  const std::string names = crlf({kRootName, "DOS          -> 000001"});
  static const char kJunk[] =
      "\x89PNG\x01"
      "FORMAT\xfe\x00\xff\x7f junk\r\n";
  const struct {
    const char* label;
    std::string tail;  // after the sound records
    const char* text;
  } cases[] = {
      {"a record cut short after its arrow", "FORMAT.COM   ->", "format"},
      {"a record cut short after its name", "FORMAT.COM", "format"},
      {"a record cut short, the text elsewhere", "FORMAT.COM   ->", "nowhere"},
      {"a record cut inside its number (000001 read as 0000)", "FORMAT.COM   -> 0000", "format"},
      {"a number that is not a number", crlf({"FORMAT.COM   -> 00x001"}), "format"},
      {"a number past 32 bits", crlf({"FORMAT.COM   -> 4294967297"}), "format"},
      {"a number past 64 bits", crlf({"FORMAT.COM   -> 18446744073709551617"}), "format"},
      {"a bad escape", crlf({"A/ZZ         -> 000001"}), "a"},
      {"an escape cut at the end of a name", crlf({"FORMAT/4     -> 000001"}), "format"},
      {"an escape for a slash inside a name", crlf({"A/2FB        -> 000001"}), "b"},
      {"a binary junk line holding the text", std::string(kJunk, sizeof kJunk - 1), "format"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    expect_damaged(dirs, names + k.tail, {k.text}, "FINDFIL2.DAT");
  }
}

TEST(SearchDamagedIndex, DirectoryFile) {
  const std::string names = crlf({kRootName, "FORMAT.COM   -> 000001"});
  const struct {
    const char* label;
    std::vector<std::string> records;  // after the root record
    bool list;
    std::string cut = "";  // then this, without its line end: where the file was cut
  } cases[] = {
      {"a number past 32 bits", {"4294967297 C:\\DOS"}, false},
      {"a bad escape in a path", {"000001 C:\\DO/S"}, false},
      {"a record without its path", {"000001"}, false},
      {"a record with a token too many", {"000001 C:\\DOS more"}, false},
      {"the file ends before a needed number", {}, false},
      {"a needed number missing", {"000002 C:\\DOS"}, false},
      {"a path that climbs out of the drive", {"000001 C:\\..\\.."}, false},
      {"a path that climbs out of the drive, list mode", {"000001 C:\\..\\.."}, true},
      {"a path that climbs out by escapes", {"000001 C:\\/2E/2E"}, false},
      {"a path with a slash inside a name", {"000001 C:\\a/2Fb"}, false},
      {"a path on another drive", {"000001 D:\\DOS"}, false},
      {"a path without the backslash after the drive", {"000001 C:DOS"}, false},
      // Whole as far as it goes: only the missing line end tells that more was written.
      {"the last record cut before its line end", {}, false, "000001 C:\\DOS"},
      {"the last record cut between CR and LF", {}, false, "000001 C:\\DOS\r"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    std::string dirs = crlf({kRootDir});
    for (const std::string& rec : k.records) dirs += rec + "\r\n";
    dirs += k.cut;
    std::vector<std::string> args = {"format"};
    if (k.list) args.insert(args.begin(), "l");
    expect_damaged(dirs, names, args, "FINDFIL1.DAT");
  }
}

TEST(SearchDamagedIndex, NamesOutOfNumberOrder) {
  expect_damaged(crlf({kRootDir, "000001 C:\\COMM", "000002 C:\\DOS"}),
                 crlf({kRootName, "FORMAT.COM   -> 000002", "FORMAT.BAK   -> 000001"}),
                 {"l", "format"}, "FINDFIL", "   C:\\DOS\\FORMAT.COM\n");
}

// A dot name of a hand-made index is no file: --paths stops there rather than hand a
// program the drive's parent folder or a folder for a file.
TEST(SearchDamagedIndex, ADotNameIsNoPath) {
  const struct {
    const char* label;
    std::string names;
  } cases[] = {
      {"the root's parent", crlf({kRootName, "..           -> 000000", "DOS          -> 000001"})},
      {"a folder for a file",
       crlf({kRootName, "DOS          -> 000001", ".            -> 000001"})},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    Drive c(kSmallTree);
    c.write_index(crlf({kRootDir, "000001 C:\\DOS"}), k.names);
    Result r = c.vosket({"--paths0", "."});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(contains(r.err, "* The index is damaged (the path C:\\")) << r.err;
    EXPECT_TRUE(contains(r.err, " is not a path of the drive); rebuild the index with option m.\n"))
        << r.err;
  }
}

TEST(SearchDamagedIndex, MissingIndexIsRecordedAgain) {
  struct Case {
    const char* label;
    void (*spoil)(const Drive&);
  } cases[] = {
      {"empty directory file", [](const Drive& c) { write_file(c.dir_file(), ""); }},
      {"directory file without the root record",
       [](const Drive& c) { write_file(c.dir_file(), crlf({"000001 C:\\DOS"})); }},
      {"names file missing", [](const Drive& c) { fs::remove(c.names_file()); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    Drive c(kSmallTree);
    c.build();
    k.spoil(c);
    Result r = c.vosket({"format"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kTitle + kRecording + scanning("format") +
                         "* Found: C:\\DOS\\FORMAT.COM\n* Changed to C:\\DOS\n");
    EXPECT_EQ(read_file(c.cd_file), c.host("DOS"));
    EXPECT_EQ(read_file(c.dir_file()).rfind(crlf({kRootDir}), 0), 0u);
  }
}

// DOS writes CR LF line ends and may end a text file with a Ctrl-Z, after which anything
// may follow; the junk here would be damage, or a second listing, if it were read.
TEST(SearchForeignIndex, WrittenByDos) {
  const std::string dirs = crlf({kRootDir, "000001 C:\\COMM", "000002 C:\\DOS"});
  const std::string names =
      crlf({kRootName, "COMMAND.COM  -> 000000", "COMM         -> 000001", "TERM.COM     -> 000001",
            "DOS          -> 000002", "FORMAT.COM   -> 000002"});
  static const char kJunkDirs[] =
      "\x1a"
      "000003 C:\\JUNK\r\n\xff\x00";
  const std::string junk_dirs(kJunkDirs, sizeof kJunkDirs - 1);
  const std::string junk_names =
      "\x1a"
      "FORMAT.BAK   -> 000003\r\nFORMAT.OLD   -> 00x003\r\n";
  auto lf_only = [](std::string s) {
    std::string out;
    for (char ch : s)
      if (ch != '\r') out += ch;
    return out;
  };
  struct Case {
    const char* label;
    std::string dirs, names;
  } cases[] = {
      {"ending in Ctrl-Z", dirs + "\x1a", names + "\x1a"},
      {"junk after the Ctrl-Z", dirs + junk_dirs, names + junk_names},
      {"line feeds only", lf_only(dirs), lf_only(names)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    Drive c(kSmallTree);
    c.write_index(k.dirs, k.names);
    Result r = c.vosket({"l", "format"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kTitle + scanning("format") + "   C:\\DOS\\FORMAT.COM\n");
    r = c.vosket({"term"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              kTitle + scanning("term") + "* Found: C:\\COMM\\TERM.COM\n* Changed to C:\\COMM\n");
    EXPECT_EQ(read_file(c.cd_file), c.host("COMM"));
    EXPECT_EQ(read_file(c.dir_file()), k.dirs) << "a readable index is not recorded again";
  }
}

// Whether some run is waiting for a flock on the inode ino.
bool flock_waiter_on(ino_t ino) {
  std::ifstream locks("/proc/locks");
  std::string line, tag = ":";
  tag += std::to_string(ino);
  tag += ' ';
  while (std::getline(locks, line))
    if (contains(line, "-> FLOCK") && contains(line, tag)) return true;
  return false;
}

// A rebuild has put its names file in place and not yet its directory file: a search
// started then must wait for it and read the finished pair.
TEST(SearchConcurrency, SearchWaitsForARebuildInProgress) {
  if (!exists("/proc/locks")) GTEST_SKIP() << "no /proc/locks to see a waiting lock";
  Drive c({"OLD/TARGET.TXT", "NEW/TARGET.TXT"});
  c.write_index(crlf({kRootDir, "000001 C:\\OLD"}),
                crlf({kRootName, "OLD -> 000001", "TARGET.TXT -> 000001"}));
  // The rebuild's lock; the search must not inherit it, or it would wait for itself.
  int fd = open(c.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  write_file(c.names_file(), crlf({kRootName, "NEW -> 000001", "TARGET.TXT -> 000001"}));
  std::atomic<bool> done{false};
  Result r;
  std::thread search([&] {
    r = c.vosket({"target"});
    done = true;
  });
  while (!done && !flock_waiter_on(st.st_ino)) usleep(1000);
  bool waited = !done;
  write_file(c.dir_file(), crlf({kRootDir, "000001 C:\\NEW"}));
  close(fd);
  search.join();
  EXPECT_TRUE(waited) << "the search ran while the rebuild held the drive";
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            kTitle + scanning("target") + "* Found: C:\\NEW\\TARGET.TXT\n* Changed to C:\\NEW\n");
}

}  // namespace
}  // namespace tu
