#include "run.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <new>

#include "dos/console.h"
#include "dos/drive.h"
#include "dos/locale.h"
#include "dos/process.h"
#include "dos/safefile.h"
#include "dos/signals.h"
#include "dos/text.h"
#include "finder.h"
#include "found.h"
#include "index/upkeep.h"
#include "pick.h"
#include "rank.h"
#include "search/search.h"
#include "status.h"
#include "usage.h"
#include "watch.h"

namespace vosket {

namespace {

// The option letters of the option word: only its first three characters count, as they
// always have.
void read_option_word(const std::string& w, Options& o) {
  for (size_t i = 0; i < w.size() && i < 3; ++i) {
    char c = dos::upcase(w[i]);
    if (c == 'M') o.remake = true;
    if (c == 'L') o.listonly = true;
    if (c == 'D') o.dironly = true;
  }
}

// A word of option letters alone (m, l, d; at most three), which after --pick opens the
// finder with those options rather than being a text to look for.
bool only_option_letters(const std::string& w) {
  if (w.empty() || w.size() > 3) return false;
  for (char c : w) {
    char u = dos::upcase(c);
    if (u != 'M' && u != 'L' && u != 'D') return false;
  }
  return true;
}

}  // namespace

Options parse_options(const std::vector<std::string>& args) {
  Options o;
  if (!args.empty() && args.front() == "--complete") {
    o.task = Task::complete;
    if (args.size() >= 2) o.scan4 = args[1];
    return o;
  }
  const bool tool = !args.empty() && (args.front() == "--pick" || args.front() == "--paths" ||
                                      args.front() == "--paths0");
  std::vector<std::string> words;
  for (size_t i = tool ? 1 : 0; i < args.size(); ++i)
    if (!args[i].empty()) words.push_back(args[i]);
  if (args.size() >= 1 && args.front() == "--pick" && words.size() <= 1 &&
      (words.empty() || only_option_letters(words.front()))) {
    o.task = Task::finder;  // no text: it is typed in the finder
    if (!words.empty()) read_option_word(words.front(), o);
    o.listonly = false;
    return o;
  }
  if (words.empty() && tool) {  // --paths alone: every path, for a finder of another program
    o.task = Task::paths;
    o.nul = args.front() == "--paths0";
    return o;
  }
  if (words.empty()) {
    o.task = Task::usage;
    return o;
  }
  if (tool) {
    o.task = args.front() == "--pick" ? Task::pick : Task::paths;
    o.nul = args.front() == "--paths0";
  } else if (words.size() == 1) {
    // The only words that are never a search text: a Unix user types them without thinking.
    const std::string& w = words.front();
    if (w == "--help" || w == "-h") o.task = Task::help;
    if (w == "--version" || w == "-V") o.task = Task::version;
    if (w == "--rebuild") o.task = Task::rebuild;
    if (w == "--watch") o.task = Task::watch;
    if (o.task != Task::search) return o;
  }
  o.scan4 = dos::upper(words.back());
  if (words.size() >= 2) read_option_word(words.front(), o);
  if (tool) o.listonly = false;  // --paths lists anyway, and a choice enters its directory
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

// Ends the run: its message, if any, and the rest of standard output. Output that could not
// be written fails the run, but for a reader that has gone, which is nobody to tell.
ExitStatus finish(ExitStatus status, const std::string& err) {
  if (!err.empty()) dos::err_line(message_line(err));
  dos::flush_out();
  std::string why = dos::out_error();
  if (why.empty()) return status;
  dos::err_line(message_line("Cannot write to standard output: " + why + "."));
  return ExitStatus::failed;
}

// What a rebuild of the drive says on the way. With show, the screen of a search: a note
// when the index is kept away from the root, and the recording line, alone on the screen
// while the walk goes on; --rebuild says only when it waits and what went wrong.
idx::Tell telling(const idx::DriveIndex& where, bool show) {
  return [&where, show](idx::Step step, const std::string& text) {
    switch (step) {
      case idx::Step::waiting:
        dos::err_line(message_line(std::string("Waiting for another run that is recording drive ") +
                                   where.letter + ": (Ctrl-C stops the wait)."));
        break;
      case idx::Step::walk_starting:
        if (!show) break;
        if (!where.in_root())
          dos::err_line(message_line("The root of drive " + std::string(1, where.letter) + ": (" +
                                     where.root + ") cannot be written; the index is kept in " +
                                     where.dir + "."));
        dos::out("* Recording File Structure...");
        dos::flush_out();
        break;
      case idx::Step::walk_ended:
        if (show) dos::out("\n");
        break;
      case idx::Step::warning:
      case idx::Step::explain:
        dos::err_line(message_line(text));
        break;
      case idx::Step::unanswered:  // for a person only: a script goes on as before
        if (dos::stderr_is_terminal())
          dos::err_line(message_line("The watcher that keeps drive " +
                                     std::string(1, where.letter) +
                                     ": did not answer within a second; the index is read as "
                                     "it is, and the latest changes may be missing."));
        break;
    }
  };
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
  where = idx::locate_index(letter, d->root, dos::drive_roots());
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

// An index a day old and more: after a miss, a person is told how old it is and how to
// record it anew.
void hint_old_index(const idx::IndexFiles& files, const idx::DriveIndex& where,
                    const Options& opt) {
  int64_t recorded = 0;
  if (!dos::stderr_is_terminal() || !files.dirs.file.modified(recorded)) return;
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const int64_t days = (now - recorded) / 86400;
  // An index a watcher keeps is as new as the drive, however long ago it was written.
  if (days < 1 || dos::watch_marked(where.dir)) return;
  // The words to type again, where they need no quotes in any shell.
  std::string words = opt.task == Task::pick ? "--pick m" : "m";
  if (opt.listonly) words += 'l';
  if (opt.dironly) words += 'd';
  bool plain = !opt.scan4.empty();
  for (char c : opt.scan4)
    plain = plain &&
            ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-');
  words += ' ';
  words += plain ? opt.scan4 : std::string("TEXT");
  dos::err_line(message_line("The index was recorded " + std::to_string(days) +
                             (days == 1 ? " day" : " days") +
                             " ago: what is newer is not in it. Option m records it anew: "
                             "vosket " +
                             words));
}

// After a miss, a person whose table has other drives is told that only the current one
// was searched, as on DOS, and which were not.
void hint_other_drives(char current) {
  if (!dos::stderr_is_terminal()) return;
  std::vector<std::string> others;
  for (const dos::Drive& d : dos::drive_table())
    if (d.letter != current) others.push_back(std::string(1, d.letter) + ":");
  if (others.empty()) return;
  std::string named;
  for (size_t i = 0; i < others.size(); ++i)
    named += (i == 0 ? "" : i + 1 == others.size() ? " or " : ", ") + others[i];
  dos::err_line(message_line("Only drive " + std::string(1, current) + ": was searched, not " +
                             named + " (a search reads the drive of the current directory)."));
}

ExitStatus not_found(const idx::IndexFiles& files, const idx::DriveIndex& where,
                     const Options& opt) {
  dos::out("* Path/File Not Found.\n");
  dos::flush_out();
  hint_old_index(files, where, opt);
  hint_other_drives(where.letter);
  return finish(ExitStatus::not_found, "");
}

// Whether VOSKET_RANK asks for the finder's order in change mode and --paths.
bool ranked() {
  return dos::env("VOSKET_RANK") == "1";
}

// Counts the jump in the user's history. A history that cannot be written costs only the
// order of later finders: the jump itself went well, and nothing is said.
void remember(const ChangeMode& change, const idx::DriveIndex& where) {
  const std::string path = history_path();
  History h = load_history(path);
  note_jump(h, where.root, change.dir, now_seconds());
  std::string ignored;
  save_history(h, path, ignored);
}

// Change mode, list mode and the choice among directories.
ExitStatus search(const Options& opt) {
  const bool finder = opt.task == Task::finder;
  const bool picking = opt.task == Task::pick || finder;
  // Quiet: a jump says nothing when it lands, and only its messages when it does not.
  const bool quiet = !opt.listonly && dos::env_set("VOSKET_QUIET");
  if (picking && !dos::can_pause())
    return finish(ExitStatus::failed,
                  "--pick needs a terminal to choose on; --paths writes the matches for a "
                  "program.");
  if (!quiet && !finder) title();
  std::string err;
  idx::DriveIndex where;
  if (!current_drive(where, err)) return finish(ExitStatus::failed, err);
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
      return finish(ExitStatus::failed, "Cannot write the cd file " + cd_path + ": " + why + ".");
  }
  idx::IndexFiles files;
  switch (idx::open_index(where, opt.remake, dos::usable_threads(), files, telling(where, !quiet),
                          err)) {
    case idx::Outcome::recorded:
      if (!quiet) dos::out("\n");  // the second line break after the recording line
      break;
    case idx::Outcome::opened:
      break;
    case idx::Outcome::missing:
    case idx::Outcome::failed:
      return finish(ExitStatus::failed, err);
  }
  const bool unicode = dos::utf8_locale();
  const srch::Case fold = unicode ? srch::Case::unicode : srch::Case::az;
  if (!quiet && !finder)
    dos::out("* Scanning for " + dos::screen_text(dos::upper_text(opt.scan4, unicode)) + "...\n");
  if (opt.listonly) {
    ListMode list;
    srch::ScanEnd end = srch::scan(
        files.dirs, files.names, opt.scan4, fold, opt.dironly,
        [&](const srch::Match& m) { return list_line(list, m); }, err);
    if (end == srch::ScanEnd::damaged) return finish(ExitStatus::failed, err);
    return list.listed ? finish(ExitStatus::ok, "") : not_found(files, where, opt);
  }
  ChangeMode change;
  change.quiet = quiet;
  if (!cd_path.empty()) {
    change.cd_file = &cd_file;
    change.cd_path = cd_path;
    change.cd_made = cd_made;
  }
  // A shell function gives up on a run that is stopped: a choice it waits for is not.
  const bool stoppable = cd_path.empty();
  if (finder) {
    const History history = load_history(history_path());
    // Up to eight threads: a pass is then quick enough for every key (bench/finder.py).
    const FinderSetup setup{fold,     opt.dironly, stoppable,
                            &history, where.root,  std::min(8, std::max(1, dos::usable_threads()))};
    Picked p = find_live(files, setup, change, err);
    if (p == Picked::damaged) return finish(ExitStatus::failed, err);
    if (p == Picked::left) return finish(ExitStatus::not_found, "");
  } else if (picking) {
    Picked p = pick_directory(files, opt.scan4, fold, opt.dironly, stoppable, change, err);
    if (p == Picked::damaged) return finish(ExitStatus::failed, err);
    if (p == Picked::left) return finish(ExitStatus::not_found, "");
  } else if (ranked()) {
    Ranker ranker(load_history(history_path()), where.root, opt.scan4, now_seconds());
    srch::ScanEnd end = ranked_scan(
        files.dirs, files.names, opt.scan4, fold, opt.dironly, ranker, 64,
        [&](const srch::Match& m, bool) { return change_to(change, m); }, err);
    if (end == srch::ScanEnd::damaged) return finish(ExitStatus::failed, err);
  } else {
    srch::ScanEnd end = srch::scan(
        files.dirs, files.names, opt.scan4, fold, opt.dironly,
        [&](const srch::Match& m) { return change_to(change, m); }, err);
    if (end == srch::ScanEnd::damaged) return finish(ExitStatus::failed, err);
  }
  if (!change.fatal.empty()) return finish(ExitStatus::failed, change.fatal);
  if (change.entered) {
    remember(change, where);
    hint_shell_function();
    return finish(ExitStatus::ok, "");
  }
  if (change.found)  // every match was reported as it came: none could be entered
    return finish(ExitStatus::failed, picking
                                          ? "The chosen directory could not be entered."
                                          : "No directory that holds the text could be entered.");
  return not_found(files, where, opt);
}

// The host paths of the matches for another program: nothing else on standard output, no
// pause, and the index recorded only when asked with m.
ExitStatus paths(const Options& opt) {
  std::string err;
  idx::DriveIndex where;
  if (!current_drive(where, err)) return finish(ExitStatus::failed, err);
  const idx::Tell tell = telling(where, false);
  if (opt.remake &&
      idx::rebuild_index(where, dos::usable_threads(), tell, err) != idx::Outcome::recorded)
    return finish(ExitStatus::failed, err);
  idx::IndexFiles files;
  switch (idx::open_existing_index(where, files, err, &tell)) {
    case idx::Outcome::opened:
    case idx::Outcome::recorded:
      break;
    case idx::Outcome::missing:
      return finish(ExitStatus::failed, std::string("Drive ") + where.letter + ": (" + where.root +
                                            ") has no index yet; option m records it: vosket " +
                                            (opt.nul ? "--paths0" : "--paths") + " m TEXT");
    case idx::Outcome::failed:
      return finish(ExitStatus::failed, err);
  }
  PathsMode mode;
  mode.nul = opt.nul;
  mode.terminal = dos::stdout_is_terminal();
  const srch::Case fold = dos::utf8_locale() ? srch::Case::unicode : srch::Case::az;
  srch::ScanEnd end;
  if (ranked()) {
    // Held a batch at a time, so that memory stays bounded: a long list reads the index
    // once more for each further batch.
    Ranker ranker(load_history(history_path()), where.root, opt.scan4, now_seconds());
    end = ranked_scan(
        files.dirs, files.names, opt.scan4, fold, opt.dironly, ranker, 16384,
        [&](const srch::Match& m, bool own) { return path_line(mode, m, &own); }, err);
  } else {
    end = srch::scan(
        files.dirs, files.names, opt.scan4, fold, opt.dironly,
        [&](const srch::Match& m) { return path_line(mode, m); }, err);
  }
  if (end == srch::ScanEnd::damaged) return finish(ExitStatus::failed, err);
  if (!mode.fatal.empty()) return finish(ExitStatus::failed, mode.fatal);
  // Matches that were all left out gave the reader nothing: as if none were found.
  return finish(mode.written ? ExitStatus::ok : ExitStatus::not_found, "");
}

// Records the index of every drive in the table, one line each.
ExitStatus rebuild_all() {
  std::string err;
  if (!dos::load_drives_from_environment(err)) return finish(ExitStatus::failed, err);
  ExitStatus status = ExitStatus::ok;
  for (const dos::Drive& d : dos::drive_table()) {
    std::string name = std::string(1, d.letter) + ": (" + d.root + ")";
    if (!d.present) {
      dos::err_line(message_line("Drive " + name + " not recorded: " + d.absent + "."));
      status = ExitStatus::failed;
      continue;
    }
    idx::DriveIndex where = idx::locate_index(d.letter, d.root, dos::drive_roots());
    if (idx::rebuild_index(where, dos::usable_threads(), telling(where, false), err) ==
        idx::Outcome::recorded) {
      dos::out(dos::screen_text("* Drive " + name + " recorded in " + where.dir + ".") + "\n");
    } else {
      dos::err_line(message_line("Drive " + name + " not recorded: " + err));
      status = ExitStatus::failed;
    }
  }
  return finish(status, "");
}

// Up to this many names, for a shell's completion.
constexpr size_t complete_max = 50;

// Prints the distinct names of the current drive that hold the text, one a line, from the
// index as it is: never recorded anew, never a pause.
ExitStatus complete(const Options& opt) {
  std::string err;
  idx::DriveIndex where;
  if (!current_drive(where, err)) return finish(ExitStatus::failed, err);
  idx::IndexFiles files;
  switch (idx::open_existing_index(where, files, err)) {
    case idx::Outcome::opened:
    case idx::Outcome::recorded:
      break;
    case idx::Outcome::missing:
      return finish(ExitStatus::not_found, "");
    case idx::Outcome::failed:
      return finish(ExitStatus::failed, err);
  }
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
  if (end == srch::ScanEnd::damaged) return finish(ExitStatus::failed, err);
  return finish(seen.empty() ? ExitStatus::not_found : ExitStatus::ok, "");
}

ExitStatus dispatch(const Options& opt) {
  switch (opt.task) {
    case Task::version:
      dos::out("vosket " VOSKET_VERSION "\n");
      return finish(ExitStatus::ok, "");
    case Task::rebuild:
      return rebuild_all();
    case Task::watch:
      return watch_drives();
    case Task::complete:
      return complete(opt);
    case Task::usage:
    case Task::help:
      title();
      help();
      if (opt.task == Task::usage) return finish(ExitStatus::usage, "");
      own_words(dos::manuals());
      return finish(ExitStatus::ok, "");
    case Task::search:
    case Task::pick:
    case Task::finder:
      return search(opt);
    case Task::paths:
      return paths(opt);
  }
  return ExitStatus::failed;
}

}  // namespace

ExitStatus run(int argc, char** argv) {
  dos::console_init();
  dos::signals_init();
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return dispatch(parse_options(args));
  } catch (const std::bad_alloc&) {
    return finish(ExitStatus::failed, "Out of memory; the run stopped.");
  }
}

}  // namespace vosket
