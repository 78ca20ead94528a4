// Rebuilds that copy the blocks of directories whose stamps have not moved, against full
// walks: whatever changed on the drive, and however the stamps beside the index came to be,
// a rebuild writes byte for byte the pair that a full walk of the drive writes at that
// moment.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dos/drive.h"
#include "index/builder.h"
#include "index/stamps.h"
#include "index/upkeep.h"
#include "testutil.h"

namespace tu {
namespace {

// The first line where two index files differ, for the message.
std::string first_difference(const std::string& want, const std::string& got) {
  size_t at = 0;
  while (at < want.size() && at < got.size() && want[at] == got[at]) ++at;
  size_t from = want.rfind('\n', at == 0 ? 0 : at - 1);
  from = from == std::string::npos ? 0 : from + 1;
  auto line = [&](const std::string& s) { return s.substr(from, s.find('\n', from) - from); };
  return "full walk: \"" + line(want) + "\", rebuild: \"" + line(got) + "\"";
}

struct Drive {
  TempDir tmp;
  std::string root;
  idx::DriveIndex where;
  // Its root in base, by default a temporary folder of its own.
  explicit Drive(const std::string& base = "") {
    const std::string c = (base.empty() ? tmp.path : base) + "/c";
    fs::create_directory(c);
    root = fs::canonical(c).string();
    std::string err;
    EXPECT_TRUE(dos::load_drives(("C=" + root).c_str(), err)) << err;
    where = {'C', root, root, dos::drive_roots()};
  }
  std::string at(const std::string& rel) const { return root + "/" + rel; }
  std::string stamps() const { return idx::stamps_file_path(where); }

