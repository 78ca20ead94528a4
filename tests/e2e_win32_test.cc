// Runs of the Windows program through CreateProcessW: how its command line is cut into
// words, its output without a console, the cd file, a rebuild that replaces the files a
// search still reads, the lock between two runs, and a damaged index.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dos/file.h"
#include "dos/safefile.h"
#include "testutil-win32.h"
#include "testutil.h"

namespace {

using tu::win::on_c;
using tu::win::Result;
using tu::win::run;
using tu::win::run_line;

const std::string title =
    "\nVosket v1.00 - The Shareware File/Directory Finder/Changer\n"
    "Free software under the MIT License; see VOSKET.DOC.\n\n";
const std::string recording = "* Recording File Structure...\n\n";

void make_example(const std::string& root) {
  tu::make_tree(root, {"COMMAND.COM", "DOS/FORMAT.COM", "UTIL/"});
}

// Text with the line ends of DOS text mode.
std::string text_mode(const std::string& lines) {
  std::string out;
  for (char c : lines) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

// The text of the scanning line, or what came instead.
std::string scanned(const Result& r) {
  size_t at = r.out.find("* Scanning for ");
  if (at == std::string::npos) return "no scanning line in: " + r.out;
  at += 15;
  return r.out.substr(at, r.out.find("...\n", at) - at);
}

TEST(Win32CommandLine, WordsAsTheCRuntimeCutsThem) {
  tu::TempDir t;
  make_example(t.path);
  ASSERT_EQ(run({"zzzz"}, on_c(t.path)).status, 2u);  // the index, once
  struct Case {
    const char* line;  // after the program's name
    const char* text;  // the search text the program took
  };
  const Case cases[] = {
      {"l \"My Docs\"", "MY DOCS"},
      {"l dir\\", "DIR\\"},        // a trailing backslash is plain
      {"l \"dir\\\\\"", "DIR\\"},  // before a closing quote, two stand for one
      {"l \"a\\\"b\"", "A\"B"},    // a quote after a backslash is plain
      {"l a\\\\b", "A\\\\B"},      // backslashes elsewhere are plain
      {"l a\"b c\"d", "AB CD"},    // quotes may open and close inside a word
      {"l \"x y\" z", "Z"},        // the last word is the text, those between ignored
      {"l 100%", "100%"},          // cmd's characters are plain here
      {"l a^b", "A^B"},
      {"l a&b", "A&B"},
      {"l a!b", "A!B"},
      {"l \"\"", "L"},                             // an empty word is no word: "l" is the text
      {"l \xc3\xbc\xd1\x8f", "\xc3\x9c\xd0\xaf"},  // UTF-8 whatever the ANSI code page
  };
  for (const Case& c : cases) {
    Result r = run_line(c.line, on_c(t.path));
    EXPECT_EQ(scanned(r), c.text) << c.line;
    EXPECT_TRUE(r.status == 0 || r.status == 2) << c.line << ": " << r.status << " " << r.err;
  }
  Result usage = run_line("\"\"", on_c(t.path));
  EXPECT_EQ(usage.status, 1u) << "a pair of quotes alone is no word";
  EXPECT_EQ(usage.out.rfind(title + "Usage: VOSKET [mld] filespec\n", 0), 0u) << usage.out;
}

TEST(Win32Output, WithoutAConsoleNoPauseAndTheBytesAsTheyAre) {
  tu::TempDir t;
  std::vector<std::string> files;
  for (int i = 0; i < 30; ++i) files.push_back("F" + std::to_string(i + 10) + ".TXT");
  tu::make_tree(t.path, files);
  Result r = run({"l", ".txt"}, on_c(t.path));
  EXPECT_EQ(r.status, 0u) << r.err;
  std::string want = title + recording + "* Scanning for .TXT...\n";
  for (const std::string& f : files) want += "   C:\\" + f + "\n";
  EXPECT_EQ(r.out, want);  // 30 lines and no prompt
  EXPECT_EQ(r.raw_out, text_mode(want)) << "a file or a pipe gets CR LF, as DOS text mode writes";
  Result usage = run({}, on_c(t.path));
  EXPECT_EQ(usage.status, 1u);
  EXPECT_EQ(usage.out.find("Press any key"), std::string::npos) << usage.out;
  EXPECT_NE(usage.out.find("\nExamples:\n"), std::string::npos) << "both pages";
}

TEST(Win32ChangeMode, TheCdFileGetsTheFolder) {
  tu::TempDir t;
  make_example(t.path);
  tu::make_tree(t.path, {"cd/"});
  tu::write_file(t / "cd/file", "");
  tu::win::RunOptions opt = on_c(t.path);
  opt.env.push_back("VOSKET_CD_FILE=" + t.path + "\\cd\\file");
  Result r = run({"format"}, opt);
  EXPECT_EQ(r.status, 0u) << r.err;
  EXPECT_EQ(r.out, title + recording +
                       "* Scanning for FORMAT...\n* Found: C:\\DOS\\FORMAT.COM\n"
                       "* Changed to C:\\DOS\n");
  EXPECT_EQ(tu::read_file(t / "cd/file"), t.path + "\\DOS");  // the bytes, nothing after
  EXPECT_FALSE(tu::fs::exists(tu::fs_path(t / "cd/owner"))) << "a folder of the wrapper's only";
  EXPECT_EQ(r.err, "");  // standard error is no console: nobody to tell about vosket.cmd
}

TEST(Win32Rebuild, ReplacesTheFilesASearchStillReads) {
  tu::TempDir t;
  make_example(t.path);
  ASSERT_EQ(run({"zzzz"}, on_c(t.path)).status, 2u);
  const std::string old_dirs = tu::read_file(t / "FINDFIL1.DAT"),
                    old_names = tu::read_file(t / "FINDFIL2.DAT");
  dos::File dirs, names;  // opened as a search opens them
  std::string err;
  ASSERT_EQ(dirs.open_read(t / "FINDFIL1.DAT", err), dos::Fault::none) << err;
  ASSERT_EQ(names.open_read(t / "FINDFIL2.DAT", err), dos::Fault::none) << err;
  tu::make_tree(t.path, {"NEW/QMODEM.EXE"});
  Result r = run({"m", "qmodem"}, on_c(t.path));
  EXPECT_EQ(r.status, 0u) << r.err;
  EXPECT_EQ(r.out, title + recording +
                       "* Scanning for QMODEM...\n* Found: C:\\NEW\\QMODEM.EXE\n"
                       "* Changed to C:\\NEW\n");
  auto whole = [&](dos::File& f) {
    std::string s;
    char buf[4096];
    for (long n; (n = f.read(buf, sizeof buf, err)) > 0;) s.append(buf, static_cast<size_t>(n));
    return s;
  };
  EXPECT_EQ(whole(dirs), old_dirs) << "a reader goes on reading what it opened";
  EXPECT_EQ(whole(names), old_names);
  EXPECT_EQ(tu::read_file(t / "FINDFIL1.DAT"),
            "000000 C:\r\n000001 C:\\DOS\r\n000002 C:\\NEW\r\n000003 C:\\UTIL\r\n");
  dirs.close();
  names.close();
  std::vector<std::string> left;
  for (const auto& e : tu::fs::directory_iterator(tu::fs_path(t / ".vosket")))
    left.push_back(tu::path_bytes(e.path().filename()));
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"lock", "stamps"}))
      << "old files go with their last reader";
}

