// Keeping the index whole: new contents are written where nobody sees them, synced, and
// only then put in place of the old files (signals.h holds back or cleans up after the
// signals that would end a run meanwhile); a lock keeps a search from reading while a
// rebuild replaces.
//
// Every platform provides (safefile-<platform>.cc) all that is declared here.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "dos/file.h"

namespace dos {

// A file being written to replace final_path. Where the platform can, it has no name until
// it is put in place, so a run killed before that leaves nothing behind. Elsewhere it is
// named inside a hidden folder of its own beside final_path, which no walk records.
class NewFile {
 public:
  File file;  // the new contents are written here
  const std::string& final_path() const { return final_path_; }
  NewFile() = default;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile() { discard(); }
  // Closes and forgets the new file without putting it in place.
  void discard();
  // The paths a clean-up must remove if the run ends before the file is put in place
  // (none for an unnamed file).
  std::vector<std::string> leftovers() const;

 private:
  friend struct NewFileAccess;  // the platform's side
  std::string final_path_;
  std::string temp_path_, temp_dir_;  // only where no unnamed file could be had
  intptr_t temp_hold_ = -1;           // a lock on temp_dir_ while it is in use: never a leftover
};

// Whether new files may be unnamed where the platform has them (the default). Off, the
// named scheme of other platforms is used everywhere: the tests try both.
void allow_unnamed_files(bool allow);

// Starts a new file beside final_path, with the permission bits of final_path when that
// exists. False with err ("file: reason").
// With private_to_user, it is the user's alone (0600 on POSIX) whatever stood there.
bool new_file(NewFile& f, const std::string& final_path, std::string& err,
              bool private_to_user = false);
// Flushes the contents to the disk.
bool sync_new(NewFile& f, std::string& err);
// Puts the new file in place of final_path (which may be missing). False with err
// ("file: reason"); final_path may then be missing, never half written.
bool put_in_place(NewFile& f, std::string& err);

// Removes what killed rebuilds left in dir: folders of named new files that are this
// user's and marked as the program's own, and nothing else; a folder whose maker still
// runs (a watcher's walk, which goes on without the index's lock) holds a lock of its own
// and is passed over. For the holder of the index's exclusive lock. notes gets a message
// for each such folder that had to stay.
void remove_leftovers(const std::string& dir, std::vector<std::string>& notes);
// Whether a rebuild may put a new file in place of path: true when nothing stands there
// or the file may be removed. False where the folder's sticky bit keeps this user from
// removing another's file; owner then names whose it is.
bool replaceable(const std::string& path, std::string& owner);
// The name of the user who owns path, or their number when it has none; empty when it
// cannot be told.
std::string owner_of(const std::string& path);
// Removes a file; one that is already gone is no error. False with err ("file: reason").
bool remove_file(const std::string& path, std::string& err);
// Makes path an empty file when nothing stands there; created tells whether it did.
bool make_empty_file(const std::string& path, bool& created, std::string& err);
// True when path is a directory (links not followed).
bool is_directory(const std::string& path);
// Syncs a directory, so that the renames and removals in it are on the disk.
bool sync_dir(const std::string& dir, std::string& err);
// True when files can be made in the directory.
bool dir_writable(const std::string& dir);
// Makes a directory and its missing parents, private to the user. False with err.
bool make_private_dirs(const std::string& dir, std::string& err);

// A lock on a drive's index: exclusive while a rebuild writes and replaces it, shared
// while a search opens it. Released by its destructor.
class IndexLock {
 public:
  IndexLock() = default;
  IndexLock(const IndexLock&) = delete;
  IndexLock& operator=(const IndexLock&) = delete;
  ~IndexLock() { release(); }
  void release();

 private:
  friend struct IndexLockAccess;  // the platform's side
  intptr_t handle_ = -1;
};

// Takes the lock of the index kept in dir. When it has waited about a second for another
// run, it calls waiting once and goes on waiting. False with err ("dir: reason").
// Platform: takes the lock, waiting for it only when wait is set.
bool take_index_lock(const std::string& dir, bool exclusive, bool wait, IndexLock& lock,
                     std::string& err, const std::function<void()>& waiting);
inline bool lock_index(const std::string& dir, bool exclusive, IndexLock& lock, std::string& err,
                       const std::function<void()>& waiting) {
  return take_index_lock(dir, exclusive, true, lock, err, waiting);
}
// Takes the shared lock only when no rebuild holds the index: false at once otherwise.
inline bool try_shared_lock(const std::string& dir, IndexLock& lock, std::string& err) {
  return take_index_lock(dir, false, false, lock, err, nullptr);
}

// A watcher's sign on the index kept in dir, held for as long as it keeps that index
// current, so that a search knows an old index is not a stale one. False when the sign
// cannot be put up (no program folder there yet): the watcher tries again later.
bool take_watch_mark(const std::string& dir, IndexLock& mark);
// True when a running watcher holds its sign on the index kept in dir.
bool watch_marked(const std::string& dir);

}  // namespace dos