  // A rebuild, then the check against a full walk; returns what the rebuild did.
  idx::WalkCount rebuild_and_compare(int threads) {
    idx::WalkCount count;
    std::string err;
    EXPECT_EQ(idx::rebuild_index(where, threads, nullptr, err, &count), idx::Outcome::recorded)
        << err;
    Pair want = walk_now(root);
    Pair got{read_file(at("FINDFIL1.DAT")), read_file(at("FINDFIL2.DAT"))};
    EXPECT_TRUE(got.dirs == want.dirs) << first_difference(want.dirs, got.dirs);
    EXPECT_TRUE(got.names == want.names) << first_difference(want.names, got.names);
    return count;
  }
};

// Stamps are trusted only when older than the walk that recorded them by more than a tick.
void outlast_racy_window() {
  std::this_thread::sleep_for(std::chrono::nanoseconds(idx::racy_window + 10'000'000));
}

// ---- A random sequence of changes -------------------------------------------------------

struct Changer {
  std::string root;
  std::mt19937 rng{20261224};
  bool can_mount = false;
  std::vector<std::string> mounts;  // absolute, most recent last
  int serial = 0;

  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); }
  std::string new_name() {
    static const char* forms[] = {"F%d.TXT", "dir %d", "LongName_%d.document", "x%d", "Ab%d"};
    char buf[64];
    std::snprintf(buf, sizeof buf, forms[pick(5)], ++serial);
    return buf;
  }
  bool mounted_within(const std::string& path) const {
    return std::any_of(mounts.begin(), mounts.end(), [&](const std::string& m) {
      return m == path || m.rfind(path + "/", 0) == 0;
    });
  }
  // Directories (the root included) and entries below it, never inside a mount, a link or
  // the program's own folder.
  void scan(std::vector<std::string>& dirs, std::vector<std::string>& entries) {
    dirs = {root};
    entries.clear();
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::string p = it->path().string(), name = it->path().filename().string();
      if (name == "FINDFIL1.DAT" || name == "FINDFIL2.DAT" || name == idx::stamps_folder) {
        it.disable_recursion_pending();
        continue;
      }
      entries.push_back(p);
      bool dir = it->is_directory(ec) && !it->is_symlink(ec);
      if (!dir || std::find(mounts.begin(), mounts.end(), p) != mounts.end()) {
        it.disable_recursion_pending();
      } else {
        dirs.push_back(p);
      }
    }
  }
  void grow(const std::string& dir, int depth) {
    int files = static_cast<int>(pick(16)), subdirs = depth < 5 ? 1 + static_cast<int>(pick(5)) : 0;
    for (int i = 0; i < files; ++i) write_file(dir + "/" + new_name(), "");
    for (int i = 0; i < subdirs; ++i) {
      std::string d = dir + "/" + new_name();
      fs::create_directory(d);
      grow(d, depth + 1);
    }
  }

  // One change of the kinds a rebuild must see; a description of it.
  std::string step() {
    std::vector<std::string> dirs, entries;
    scan(dirs, entries);
    const std::string dir = dirs[pick(dirs.size())];
    std::string entry = entries.empty() ? dir : entries[pick(entries.size())];
    if (mounted_within(entry)) entry = dir;
    const bool free = entry != root && !mounted_within(entry);
    struct stat st;
    switch (pick(13)) {
      case 0:
        write_file(dir + "/" + new_name(), "");
        return "a file added in " + dir;
      case 1:
        fs::create_directory(dir + "/" + new_name());
        return "a directory added in " + dir;
      case 2:
        if (free) remove_tree(entry);
        return "removed " + entry;
      case 3: {
        std::string to = dirs[pick(dirs.size())] + "/" + new_name();
        if (free && to.rfind(entry + "/", 0) != 0) fs::rename(entry, to);
        return "renamed " + entry + " to " + to;
      }
      case 4:  // a file replaced by a directory of the same name, or the other way round
        if (free) {
          bool was_dir = fs::is_directory(fs::symlink_status(entry));
          remove_tree(entry);
          if (was_dir) {
            write_file(entry, "");
          } else {
            fs::create_directory(entry);
          }
        }
        return "replaced " + entry + " by the other kind";
      case 5:  // read-only, or no longer
        if (dir != root && lstat(dir.c_str(), &st) == 0)
          chmod(dir.c_str(), (st.st_mode & 0222) ? 0555 : 0755);
        return "write bits of " + dir + " turned";
      case 6:  // unreadable and unsearchable, or no longer
        if (dir != root && lstat(dir.c_str(), &st) == 0)
          chmod(dir.c_str(), (st.st_mode & 0777) == 0300 ? 0755 : 0300);
        return "read and search bits of " + dir + " turned";
      case 7:  // a directory replaced by a link to a directory
        if (dir != root && !mounted_within(dir)) {
          remove_tree(dir);
          fs::create_directory_symlink(root, dir);
        }
        return dir + " replaced by a link";
      case 8: {  // a dot-name and back
        std::string name = fs::path(entry).filename().string(), up = fs::path(entry).parent_path();
        std::string to = up + "/" + (name[0] == '.' ? name.substr(1) : "." + name);
        if (free && name.size() > 1 && !exists(to)) fs::rename(entry, to);
        return "renamed " + entry + " to " + to;
      }
      case 9: {  // a change, and the modification time set back over it
        struct timespec times[2];
        if (lstat(dir.c_str(), &st) != 0) return "";
        write_file(dir + "/" + new_name(), "");
        times[0] = st.st_atim;
        times[1] = st.st_mtim;
        utimensat(AT_FDCWD, dir.c_str(), times, AT_SYMLINK_NOFOLLOW);
        return "a file added in " + dir + ", its time set back";
      }
      default:  // a file system or a bind mount on a directory, or one of them gone
        return mount_step(dirs, dir);
    }
  }
  std::string mount_step(const std::vector<std::string>& dirs, const std::string& dir) {
    if (!can_mount) return "no mount";
    if (!mounts.empty() && pick(2) == 0) {
      std::string m = mounts.back();
      mounts.pop_back();
      EXPECT_EQ(umount2(m.c_str(), MNT_DETACH), 0) << m;
      return "unmounted " + m;
    }
    if (dir == root || mounted_within(dir)) return "no mount";
    bool tmpfs = pick(2) == 0;
    std::string from = tmpfs ? "tmpfs" : dirs[pick(dirs.size())];
    int r = tmpfs ? mount("vosket", dir.c_str(), "tmpfs", 0, "size=1m")
                  : mount(from.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr);
    if (r != 0) {  // a container may refuse them: the other changes go on
      can_mount = false;
      return std::string("no mount: ") + std::strerror(errno);
    }
    if (tmpfs) write_file(dir + "/ON_TMPFS", "");
    mounts.push_back(dir);
    return "mounted " + from + " on " + dir;
  }
  void unmount_all() {
    for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
    mounts.clear();
  }
};

