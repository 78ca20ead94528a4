/*
 * Runs the new-file scheme of safefile.h against real temporary folders, looking at the folder's
 * names before, during and after a replacement. The first test takes both schemes through
 * new_file, write, sync_new and put_in_place, then drops a file half way. The others check what is
 * refused: a directory in the target's place, and links, folders or missing names given to File.
 */
#include "dos/safefile.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "testutil.h"

namespace dos {
namespace {

// Sorted, since directory_iterator promises no order and the tests compare whole lists.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : tu::fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The switch is global to the process, so the destructor turns it back on even when a failed
// ASSERT leaves the test early.
struct Unnamed {
  explicit Unnamed(bool allow) { allow_unnamed_files(allow); }
  ~Unnamed() { allow_unnamed_files(true); }
};

TEST(SafeFile, NewFilesAreUnseenUntilPutInPlace) {
  for (bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed" : "named, in a hidden folder");
    Unnamed scheme(unnamed);
    tu::TempDir t;
    tu::write_file(t / "F", "old");
    tu::fs::permissions(t / "F", tu::fs::perms(0640));
    std::string err;
    {
      NewFile f;
      ASSERT_TRUE(new_file(f, t / "F", err)) << err;
      ASSERT_TRUE(f.file.write_all("new", 3, err));
      ASSERT_TRUE(sync_new(f, err));
      std::vector<std::string> during = names_in(t.path);
      if (unnamed) {
        EXPECT_EQ(during, std::vector<std::string>{"F"});
        EXPECT_TRUE(f.leftovers().empty());
      } else {
        // '.' sorts before 'F', so the hidden folder is during[0] and the old file during[1].
        ASSERT_EQ(during.size(), 2u);
        EXPECT_EQ(during[0].rfind(".vosket-", 0), 0u);  // hidden: no walk records it
        EXPECT_EQ(f.leftovers().size(), 2u);
      }
      ASSERT_TRUE(put_in_place(f, err)) << err;
    }
    EXPECT_EQ(names_in(t.path), std::vector<std::string>{"F"});
    EXPECT_EQ(tu::read_file(t / "F"), "new");
    EXPECT_EQ(tu::fs::status(t / "F").permissions(), tu::fs::perms(0640));
    {
      // The inner scope runs the destructor, and so discard(), before the names are read again.
      NewFile f;  // discarded: nothing of it stays
      ASSERT_TRUE(new_file(f, t / "G", err)) << err;
    }
    EXPECT_EQ(names_in(t.path), std::vector<std::string>{"F"});
  }
}

TEST(SafeFile, APlaceTakenByADirectoryIsRefused) {
  tu::TempDir t;
  tu::make_tree(t.path, {"D/x"});
  std::string err;
  NewFile f;
  // Starting succeeds although D is a directory; only put_in_place fails.
  ASSERT_TRUE(new_file(f, t / "D", err)) << err;
  EXPECT_TRUE(is_directory(t / "D"));
  EXPECT_FALSE(put_in_place(f, err));
  EXPECT_NE(err.find(t / "D"), std::string::npos) << err;
  EXPECT_TRUE(tu::exists(t / "D/x"));
}

TEST(SafeFile, RegularFilesOnly) {
  tu::TempDir t;
  tu::make_tree(t.path, {"dir/", "file"});
  tu::fs::create_symlink("file", t / "link");
  File f;
  std::string err;
  EXPECT_EQ(f.open_read(t / "file", err), Fault::none);
  EXPECT_EQ(f.open_read(t / "link", err), Fault::link);
  EXPECT_EQ(f.open_read(t / "dir", err), Fault::not_regular);
  EXPECT_EQ(f.open_read(t / "none", err), Fault::gone);
  EXPECT_EQ(f.open_write(t / "link", true, err), Fault::link);
  EXPECT_EQ(tu::read_file(t / "file"), "");
  // The flag decides what a missing name means: false gives Fault::gone, true makes the file.
  EXPECT_EQ(f.open_write(t / "none", false, err), Fault::gone);
  EXPECT_EQ(f.open_write(t / "made", true, err), Fault::none);
  EXPECT_TRUE(tu::exists(t / "made"));
}

}  // namespace
}  // namespace dos
