// The scan: one forward pass over the names file, keeping the directory file in step,
// handing every record whose name holds the search text to a receiver. What is done with a
// match (print it, change to its directory, pause) is the receiver's business.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "dos/textfile.h"

namespace srch {

// A match: the record of the name and of its directory, both in their index form (names
// escaped). The views hold until the receiver returns.
struct Match {
  int32_t number = 0;     // the directory's number
  std::string_view dir;   // its path ("C:", "C:\DOS")
  std::string_view name;  // the name that holds the text
};

// What a receiver answers.
enum class Next { go_on, stop };
using Receiver = std::function<Next(const Match&)>;

enum class ScanEnd {
  finished,  // the names file was read to its end
  stopped,   // the receiver said stop
  damaged,   // a record does not read (err says which file and why)
};

// How case is ignored.
enum class Case {
  az,       // a to z only, every other byte as it is: DOS, and any locale but UTF-8
  unicode,  // a UTF-8 locale: every letter, where text and name are UTF-8 (see dos/text.h)
};

// Scans for the text in the names (a to z upper-cased or not, it is the same). With
// dironly, only the record that opens a directory's block counts, never the root's.
ScanEnd scan(dos::TextReader& dirs, dos::TextReader& names, std::string_view text, Case fold,
             bool dironly, const Receiver& on_match, std::string& err);

}  // namespace srch
