// End-to-end runs of the binary against odd and hostile files: FIFOs, directories, devices
// and links where an index file or the cd file should be, index files without end,
// directories swapped for links since the rebuild, paths past PATH_MAX, mount points, files
// named like a rebuild's own, names that would drive the terminal, and a rebuild stopped
// while it holds the drive. Every run has a watchdog: a run that hangs fails its test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#if defined(VOSKET_HAVE_SYS_SYSMACROS_H)
#include <sys/sysmacros.h>
#endif
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"

namespace {

using tu::exists;
using tu::make_tree;
using tu::read_file;
using tu::Result;
using tu::RunOptions;
using tu::TempDir;
using tu::write_file;
namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

constexpr int kTimeout = 20;  // s: far beyond any run here, which all take milliseconds

const std::string kTitle =
    "\nVosket v1.00 - The Shareware File/Directory Finder/Changer\n"
    "Free software under the MIT License; see VOSKET.DOC.\n\n";
const std::string kRecording = "* Recording File Structure...\n\n";

std::string scanning(const std::string& shown) {
  return "* Scanning for " + shown + "...\n";
}

std::string change(const std::string& found, const std::string& to) {
  return "* Found: " + found + "\n* Changed to " + to + "\n";
}

bool contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// The example drive and its index.
const std::vector<std::string> kExample = {"COMMAND.COM", "DOS/FORMAT.COM", "UTIL/"};
const std::string kExampleDirs = "000000 C:\r\n000001 C:\\DOS\r\n000002 C:\\UTIL\r\n";
const std::string kExampleNames =
    "C:           -> 000000\r\n"
    "COMMAND.COM  -> 000000\r\n"
    "FINDFIL1.DAT -> 000000\r\n"
    "FINDFIL2.DAT -> 000000\r\n"
    "DOS          -> 000001\r\n"
    "FORMAT.COM   -> 000001\r\n"
    "UTIL         -> 000002\r\n";

// Drive C: a tree in a temporary folder; the cd file lies beside it, outside the drive.
struct Drive {
  TempDir tmp;
  std::string root, cd_file;

  explicit Drive(const std::vector<std::string>& tree) {
    fs::create_directory(tmp / "c");
    root = tmp / "c";
    make_tree(root, tree);
    cd_file = tmp / "cd";
  }

  RunOptions options() const {
    RunOptions o;
    o.cwd = root;
    o.env = {"VOSKET_DRIVES=C=" + root, "VOSKET_CD_FILE=" + cd_file};
    o.timeout_s = kTimeout;
    return o;
  }
  Result vosket(const std::vector<std::string>& args) const { return tu::run(args, options()); }

  void build() const {
    Result r = vosket({"m", "no such name"});
    ASSERT_EQ(r.status, 2) << r.err;
    ASSERT_EQ(r.err, "");
  }