// Rounds of random changes, each followed by a rebuild compared with a full walk; at least
// the share least_copied of the blocks recorded are copied. The tree grown is left older
// than the file system's step of time, step, before the first rebuild.
void random_changes(Drive& d, int rounds, double least_copied,
                    std::chrono::milliseconds step = std::chrono::milliseconds(0)) {
  const bool failed_before = ::testing::Test::HasFailure();
  Changer c;
  c.root = d.root;
  // Mounts are made in a namespace of this process's own, where the machine allows it.
  c.can_mount =
      unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  c.grow(d.root, 0);
  std::vector<std::string> dirs, entries;
  c.scan(dirs, entries);
  ASSERT_GT(entries.size(), 1500u);
  std::this_thread::sleep_for(step);
  outlast_racy_window();
  d.rebuild_and_compare(4);

  int64_t recorded = 0, copied = 0;
  std::vector<std::string> done;
  for (int i = 1; i <= rounds && (failed_before || !::testing::Test::HasFailure()); ++i) {
    done.push_back(c.step());
    if (i % 4 != 0) continue;
    SCOPED_TRACE("after: " + [&] {
      std::string s;
      for (const std::string& x : done) s += "\n  " + x;
      return s;
    }());
    // The racy case: a change just before the rebuild, and one in the same directory right
    // after it, within the same tick of the clock.
    c.scan(dirs, entries);
    std::string racy = dirs[c.pick(dirs.size())];
    write_file(racy + "/" + c.new_name(), "");
    idx::WalkCount n = d.rebuild_and_compare(i % 8 == 0 ? 4 : 1);
    write_file(racy + "/" + c.new_name(), "");
    done = {"a file added in " + racy + " within the tick of the last rebuild"};
    recorded += n.dirs;
    copied += n.copied;
  }
  c.unmount_all();
  // Most directories did not change between two rebuilds: their blocks were copied.
  EXPECT_GT(copied, static_cast<int64_t>(static_cast<double>(recorded) * least_copied))
      << copied << " of " << recorded << " blocks copied";
  if (!c.can_mount) std::cerr << "mounts were refused here: not all were tried\n";
}

TEST(Reuse, RandomChangesGiveTheFullWalksBytes) {
  Drive d;
  random_changes(d, 300, 0.5);
}

// File systems that keep whole seconds (ext2, and ext4 with 128-byte inodes): a directory
// changed twice in one second, before its read and after it, keeps its stamp, so a stamp
// is trusted only when older than the walk by more than a second.
const char* const coarse_file_systems[] = {"mkfs.ext4 -q -I 128", "mkfs.ext2 -q"};

TEST(Reuse, WholeSecondTimesAChangeAfterTheReadInTheSameSecond) {
  for (const char* mkfs : coarse_file_systems) {
    SCOPED_TRACE(mkfs);
    Image image(mkfs);
    if (!image.ok) GTEST_SKIP() << image.why;
    Drive d(image.dir);
    make_tree(d.root, {"A/OLD.TXT", "B/"});
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // older than two seconds
    d.rebuild_and_compare(1);
    // Early in a second, so that the rebuild and both changes fall in it, but past the
    // racy window of its start.
    using namespace std::chrono;
    auto ms = [] {
      return (duration_cast<milliseconds>(system_clock::now().time_since_epoch()) % 1000).count();
    };
    while (ms() < 150 || ms() > 400) std::this_thread::sleep_for(milliseconds(10));
    write_file(d.at("A/ONE.TXT"), "");
    d.rebuild_and_compare(1);
    write_file(d.at("A/TWO.TXT"), "");  // A's stamp stays: the same second
    std::this_thread::sleep_for(milliseconds(1100));
    d.rebuild_and_compare(1);
    EXPECT_NE(read_file(d.at("FINDFIL2.DAT")).find("TWO.TXT"), std::string::npos);
  }
}

