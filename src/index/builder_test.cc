#include "index/builder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#if !defined(_WIN32)
#include <sys/resource.h>
#endif

#include "dos/drive.h"
#include "testutil.h"

namespace idx {
namespace {

namespace fs = std::filesystem;

// A deterministic tree of a few thousand directories with files, some names to escape.
void grow(const std::string& dir, int depth, uint32_t& seed, int& dirs) {
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
  int files = static_cast<int>(next() % 6);
  for (int i = 0; i < files; ++i) {
    std::string name = dir + "/F";  // appended piece by piece: g++ 12 warns on "F" + temporary
    name += std::to_string(next() % 1000);
    name += i % 3 ? ".TXT" : " x.c";
    std::ofstream(name).flush();
  }
  if (depth == 0) return;
  int subs = static_cast<int>(next() % 9);
  for (int i = 0; i < subs && dirs < 4000; ++i) {
    std::string sub = dir + "/";
    sub += i == 3 ? ".hidden" : "D";
    if (i != 3) sub += std::to_string(next() % 100);
    if (fs::exists(sub)) continue;
    fs::create_directory(sub);
    ++dirs;
    grow(sub, depth - 1, seed, dirs);
  }
}

struct Built {
  std::string dirs, names;
  WalkCount count;
};

Built build(const std::string& root, int threads, int handles = 1024, bool index_in_root = false) {
  tu::TempDir out;
  dos::File fd, fn;
  std::string err;
  EXPECT_EQ(fd.open_write(out / "dirs", true, err), dos::Fault::none);
  EXPECT_EQ(fn.open_write(out / "names", true, err), dos::Fault::none);
  dos::TextWriter wd, wn;
  dos::text_open_writer(wd, fd, "dirs", 4096);
  dos::text_open_writer(wn, fn, "names", 4096);
  Built b;
  BuildTarget target{'C', root, threads, handles, {}};
  target.index_in_root = index_in_root;
  EXPECT_TRUE(makedirs(target, wd, wn, b.count, err)) << err;
  EXPECT_TRUE(dos::text_flush(wd) && dos::text_flush(wn));
  fd.close();
  fn.close();
  b.dirs = tu::read_file(out / "dirs");
  b.names = tu::read_file(out / "names");
  return b;
}

TEST(Builder, ReadersOnOtherThreadsAndFewOpenDirectoriesChangeNothing) {
  tu::TempDir t;
  uint32_t seed = 7;
  int dirs = 0;
  grow(t.path, 7, seed, dirs);
  ASSERT_GT(dirs, 2000);
  std::string err;
  ASSERT_TRUE(dos::load_drives(("C=" + t.path).c_str(), err));

  Built one = build(t.path, 1);
  EXPECT_GT(one.count.dirs, 1500);
  EXPECT_EQ(one.dirs.rfind("000000 C:\r\n000001 C:\\D", 0), 0u);
  EXPECT_EQ(one.dirs.find("hidden"), std::string::npos);
  struct Case {
    int threads, handles;
  };
  // 6 handles leave none to keep a directory open: every one is reached through names.
  for (Case c : {Case{2, 1024}, Case{8, 1024}, Case{15, 1024}, Case{1, 6}, Case{4, 40}}) {
    SCOPED_TRACE(std::to_string(c.threads) + " threads, " + std::to_string(c.handles) + " handles");
    Built many = build(t.path, c.threads, c.handles);
    EXPECT_EQ(many.count.dirs, one.count.dirs);
    EXPECT_TRUE(many.dirs == one.dirs) << "directory files differ";
    EXPECT_TRUE(many.names == one.names) << "names files differ";
  }
}

#if !defined(_WIN32)
// A budget larger than what is free, as when descriptors are taken after they were counted:
// the walk closes directories it keeps open and goes on; with too few even for its readers,
// it goes on alone. Either way it records the same.
TEST(Builder, ShortOfDescriptorsTheWalkClosesWhatItKeepsOrGoesOnAlone) {
  tu::TempDir t;
  uint32_t seed = 11;
  int dirs = 0;
  grow(t.path, 6, seed, dirs);
  std::string err;
  ASSERT_TRUE(dos::load_drives(("C=" + t.path).c_str(), err));
  Built one = build(t.path, 1);
  ASSERT_GT(one.count.dirs, 200);
  // With readers once before the limit: a sanitizer build checks the type behind a thread's
  // start the first time, through a pipe it opens for that, and a full table fails it.
  ASSERT_TRUE(build(t.path, 8).dirs == one.dirs);

  rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlim_t open_now = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) open_now += e.exists() ? 1 : 0;
  enum Way { either, closes };
  struct Case {
    int threads;
    rlim_t more;  // descriptors free
    Way way;
  };
  // 6: the two output files, the root, and three for a walk that keeps nothing open: eight
  // threads close what they keep or go on alone, as it falls out. 7: one thread that keeps
  // its chain of parents open, deeper than that.
  for (Case c : {Case{8, 6, either}, Case{1, 7, closes}, Case{8, 24, either}}) {
    SCOPED_TRACE(std::to_string(c.threads) + " threads, " + std::to_string(c.more) +
                 " descriptors free");
    rlimit low = {open_now + c.more, old.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    Built many = build(t.path, c.threads, 1024);
    setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_EQ(many.count.dirs, one.count.dirs);
    EXPECT_TRUE(many.dirs == one.dirs) << "directory files differ";
    EXPECT_TRUE(many.names == one.names) << "names files differ";
    if (c.way == closes) {
      EXPECT_FALSE(many.count.alone);
      EXPECT_GT(many.count.evicted, 0);
    }
  }
}
#endif

// A walk that lists the root while another run's commit has an index file out of place
// still names both in the root's block, in their places among the files; one that is
// there is named once.
TEST(Builder, TheRootsBlockNamesThePairWhereverTheIndexIsInTheRoot) {
  tu::TempDir t;
  tu::make_tree(t.path, {"A.TXT", "FINDFIL2.DAT", "G.TXT", "SUB/X"});
  EXPECT_EQ(build(t.path, 1, 1024, true).names,
            "C:           -> 000000\r\nA.TXT        -> 000000\r\nFINDFIL1.DAT -> 000000\r\n"
            "FINDFIL2.DAT -> 000000\r\nG.TXT        -> 000000\r\nSUB          -> 000001\r\n"
            "X            -> 000001\r\n");
  EXPECT_EQ(build(t.path, 1).names.find("FINDFIL1.DAT"), std::string::npos);
}

TEST(Builder, UnreadableRootIsAnError) {
  dos::TextWriter wd, wn;
  WalkCount count;
  std::string err;
  EXPECT_FALSE(makedirs({'C', "/nonexistent/vosket", 1, 1024, {}}, wd, wn, count, err));
  EXPECT_NE(err.find("/nonexistent/vosket"), std::string::npos);
}

}  // namespace
}  // namespace idx
