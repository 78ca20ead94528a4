/*
 * Exercises the drive table, the current drive and the change of directory on a real directory
 * tree, on a POSIX host. Each test builds its own tree and loads its own table, because the table
 * is shared by the whole process and stays loaded between tests. Tests that move the process
 * declare a Cwd after the Tree, so the old directory is restored before the tree's members are
 * destroyed.
 */
#include "dos/drive.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "testutil.h"

namespace dos {
namespace {

// Restoring in the destructor also covers a test that a failed ASSERT leaves early.
struct Cwd {
  std::string saved = std::filesystem::current_path();
  ~Cwd() { std::filesystem::current_path(saved); }
};

// The link to "a" gives one folder two paths, which the duplicate, resolving and link tests rely
// on. t must stay declared before root, which is initialised from it.
struct Tree {
  tu::TempDir t;
  std::string root = t.path;
  Tree() {
    tu::make_tree(root, {"a/b/", "other/", "file"});
    std::filesystem::create_symlink(root + "/a", root + "/link");
  }
};

TEST(Drives, MalformedTablesNameTheEntry) {
  Tree t;
  // Each pair is a table and a piece of its faulty entry that the message must quote.
  const std::pair<std::string, std::string> bad[] = {
      {"1=" + t.root, "1="},
      {"C=relative/path", "relative/path"},
      {"C=" + t.root + ";c=" + t.root + "/a", "c="},
      {"C" + t.root, "C/"},
      {"CD=" + t.root, "CD="},
      {"C=" + t.root + "/a;D=" + t.root + "/link", "D="},  // one folder under two letters
      {"C=" + t.root + "/gone;D=" + t.root + "/gone/", "D="},
  };
  for (const auto& [table_text, named] : bad) {
    std::string err;
    EXPECT_FALSE(load_drives(table_text.c_str(), err)) << table_text;
    EXPECT_NE(err.find(named), std::string::npos) << err;
  }
}

TEST(Drives, MissingRootsAndBlanksAroundEntries) {
  Tree t;
  std::string err;
  ASSERT_TRUE(load_drives(
      (" C=" + t.root + "/ ;\tE=" + t.root + "/missing ; F=" + t.root + "/file;").c_str(), err))
      << err;
  ASSERT_EQ(drive_table().size(), 3u);
  EXPECT_TRUE(drive_of('C')->present);
  // Roots are stored resolved, so this holds only while the temporary path itself contains no
  // link.
  EXPECT_EQ(drive_of('C')->root, t.root);
  EXPECT_FALSE(drive_of('E')->present);  // an unplugged disk: an error only when in use
  EXPECT_FALSE(drive_of('E')->absent.empty());
  EXPECT_FALSE(drive_of('F')->present);
  EXPECT_EQ(drive_of('F')->absent, "it is not a directory");
}

TEST(Drives, CurrentDriveIsTheDeepestRootHoldingTheCwd) {
  Tree t;
  Cwd keep;
  std::string err;
  // trailing slash ignored, symlink resolved, lower-case letter stored upper case
  ASSERT_TRUE(load_drives(
      ("c=" + t.root + "/;d=" + t.root + "/link/b/..;E=" + t.root + "/other").c_str(), err))
      << err;
  // "link/b/.." goes through the link to "a", down to "b" and back up to "a".
  EXPECT_EQ(drive_of('D')->root, t.root + "/a");
  ASSERT_EQ(chdir((t.root + "/a/b").c_str()), 0);
  // Both C and D hold "a/b"; D wins as the deeper root.
  EXPECT_EQ(getdisk(), 'D' - 'A');
  ASSERT_EQ(chdir(t.root.c_str()), 0);
  EXPECT_EQ(getdisk(), 'C' - 'A');
  ASSERT_EQ(chdir("/"), 0);
  EXPECT_EQ(getdisk(), 'C' - 'A');  // under no drive: the first entry
}

TEST(Drives, HostPathsStayOnTheirDrive) {
  Tree t;
  std::string err, host;
  ASSERT_TRUE(load_drives(("C=" + t.root).c_str(), err));
  ASSERT_TRUE(host_path("C:", host, err));
  EXPECT_EQ(host, t.root);
  ASSERT_TRUE(host_path("C:\\", host, err));
  EXPECT_EQ(host, t.root);
  // "/20" is an escaped space and "/5C" an escaped backslash, which a POSIX name may contain.
  ASSERT_TRUE(host_path("C:\\My/20Docs\\a/5Cb", host, err));
  EXPECT_EQ(host, t.root + "/My Docs/a\\b");
  // Dot names, an empty name, an escaped separator and NUL, a drive not in the table, and an
  // escape that is not hexadecimal.
  for (const char* bad : {"C:\\..", "C:\\a\\..\\..", "C:\\.", "C:\\a\\\\b", "C:\\a/2Fb", "C:\\a/00",
                          "D:\\a", "C:\\a/G1"}) {
    EXPECT_FALSE(host_path(bad, host, err)) << bad;
  }
}

TEST(Drives, ChangeOfDirectoryNeverFollowsALink) {
  Tree t;
  Cwd keep;
  std::string err, host;
  ASSERT_TRUE(load_drives(("C=" + t.root).c_str(), err));
  EXPECT_EQ(chdir_dos("C:\\a\\b", host, err), Entered::yes) << err;
  EXPECT_EQ(host, t.root + "/a/b");
  EXPECT_EQ(std::filesystem::current_path(), t.root + "/a/b");
  // Refused although the link's target lies on the same drive.
  EXPECT_EQ(chdir_dos("C:\\link\\b", host, err), Entered::link);
  EXPECT_EQ(chdir_dos("C:\\gone", host, err), Entered::gone);
  EXPECT_EQ(chdir_dos("C:\\file", host, err), Entered::gone);  // no longer a directory
  EXPECT_EQ(chdir_dos("C:", host, err), Entered::yes);
  EXPECT_EQ(std::filesystem::current_path(), t.root);
}

}  // namespace
}  // namespace dos
