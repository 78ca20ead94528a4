// The run sequence: words, title, usage screen or index upkeep, then the search.
#pragma once

#include <string>
#include <vector>

namespace vosket {

struct Options {
  std::string scan4;   // the search text, upper-cased
  int remake = 0;      // m: record the index anew before searching
  int listonly = 0;    // l: list every match instead of changing directory
  int dironly = 0;     // d: directories' own names only
  bool usage = false;  // no word: the usage screen
};

// Reads the words that follow the program name (empty ones are no words).
Options parse_options(const std::vector<std::string>& words);

// Exit statuses.
enum : int { exit_changed = 0, exit_usage = 1, exit_not_found = 2, exit_failed = 3 };

int run(int argc, char** argv);

}  // namespace vosket
