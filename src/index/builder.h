// The walk of a drive that writes both index files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dos/file.h"
#include "dos/textfile.h"

namespace idx {

struct BuildTarget {
  char letter = 'C';
  std::string root;                // host path of the drive's root
  int threads = 1;                 // directory readers, the writing thread included
  int handles = 1024;              // files and directories the process may still open
  std::vector<dos::FileId> roots;  // the drives' roots: the walk enters none of them
};

// Records the drive: directories in pre-order from 0, each with its block of names (own
// name, then its files in byte order), entering only plain directories (attribute exactly
// 0x10, name not beginning with a dot). Readers on other threads only read ahead: what is
// written is the same for any count, and fewer threads are used when no more can be had.
// A directory that is gone or forbidden is recorded with an empty block. Short of
// descriptors, whatever handles said, the walk goes on alone keeping no directory open;
// any other failure (no descriptors left even so, no memory, an I/O error, a path too long
// for a record) ends the walk:
// false with err naming the directory and the reason. count gets the number of directories.
bool makedirs(const BuildTarget& target, dos::TextWriter& dirs, dos::TextWriter& names,
              int32_t& count, std::string& err);

}  // namespace idx
