// Drives: host directories that play the roots of DOS drives.
#pragma once

#include <string>
#include <vector>

namespace dos {

struct Drive {
  char letter = 'C';
  std::string root;  // resolved absolute host path, no trailing slash except for "/"
  unsigned long dev = 0, ino = 0;
};

// Reads the drive table from VOSKET_DRIVES (or the home directory when it is unset or
// empty) and makes it the process's table. On a malformed table fills err and returns false.
bool load_drives(const char* table_text, std::string& err);
bool load_drives_from_environment(std::string& err);

const std::vector<Drive>& drives();

// The current drive, 0 for A: the drive whose root holds the current directory (the
// deepest when roots nest), else the table's first entry.
int getdisk();

// The drive of a letter, or nullptr.
const Drive* drive_of(char letter);

// True when (dev, ino) is the root of a drive in the table: a walk stops there, since
// drives never nest into each other's index.
bool is_drive_root(unsigned long dev, unsigned long ino);

// Host path of a DOS path as the index stores it ("C:", "C:\A\B", names escaped). Refuses
// a path that would leave its drive (empty, "." or ".." names, a '/' or NUL in a name).
bool host_path(const std::string& dospath, std::string& out, std::string& err);

// Makes the directory of a DOS path (index form) the current directory and, when
// VOSKET_CD_FILE names a file, writes its host path there for the shell to follow.
// False with err naming the directory and the reason.
bool change_dir(const std::string& dospath, std::string& err);

}  // namespace dos
