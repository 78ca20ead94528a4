// The walk of a drive that writes both index files.
#pragma once

#include <cstdint>
#include <string>

#include "dos/textfile.h"

namespace idx {

struct BuildTarget {
  char letter = 'C';
  std::string root;  // host path of the drive's root
  int threads = 1;   // directory readers, the writing thread included
};

// Records the drive: directories in pre-order from 0, each with its block of names (own
// name, then its files in byte order), entering only plain directories (attribute exactly
// 0x10, name not beginning with a dot). Temporary index files in the root are left out.
// Readers on other threads only read ahead; what is written is the same for any count.
// Returns the number of directories recorded; false with err when the root cannot be read.
bool makedirs(const BuildTarget& target, dos::TextWriter& dirs, dos::TextWriter& names,
              int32_t& count, std::string& err);

// How many threads the process may use.
int usable_threads();

}  // namespace idx
