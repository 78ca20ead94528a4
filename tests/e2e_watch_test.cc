// End-to-end runs of the watcher (vosket --watch) on temporary trees: whatever changes, and
// however fast, the index it keeps comes to what a full walk of the same tree writes; a
// search that starts after a change sees it; a signal ends it with status 0 and a whole
// pair; events it lost, watches it could not add and a root that went away are said once
// and survived.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"

namespace {

using tu::make_tree;
using tu::read_file;
using tu::RunOptions;
using tu::TempDir;
using tu::write_file;
namespace fs = std::filesystem;

using tu::Pair;
using tu::pair_in;

// What a full walk writes for the tree at root now: the walk of a copy (modes, links and
// names kept; no index, so nothing is reused), recorded as the same drive letter. nested:
// the roots of drives D, E, ... below it, relative to it.
Pair full_walk(const std::string& root, const std::vector<std::string>& nested = {}) {
  TempDir t;
  std::string copy = t / "c";
  std::string cmd = "cp -a '" + root + "' '" + copy + "' && rm -rf '" + copy + "'/FINDFIL1.DAT '" +
                    copy + "'/FINDFIL2.DAT '" + copy + "'/.vosket*";
  if (std::system(cmd.c_str()) != 0) return {"(cp failed)", ""};
  RunOptions o;
  std::string table = "C=" + copy;
  char letter = 'D';
  for (const std::string& n : nested) table += std::string(";") + letter++ + "=" + copy + "/" + n;
  o.env = {"VOSKET_DRIVES=" + table, "VOSKET_FULL_WALK=1"};
  tu::Result r = tu::run({"--rebuild"}, o);
  // Drives below that are not there are no failure of C's.
  if (r.status != 0 && (nested.empty() || r.out.find("Drive C:") == std::string::npos))
    return {"(rebuild failed) " + r.err, ""};
  return pair_in(copy);
}

// How the watcher follows the drive: with inotify's watches on a drive that is a folder of
// a larger file system, with one fanotify mark on a drive that is a file system of its own
// (as root: a tmpfs of this test's own mount namespace).
struct Way {
  const char* name;
  std::vector<std::string> prefix;
  const char* expect;   // what its first line names, or nullptr when either may come
  bool own_fs = false;  // the drive's root is a file system of its own
};

// This test process in a mount namespace of its own (as root), once: what it mounts is
// seen by it and the runs it starts alone.
bool private_mounts() {
  static int ok = -1;
  if (ok < 0)
    ok = geteuid() == 0 && unshare(CLONE_NEWNS) == 0 &&
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  return ok == 1;
}

// A folder for a drive's root, made; with own_fs a tmpfs mounted there, unmounted again at
// the end.
struct DriveRoot {
  std::string path;
  bool mounted = false;
  DriveRoot(const std::string& p, bool own_fs) : path(p) {
    fs::create_directories(p);
    if (own_fs)
      mounted = private_mounts() && mount("tmpfs", p.c_str(), "tmpfs", 0, "mode=0755") == 0;
  }
  ~DriveRoot() {
    if (mounted) umount2(path.c_str(), MNT_DETACH);
  }
  operator const std::string&() const { return path; }
};

// Whether this process may mark a whole file system (root with CAP_SYS_ADMIN, which a
// container may withhold): then so may the watcher.
bool may_mark_file_systems() {
  int fd = fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME | FAN_CLOEXEC, O_RDONLY);
  if (fd < 0) return false;
  bool ok = fanotify_mark(fd, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_CREATE | FAN_ONDIR, AT_FDCWD,
                          fs::temp_directory_path().c_str()) == 0;
  close(fd);
  return ok;
}

std::vector<Way> ways() {
  std::vector<Way> w;
  w.push_back({"inotify", {}, "(inotify)"});
  if (may_mark_file_systems() && private_mounts())
    w.push_back({"fanotify", {}, "(fanotify)", true});
  return w;
}

// A watcher left running on drive C at root.
struct Watcher {
  tu::Started s;
  RunOptions opt;
  std::string err;  // what it said so far

  Watcher(const std::string& root, const std::vector<std::string>& prefix,
          const std::vector<std::string>& env = {}, const std::string& table = "") {
    opt.cwd = root;
    opt.env = {"VOSKET_DRIVES=" + (table.empty() ? "C=" + root : table)};
    for (const std::string& e : env) opt.env.push_back(e);
    opt.prefix = prefix;
    opt.timeout_s = 60;
    s = tu::start({"--watch"}, opt);
  }
  ~Watcher() {
    if (s.pid > 0) stop();
  }
  // Waits (up to 20 s) until it said text.
  bool said(const std::string& text) {
    if (err.find(text) != std::string::npos) return true;
    std::string got;
    bool ok = tu::read_until(s.err, text, 20000, got);
    err += got;
    return ok;
  }
  // Ends it with SIGTERM; its exit status.
  int stop() {
    kill(s.pid, SIGTERM);
    tu::Result r = tu::finish(s, opt);
    s.pid = -1;
    err += r.err;
    return r.status;
  }
};

