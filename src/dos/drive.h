// Drives: host directories that play the roots of DOS drives, the current drive, the host
// form of a DOS path, and the change of directory.
//
// Shared by every platform (drive.cc): the drive table and its checks, the current drive
// and host paths. Every platform provides (drive-<platform>.cc) the functions under
// "Platform" below.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "dos/file.h"

namespace dos {

struct Drive {
  char letter = 'C';
  std::string root;      // resolved absolute host path, no trailing separator but for a bare root
  bool present = false;  // the root exists and is a directory
  std::string absent;    // why not, when not present
  FileId id;             // of the root, when present
};

// Reads a drive table ("L=PATH;L=PATH", white space around entries ignored; the
// platform's default table when empty or null) and makes it the process's table. A malformed
// table fills err (naming the entry) and returns false. A root that is missing or not a
// directory is kept, not present: it is an error only for a run on that drive.
bool load_drives(const char* table_text, std::string& err);
// The same for VOSKET_DRIVES.
bool load_drives_from_environment(std::string& err);
const std::vector<Drive>& drive_table();

// The current drive, 0 for A: the drive whose root holds the current directory (the
// deepest when roots nest), else the table's first entry.
int getdisk();

// The drive of a letter, or nullptr.
const Drive* drive_of(char letter);

// The roots of the table's drives that are there now (the table's order): a walk enters
// none of them, since drives never nest into each other's index.
std::vector<FileId> drive_roots();

// Host path of a DOS path as the index stores it ("C:", "C:\A\B", names escaped). Refuses
// a path that would leave its drive (empty, "." or ".." names, a separator or NUL in a name).
bool host_path(const std::string& dospath, std::string& out, std::string& err);
// The drive of a DOS path and its names, decoded, with the same refusals.
bool dos_names(const std::string& dospath, const Drive*& drive, std::vector<std::string>& names,
               std::string& err);

// What entering a found directory came to.
enum class Entered { yes, gone, link, forbidden, failed };

// What a failed step on the way into a directory means for the change of directory.
Entered entered_of(Fault f);

// Makes the directory of a DOS path (index form) the current directory: entered name by
// name from its drive's root, never through a symbolic link, so that neither the length of
// the path nor a link made since the index was recorded can lead elsewhere. host gets the
// host path; err the reason when it was not entered.
Entered chdir_dos(const std::string& dospath, std::string& host, std::string& err);

// Platform.
// An absolute path in the host's form (on POSIX: starting with '/').
bool is_absolute(const std::string& path);
// Resolves a path to its absolute form without links, and tells whether it is a directory.
// False with err when it cannot be resolved.
bool resolve_dir(const std::string& path, std::string& resolved, bool& is_dir, FileId& id,
                 std::string& err);
// The user's home directory, or empty when none is known.
std::string home_directory();
// The current directory (resolved), or empty.
std::string current_directory();
// True when two paths spell the same names as the host compares them: byte for byte on
// POSIX, ignoring case on Windows.
bool same_names(std::string_view a, std::string_view b);
// True when the host can hold name as one name: no separator, no NUL.
bool name_fits_host(const std::string& name);
// The host path of a name inside a directory.
std::string join_path(const std::string& dir, const std::string& name);
// The user's cache directory for this program (XDG_CACHE_HOME/vosket or the platform's
// place), or empty when none is known.
std::string cache_directory();
// The drive table text used when VOSKET_DRIVES is empty or unset: on POSIX the home
// directory as drive C, on Windows the drive letters themselves. False with err when there
// is none.
bool default_drive_table(std::string& text, std::string& err);
// What a user who ran the program itself is told after a change of directory: the shell
// stays where it was, and what to run instead so that it follows.
std::string follow_hint();
// Where the manuals of the install that runs are, as the help screen's last line says it.
std::string manuals();
// With a cd file: why the shell that asked for the change cannot take it (on Windows, a
// cmd.exe started for vosket.cmd alone, which ends with it), or empty when it can.
std::string shell_cannot_follow();
// What the cd file holds for the directory host: its path (UTF-8, nothing after it); on
// Windows, run by cmd.exe, for a path beyond ASCII whose short form is ASCII, that form on
// a second line, which cmd.exe can enter whatever code page it reads the file in.
std::string cd_file_text(const std::string& host);
// With a cd file: false, with why, when the shell cannot make host its current directory
// (cmd.exe takes no path of more than 258 characters; the POSIX functions go in steps).
bool shell_can_enter(const std::string& host, std::string& why);

}  // namespace dos
