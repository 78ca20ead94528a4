#include "index/upkeep.h"

#include <algorithm>
#include <new>

#include "dos/catchup.h"
#include "dos/drive.h"
#include "dos/find.h"
#include "dos/process.h"
#include "dos/safefile.h"
#include "dos/signals.h"
#include "index/builder.h"
#include "index/record.h"
#include "index/stamps.h"

namespace idx {
namespace {

std::string in_dir(const DriveIndex& where, const char* name) {
  return dos::join_path(where.dir, name);
}

// Stamps are read, written and removed only in a folder that is one, never through a link
// of that name, which could lead anywhere.
bool stamps_folder_stands(const DriveIndex& where) {
  return dos::is_directory(in_dir(where, stamps_folder));
}

void say(const Tell& tell, Step step, const std::string& text = {}) {
  if (tell) tell(step, text);
}

// Tells the caller once the lock has kept it waiting for a second.
std::function<void()> waiting(const Tell& tell) {
  return [&tell] { say(tell, Step::waiting); };
}

// How long a search waits for the watcher that keeps its index to catch up.
constexpr int catch_up_ms = 1000;

// Takes a search's shared lock of the index, once the watcher that keeps it, if any, has
// caught up with the drive: so a search sees every change made before it began. Every
// search takes its lock here. With wait, a rebuild under way is waited for, and told.
bool lock_for_search(const DriveIndex& where, const Tell* wait, dos::IndexLock& lock,
                     std::string& why) {
  if (dos::ask_watcher(where.dir, catch_up_ms) == dos::Asked::unanswered && wait)
    say(*wait, Step::unanswered);
  if (!wait) return dos::try_shared_lock(where.dir, lock, why);
  return dos::lock_index(where.dir, false, lock, why, waiting(*wait));
}

enum class Opened { yes, missing, damaged };

// A reader of an index file, whose lines are records and bounded as records are.
void record_reader(dos::TextReader& r, dos::File f, const std::string& path, size_t bufsize) {
  dos::text_open_reader(r, std::move(f), path, bufsize);
  r.max_line = max_record;
}

// Opens both files for reading. With check set, the directory file must begin with the
// root record of this drive, else the index counts as missing.
Opened open_pair(const DriveIndex& where, bool check, IndexFiles& files, std::string& err) {
  std::string dpath = dir_file_path(where), npath = names_file_path(where), why;
  auto refused = [&](const std::string& path, dos::Fault f) {
    if (f == dos::Fault::gone) return Opened::missing;
    if (f != dos::Fault::not_regular && f != dos::Fault::link) {
      // There but not to be read (another user's, say): not missing, and not to be replaced
      // by a search.
      std::string owner = dos::owner_of(path);
      err = "Cannot read the index file " + path + ": " + why +
            (owner.empty() ? "" : " (it belongs to " + owner + ")") +
            "; a search does not replace it.";
      return Opened::damaged;
    }
    // A rebuild replaces any other kind of file, but never a directory.
    err = dos::is_directory(path)
              ? path +
                    " is a directory where an index file must be; move it away, then "
                    "rebuild the index with option m."
              : "The index file " + path + " is damaged (" + why +
                    "); rebuild the index with option m.";
    return Opened::damaged;
  };
  dos::File d, n;
  if (dos::Fault f = d.open_read(dpath, why); f != dos::Fault::none) return refused(dpath, f);
  record_reader(files.dirs, std::move(d), dpath, 1 << 16);
  if (check) {
    std::string_view line;
    DirRecord rec;
    std::string root = std::string(1, where.letter) + ':';
    if (!dos::text_line(files.dirs, line) || !parse_dir_record(line, rec) || rec.number != 0 ||
        rec.path != root)
      return Opened::missing;
    if (!files.dirs.file.rewind(why)) return Opened::missing;
    record_reader(files.dirs, std::move(files.dirs.file), dpath, 1 << 16);
  }
  if (dos::Fault f = n.open_read(npath, why); f != dos::Fault::none) return refused(npath, f);
  record_reader(files.names, std::move(n), npath, 1 << 17);  // fits the cache: measured best
  return Opened::yes;
}

// Holds the catchable signals back for as long as it lives.
struct HeldSignals {
  HeldSignals() { dos::hold_signals(true); }
  ~HeldSignals() { dos::hold_signals(false); }
};

// One rebuild's files: what it made is undone by its destructor unless it was committed.
struct Rebuild {
  const DriveIndex& where;
  std::string dpath, npath, spath;
  bool had_index = false;
  bool placeholder_d = false, placeholder_n = false;  // empty files made for the walk to list
  bool want_stamps = false;                           // the file system's stamps can be trusted
  bool stamps = false;                                // new stamps are written beside the pair
  KnownChanges* known = nullptr;                      // the watcher's
  int64_t granularity = 0;                            // of the drive's file system
  const Tell* tell = nullptr;
  const char* full_why = "no stamps describe the index";  // why a walk is full, when it is
  dos::NewFile new_dirs, new_names, new_stamps;
  bool committed = false;

