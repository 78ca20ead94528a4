#include "dos/find.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "dos/drive.h"
#include "testutil.h"

namespace dos {
namespace {

// Hidden, system, directory and label bits of an entry must all lie in the mask: 0x10 admits a
// directory but not a hidden one, while 0x37 (0x27 with 0x10 added) admits both.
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

// A listing's order is the byte order of whole names, whatever the first eight bytes hold:
// shorter and longer than eight, equal in their first eight, bytes past 0x7F; in a small
// listing and a large one, with names alike in their first eight bytes and without.
TEST(Find, AListingIsInByteOrderOfItsNames) {
  std::vector<std::vector<std::string>> cases = {
      {"abcdefgh", "abcdefg", "abcdefgh\x80", "abcdefghA", "\xff", "a", "B", "abcdefgi", "ab",
       "abcdefgha", "\x80\x01", "\x7f"},
      {"b", "a", "\xff", "A", "ab", "aa", "~", "a b", "A.TXT", "0", "\x80", "abcdefg"},
      {"only"},
      {}};
  for (bool alike : {false, true}) {
    std::vector<std::string> many;  // more than a small listing holds
    for (int i = 0; i < 45; ++i)
      many.push_back((alike ? "commonhead" : "") + std::to_string(i * 7919 % 1000));
    cases.push_back(many);
  }
  for (auto names : cases) {
    Listing l;
    for (const auto& n : names) l.add(n, 0);
    l.sort();
    std::vector<std::string> got;
    for (const auto& it : l.items) got.emplace_back(l.name(it));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(got, names);
  }
}

// The attribute subdir_attrib tells, or -1 for a fault.
int attrib_of(const Dir& parent, std::string_view name, const FileId& drive,
              const std::vector<FileId>& roots) {
  uint8_t a = 0;
  std::string err;
  return subdir_attrib(parent, name, drive, roots, a, err) == Fault::none ? a : -1;
}

// Every entry of a directory below the drive's root with its attribute, subdirectories
// completed with subdir_attrib as the walk does.
std::map<std::string, int> listing_of(const std::string& root,
                                      const std::vector<std::string_view>& below) {
  std::map<std::string, int> got;
  Dir rootdir, d;
  FileId drive;
  std::string err;
  EXPECT_EQ(open_root_dir(root, rootdir, drive, err), Fault::none) << err;
  EXPECT_EQ(open_below(rootdir, below, d, err), Fault::none) << err;
  Listing l;
  EXPECT_EQ(list_directory(d, drive, l, err), Fault::none) << err;
  std::vector<std::string> order;
  for (const auto& it : l.items) {
    std::string name(l.name(it));
    order.push_back(name);
    // A fault is stored as -1, which equals no expected attribute, so the comparison in the test
    // shows it.
    got[name] = it.attrib & FA_DIREC ? attrib_of(d, name, drive, drive_roots()) : it.attrib;
  }
  // Checked on the vector, because the map sorts its keys itself and would hide a wrong order.
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));  // byte order of names
  return got;
}

TEST(Find, AttributesFromTheHost) {
  tu::TempDir t;
  tu::make_tree(t.path, {"sub/inner/", ".hid/", "ro/", ".dot", "file"});
  chmod((t / "ro").c_str(), 0555);
  chmod((t / "file").c_str(), 0444);
  // Links to directories are expected with attribute 0, without FA_DIREC: a walk that entered this
  // one would come back to the same directory forever.
  tu::fs::create_symlink(".", t / "loop");
  tu::fs::create_symlink("sub", t / "tosub");
  mkfifo((t / "fifo").c_str(), 0644);
  std::string err;
  ASSERT_TRUE(load_drives(("C=" + t.path).c_str(), err));

  // Files get no read-only bit: nothing the walk uses is looked up for them.
  std::map<std::string, int> want = {
      {".dot", FA_HIDDEN}, {".hid", FA_DIREC | FA_HIDDEN}, {"fifo", FA_SYSTEM}, {"file", 0},
      {"loop", 0},         {"ro", FA_DIREC | FA_RDONLY},   {"sub", FA_DIREC},   {"tosub", 0}};
  EXPECT_EQ(listing_of(t.path, {}), want);  // no "." and ".."
  EXPECT_EQ(listing_of(t.path, {"sub"}), (std::map<std::string, int>{{"inner", FA_DIREC}}));

  Dir rootdir, d;
  FileId drive;
  ASSERT_EQ(open_root_dir(t.path, rootdir, drive, err), Fault::none);
  uint8_t a = 0;
  EXPECT_EQ(subdir_attrib(rootdir, "missing", drive, {}, a, err), Fault::gone);
  EXPECT_EQ(subdir_attrib(rootdir, "file", drive, {}, a, err),
            Fault::gone);  // no longer a directory
  EXPECT_EQ(open_subdir(rootdir, "tosub", d, err), Fault::link);
  // A link is refused in the middle of a path too, not just as its last part.
  EXPECT_EQ(open_below(rootdir, {"tosub", "inner"}, d, err), Fault::link);
  EXPECT_EQ(open_subdir(rootdir, "missing", d, err), Fault::gone);
}

TEST(Find, MountPointsAndOtherDrivesAreSystem) {
  tu::TempDir t;
  tu::make_tree(t.path, {"d/x/"});
  std::string err;
  ASSERT_TRUE(load_drives(("C=" + t.path + ";D=" + t.path + "/d").c_str(), err));
  // The folder d is also the root of D:, hence the system bit on it.
  EXPECT_EQ(listing_of(t.path, {})["d"], FA_DIREC | FA_SYSTEM);

  struct stat root_st, proc_st;
  // Differing device numbers show that /proc is a mount of its own.
  if (stat("/", &root_st) != 0 || stat("/proc", &proc_st) != 0 || root_st.st_dev == proc_st.st_dev)
    GTEST_SKIP() << "no mount point at /proc to look at";
  ASSERT_TRUE(load_drives("C=/", err));
  Dir rootdir;
  FileId drive;
  ASSERT_EQ(open_root_dir("/", rootdir, drive, err), Fault::none);
  // No roots are passed, so the system bit cannot come from another drive here.
  EXPECT_EQ(attrib_of(rootdir, "proc", drive, {}) & (FA_DIREC | FA_SYSTEM), FA_DIREC | FA_SYSTEM);
}

}  // namespace
}  // namespace dos