TEST(Reuse, WholeSecondTimesRandomChangesGiveTheFullWalksBytes) {
  for (const char* mkfs : coarse_file_systems) {
    SCOPED_TRACE(mkfs);
    Image image(mkfs);
    if (!image.ok) GTEST_SKIP() << image.why;
    Drive d(image.dir);
    // Rebuilds a second or so apart find many stamps too near the last one's start.
    random_changes(d, 120, 0.1, std::chrono::milliseconds(2000));
  }
}

// A block far larger than the pieces it is copied in, numbered anew when a directory before
// it comes, and a chain deeper than the directories a walk keeps open: copied, as the full
// walk writes them.
TEST(Reuse, LargeBlocksAndDeepChainsAreCopied) {
  Drive d;
  fs::create_directories(d.at("BIG"));
  for (int i = 0; i < 6000; ++i)
    write_file(d.at("BIG/A_LONGER_NAME_OF_A_FILE_" + std::to_string(i) + ".TXT"), "");
  // Deeper than a path may be, and than the directories a walk keeps open at once.
  int fd = open(d.root.c_str(), O_RDONLY | O_DIRECTORY);
  for (int i = 0; i < 1500 && fd >= 0; ++i) {
    ASSERT_EQ(mkdirat(fd, "CHAIN", 0755), 0);
    int next = openat(fd, "CHAIN", O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = next;
  }
  ASSERT_GE(fd, 0);
  close(fd);
  outlast_racy_window();
  d.rebuild_and_compare(1);
  for (int threads : {1, 4}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    fs::create_directory(d.at("AA" + std::to_string(threads)));  // BIG's number moves
    outlast_racy_window();
    idx::WalkCount n = d.rebuild_and_compare(threads);
    EXPECT_EQ(n.copied, n.dirs - 2) << "all but the root and the new directory";
  }
}

// VOSKET_EXPLAIN says of each directory read rather than copied why it was.
TEST(Reuse, ExplainSaysWhyEachDirectoryWasRead) {
  Drive d;
  make_tree(d.root, {"A/B/", "C/", "D/"});
  outlast_racy_window();
  RunOptions o = on_c(d.root);
  o.env.push_back("VOSKET_EXPLAIN=1");
  Result r = run({"--rebuild"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("* Read C:\\A\\B: no stamps describe the index."), std::string::npos)
      << r.err;
  outlast_racy_window();
  write_file(d.at("C/NEW.TXT"), "");
  fs::create_directory(d.at("A/N"));
  r = run({"--rebuild"}, o);
  EXPECT_EQ(r.err,
            "* Read C:: the root is read by every walk.\n"
            "* Read C:\\A: its stamp moved.\n"
            "* Read C:\\A\\N: it is new since the last walk.\n"
            "* Read C:\\C: its stamp moved.\n")
      << "B and D are copied";
  o.env.push_back("VOSKET_FULL_WALK=1");
  r = run({"--rebuild"}, o);
  EXPECT_NE(r.err.find("* Read C:\\D: VOSKET_FULL_WALK asks for a full walk."), std::string::npos)
      << r.err;
}

TEST(Reuse, TreeDeeperThanAPathMayBe) {
  Drive d;
  // 400 levels of 10-byte names: paths from the root beyond PATH_MAX further down.
  int fd = open(d.root.c_str(), O_RDONLY | O_DIRECTORY), deep = -1;
  for (int i = 0; i < 400 && fd >= 0; ++i) {
    std::string name = "level" + std::to_string(10000 + i).substr(1);
    ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
    if (i % 50 == 0) close(openat(fd, "F.TXT", O_CREAT | O_WRONLY, 0644));
    int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    if (i == 350) deep = dup(fd);
    close(fd);
    fd = next;
  }
  ASSERT_GE(fd, 0);
  close(fd);
  outlast_racy_window();
  d.rebuild_and_compare(1);
  ASSERT_GE(deep, 0);
  close(openat(deep, "NEW.TXT", O_CREAT | O_WRONLY, 0644));
  close(deep);
  idx::WalkCount n = d.rebuild_and_compare(1);
  EXPECT_GT(n.copied, 390) << "the directories below the path bound were read again";
}

// ---- Stamps that must not be used -------------------------------------------------------

void flip_byte(const std::string& path, size_t at) {
  std::string s = read_file(path);
  ASSERT_LT(at, s.size());
  s[at] ^= 0x20;
  write_file(path, s);
}

// Sets when the walk that wrote the stamps began: the fourth field of their trailer (eleven
// eight-byte fields and the mark), which no digest covers.
void set_walk_start(const Drive& d, int64_t t) {
  std::string s = read_file(d.stamps());
  const size_t at = s.size() - 8 - 11 * 8 + 3 * 8;
  for (size_t i = 0; i < 8; ++i) s[at + i] = static_cast<char>(static_cast<uint64_t>(t) >> (8 * i));
  write_file(d.stamps(), s);
}

TEST(Reuse, StampsThatDoNotDescribeThisPairAreNotUsed) {
  struct Case {
    const char* what;
    void (*spoil)(Drive& d);
    bool user_file;  // what stands at the stamps' place is the user's and stays
  };
  static const Case cases[] = {
      {"nothing spoilt", [](Drive&) {}, false},
      {"stamps missing", [](Drive& d) { fs::remove(d.stamps()); }, false},
      {"a byte of the stamps damaged",
       [](Drive& d) { flip_byte(d.stamps(), read_file(d.stamps()).size() / 2); }, false},
      {"the stamps cut short",
       [](Drive& d) { fs::resize_file(d.stamps(), fs::file_size(d.stamps()) / 2); }, false},
      {"another version of the stamps", [](Drive& d) { flip_byte(d.stamps(), 7); }, false},
      {"the stamps' first bytes damaged: still the program's, by their trailer",
       [](Drive& d) { flip_byte(d.stamps(), 0); }, false},
      {"a name of the names file changed by hand",
       [](Drive& d) { flip_byte(d.at("FINDFIL2.DAT"), 40); }, false},
      {"the directory file changed by hand", [](Drive& d) { flip_byte(d.at("FINDFIL1.DAT"), 14); },
       false},
      {"the pair of another drive",
       [](Drive& d) {
         Drive other;
         make_tree(other.root, {"A/", "B/C.TXT"});
         std::string err;
         ASSERT_EQ(idx::rebuild_index(other.where, 1, nullptr, err), idx::Outcome::recorded) << err;
         for (const char* f : {"FINDFIL1.DAT", "FINDFIL2.DAT"})
           fs::copy_file(other.at(f), d.at(f), fs::copy_options::overwrite_existing);
         ASSERT_TRUE(dos::load_drives(("C=" + d.root).c_str(), err));
       },
       false},
      {"the stamps and pair of another drive",
       [](Drive& d) {
         Drive other;
         make_tree(other.root, {"A/", "B/C.TXT"});
         std::string err;
         ASSERT_EQ(idx::rebuild_index(other.where, 1, nullptr, err), idx::Outcome::recorded) << err;
         for (const char* f : {"FINDFIL1.DAT", "FINDFIL2.DAT", ".vosket/stamps"})
           fs::copy_file(other.at(f), d.at(f), fs::copy_options::overwrite_existing);
         ASSERT_TRUE(dos::load_drives(("C=" + d.root).c_str(), err));
       },
       false},
      // The racy case, made by hand: stamps that are not older than the walk that
      // recorded them (a change within the same tick could have left them as they were).
      {"stamps recorded by a walk that began before they last moved",
       [](Drive& d) { set_walk_start(d, 1); }, false},
      {"stamps of a walk that began later than now: the clock was set back since",
       [](Drive& d) { set_walk_start(d, INT64_MAX); }, false},
      {"a file of the user's in the stamps' place",
       [](Drive& d) { write_file(d.stamps(), "my notes\n"); }, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Drive d;
    make_tree(d.root, {"A/B/C/D.TXT", "A/E.TXT", "F/G/", "H/I/J.TXT", "K.TXT"});
    outlast_racy_window();
    d.rebuild_and_compare(1);
    make_tree(d.root, {"F/NEW.TXT"});
    k.spoil(d);
    std::string left = read_file(d.stamps());
    idx::WalkCount n = d.rebuild_and_compare(1);
    if (std::string(k.what) == "nothing spoilt") {
      EXPECT_GT(n.copied, 0) << "the control copied nothing";
    } else {
      EXPECT_EQ(n.copied, 0);
    }
    if (k.user_file) {
      EXPECT_EQ(read_file(d.stamps()), left) << "the user's file was touched";
    } else {
      EXPECT_TRUE(idx::stamps_match(d.where)) << "no new stamps were written";
    }
  }
}

TEST(Reuse, FullWalkOnRequestAndWhereTheStampsFolderIsTheUsers) {
  {
    SCOPED_TRACE("VOSKET_FULL_WALK");
    Drive d;
    make_tree(d.root, {"A/B.TXT", "C/"});
    outlast_racy_window();
    d.rebuild_and_compare(1);
    setenv("VOSKET_FULL_WALK", "1", 1);
    idx::WalkCount n = d.rebuild_and_compare(1);
    unsetenv("VOSKET_FULL_WALK");
    EXPECT_EQ(n.copied, 0);
    EXPECT_GT(d.rebuild_and_compare(1).copied, 0) << "the stamps of the full walk are used";
  }
  {
    SCOPED_TRACE("a file of the user's named like the stamps' folder");
    Drive d;
    make_tree(d.root, {"A/B.TXT"});
    write_file(d.at(idx::stamps_folder), "mine");
    for (int i = 0; i < 2; ++i) EXPECT_EQ(d.rebuild_and_compare(1).copied, 0);
    EXPECT_EQ(read_file(d.at(idx::stamps_folder)), "mine");
  }
  {
    SCOPED_TRACE("a link named like the stamps' folder, to a folder holding stamps");
    Drive d;
    make_tree(d.root, {"A/B.TXT"});
    outlast_racy_window();
    d.rebuild_and_compare(1);
    fs::rename(d.at(idx::stamps_folder), d.tmp / "elsewhere");
    fs::create_directory_symlink(d.tmp / "elsewhere", d.at(idx::stamps_folder));
    const std::string there = read_file(d.tmp / "elsewhere/stamps");
    for (int i = 0; i < 2; ++i) EXPECT_EQ(d.rebuild_and_compare(1).copied, 0);
    EXPECT_EQ(read_file(d.tmp / "elsewhere/stamps"), there) << "written through the link";
  }
}

// The same user rebuilding after losing a group: a directory the group could read, and the
// user no longer can, keeps no block of before, though its stamp has not moved.
TEST(Reuse, AUserWhoLostAGroupKeepsNoBlockThatGroupCouldRead) {
  if (geteuid() != 0 || std::system("setpriv --version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "needs root and setpriv, to run as a user with and without a group";
  TempDir t;
  std::string root = t / "c";
  make_tree(root, {"OPEN/A.TXT", "GROUP/SECRET.TXT", "GROUP/IN/DEEP.TXT"});
  ASSERT_EQ(chmod(t.path.c_str(), 0755), 0);
  ASSERT_EQ(std::system(("chown -R 1000:1000 '" + root + "' && chown 0:2000 '" + root +
                         "/GROUP' && chmod 0750 '" + root + "/GROUP'")
                            .c_str()),
            0);
  outlast_racy_window();
  auto as_user = [&](const std::string& groups, bool full) {
    RunOptions o;
    o.env = {"VOSKET_DRIVES=C=" + root};
    if (full) o.env.push_back("VOSKET_FULL_WALK=1");
    o.prefix = {"setpriv", "--reuid=1000", "--regid=1000", "--groups=" + groups, "--"};
    Result r = run({"--rebuild"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    return pair_in(root);
  };
  Pair with = as_user("1000,2000", false);
  ASSERT_NE(with.names.find("SECRET.TXT"), std::string::npos) << with.names;
  Pair without = as_user("1000", false);
  EXPECT_EQ(without.names.find("SECRET.TXT"), std::string::npos) << without.names;
  EXPECT_TRUE(without == as_user("1000", true)) << without.names;
}

}  // namespace
}  // namespace tu