  std::string at(const std::string& rel) const { return rel.empty() ? root : root + "/" + rel; }
  std::string dirs() const { return read_file(at("FINDFIL1.DAT")); }
  std::string names() const { return read_file(at("FINDFIL2.DAT")); }
};

// A failure message: "* " first, naming what failed.
void expect_message(const Result& r, const std::string& names) {
  EXPECT_EQ(r.err.rfind("* ", 0), 0u) << r.err;
  EXPECT_TRUE(contains(r.err, names)) << "the message does not name " << names << ": " << r.err;
}

// Every path below root with its kind and, for a file, its contents: what a run changed.
std::string snapshot(const std::string& root) {
  std::vector<std::string> lines;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::string line = fs::relative(it->path(), root).string();
    auto st = fs::symlink_status(it->path(), ec).type();
    if (st == fs::file_type::regular) line += " = " + read_file(it->path().string());
    if (st == fs::file_type::directory) line += "/";
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// Root may mount in a private namespace; the reason is given when the test cannot.
bool can_mount(std::string& why) {
  if (geteuid() != 0) {
    why = "mounting needs root";
    return false;
  }
  if (std::system("unshare -m true >/dev/null 2>&1") != 0) {
    why = "no private mount namespace here (unshare -m is refused)";
    return false;
  }
  return true;
}

// Any user may mount in a user and mount namespace of its own, where the system allows
// one; the reason is given when it does not.
bool can_mount_as_user(std::string& why) {
  if (std::system("unshare -rm true >/dev/null 2>&1") == 0) return true;
  why = "no user and mount namespace here (unshare -rm is refused)";
  return false;
}

// Ends a run left going when the test stops early: nothing stays stopped or running.
struct Running {
  tu::Started s;
  ~Running() {
    if (s.pid <= 0) return;
    kill(-s.pid, SIGKILL);
    kill(s.pid, SIGKILL);
    waitpid(s.pid, nullptr, 0);
    for (int fd : {s.in, s.out, s.err})
      if (fd >= 0) close(fd);
  }
};

// Whether pid holds an exclusive flock on the inode ino.
bool holds_write_flock(int pid, ino_t ino) {
  std::ifstream locks("/proc/locks");
  std::string line;
  const std::string who = " " + std::to_string(pid) + " ", what = ":" + std::to_string(ino) + " ";
  while (std::getline(locks, line))
    if (contains(line, "FLOCK") && contains(line, "WRITE") && contains(line, who) &&
        contains(line, what) && !contains(line, "->"))
      return true;
  return false;
}

char state_of(int pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : '?';
}

template <typename F>
bool poll_until(F done, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

bool still_running(int pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0;
}

// ---------------------------------------------------------------------------------------
// Something other than a regular file where an index file must be.

enum class Odd { fifo, directory, link_elsewhere, link_dev_zero, device };

const char* odd_name(Odd k) {
  switch (k) {
    case Odd::fifo:
      return "a FIFO";
    case Odd::directory:
      return "a directory";
    case Odd::link_elsewhere:
      return "a link to the index of a drive C: elsewhere";
    case Odd::link_dev_zero:
      return "a link to /dev/zero";
    case Odd::device:
      return "a device";
  }
  return "";
}

// Puts an odd file at path; false when this run may not make one.
bool make_odd(Odd k, const std::string& path, const std::string& elsewhere) {
  switch (k) {
    case Odd::fifo:
      return mkfifo(path.c_str(), 0644) == 0;
    case Odd::directory:
      make_tree(path, {"MINE.TXT"});
      return true;
    case Odd::link_elsewhere:
      return symlink(elsewhere.c_str(), path.c_str()) == 0;
    case Odd::link_dev_zero:
      return symlink("/dev/zero", path.c_str()) == 0;
    case Odd::device:
      return geteuid() == 0 && mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 5)) == 0;
  }
  return false;
}

TEST(HostileIndexFile, NotARegularFileIsRefusedAndReplacedByARebuild) {
  for (const char* file : {"FINDFIL1.DAT", "FINDFIL2.DAT"}) {
    for (Odd kind :
         {Odd::fifo, Odd::directory, Odd::link_elsewhere, Odd::link_dev_zero, Odd::device}) {
      SCOPED_TRACE(std::string(file) + " is " + odd_name(kind));
      Drive c(kExample);
      // Another drive C: whose index a followed link would show: C:\ELSEWHERE\FORMAT.COM.
      Drive other({"ELSEWHERE/FORMAT.COM"});
      other.build();
      const std::string theirs = snapshot(other.root);
      c.build();
      const std::string path = c.at(file);
      ASSERT_EQ(unlink(path.c_str()), 0);
      if (!make_odd(kind, path, other.at(file))) {
        ASSERT_EQ(kind, Odd::device) << "cannot make " << odd_name(kind);
        continue;  // devices are made by root only
      }
      write_file(c.cd_file, "previous");

      Result r = c.vosket({"format"});
      EXPECT_FALSE(r.timed_out) << "the search hung";
      EXPECT_EQ(r.status, 3);
      EXPECT_EQ(r.out, kTitle) << "nothing is read from it";
      expect_message(r, path);
      EXPECT_EQ(read_file(c.cd_file), "previous");

      const std::string before = snapshot(c.root);
      r = c.vosket({"m", "format"});
      EXPECT_FALSE(r.timed_out) << "the rebuild hung";
      if (kind == Odd::directory) {
        EXPECT_EQ(r.status, 3);
        expect_message(r, path);
        EXPECT_TRUE(contains(r.err, "directory")) << r.err;
        EXPECT_EQ(snapshot(c.root), before) << "nothing is written";
        // So the search must not send the user to a rebuild alone.
        r = c.vosket({"format"});
        EXPECT_EQ(r.status, 3);
        EXPECT_TRUE(contains(r.err, "directory") && contains(r.err, "move it away")) << r.err;
      } else {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, kTitle + kRecording + scanning("FORMAT") +
                             change("C:\\DOS\\FORMAT.COM", "C:\\DOS"));
        EXPECT_EQ(fs::symlink_status(path).type(), fs::file_type::regular);
        EXPECT_EQ(c.dirs(), kExampleDirs);
        EXPECT_EQ(c.names(), kExampleNames);
        EXPECT_EQ(read_file(c.cd_file), c.at("DOS"));
      }
      EXPECT_EQ(snapshot(other.root), theirs) << "what a link leads to is never touched";
    }
  }
}

