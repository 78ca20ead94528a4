#include "run.h"

#include <gtest/gtest.h>

namespace vosket {
namespace {

struct OptionCase {
  std::vector<std::string> words;
  Task task;
  bool remake, listonly, dironly;
  const char* scan4;
};

TEST(ParseOptions, OptionWordRules) {
  const Task S = Task::search;
  const OptionCase cases[] = {
      {{"m", "dos"}, S, true, false, false, "DOS"},  // one-letter option word: d of dos not seen
      {{"ml", ".bat"}, S, true, true, false, ".BAT"},
      {{"lx", ".bat"}, S, false, true, false, ".BAT"},       // x ignored
      {{"/l", "foo"}, S, false, true, false, "FOO"},         // the slash is ignored
      {{"foo", "bar"}, S, false, false, false, "BAR"},       // an option word that sets nothing
      {{"mold", "qmodem"}, S, true, true, false, "QMODEM"},  // the fourth character is never read
      {{"dl", "a", "b"}, S, false, true, true, "B"},         // words between are ignored
      {{"m"}, S, false, false, false, "M"},                  // a single word is the search text
      {{"l"}, S, false, false, false, "L"},
      {{"MLD", "Src"}, S, true, true, true, "SRC"},
      {{"qmodem"}, S, false, false, false, "QMODEM"},
      {{"x", "\xe9t\xe9"}, S, false, false, false, "\xe9T\xe9"},  // only a to z change case
      {{}, Task::usage, false, false, false, ""},                 // no words (only spaces, or '')
      {{"", ""}, Task::usage, false, false, false, ""},
      // The program's own words, alone; as the last of two words they are search texts.
      {{"--help"}, Task::help, false, false, false, ""},
      {{"-h"}, Task::help, false, false, false, ""},
      {{"", "-h", ""}, Task::help, false, false, false, ""},
      {{"--version"}, Task::version, false, false, false, ""},
      {{"-V"}, Task::version, false, false, false, ""},
      {{"--rebuild"}, Task::rebuild, false, false, false, ""},
      {{"--watch"}, Task::watch, false, false, false, ""},
      {{"l", "--watch"}, S, false, true, false, "--WATCH"},
      {{"l", "-h"}, S, false, true, false, "-H"},
      {{"x", "--version"}, S, false, false, false, "--VERSION"},
      {{"-V", "x"}, S, false, false, false, "X"},
      {{"--complete", "ab"}, Task::complete, false, false, false, "ab"},
      {{"--complete", ""}, Task::complete, false, false, false, ""},
      {{"--complete"}, Task::complete, false, false, false, ""},
      {{"l", "--complete"}, S, false, true, false, "--COMPLETE"},
      // --pick and --paths: the DOS words after them, l implied (a choice never lists).
      {{"--pick", "qmodem"}, Task::pick, false, false, false, "QMODEM"},
      {{"--pick", "lmd", "x", "qm"}, Task::pick, true, false, true, "QM"},
      {{"--paths", "--help"}, Task::paths, false, false, false, "--HELP"},
      {{"--paths0", "dl", "src"}, Task::paths, false, false, true, "SRC"},
      {{"--paths", ""}, Task::paths, false, false, false, ""},  // every name
      // --pick with no text, or an option word alone: the finder.
      {{"--pick"}, Task::finder, false, false, false, ""},
      {{"--pick", "", "d"}, Task::finder, false, false, true, ""},
      {{"--pick", "Md"}, Task::finder, true, false, true, ""},
      {{"--pick", "dx"}, Task::pick, false, false, false, "DX"},
      {{"--pick", "d", "d"}, Task::pick, false, false, true, "D"},
      {{"x", "--pick"}, S, false, false, false, "--PICK"},
  };
  for (const auto& c : cases) {
    Options o = parse_options(c.words);
    std::string label = c.words.empty() ? "(none)" : c.words.front() + "..." + c.words.back();
    EXPECT_EQ(o.task, c.task) << label;
    EXPECT_EQ(o.remake, c.remake) << label;
    EXPECT_EQ(o.listonly, c.listonly) << label;
    EXPECT_EQ(o.dironly, c.dironly) << label;
    EXPECT_EQ(o.scan4, c.scan4) << label;
  }
}

}  // namespace
}  // namespace vosket
