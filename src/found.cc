#include "found.h"

#include "dos/console.h"
#include "dos/drive.h"
#include "dos/text.h"
#include "index/record.h"
#include "status.h"

namespace vosket {

srch::Next change_to(ChangeMode& mode, const srch::Match& m) {
  mode.found = true;
  std::string dir, name;
  dos::display_form(m.dir, dir);
  dos::display_form(m.name, name);
  if (!mode.quiet) dos::out("* Found: " + dir + "\\" + name + "\n");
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
  const std::string text = mode.cd_file ? dos::cd_file_text(host) : std::string();
  if (mode.cd_file && !mode.cd_file->replace(text.data(), text.size(), why)) {
    mode.fatal =
        "Cannot write the cd file " + mode.cd_path + ": " + why + "; the shell stays where it is.";
    return srch::Next::stop;
  }
  if (!dir.empty() && dir.back() == ':') dir += '\\';
  if (!mode.quiet) dos::out("* Changed to " + dir + "\n");
  mode.entered = true;
  mode.dir.assign(m.dir);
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
      dos::prompt("Press any key to continue...");
      const dos::Key k = dos::wait_key().key;
      dos::out("\n");
      if (k == dos::Key::quit) return srch::Next::stop;  // q or Esc: the person has seen enough
    }
  }
  return srch::Next::go_on;
}

// The last name of a DOS path in index form, decoded ("C:" for the root).
static std::string last_name(std::string_view dir) {
  std::string name;
  dos::unescape(idx::last_name(dir), name);
  return name;
}

// A match as a list line shows it.
static std::string shown_match(const srch::Match& m) {
  std::string shown;
  dos::display_form(m.dir, shown);
  shown += '\\';
  dos::display_form(m.name, shown);
  return shown;
}

// The message for an index that names what is no path of the drive.
static std::string damaged(const std::string& why) {
  return "The index is damaged (" + why + "); rebuild the index with option m.";
}

srch::Next path_line(PathsMode& mode, const srch::Match& m, const bool* own) {
  const bool new_dir = m.number != mode.dir_number;
  if (new_dir) {
    std::string why;
    if (!dos::host_path(std::string(m.dir), mode.dir_host, why)) {
      mode.fatal = damaged(why);
      return srch::Next::stop;
    }
    mode.dir_number = m.number;
  }
  mode.name.clear();
  dos::unescape(m.name, mode.name);
  // A directory's own name opens its block and stands for the directory itself; a file of
  // the same name after it is a file.
  const bool itself = own ? *own : new_dir && mode.name == last_name(m.dir);
  if (itself) {
    mode.path = mode.dir_host;
  } else if (mode.name == "." || mode.name == ".." || !dos::name_fits_host(mode.name)) {
    // As for a directory of the index: a name no file of the host can have would make a
    // path of something else (a parent folder; on Windows a stream, a wildcard, a line end
    // that text mode writes CR LF).
    mode.fatal = damaged("the path " + shown_match(m) + " is not a path of the drive");
    return srch::Next::stop;
  } else {
    mode.path = dos::join_path(mode.dir_host, mode.name);
  }
  // On a terminal the path is for a person, who sees its controls as list mode shows
  // them (a name must not set the title or forge a line); raw bytes go to programs only.
  if (mode.terminal) {
    mode.path = dos::screen_text(mode.path);
  } else if (!mode.nul && mode.path.find('\n') != std::string::npos) {
    std::string shown;
    dos::display_form(m.dir, shown);
    dos::err_line(message_line((itself ? shown : shown_match(m)) +
                               " is left out: its path holds a line feed, which only "
                               "--paths0 can write."));
    return srch::Next::go_on;
  }
  mode.path += mode.nul ? '\0' : '\n';
  dos::out(mode.path);
  mode.written = true;
  return srch::Next::go_on;
}

}  // namespace vosket