// ---------------------------------------------------------------------------------------
// Something other than a regular file as the cd file, and where a relative name points.

TEST(HostileCdFile, NotARegularFileIsRefusedBeforeAnythingElse) {
  for (Odd kind : {Odd::fifo, Odd::directory, Odd::link_elsewhere, Odd::link_dev_zero}) {
    for (bool dangling : {false, true}) {
      if (dangling && kind != Odd::link_elsewhere) continue;
      SCOPED_TRACE(std::string("the cd file is ") + odd_name(kind) +
                   (dangling ? ", dangling" : ""));
      Drive c(kExample);
      c.build();
      const std::string target = c.tmp / "target";
      if (!dangling) write_file(target, "theirs");
      ASSERT_TRUE(make_odd(kind, c.cd_file, target));
      Result r = c.vosket({"format"});
      EXPECT_FALSE(r.timed_out) << "the run hung";
      EXPECT_EQ(r.status, 3);
      EXPECT_EQ(r.out, kTitle);
      expect_message(r, "cd file " + c.cd_file);
      if (kind == Odd::link_elsewhere) {
        EXPECT_EQ(exists(target), !dangling);
        if (!dangling) {
          EXPECT_EQ(read_file(target), "theirs");
        }
      }
    }
  }
}

TEST(HostileCdFile, ARelativeNameMeansTheStartingDirectory) {
  struct Case {
    const char* label;
    bool exists_at_start;
    bool first_run;   // no index yet: the run records it first
    bool first_gone;  // the first match's directory is a link now: the run goes on
  };
  const Case cases[] = {
      {"made by the run", false, false, false},
      {"there at the start", true, false, false},
      {"made by a run that records the index first", false, true, false},
      {"made after a match that cannot be entered", false, false, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    Drive c({"COMM/TERM.COM", "DOS/", "UTIL/TERM.COM"});
    if (!k.first_run) c.build();
    if (k.first_gone) {
      fs::remove_all(c.at("COMM"));
      ASSERT_EQ(symlink(c.at("UTIL").c_str(), c.at("COMM").c_str()), 0);
    }
    if (k.exists_at_start) write_file(c.at("DOS/rel.cd"), "previous");
    RunOptions o = c.options();
    o.cwd = c.at("DOS");
    o.env = {"VOSKET_DRIVES=C=" + c.root, "VOSKET_CD_FILE=rel.cd"};
    Result r = tu::run({"term"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(c.at("DOS/rel.cd")), c.at(k.first_gone ? "UTIL" : "COMM"));
    EXPECT_FALSE(exists(c.at("COMM/rel.cd")));
    EXPECT_FALSE(exists(c.at("UTIL/rel.cd")));
  }
}

TEST(HostileCdFile, AWriteThatFailsIsReportedWithTheFileAndTheReason) {
  Drive c(kExample);
  c.build();
  write_file(c.cd_file, "");
  RunOptions o = c.options();
  o.fsize_limit = 0;  // not one byte may be written
  Result r = tu::run({"format"}, o);
  EXPECT_EQ(r.status, 3) << "a file-size limit must fail the write, not end the run";
  EXPECT_EQ(r.out, kTitle + scanning("FORMAT") + "* Found: C:\\DOS\\FORMAT.COM\n");
  expect_message(r, "cd file " + c.cd_file);
  EXPECT_TRUE(contains(r.err, "large")) << "the reason: " << r.err;
  EXPECT_EQ(read_file(c.cd_file), "");
}

// ---------------------------------------------------------------------------------------
// Index files without end: the reader holds no more than a record's bound.

TEST(HostileIndexFile, AHugeRecordIsDamageAtOnceWithinBoundedMemory) {
  struct Case {
    const char* label;
    const char* file;
    std::string head;  // the records before 2 GB of NUL bytes with no line end
    std::string other;
  };
  const Case cases[] = {
      {"names file", "FINDFIL2.DAT", "", kExampleDirs},
      {"names file after records", "FINDFIL2.DAT", "C:           -> 000000\r\nCOMMAND.COM",
       kExampleDirs},
      // The search needs directory 1, which lies beyond the root record.
      {"directory file after the root record", "FINDFIL1.DAT", "000000 C:\r\n", kExampleNames},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    Drive c(kExample);
    const std::string path = c.at(k.file);
    write_file(c.at(std::string(k.file) == "FINDFIL1.DAT" ? "FINDFIL2.DAT" : "FINDFIL1.DAT"),
               k.other);
    write_file(path, k.head);
    ASSERT_EQ(truncate(path.c_str(), 2'000'000'000L), 0);  // sparse: no disk needed
    RunOptions o = c.options();
    if (!kSanitized)
      o.limits.push_back({RLIMIT_AS, 200L << 20});  // the sanitizers reserve far more
    Result r = tu::run({"format"}, o);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(r.out, kTitle + scanning("FORMAT"));
    expect_message(r, path);
    EXPECT_TRUE(contains(r.err, "longer than")) << r.err;
    EXPECT_LT(r.max_rss_kb, 64 * 1024) << "the reader held far more than a record";
  }
}

TEST(HostileIndexFile, APathLongerThanARecordIsRefusedBeforeAnythingIsReplaced) {
  Drive c(kExample);
  c.build();
  // Names of 255 blanks, each written as 765 bytes: 1,400 of them make a path of more than
  // the 1 MiB bound of a record. The first name holds a C1 control the message must escape.
  int fd = open(c.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string first = "DEEP\xc2\x9b", blanks(255, ' ');
  for (int i = 0; i < 1400 && fd >= 0; ++i) {
    const std::string& name = i == 0 ? first : blanks;
    ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
    int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = next;
  }
  ASSERT_GE(fd, 0);
  close(fd);
  Result r = c.vosket({"m", "format"});
  EXPECT_EQ(r.status, 3) << r.out;
  expect_message(r, "C:\\DEEP/C2/9B\\/20/20");
  EXPECT_TRUE(contains(r.err, "longer than an index record")) << r.err.substr(0, 300);
  EXPECT_TRUE(contains(r.err, "left as it was")) << r.err.substr(0, 300);
  EXPECT_EQ(c.dirs(), kExampleDirs);
  EXPECT_EQ(c.names(), kExampleNames);
  EXPECT_FALSE(contains(r.out + r.err, "\xc2\x9b"));
}

// ---------------------------------------------------------------------------------------
// The way into the found directory.

TEST(HostileEntry, ADirectorySwappedForALinkIsNotEntered) {
  struct Case {
    std::vector<std::string> swapped;  // replaced by links to the same names outside
    const char* lands;                 // where the run ends up, or null
  };
  const Case cases[] = {
      {{"A"}, "B/X"},
      {{"A/X"}, "B/X"},
      {{"A", "B"}, nullptr},
  };
  for (const Case& k : cases) {
    std::string label;
    for (const std::string& s : k.swapped) label += s + " ";
    SCOPED_TRACE("swapped: " + label);
    Drive c({"A/X/TARGET", "B/X/TARGET"});
    const std::string outside = c.tmp / "outside";
    make_tree(outside, {"A/X/TARGET", "B/X/TARGET", "X/TARGET"});
    c.build();
    for (const std::string& s : k.swapped) {
      fs::remove_all(c.at(s));
      ASSERT_EQ(symlink((outside + "/" + s).c_str(), c.at(s).c_str()), 0);
    }
    write_file(c.cd_file, "previous");
    Result r = c.vosket({"target"});
    std::string screen = kTitle + scanning("TARGET") + "* Found: C:\\A\\X\\TARGET\n" +
                         "* Found: C:\\B\\X\\TARGET\n" + (k.lands ? "* Changed to C:\\B\\X\n" : "");
    EXPECT_EQ(r.out, screen);
    EXPECT_EQ(r.status, k.lands ? 0 : 3);
    EXPECT_TRUE(contains(r.err, "* C:\\A\\X cannot be entered") && contains(r.err, "link") &&
                contains(r.err, "option m"))
        << r.err;
    EXPECT_EQ(read_file(c.cd_file), k.lands ? c.at(k.lands) : "previous");
    EXPECT_FALSE(contains(r.out + read_file(c.cd_file), outside));
  }
}

TEST(HostileEntry, APathLongerThanPathMaxIsEnteredWhole) {
  Drive c({"COMMAND.COM"});
  // Made name by name from an open directory: no call takes a path that long.
  const std::string name(200, 'N');
  int fd = open(c.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string rel, dos = "C:";
  for (int i = 0; i < 24; ++i) {
    const std::string n = name + std::to_string(i);
    ASSERT_EQ(mkdirat(fd, n.c_str(), 0755), 0);
    int next = openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(next, 0);
    close(fd);
    fd = next;
    rel += (rel.empty() ? "" : "/") + n;
    dos += "\\" + n;
  }
  int file = openat(fd, "DEEPTARGET", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  close(file);
  close(fd);
  ASSERT_GT(c.at(rel).size(), static_cast<size_t>(PATH_MAX));
  Result r = c.vosket({"deeptarget"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            kTitle + kRecording + scanning("DEEPTARGET") + change(dos + "\\DEEPTARGET", dos));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(c.cd_file), c.at(rel));
}

TEST(HostileEntry, NoPermissionIsToldApartAndTheSearchGoesOn) {
  Drive c({"LOCKED/HIT", "OPEN/HIT"});
  c.build();
  RunOptions o = c.options();
  if (geteuid() == 0) {
    // Root enters anything: the run is nobody's, who may read the tree but not LOCKED.
    std::string why;
    if (!tu::run_as_user(o, 65534, 65534, why)) GTEST_SKIP() << why;
    ASSERT_EQ(chmod(c.tmp.path.c_str(), 0755), 0);
    ASSERT_EQ(chmod(c.root.c_str(), 0755), 0);
    write_file(c.cd_file, "");
    ASSERT_EQ(chown(c.cd_file.c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(chmod(c.at("LOCKED").c_str(), 0), 0);
  Result r = tu::run({"hit"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kTitle + scanning("HIT") + "* Found: C:\\LOCKED\\HIT\n" +
                       change("C:\\OPEN\\HIT", "C:\\OPEN"));
  EXPECT_TRUE(contains(r.err, "* C:\\LOCKED cannot be entered") &&
              contains(r.err, "ermission denied") && contains(r.err, "rebuild") &&
              contains(r.err, "does not"))
      << r.err;
  EXPECT_FALSE(contains(r.err, "option m")) << "a rebuild does not help here: " << r.err;
  EXPECT_EQ(read_file(c.cd_file), c.at("OPEN"));
}

// ---------------------------------------------------------------------------------------
// Mount points.

TEST(HostileWalk, BindMountsAreLeftOut) {
  std::string why;
  if (!can_mount_as_user(why)) GTEST_SKIP() << why;
  Drive c({"KEEP/", "INNER/", "OUTER/", "SRC/IN/FILE.TXT"});
  make_tree(c.tmp / "outside", {"OUTFILE.TXT", "OUTDIR/"});
  RunOptions o = c.options();
  // The same file system as the drive: only the mount itself tells them apart.
  o.prefix = {"unshare", "-rm", "sh", "-c",
              "mount --bind SRC INNER && mount --bind ../outside OUTER && exec \"$0\" \"$@\""};
  Result r = tu::run({"m", "zzzz"}, o);
  ASSERT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(c.dirs(), "000000 C:\r\n000001 C:\\KEEP\r\n000002 C:\\SRC\r\n000003 C:\\SRC\\IN\r\n");
  EXPECT_EQ(c.names(),
            "C:           -> 000000\r\n"
            "FINDFIL1.DAT -> 000000\r\n"
            "FINDFIL2.DAT -> 000000\r\n"
            "KEEP         -> 000001\r\n"
            "SRC          -> 000002\r\n"
            "IN           -> 000003\r\n"
            "FILE.TXT     -> 000003\r\n");
}

// ---------------------------------------------------------------------------------------
// Files of the user named like a rebuild's own temporary files.

// Two rebuilds, the first over no index, on a root holding files named like the temporary
// files of a rebuild: named, a rebuild's new files lie in a hidden folder of its own.
void expect_look_alikes_kept(bool named) {
  Drive c({"DOS/FORMAT.COM"});
  const std::vector<std::string> mine = {"FINDFIL1.DAT.new-abc123", "FINDFIL2.DAT.new-XXXXXX",
                                         ".vosket-abc123"};
  for (const std::string& m : mine) write_file(c.at(m), "mine");
  make_tree(c.root, {".vosket-def456/KEEP.TXT"});
  RunOptions o = c.options();
  if (named) {
    // Without /proc an unnamed file cannot be given a name but by root.
    ASSERT_EQ(chmod(c.tmp.path.c_str(), 0755), 0);
    ASSERT_EQ(std::system(("chown -R 65534:65534 " + c.root).c_str()), 0);
    o.prefix = {"unshare", "-m", "sh", "-c",
                "umount -l /proc && exec setpriv --reuid=65534 --regid=65534 --clear-groups "
                "-- \"$0\" \"$@\""};
    std::string why;
    if (!tu::use_shared_binary(o, why)) GTEST_SKIP() << why;
  }
  for (const char* pass : {"first build", "rebuild over an index"}) {
    SCOPED_TRACE(pass);
    Result r = tu::run({"m", "zzzz"}, o);
    ASSERT_EQ(r.status, 2) << r.err;
    for (const std::string& m : mine) EXPECT_EQ(read_file(c.at(m)), "mine") << m;
    EXPECT_EQ(read_file(c.at(".vosket-def456/KEEP.TXT")), "");
    EXPECT_EQ(c.dirs(), "000000 C:\r\n000001 C:\\DOS\r\n");
    EXPECT_EQ(c.names(),
              "C:           -> 000000\r\n"
              ".vosket-abc123 -> 000000\r\n"
              "FINDFIL1.DAT -> 000000\r\n"
              "FINDFIL1.DAT.new-abc123 -> 000000\r\n"
              "FINDFIL2.DAT -> 000000\r\n"
              "FINDFIL2.DAT.new-XXXXXX -> 000000\r\n"
              "DOS          -> 000001\r\n"
              "FORMAT.COM   -> 000001\r\n");
    std::vector<std::string> root_names;
    for (const auto& e : fs::directory_iterator(c.root))
      root_names.push_back(e.path().filename().string());
    std::sort(root_names.begin(), root_names.end());
    EXPECT_EQ(root_names,
              (std::vector<std::string>{".vosket", ".vosket-abc123", ".vosket-def456", "DOS",
                                        "FINDFIL1.DAT", "FINDFIL1.DAT.new-abc123", "FINDFIL2.DAT",
                                        "FINDFIL2.DAT.new-XXXXXX"}))
        << "nothing of the rebuild's own is left but its stamps";
    std::vector<std::string> own;
    for (const auto& e : fs::directory_iterator(c.at(".vosket")))
      own.push_back(e.path().filename().string());
    EXPECT_EQ(own, std::vector<std::string>{"stamps"});
  }
}

TEST(HostileRebuild, FilesNamedLikeItsOwnAreKeptAndRecorded) {
  expect_look_alikes_kept(false);
}

TEST(HostileRebuild, FilesNamedLikeItsOwnAreKeptWhereNewFilesAreNamed) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers read their options from /proc";
  std::string why;
  if (!can_mount(why)) GTEST_SKIP() << why;
  expect_look_alikes_kept(true);
}

// ---------------------------------------------------------------------------------------
// Names that would drive the terminal.

TEST(HostileNames, ControlsAreShownEscapedAndKeptRawInTheIndex) {
  const std::string dir = "D\xc2\x9bX";     // U+009B, CSI
  const std::string c1 = "c1\xc2\x85name";  // U+0085, NEL
  const std::string raw =
      "raw\x9b\x80"
      "bytes";  // no valid UTF-8
  const std::string bidi =
      "bidi\xe2\x80\xae"
      "evil\xe2\x81\xa6x\xd8\x9c";  // RLO, LRI, ALM
  const std::string marks =
      "lrm\xe2\x80\x8e\xe2\x80\x8f\xe2\x80\xaa\xe2\x81\xa9";  // LRM RLM LRE PDI
  const std::string plain =
      "zwj\xc3\xa9\xe2\x80\x8d\xe9\xa0";  // é, ZWJ, Latin-1 bytes: no controls
  Drive c({dir + "/" + c1, raw, bidi, marks, plain});
  c.build();
  EXPECT_EQ(c.dirs(), "000000 C:\r\n000001 C:\\" + dir + "\r\n");
  for (const std::string& n : {c1, raw, bidi, marks, plain})
    EXPECT_TRUE(contains(c.names(), "\r\n" + n + " ")) << "kept raw in the index: " << n;

  struct Case {
    std::vector<std::string> args;
    std::string scan;    // the text as the scanning line shows it
    std::string tail;    // the screen after the scanning line
    const char* cd_rel;  // the cd file's directory, or null
  };
  // clang-format off
  const Case cases[] = {
      {{"c1\xc2\x85"}, "C1/C2/85",
       change("C:\\D/C2/9BX\\c1/C2/85name", "C:\\D/C2/9BX"), "D\xc2\x9bX"},
      {{"d", "\xc2\x9b"}, "/C2/9B", change("C:\\D/C2/9BX\\D/C2/9BX", "C:\\D/C2/9BX"), "D\xc2\x9bX"},
      {{"l", "name"}, "NAME", "   C:\\D/C2/9BX\\c1/C2/85name\n", nullptr},
      {{"l", "\x9b\x80"}, "/9B/80", "   C:\\raw/9B/80bytes\n", nullptr},
      {{"l", "evil"}, "EVIL", "   C:\\bidi/E2/80/AEevil/E2/81/A6x/D8/9C\n", nullptr},
      {{"l", "\xe2\x80\x8f"}, "/E2/80/8F", "   C:\\lrm/E2/80/8E/E2/80/8F/E2/80/AA/E2/81/A9\n",
       nullptr},
      {{"l", "zwj"}, "ZWJ", "   C:\\" + plain + "\n", nullptr},
  };
  // clang-format on
  for (const char* locale : {"C", "C.UTF-8"}) {
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(locale) + ": " + k.scan);
      fs::remove(c.cd_file);
      RunOptions o = c.options();
      o.env.push_back(std::string("LC_ALL=") + locale);
      Result r = tu::run(k.args, o);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, kTitle + scanning(k.scan) + k.tail);
      EXPECT_EQ(r.err, "");
      if (k.cd_rel) {
        EXPECT_EQ(read_file(c.cd_file), c.at(k.cd_rel)) << "the cd file is raw";
      }
    }
  }
}

TEST(HostileNames, MessagesShowNamesEscapedToo) {
  // A directory whose name would set the terminal's title, then move to a new line and
  // forge one; it becomes a link after the rebuild, so that a message names it.
  const std::string evil = "A\x1b]0;owned\x07\xc2\x9b\n* Forged";
  Drive c({evil + "/HIT", "SAFE/HIT"});
  c.build();
  fs::remove_all(c.at(evil));
  ASSERT_EQ(symlink(c.at("SAFE").c_str(), c.at(evil).c_str()), 0);
  Result r = c.vosket({"hit"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string shown = "A/1B]0;owned/07/C2/9B/0A* Forged";
  EXPECT_EQ(r.out, kTitle + scanning("HIT") + "* Found: C:\\" + shown + "\\HIT\n" +
                       change("C:\\SAFE\\HIT", "C:\\SAFE"));
  EXPECT_EQ(r.err.find_first_of("\x1b\x07"), std::string::npos) << r.err;
  EXPECT_FALSE(contains(r.err, "\xc2\x9b")) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one message line: " << r.err;
  EXPECT_TRUE(contains(r.err, shown + " is now a symbolic link")) << r.err;
  EXPECT_TRUE(contains(r.err, "* C:\\" + shown + " cannot be entered")) << r.err;
}

TEST(HostileNames, ARebuildStoppedByASignalNamesTheDriveEscaped) {
  if (!exists("/proc/locks")) GTEST_SKIP() << "no /proc/locks to see the rebuild's lock";
  TempDir t;
  const std::string root = t / "drive\x1b[2J\x07";
  make_tree(root, kExample);
  struct stat st;
  ASSERT_EQ(stat(root.c_str(), &st), 0);
  RunOptions o = tu::on_c(root);
  o.timeout_s = kTimeout;
  // Held in its first flush, inside the rebuild, until the signal comes.
  Running rebuild{tu::start({"m", "zzzz"}, o, true)};
  ASSERT_GT(rebuild.s.pid, 0);
  ASSERT_TRUE(poll_until([&] { return holds_write_flock(rebuild.s.pid, st.st_ino); }, 10000));
  ASSERT_TRUE(poll_until([&] { return state_of(rebuild.s.pid) == 'S'; }, 10000));
  kill(rebuild.s.pid, SIGTERM);
  Result r = tu::finish(rebuild.s, o);
  EXPECT_EQ(r.status, 3);
  EXPECT_TRUE(contains(r.err, "drive/1B[2J/07")) << r.err;
  EXPECT_EQ(r.err.find_first_of("\x1b\x07"), std::string::npos) << r.err;
}

// ---------------------------------------------------------------------------------------
// A rebuild stopped while it holds the drive.

TEST(HostileLock, ASearchWaitingForAStoppedRebuildSaysSo) {
  if (!exists("/proc/locks")) GTEST_SKIP() << "no /proc/locks to see the rebuild's lock";
  Drive c(kExample);
  c.build();
  struct stat st;
  ASSERT_EQ(stat(c.root.c_str(), &st), 0);
  const RunOptions o = c.options();
  const std::string waiting = "* Waiting for another run that is recording drive C:";

  // Its standard output is full: it waits in its first flush, inside the rebuild, with the
  // lock held; then it is stopped there, as Ctrl-Z or a debugger would.
  Running rebuild{tu::start({"m", "zzzz"}, o, true)};
  ASSERT_GT(rebuild.s.pid, 0);
  ASSERT_TRUE(poll_until([&] { return holds_write_flock(rebuild.s.pid, st.st_ino); }, 10000))
      << "the rebuild never took the lock";
  ASSERT_EQ(kill(rebuild.s.pid, SIGSTOP), 0);
  ASSERT_TRUE(poll_until([&] { return state_of(rebuild.s.pid) == 'T'; }, 10000));

  Running search{tu::start({"format"}, o)};
  Running stopped{tu::start({"format"}, o)};
  std::string err, stopped_err;
  EXPECT_TRUE(tu::read_until(search.s.err, waiting, 5000, err)) << "no word of the wait: " << err;
  EXPECT_TRUE(still_running(search.s.pid)) << "it waits: " << err;
  // Ctrl-C ends a wait.
  EXPECT_TRUE(tu::read_until(stopped.s.err, waiting, 5000, stopped_err)) << stopped_err;
  kill(stopped.s.pid, SIGINT);
  Result ended = tu::finish(stopped.s, o);
  EXPECT_EQ(ended.status, 128 + SIGINT);
  EXPECT_FALSE(ended.timed_out);

  kill(rebuild.s.pid, SIGCONT);
  Result rebuilt = tu::finish(rebuild.s, o);  // reads its output: it goes on
  EXPECT_EQ(rebuilt.status, 2) << rebuilt.err;
  Result r = tu::finish(search.s, o);
  EXPECT_EQ(r.status, 0) << err + r.err;
  EXPECT_EQ(r.out, kTitle + scanning("FORMAT") + change("C:\\DOS\\FORMAT.COM", "C:\\DOS"));
  EXPECT_EQ(err + r.err, waiting + " (Ctrl-C stops the wait).\n");
  EXPECT_EQ(c.dirs(), kExampleDirs);
}

}  // namespace
