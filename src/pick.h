// The choice among the directories that hold a match: numbered, a screen at a time, on the
// terminal; the chosen one is entered as change mode enters a match.
#pragma once

#include <string>

#include "found.h"
#include "index/upkeep.h"
#include "search/search.h"

namespace vosket {

// Directories shown on one screen.
inline constexpr int pick_page = 20;

// How a choice ended.
enum class Picked {
  entered,  // the chosen directory was entered (or could not be: change says so)
  left,     // q or Esc, or the terminal is gone: nothing entered
  none,     // no directory holds the text
  damaged,  // the index does not read (err says why)
};

// The numbered screens and the keys: a number or the arrows, then Enter. The index files
// are read once to count the directories and once more for each screen and for the
// directory chosen, so that what is held is one screen, however many there are.
// With stoppable false (a shell function waits for the choice and would give up on a
// stopped run), Ctrl-Z stops nothing and says so.
Picked pick_directory(idx::IndexFiles& files, const std::string& text, srch::Case fold,
                      bool dironly, bool stoppable, ChangeMode& change, std::string& err);

}  // namespace vosket
