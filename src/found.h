// What a run does with the matches of a search: change to the first directory that can be
// entered, or list them all a page at a time.
#pragma once

#include <string>

#include "dos/file.h"
#include "search/search.h"

namespace vosket {

// Lines listed before each pause.
inline constexpr int page = 24;

struct ChangeMode {
  dos::File* cd_file = nullptr;  // where the shell function learns the directory, if any
  std::string cd_path;           // its name, as given
  std::string cd_made;           // where to make it once a directory is entered, when not yet open
  bool entered = false;          // a directory was entered
  std::string dir;               // which one (index form), for the history
  bool found = false;            // a match was found
  bool quiet = false;            // no found and changed-to lines (VOSKET_QUIET)
  std::string fatal;             // a failure that ends the search (the cd file)
};

// Prints the found line of a match and enters its directory; a directory that is gone or
// cannot be entered is reported on standard error and the search goes on.
srch::Next change_to(ChangeMode& mode, const srch::Match& m);

struct ListMode {
  int page_left = page;
  bool listed = false;
  int32_t shown_number = -1;  // the directory whose screen form shown_dir holds
  std::string shown_dir, line;
};

// Prints a list line, pausing after every page; q or Esc at a pause ends the listing.
srch::Next list_line(ListMode& mode, const srch::Match& m);

struct PathsMode {
  bool nul = false;         // each path ended by a NUL, not a line feed
  bool terminal = false;    // the paths go to a person: controls shown in their /XX form
  bool written = false;     // a path was written (not every match left out)
  int32_t dir_number = -1;  // the directory whose host path dir_host holds
  std::string dir_host, path, name;
  std::string fatal;  // a path of the index that leads off its drive
};

// Writes the host path of a match for another program: its bytes as they are, a line each
// (a path that holds a line feed is named on standard error instead) or each ended by a NUL;
// on a terminal in screen form. With own given, it tells whether the match is its
// directory's own record (for matches that do not come in index order); else the first
// record of a block is.
srch::Next path_line(PathsMode& mode, const srch::Match& m, const bool* own = nullptr);

}  // namespace vosket
