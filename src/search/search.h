// The scan: one forward pass over the names file, keeping the directory file in step,
// handing every record whose name holds the search text to a receiver. What is done with a
// match (print it, change to its directory, pause) is the receiver's business.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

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
  finished,   // the names file was read to its end
  stopped,    // the receiver said stop
  damaged,    // a record does not read (err says which file and why)
  cancelled,  // the scan was called off (scan_words)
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

namespace srch {

// A match of several words, as the finder takes them: every word occurs in the record's
// path, its directory's path and a backslash and its name (a directory's own record: its
// path). Views hold until the receiver returns.
struct PathMatch {
  int32_t number = 0;
  std::string_view dir, name;  // index form
  bool own = false;            // the directory's own record: it stands for the directory
};
using PathReceiver = std::function<Next(const PathMatch&)>;
// Asked first of every match, with its records as they stand in the files (read whole
// only afterwards, and only for what it asks for): true to have it handed on.
using PathFilter = std::function<bool(const PathMatch&)>;
// Asked between blocks; true calls the scan off.
using Cancel = std::function<bool()>;

// Hands on, in index order, every directory whose path holds every word (as its own
// record; with dironly these alone, and never the root), and every other record whose
// name holds at least one of the words and whose path holds all. A file that matches by
// its directory's path alone is left out: its directory stands for it. An empty list of
// words matches every directory. With start, the readers hold a stretch of the index
// (plan_stretches) rather than the whole. What wanted passes over is never read whole, so damage
// in it may go unreported; nothing of it is handed on.
ScanEnd scan_words(dos::TextReader& dirs, dos::TextReader& names,
                   const std::vector<std::string>& words, Case fold, bool dironly,
                   const PathFilter& wanted, const PathReceiver& on_match, const Cancel& cancel,
                   std::string& err, const struct Stretch* start = nullptr);

// A stretch of the index that a scan may read on its own, beside others: the directory
// records of the numbers first and on, and the names records of their blocks.
struct Stretch {
  int64_t dirs_from = 0, dirs_to = INT64_MAX;    // byte offsets in the directory file
  int64_t names_from = 0, names_to = INT64_MAX;  // and in the names file
  int32_t first = 0;                             // the first directory
  std::string root;                              // the drive's root path, "C:"
};

// Cuts the index into at most count stretches of about the same size, each beginning
// where a directory's block of the names file begins; one stretch (the whole) when the
// files are small or do not cut cleanly. Reads the directory file once, and a little of
// the names file at each cut.
std::vector<Stretch> plan_stretches(dos::TextReader& dirs, dos::TextReader& names, size_t count);

}  // namespace srch
