#include "found.h"

#include "dos/console.h"
#include "dos/drive.h"
#include "dos/text.h"
#include "status.h"

namespace vosket {

srch::Next change_to(ChangeMode& mode, const srch::Match& m) {
  mode.found = true;
  std::string dir, name;
  dos::display_form(m.dir, dir);
  dos::display_form(m.name, name);
  dos::out("* Found: " + dir + "\\" + name + "\n");
  std::string host, why;
  switch (dos::chdir_dos(std::string(m.dir), host, why)) {
    case dos::Entered::yes:
      if (mode.cd_file && !dos::shell_can_enter(host, why)) {
        dos::err_line(message_line(dir + " cannot be entered (" + why + ")."));
        return srch::Next::go_on;
      }
      break;
    case dos::Entered::gone:
    case dos::Entered::link:
      dos::err_line(message_line(dir + " cannot be entered (" + why +
                                 "): the directory is gone and the index is out of date; "
                                 "rebuild it with option m."));
      return srch::Next::go_on;
    case dos::Entered::forbidden:
      dos::err_line(message_line(dir + " cannot be entered (" + why +
                                 "); a rebuild of the index does not change that."));
      return srch::Next::go_on;
    case dos::Entered::failed:
      dos::err_line(message_line(dir + " cannot be entered (" + why + ")."));
      return srch::Next::go_on;
  }
  // The shell function follows only a run that ended well, so the file is written before
  // the changed-to line claims anything. One that was not there at the start is made only
  // now, under the absolute name it had then: a run that enters nothing leaves none.
  if (mode.cd_file && !mode.cd_file->is_open() &&
      mode.cd_file->open_write(mode.cd_made, true, why) != dos::Fault::none) {
    mode.fatal =
        "Cannot write the cd file " + mode.cd_path + ": " + why + "; the shell stays where it is.";
    return srch::Next::stop;
  }
  if (mode.cd_file && !mode.cd_file->replace(host.data(), host.size(), why)) {
    mode.fatal =
        "Cannot write the cd file " + mode.cd_path + ": " + why + "; the shell stays where it is.";
    return srch::Next::stop;
  }
  if (!dir.empty() && dir.back() == ':') dir += '\\';
  dos::out("* Changed to " + dir + "\n");
  mode.entered = true;
  return srch::Next::stop;
}

srch::Next list_line(ListMode& mode, const srch::Match& m) {
  if (m.number != mode.shown_number) {  // the screen form of a path is made once
    mode.shown_dir.clear();
    dos::display_form(m.dir, mode.shown_dir);
    mode.shown_number = m.number;
  }
  mode.line.assign("   ");
  mode.line += mode.shown_dir;
  mode.line += '\\';
  dos::display_form(m.name, mode.line);
  mode.line += '\n';
  dos::out(mode.line);
  mode.listed = true;
  if (--mode.page_left == 0) {
    mode.page_left = page;
    if (dos::can_pause()) {
      dos::out("Press any key to continue...");
      dos::wait_key();
      dos::out("\n");
    }
  }
  return srch::Next::go_on;
}

}  // namespace vosket
