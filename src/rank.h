// The best match first: the order the finder lists in, and change mode and --paths take
// with VOSKET_RANK=1. Directories entered through vosket before come first (by how often
// and how lately), then a name equal to the text, then one that begins with it, then a
// directory's own name before a file's, then fewer levels, then index order.
//
// The visits are kept in a small file of the program's own in the user's cache folder
// (history, beside the drives' folders of an index kept there, never read as one): bounded,
// written whole through a new file put in place, private to the user. A file that does not
// read as one (damaged, foreign, too large) is ignored and replaced at the next jump.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "search/search.h"

namespace vosket {

// A directory entered through vosket: its drive's root (host path), its path (index form).
struct Visit {
  int64_t count = 0;
  int64_t last = 0;  // seconds since the epoch
  std::string dir, root;
};

struct History {
  std::vector<Visit> visits;
};

// At most this many directories are kept; the least used go first.
inline constexpr size_t history_max = 500;

// The file's host path, or empty when no cache folder is known.
std::string history_path();
// The visits as the file holds them; none when it is missing or does not read.
History load_history(const std::string& path);
// Counts a jump into dir (index form) of the drive at root.
void note_jump(History& h, const std::string& root, std::string_view dir, int64_t now);
// Writes the whole file anew in place of the old; false with err.
bool save_history(const History& h, const std::string& path, std::string& err);
// The seconds since the epoch.
int64_t now_seconds();

// Where a match stands in the order: the lesser key first.
struct RankKey {
  int64_t visits = 0;  // the directory's weight in the history (more first)
  bool equal = false, prefix = false, own = false;
  int levels = 0;
  uint64_t order = 0;  // index order
};
bool ranks_before(const RankKey& a, const RankKey& b);

// Works out keys for the matches of one drive's scan, in index order.
struct Ranker {
  Ranker(const History& h, const std::string& root, std::string_view text, int64_t now);
  // The key of a match: its directory's path and number, its name, and whether it is the
  // directory's own record.
  RankKey key(int32_t number, std::string_view dir, std::string_view name, bool own);
  // Index order from base again, for another pass over the same index or a stretch of it.
  void restart(uint64_t base = 0);

 private:
  std::map<std::string, int64_t, std::less<>> weights;  // of this drive's visited directories
  std::string word;                                     // the text in index form, a to z upper
  uint64_t order = 0;
  int32_t cached = -1;  // the directory whose weight and levels follow
  int64_t weight = 0;
  int levels = 0;
};

// What ranked_scan hands on: the match, and whether it is its directory's own record.
using RankedReceiver = std::function<srch::Next(const srch::Match&, bool own)>;

// Scans as srch::scan does, but hands the matches on best first. At most held matches
// are kept at a time: when there are more, the index is read once more for each further
// batch, so that memory stays bounded whatever the drive holds.
srch::ScanEnd ranked_scan(dos::TextReader& dirs, dos::TextReader& names, std::string_view text,
                          srch::Case fold, bool dironly, Ranker& ranker, size_t held,
                          const RankedReceiver& on_match, std::string& err);

}  // namespace vosket
