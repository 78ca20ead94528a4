// The search: one forward pass over the names file, keeping the directory file in step.
#pragma once

#include <string>

#include "dos/textfile.h"

namespace srch {

struct SearchInput {
  std::string scan4;  // the search text, upper-cased
  int listonly = 0;   // 0 change mode, 1 list mode (2 once a line is listed)
  int dironly = 0;    // 1: directories' own names only
  int page = 24;      // list lines left before the next pause
};

// Exit statuses of a search.
enum : int { st_found = 0, st_not_found = 2, st_failed = 3 };

// Runs the search over an open index and prints what it finds. In change mode the first
// match becomes the current directory. Returns an exit status; with st_failed, err holds
// the message (a damaged index, or a directory that is gone).
int search(dos::TextReader& dirs, dos::TextReader& names, SearchInput& in, std::string& err);

}  // namespace srch
