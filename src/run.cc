#include "run.h"

#include <new>

#include "dos/console.h"
#include "dos/drive.h"
#include "dos/locale.h"
#include "dos/process.h"
#include "dos/text.h"
#include "found.h"
#include "index/upkeep.h"
#include "search/search.h"
#include "status.h"
#include "usage.h"

#ifndef VOSKET_VERSION
#define VOSKET_VERSION "1.0.0"
#endif

namespace vosket {

Options parse_options(const std::vector<std::string>& args) {
  Options o;
  if (!args.empty() && args.front() == "--complete") {
    o.task = Task::complete;
    if (args.size() >= 2) o.scan4 = args[1];
    return o;
  }
  std::vector<std::string> words;
  for (const std::string& a : args)
    if (!a.empty()) words.push_back(a);
  if (words.empty()) {
    o.task = Task::usage;
    return o;
  }
  if (words.size() == 1) {
    // The only words that are never a search text: a Unix user types them without thinking.
    const std::string& w = words.front();
    if (w == "--help" || w == "-h") o.task = Task::help;
    if (w == "--version" || w == "-V") o.task = Task::version;
    if (w == "--rebuild") o.task = Task::rebuild;
    if (o.task != Task::search) return o;
  }
  o.scan4 = dos::upper(words.back());
  if (words.size() >= 2) {
    // Only the first three characters of the option word count, as they always have.
    const std::string& w = words.front();
    for (size_t i = 0; i < w.size() && i < 3; ++i) {
      char c = dos::upcase(w[i]);
      if (c == 'M') o.remake = true;
      if (c == 'L') o.listonly = true;
      if (c == 'D') o.dironly = true;
    }
  }
  return o;
}

namespace {

void title() {
  dos::out(
      "\n"
      "Vosket v1.00 - The Shareware File/Directory Finder/Changer\n"
      "Free software under the MIT License; see VOSKET.DOC.\n"
      "\n");
}

int finish(int status, const std::string& err) {
  if (!err.empty()) dos::err_line(message_line(err));
  dos::flush_out();
  return status;
}

// The drive of the current directory, present, and where its index is.
bool current_drive(idx::DriveIndex& where, std::string& err) {
  if (!dos::load_drives_from_environment(err)) return false;
  char letter = static_cast<char>('A' + dos::getdisk());
  const dos::Drive* d = dos::drive_of(letter);
  if (!d->present) {
    err = std::string("Drive ") + letter + ": (" + d->root + ") cannot be used: " + d->absent +
          ". Set VOSKET_DRIVES to the drives you have.";
    return false;
  }
  where = idx::locate_index(letter, d->root);
  return true;
}

// Tells a user whose shell cannot follow the change so.
void hint_shell_function() {
  if (dos::env_set("VOSKET_CD_FILE")) {
    std::string lost = dos::shell_cannot_follow();
    if (!lost.empty()) dos::err_line(message_line(lost));
  } else if (dos::stderr_is_terminal()) {
    dos::err_line(message_line(dos::follow_hint()));
  }
}

int search(const Options& opt) {
  std::string err;
  idx::DriveIndex where;
  if (!current_drive(where, err)) return finish(exit_failed, err);
  // Opened before anything moves the run: a relative name means what it meant at the
  // start, and a file the shell function removes meanwhile is never made again.
  dos::File cd_file;
  std::string cd_path = dos::env("VOSKET_CD_FILE");
  // Where a cd file not there yet is to be made: its name as it meant at the start.
  const std::string cd_made = cd_path.empty() || dos::is_absolute(cd_path)
                                  ? cd_path
                                  : dos::join_path(dos::current_directory(), cd_path);
  if (!cd_path.empty()) dos::claim_cd_folder(cd_path);
  if (!opt.listonly && !cd_path.empty()) {
    std::string why;
    dos::Fault f = cd_file.open_write(cd_path, false, why);
    if (f != dos::Fault::none && f != dos::Fault::gone)
      return finish(exit_failed, "Cannot write the cd file " + cd_path + ": " + why + ".");
  }
  idx::IndexFiles files;
  if (!idx::open_index(where, opt.remake, dos::usable_threads(), files, err))
    return finish(exit_failed, err);
  const bool unicode = dos::utf8_locale();
  const srch::Case fold = unicode ? srch::Case::unicode : srch::Case::az;
  dos::out("* Scanning for " + dos::screen_text(dos::upper_text(opt.scan4, unicode)) + "...\n");
  if (opt.listonly) {
    ListMode list;
    srch::ScanEnd end = srch::scan(
        files.dirs, files.names, opt.scan4, fold, opt.dironly,
        [&](const srch::Match& m) { return list_line(list, m); }, err);
    if (end == srch::ScanEnd::damaged) return finish(exit_failed, err);
    if (!list.listed) dos::out("* Path/File Not Found.\n");
    return finish(list.listed ? exit_ok : exit_not_found, "");
  }
  ChangeMode change;
  if (!cd_path.empty()) {
    change.cd_file = &cd_file;
    change.cd_path = cd_path;
    change.cd_made = cd_made;
  }
  srch::ScanEnd end = srch::scan(
      files.dirs, files.names, opt.scan4, fold, opt.dironly,
      [&](const srch::Match& m) { return change_to(change, m); }, err);
  if (end == srch::ScanEnd::damaged) return finish(exit_failed, err);
  if (!change.fatal.empty()) return finish(exit_failed, change.fatal);
  if (change.entered) {
    hint_shell_function();
    return finish(exit_ok, "");
  }
  if (change.found)  // every match was reported as it came: none could be entered
    return finish(exit_failed, "No directory that holds the text could be entered.");
  dos::out("* Path/File Not Found.\n");
  return finish(exit_not_found, "");
}

// Records the index of every drive in the table, one line each.
int rebuild_all() {
  std::string err;
  if (!dos::load_drives_from_environment(err)) return finish(exit_failed, err);
  int status = exit_ok;
  for (const dos::Drive& d : dos::drive_table()) {
    std::string name = std::string(1, d.letter) + ": (" + d.root + ")";
    if (!d.present) {
      dos::err_line(message_line("Drive " + name + " not recorded: " + d.absent + "."));
      status = exit_failed;
      continue;
    }
    idx::DriveIndex where = idx::locate_index(d.letter, d.root);
    if (idx::rebuild_index(where, dos::usable_threads(), err)) {
      dos::out("* Drive " + name + " recorded in " + where.dir + ".\n");
    } else {
      dos::err_line(message_line("Drive " + name + " not recorded: " + err));
      status = exit_failed;
    }
  }
  return finish(status, "");
}

// Up to this many names, for a shell's completion.
constexpr size_t complete_max = 50;

// Prints the distinct names of the current drive that hold the text, one a line, from the
// index as it is: never recorded anew, never a pause.
int complete(const Options& opt) {
  std::string err;
  idx::DriveIndex where;
  if (!current_drive(where, err)) return finish(exit_failed, err);
  idx::IndexFiles files;
  if (!idx::open_existing_index(where, files, err))
    return finish(err.empty() ? exit_not_found : exit_failed, err);
  std::vector<std::string> seen;
  std::string raw;
  srch::ScanEnd end = srch::scan(
      files.dirs, files.names, opt.scan4, dos::utf8_locale() ? srch::Case::unicode : srch::Case::az,
      false,
      [&](const srch::Match& m) {
        raw.clear();
        dos::unescape(m.name, raw);
        if (m.number == 0 && raw == m.dir) return srch::Next::go_on;  // the root's own name
        if (dos::screen_text(raw) != raw) return srch::Next::go_on;   // no line may be forged
        for (const std::string& s : seen)
          if (s == raw) return srch::Next::go_on;
        seen.push_back(raw);
        dos::out(raw + "\n");
        return seen.size() < complete_max ? srch::Next::go_on : srch::Next::stop;
      },
      err);
  if (end == srch::ScanEnd::damaged) return finish(exit_failed, err);
  return finish(seen.empty() ? exit_not_found : exit_ok, "");
}

int dispatch(const Options& opt) {
  switch (opt.task) {
    case Task::version:
      dos::out("vosket " VOSKET_VERSION "\n");
      return finish(exit_ok, "");
    case Task::rebuild:
      return rebuild_all();
    case Task::complete:
      return complete(opt);
    case Task::usage:
    case Task::help:
      title();
      help();
      return finish(opt.task == Task::help ? exit_ok : exit_usage, "");
    case Task::search:
      title();
      return search(opt);
  }
  return exit_failed;
}

}  // namespace

int run(int argc, char** argv) {
  dos::console_init();
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return dispatch(parse_options(args));
  } catch (const std::bad_alloc&) {
    return finish(exit_failed, "Out of memory; the run stopped.");
  }
}

}  // namespace vosket
