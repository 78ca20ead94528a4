// End-to-end runs under tight resource limits: few descriptors, little address space. A
// rebuild then either records the whole drive or fails with status 3 and leaves the old
// index as it was; it never records less in silence, never dies, never leaves files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dos/process.h"
#include "testutil.h"

namespace tu {
namespace {

const std::string kText = "ZZQQ";  // found nowhere on the drive
constexpr int kLevels = 600;

// A drive with an index of a small tree, then a tree added that is deep and wide at once:
// at each of kLevels levels the chain goes on in A, and a sibling B holds a file. A walk
// in pre-order reaches every B only after the bottom of the chain, so each level's
// directory is still wanted when the deepest one is read.
struct DeepDrive {
  TempDir tmp;
  std::string root;
  Pair old_pair, full;

  DeepDrive() {
    fs::create_directory(tmp / "c");
    root = fs::canonical(tmp / "c").string();
    make_tree(root, {"OLD.TXT"});
    Result r = vosket({kText});
    EXPECT_EQ(r.status, 2) << r.err;
    old_pair = pair();
    std::string level = root;
    for (int i = 0; i < kLevels; ++i) {
      mkdir((level + "/B").c_str(), 0755);
      write_file(level + "/B/F", "");
      level += "/A";
      mkdir(level.c_str(), 0755);
    }
    r = vosket({"m", kText});
    EXPECT_EQ(r.status, 2) << r.err;
    full = pair();
    restore();
  }

  Result vosket(const std::vector<std::string>& args, std::vector<RunOptions::Limit> limits = {},
                int inherited = 0) const {
    RunOptions o;
    o.cwd = root;
    o.env = {"VOSKET_DRIVES=C=" + root};
    o.limits = std::move(limits);
    o.inherited = inherited;
    return run(args, o);
  }
  Pair pair() const {
    return {read_file(root + "/FINDFIL1.DAT"), read_file(root + "/FINDFIL2.DAT")};
  }
  // Puts the old index back and removes what an earlier run left in the root.
  void restore() const {
    for (const std::string& extra : left_behind()) fs::remove_all(root + "/" + extra);
    write_file(root + "/FINDFIL1.DAT", old_pair.dirs);
    write_file(root + "/FINDFIL2.DAT", old_pair.names);
  }
  // Names in the root besides the tree, the two index files and the stamps beside them.
  std::vector<std::string> left_behind() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root)) {
      std::string name = e.path().filename().string();
      if (name != "OLD.TXT" && name != "A" && name != "B" && name != "FINDFIL1.DAT" &&
          name != "FINDFIL2.DAT" && !(name == ".vosket" && only_stamps(e.path())))
        out.push_back(name);
    }
    return out;
  }
  static bool only_stamps(const fs::path& folder) {
    for (const auto& e : fs::directory_iterator(folder))
      if (e.path().filename() != "stamps") return false;
    return true;
  }
};

size_t lines(const std::string& s) {
  return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
}

// Whether an index file holds what it should; if not, its size and first wrong line.
testing::AssertionResult same_file(const std::string& got, const std::string& want) {
  if (got == want) return testing::AssertionSuccess();
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  size_t from = got.rfind('\n', at);
  from = from == std::string::npos ? 0 : from + 1;
  return testing::AssertionFailure()
         << lines(got) << " lines where " << lines(want) << " belong; first wrong line "
         << lines(got.substr(0, from)) + 1 << ": \""
         << got.substr(from, got.find('\r', from) - from) << "\"";
}

