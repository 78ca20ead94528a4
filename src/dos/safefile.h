// Keeping a pair of files whole: new contents go to temporary files beside them, which
// replace the old files by rename only once they are complete and on disk.
#pragma once

#include <string>

namespace dos {

struct TempFile {
  std::string final_path;  // the file it will replace
  std::string path;        // the temporary file, empty when there is none
  int fd = -1;
};

// The temporary names start with the final name and this, so that a walk can leave out
// temporary files, also those a killed run left behind.
inline constexpr const char* temp_infix = ".new-";

// Creates the temporary file beside final_path, with the permission bits of final_path
// when that exists. False with err set ("file: reason") on failure.
bool temp_create(TempFile& t, const std::string& final_path, std::string& err);
// Syncs and closes the temporary file and renames it over the final one.
bool temp_commit(TempFile& t, std::string& err);
// Closes and removes the temporary file, if any.
void temp_discard(TempFile& t);
// Removes temporary files of final_path that a killed run left behind; call it only while
// holding the exclusive lock, when no other run can be writing one.
void temp_remove_stale(const std::string& final_path);
// Syncs a directory, so that renames in it are on disk.
void sync_dir(const std::string& dir);

// While armed, Ctrl-C, SIGTERM, SIGHUP and a broken pipe remove the armed temporary
// files and the files listed as placeholders, print msg on standard error and end the
// process with status 3. A file-size limit makes writes fail instead of killing us.
void arm_cleanup(const TempFile* a, const TempFile* b, const std::string* placeholders[2],
                 const char* msg);
void disarm_cleanup();
// Holds those signals back (true) or lets them through (false), so that none can end a
// rebuild between the creation of its files and the arming of their clean-up.
void hold_signals(bool hold);

// A lock on a directory: exclusive for a rebuild, shared while a search opens the index.
struct DirLock {
  int fd = -1;
};
bool lock_dir(const std::string& dir, bool exclusive, DirLock& lock, std::string& err);
void unlock_dir(DirLock& lock);

}  // namespace dos
