#include "index/news.h"

#include <gtest/gtest.h>

namespace {

using idx::Change;

TEST(WatchNews, WhatAWalkWouldSeeDifferently) {
  auto in = [](Change c) {
    c.in_index_folder = true;
    return c;
  };
  auto gone = [](Change c) {
    c.gone = true;
    return c;
  };
  struct Case {
    const char* what;
    Change change;
    bool news;
  } cases[] = {
      {"a file made", {"A.TXT"}, true},
      {"a lone dot-file made: listed like any file", {".profile"}, true},
      {"a dot-folder made", {".cache", true}, false},
      {"a change inside a dot-folder", {"x", false, false, false, true}, false},
      {"a folder made", {"NEW", true}, true},
      {"a folder's attributes: it may be left out now", {"RO", true, true}, true},
      {"a file's attributes", {"A.TXT", false, true}, false},
      {"a folder's own attributes", {"", true, true}, true},
      {"the directory file in the index's folder", in({"FINDFIL1.DAT"}), false},
      {"the names file in the index's folder", in({"FINDFIL2.DAT"}), false},
      {"the stamps' folder", in({".vosket", true}), false},
      {"the stamps' folder gone, as a file to the watcher", gone(in({".vosket"})), false},
      {"a file of the user's named like that folder", in({".vosket"}), true},
      {"a file named like the index elsewhere", {"FINDFIL1.DAT"}, true},
      {"a folder named like the index elsewhere", {"FINDFIL2.DAT", true}, true},
      {"ReplaceFileW's old file under Wine, gone", gone(in({"rf1A2B.tmp"})), false},
      {"the same, fewer digits", gone(in({"RF7.TMP"})), false},
      {"a user's file of that name that stands", in({"rf1A2B.tmp"}), true},
      {"that name elsewhere", gone(Change{"rf1A2B.tmp"}), true},
      {"not that name: five digits", gone(in({"rf1A2B3.tmp"})), true},
      {"not that name: no hex", gone(in({"rfxy.tmp"})), true},
  };
  for (const Case& c : cases) EXPECT_EQ(idx::is_news(c.change), c.news) << c.what;
}

}  // namespace