  explicit Rebuild(const DriveIndex& w)
      : where(w), dpath(dir_file_path(w)), npath(names_file_path(w)), spath(stamps_file_path(w)) {}
  ~Rebuild() {
    dos::disarm_cleanup();
    if (committed) return;
    new_dirs.discard();
    new_names.discard();
    new_stamps.discard();
    std::string ignored;
    if (placeholder_d) dos::remove_file(dpath, ignored);
    if (placeholder_n) dos::remove_file(npath, ignored);
  }

  // What a failure before the commit leaves.
  std::string kept() const {
    return had_index ? "; the index was left as it was." : "; no index was recorded.";
  }
  std::string stopped() const {
    return "Recording stopped by a signal; " +
           (had_index ? dpath + " and " + npath + " were left as they were."
                      : "no index was recorded in " + where.dir + ".");
  }
};

// Starts the new files and arms the clean-up that removes them and the placeholders.
// Stamps are left out where they cannot be written or a file of the user's has their name.
bool start_new_files(Rebuild& rb, std::string& err) {
  std::string why;
  if (!dos::new_file(rb.new_dirs, rb.dpath, why) || !dos::new_file(rb.new_names, rb.npath, why)) {
    err = "Cannot create " + why + rb.kept();
    return false;
  }
  std::string folder = dos::join_path(rb.where.dir, stamps_folder);
  rb.stamps = rb.want_stamps &&
              (stamps_folder_stands(rb.where) || dos::make_private_dirs(folder, why)) &&
              !foreign_file(rb.spath) && dos::new_file(rb.new_stamps, rb.spath, why);
  std::vector<std::string> remove = rb.new_dirs.leftovers();
  for (const dos::NewFile* f : {&rb.new_names, &rb.new_stamps})
    for (const std::string& p : f->leftovers()) remove.push_back(p);
  if (rb.placeholder_d) remove.push_back(rb.dpath);
  if (rb.placeholder_n) remove.push_back(rb.npath);
  dos::arm_cleanup(remove, rb.stopped());
  return true;  // a signal that came meanwhile is handled now, with the clean-up
}

// Creates, in the drive's root, empty index files where none stand, as a first record has
// always done (the walk names both in the root's block either way); then the new files. A
// walk without the lock makes none: another run's commit may have one of the pair out of
// place just then, and a file made there would stand in the way of its new one.
bool prepare(Rebuild& rb, bool locked, std::string& err) {
  HeldSignals held;  // none may end the run before the clean-up knows what to remove
  std::string why;
  if (rb.where.in_root() && locked &&
      (!dos::make_empty_file(rb.dpath, rb.placeholder_d, why) ||
       !dos::make_empty_file(rb.npath, rb.placeholder_n, why))) {
    err = "Cannot create " + why + rb.kept();
    return false;
  }
  return start_new_files(rb, err);
}

// What this walk's stamps are tied to, the pair aside; false when the drive's file system
// gives no stamps worth keeping.
bool stamp_ties(const DriveIndex& where, StampTrailer& t, int64_t& granularity) {
  dos::Dir root;
  dos::FileId id;
  std::string why;
  if (dos::open_root_dir(where.root, root, id, why) != dos::Fault::none ||
      !dos::stamps_trusted(root))
    return false;
  granularity = dos::stamp_granularity(root);
  t.volume = id.volume();
  t.root_ino = id.index();
  t.rights = dos::reader_rights();
  return true;
}

// Writes what the walk recorded out to the disk: the pair, then the stamps and their
// trailer, which tells the pair's sizes and digests.
bool finish_files(Rebuild& rb, dos::TextWriter& wd, dos::TextWriter& wn, dos::TextWriter& ws,
                  StampTrailer& t, std::string& err) {
  std::string why;
  for (dos::TextWriter* w : {&wd, &wn}) {
    if (!dos::text_flush(*w)) {
      err = "Cannot write " + w->path + ": " + w->error + rb.kept();
      return false;
    }
  }
  if (!dos::sync_new(rb.new_dirs, why) || !dos::sync_new(rb.new_names, why)) {
    err = "Cannot write " + why + rb.kept();
    return false;
  }
  if (rb.stamps) {
    // Stamps that cannot be written are only left out: the next rebuild reads everything.
    t.dirs_size = wd.hash->size;
    t.dirs_digest = wd.hash->digest();
    t.names_size = wn.hash->size;
    t.names_digest = wn.hash->digest();
    rb.stamps = dos::text_flush(ws);
    t.body_size = ws.hash->size;
    t.body_digest = ws.hash->digest();
    put_trailer(ws, t);
    rb.stamps = rb.stamps && dos::text_flush(ws) && dos::sync_new(rb.new_stamps, why);
  }
  return true;
}

// Walks the drive into the new files, reading the previous index alongside when given.
bool walk(Rebuild& rb, int threads, Previous* prev, StampTrailer& t, WalkCount& count,
          std::string& err) {
  dos::TextWriter wd, wn, ws;
  dos::ContentHash hd, hn, hs;
  dos::text_open_writer(wd, rb.new_dirs.file, rb.dpath);
  dos::text_open_writer(wn, rb.new_names.file, rb.npath);
  wd.hash = &hd;
  wn.hash = &hn;
  wd.to_sync = wn.to_sync = true;
  BuildTarget target{rb.where.letter, rb.where.root, threads, dos::dir_handle_budget(),
                     rb.where.roots};
  target.index_in_root = rb.where.in_root();
  target.previous = prev;
  const KnownChanges* k = rb.known;
  if (prev && k && !k->all && k->digest != 0 && k->digest == prev->digest &&
      k->walk_start == prev->walk_start)
    target.changed = &k->ids;
  if (rb.known && rb.known->want_recorded) {
    target.recorded = &rb.known->recorded;
    target.read = &rb.known->read;
    rb.known->targeted = target.changed != nullptr;
  }
  // VOSKET_EXPLAIN: each directory read rather than copied, and why.
  std::function<void(const std::string&, Verdict)> explain = [&](const std::string& path,
                                                                 Verdict v) {
    say(*rb.tell, Step::explain,
        "Read " + path + ": " + (v == Verdict::full ? rb.full_why : verdict_text(v)) + ".");
  };
  if (rb.tell && dos::env_set("VOSKET_EXPLAIN")) target.explain = &explain;
  if (rb.stamps) {
    dos::text_open_writer(ws, rb.new_stamps.file, rb.spath);
    ws.hash = &hs;
    ws.to_sync = true;
    put_head(ws);
    target.stamps = &ws;
  }
  t.walk_start = dos::stamp_clock();
  std::string why;
  if (!makedirs(target, wd, wn, count, why)) {
    err = "Cannot record " + why + rb.kept();
    return false;
  }
  return finish_files(rb, wd, wn, ws, t, err);
}

// Records the index into the new files: with a previous index and stamps that can be
// trusted, only what changed is read.
bool write_files(Rebuild& rb, int threads, bool reuse, StampTrailer& t, WalkCount& count,
                 std::string& err) {
  Previous prev;
  t.walk_start = dos::stamp_clock();
  if (reuse && stamps_folder_stands(rb.where) &&
      open_previous(rb.dpath, rb.npath, rb.spath, t, prev)) {
    prev.granularity = rb.granularity;
    if (walk(rb, threads, &prev, t, count, err)) return true;
    if (!prev.broken) return false;
    rb.full_why = "the previous index did not hold what its stamps said";
    // What the stamps promised was not there: nothing of this walk is kept.
    HeldSignals held;
    err.clear();
    if (!start_new_files(rb, err)) return false;
  }
  return walk(rb, threads, nullptr, t, count, err);
}

bool write_index(Rebuild& rb, int threads, bool reuse, StampTrailer& t, WalkCount& count,
                 std::string& err) {
  try {
    return write_files(rb, threads, reuse, t, count, err);
  } catch (const std::bad_alloc&) {
    err = std::string("Cannot record drive ") + rb.where.letter +
          ":, as there is not enough memory" + rb.kept();
    return false;
  }
}

// Puts the new pair in place. The old directory file goes first: with none, the next run
// records the index anew, so no moment of the commit leaves names of one build beside
// directories of another, and no signal may stop it halfway.
bool commit(Rebuild& rb, const Tell& tell, std::string& err) {
  HeldSignals held;
  std::string why;
  // Nothing is removed before both files are known to be replaceable: in a sticky root,
  // another user's file beside ours would otherwise cost our index for good.
  for (const std::string& p : {rb.npath, rb.dpath}) {
    if (std::string owner; !dos::replaceable(p, owner)) {
      err = "Cannot replace " + p + ": it belongs to " + owner +
            ", and the sticky folder lets only its owner remove it" + rb.kept();
      return false;
    }
  }
  // Stamps go before the pair they describe and come after the new one: a kill at any
  // instant leaves the stamps of the pair on the disk, or none. (Stamps that cannot be
  // removed, another user's, say, still name their own pair, which is no longer there.)
  if (stamps_folder_stands(rb.where) && !foreign_file(rb.spath)) dos::remove_file(rb.spath, why);
  if (!dos::remove_file(rb.dpath, why)) {
    err = "Cannot replace " + why + rb.kept();
    return false;
  }
  rb.committed = true;  // from here on nothing of the old index is to be kept
  const std::string removed = "the old index was removed, and the next run records it anew.";
  dos::arm_cleanup(rb.new_stamps.leftovers(), "Recording stopped by a signal; " + removed);
  if (!dos::put_in_place(rb.new_names, why) || !dos::put_in_place(rb.new_dirs, why)) {
    err = "Cannot write " + why + "; " + removed;
    return false;
  }
  // The watcher's watches come from the pair it put in place, read from a handle taken
  // while no other commit can replace it.
  if (rb.known && rb.known->want_recorded &&
      rb.known->committed.open_read(rb.dpath, why) != dos::Fault::none)
    rb.known->committed.close();
  // Stamps that cannot be put in place are left out: the next rebuild reads everything.
  if (rb.stamps && !dos::put_in_place(rb.new_stamps, why)) {
    rb.new_stamps.discard();
    rb.stamps = false;
  }
  dos::disarm_cleanup();  // the new index is in place: a signal held until now ends the run
  if (!dos::sync_dir(rb.where.dir, why))
    say(tell, Step::warning, "Cannot sync " + why + "; the new index is in place.");
  return true;
}

bool take_lock(const DriveIndex& where, const Tell& tell, dos::IndexLock& lock, std::string& err) {
  std::string why;
  if (dos::lock_index(where.dir, true, lock, why, waiting(tell))) return true;
  err = "Cannot lock " + why + "; the index was left as it was.";
  return false;
}

// Records the index under the exclusive lock, which it leaves held: taken before the walk
// (lock_walk, for a run that searches next), or only for the commit (the watcher, which
// must never keep a search waiting for its walk).
bool rebuild(const DriveIndex& where, int threads, const Tell& tell, bool lock_walk,
             dos::IndexLock& lock, WalkCount& count, std::string& err,
             KnownChanges* known = nullptr) {
  std::string why;
  Rebuild rb(where);
  rb.known = known;
  rb.had_index = dos::File().open_read(rb.dpath, why) != dos::Fault::gone;
  // A run that records from its start (option m) handles a signal from the first moment on
  // as during the walk, before it takes anything: nothing of its own is made yet, and it
  // says what was left. (The watcher's own handling stands until its commit makes files.)
  if (lock_walk) dos::arm_cleanup({}, rb.stopped());
  if (!where.in_root() && !dos::make_private_dirs(where.dir, why)) {  // the cache folder
    err = "Cannot create " + why + "; no index was recorded.";
    return false;
  }
  if (lock_walk) {
    if (!take_lock(where, tell, lock, err)) return false;
    // Only the holder of the lock from the start may take a folder of named new files for a
    // killed rebuild's: a walk without it leaves them to the next run that has it.
    std::vector<std::string> notes;
    dos::remove_leftovers(where.dir, notes);
    if (stamps_folder_stands(where))
      dos::remove_leftovers(in_dir(where, stamps_folder), notes);  // those of the stamps
    for (const std::string& note : notes) say(tell, Step::warning, note);
  }
  for (const std::string& p : {rb.dpath, rb.npath}) {
    if (dos::is_directory(p)) {
      err = p +
            " is a directory where an index file must be; it cannot be replaced, and "
            "nothing was recorded.";
      return false;
    }
  }
  StampTrailer ties;
  rb.tell = &tell;
  rb.want_stamps = stamp_ties(where, ties, rb.granularity);
  if (!prepare(rb, lock_walk, err)) return false;
  say(tell, Step::walk_starting);
  bool reuse = rb.want_stamps && !dos::env_set("VOSKET_FULL_WALK");
  if (!rb.want_stamps)
    rb.full_why = "the file system's stamps are not trusted";
  else if (!reuse)
    rb.full_why = "VOSKET_FULL_WALK asks for a full walk";
  bool ok = write_index(rb, threads, reuse, ties, count, err);
  say(tell, Step::walk_ended);
  // Another run may commit its own pair meanwhile: each pair is whole, and the later
  // commit wins.
  if (ok && !lock_walk) ok = take_lock(where, tell, lock, err);
  ok = ok && commit(rb, tell, err);
  if (known) {
    known->all = !ok;
    known->ids.clear();
    known->digest = ok && rb.stamps ? ties.body_digest : 0;
    known->walk_start = ties.walk_start;
    known->granularity = rb.granularity;
  }
  return ok;
}

}  // namespace

DriveIndex locate_index(char letter, const std::string& root, std::vector<dos::FileId> roots) {
  DriveIndex where{letter, root, root, std::move(roots)};
  std::string why;
  // An index the user may not read counts as none where the root cannot be written, since
  // the user could not record one there either.
  dos::Fault f = dos::File().open_read(dir_file_path(where), why);
  if ((f != dos::Fault::gone && f != dos::Fault::forbidden) || dos::dir_writable(root))
    return where;
  std::string cache = dos::cache_directory();
  if (!cache.empty()) where.dir = dos::join_path(cache, std::string(1, letter));
  return where;
}

std::string dir_file_path(const DriveIndex& where) {
  return in_dir(where, dir_file);
}
std::string names_file_path(const DriveIndex& where) {
  return in_dir(where, names_file);
}

Outcome open_index(const DriveIndex& where, bool remake, int threads, IndexFiles& files,
                   const Tell& tell, std::string& err) {
  if (!remake) {
    dos::IndexLock lock;
    std::string why;
    if (lock_for_search(where, &tell, lock, why)) {
      Opened o = open_pair(where, true, files, err);
      if (o == Opened::yes) return Outcome::opened;
      if (o == Opened::damaged) return Outcome::failed;
    }
  }
  files = IndexFiles();
  dos::IndexLock lock;  // held until both new files are open: no other rebuild comes between
  WalkCount count;
  if (!rebuild(where, threads, tell, true, lock, count, err)) return Outcome::failed;
  if (open_pair(where, false, files, err) != Opened::yes) {
    if (err.empty()) err = "Cannot open the new index in " + where.dir + ".";
    return Outcome::failed;
  }
  return Outcome::recorded;
}

Outcome open_existing_index(const DriveIndex& where, IndexFiles& files, std::string& err,
                            const Tell* wait) {
  err.clear();
  dos::IndexLock lock;
  std::string why;
  // A completion never waits for a rebuild: it offers nothing meanwhile.
  if (!lock_for_search(where, wait, lock, why)) {
    if (!wait) return Outcome::missing;
    err = "Cannot lock " + why + ".";
    return Outcome::failed;
  }
  if (open_pair(where, true, files, err) == Opened::yes) return Outcome::opened;
  return err.empty() ? Outcome::missing : Outcome::failed;
}

Outcome rebuild_index(const DriveIndex& where, int threads, const Tell& tell, std::string& err,
                      WalkCount* count) {
  dos::IndexLock lock;
  WalkCount ignored;
  return rebuild(where, threads, tell, true, lock, count ? *count : ignored, err)
             ? Outcome::recorded
             : Outcome::failed;
}

Outcome refresh_index(const DriveIndex& where, int threads, const Tell& tell, std::string& err,
                      KnownChanges* known) {
  dos::IndexLock lock;
  WalkCount ignored;
  if (known) {
    std::sort(known->ids.begin(), known->ids.end());
    known->ids.erase(std::unique(known->ids.begin(), known->ids.end()), known->ids.end());
  }
  return rebuild(where, threads, tell, false, lock, ignored, err, known) ? Outcome::recorded
                                                                         : Outcome::failed;
}

CommittedDirs::CommittedDirs(KnownChanges& known) : ids_(known.recorded) {
  if (!known.committed.is_open()) {
    broken_ = true;
    return;
  }
  record_reader(r_, std::move(known.committed), dir_file, 1 << 16);
  open_ = true;
}

bool CommittedDirs::next(std::string& host, dos::DirStamp& stamp) {
  std::string_view line;
  DirRecord rec;
  std::string why;
  while (open_ && dos::text_line(r_, line)) {
    size_t n = at_++;
    if (!parse_dir_record(line, rec) || !dos::host_path(std::string(rec.path), host, why)) {
      broken_ = true;
      continue;
    }
    stamp = {n < ids_.size() ? ids_[n] : 0, 0, 0};
    return true;
  }
  if (open_ && (!r_.error.empty() || r_.too_long)) broken_ = true;
  open_ = false;
  return false;
}

std::string stamps_file_path(const DriveIndex& where) {
  return dos::join_path(in_dir(where, stamps_folder), stamps_name);
}

bool stamps_match(const DriveIndex& where) {
  StampTrailer t;
  Previous prev;
  t.walk_start = dos::stamp_clock();
  int64_t granularity;
  return stamp_ties(where, t, granularity) && stamps_folder_stands(where) &&
         open_previous(dir_file_path(where), names_file_path(where), stamps_file_path(where), t,
                       prev);
}

}  // namespace idx
