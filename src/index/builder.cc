// The walk reads every directory once and serves both of its passes from that read: the
// file pass (mask 0x27, every entry that is not a directory) and the directory pass
// (entered only when the attribute is exactly 0x10 and the name has no leading dot).
//
// Reading directories costs far more than writing the index, so other threads read ahead:
// each directory read puts its subdirectories on a queue ordered by their place in the
// walk, readers take the earliest, and no more than a window of finished listings waits
// for the writer. The writer walks in pre-order and reads a directory itself when no
// reader has started it, so it never waits for the window.
//
// A directory stays open while subdirectories of it are still to be opened, so that each
// is opened by its own name alone. Only so many stay open, whatever the depth of the tree:
// past that, a directory is closed at once and its subdirectories are reached through the
// names from the nearest ancestor still open.
//
// The count of descriptors free is measured when the walk starts, but something may still
// take some meanwhile. A directory that cannot be opened for want of one is no failure at
// first: reading ahead stops as it does short of memory, the writer closes every directory
// the walk keeps, and it goes on alone, reaching each directory by names from the root.
// Only a walk already that frugal fails for want of descriptors.
#include "index/builder.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "dos/find.h"
#include "dos/process.h"
#include "dos/text.h"
#include "index/record.h"
#include "index/stamps.h"

