// The live finder: a screen of its own on the terminal that lists, at each key, the
// directories whose paths hold every word typed so far, best first (rank.h); Enter enters
// the marked one as change mode enters a match.
#pragma once

#include <string>

#include "found.h"
#include "index/upkeep.h"
#include "pick.h"
#include "rank.h"
#include "search/search.h"

namespace vosket {

// Rows kept for one text: the best, in order; what lies beyond is counted, not kept.
inline constexpr size_t finder_rows = 1000;

// Where the finder looks and how it orders what it finds.
struct FinderSetup {
  srch::Case fold = srch::Case::az;
  bool dironly = false;   // d: directories' own names only
  bool stoppable = true;  // Ctrl-Z may stop the run (no shell function waits for it)
  const History* history = nullptr;
  std::string root;  // the drive's root, for the history
  int threads = 1;   // that read the index at once
};

// Runs the finder until Enter, Esc or the terminal's end. The index files are read once
// for each text, from their start; a key that comes meanwhile calls that reading off.
Picked find_live(idx::IndexFiles& files, const FinderSetup& setup, ChangeMode& change,
                 std::string& err);

}  // namespace vosket
