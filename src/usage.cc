#include "usage.h"

#include "dos/console.h"

namespace vosket {

void help() {
  dos::out(
      "Usage: VOSKET [mld] filespec\n"
      "\n"
      "Options:  m - update vosket data files for the current drive before search\n"
      "          l - list possible matches instead of changing directory to 1st\n"
      "          d - scan on directory names only, disregard names of files\n"
      "\n"
      "Notes: Vosket searches your disk drive for a file that has what you type\n"
      "       for filespec as part of its name.  When it finds a file that matches,\n"
      "       Vosket changes your current directory to the directory that contains\n"
      "       that file.  When you run Vosket for the first time, it records the\n"
      "       locations of all the files and directories on your disk drive in two\n"
      "       hidden files in the root directory.  When you run Vosket with the\n"
      "       \"m\" parameter, it updates these files.  With the \"l\" parameter, it\n"
      "       lists the locations of all the files that match filespec without\n"
      "       changing directories.  When the \"d\" parameter is used, Vosket only\n"
      "       scans the names of directories for matches, not files.\n"
      "\n");
  if (dos::can_pause()) {  // for a person; a pipe or a file gets the two pages as they are
    dos::prompt("Press any key to continue...");
    dos::wait_key();
    dos::out("\n\n");
  }
  dos::out("Examples:\n");
  dos::out(
      "  vosket ml .bat - Would scan your disk for all files who's names\n"
      "                   contain \".bat\" and list their locations on-screen after\n"
      "                   remaking the data files.\n"
      "  vosket qmodem  - Finds a file or directory with \"qmodem\" in it's name,\n"
      "                   and changes to that directory.\n"
      "\n"
      "  See the documentation, VOSKET.DOC, for more information and examples.\n"
      "\n");
}

// What the DOS program had no need of, kept short: with the second page it fills one
// screen of 24 lines.
void own_words(const std::string& manuals) {
  dos::out(
      "vosket's own words, alone or first on the line:\n"
      "  --help, --version   this screen; the name and version\n"
      "  --rebuild, --watch  record every drive's index; keep it current until ended\n"
      "  --pick [md] [TEXT]  choose among the matches (no TEXT: the live finder)\n"
      "  --paths [md] TEXT   the matches' host paths, a line each (--paths0: NUL)\n"
      "  --complete TEXT     the names that hold TEXT, for a shell's completion\n"
      "Variables: VOSKET_DRIVES  the drives, as C=/home/ann;D=/srv/data\n"
      "  VOSKET_QUIET=1      a jump that lands writes nothing on standard output\n"
      "  VOSKET_RANK=1       change mode and --paths take the finder's order\n"
      "  VOSKET_FULL_WALK=1  a rebuild reads every directory anew\n"
      "  VOSKET_EXPLAIN=1    a rebuild says why it read each directory\n"
      "  VOSKET_CD_FILE      set by the shell function: the file a jump writes to\n");
  dos::out(manuals + "\n");
}

}  // namespace vosket
