#include "watch.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "dos/catchup.h"
#include "dos/console.h"
#include "dos/drive.h"
#include "dos/process.h"
#include "dos/safefile.h"
#include "dos/watch.h"
#include "index/record.h"
#include "index/stamps.h"
#include "index/upkeep.h"
#include "status.h"

namespace vosket {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Changes come in bursts (an archive unpacked, a build): a commit waits for this much
// quiet, but never longer than burst after the first change, and never comes sooner than
// spacing after the one before the previous one began: a change after a quiet time is
// committed at once, even right after a commit, and a burst gets two commits a spacing.
constexpr milliseconds quiet{150};
constexpr milliseconds burst{1000};
constexpr milliseconds spacing{1000};
// A drive, or a part of one, that gives no events is recorded this often.
constexpr std::chrono::seconds interval{60};
constexpr const char* interval_text = "every 60 s";
// Past this many changed directories between two commits, every directory is looked at.
constexpr size_t max_known = 1 << 20;
// The questions of searches held at once at a drive's door: more wait for the next turn.
constexpr size_t max_questions = 256;

struct Followed {
  int id = 0;
  char letter = 'C';
  std::string root;
  idx::DriveIndex where;
  dos::FileId root_id;
  bool present = false;
  dos::WatchWay way = dos::WatchWay::none;
  bool pending = false;  // a change not recorded yet
  Clock::time_point first_news, last_news, last_commit, prior_commit;
  bool committed = false;    // last_commit is set
  bool recommitted = false;  // and prior_commit: the next commit keeps its distance
  bool by_interval = false;
  Clock::time_point next_interval;
  std::string mounts;
  idx::KnownChanges known;  // what changed since the last commit, where events tell
  unsigned partial_syncs = 0;
  LostNotes lost;
  bool said_failed = false, said_partial = false;
  bool arriving = false;  // recorded for the first time, or back: the way is yet to be said
  std::string note;       // what that line adds
  // The sign that this watcher keeps the index in marked current, for searches to see.
  std::shared_ptr<dos::IndexLock> mark = std::make_shared<dos::IndexLock>();
  std::string marked;
  // Where searches ask it to catch up (catchup.h), open at the index in opened.
  std::shared_ptr<dos::Door> door = std::make_shared<dos::Door>();
  std::string opened;
};

void say(const Followed& f, const std::string& text) {
  dos::err_line(message_line("Drive " + std::string(1, f.letter) + ": (" + f.root + ") " + text));
}

// What a commit says on the way: a wait for another run's lock, a warning.
idx::Tell telling(const Followed& f) {
  return [&f](idx::Step step, const std::string& text) {
    if (step == idx::Step::waiting) say(f, "waits for another run that is recording it.");
    if (step == idx::Step::warning) say(f, text);
    if (step == idx::Step::explain) dos::err_line(message_line(text));
  };
}

// The root as it is now: there, a directory, and the same one.
bool root_there(Followed& f, std::string& why) {
  std::string resolved;
  bool is_dir = false;
  dos::FileId id;
  if (!dos::resolve_dir(f.root, resolved, is_dir, id, why)) return false;
  if (!is_dir || resolved != f.root) {
    why = "it is no longer a directory";
    return false;
  }
  return true;
}

dos::FileId root_id(const std::string& root) {
  std::string resolved, why;
  bool is_dir = false;
  dos::FileId id;
  dos::resolve_dir(root, resolved, is_dir, id, why);
  return id;
}

void mark(Followed& f, Clock::time_point now) {
  if (!f.pending) f.first_news = now;
  f.pending = true;
  f.last_news = now;
}

struct Loop {
  dos::Watcher watcher;
  std::vector<Followed> drives;
  int threads = 1;

