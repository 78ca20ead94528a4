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

}  // namespace vosket
