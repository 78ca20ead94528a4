#include "index/builder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "dos/drive.h"

namespace idx {
namespace {

namespace fs = std::filesystem;

// A deterministic tree of a few thousand directories with files, some names to escape.
void grow(const std::string& dir, int depth, uint32_t& seed, int& dirs) {
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
  int files = static_cast<int>(next() % 6);
  for (int i = 0; i < files; ++i) {
    std::string name = "F" + std::to_string(next() % 1000) + (i % 3 ? ".TXT" : " x.c");
    close(open((dir + "/" + name).c_str(), O_CREAT | O_WRONLY, 0644));
  }
  if (depth == 0) return;
  int subs = static_cast<int>(next() % 9);
  for (int i = 0; i < subs && dirs < 4000; ++i) {
    std::string sub = dir + "/" + (i == 3 ? ".hidden" : "D" + std::to_string(next() % 100));
    if (fs::exists(sub)) continue;
    fs::create_directory(sub);
    ++dirs;
    grow(sub, depth - 1, seed, dirs);
  }
}

std::string contents(int fd) {
  std::string s(static_cast<size_t>(lseek(fd, 0, SEEK_END)), '\0');
  EXPECT_EQ(pread(fd, s.data(), s.size(), 0), static_cast<ssize_t>(s.size()));
  return s;
}

struct Built {
  std::string dirs, names;
  int32_t count = 0;
};

Built build(const std::string& root, int threads) {
  char dp[] = "/tmp/vosket-dirs-XXXXXX", np[] = "/tmp/vosket-names-XXXXXX";
  int dfd = mkstemp(dp), nfd = mkstemp(np);
  unlink(dp);
  unlink(np);
  dos::TextWriter wd, wn;
  dos::text_open_writer(wd, dfd, dp, 4096);
  dos::text_open_writer(wn, nfd, np, 4096);
  Built b;
  std::string err;
  EXPECT_TRUE(makedirs({'C', root, threads}, wd, wn, b.count, err)) << err;
  EXPECT_TRUE(dos::text_flush(wd) && dos::text_flush(wn));
  b.dirs = contents(dfd);
  b.names = contents(nfd);
  close(dfd);
  close(nfd);
  return b;
}

TEST(Builder, ReadersOnOtherThreadsChangeNothing) {
  char templ[] = "/tmp/vosket-build-XXXXXX";
  std::string root = mkdtemp(templ);
  uint32_t seed = 7;
  int dirs = 0;
  grow(root, 7, seed, dirs);
  ASSERT_GT(dirs, 2000);
  std::string err;
  ASSERT_TRUE(dos::load_drives(("C=" + root).c_str(), err));

  Built one = build(root, 1);
  EXPECT_GT(one.count, 1500);
  EXPECT_EQ(one.dirs.rfind("000000 C:\r\n000001 C:\\D", 0), 0u);
  EXPECT_EQ(one.dirs.find("hidden"), std::string::npos);
  for (int threads : {2, 8, 15}) {
    Built many = build(root, threads);
    EXPECT_EQ(many.count, one.count) << threads;
    EXPECT_TRUE(many.dirs == one.dirs) << threads << " threads: directory files differ";
    EXPECT_TRUE(many.names == one.names) << threads << " threads: names files differ";
  }
  fs::remove_all(root);
}

TEST(Builder, UnreadableRootIsAnError) {
  dos::TextWriter wd, wn;
  int32_t count;
  std::string err;
  EXPECT_FALSE(makedirs({'C', "/nonexistent/vosket", 1}, wd, wn, count, err));
  EXPECT_NE(err.find("/nonexistent/vosket"), std::string::npos);
}

}  // namespace
}  // namespace idx
