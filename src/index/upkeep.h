// Index upkeep: the index of the current drive opened for the search, recorded first when
// it is missing or a rebuild is asked for.
#pragma once

#include <string>

#include "dos/textfile.h"

namespace idx {

struct IndexFiles {
  dos::TextReader dirs, names;
  ~IndexFiles();
};

struct Drive {
  char letter;
  std::string root;
};

// Opens both index files of the drive for reading. Rebuilds them first when remake is
// set, when the directory file cannot be opened or lacks its root record, or when the
// names file cannot be opened. A rebuild prints "* Recording File Structure..." before
// its walk and the two line breaks after it. False with err (a "* " message) when the
// index cannot be recorded or opened; the old index is then as it was.
bool open_index(const Drive& drive, bool remake, int threads, IndexFiles& files, std::string& err);

// Host paths of the two files.
std::string dir_file_path(const std::string& root);
std::string names_file_path(const std::string& root);

}  // namespace idx