namespace idx {
namespace {

// A directory whose subdirectories are still to be opened, open itself when the budget
// allowed. It lives while any of them is unopened or any of theirs lives, so that the
// names to reach them from an open ancestor stay known.
struct Parent {
  dos::Dir dir;
  Parent* up = nullptr;
  std::string name;             // its own name in up
  std::atomic<size_t> refs{0};  // unopened subdirectories and living child Parents
};

// A subdirectory looked up ahead of the writer.
struct Look {
  dos::Fault fault = dos::Fault::other;
  uint8_t attrib = 0;
  dos::DirStamp stamp;
};

struct Job {
  std::vector<uint32_t> key;  // child positions from the root: pre-order is their order
  std::string name;           // own name
  bool root = false;
  bool entered = false;  // a plain directory: recorded by the walk
  Parent* parent = nullptr;
  enum State : int { pending, running, done };
  std::atomic<int> state{pending};
  bool by_reader = false;
  bool listed = false;  // read whole, or its block copied
  dos::DirStamp stamp;  // taken before it was read
  // Its entry in the previous index, when that has one.
  bool has_old = false;
  bool copied = false;   // its block is to be copied from there
  bool in_copy = false;  // one of the subdirectories of a block that was copied
  int32_t old_number = 0;
  StampEntry old;
  bool looked = false;  // look holds its look-up, made ahead
  Look look;
  dos::Listing listing;
  std::vector<std::unique_ptr<Job>> children;  // subdirectories that may be entered, in order
  Job* next_freed = nullptr;                   // the list release_all frees
};

// While the walk copies on more than one thread, subdirectories are looked up ahead of the
// writer: a scout reads the stamps again on its own, in their order, and hands each
// directory's subdirectories to helpers, which look them up by a path from the root. The
// writer takes what they found when it copies that directory, once it has checked that
// they looked up what it needs, and looks up itself otherwise.
struct Task {
  std::atomic<int32_t> number{-1};  // the directory's number in the previous index
  std::atomic<bool> done{false};
  std::vector<std::string> path;  // names from the root
  std::vector<std::string> subdirs;
  std::vector<Look> looks;
};

struct Ahead {
  static constexpr int32_t slots = 4096;
  std::unique_ptr<Task[]> ring{new Task[slots]};
  Previous stamps;                   // read again, on the scout's own
  std::atomic<int32_t> produced{0};  // tasks handed out: every number below it
  std::atomic<int32_t> taken{0};     // the next task for a helper
  std::atomic<int32_t> needed{0};    // the writer needs no task below this one
  std::atomic<bool> scouted{false};  // the scout has ended
  std::atomic<bool> stop{false};
  // The scout or a helper ran out of memory: the writer looks up everything itself.
  std::atomic<bool> failed{false};
  Task& slot(int32_t number) { return ring[number % slots]; }
};

struct JobOrder {
  bool operator()(const Job* a, const Job* b) const { return a->key < b->key; }
};

struct Walk {
  std::string drive_path;  // "C:"
  dos::Dir root;
  dos::FileId drive;  // the drive's root: the walk never leaves its volume
  const std::vector<dos::FileId>* roots = nullptr;  // the drives' roots, never entered
  std::mutex mu;                                    // guards queue, idle, stop and error
  std::condition_variable work_cv;
  std::set<Job*, JobOrder> queue;  // pending jobs, earliest in the walk first
  int idle = 0;                    // readers waiting for work
  bool readers = false;            // any threads besides the writer
  bool stop = false;
  // Reading ahead ran out of memory: the writer reads the rest alone, in its own order.
  bool lean = false;
  std::string error;  // the first failure that ends the walk
  std::atomic<bool> failed{false};
  std::atomic<int> ready{0};  // listings read ahead and not yet written
  // At most this many listings wait for the writer. A wide window matters most on a cold
  // cache, where many reads must be in flight at once.
  int window = 4096;
  std::atomic<int> kept{0};          // directories held open for their subdirectories
  int keep = 0;                      // at most this many
  std::vector<std::thread> threads;  // the readers
  Job* top = nullptr;                // the root's job: every unrecorded job is below it
  bool frugal = false;               // alone, keeping nothing open: no descriptor to spare
  // The writer sleeping until a reader has finished a job. (Not std::atomic::wait: the
  // C++ library of the Windows build, GCC 12's, can miss its wake-up where the system has
  // no futex, and the walk then never ends.)
  std::mutex done_mu;
  std::condition_variable done_cv;
  std::atomic<bool> writer_waits{false};
  Previous* prev = nullptr;
  dos::TextWriter* stamps = nullptr;
  const std::vector<uint64_t>* changed = nullptr;
  std::vector<uint64_t>* recorded = nullptr;
  ReadDirs* read = nullptr;
  int32_t copied = 0;
  Ahead* ahead = nullptr;
};

// Ends the walk: readers stop, the writer stops at its next directory.
void fail(Walk& w, std::string why) {
  std::lock_guard<std::mutex> g(w.mu);
  if (w.error.empty()) w.error = std::move(why);
  w.failed = true;
  w.stop = true;
  w.work_cv.notify_all();
}

// The DOS path of a directory below the root, from the chain of its parents.
std::string dos_path(const Walk& w, const Parent* p, std::string_view name) {
  std::vector<std::string_view> names = {name};
  for (; p && p->up; p = p->up) names.push_back(p->name);
  std::string out = w.drive_path;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    out += '\\';
    dos::escape_name(*it, out);
  }
  return out;
}

void release(Walk& w, Parent* p) {
  while (p && p->refs.fetch_sub(1) == 1) {
    Parent* up = p->up;
    if (p->dir.is_open()) w.kept.fetch_sub(1);
    delete p;
    p = up;
  }
}

// The open directory of a parent: its own, or one opened through the names from its
// nearest open ancestor (then held in tmp).
dos::Fault parent_dir(Walk& w, const Parent& p, dos::Dir& tmp, const dos::Dir*& out,
                      std::string& err) {
  if (p.dir.is_open()) {
    out = &p.dir;
    return dos::Fault::none;
  }
  std::vector<std::string_view> names;
  const Parent* a = &p;
  for (; !a->dir.is_open() && a->up; a = a->up) names.push_back(a->name);
  std::reverse(names.begin(), names.end());
  // The root's own Parent may have no directory of its own: the walk's root stands for it.
  dos::Fault f = dos::open_below(a->dir.is_open() ? a->dir : w.root, names, tmp, err);
  out = &tmp;
  return f;
}

// A failure that an empty pass stands for, as a failing find-first does on DOS: the
// directory is gone or forbidden. Anything else must not lose a directory silently.
bool empty_pass(dos::Fault f) {
  return f == dos::Fault::gone || f == dos::Fault::forbidden || f == dos::Fault::link;
}

// The attribute and stamp of a job's directory, its parent not open: looked up through
// the names from the nearest open ancestor.
dos::Fault attrib_below(Walk& w, const Parent& p, Job& job, uint8_t& attrib, std::string& err) {
  std::vector<std::string_view> names;
  const Parent* a = &p;
  for (; !a->dir.is_open() && a->up; a = a->up) names.push_back(a->name);
  std::reverse(names.begin(), names.end());
  return dos::subdir_attrib_below(a->dir.is_open() ? a->dir : w.root, names, job.name, w.drive,
                                  *w.roots, attrib, err, job.stamp);
}

// Whether the directory of that identity is among those the watcher knows changed.
bool changed(const Walk& w, uint64_t ino) {
  return w.changed && std::binary_search(w.changed->begin(), w.changed->end(), ino);
}

// Whether the previous index's block of the job's directory is what a read would give:
// the directory was read then and its stamp has not moved since, and was already older
// than that walk by more than a tick of the clock (and no event named it).
bool unchanged(const Walk& w, Job& job) {
  const StampEntry& e = job.old;
  job.copied = job.has_old && e.listed && e.stamp.ino != 0 && e.stamp == job.stamp &&
               e.stamp.ctime < w.prev->trusted_before && e.stamp.mtime < w.prev->trusted_before &&
               !changed(w, e.stamp.ino);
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
  job.stamp = e.stamp;
  return true;
}

bool stale(Walk& w);

// A job whose block is copied from the previous index: a plain directory whose stamp has
// not moved. It is not opened for reading, nor is its parent; anything else is left to
// the walk's own look-up.
bool copy_instead(Walk& w, Job& job, dos::Dir& dir) {
  const Parent& p = *job.parent;
  uint8_t attrib = job.look.attrib;
  std::string err;
  dos::Fault f = job.looked        ? job.look.fault
                 : p.dir.is_open() ? dos::subdir_attrib(p.dir, job.name, w.drive, *w.roots, attrib,
                                                        err, &job.stamp)
                                   : attrib_below(w, p, job, attrib, err);
  if (job.looked) job.stamp = job.look.stamp;
  // Where a folder can become a link in place (Windows), its parent's times stay: the
  // parent's block copied lacks it, as a file entry.
  if (job.in_copy && f == dos::Fault::none && !(attrib & dos::FA_DIREC)) return stale(w);
  if (f != dos::Fault::none || attrib != dos::FA_DIREC || !unchanged(w, job)) return false;
  job.entered = true;
  // With a few subdirectories or more, they are looked up from it, a name each, rather than
  // by a path from an ancestor: opening it costs about what a few steps of a path do.
  if (!w.ahead && job.old.subdirs.size() >= 3 && p.dir.is_open())
    dos::open_subdir_to_look_in(p.dir, job.name, dir, err);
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
  auto hand_out = [&](StampEntry& e, int32_t number) {
    Task& t = a.slot(number);
    // Its slot's last task must be done and no longer needed.
    while (!a.stop && (number - a.needed.load() >= Ahead::slots ||
                       (t.number.load() >= 0 && !t.done.load(std::memory_order_acquire))))
      std::this_thread::sleep_for(std::chrono::microseconds(20));  // far enough ahead
    if (a.stop) return false;
    t.number.store(-1);
    t.done.store(false);
    t.path = path;
    t.subdirs = e.subdirs;
    t.looks.assign(e.subdirs.size(), Look());
    t.number.store(number, std::memory_order_release);
    a.produced.store(number + 1, std::memory_order_release);
    frames.push_back({std::move(e.subdirs), 0});
    return true;
  };
  // Short of memory, the scout ends as it does at the end of the stamps, and the writer
  // looks up itself what was not handed out.
  try {
    StampEntry e;
    int32_t number;
    bool ok = read_entry(a.stamps, e, number) && hand_out(e, number);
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
        ok = read_entry(a.stamps, e, number) && hand_out(e, number);
      }
    }
  } catch (const std::bad_alloc&) {
    a.failed.store(true);
  }
  a.scouted.store(true);
}

