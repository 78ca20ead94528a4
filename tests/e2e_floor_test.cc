// The bench sets the one-core build against bench/floor.cc, a bare walk that is said to
// write the two index files as the program does but for the root's two lines naming them.
// Held to that here, on a tree with what a walk must get right, so that the bench's floor
// stays a floor of this program's work.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <string>

#include "testutil.h"

namespace tu {
namespace {

#if defined(VOSKET_FLOOR)
// The names file but for the records of the index's own two files.
std::string without_index_files(const std::string& names) {
  std::istringstream in(names);
  std::string line, out;
  while (std::getline(in, line))
    if (line.rfind("FINDFIL1.DAT ", 0) != 0 && line.rfind("FINDFIL2.DAT ", 0) != 0)
      out += line + "\n";
  return out;
}

TEST(BenchFloor, WritesTheProgramsIndexButTheRootsTwoLines) {
  TempDir t;
  fs::create_directory(t / "c");
  const std::string root = fs::canonical(t / "c").string();
  // Names that need escapes, names alike in their first eight bytes, a hidden file and a
  // hidden directory, a read-only directory, depth, and an order no file system keeps.
  make_tree(root, {"My Docs/a b.txt", "My Docs/back\\slash", "sub/inner/deep/F.TXT", ".hid/in",
                   ".dot", "ro/in", "Zeta", "alpha/", "ABCDEFGHIJ2", "ABCDEFGHIJ1", "ABCDEFGH",
                   "b/", "B/", "tab\there"});
  chmod((root + "/ro").c_str(), 0555);
  RunOptions o;
  o.env = {"VOSKET_DRIVES=C=" + root, "VOSKET_FULL_WALK=1"};
  Result r = run({"m", "ZZQQ"}, o);
  ASSERT_EQ(r.status, 2) << r.err;
  const std::string dirs = read_file(root + "/FINDFIL1.DAT");
  const std::string names = read_file(root + "/FINDFIL2.DAT");
  fs::create_directory(t / "out");
  RunOptions f;
  f.binary = VOSKET_FLOOR;
  Result fr = run({root, t / "out", "--sort", "--escape"}, f);
  ASSERT_EQ(fr.status, 0) << fr.err;
  EXPECT_EQ(read_file(t / "out/FINDFIL1.DAT"), dirs);
  EXPECT_EQ(read_file(t / "out/FINDFIL2.DAT"), without_index_files(names));
  chmod((root + "/ro").c_str(), 0755);
}
#endif

}  // namespace
}  // namespace tu
