#include "dos/drive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace dos {
namespace {

struct Cwd {
  std::string saved = std::filesystem::current_path();
  ~Cwd() { std::filesystem::current_path(saved); }
};

struct Tree {
  std::string root;
  Tree() {
    char templ[] = "/tmp/vosket-drive-XXXXXX";
    root = mkdtemp(templ);
    std::filesystem::create_directories(root + "/a/b");
    std::filesystem::create_directories(root + "/other");
    std::filesystem::create_symlink(root + "/a", root + "/link");
  }
  ~Tree() { std::filesystem::remove_all(root); }
};

TEST(Drives, MalformedTablesNameTheEntry) {
  Tree t;
  const std::pair<std::string, std::string> bad[] = {
      {"1=" + t.root, "1="},
      {"C=relative/path", "relative/path"},
      {"C=" + t.root + "/missing", "missing"},
      {"C=" + t.root + ";c=" + t.root + "/a", "c="},
      {"C" + t.root, "C/"},
      {"CD=" + t.root, "CD="},
  };
  for (const auto& [table_text, named] : bad) {
    std::string err;
    EXPECT_FALSE(load_drives(table_text.c_str(), err)) << table_text;
    EXPECT_NE(err.find(named), std::string::npos) << err;
    EXPECT_EQ(err.rfind("* ", 0), 0u) << err;
  }
}

TEST(Drives, CurrentDriveIsTheDeepestRootHoldingTheCwd) {
  Tree t;
  Cwd keep;
  std::string err;
  // trailing slash ignored, symlink resolved, lower-case letter stored upper case
  ASSERT_TRUE(
      load_drives(("c=" + t.root + "/;d=" + t.root + "/link/;E=" + t.root + "/other").c_str(), err))
      << err;
  EXPECT_EQ(drive_of('D')->root, t.root + "/a");
  chdir((t.root + "/a/b").c_str());
  EXPECT_EQ(getdisk(), 'D' - 'A');
  chdir(t.root.c_str());
  EXPECT_EQ(getdisk(), 'C' - 'A');
  chdir("/");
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
  ASSERT_TRUE(host_path("C:\\My/20Docs\\a/5Cb", host, err));
  EXPECT_EQ(host, t.root + "/My Docs/a\\b");
  for (const char* bad : {"C:\\..", "C:\\a\\..\\..", "C:\\.", "C:\\a\\\\b", "C:\\a/2Fb", "C:\\a/00",
                          "D:\\a", "C:\\a/G1"}) {
    EXPECT_FALSE(host_path(bad, host, err)) << bad;
  }
}

}  // namespace
}  // namespace dos