void look_ahead(Walk& w, Ahead& a) {
  constexpr int32_t batch = 8;  // tasks taken at once: fewer fights over the counter
  std::vector<std::string_view> names;
  std::string err;
  while (!a.stop) {
    int32_t n = a.taken.load();
    int32_t end = std::min(n + batch, a.produced.load(std::memory_order_acquire));
    if (n >= end) {
      if (a.scouted.load() && n >= a.produced.load()) return;
      std::this_thread::sleep_for(std::chrono::microseconds(20));  // the scout is behind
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
        // What this helper and the others look up is no longer used: the writer looks up
        // itself. The task is still marked done, as the writer may be waiting for it.
        a.failed.store(true);
        a.stop.store(true);
      }
      t.done.store(true, std::memory_order_release);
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
  Task& t = a.slot(k);
  for (;;) {
    if (a.failed.load()) return nullptr;  // tasks handed out may never be done
    int32_t n = t.number.load(std::memory_order_acquire);
    if (n == k && t.done.load(std::memory_order_acquire)) break;
    if (n > k || (a.scouted.load() && a.produced.load() <= k)) return nullptr;
    std::this_thread::yield();
  }
  return !a.failed.load() && t.subdirs == job.old.subdirs ? &t : nullptr;
}

// No descriptor was free, and the walk could still need fewer.
bool starved(const Walk& w, dos::Fault f) {
  return f == dos::Fault::no_handles && !w.frugal;
}

// Opens the job's directory when it is plain and must be read; false when the walk must
// end, or with short_of set when it goes on and the job waits for descriptors.
bool open_job(Walk& w, Job& job, dos::Dir& dir, bool& short_of) {
  std::string err;
  if (job.root) {
    job.entered = true;
    dos::Fault f = dos::open_below(w.root, {}, dir, err);
    if (f == dos::Fault::none) return true;
    short_of = starved(w, f);
    if (!short_of) fail(w, w.drive_path + ": " + err);
    return false;
  }
  if (w.prev && (as_it_was(w, job) || copy_instead(w, job, dir))) return true;
  dos::Dir tmp;
  const dos::Dir* pdir = nullptr;
  dos::Fault f = parent_dir(w, *job.parent, tmp, pdir, err);
  if (f == dos::Fault::none) {
    uint8_t attrib = 0;
    f = dos::subdir_attrib(*pdir, job.name, w.drive, *w.roots, attrib, err, &job.stamp);
    if (f == dos::Fault::gone) return true;  // not there to record
    // Nothing of a directory in one that may be listed but not searched can be looked up:
    // a forbidden directory, recorded with an empty block as one that cannot be read.
    job.entered = f == dos::Fault::forbidden || attrib == dos::FA_DIREC;
    if (f == dos::Fault::none && job.entered) f = dos::open_subdir(*pdir, job.name, dir, err);
  }
  if (f == dos::Fault::none || empty_pass(f)) return true;
  short_of = starved(w, f);
  if (!short_of) fail(w, dos_path(w, job.parent, job.name) + ": " + err);
  return false;
}

// Reads a job's directory and makes its children; no lock held. A subdirectory's full
// attribute is looked up here rather than while its parent is listed, so that on a cold
// cache those lookups, which read inodes from the disk, run on many threads at once.
// Everything is made before the job is changed: a read that runs out of memory, or false
// for one short of descriptors, leaves the job as it was, for the writer to read again.
bool read_job(Walk& w, Job& job) {
  dos::Dir dir;
  bool short_of = false;
  bool ok = open_job(w, job, dir, short_of);
  if (short_of) return false;
  dos::Listing listing;
  bool listed = job.copied;
  if (ok && dir.is_open() && !job.copied) {
    std::string err;
    dos::Fault f = dos::list_directory(dir, w.drive, listing, err);
    if (starved(w, f)) return false;
    if (f != dos::Fault::none && !empty_pass(f))
      fail(w, (job.root ? w.drive_path : dos_path(w, job.parent, job.name)) + ": " + err);
    listed = f == dos::Fault::none;
  }
  std::vector<std::unique_ptr<Job>> children;
  uint32_t pos = 0;
  auto add_child = [&](std::string_view name) {
    auto child = std::make_unique<Job>();
    if (w.readers) {  // the queue's order; the writer alone takes them in order anyway
      child->key = job.key;
      child->key.push_back(pos++);
    }
    child->name = name;
    children.push_back(std::move(child));
  };
  if (job.copied) {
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
  for (const auto& it : listing.items) {
    std::string_view name = listing.name(it);
    if (it.attrib == dos::FA_DIREC && name[0] != '.') add_child(name);
  }
  std::unique_ptr<Parent> own;
  if (!children.empty()) {
    own = std::make_unique<Parent>();
    own->name = job.name;
  }
  // Nothing from here on allocates.
  Parent* parent = job.parent;
  job.parent = nullptr;
  job.listing = std::move(listing);
  job.listed = listed;
  job.children = std::move(children);
  if (own) {
    own->up = parent;
    own->refs = job.children.size();
    if (!dir.is_open()) {
      // not opened: its subdirectories are looked up through names
    } else if (w.kept.fetch_add(1) < w.keep) {
      own->dir = std::move(dir);
    } else {
      w.kept.fetch_sub(1);
    }
    if (parent) parent->refs.fetch_add(1);  // the new Parent keeps the chain known
    for (auto& c : job.children) c->parent = own.get();
    own.release();  // freed by release() once nothing needs it
  }
  release(w, parent);  // this job is opened
  return true;
}

// Reading ahead is for speed alone: short of memory or descriptors, it stops, and the
// writer reads what is left itself, needing no more than a walk on one thread.
void stop_reading_ahead(Walk& w) {
  {
    std::lock_guard<std::mutex> g(w.mu);
    w.lean = true;
  }
  w.work_cv.notify_all();
}

// Queues a read job's children for the readers, waking as many as there is new work.
void queue_children(Walk& w, Job& job) {
  if (job.children.empty() || !w.readers) return;  // alone, the writer reads in its own order
  int wake;
  try {
    std::lock_guard<std::mutex> g(w.mu);
    for (auto& c : job.children) w.queue.insert(c.get());
    wake = std::min(w.idle, static_cast<int>(job.children.size()));
  } catch (const std::bad_alloc&) {
    stop_reading_ahead(w);  // the children not queued stay pending: the writer reads them
    return;
  }
  for (int i = 0; i < wake; ++i) w.work_cv.notify_one();
}

// Takes the earliest pending job, or nullptr; with wait set, sleeps until there is one.
Job* take_job(Walk& w, bool wait) {
  std::unique_lock<std::mutex> g(w.mu);
  while (!w.stop && !w.lean && (w.queue.empty() || w.ready.load() >= w.window)) {
    if (!wait) return nullptr;
    ++w.idle;
    w.work_cv.wait(g);
    --w.idle;
  }
  if (w.stop || w.lean) return nullptr;
  Job* job = *w.queue.begin();
  w.queue.erase(w.queue.begin());
  job->state.store(Job::running);
  return job;
}

// Either the writer sees the job's new state before it sleeps, or this sees it waiting and
// wakes it: both sides store, then load the other's, all sequentially consistent.
void finish_job(Walk& w, Job& job, Job::State state = Job::done) {
  job.state.store(state);
  if (w.writer_waits.load()) {
    std::lock_guard<std::mutex> g(w.done_mu);  // it sleeps, or has not yet looked again
    w.done_cv.notify_all();
  }
}

void read_ahead(Walk& w, Job& job) {
  bool read = false;
  try {
    read = read_job(w, job);
  } catch (const std::bad_alloc&) {
  }
  if (!read) {
    stop_reading_ahead(w);
    finish_job(w, job, Job::pending);  // as it was: the writer reads it
    return;
  }
  job.by_reader = true;
  w.ready.fetch_add(1);
  queue_children(w, job);
  finish_job(w, job);
}

void reader(Walk& w) {
  while (Job* job = take_job(w, true)) read_ahead(w, *job);
}

// Closes every directory the Parents of the jobs below job keep open. The jobs on the way
// down are a list, not calls: a tree may be deeper than the stack holds.
void close_kept(Walk& w, Job& job) {
  std::vector<Job*> todo = {&job};
  while (!todo.empty()) {
    Job* j = todo.back();
    todo.pop_back();
    for (auto& c : j->children) {
      if (!c) continue;
      for (Parent* p = c->parent; p; p = p->up) {
        if (p->dir.is_open()) {
          p->dir.close();
          w.kept.fetch_sub(1);
        }
      }
      todo.push_back(c.get());
    }
  }
}

// The writer's own read. Short of descriptors, it waits for the readers to stop, closes
// every directory the walk keeps and tries again: alone and keeping nothing open, the
// walk needs only a few.
void read_own(Walk& w, Job& job) {
  if (read_job(w, job)) return;
  stop_reading_ahead(w);
  for (auto& t : w.threads) t.join();
  w.threads.clear();
  close_kept(w, *w.top);
  w.keep = 0;
  w.frugal = true;
  read_job(w, job);
}

// Takes a job no reader has started, for the writer to read itself.
bool claim(Walk& w, Job& job) {
  if (job.state.load(std::memory_order_acquire) != Job::pending) return false;
  std::lock_guard<std::mutex> g(w.mu);
  if (job.state.load() != Job::pending) return false;
  w.queue.erase(&job);
  job.state.store(Job::running);
  return true;
}

// The writer's side: the job's listing, read by a reader or, when none has started it, here.
void obtain(Walk& w, Job& job) {
  if (!w.readers) {
    read_own(w, job);
    job.state.store(Job::done);
    return;
  }
  while (job.state.load(std::memory_order_acquire) != Job::done) {
    if (claim(w, job)) {
      read_own(w, job);
      queue_children(w, job);
      job.state.store(Job::done);
      return;
    }
    // A reader has it: help with the jobs after it meanwhile, and sleep only when none is
    // left. A reader short of memory hands it back, pending.
    if (Job* other = take_job(w, false)) {
      read_ahead(w, *other);
      continue;
    }
    std::unique_lock<std::mutex> g(w.done_mu);
    w.writer_waits.store(true);
    w.done_cv.wait(g, [&] { return job.state.load() != Job::running; });
    w.writer_waits.store(false);
  }
  if (job.by_reader && w.ready.fetch_sub(1) == w.window) {
    std::lock_guard<std::mutex> g(w.mu);  // readers may be held back by the window
    w.work_cv.notify_all();
  }
}

// Ends a walk whose previous index did not hold what its stamps promised.
bool stale(Walk& w) {
  w.prev->broken = true;
  fail(w, "the previous index does not match its stamps");
  return false;
}

struct Writer {
  dos::TextWriter& dirs;
  dos::TextWriter& names;
  int32_t topfile = 0;
  std::string path;  // DOS path of the directory, names escaped
  std::vector<std::string_view> subdirs;
};

// Writes a job's own records: its directory, its names and its stamps; false when the walk
// ended.
bool record_one(Walk& w, Writer& out, Job& job) {
  if (w.failed) return false;
  if (out.path.size() > max_record - 16) {
    fail(w, out.path.substr(0, 60) + "...: the path is longer than an index record may be (" +
                std::to_string(max_record) + " bytes)");
    return false;
  }
  if (out.topfile == INT32_MAX) {
    fail(w, "the drive holds more directories than an index can number");
    return false;
  }
  write_dir_record(out.dirs, out.topfile, out.path);
  if (w.recorded) w.recorded->push_back(job.stamp.ino);
  if (w.read && !job.copied && !w.read->over) {
    if (w.read->dirs.size() < w.read->max) {
      w.read->dirs.emplace_back(out.path, job.stamp);
    } else {
      w.read->over = true;
      decltype(w.read->dirs)().swap(w.read->dirs);
    }
  }
  int32_t own = out.topfile++;
  uint64_t start = dos::text_position(out.names);
  if (job.copied) {
    if (!copy_block(*w.prev, job.old, job.old_number, own, out.names)) return stale(w);
    ++w.copied;
  } else {
    if (job.has_old && !skip_block(*w.prev, job.old)) return stale(w);
    const std::string tail = name_record_tail(own);
    write_name_record(out.names, job.root ? std::string_view(out.path) : job.name, tail);
    const dos::Listing& l = job.listing;
    for (const auto& it : l.items)
      if (dos::attrib_matches(0x27, it.attrib)) write_name_record(out.names, l.name(it), tail);
    dos::Listing().names.swap(job.listing.names);  // the names are written: free them now
    std::vector<dos::Listing::Item>().swap(job.listing.items);
  }
  if (w.stamps) {
    std::vector<std::string_view>& subdirs = out.subdirs;  // kept: no allocation a directory
    subdirs.clear();
    for (const auto& c : job.children) subdirs.push_back(c->name);
    put_entry(*w.stamps, job.stamp, job.listed, dos::text_position(out.names) - start, subdirs);
  }
  return true;
}

// A directory being recorded: its subdirectories before next are done, as are those of
// the previous index before old; its path ends at len.
struct Level {
  Job* job;
  size_t next = 0;
  size_t old = 0;
  size_t len = 0;
};

// Records a job and everything below it, in pre-order; false when the walk ended. The
// directories on the way down are a list, not calls: a tree may be deeper than the stack
// holds, and a stack that cannot grow for want of memory kills the process, where the list
// throws bad_alloc and the walk fails as short of memory.
bool record(Walk& w, Writer& out, Job& top) {
  if (!record_one(w, out, top)) return false;
  std::vector<Level> levels = {{&top, 0, 0, out.path.size()}};
  while (!levels.empty()) {
    Level& l = levels.back();
    Job& job = *l.job;
    const std::vector<std::string>& old = job.old.subdirs;
    if (l.next == job.children.size()) {
      for (; w.prev && l.old < old.size(); ++l.old)
        if (!skip_subdir(*w.prev)) return stale(w);
      levels.pop_back();
      if (levels.empty()) break;
      Level& up = levels.back();
      out.path.resize(up.len);
      up.job->children[up.next++].reset();
      continue;
    }
    std::unique_ptr<Job>& child = job.children[l.next];
    if (w.prev) {
      // Those of the previous index that are no longer here are passed over; one of the
      // same name gives its entry.
      for (; l.old < old.size() && old[l.old] < child->name; ++l.old)
        if (!skip_subdir(*w.prev)) return stale(w);
      if (l.old < old.size() && old[l.old] == child->name) {
        ++l.old;
        bool entered;
        if (!read_marker(*w.prev, entered) ||
            (entered && !read_entry(*w.prev, child->old, child->old_number)))
          return stale(w);
        child->has_old = entered;
      }
    }
    obtain(w, *child);
    if (w.failed) return false;
    if (w.stamps) put_marker(*w.stamps, child->entered);
    if (child->entered) {
      out.path += '\\';
      dos::escape_name(child->name, out.path);
      if (!record_one(w, out, *child)) return false;
      levels.push_back({child.get(), 0, 0, out.path.size()});  // l is no longer to be used
      continue;
    }
    if (child->has_old && !skip_below(*w.prev, child->old)) return stale(w);
    child.reset();
    ++l.next;
  }
  return true;
}

// Frees what a walk that ended early left: the jobs' Parents, in any order. The jobs are
// taken off the tree onto a list linked through themselves, so that a deep tree is freed
// neither by calls a level nor by allocating, which may fail here.
void release_all(Walk& w, Job& top) {
  Job* list = nullptr;
  auto take_children = [&list](Job& job) {
    for (auto& c : job.children) {
      if (!c) continue;
      c->next_freed = list;
      list = c.release();
    }
    job.children.clear();
  };
  take_children(top);
  while (Job* job = list) {
    list = job->next_freed;
    take_children(*job);
    if (job->parent) release(w, job->parent);
    delete job;
  }
}

}  // namespace

bool makedirs(const BuildTarget& target, dos::TextWriter& dirs, dos::TextWriter& names,
              WalkCount& count, std::string& err) {
  Walk w;
  w.drive_path = std::string(1, target.letter) + ':';
  w.roots = &target.roots;
  w.prev = target.previous;
  w.stamps = target.stamps;
  w.changed = target.previous ? target.changed : nullptr;
  w.recorded = target.recorded;
  if (w.recorded) w.recorded->clear();
  w.read = target.read;
  if (w.read) {
    w.read->over = false;
    w.read->dirs.clear();
  }
  dos::Fault f = dos::open_root_dir(target.root, w.root, w.drive, err);
  if (f != dos::Fault::none) {
    err = target.root + ": " + err;
    return false;
  }
  // Each thread may hold two directories open while it opens one: its parent, reached
  // through names, and the directory itself. The rest may be kept for subdirectories.
  constexpr int fixed = 4;  // the root, and a few for the C library
  int spare = target.handles - fixed;
  int threads = std::clamp(std::min(target.threads, spare / 4), 1, 32);
  w.keep = std::max(0, spare - 2 * threads);
  if (threads > 1) dos::prepare_helper_threads();
  Job root;
  root.root = true;
  w.top = &root;
  // Blocks are copied in the order of the previous index, which the writer reads alone;
  // a scout and two helpers or more look up ahead of it. They hold no directory open. When
  // the changes are known, the few look-ups left are the writer's.
  std::unique_ptr<Ahead> ahead;
  std::vector<std::thread> lookers;
  // Made before any thread starts: from then on until they are joined nothing may throw,
  // as a thread left joinable ends the process.
  std::string no_memory = "drive " + w.drive_path + ", as there is not enough memory";
  if (w.prev && threads >= 4 && !w.changed) {
    ahead = std::make_unique<Ahead>();
    if (!read_stamps_again(*w.prev, ahead->stamps)) ahead.reset();
  }
  for (int i = 0; i < threads - 1 && (!w.prev || ahead); ++i) {
    try {
      if (!w.prev)
        w.threads.emplace_back(reader, std::ref(w));
      else if (i == 0)
        lookers.emplace_back(scout, std::ref(*ahead));
      else
        lookers.emplace_back(look_ahead, std::ref(w), std::ref(*ahead));
    } catch (const std::system_error&) {
      break;  // no more threads to be had: fewer readers, down to none
    } catch (const std::bad_alloc&) {
      break;  // nor memory for one, or for the list: the threads started must be joined
    }
  }
  w.readers = !w.threads.empty();
  // Without a helper nothing is looked up ahead: the scout alone would only wait.
  if (ahead && lookers.size() >= 2) w.ahead = ahead.get();
  Writer out{dirs, names, 0, std::string(1, target.letter) + ':', {}};
  bool ok = false;
  try {
    if (w.prev && !read_entry(*w.prev, root.old, root.old_number)) {
      stale(w);
    } else {
      root.has_old = w.prev != nullptr;
      obtain(w, root);
      ok = record(w, out, root);
    }
  } catch (const std::bad_alloc&) {
    fail(w, std::move(no_memory));
  }
  {
    std::lock_guard<std::mutex> g(w.mu);
    w.stop = true;
  }
  if (ahead) ahead->stop = true;
  w.work_cv.notify_all();
  for (auto& t : w.threads) t.join();
  for (auto& t : lookers) t.join();
  if (!ok) {
    release_all(w, root);
    err = w.error.empty() ? "the walk ended early" : w.error;
    return false;
  }
  count = {out.topfile, w.copied};
  return true;
}

}  // namespace idx