// A rebuild under the limits records all of it, or fails with status 3 and keeps the old
// index byte for byte; either way it leaves no file behind. With whole set, it must record
// all of it. With over_whole, the index before it is the whole one, with its stamps, so
// that the rebuild reads it again on helper threads and copies it.
void expect_whole_or_kept(const DeepDrive& d, const std::vector<RunOptions::Limit>& limits,
                          bool whole = false, int inherited = 0, bool over_whole = false) {
  d.restore();
  if (over_whole) {
    Result r = d.vosket({"m", kText});
    ASSERT_EQ(r.status, 2) << r.err;
  }
  const Pair& before = over_whole ? d.full : d.old_pair;
  Result r = d.vosket({"m", kText}, limits, inherited);
  Pair p = d.pair();
  if (whole) {
    EXPECT_EQ(r.status, 2) << "the rebuild failed: " << r.err;
  }
  if (r.status == 2) {
    EXPECT_TRUE(same_file(p.dirs, d.full.dirs)) << "the directory file, after status 2";
    EXPECT_TRUE(same_file(p.names, d.full.names)) << "the names file, after status 2";
  } else if (r.status == 3) {
    std::string msg = r.err.substr(std::min(r.err.find_first_not_of('\n'), r.err.size()));
    EXPECT_EQ(msg.substr(0, 2), "* ") << r.err;
    EXPECT_TRUE(same_file(p.dirs, before.dirs)) << "the old directory file, after status 3";
    EXPECT_TRUE(same_file(p.names, before.names)) << "the old names file, after status 3";
  } else {
    ADD_FAILURE() << "the rebuild ended with status " << r.status << ": " << r.err;
  }
  EXPECT_EQ(d.left_behind(), std::vector<std::string>{}) << "files left in the drive's root";
}

// A walk needs only a few descriptors besides those the run holds, whatever its parent
// left open to it: a rebuild that fails for want of them is a rebuild lost.
TEST(E2eLimits, RebuildWithFewDescriptorsRecordsAll) {
  DeepDrive d;
  ASSERT_EQ(lines(d.full.dirs), 1u + 2u * kLevels) << "the rebuild without a limit lost some";
  struct Case {
    long limit;
    int inherited;
  };
  for (Case c : {Case{16, 0}, Case{64, 0}, Case{64, 41}}) {
    SCOPED_TRACE("RLIMIT_NOFILE " + std::to_string(c.limit) + ", " + std::to_string(c.inherited) +
                 " descriptors inherited");
    expect_whole_or_kept(d, {{RLIMIT_NOFILE, c.limit}}, true, c.inherited);
  }
}

#if defined(VOSKET_SANITIZED)
constexpr bool kSanitized = true;  // the sanitizers' shadow memory needs terabytes of space
#else
constexpr bool kSanitized = false;
#endif

constexpr long kMiB = 1L << 20;

TEST(E2eLimits, RebuildAndSearchWithLittleAddressSpaceNeverDie) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer build cannot run under an address-space limit";
  DeepDrive d;
  for (long mib : {100L, 16L}) {
    SCOPED_TRACE("RLIMIT_AS " + std::to_string(mib) + " MiB");
    const std::vector<RunOptions::Limit> limits = {{RLIMIT_AS, mib * kMiB}};
    expect_whole_or_kept(d, limits);
    // Searches over the whole index: one that finds nothing, and a list of every file.
    write_file(d.root + "/FINDFIL1.DAT", d.full.dirs);
    write_file(d.root + "/FINDFIL2.DAT", d.full.names);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{kText}, std::vector<std::string>{"l", "F"}}) {
      SCOPED_TRACE(args.back());
      Result free = d.vosket(args);
      Result r = d.vosket(args, limits);
      if (r.status != 3) {
        EXPECT_EQ(r.status, free.status) << r.err;
        EXPECT_TRUE(r.out == free.out)
            << "a search cut short: " << lines(r.out) << " lines of " << lines(free.out);
      }
    }
  }
}

// How deep the tree is costs the walk memory, which it can report short of, and never
// stack, which it cannot: a stack that cannot grow ends the process. Here the stack is
// far too small for a call a level, and the rebuild still records it all.
TEST(E2eLimits, RebuildOfADeepTreeNeedsNoDeepStack) {
  DeepDrive d;
  const std::vector<RunOptions::Limit> limits = {{RLIMIT_STACK, 64 << 10}};
  for (bool over_whole : {false, true}) {
    SCOPED_TRACE(over_whole ? "over the whole index" : "over the old index");
    expect_whole_or_kept(d, limits, true, 0, over_whole);
  }
}

