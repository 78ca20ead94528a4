// The best match first: the order of VOSKET_RANK=1 and of the finder, the history of jumps
// that leads it, and a history that does not read.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

using tu::TempDir;

// Each tier of the order once, for the text WEB: a visited directory, two names equal to
// the text (by levels), names that begin with it (directories before files), names that
// hold it.
void make_ranked(const std::string& root) {
  tu::make_tree(root, {"a/deep/x/web/", "c/web.txt", "d/myweb/", "e/theweb.txt", "hist/oldweb/",
                       "web/", "webby/", "b/webfiles/"});
}

const std::vector<std::string> kRanked = {
    "web", "a/deep/x/web", "webby", "b/webfiles", "c/web.txt", "d/myweb", "e/theweb.txt",
};

std::string lines(const std::string& root, std::vector<std::string> rel) {
  std::string s;
  for (const std::string& r : rel) s += root + "/" + r + "\n";
  return s;
}

// Writes the history file of the cache folder.
void write_history(const TempDir& cache, const std::string& text) {
  tu::make_tree(cache.path, {"vosket/"});
  tu::write_file(cache.path + "/vosket/history", text);
}

tu::RunOptions with(const TempDir& root, const TempDir& cache, bool ranked) {
  tu::RunOptions o = tu::on_c(root.path);
  o.env.push_back("XDG_CACHE_HOME=" + cache.path);
  if (ranked) o.env.push_back("VOSKET_RANK=1");
  return o;
}

TEST(Rank, PathsTakeTheFinderOrderOnlyWhenAsked) {
  TempDir root, cache;
  make_ranked(root.path);
  ASSERT_EQ(tu::run({"m", "zzqq"}, tu::on_c(root.path)).status, 2);
  tu::Result plain = tu::run({"--paths", "web"}, with(root, cache, false));
  EXPECT_EQ(plain.out, lines(root.path, {"a/deep/x/web", "b/webfiles", "c/web.txt", "d/myweb",
                                         "e/theweb.txt", "hist/oldweb", "web", "webby"}))
      << "index order without VOSKET_RANK";
  std::vector<std::string> order = kRanked;
  order.insert(order.begin() + 6, "hist/oldweb");  // holds the text, a directory
  tu::Result ranked = tu::run({"--paths", "web"}, with(root, cache, true));
  EXPECT_EQ(ranked.status, 0) << ranked.err;
  EXPECT_EQ(ranked.out, lines(root.path, order));
  EXPECT_FALSE(tu::exists(cache.path + "/vosket/history")) << "a list is no jump";
}

TEST(Rank, AJumpLeadsTheOrderAfterwardsAndTheHistoryIsPrivate) {
  TempDir root, cache;
  make_ranked(root.path);
  ASSERT_EQ(tu::run({"m", "zzqq"}, tu::on_c(root.path)).status, 2);
  // The default change mode: the first match in index order, the same screen as ever, and
  // the jump remembered.
  tu::Result jump = tu::run({"oldweb"}, with(root, cache, false));
  ASSERT_EQ(jump.status, 0) << jump.err;
  EXPECT_NE(jump.out.find("* Found: C:\\hist\\oldweb\\oldweb\n* Changed to C:\\hist\\oldweb\n"),
            std::string::npos)
      << jump.out;
  const std::string history = cache.path + "/vosket/history";
  struct stat st {};
  ASSERT_EQ(lstat(history.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(tu::read_file(history).rfind("vosket history 1\n", 0), 0u) << tu::read_file(history);
  std::vector<std::string> order = kRanked;
  order.insert(order.begin(), "hist/oldweb");
  EXPECT_EQ(tu::run({"--paths", "web"}, with(root, cache, true)).out, lines(root.path, order));
  // Change mode in the same order: the visited directory first.
  tu::Result ranked = tu::run({"web"}, with(root, cache, true));
  EXPECT_NE(ranked.out.find("* Found: C:\\hist\\oldweb\\oldweb\n"), std::string::npos)
      << ranked.out;
  tu::Result plain = tu::run({"web"}, with(root, cache, false));
  EXPECT_NE(plain.out.find("* Found: C:\\a\\deep\\x\\web\\web\n"), std::string::npos) << plain.out;
}

TEST(Rank, ChangeModeRankedWithoutHistoryTakesTheEqualNameAndGoesOnPastAGoneOne) {
  TempDir root, cache;
  make_ranked(root.path);
  ASSERT_EQ(tu::run({"m", "zzqq"}, tu::on_c(root.path)).status, 2);
  tu::Result r = tu::run({"web"}, with(root, cache, true));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("* Found: C:\\web\\web\n* Changed to C:\\web\n"), std::string::npos)
      << r.out;
  tu::remove_tree(root.path + "/web");
  r = tu::run({"web"}, with(root, cache, true));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("* Found: C:\\web\\web\n* Found: C:\\a\\deep\\x\\web\\web\n"),
            std::string::npos)
      << "the next in the order, once the first is gone: " << r.out;
}

TEST(Rank, ADamagedOrForeignHistoryIsIgnoredAndReplaced) {
  const char* bad[] = {
      "not ours\n",
      "vosket history 1\n3 100 C:\\web\n",      // no root
      "vosket history 1\nx 100 C:\\web /r\n",   // no count
      "vosket history 1\n3 100 C:\\w/zz /r\n",  // a bad escape
      "vosket history 2\n",                     // another version
      "",                                       // empty
  };
  for (const char* text : bad) {
    TempDir root, cache;
    make_ranked(root.path);
    ASSERT_EQ(tu::run({"m", "zzqq"}, tu::on_c(root.path)).status, 2);
    write_history(cache, std::string(text) + "9 " + std::to_string(time(nullptr)) + " C:\\webby " +
                             root.path + "\n");
    tu::Result r = tu::run({"--paths", "web"}, with(root, cache, true));
    EXPECT_EQ(r.status, 0) << text << r.err;
    EXPECT_EQ(r.err, "") << text;
    EXPECT_EQ(r.out, lines(root.path, {"web", "a/deep/x/web", "webby", "b/webfiles", "c/web.txt",
                                       "d/myweb", "hist/oldweb", "e/theweb.txt"}))
        << "the history is not read: " << text;
    ASSERT_EQ(tu::run({"myweb"}, with(root, cache, false)).status, 0) << text;
    const std::string now = tu::read_file(cache.path + "/vosket/history");
    EXPECT_EQ(now.rfind("vosket history 1\n1 ", 0), 0u) << text << " became " << now;
    EXPECT_NE(now.find(" C:\\d\\myweb " + root.path + "\n"), std::string::npos) << now;
    EXPECT_EQ(now.find("webby"), std::string::npos) << "nothing of the damaged file: " << now;
  }
}

TEST(Rank, AGoodHistoryIsRead) {
  TempDir root, cache;
  make_ranked(root.path);
  ASSERT_EQ(tu::run({"m", "zzqq"}, tu::on_c(root.path)).status, 2);
  write_history(cache, "vosket history 1\n9 " + std::to_string(time(nullptr)) + " C:\\webby " +
                           root.path + "\n1 0 C:\\d\\myweb /elsewhere\n");
  tu::Result r = tu::run({"--paths", "web"}, with(root, cache, true));
  EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), root.path + "/webby\n") << r.out;
  EXPECT_NE(r.out.find(root.path + "/web\n" + root.path + "/a/deep"), std::string::npos)
      << "a visit on another drive's root counts for nothing here: " << r.out;
}

}  // namespace
