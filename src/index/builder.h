// The walk of a drive that writes both index files.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "dos/file.h"
#include "dos/find.h"
#include "dos/textfile.h"

namespace idx {

struct Previous;
enum class Verdict;

// The directories a walk read rather than copied from the previous index, each by its DOS
// path and the stamp taken before it was read, up to max; past that, none is kept and over
// is set.
struct ReadDirs {
  size_t max = 4096;
  bool over = false;
  std::vector<std::pair<std::string, dos::DirStamp>> dirs;
};

struct BuildTarget {
  char letter = 'C';
  std::string root;                // host path of the drive's root
  int threads = 1;                 // directory readers, the writing thread included
  int handles = 1024;              // files and directories the process may still open
  std::vector<dos::FileId> roots;  // the drives' roots: the walk enters none of them
  // The pair is kept in this drive's root: its two names stand in the root's block even when
  // the root is listed while another run's commit has one of them out of place.
  bool index_in_root = false;
  // The previous index, read alongside: a directory whose stamp has not moved since it was
  // recorded is not read again, its block is copied. The writer then reads alone; other
  // threads only look subdirectories up ahead of it.
  Previous* previous = nullptr;
  dos::TextWriter* stamps = nullptr;  // gets the stamps of this walk when set
  // With a previous index and something that follows every change to the drive (the
  // watcher): the identities (DirStamp::ino), sorted, of the directories whose entries or
  // attributes, or whose subdirectories' attributes, changed since the previous index was
  // walked. A subdirectory of a copied directory that is not among them and was entered
  // then is copied as it was, without a look; the others are read as any walk reads them.
  const std::vector<uint64_t>* changed = nullptr;
  std::vector<uint64_t>* recorded = nullptr;  // when set, gets each recorded directory's
                                              // identity, in the index's order (0: unknown)
  ReadDirs* read = nullptr;                   // when set, gets the directories read
  // When set, told of each directory read rather than copied, by its DOS path, and why
  // (Verdict::full for every directory of a walk without a previous index).
  const std::function<void(const std::string&, Verdict)>* explain = nullptr;
};

// What a walk did.
struct WalkCount {
  int32_t dirs = 0;    // directories recorded
  int32_t copied = 0;  // of them, blocks copied from the previous index
  // Short of descriptors: directories kept open that were closed so that the walk could go
  // on; and whether reading ahead stopped (short of memory, or of descriptors with none
  // left to close), so that the writer went on alone.
  int32_t evicted = 0;
  bool alone = false;
};

// Records the drive: directories in pre-order from 0, each with its block of names (own
// name, then its files in byte order), entering only plain directories (attribute exactly
// 0x10, name not beginning with a dot). Readers on other threads only read ahead: what is
// written is the same for any count, and fewer threads are used when no more can be had.
// A directory that is gone or forbidden is recorded with an empty block. Short of
// descriptors, whatever handles said, the walk goes on alone keeping no directory open;
// any other failure (no descriptors left even so, no memory, an I/O error, a path too long
// for a record) ends the walk: false with err naming the directory and the reason. With a
// previous index that turns out not to hold what its stamps promised, false with
// previous->broken set: nothing written may be kept, and a full walk gives the index.
bool makedirs(const BuildTarget& target, dos::TextWriter& dirs, dos::TextWriter& names,
              WalkCount& count, std::string& err);

}  // namespace idx