// On several threads the readers' queue keeps each directory's place in the walk's order:
// in a number of its own, so that a job costs the same at any depth, and the jobs on the
// way down a deep chain cost memory by its depth rather than by the square of it (a list of
// positions from the root took 43 MiB here).
TEST(E2eLimits, ADeepChainWalkedOnSeveralThreadsCostsMemoryByItsDepth) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's shadow memory counts in the peak";
  if (dos::usable_threads() < 2) GTEST_SKIP() << "the readers need a second processor";
#if !defined(VOSKET_PEAK_RSS)
  GTEST_SKIP() << "built without the peak_rss helper (Linux only)";
#else
  TempDir t;
  fs::create_directory(t / "c");
  const std::string root = fs::canonical(t / "c").string();
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
  for (int i = 0; i < 3000 && fd >= 0; ++i) {  // deeper than a path may be: one level at a time
    mkdirat(fd, "d", 0755);
    int next = openat(fd, "d", O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = next;
  }
  ASSERT_GE(fd, 0);
  close(fd);
  RunOptions o;
  o.binary = VOSKET_PEAK_RSS;  // the program's own peak, not the test binary's before it
  o.env = {"VOSKET_DRIVES=C=" + root, "VOSKET_FULL_WALK=1", "VOSKET_PEAK_RSS_OUT=" + (t / "peak")};
  Result r = run({VOSKET_BIN, "m", kText}, o);
  ASSERT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(lines(read_file(root + "/FINDFIL1.DAT")), 3001u);
  EXPECT_LT(std::stol(read_file(t / "peak")), 20 * 1024) << "KiB at the peak";
#endif
}

// Where the rebuild copies the previous index, a scout and helpers read it again on
// threads of their own; memory may run out at any step of theirs, or while the threads
// start. Limits a quarter MiB apart meet many of those steps.
TEST(E2eLimits, RebuildOverTheWholeIndexWithLittleAddressSpaceNeverDies) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer build cannot run under an address-space limit";
  DeepDrive d;
  for (long kib = 8 << 10; kib <= 32 << 10; kib += 256) {
    SCOPED_TRACE("RLIMIT_AS " + std::to_string(kib) + " KiB");
    expect_whole_or_kept(d, {{RLIMIT_AS, kib << 10}}, false, 0, true);
    if (testing::Test::HasFailure()) break;
  }
}

// What a rebuild needs grows with nothing but the drive: a limit that lets it through lets
// every larger one through too, however many threads each limit leaves room for. Below
// that, the run says so in a sentence and keeps the old index.
TEST(E2eLimits, AddressSpaceARebuildNeedsIsOneThreshold) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer build cannot run under an address-space limit";
  TempDir t;
  std::vector<std::string> tree;
  for (int i = 0; i < 40; ++i)
    for (int j = 0; j < 5; ++j)
      tree.push_back(std::string(1, 'D') += std::to_string(i) += "/S" + std::to_string(j) + "/F");
  make_tree(t.path, tree);
  RunOptions opt = on_c(t.path);
  ASSERT_EQ(run({kText}, opt).status, 2);
  const std::string dirs = read_file(t / "FINDFIL1.DAT");
  long passed = 0;
  for (long mib = 4; mib <= 128; mib += 4) {
    SCOPED_TRACE("RLIMIT_AS " + std::to_string(mib) + " MiB");
    opt.limits = {{RLIMIT_AS, mib * kMiB}};
    Result r = run({"m", kText}, opt);
    if (r.status == 2) {
      if (!passed) passed = mib;
      continue;
    }
    EXPECT_EQ(passed, 0) << "status " << r.status << " where " << passed
                         << " MiB were enough: " << r.err;
    if (r.status == 3) {
      EXPECT_EQ(r.err.find("* Cannot record drive C:, as there is not enough memory; the index "
                           "was left as it was."),
                0u)
          << r.err;
    }
    EXPECT_EQ(read_file(t / "FINDFIL1.DAT"), dirs);
  }
  EXPECT_GT(passed, 0) << "no limit up to 128 MiB was enough";
}

}  // namespace
}  // namespace tu
