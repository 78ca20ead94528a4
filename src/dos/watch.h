// Following the changes to the drives' trees, so that their indexes can be kept current:
// the system tells which drive changed, and the watcher sleeps in the kernel meanwhile.
// Only changes that a walk would see count as news, as idx::is_news says for every
// platform: entries made, removed or renamed, a directory's attributes; not the program's
// own files, nor anything inside a folder that no walk enters (a dot-folder).
//
// Every platform provides (watch-<platform>.cc) all that is declared here.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dos/find.h"

namespace dos {

struct WatchState;  // the platform's

// The events of every drive, the mount table's and the signals that end the watcher.
class Watcher {
 public:
  Watcher();
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;
  WatchState& state() { return *state_; }

 private:
  WatchState* state_;
};

// How a drive is followed.
enum class WatchWay {
  none,         // no events: the caller records it at an interval
  file_system,  // one mark on its whole file system (fanotify; not per directory)
  directories,  // one watch per recorded directory (inotify): see watch_dirs
  tree,         // the root and everything below it (ReadDirectoryChangesW)
};

// What one wait brought for a drive.
struct DriveNews {
  bool changed = false;  // something in the tree changed
  // Where, when the system tells: the identities (DirStamp::ino) of the directories whose
  // entries or attributes changed, or their subdirectories' attributes, the root's aside
  // (a walk always reads the root). untold: a change was somewhere not told.
  std::vector<uint64_t> dirs;
  bool untold = false;
  bool lost = false;   // events were lost: anything may have changed
  std::string why;     // why they were lost
  bool root = false;   // the root itself was removed, moved or unmounted, or came back
  bool asked = false;  // questions wait at the drive's door (watch_door)
};

struct News {
  std::vector<DriveNews> drives;  // by the id given to watch_drive
  bool mounts = false;            // the mount table changed
  bool stop = false;              // a signal asks the watcher to end
};

// Starts the mount table's notification and takes the signals that end the watcher
// (SIGTERM, SIGINT, SIGHUP; on Windows the console's Ctrl-C, close and logoff). False with
// err when the system gives no events at all.
bool watch_start(Watcher& w, std::string& err);

// Starts following drive id, whose index is kept in index_dir: what a commit does there is
// no news (idx::is_news decides what is). none with why when its file system gives no
// events or no event source could be had.
WatchWay watch_drive(Watcher& w, int id, const std::string& root, const std::string& index_dir,
                     std::string& why);
// A watch added for a directory: the stamp the walk recorded of it, and its stamp taken once
// the watch was in place (ino 0 when it could not be had). When they are the same, and the
// recorded one older than the walk, nothing changed in it before its watch.
struct NewWatch {
  DirStamp recorded, now;
};

// For WatchWay::directories: makes the drive's watched directories exactly those that next
// gives, one host path a call until it returns false (the root first), each with the
// stamp the walk recorded there (ino 0 when unknown): a watch of another directory at that
// path is replaced. False with why when
// one could not be watched (a limit reached); the others are watched all the same. added
// gets those that were not watched before: what changed in them before their watch came
// is not told.
bool watch_dirs(Watcher& w, int id, const std::function<bool(std::string&, DirStamp&)>& next,
                std::vector<NewWatch>& added, std::string& why);
// The same for directories that a commit read anew, when only those may have changed:
// the watches of the others stay.
bool watch_more_dirs(Watcher& w, int id, const std::function<bool(std::string&, DirStamp&)>& next,
                     std::vector<NewWatch>& added, std::string& why);
// For WatchWay::directories, when watch_dirs could not watch every directory: follows the
// drive through a mark on its whole file system (WatchWay::file_system) instead, where the
// process may; the directories' watches end. False when it may not: the way stays.
bool watch_file_system(Watcher& w, int id);
// Stops following the drive.
void unwatch_drive(Watcher& w, int id);
// Watches for the return of a root that is gone: its nearest parent folder that is there,
// and the mount table. News of it comes as DriveNews::root.
void watch_return(Watcher& w, int id, const std::string& root);

// Has the wait wake for drive id when questions wait at its door: handle is the door's
// (door_handle of catchup.h), -1 for none.
void watch_door(Watcher& w, int id, intptr_t handle);

// Waits for news, at most timeout_ms (no limit when negative). What came meanwhile for
// several drives comes in one News. With 0, it takes what the system has queued so far
// and returns at once.
void watch_wait(Watcher& w, int timeout_ms, News& news);

// The mounts at root and below it, as text that changes whenever one of them does.
std::string mounts_below(const std::string& root);

}  // namespace dos