  // Watches the directories a commit recorded; new ones get one more commit, for what
  // changed in them between the walk and their watch.
  void sync_dirs(Followed& f) {
    if (f.way != dos::WatchWay::directories) return;
    std::vector<dos::NewWatch> added;
    std::string why;
    bool whole, broken = false;
    const idx::ReadDirs& read = f.known.read;
    // Only the directories read anew can be new to the watches; now and then every one is
    // gone through, which ends the watches of directories moved out of the drive.
    if (f.known.targeted && !read.over && !f.said_partial && ++f.partial_syncs % 256 != 0) {
      size_t at = 0;
      whole = dos::watch_more_dirs(
          watcher, f.id,
          [&](std::string& host, dos::DirStamp& stamp) {
            std::string ignored;
            for (; at < read.dirs.size(); ++at) {
              if (!dos::host_path(read.dirs[at].first, host, ignored)) continue;
              stamp = read.dirs[at++].second;
              return true;
            }
            return false;
          },
          added, why);
    } else {
      idx::CommittedDirs dirs(f.known);
      whole = dos::watch_dirs(
          watcher, f.id,
          [&](std::string& host, dos::DirStamp& stamp) { return dirs.next(host, stamp); }, added,
          why);
      broken = dirs.broken();
    }
    f.known.committed.close();
    // Kept by no one until the next commit.
    std::vector<uint64_t>().swap(f.known.recorded);
    decltype(f.known.read.dirs)().swap(f.known.read.dirs);
    // More directories than watches: one mark on the file system covers them all, where the
    // watcher may have one, at the cost of waking for the changes elsewhere on it.
    if (!whole && dos::watch_file_system(watcher, f.id)) {
      f.way = dos::WatchWay::file_system;
      f.known.want_recorded = false;
      f.known.all = true;  // what changed before the mark is not known
      if (f.said_partial) say(f, "has every directory followed again.");
      f.said_partial = f.by_interval = false;
      tell(f, "inotify cannot watch it whole (" + why + ")");
      if (f.committed) mark(f, Clock::now());
      return;
    }
    if (!whole && !f.said_partial) {
      tell(f, why + "; the drive is recorded " + interval_text + " as well");
      f.next_interval = Clock::now() + interval;
    } else if (whole && f.said_partial) {
      say(f, "has every directory watched again.");
    }
    f.said_partial = !whole;
    f.by_interval = !whole;
    // Directories the commit's file could not tell may be unwatched: the next commit looks
    // at every one, and comes at the latest after the interval.
    if (broken) {
      f.known.all = true;
      f.by_interval = true;
      f.next_interval = Clock::now() + interval;
    }
    // What changed in a directory between the walk's read and its watch moved its stamp,
    // unless it came within a tick of the stamp's own change.
    std::vector<uint64_t> unsure;
    const idx::Trust trust{f.known.walk_start, f.known.granularity};
    idx::StampEntry was;
    was.listed = true;
    for (const dos::NewWatch& a : added) {
      was.stamp = a.recorded;
      if (idx::may_copy(&was, a.now, trust, false) != idx::Verdict::copy)
        unsure.push_back(a.now.ino);
    }
    if (!unsure.empty() && f.committed) {
      changed_in(f, unsure);
      mark(f, Clock::now());
    }
  }

  // Says a note on the way it is followed: in the line that names the way when the drive is
  // arriving, else on a line of its own.
  static void tell(Followed& f, const std::string& note) {
    if (f.arriving)
      f.note = note;
    else
      say(f, note + ".");
  }

  // Directories that changed, by their identities (0: one not known).
  static void changed_in(Followed& f, const std::vector<uint64_t>& ids) {
    if (std::find(ids.begin(), ids.end(), 0) != ids.end() ||
        f.known.ids.size() + ids.size() > max_known)
      f.known.all = true;
    if (f.known.all) return std::vector<uint64_t>().swap(f.known.ids);
    f.known.ids.insert(f.known.ids.end(), ids.begin(), ids.end());
  }

  void follow(Followed& f) {
    std::string why;
    f.way = dos::watch_drive(watcher, f.id, f.root, f.where.dir, why);
    f.known = idx::KnownChanges();  // nothing is known of what came before
    f.known.want_recorded = f.way == dos::WatchWay::directories;
    f.by_interval = f.way == dos::WatchWay::none;
    if (f.by_interval) {
      say(f, "gives no events: " + why + "; it is recorded " + interval_text + ".");
      f.next_interval = Clock::now() + interval;
    }
    f.mounts = dos::mounts_below(f.root);
  }

