// Index upkeep: the index of the current drive opened for the search, recorded first when
// it is missing or a rebuild is asked for.
#pragma once

#include <string>

#include "dos/textfile.h"
#include "index/builder.h"

namespace idx {

// Where a drive's index is: its two files in the drive's root, or, when the root cannot
// be written and holds no index, in the user's cache folder for that drive.
struct DriveIndex {
  char letter = 'C';
  std::string root;  // host path of the drive's root
  std::string dir;   // the folder holding the two files
  bool in_root() const { return dir == root; }
};

// The folder for a drive's index: the root when it holds an index or can be written, else
// the user's cache folder for the letter (empty when none is known).
DriveIndex locate_index(char letter, const std::string& root);

struct IndexFiles {
  dos::TextReader dirs, names;
};

// Opens both index files of the drive for reading. Rebuilds them first when remake is
// set, when the directory file is missing or lacks its root record, or when the names
// file is missing. A rebuild prints "* Recording File Structure..." before its walk and
// the two line breaks after it. False with err (the text of a message) when the index
// cannot be recorded or opened, or one of its files is not a regular file; every message
// says what was left on the disk.
bool open_index(const DriveIndex& where, bool remake, int threads, IndexFiles& files,
                std::string& err);

// Opens the index as it is, never recording it: false with err empty when there is none,
// with err set when it is damaged.
bool open_existing_index(const DriveIndex& where, IndexFiles& files, std::string& err);

// Records the index of the drive anew and opens nothing; what --rebuild does for each drive.
// Directories whose stamps have not moved since the last rebuild are not read again, unless
// VOSKET_FULL_WALK is set; the index written is the same either way. count, when given,
// tells how many directories were recorded and how many of their blocks were copied.
bool rebuild_index(const DriveIndex& where, int threads, std::string& err,
                   WalkCount* count = nullptr);

// Host paths of the two files.
std::string dir_file_path(const DriveIndex& where);
std::string names_file_path(const DriveIndex& where);
// Host path of the stamps file kept beside them.
std::string stamps_file_path(const DriveIndex& where);
// Whether a stamps file stands there that describes the pair beside it and may be used.
bool stamps_match(const DriveIndex& where);

}  // namespace idx
