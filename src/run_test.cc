#include "run.h"

#include <gtest/gtest.h>

namespace vosket {
namespace {

struct OptionCase {
  std::vector<std::string> words;
  bool usage;
  int remake, listonly, dironly;
  const char* scan4;
};

TEST(ParseOptions, OptionWordRules) {
  const OptionCase cases[] = {
      {{"m", "dos"}, false, 1, 0, 0, "DOS"},  // one-letter option word: d of dos not seen
      {{"ml", ".bat"}, false, 1, 1, 0, ".BAT"},
      {{"lx", ".bat"}, false, 0, 1, 0, ".BAT"},        // x ignored
      {{"/l", "foo"}, false, 0, 1, 0, "FOO"},          // the slash is ignored
      {{"foo", "bar"}, false, 0, 0, 0, "BAR"},         // an option word that sets nothing
      {{"mold", "qmodem"}, false, 1, 1, 0, "QMODEM"},  // the fourth character is never read
      {{"dl", "a", "b"}, false, 0, 1, 1, "B"},         // words between are ignored
      {{"m"}, false, 0, 0, 0, "M"},                    // a single word is the search text
      {{"l"}, false, 0, 0, 0, "L"},
      {{"MLD", "Src"}, false, 1, 1, 1, "SRC"},
      {{"qmodem"}, false, 0, 0, 0, "QMODEM"},
      {{"x", "\xe9t\xe9"}, false, 0, 0, 0, "\xe9T\xe9"},  // only a to z change case
      {{}, true, 0, 0, 0, ""},                            // no words (only spaces, or '')
  };
  for (const auto& c : cases) {
    Options o = parse_options(c.words);
    std::string label = c.words.empty() ? "(none)" : c.words.front() + "..." + c.words.back();
    EXPECT_EQ(o.usage, c.usage) << label;
    EXPECT_EQ(o.remake, c.remake) << label;
    EXPECT_EQ(o.listonly, c.listonly) << label;
    EXPECT_EQ(o.dironly, c.dironly) << label;
    EXPECT_EQ(o.scan4, c.scan4) << label;
  }
}

}  // namespace
}  // namespace vosket