  void gone(Followed& f, const std::string& why) {
    f.present = false;
    f.mark->release();
    f.marked.clear();
    shut(f);
    f.pending = false;
    // Watched before it is said, and looked at once more after: a root back at once is
    // not missed.
    dos::watch_return(watcher, f.id, f.root);
    say(f, "is gone (" + why + "); its return is watched for.");
    std::string now;
    if (root_there(f, now)) arrive(f, false);
  }

  void commit(Followed& f) {
    std::string why;
    if (!root_there(f, why)) return gone(f, why);
    f.pending = false;
    f.prior_commit = f.last_commit;
    f.recommitted = f.committed;
    f.last_commit = Clock::now();
    f.committed = true;
    if (f.by_interval) f.next_interval = f.last_commit + interval;
    std::vector<dos::FileId> roots = dos::drive_roots();
    // A drive's root that came or went is a folder the walk now enters or leaves out, which
    // no stamp and no event of the folder tells.
    if (roots != f.where.roots) f.known.all = true;
    f.where = idx::locate_index(f.letter, f.root, std::move(roots));
    // A part of the drive without events is known only by looking at every directory.
    if (f.way == dos::WatchWay::none || f.said_partial) f.known.all = true;
    if (idx::refresh_index(f.where, threads, telling(f), why, &f.known) != idx::Outcome::recorded) {
      if (!f.said_failed) say(f, "not recorded: " + why);
      f.said_failed = true;
      f.by_interval = true;  // tried again at the interval, or at the next change
      f.next_interval = f.last_commit + interval;
      return;
    }
    if (f.said_failed) say(f, "recorded again.");
    f.said_failed = false;
    if (f.marked != f.where.dir)
      f.marked = dos::take_watch_mark(f.where.dir, *f.mark) ? f.where.dir : std::string();
    if (f.opened != f.where.dir) open_door(f);
    if (f.way != dos::WatchWay::none && !f.said_partial) f.by_interval = false;
    sync_dirs(f);
  }

  // A root back (or a different disk in its place): followed anew and recorded whole.
  void arrive(Followed& f, bool first) {
    f.present = true;
    f.root_id = root_id(f.root);
    f.where = idx::locate_index(f.letter, f.root, dos::drive_roots());
    follow(f);
    f.arriving = true;
    f.note.clear();
    commit(f);
    f.arriving = false;
    if (!f.present) return;
    if (f.said_failed) return;
    std::string how = f.way == dos::WatchWay::file_system   ? "fanotify"
                      : f.way == dos::WatchWay::directories ? "inotify"
                      : f.way == dos::WatchWay::tree        ? "change notification"
                                                            : "no events";
    say(f, (first ? "recorded in " : "is back; recorded in ") + f.where.dir + "; following (" +
               how + ")" + (f.note.empty() ? "" : ": " + f.note) + ".");
  }

  // When the next thing is due, in milliseconds from now; -1 for nothing at all.
  int timeout(Clock::time_point now) const {
    Clock::time_point due = Clock::time_point::max();
    for (const Followed& f : drives) {
      if (!f.present) continue;
      if (f.pending) due = std::min(due, commit_due(f));
      if (f.by_interval) due = std::min(due, f.next_interval);
    }
    if (due == Clock::time_point::max()) return -1;
    if (due <= now) return 0;
    return static_cast<int>(std::chrono::ceil<milliseconds>(due - now).count());
  }

  static Clock::time_point commit_due(const Followed& f) {
    Clock::time_point due = std::min(f.last_news + quiet, f.first_news + burst);
    if (f.recommitted) due = std::max(due, f.prior_commit + spacing);
    return due;
  }

  // The door of the drive's index, where searches ask; one that cannot be opened yet is
  // tried again at the next commit.
  void open_door(Followed& f) {
    f.opened = dos::open_door(*f.door, f.where.dir) ? f.where.dir : std::string();
    dos::watch_door(watcher, f.id, dos::door_handle(*f.door));
  }

  void shut(Followed& f) {
    dos::shut_door(*f.door);
    f.opened.clear();
    dos::watch_door(watcher, f.id, -1);
  }

