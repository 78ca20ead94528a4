// Index upkeep: the index of the current drive opened for the search, recorded first when
// it is missing or a rebuild is asked for.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "dos/file.h"
#include "dos/textfile.h"
#include "index/builder.h"

namespace idx {

// Where a drive's index is: its two files in the drive's root, or, when the root cannot
// be written and holds no index, in the user's cache folder for that drive.
struct DriveIndex {
  char letter = 'C';
  std::string root;                // host path of the drive's root
  std::string dir;                 // the folder holding the two files
  std::vector<dos::FileId> roots;  // the drives' roots, which its walk never enters
  bool in_root() const { return dir == root; }
};

// The folder for a drive's index: the root when it holds an index or can be written, else
// the user's cache folder for the letter (empty when none is known).
DriveIndex locate_index(char letter, const std::string& root, std::vector<dos::FileId> roots);

// What opening or recording an index came to. Upkeep says nothing itself: it tells its
// caller, which owns the screen and the exit status.
enum class Outcome {
  opened,    // the index as it was
  recorded,  // recorded anew (and opened, when opening was asked for)
  missing,   // there is none to open as it is, or a rebuild holds it
  failed,    // err says why, and what was left on the disk
};

// What a rebuild tells its caller as it goes.
enum class Step {
  waiting,        // another run has held the lock for a second; the wait goes on
  walk_starting,  // the new files are made and the walk begins
  walk_ended,     // the walk is over, whatever its end
  warning,        // text: a failure that ends nothing (the new index is in place)
  explain,        // text: why a directory was read rather than copied (VOSKET_EXPLAIN)
  unanswered,     // the watcher that keeps the index did not catch up in time: it is read as it is
};
using Tell = std::function<void(Step step, const std::string& text)>;

struct IndexFiles {
  dos::TextReader dirs, names;
};

// Opens both index files of the drive for reading: opened, or recorded when they were
// rebuilt first (remake set, the directory file missing or without its root record, or the
// names file missing). Failed with err (the text of a message) when the index cannot be
// recorded or opened, or one of its files is not a regular file.
Outcome open_index(const DriveIndex& where, bool remake, int threads, IndexFiles& files,
                   const Tell& tell, std::string& err);

// Opens the index as it is, never recording it: opened, missing, or failed when it is
// damaged. Without wait a rebuild under way counts as missing; with it, it is waited for,
// as a search waits, and the wait told through it.
Outcome open_existing_index(const DriveIndex& where, IndexFiles& files, std::string& err,
                            const Tell* wait = nullptr);

// Records the index of the drive anew and opens nothing (what --rebuild does for each
// drive): recorded or failed. Directories whose stamps have not moved since the last
// rebuild are not read again, unless VOSKET_FULL_WALK is set; the index written is the
// same either way. count, when given, tells how many directories were recorded and how
// many of their blocks were copied.
Outcome rebuild_index(const DriveIndex& where, int threads, const Tell& tell, std::string& err,
                      WalkCount* count = nullptr);

// What a watcher knows of a drive between its commits: the stamps its last commit put in
// place, and the directories that changed since that commit's walk began.
struct KnownChanges {
  bool all = true;            // anything may have changed: every directory is looked at
  std::vector<uint64_t> ids;  // the directories that changed, by DirStamp::ino, any order
  uint64_t digest = 0;        // of the stamps of the last commit, 0 for none
  int64_t walk_start = 0;     // of the last commit's walk
  int64_t granularity = 0;    // of the drive's file system, dos::stamp_granularity()
  // With want_recorded, recorded gets each directory's identity in the new index's order,
  // committed the new directory file, opened while the commit held the lock (so that no
  // later commit can come between), and read the directories the commit read (targeted:
  // only where changes were known).
  bool want_recorded = false;
  std::vector<uint64_t> recorded;
  dos::File committed;
  ReadDirs read;
  bool targeted = false;
};

// The directories the last commit recorded, one a call: the root first, each with its host
// path and the identity the commit recorded there (0 when not known). What a watcher
// watches; it never reads the index files itself.
class CommittedDirs {
 public:
  explicit CommittedDirs(KnownChanges& known);
  // False at the end; broken() then tells whether the file could not be read whole.
  bool next(std::string& host, dos::DirStamp& stamp);
  bool broken() const { return broken_; }

 private:
  dos::TextReader r_;
  const std::vector<uint64_t>& ids_;
  size_t at_ = 0;
  bool open_ = false, broken_ = false;
};

// The same, but the lock is held only while the new pair is put in place, so that searches
// and other rebuilds go on during the walk. What the watcher does for each commit. With
// known, when the stamps beside the pair are those of its last commit and not all may
// have changed, only the directories it names and the subdirectories of those are looked
// at; the rest is copied. known is brought up to date with the commit's stamps: all
// cleared on success, set on failure.
Outcome refresh_index(const DriveIndex& where, int threads, const Tell& tell, std::string& err,
                      KnownChanges* known = nullptr);

// Host paths of the two files.
std::string dir_file_path(const DriveIndex& where);
std::string names_file_path(const DriveIndex& where);
// Host path of the stamps file kept beside them.
std::string stamps_file_path(const DriveIndex& where);
// Whether a stamps file stands there that describes the pair beside it and may be used.
bool stamps_match(const DriveIndex& where);

}  // namespace idx
