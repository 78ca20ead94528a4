// The reuse decision: a directory whose stamp has not moved since the previous index was
// written is not read again; its block is copied from there (may_copy in stamps.h says
// when). With every change known (the watcher's), a subdirectory of a copied directory
// that no change named is copied without a look at all.
//
// Copying costs little beside the look-up of each subdirectory's stamp, so when the walk
// may use several threads and nothing says what changed, those look-ups are made ahead of
// the writer: a scout reads the stamps again on its own, in their order, and hands each
// directory's subdirectories to helpers, which look them up by a path from the root. The
// writer takes what they found when it copies that directory, once it has checked that
// they looked up what it needs, and looks up itself otherwise. walk.h draws the ring.
#include <algorithm>
#include <new>
#include <system_error>

#include "index/walk.h"

namespace idx::walk {

bool stale(Walk& w) {
  w.prev->broken = true;
  fail(w, "the previous index does not match its stamps");
  return false;
}

namespace {

// Whether the directory of that identity is among those the watcher knows changed.
bool changed(const Walk& w, uint64_t ino) {
  return w.changed && std::binary_search(w.changed->begin(), w.changed->end(), ino);
}

// Whether the previous index's block of the job's directory is what a read would give.
bool unchanged(const Walk& w, Job& job) {
  job.why =
      may_copy(job.has_old ? &job.old : nullptr, job.stamp, w.trust, changed(w, job.old.stamp.ino));
  job.copied = job.why == Verdict::copy;
  return job.copied;
}

// A subdirectory of a copied directory when every change since the previous walk is known:
// when no change is known of it, it is what it was then, its block included. False when
// it must be looked at: a change is known, or it was not entered then (its identity was
// not kept, so a change of its own attributes could not be told from another's).
bool as_it_was(const Walk& w, Job& job) {
  if (!w.changed || !job.in_copy || !job.has_old) return false;
  const StampEntry& e = job.old;
  if (!e.listed || e.stamp.ino == 0 || changed(w, e.stamp.ino)) return false;
  job.entered = job.copied = true;
  job.why = Verdict::copy;
  job.stamp = e.stamp;
  return true;
}

// A job whose block is copied from the previous index: a plain directory whose stamp has
// not moved. It is not opened for reading, nor is its parent; anything else is left to
// the walk's own look-up.
bool copy_instead(Walk& w, Job& job, dos::Dir& dir) {
  // The writer looks this directory's subdirectories up itself, unless helpers do.
  const bool own_look_ups = !w.ahead || job.depth > ahead_depth;
  Pinned pinned;
  // From the nearest open ancestor. Not thread-local: short of memory, such a vector's
  // destructor could not be registered, and that aborts the run.
  std::vector<std::string_view> names;
  const dos::Dir* from = nullptr;
  if (!job.looked || own_look_ups) from = &nearest_open(w, *job.parent, pinned, names);
  const bool parent_open = from && names.empty() && pinned.p;
  uint8_t attrib = job.look.attrib;
  std::string err;
  dos::Fault f = job.looked    ? job.look.fault
                 : parent_open ? dos::subdir_attrib(*from, job.name, w.drive, *w.roots, attrib, err,
                                                    &job.stamp)
                               : dos::subdir_attrib_below(*from, names, job.name, w.drive, *w.roots,
                                                          attrib, err, job.stamp);
  if (job.looked) job.stamp = job.look.stamp;
  // Where a folder can become a link in place (Windows), its parent's times stay: the
  // parent's block copied lacks it, as a file entry.
  if (job.in_copy && f == dos::Fault::none && !(attrib & dos::FA_DIREC)) return stale(w);
  job.why = Verdict::unlooked;
  if (f != dos::Fault::none || attrib != dos::FA_DIREC || !unchanged(w, job)) return false;
  job.entered = true;
  if (job.old.subdirs.empty() || !own_look_ups) return true;
  // With a few subdirectories or more, they are looked up from it, a name each, rather than
  // by a path from an ancestor: opening it costs about what a few steps of a path do. One
  // far below the nearest open directory is opened too, so that however deep the tree, no
  // look-up goes through more than a few names.
  constexpr size_t far = 8;
  if (parent_open && job.old.subdirs.size() >= 3) {
    dos::open_subdir_to_look_in(*from, job.name, dir, err);
  } else if (names.size() + 1 >= far) {
    names.push_back(job.name);
    dos::open_below(*from, names, dir, err);
  }
  return true;
}

// Hands out the entry numbered number: waits until its slot's last task is done and no
// longer needed. False when the walk ended meanwhile.
bool hand_out(Ahead& a, StampEntry& e, int32_t number, const std::vector<std::string>& path) {
  Task& t = a.slot(number);
  auto room = [&](int32_t ahead) {
    return a.stop.load() ||
           (number - a.needed.load() < ahead && (t.number.load() < 0 || t.done.load()));
  };
  if (!room(Ahead::slots)) {
    // Once the ring is full, it waits for half of it to be free: a wake-up for many tasks.
    a.scout_at.store(number);
    a.helpers_wait.wake();  // what is handed out is looked up meanwhile
    a.scout_waits.wait([&] { return room(Ahead::slots / 2); });
    a.scout_at.store(-1);
  }
  if (a.stop) return false;
  t.number.store(-1);
  t.done.store(false);
  t.path.clear();
  t.subdirs.clear();
  if (path.size() <= ahead_depth) {  // deeper, left to the writer
    t.path = path;
    t.subdirs = e.subdirs;
  }
  t.looks.assign(t.subdirs.size(), Look());
  t.number.store(number);
  a.produced.store(number + 1);
  // A helper is woken for a backlog, not for every task: each wake costs the scout a call.
  if (number + 1 - a.taken.load() == Ahead::backlog) a.helpers_wait.wake(false);
  return true;
}

// Reads the stamps again and hands out each directory's subdirectories, in order.
void scout(Ahead& a) {
  struct Frame {
    std::vector<std::string> subdirs;
    size_t next = 0;
  };
  std::vector<Frame> frames;
  std::vector<std::string> path;
  StampEntry e;
  int32_t number;
  auto next_entry = [&] {
    if (!read_entry(a.stamps, e, number) || !hand_out(a, e, number, path)) return false;
    frames.push_back({std::move(e.subdirs), 0});
    return true;
  };
  // Short of memory, the scout ends as at the end of the stamps, and what it handed out
  // is no longer used.
  try {
    bool ok = next_entry();
    while (ok && !frames.empty()) {
      Frame& f = frames.back();
      if (f.next == f.subdirs.size()) {
        frames.pop_back();
        if (!frames.empty() && !path.empty()) path.pop_back();
        continue;
      }
      std::string name = f.subdirs[f.next++];
      bool entered;
      ok = read_marker(a.stamps, entered);
      if (ok && entered) {
        path.push_back(std::move(name));
        ok = next_entry();
      }
    }
  } catch (const std::bad_alloc&) {
    a.failed.store(true);
  }
  a.scouted.store(true);
  a.helpers_wait.wake();
}

// Tells the scout that task n is done, when it waits for that one's slot.
void task_done(Ahead& a, int32_t n) {
  const int32_t at = a.scout_at.load();  // its slot's last task is at - slots
  if (at >= 0 && at - Ahead::slots == n) a.scout_waits.wake();
}

void look_ahead(Walk& w, Ahead& a) {
  std::vector<std::string_view> names;
  std::string err;
  while (!a.stop) {
    int32_t n = a.taken.load();
    int32_t end = std::min(n + Ahead::batch, a.produced.load());
    if (n >= end) {
      if (a.scouted.load() && n >= a.produced.load()) return;
      a.helpers_wait.wait([&] {  // the scout is behind
        return a.stop.load() || a.scouted.load() ||
               a.produced.load() - a.taken.load() >= Ahead::backlog;
      });
      continue;
    }
    if (!a.taken.compare_exchange_weak(n, end)) continue;
    for (; n < end; ++n) {
      Task& t = a.slot(n);
      try {
        names.assign(t.path.begin(), t.path.end());
        for (size_t i = 0; i < t.subdirs.size(); ++i) {
          Look& l = t.looks[i];
          l.fault = dos::subdir_attrib_below(w.root, names, t.subdirs[i], w.drive, *w.roots,
                                             l.attrib, err, l.stamp);
        }
      } catch (const std::bad_alloc&) {
        // Short of memory, the look-ahead ends and what it found is no longer used. The
        // task is still done, so that the scout waiting for its slot goes on to its end.
        a.failed.store(true);
        a.stop.store(true);
        a.helpers_wait.wake();
      }
      t.done.store(true);
      task_done(a, n);
    }
  }
}

// What the helpers found for the subdirectories of a job whose block is copied, or
// nullptr when they have not looked those up (the writer then looks them up itself).
const Task* looked_ahead(Walk& w, const Job& job) {
  if (!w.ahead) return nullptr;
  Ahead& a = *w.ahead;
  const int32_t k = job.old_number;
  a.needed.store(k);  // in the previous index's order, as the writer goes
  const int32_t at = a.scout_at.load();
  if (at >= 0 && at - k < Ahead::slots / 2) a.scout_waits.wake();
  // It never waits: a look-up still to come or under way costs less to make again than a
  // sleep and a wake-up, on the walk's one thread that cannot be helped.
  Task& t = a.slot(k);
  bool found = t.number.load() == k && t.done.load() && !a.failed.load();
  return found && t.subdirs == job.old.subdirs ? &t : nullptr;
}

}  // namespace

bool reuse_block(Walk& w, Job& job, dos::Dir& dir) {
  return as_it_was(w, job) || copy_instead(w, job, dir);
}

void add_copied_children(Walk& w, Job& job, std::vector<std::unique_ptr<Job>>& children,
                         const std::function<void(std::string_view)>& add_child) {
  const Task* t = looked_ahead(w, job);
  for (size_t i = 0; i < job.old.subdirs.size(); ++i) {
    add_child(job.old.subdirs[i]);
    children.back()->in_copy = true;
    if (t) {
      children.back()->looked = true;
      children.back()->look = t->looks[i];
    }
  }
}

bool start_looking_ahead(Walk& w, Ahead& a, int threads, std::vector<std::thread>& lookers) {
  for (int i = 0; i < threads - 1; ++i) {
    try {
      if (i == 0)
        lookers.emplace_back(scout, std::ref(a));
      else
        lookers.emplace_back(look_ahead, std::ref(w), std::ref(a));
    } catch (const std::system_error&) {
      break;  // no more threads to be had: fewer helpers, down to none
    } catch (const std::bad_alloc&) {
      break;  // nor memory for one, or for the list: those started are joined
    }
  }
  // Without a helper nothing is looked up ahead: the scout alone would only wait.
  return lookers.size() >= 2;
}

}  // namespace idx::walk