  // Searches that asked the drives to catch up: what the system queued before their
  // questions is taken, each drive with anything pending committed once, however many
  // asked, and then they are answered. True when a signal asks the watcher to end.
  bool answer(const dos::News& news) {
    std::vector<Followed*> asked;
    for (Followed& f : drives)
      if (static_cast<size_t>(f.id) < news.drives.size() &&
          news.drives[static_cast<size_t>(f.id)].asked &&
          dos::take_questions(*f.door, max_questions) > 0)
        asked.push_back(&f);
    if (asked.empty()) return false;
    dos::News queued;
    dos::watch_wait(watcher, 0, queued);
    take(queued, Clock::now());
    for (Followed* f : asked) {
      if (f->present && f->pending) commit(*f);
      dos::answer_questions(*f->door);
    }
    return queued.stop;
  }

  void take(const dos::News& news, Clock::time_point now) {
    for (Followed& f : drives) {
      if (static_cast<size_t>(f.id) >= news.drives.size()) continue;
      const dos::DriveNews& n = news.drives[static_cast<size_t>(f.id)];
      if (!f.present) {
        std::string why;
        if ((n.root || news.mounts) && root_there(f, why)) arrive(f, false);
        continue;
      }
      if (n.lost) {
        if (int times = lost_to_say(f.lost, now); times == 1)
          say(f, "lost events: " + n.why + "; it is recorded anew.");
        else if (times > 1)
          say(f, "lost events " + std::to_string(times) +
                     " times since it last said so (the last: " + n.why +
                     "); it is recorded anew each time.");
        mark(f, now);
        f.first_news = now - burst;  // now: everything may have changed
        f.known.all = true;
      }
      if (n.changed) {
        if (n.untold) f.known.all = true;
        changed_in(f, n.dirs);
      }
      if (n.changed || n.root) mark(f, now);
      if (n.root) {
        std::string why;
        if (!root_there(f, why))
          gone(f, why);
        else if (root_id(f.root) != f.root_id)
          arrive(f, false);
      }
      if (news.mounts && f.present) {
        std::string m = dos::mounts_below(f.root);
        if (m != f.mounts) {
          f.mounts = m;
          std::string why;
          if (!root_there(f, why)) {
            gone(f, why);
          } else if (root_id(f.root) != f.root_id) {
            arrive(f, false);
          } else {
            f.known.all = true;  // a mount point is seen only by a look at its folder
            mark(f, now);
          }
        }
      }
    }
  }

  void due_work(Clock::time_point now) {
    for (Followed& f : drives) {
      if (!f.present) continue;
      if ((f.pending && commit_due(f) <= now) || (f.by_interval && f.next_interval <= now))
        commit(f);
    }
  }
};

}  // namespace

int lost_to_say(LostNotes& notes, Clock::time_point now) {
  ++notes.unsaid;
  if (notes.said && now - notes.at < lost_said_every) return 0;
  notes.said = true;
  notes.at = now;
  int times = notes.unsaid;
  notes.unsaid = 0;
  return times;
}

ExitStatus watch_drives() {
  std::string err;
  if (!dos::load_drives_from_environment(err)) {
    dos::err_line(message_line(err));
    return ExitStatus::failed;
  }
  Loop loop;
  loop.threads = dos::usable_threads();
  if (!dos::watch_start(loop.watcher, err)) {
    dos::err_line(message_line("Cannot watch the drives: " + err + "."));
    return ExitStatus::failed;
  }
  int id = 0;
  for (const dos::Drive& d : dos::drive_table()) {
    Followed f;
    f.id = id++;
    f.letter = d.letter;
    f.root = d.root;
    loop.drives.push_back(std::move(f));
  }
  for (Followed& f : loop.drives) {
    const dos::Drive* d = dos::drive_of(f.letter);
    if (d->present)
      loop.arrive(f, true);
    else
      loop.gone(f, d->absent);
  }
  dos::News news;
  for (;;) {
    dos::watch_wait(loop.watcher, loop.timeout(Clock::now()), news);
    if (news.stop) break;
    Clock::time_point now = Clock::now();
    loop.take(news, now);
    if (loop.answer(news)) break;
    loop.due_work(Clock::now());
  }
  dos::err_line(message_line("Watching ended by a signal; every index is whole."));
  return ExitStatus::ok;
}

}  // namespace vosket
