#include "dos/find.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "dos/drive.h"

namespace dos {
namespace {

namespace fs = std::filesystem;

TEST(Find, MaskRules) {
  EXPECT_TRUE(attrib_matches(0, 0));
  EXPECT_TRUE(attrib_matches(0, FA_RDONLY | FA_ARCH));  // read-only and archive change nothing
  EXPECT_FALSE(attrib_matches(0, FA_HIDDEN));
  EXPECT_TRUE(attrib_matches(0x27, FA_HIDDEN | FA_SYSTEM | FA_RDONLY));
  EXPECT_FALSE(attrib_matches(0x27, FA_DIREC));
  EXPECT_FALSE(attrib_matches(0x37, FA_LABEL));
  EXPECT_TRUE(attrib_matches(0x37, FA_DIREC | FA_HIDDEN));
  EXPECT_FALSE(attrib_matches(0x10, FA_DIREC | FA_HIDDEN));
}

struct Tree {
  std::string root;
  Tree() {
    char templ[] = "/tmp/vosket-find-XXXXXX";
    root = mkdtemp(templ);
  }
  ~Tree() {
    chmod((root + "/ro").c_str(), 0755);
    fs::remove_all(root);
  }
};

std::map<std::string, int> find_all(const std::string& pattern, int mask) {
  std::map<std::string, int> got;
  ffblk blk;
  std::vector<std::string> order;
  for (int done = findfirst(pattern, &blk, mask); done == 0; done = findnext(&blk)) {
    got[blk.ff_name] = blk.ff_attrib;
    order.push_back(blk.ff_name);
  }
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));  // byte order of names
  return got;
}

TEST(Find, AttributesFromTheHost) {
  Tree t;
  fs::create_directories(t.root + "/sub/inner");
  fs::create_directories(t.root + "/.hid");
  fs::create_directories(t.root + "/ro");
  chmod((t.root + "/ro").c_str(), 0555);
  close(open((t.root + "/file").c_str(), O_CREAT | O_WRONLY, 0444));
  close(open((t.root + "/.dot").c_str(), O_CREAT | O_WRONLY, 0644));
  fs::create_symlink(".", t.root + "/loop");
  fs::create_symlink("sub", t.root + "/tosub");
  mkfifo((t.root + "/fifo").c_str(), 0644);
  std::string err;
  ASSERT_TRUE(load_drives(("C=" + t.root).c_str(), err));

  auto all = find_all("C:\\*.*", 0x37);
  std::map<std::string, int> want = {
      {".dot", FA_HIDDEN}, {".hid", FA_DIREC | FA_HIDDEN}, {"fifo", FA_SYSTEM}, {"file", FA_RDONLY},
      {"loop", 0},         {"ro", FA_DIREC | FA_RDONLY},   {"sub", FA_DIREC},   {"tosub", 0}};
  EXPECT_EQ(all, want);  // the root has no "." and ".."

  auto files = find_all("C:\\*.*", 0x27);
  EXPECT_EQ(files.count("sub"), 0u);
  EXPECT_EQ(files.count(".dot"), 1u);
  EXPECT_EQ(find_all("C:\\*.*", 0).count(".dot"), 0u);  // hidden needs its bit

  auto inside = find_all("C:\\sub\\*.*", 0x10);
  std::map<std::string, int> want_sub = {{".", FA_DIREC}, {"..", FA_DIREC}, {"inner", FA_DIREC}};
  EXPECT_EQ(inside, want_sub);
  EXPECT_EQ(find_all("C:\\sub\\*.*", 0).size(), 0u);
  ffblk blk;
  EXPECT_EQ(findfirst("C:\\missing\\*.*", &blk, 0x37), -1);  // an unreadable directory: empty
}

TEST(Find, MountPointsAndOtherDrivesAreSystem) {
  Tree t;
  fs::create_directories(t.root + "/d/x");
  std::string err;
  ASSERT_TRUE(load_drives(("C=" + t.root + ";D=" + t.root + "/d").c_str(), err));
  EXPECT_EQ(find_all("C:\\*.*", 0x37)["d"], FA_DIREC | FA_SYSTEM);

  struct stat root_st, proc_st;
  if (stat("/", &root_st) != 0 || stat("/proc", &proc_st) != 0 || root_st.st_dev == proc_st.st_dev)
    GTEST_SKIP() << "no mount point at /proc to look at";
  ASSERT_TRUE(load_drives("C=/", err));
  EXPECT_EQ(find_all("C:\\*.*", 0x37)["proc"] & (FA_DIREC | FA_SYSTEM), FA_DIREC | FA_SYSTEM);
}

}  // namespace
}  // namespace dos