TEST(Win32Lock, ASearchWaitsForARebuildOfAnotherRun) {
  tu::TempDir t;
  make_example(t.path);
  ASSERT_EQ(run({"zzzz"}, on_c(t.path)).status, 2u);
  dos::IndexLock lock;  // as a rebuild holds it
  std::string err;
  ASSERT_TRUE(dos::lock_index(t.path, true, lock, err, nullptr)) << err;
  tu::win::RunOptions opt = on_c(t.path);
  tu::win::Started s = tu::win::start_line("format", opt);
  ASSERT_NE(s.process, nullptr);
  std::string said;
  bool waited = tu::win::read_until(s.err, "Waiting for another run", 60000, said);
  lock.release();
  Result r = tu::win::finish(s, opt);
  EXPECT_TRUE(waited) << said;
  EXPECT_EQ(tu::win::lf(said) + r.err,
            "* Waiting for another run that is recording drive C: (Ctrl-C stops the wait).\n");
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(r.out, title +
                       "* Scanning for FORMAT...\n* Found: C:\\DOS\\FORMAT.COM\n"
                       "* Changed to C:\\DOS\n");
}

TEST(Win32DamagedIndex, IsReportedNeverFollowed) {
  tu::TempDir t;
  make_example(t.path);
  ASSERT_EQ(run({"zzzz"}, on_c(t.path)).status, 2u);
  tu::write_file(t / "FINDFIL2.DAT", "C:           -> 000000\r\nFORMAT.COM   -> 00x001\r\n");
  Result r = run({"format"}, on_c(t.path));
  EXPECT_EQ(r.status, 3u);
  EXPECT_NE(r.err.find(t.path + "\\FINDFIL2.DAT"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("rebuild the index with option m"), std::string::npos) << r.err;
  EXPECT_EQ(r.raw_err, text_mode(r.err)) << "standard error as well";
  EXPECT_EQ(r.out.find("Changed to"), std::string::npos) << r.out;
}

}  // namespace