// Waits (up to 20 s: the watcher commits within about a second of the last change) until
// the index at root is what a full walk writes. The pair it came to, and the walk's.
bool settles(const std::string& root, Pair& got, Pair& want,
             const std::vector<std::string>& nested = {}) {
  for (int i = 0; i < 100; ++i) {
    want = full_walk(root, nested);
    got = pair_in(root);
    if (got == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

#define EXPECT_SETTLES(root, ...)                                      \
  do {                                                                 \
    Pair got_, want_;                                                  \
    EXPECT_TRUE(settles(root, got_, want_ __VA_OPT__(, ) __VA_ARGS__)) \
        << "index:\n"                                                  \
        << got_.dirs << got_.names << "full walk:\n"                   \
        << want_.dirs << want_.names;                                  \
  } while (0)

// The same, where the oracle must walk the tree where it stands (mounts made in this
// process's namespace, which a copy would not keep): a full walk in this process.
bool settles_in_place(const std::string& root, Pair& got, Pair& want) {
  for (int i = 0; i < 100; ++i) {
    want = tu::walk_now(root);
    got = pair_in(root);
    if (got == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

#define EXPECT_SETTLES_IN_PLACE(root)                                                             \
  do {                                                                                            \
    Pair got_, want_;                                                                             \
    EXPECT_TRUE(settles_in_place(root, got_, want_)) << "index:\n"                                \
                                                     << got_.dirs << got_.names << "full walk:\n" \
                                                     << want_.dirs << want_.names;                \
  } while (0)

// Puts this test's process (one to a test under ctest) in a mount namespace of its own,
// as root: what it mounts is seen by the watcher it starts and by the walks that check
// it, and by nothing else.
bool own_mount_namespace() {
  return geteuid() == 0 && unshare(CLONE_NEWNS) == 0 &&
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// ---- Random changes ------------------------------------------------------------------

struct Changer {
  std::string root;
  std::mt19937 rng;
  int serial = 0;

  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); }

  // Every path below root but the program's own, relative; dirs: plain directories only.
  void scan(std::vector<std::string>& all, std::vector<std::string>& dirs) {
    all.clear();
    dirs = {""};
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(
             root, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      // Lexical: fs::relative would resolve a link and lead out of the tree.
      std::string rel = it->path().lexically_relative(root).string();
      if (rel.empty() || rel.rfind("..", 0) == 0) continue;
      // The program's own files and folders are no user's to change.
      if (rel == "FINDFIL1.DAT" || rel == "FINDFIL2.DAT" || rel.rfind(".vosket", 0) == 0) {
        if (it->is_directory(ec)) it.disable_recursion_pending();
        continue;
      }
      all.push_back(rel);
      if (it->is_directory(ec) && !it->is_symlink(ec)) dirs.push_back(rel);
    }
  }

  std::string name() {
    static const char* pool[] = {"a",        "B",     "Doc",  "x y",
                                 "\xc3\x9f", "z.txt", ".hid", "LONGER_NAME.TXT"};
    std::string n = pool[pick(8)];
    if (pick(2)) n += std::to_string(serial++);
    return n;
  }

  std::string in(const std::string& dir, const std::string& n) {
    return dir.empty() ? root + "/" + n : root + "/" + dir + "/" + n;
  }

  // Every path a step changes lies below root, no name on the way "..".
  bool inside(const std::string& p) const {
    if (p.empty()) return true;
    if (p.compare(0, root.size() + 1, root + "/") != 0) return false;
    for (const auto& part : fs::path(p.substr(root.size() + 1)))
      if (part == ".." || part == ".") return false;
    return true;
  }

  void step() {
    std::vector<std::string> all, dirs;
    scan(all, dirs);
    std::error_code ec;
    const std::string& dir = dirs[pick(dirs.size())];
    std::string some = all.empty() ? "" : root + "/" + all[pick(all.size())];
    ASSERT_TRUE(inside(some) && inside(in(dir, "x"))) << some;
    switch (pick(11)) {
      case 0:
        fs::create_directory(in(dir, name()), ec);
        break;
      case 10: {  // a file made as touch makes it: its times set at once, one event with it
        std::string p = in(dir, name());
        write_file(p, "");
        utimensat(AT_FDCWD, p.c_str(), nullptr, 0);
        break;
      }
      case 1:
        write_file(in(dir, name()), "");
        break;
      case 2:
        if (!some.empty()) fs::remove_all(some, ec);
        break;
      case 3: {  // moved, possibly into a folder of its own tree (refused then)
        if (some.empty()) break;
        std::string to = in(dirs[pick(dirs.size())], name());
        if (!fs::exists(fs::symlink_status(to))) std::rename(some.c_str(), to.c_str());
        break;
      }
      case 4: {  // a dot-name made plain, or a plain name hidden
        if (some.empty()) break;
        fs::path p(some);
        std::string n = p.filename().string();
        std::string to = (p.parent_path() / (n[0] == '.' ? n.substr(1) : "." + n)).string();
        if (to != some && !fs::exists(fs::symlink_status(to)))
          std::rename(some.c_str(), to.c_str());
        break;
      }
      case 5: {  // a file replaced by a directory of the same name, and back
        if (some.empty()) break;
        bool was_dir = fs::is_directory(fs::symlink_status(some));
        fs::remove_all(some, ec);
        if (was_dir)
          write_file(some, "");
        else
          fs::create_directory(some, ec);
        break;
      }
      case 6: {  // a directory read-only, or writable again
        if (dir.empty()) break;
        std::string p = root + "/" + dir;
        struct stat st;
        if (lstat(p.c_str(), &st) == 0) chmod(p.c_str(), (st.st_mode & 0200) ? 0555 : 0755);
        break;
      }
      case 7:  // a directory replaced by a link
        if (dir.empty()) break;
        fs::remove_all(root + "/" + dir, ec);
        symlink("..", (root + "/" + dir).c_str());  // relative: never written through
        break;
      case 8: {  // a chain made and filled at once, before any watch could be on it
        std::string p = in(dir, "deep" + std::to_string(serial++));
        fs::create_directories(p + "/b/c", ec);
        write_file(p + "/b/c/inside.txt", "");
        break;
      }
      default: {  // a burst: a folder of many files
        std::string p = in(dir, "burst" + std::to_string(serial++));
        fs::create_directory(p, ec);
        for (int i = 0; i < 40; ++i) write_file(p + "/f" + std::to_string(i), "");
        break;
      }
    }
  }
};

// A watcher on a tree in base, the way w, through rounds of random changes: its index
// comes to what a full walk writes.
// With own_fs, the way's own file system is mounted at the root when it asks for one.
void random_changes_end_in_the_full_walks_index(const std::string& base, const Way& w, int rounds,
                                                bool own_fs = true) {
  SCOPED_TRACE(w.name);
  std::string root = base + "/c";
  DriveRoot drive(root, own_fs && w.own_fs);
  make_tree(root, {"DOS/FORMAT.COM", "UTIL/OLD/README.TXT", ".config/x", "EMPTY/"});
  Watcher watcher(root, w.prefix);
  ASSERT_TRUE(watcher.said("following")) << watcher.err;
  if (w.expect) {
    EXPECT_NE(watcher.err.find(w.expect), std::string::npos) << watcher.err;
  }
  Changer c{root, std::mt19937(20261224), 0};
  // Bursts of a few changes, most of them committed on their own: each commit reads only
  // where the changes were, and copies the rest from the one before.
  for (int i = 0; i < rounds; ++i) {
    c.step();
    if (::testing::Test::HasFatalFailure()) break;
    if (i % 10 == 9) std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  }
  EXPECT_SETTLES(root);
  EXPECT_EQ(watcher.stop(), 0) << watcher.err;
  EXPECT_NE(watcher.err.find("Watching ended by a signal; every index is whole."),
            std::string::npos)
      << watcher.err;
}

TEST(E2eWatch, RandomChangesEndInTheFullWalksIndex) {
  for (const Way& w : ways()) {
    TempDir t;
    random_changes_end_in_the_full_walks_index(t.path, w, 150);
  }
}

// The same on file systems that keep whole seconds (ext2, and ext4 with 128-byte inodes),
// where a change in the second of the read that recorded a stamp leaves it as it was.
TEST(E2eWatch, RandomChangesOnWholeSecondTimesEndInTheFullWalksIndex) {
  for (const char* mkfs : {"mkfs.ext4 -q -I 128", "mkfs.ext2 -q"}) {
    SCOPED_TRACE(mkfs);
    tu::Image image(mkfs);
    if (!image.ok) GTEST_SKIP() << image.why;
    int n = 0;
    for (const Way& w : ways()) {
      std::string base = image.dir + "/" + std::to_string(n++);
      fs::create_directory(base);
      // A folder of the image, which is the drive's own file system: either way may come.
      Way on_image = w;
      on_image.expect = nullptr;
      random_changes_end_in_the_full_walks_index(base, on_image, 100, false);
    }
  }
}

// Changes deep in the tree, each committed on its own: a commit reads only the directories
// that events named, so an event taken for nothing, or one told of the wrong directory,
// leaves the index wrong for good. Each change is made while the watcher is stopped, so
// that the kernel merges what it merges (a file's creation and its times, say).
TEST(E2eWatch, DeepChangesCommittedOneByOneEndInTheFullWalksIndex) {
  for (const Way& w : ways()) {
    SCOPED_TRACE(w.name);
    TempDir t;
    std::string root = t / "c", d = root + "/a/b/c/d";
    DriveRoot drive(root, w.own_fs);
    make_tree(root, {"a/b/c/d/OLD.TXT", "a/b/e/", "f/"});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // stamps past the racy time
    Watcher watcher(root, w.prefix);
    ASSERT_TRUE(watcher.said("following")) << watcher.err;
    auto touch = [](const std::string& p) {
      write_file(p, "");
      utimensat(AT_FDCWD, p.c_str(), nullptr, 0);
    };
    auto sh = [&](const std::string& cmd) {
      ASSERT_EQ(std::system(("cd '" + root + "' && " + cmd).c_str()), 0) << cmd;
    };
    struct Step {
      const char* what;
      std::function<void()> make;
    } steps[] = {
        {"a file made as touch makes it", [&] { touch(d + "/NEW.TXT"); }},
        {"a directory made", [&] { fs::create_directory(d + "/NEW"); }},
        {"a file in it", [&] { touch(d + "/NEW/IN.TXT"); }},
        {"it made read-only", [&] { chmod((d + "/NEW").c_str(), 0555); }},
        {"writable again", [&] { chmod((d + "/NEW").c_str(), 0755); }},
        {"a directory moved away and another put in its place",
         [&] { sh("mv a/b/c a/b/OLDC && mkdir a/b/c"); }},
        {"a file in the one put in its place", [&] { touch(root + "/a/b/c/THERE.TXT"); }},
        {"a directory moved back in", [&] { sh("mv a/b/OLDC/d a/b/c/d2"); }},
        {"a file deep in it", [&] { touch(root + "/a/b/c/d2/NEW/DEEP.TXT"); }},
        {"a deep directory removed", [&] { sh("rm -r a/b/c/d2/NEW"); }},
        {"a directory hidden", [&] { sh("mv a/b/e a/b/.e"); }},
    };
    for (const Step& s : steps) {
      SCOPED_TRACE(s.what);
      ASSERT_EQ(kill(-watcher.s.pid, SIGSTOP), 0);
      s.make();
      ASSERT_EQ(kill(-watcher.s.pid, SIGCONT), 0);
      EXPECT_SETTLES(root);
    }
    EXPECT_EQ(watcher.stop(), 0) << watcher.err;
  }
}

// ---- Signals -------------------------------------------------------------------------

// A signal at a step of a commit (through the fault shim): the watcher ends with status 0,
// and the pair on disk is whole: the one of before the commit when the signal came during
// the walk, the new one when it came while the pair was put in place.
// The environment of a watcher run through the fault shim.
std::vector<std::string> shim_env(const std::string& fault, const std::string& log) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  return {std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") +
              "verify_asan_link_order=0",
          std::string("LD_PRELOAD=") + VOSKET_FAULT_SHIM, "VOSKET_FAULT=" + fault,
          "VOSKET_FAULT_LOG=" + log};
}

// How many calls of a class a clean first record makes (the shim's log of one), on a drive
// of its own file system.
int calls_of_first_record(const std::string& cls, const std::vector<std::string>& prefix = {}) {
  TempDir t;
  std::string root = t / "c", log = t / "log";
  DriveRoot drive(root, true);
  make_tree(root, {"DOS/FORMAT.COM", "UTIL/"});
  RunOptions o;
  o.env = {"VOSKET_DRIVES=C=" + root};
  tu::run({"--rebuild"}, o);
  Watcher w(root, prefix, shim_env("", log));
  if (!w.said("following")) return -1;
  w.stop();
  int n = 0;
  std::istringstream lines(read_file(log));  // SEQ CLASS CLASS-SEQ FUNCTION DETAIL
  std::string line, seq, c;
  while (std::getline(lines, line)) {
    std::istringstream(line) >> seq >> c;
    n += c == cls;
  }
  return n;
}

TEST(E2eWatch, SignalDuringACommitLeavesAWholePairAndStatusZero) {
  // The counts are fanotify's, which adds no commit of its own.
  if (!may_mark_file_systems() || !private_mounts())
    GTEST_SKIP() << "the calls are counted as a watcher that marks a file system makes them";
  // The calls of the second commit come after those of the first record.
  const int links = calls_of_first_record("link"), syncs = calls_of_first_record("fsync");
  ASSERT_GT(links, 0) << "the shim saw no commit";
  struct Case {
    std::string fault;
    bool second;    // the fault hits the commit after a change, not the first record
    bool new_pair;  // the pair after the change is on disk
  } cases[] = {
      {"unlink:1:TERM:after", false, true},  // the commit's first removal
      {"link:1:INT:after", false, true},     // one new file in place, the others not yet
      {"link:" + std::to_string(links + 1) + ":HUP:before", true, true},     // the second commit
      {"fsync:" + std::to_string(syncs + 1) + ":TERM:before", true, false},  // before it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    TempDir t;
    std::string root = t / "c";
    DriveRoot drive(root, true);
    make_tree(root, {"DOS/FORMAT.COM", "UTIL/"});
    RunOptions o;
    o.env = {"VOSKET_DRIVES=C=" + root};
    ASSERT_EQ(tu::run({"--rebuild"}, o).status, 0);
    Pair before = pair_in(root);
    if (!c.second) make_tree(root, {"AAA/NEW.TXT"});
    Pair first = full_walk(root);
    Watcher w(root, {}, shim_env(c.fault, t / "log"));
    if (c.second) {
      ASSERT_TRUE(w.said("following")) << w.err;
      make_tree(root, {"AAA/NEW.TXT"});
    }
    tu::Result r = tu::finish(w.s, w.opt);
    w.s.pid = -1;
    EXPECT_EQ(r.status, 0) << r.err;
    Pair want = c.new_pair ? full_walk(root) : c.second ? first : before;
    EXPECT_TRUE(pair_in(root) == want) << r.err << pair_in(root).dirs << "wanted\n" << want.dirs;
  }
}

// Whether process pid is stopped (its state in /proc), waiting up to 20 s for it.
bool stops(pid_t pid) {
  for (int i = 0; i < 400; ++i) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'T')
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A user's rebuild between the watcher's walk and its commit, where new files are named (no
// unnamed files): the watcher walks without the lock, and its folders of new files are no
// leftovers for the user's sweep. Both commits leave a whole pair, the full walk's.
TEST(E2eWatch, AUsersRebuildDuringAWatchersWalkKeepsItsNewFiles) {
  TempDir t;
  std::string root = t / "c";
  make_tree(root, {"DOS/FORMAT.COM", "UTIL/"});
  std::vector<std::string> env = shim_env("fsync:1:STOP:before", t / "log");
  env.push_back("VOSKET_FAULT_NO_TMPFILE=1");
  Watcher w(root, {}, env);  // stops itself before it syncs what its first walk wrote
  ASSERT_TRUE(stops(w.s.pid)) << w.err;
  RunOptions o;
  o.env = {"VOSKET_DRIVES=C=" + root};
  tu::Result r = tu::run({"--rebuild"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(kill(w.s.pid, SIGCONT), 0);
  EXPECT_TRUE(w.said("following")) << w.err;
  EXPECT_EQ(w.err.find("not recorded"), std::string::npos) << w.err;
  EXPECT_SETTLES(root);
  EXPECT_EQ(w.stop(), 0) << w.err;
  for (const auto& e : fs::directory_iterator(root))
    EXPECT_NE(e.path().filename().string().rfind(".vosket-", 0), 0u) << e.path();
}

// The watches come from the pair the commit itself put in place: the directory file away
// right after the commit (as while a user's commit is between the removal of the old one
// and the placing of its own) leaves no directory unwatched.
TEST(E2eWatch, TheWatchesComeFromThePairTheCommitPutInPlace) {
  if (std::system("unshare -Ur true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no user namespace here, where the watcher would use inotify";
  const std::vector<std::string> ns = {"unshare", "-Ur"};
  const int syncs = calls_of_first_record("fsync", ns);  // the last: the root's, lock held
  ASSERT_GT(syncs, 0) << "the shim saw no commit";
  TempDir t;
  std::string root = t / "c", away = t / "away";
  make_tree(root, {"DOS/FORMAT.COM", "UTIL/"});
  RunOptions o;
  o.env = {"VOSKET_DRIVES=C=" + root};
  ASSERT_EQ(tu::run({"--rebuild"}, o).status, 0);
  Watcher w(root, ns, shim_env("fsync:" + std::to_string(syncs) + ":STOP:after", t / "log"));
  ASSERT_TRUE(stops(w.s.pid)) << w.err;
  ASSERT_EQ(rename((root + "/FINDFIL1.DAT").c_str(), away.c_str()), 0);
  ASSERT_EQ(kill(w.s.pid, SIGCONT), 0);
  ASSERT_TRUE(w.said("following")) << w.err;
  ASSERT_EQ(rename(away.c_str(), (root + "/FINDFIL1.DAT").c_str()), 0);
  make_tree(root, {"DOS/NEW.TXT"});  // only DOS's own watch tells of it
  EXPECT_SETTLES(root);
  EXPECT_EQ(w.stop(), 0) << w.err;
}

// A drive with more directories than inotify's watches is followed through a mark on its
// whole file system where the watcher may have one (the fault shim stands in for the limit),
// and said so in its first line. That mark wakes the watcher for every change on the file
// system: a stream of them outside the drive must neither hide a change inside it nor hold
// its commit back.
TEST(E2eWatch, ADriveBeyondTheWatchesIsFollowedThroughItsFileSystem) {
  if (!may_mark_file_systems()) GTEST_SKIP() << "no file system may be marked here";
  TempDir t;
  std::string root = t / "c", busy = t / "busy";
  make_tree(root, {"DOS/FORMAT.COM", "A/B/"});
  fs::create_directory(busy);
  std::vector<std::string> env = shim_env("", t / "log");
  env.push_back("VOSKET_FAULT_WATCHES=1");  // the root's alone
  Watcher w(root, {}, env);
  ASSERT_TRUE(w.said("following")) << w.err;
  EXPECT_NE(w.err.find("following (fanotify): inotify cannot watch it whole ("), std::string::npos)
      << w.err;
  EXPECT_NE(w.err.find("of its directories cannot be watched: the limit of inotify watches is "
                       "reached (fs.inotify.max_user_watches = "),
            std::string::npos)
      << w.err;
  make_tree(root, {"A/B/DEEP/"});  // where no watch is
  EXPECT_EQ(tu::run({"d", "DEEP"}, tu::on_c(root)).status, 0);
  std::atomic<bool> done{false};
  std::thread churn([&] {
    for (int i = 0; !done; ++i) {
      std::string p = busy + "/f" + std::to_string(i % 100);
      write_file(p, "");
      unlink(p.c_str());
    }
  });
  make_tree(root, {"NEW/INSIDE.TXT"});
  EXPECT_SETTLES(root);
  done = true;
  churn.join();
  EXPECT_EQ(w.stop(), 0);
}

// ---- What the watcher cannot follow --------------------------------------------------

// More changes than the kernel queues while the watcher cannot read them: said once, and
// the drive recorded anew.
TEST(E2eWatch, LostEventsAreSaidAndTheDriveRecordedAnew) {
  for (const Way& w : ways()) {
    SCOPED_TRACE(w.name);
    TempDir t;
    std::string root = t / "c";
    DriveRoot drive(root, w.own_fs);
    make_tree(root, {"SPOOL/"});
    Watcher watcher(root, w.prefix);
    ASSERT_TRUE(watcher.said("following")) << watcher.err;
    // Its process group (unshare and the watcher) stopped while the queue fills.
    ASSERT_EQ(kill(-watcher.s.pid, SIGSTOP), 0);
    for (int i = 0; i < 17000; ++i) write_file(root + "/SPOOL/f" + std::to_string(i), "");
    ASSERT_EQ(kill(-watcher.s.pid, SIGCONT), 0);
    EXPECT_TRUE(watcher.said("lost events: the event queue overflowed")) << watcher.err;
    EXPECT_SETTLES(root);
    EXPECT_EQ(watcher.stop(), 0);
  }
}

// A folder's handle that the kernel fails to open for want of memory: now and then it says
// so of a folder that is gone, while its number is taken anew, and a moment later it does
// not. Only a failure that stays loses events.
TEST(E2eWatch, AHandleThatFailsForWantOfMemoryOnceLosesNothing) {
  if (!may_mark_file_systems()) GTEST_SKIP() << "no file system may be marked here";
  for (int fails : {1, 3}) {
    SCOPED_TRACE(std::to_string(fails) + " failures");
    TempDir t;
    DriveRoot root(t / "c", true);  // a file system of its own: followed by fanotify
    if (!root.mounted) GTEST_SKIP() << "no tmpfs could be mounted";
    make_tree(root, {"DOS/FORMAT.COM"});
    std::vector<std::string> env = shim_env("", t / "log");
    env.push_back("VOSKET_FAULT_HANDLE=" + std::to_string(fails) + ":ENOMEM");
    Watcher w(root, {}, env);
    ASSERT_TRUE(w.said("(fanotify)")) << w.err;
    make_tree(root, {"DOS/NEW.TXT"});
    EXPECT_SETTLES(root);
    EXPECT_EQ(w.stop(), 0) << w.err;
    EXPECT_EQ(w.err.find("lost events") != std::string::npos, fails == 3) << w.err;
  }
}

// A directory that changes after the commit read it and before its watch came (the fault
// shim makes a file in it just before the watcher opens it to watch it): the watch sees
// nothing of that change, and the stamp it moved is what brings one more commit.
TEST(E2eWatch, AChangeBeforeANewDirectorysWatchIsRecorded) {
  if (std::system("unshare -Ur true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no user namespace here, where the watcher would use inotify";
  TempDir t;
  std::string root = t / "c";
  make_tree(root, {"a/OLD.TXT"});
  std::vector<std::string> env = shim_env("", t / "log");
  env.push_back("VOSKET_FAULT_BEFORE_WATCH=NEWDIR");
  Watcher watcher(root, {"unshare", "-Ur"}, env);
  ASSERT_TRUE(watcher.said("(inotify)")) << watcher.err;
  fs::create_directory(root + "/a/NEWDIR");
  // The shim's change comes after the commit that records NEWDIR: until then the index
  // may already be what a full walk writes.
  for (int i = 0; i < 200 && !fs::exists(root + "/a/NEWDIR/MADE.TXT"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(fs::exists(root + "/a/NEWDIR/MADE.TXT")) << watcher.err;
  EXPECT_SETTLES(root);
  EXPECT_NE(read_file(root + "/FINDFIL2.DAT").find("MADE.TXT"), std::string::npos);
  EXPECT_EQ(watcher.stop(), 0) << watcher.err;
}

// The same where times are whole seconds: NEWDIR made early in a second, the commit that
// reads it and the shim's change in it all fall in that second, and its stamp stays.
TEST(E2eWatch, WholeSecondTimesAChangeBeforeANewDirectorysWatchIsRecorded) {
  if (std::system("unshare -Ur true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no user namespace here, where the watcher would use inotify";
  tu::Image image("mkfs.ext4 -q -I 128");
  if (!image.ok) GTEST_SKIP() << image.why;
  std::string root = image.dir + "/c";
  make_tree(root, {"a/OLD.TXT"});
  std::vector<std::string> env = shim_env("", image.tmp / "log");
  env.push_back("VOSKET_FAULT_BEFORE_WATCH=NEWDIR");
  Watcher watcher(root, {"unshare", "-Ur"}, env);
  ASSERT_TRUE(watcher.said("(inotify)")) << watcher.err;
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // the first commit's stamps
  using namespace std::chrono;
  auto ms = [] {
    return (duration_cast<milliseconds>(system_clock::now().time_since_epoch()) % 1000).count();
  };
  while (ms() > 100) std::this_thread::sleep_for(milliseconds(5));
  fs::create_directory(root + "/a/NEWDIR");
  for (int i = 0; i < 200 && !fs::exists(root + "/a/NEWDIR/MADE.TXT"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(fs::exists(root + "/a/NEWDIR/MADE.TXT")) << watcher.err;
  EXPECT_SETTLES(root);
  EXPECT_NE(read_file(root + "/FINDFIL2.DAT").find("MADE.TXT"), std::string::npos);
  EXPECT_EQ(watcher.stop(), 0) << watcher.err;
}

// A user whose limit of inotify watches is below the drive's directories, and who may not
// mark a file system: said once, in the first line, with how many more watches are needed
// and the lines that raise the limit; what is watched is still followed at once.
TEST(E2eWatch, AWatchLimitIsSaidAndWhatIsWatchedStillFollowed) {
  if (std::system("unshare -Ur sh -c 'echo 3 > /proc/sys/user/max_inotify_watches' 2>/dev/null") !=
      0)
    GTEST_SKIP() << "no user namespace whose inotify limit can be set here";
  TempDir t;
  std::string root = t / "c";
  make_tree(root, {"A/", "B/", "C/", "D/", "E/"});
  Watcher w(root, {"unshare", "-Ur", "sh", "-c",
                   "echo 3 > /proc/sys/user/max_inotify_watches && exec \"$0\" \"$@\""});
  ASSERT_TRUE(w.said("recorded every 60 s as well.\n")) << w.err;
  EXPECT_EQ(w.err.substr(0, w.err.find('\n') + 1),
            "* Drive C: (" + root + ") recorded in " + root +
                "; following (inotify): 3 of its directories cannot be watched: the limit of "
                "inotify watches is reached (fs.inotify.max_user_watches = 3); \"sysctl "
                "fs.inotify.max_user_watches=8\" raises it, and the line "
                "\"fs.inotify.max_user_watches=8\" in /etc/sysctl.d/90-vosket.conf keeps it; "
                "the drive is recorded every 60 s as well.\n");
  make_tree(root, {"NEWFILE.TXT"});  // in the root, which is watched
  EXPECT_EQ(tu::run({"l", "NEWFILE.TXT"}, tu::on_c(root)).status, 0);
  EXPECT_SETTLES(root);
  EXPECT_EQ(w.stop(), 0);
}

// ---- A root that goes away -----------------------------------------------------------

TEST(E2eWatch, ARootThatGoesAndComesBackIsSaidOnceAndRecordedOnItsReturn) {
  for (const Way& w : ways()) {
    if (w.own_fs) continue;  // a mount point cannot be moved away
    SCOPED_TRACE(w.name);
    TempDir t;
    std::string root = t / "c", away = t / "away";
    make_tree(root, {"DOS/FORMAT.COM"});
    Watcher watcher(root, w.prefix);
    ASSERT_TRUE(watcher.said("following")) << watcher.err;
    ASSERT_EQ(rename(root.c_str(), away.c_str()), 0);  // unplugged
    EXPECT_TRUE(watcher.said("is gone")) << watcher.err;
    make_tree(t.path, {"OTHER/"});  // news beside the place of the root: nothing more said
    make_tree(away, {"WHILE_AWAY/X.TXT"});
    ASSERT_EQ(rename(away.c_str(), root.c_str()), 0);  // back, with a change made meanwhile
    EXPECT_TRUE(watcher.said("is back")) << watcher.err;
    EXPECT_SETTLES(root);
    make_tree(root, {"AFTER/"});  // followed again
    EXPECT_SETTLES(root);
    EXPECT_EQ(watcher.stop(), 0);
    size_t first = watcher.err.find("is gone");
    EXPECT_EQ(watcher.err.find("is gone", first + 1), std::string::npos) << watcher.err;
  }
}

// A drive whose root lies inside another's comes and goes while the watcher runs: the
// outer drive's index leaves out the roots that are there now, and only those.
TEST(E2eWatch, ANestedDrivesRootThatComesOrGoesIsLeftOutWhileItIsThere) {
  for (const Way& w : ways()) {
    SCOPED_TRACE(w.name);
    TempDir t;
    std::string root = t / "c";
    make_tree(root, {"KEEP/A.TXT", "deep/"});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // stamps past the racy time
    const std::vector<std::string> nested = {"data", "deep/er/data"};
    Watcher watcher(root, w.prefix, {},
                    "C=" + root + ";D=" + root + "/data;E=" + root + "/deep/er/data");
    ASSERT_TRUE(watcher.said("C: (" + root + ") recorded")) << watcher.err;
    make_tree(root, {"data/IN.TXT", "deep/er/data/IN.TXT"});  // the roots come
    EXPECT_SETTLES(root, nested);
    EXPECT_EQ(pair_in(root).dirs.find("data"), std::string::npos) << pair_in(root).dirs;
    ASSERT_EQ(rename((root + "/data").c_str(), (root + "/data2").c_str()), 0);  // one goes
    EXPECT_SETTLES(root, nested);
    EXPECT_NE(pair_in(root).dirs.find("C:\\data2"), std::string::npos) << pair_in(root).dirs;
    ASSERT_EQ(rename((root + "/data2").c_str(), (root + "/data").c_str()), 0);  // and is back
    EXPECT_SETTLES(root, nested);
    EXPECT_EQ(watcher.stop(), 0) << watcher.err;
  }
}

// A file system mounted on a directory of the drive and unmounted again: the walk leaves a
// mount point out, and no time stamp moves, so only the mount table tells.
TEST(E2eWatch, MountsAndUnmountsInsideTheDriveAreFollowed) {
  if (geteuid() != 0 || std::system("unshare -m true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no private mount namespace here (unshare -m, as root)";
  TempDir t;
  std::string root = t / "c", go = t / "go";
  make_tree(root, {"KEEP/", "MNT/UNDER.TXT"});
  // The watcher and the mounts share a namespace of their own: the script mounts once the
  // index is there, unmounts when the test says so, and hands SIGTERM on.
  std::string script =
      "trap 'kill -TERM $w; wait $w; exit $?' TERM; \"$0\" \"$@\" & w=$!; "
      "until [ -s FINDFIL1.DAT ]; do sleep 0.05; done; mount -t tmpfs tmpfs MNT; "
      "until [ -e " +
      go + " ]; do sleep 0.05; done; umount MNT; wait $w";
  Watcher w(root, {"unshare", "-m", "sh", "-c", script});
  ASSERT_TRUE(w.said("following")) << w.err;
  // A commit may be putting its pair in place as the test looks (no directory file then).
  const std::string mounted = "000000 C:\r\n000001 C:\\KEEP\r\n";
  for (int i = 0; i < 100 && pair_in(root).dirs != mounted; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(pair_in(root).dirs, mounted);
  write_file(go, "");
  EXPECT_SETTLES(root);
  EXPECT_NE(pair_in(root).dirs.find("MNT"), std::string::npos);
  EXPECT_EQ(w.stop(), 0) << w.err;
}

// ---- A search asks the watcher to catch up ---------------------------------------------

// Each search kind, as a word list for the text.
std::vector<std::string> search_words(int kind, const std::string& text) {
  switch (kind % 5) {
    case 0:
      return {text};  // change mode
    case 1:
      return {"l", text};
    case 2:
      return {"d", text};
    case 3:
      return {"--paths", text};
    default:
      return {"--complete", text};
  }
}

// A search that starts after a change has completed sees it, whatever its kind: a directory
// made, a file made in a new directory, a directory removed, while a burst of other changes
// runs and right after the commit of the change before.
TEST(E2eWatch, ASearchSeesEveryChangeMadeBeforeItBegan) {
  for (const Way& w : ways()) {
    SCOPED_TRACE(w.name);
    TempDir t;
    std::string root = t / "c";
    DriveRoot drive(root, w.own_fs);
    make_tree(root, {"A/B/", "C/", "BURST/"});
    Watcher watcher(root, w.prefix);
    ASSERT_TRUE(watcher.said("following")) << watcher.err;
    if (w.expect) {
      EXPECT_NE(watcher.err.find(w.expect), std::string::npos) << watcher.err;
    }
    std::atomic<bool> done{false};
    std::thread burst([&] {
      for (int i = 0; !done; ++i) {
        std::string p = root + "/BURST/f" + std::to_string(i % 50);
        if (i % 100 < 50)
          write_file(p, "");
        else
          unlink(p.c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    for (int i = 0; i < 30; ++i) {
      char n[8];
      std::snprintf(n, sizeof n, "%03d", i);
      std::string made = "MKD" + std::string(n), file = "FILE" + std::string(n) + ".TXT";
      SCOPED_TRACE("try " + std::to_string(i));
      fs::create_directory(root + "/A/B/" + made);
      tu::Result r = tu::run(search_words(i, made), tu::on_c(root));
      EXPECT_EQ(r.status, 0) << "a directory made: " << r.out << r.err;
      make_tree(root, {"C/NEW" + std::string(n) + "/" + file});
      r = tu::run(search_words(i % 5 == 2 ? 1 : i, file), tu::on_c(root));  // not d: a file
      EXPECT_EQ(r.status, 0) << "a file in a new directory: " << r.out << r.err;
      fs::remove(root + "/A/B/" + made);
      r = tu::run(search_words(i, made), tu::on_c(root));
      EXPECT_EQ(r.status, 2) << "a directory removed: " << r.out << r.err;
    }
    done = true;
    burst.join();
    EXPECT_EQ(watcher.stop(), 0) << watcher.err;
  }
}

// Many searches at once after one change: each waits for that change's commit, and there is
// one, however many asked. The commits are counted by the new files they put in place.
TEST(E2eWatch, AFloodOfQuestionsCostsOneCommit) {
  TempDir t;
  std::string root = t / "c", log = t / "log";
  make_tree(root, {"DOS/FORMAT.COM"});
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // stamps past the racy time
  Watcher w(root, {}, shim_env("", log));
  ASSERT_TRUE(w.said("following")) << w.err;
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // a commit that may follow
  auto links = [&] {
    int n = 0;
    std::istringstream lines(read_file(log));  // SEQ CLASS CLASS-SEQ FUNCTION DETAIL
    std::string line, seq, c;
    while (std::getline(lines, line)) {
      std::istringstream(line) >> seq >> c;
      n += c == "link";
    }
    return n;
  };
  int before = links();
  make_tree(root, {"ONE.TXT"});
  ASSERT_EQ(tu::run({"l", "ONE.TXT"}, tu::on_c(root)).status, 0);
  const int one_commit = links() - before;
  ASSERT_GT(one_commit, 0);
  before = links();
  make_tree(root, {"MANY.TXT"});
  std::vector<tu::Started> runs;
  tu::RunOptions o = tu::on_c(root);
  for (int i = 0; i < 40; ++i) runs.push_back(tu::start({"l", "MANY.TXT"}, o));
  for (tu::Started& r : runs) EXPECT_EQ(tu::finish(r, o).status, 0);
  EXPECT_EQ(links() - before, one_commit);
  EXPECT_EQ(w.stop(), 0) << w.err;
}

// A watcher that does not answer (stopped) holds a search back a second at most, and the
// search says nothing to a script; one that was killed costs nothing.
TEST(E2eWatch, AWatcherThatDoesNotAnswerIsPassedOver) {
  TempDir t;
  std::string root = t / "c";
  make_tree(root, {"DOS/FORMAT.COM"});
  Watcher w(root, {});
  ASSERT_TRUE(w.said("following")) << w.err;
  ASSERT_EQ(kill(w.s.pid, SIGSTOP), 0);
  make_tree(root, {"WHILE_STOPPED/"});
  tu::RunOptions o = tu::on_c(root);
  o.timeout_s = 10;
  auto t0 = std::chrono::steady_clock::now();
  tu::Result r = tu::run({"l", "WHILE_STOPPED"}, o);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r.status, 2) << r.out << r.err;  // the index as it was
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(r.timed_out);
  EXPECT_LT(took, std::chrono::seconds(3));
  ASSERT_EQ(kill(w.s.pid, SIGCONT), 0);
  EXPECT_EQ(tu::run({"l", "WHILE_STOPPED"}, o).status, 0);
  kill(w.s.pid, SIGKILL);
  tu::finish(w.s, w.opt);
  w.s.pid = -1;
  ASSERT_TRUE(fs::exists(fs::symlink_status(root + "/.vosket/catchup")));  // left behind
  r = tu::run({"l", "FORMAT.COM"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

// Asks the door of the index at root as the user uid, in a child; what came of it: 0 no
// answer (the connection ended), 1 an answer, 2 none within 3 s, 3 no connection.
int ask_as(uid_t uid, const std::string& root) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(uid) != 0 || setuid(uid) != 0) _exit(4);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string path = root + "/.vosket/catchup";
    if (path.size() >= sizeof a.sun_path) _exit(4);
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(3);
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, 3000) != 1) _exit(2);
    char c;
    _exit(read(s, &c, 1) == 1 ? 1 : 0);
  }
  int status = -1;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Only the user who runs the watcher can ask it anything: another user's question, even
// through a door opened to everyone, is turned away unheard.
TEST(E2eWatch, AnotherUsersQuestionIsTurnedAway) {
  if (geteuid() != 0) GTEST_SKIP() << "asking as another user needs root";
  TempDir t;
  std::string root = t / "c";
  make_tree(root, {"DOS/FORMAT.COM"});
  chmod(t.path.c_str(), 0755);
  Watcher w(root, {});
  ASSERT_TRUE(w.said("following")) << w.err;
  EXPECT_EQ(ask_as(0, root), 1);
  EXPECT_EQ(ask_as(65534, root), 3) << "the door is the user's alone";
  ASSERT_EQ(chmod((root + "/.vosket").c_str(), 0755), 0);
  ASSERT_EQ(chmod((root + "/.vosket/catchup").c_str(), 0666), 0);
  EXPECT_EQ(ask_as(65534, root), 0) << "a stranger's question was answered";
  EXPECT_EQ(ask_as(0, root), 1);
  EXPECT_EQ(w.stop(), 0) << w.err;
}

// The CPU time a process has used, every thread, in nanoseconds (from schedstat).
int64_t cpu_ns(pid_t pid) {
  int64_t total = 0;
  std::string task = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(task, ec)) {
    std::istringstream in(read_file(e.path().string() + "/schedstat"));
    int64_t ns = 0;
    in >> ns;
    total += ns;
  }
  return total;
}

// A quiet drive in a folder of a file system that another program keeps busy: the watcher
// wakes for the drive's own changes alone, so the churn beside it costs it nothing.
TEST(E2eWatch, ChangesElsewhereOnTheFileSystemCostAQuietDriveNothing) {
  if (!private_mounts()) GTEST_SKIP() << "no private mount namespace here (as root)";
  TempDir t;
  DriveRoot fsys(t / "fs", true);
  if (!fsys.mounted) GTEST_SKIP() << "no tmpfs could be mounted";
  std::string root = t / "fs/c", busy = t / "fs/busy";
  make_tree(root, {"DOS/FORMAT.COM", "UTIL/"});
  fs::create_directory(busy);
  Watcher w(root, {});
  ASSERT_TRUE(w.said("following (inotify)")) << w.err;
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // a commit that may follow
  // What 5 s cost it without churn (nothing, but under a sanitizer's own threads), then
  // with about 5,000 changes a second beside it, which may cost less than 10 ms in 60 s.
  const int64_t start = cpu_ns(w.s.pid);
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const int64_t quiet = cpu_ns(w.s.pid) - start;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < end) {
    for (int k = 0; k < 25; ++k) {
      std::string p = busy + "/f" + std::to_string(k);
      write_file(p, "");
      unlink(p.c_str());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const int64_t churned = cpu_ns(w.s.pid) - start - quiet;
  EXPECT_LT(churned - quiet, 10 * 1000 * 1000 / 12) << churned << " ns, " << quiet << " ns quiet";
  make_tree(root, {"UTIL/NEW.TXT"});  // its own still followed at once
  EXPECT_EQ(tu::run({"l", "NEW.TXT"}, tu::on_c(root)).status, 0);
  EXPECT_EQ(w.stop(), 0) << w.err;
}

// ---- What no other test catches ------------------------------------------------------

// The identity of the directory file at root: a commit puts a new one in place.
uint64_t index_identity(const std::string& root) {
  struct stat st;
  return lstat((root + "/FINDFIL1.DAT").c_str(), &st) == 0 ? st.st_ino : 0;
}

// Nothing the watcher's own commit does wakes it: once the index is the walk's, it records
// nothing more while nothing changes, and costs next to no time on a CPU.
TEST(E2eWatch, IdleItRecordsNothingMore) {
  for (const Way& w : ways()) {
    SCOPED_TRACE(w.name);
    TempDir t;
    std::string root = t / "c";
    make_tree(root, {"DOS/FORMAT.COM", "UTIL/"});
    Watcher watcher(root, w.prefix);
    ASSERT_TRUE(watcher.said("following")) << watcher.err;
    make_tree(root, {"UTIL/NEW.TXT"});
    EXPECT_SETTLES(root);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // what a commit brings
    const uint64_t index = index_identity(root), cpu = cpu_ns(watcher.s.pid);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    EXPECT_EQ(index_identity(root), index) << "it recorded the drive again";
    // fanotify hears of the whole file system, which other programs keep busy here.
    if (std::string(w.expect) == "(inotify)") {
      EXPECT_LT(cpu_ns(watcher.s.pid) - cpu, 10'000'000u) << "ns on a CPU in 5 s of quiet";
    }
    EXPECT_EQ(watcher.stop(), 0) << watcher.err;
  }
}

// Mounts made deep in the drive while the watcher runs (not in a child of the root): a
// directory bind-mounted onto itself and a file system of its own. Both are mount points,
// which a walk leaves out, and only the mount table tells of them.
TEST(E2eWatch, MountsMadeDeepInTheDriveWhileItRunsAreLeftOut) {
  if (!own_mount_namespace()) GTEST_SKIP() << "no mount namespace of its own here (as root)";
  for (const Way& w : ways()) {
    SCOPED_TRACE(w.name);
    TempDir t;
    std::string root = t / "c", self = root + "/A/B/SELF", deep = root + "/A/B/C/MNT";
    make_tree(root, {"A/B/SELF/IN.TXT", "A/B/C/MNT/UNDER.TXT", "KEEP/"});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // stamps past the racy time
    Watcher watcher(root, w.prefix);
    ASSERT_TRUE(watcher.said("following")) << watcher.err;
    ASSERT_EQ(mount(self.c_str(), self.c_str(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(mount("tmpfs", deep.c_str(), "tmpfs", 0, nullptr), 0);
    EXPECT_SETTLES_IN_PLACE(root);
    EXPECT_EQ(pair_in(root).dirs.find("SELF"), std::string::npos) << pair_in(root).dirs;
    EXPECT_EQ(pair_in(root).dirs.find("MNT"), std::string::npos) << pair_in(root).dirs;
    ASSERT_EQ(umount(self.c_str()), 0);
    ASSERT_EQ(umount(deep.c_str()), 0);
    EXPECT_SETTLES_IN_PLACE(root);
    EXPECT_NE(pair_in(root).dirs.find("SELF"), std::string::npos) << pair_in(root).dirs;
    EXPECT_EQ(watcher.stop(), 0) << watcher.err;
  }
}

// Changes that each way of watching could take for no news, one committed after another:
// a lone dot-file (listed, unlike a dot-folder), a file named like an index file outside
// the index's own folder, and one named like the passing name of ReplaceFileW there.
TEST(E2eWatch, NamesThatLookLikeNoNewsAreRecorded) {
  for (const Way& w : ways()) {
    SCOPED_TRACE(w.name);
    TempDir t;
    std::string root = t / "c";
    make_tree(root, {"A/B/", "C/"});
    Watcher watcher(root, w.prefix);
    ASSERT_TRUE(watcher.said("following")) << watcher.err;
    for (const char* p :
         {"C/.profile", "A/B/FINDFIL1.DAT", "A/FINDFIL2.DAT", "rf1A2B.tmp", "A/B/.vosket"}) {
      SCOPED_TRACE(p);
      make_tree(root, {p});
      EXPECT_SETTLES(root);
    }
    fs::remove(root + "/A/B/FINDFIL1.DAT");
    EXPECT_SETTLES(root);
    EXPECT_EQ(watcher.stop(), 0) << watcher.err;
  }
}

// Events lost in one directory, then a change in another once the drive was recorded anew:
// the commit after the loss reads everything, and the one after it still hears of the rest.
TEST(E2eWatch, AChangeElsewhereAfterLostEventsIsRecorded) {
  for (const Way& w : ways()) {
    SCOPED_TRACE(w.name);
    TempDir t;
    std::string root = t / "c";
    make_tree(root, {"SPOOL/", "OTHER/DEEP/"});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // stamps past the racy time
    Watcher watcher(root, w.prefix);
    ASSERT_TRUE(watcher.said("following")) << watcher.err;
    ASSERT_EQ(kill(-watcher.s.pid, SIGSTOP), 0);
    for (int i = 0; i < 17000; ++i) write_file(root + "/SPOOL/f" + std::to_string(i), "");
    make_tree(root, {"OTHER/DEEP/LOST.TXT"});  // its event finds the queue full
    ASSERT_EQ(kill(-watcher.s.pid, SIGCONT), 0);
    EXPECT_TRUE(watcher.said("lost events")) << watcher.err;
    EXPECT_SETTLES(root);
    make_tree(root, {"OTHER/DEEP/AFTER.TXT"});
    EXPECT_SETTLES(root);
    EXPECT_EQ(watcher.stop(), 0) << watcher.err;
  }
}

// Two watchers on one drive both stay right: each commit of one is no news to the other,
// and a commit on stamps that are not its own reads what they do not vouch for.
TEST(E2eWatch, TwoWatchersOnOneDriveBothStayRight) {
  TempDir t;
  std::string root = t / "c";
  make_tree(root, {"DOS/FORMAT.COM", "UTIL/OLD/README.TXT"});
  Watcher one(root, {});
  ASSERT_TRUE(one.said("following")) << one.err;
  Watcher two(root, ways().back().prefix);
  ASSERT_TRUE(two.said("following")) << two.err;
  Changer c{root, std::mt19937(24), 0};
  for (int i = 0; i < 60; ++i) {
    c.step();
    if (HasFatalFailure()) break;
    if (i % 10 == 9) std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  }
  EXPECT_SETTLES(root);
  // Each one's commit after the other's: whichever commits last, the pair is the walk's,
  // and neither takes the other's commits for news.
  make_tree(root, {"UTIL/LAST.TXT"});
  EXPECT_SETTLES(root);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_SETTLES(root);
  const uint64_t index = index_identity(root);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(index_identity(root), index) << "the two watchers woke each other";
  EXPECT_EQ(one.stop(), 0) << one.err;
  EXPECT_EQ(two.stop(), 0) << two.err;
  EXPECT_EQ(one.err.find("not recorded"), std::string::npos) << one.err;
  EXPECT_EQ(two.err.find("not recorded"), std::string::npos) << two.err;
}

// A drive on a file system whose stamps are not trusted (hugetlbfs here, not on our list,
// seen read-only at the drive's root, so that the index is kept in the cache folder, and
// changed through a view that may be written): the watcher's every commit is a full walk,
// with no stamps to copy from.
TEST(E2eWatch, OnAFileSystemWhoseStampsAreNotTrustedNothingIsCopied) {
  if (!own_mount_namespace()) GTEST_SKIP() << "no mount namespace of its own here (as root)";
  TempDir t;
  std::string root = t / "c", rw = t / "rw", cache = t / "cache";
  fs::create_directories(root);
  fs::create_directories(rw);
  if (mount("none", rw.c_str(), "hugetlbfs", 0, nullptr) != 0) GTEST_SKIP() << "no hugetlbfs";
  ASSERT_EQ(mount(rw.c_str(), root.c_str(), nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(mount(nullptr, root.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
  make_tree(rw, {"A/B/OLD.TXT", "C/"});
  {
    Watcher watcher(root, {}, {"XDG_CACHE_HOME=" + cache});
    ASSERT_TRUE(watcher.said("following")) << watcher.err;
    auto settled = [&] {
      for (int i = 0; i < 100; ++i) {
        if (pair_in(cache + "/vosket/C") == tu::walk_now(root)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      return false;
    };
    EXPECT_TRUE(settled()) << pair_in(cache + "/vosket/C").names << watcher.err;
    make_tree(rw, {"A/B/NEW.TXT", "C/D/"});
    EXPECT_TRUE(settled()) << pair_in(cache + "/vosket/C").names;
    fs::remove(rw + "/A/B/OLD.TXT");
    EXPECT_TRUE(settled()) << pair_in(cache + "/vosket/C").names;
    EXPECT_EQ(watcher.stop(), 0) << watcher.err;
  }
  EXPECT_TRUE(fs::exists(cache + "/vosket/C/FINDFIL1.DAT"));
  EXPECT_FALSE(fs::exists(cache + "/vosket/C/.vosket/stamps"));
  umount2(root.c_str(), MNT_DETACH);
  umount2(rw.c_str(), MNT_DETACH);
}

// A change in the part of the drive left unwatched past the limit of watches: recorded at
// the interval the watcher named, with no event at all.
TEST(E2eWatch, AChangeInThePartLeftUnwatchedIsRecordedAtTheInterval) {
  if (std::system("unshare -Ur sh -c 'echo 3 > /proc/sys/user/max_inotify_watches' 2>/dev/null") !=
      0)
    GTEST_SKIP() << "no user namespace whose inotify limit can be set here";
  TempDir t;
  std::string root = t / "c";
  make_tree(root, {"A/", "B/", "C/", "D/", "E/"});
  Watcher w(root, {"unshare", "-Ur", "sh", "-c",
                   "echo 3 > /proc/sys/user/max_inotify_watches && exec \"$0\" \"$@\""});
  ASSERT_TRUE(w.said("recorded every 60 s as well")) << w.err;
  EXPECT_SETTLES(root);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // what commits follow
  make_tree(root, {"E/UNWATCHED.TXT", "D/UNWATCHED.TXT"});
  Pair got, want;
  bool settled = false;
  for (int i = 0; i < 80 && !settled; ++i) {  // the interval, and a little more
    std::this_thread::sleep_for(std::chrono::seconds(1));
    settled = pair_in(root) == full_walk(root);
  }
  EXPECT_TRUE(settled) << pair_in(root).names;
  EXPECT_EQ(w.stop(), 0);
}

}  // namespace
