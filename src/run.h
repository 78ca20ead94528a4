// The run sequence: words, title, usage screen or index upkeep, then the search.
#pragma once

#include <string>
#include <vector>

#include "status.h"

namespace vosket {

// What the words ask for.
enum class Task {
  search,    // the DOS words: [mld] filespec
  usage,     // no word: the usage screen
  help,      // a lone --help or -h: the usage screen, asked for
  version,   // a lone --version or -V
  rebuild,   // a lone --rebuild: record every drive of the table
  watch,     // a lone --watch: keep every drive's index current until ended
  complete,  // --complete TEXT: names for a shell's completion
  pick,      // --pick [md] TEXT: a numbered choice among the directories that hold a match
  finder,    // --pick alone, or with an option word alone: the live finder
  paths,     // --paths [md] TEXT, --paths0: the host paths of the matches, for programs
};

struct Options {
  Task task = Task::search;
  std::string scan4;      // the search text, a to z upper-cased (for complete: as typed)
  bool remake = false;    // m: record the index anew before searching
  bool listonly = false;  // l: list every match instead of changing directory
  bool dironly = false;   // d: directories' own names only
  bool nul = false;       // --paths0: each path ended by a NUL
};

// Reads the words that follow the program name, as the shell passed them. An empty word
// is no word, but for the text of --complete. After --pick, --paths and --paths0 the words
// are read as the DOS words are, l implied.
Options parse_options(const std::vector<std::string>& args);

ExitStatus run(int argc, char** argv);

}  // namespace vosket
