// The walk's reader pool: every directory is read once, by whichever thread gets to it
// first, and the listing serves both of the writer's passes, the file pass (mask 0x27,
// every entry that is not a directory) and the directory pass (entered only when the
// attribute is exactly 0x10 and the name has no leading dot). walk.h draws the stages.
//
// The count of descriptors free is measured when the walk starts, but something may still
// take some meanwhile. A directory that cannot be opened for want of one is no failure at
// first: the oldest directory kept open that no thread uses is closed, fewer are kept from
// then on, and the open is tried again. With none left to close, reading ahead stops as it
// does short of memory, the writer closes every directory the walk keeps, and it goes on
// alone, reaching each directory by names from the root. Only a walk already that frugal
// fails for want of descriptors.
#include <algorithm>
#include <new>

#include "dos/text.h"
#include "index/walk.h"

namespace idx::walk {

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

bool pin(Parent& p) {
  int v = p.pins.load();
  while (v >= 0)
    if (p.pins.compare_exchange_weak(v, v + 1)) return true;
  return false;
}

const dos::Dir& nearest_open(const Walk& w, Parent& p, Pinned& pinned,
                             std::vector<std::string_view>& names) {
  names.clear();
  Parent* a = &p;
  for (; !pin(*a); a = a->up) {
    // The root's own Parent may have no directory of its own: the walk's root stands for it.
    if (!a->up) {
      std::reverse(names.begin(), names.end());
      return w.root;
    }
    names.push_back(a->name);
  }
  pinned.p = a;
  std::reverse(names.begin(), names.end());
  return a->dir;
}

namespace {

void drop_kept(Walk& w, Parent& p) {
  (p.older ? p.older->newer : w.oldest) = p.newer;
  (p.newer ? p.newer->older : w.newest) = p.older;
  p.older = p.newer = nullptr;
}

// Closes the oldest kept directory that nobody uses; false when there is none.
bool close_oldest(Walk& w) {
  std::lock_guard<std::mutex> g(w.cache_mu);
  for (Parent* p = w.oldest; p; p = p->newer) {
    int unused = 0;
    if (!p->pins.compare_exchange_strong(unused, -1)) continue;
    p->dir.close();
    drop_kept(w, *p);
    w.kept.fetch_sub(1);
    return true;
  }
  return false;
}

// Gives the job's new Parent its directory to keep open, when the budget allows; it goes
// last in the list of kept directories. The writer alone, walking in pre-order, keeps the
// newest in place of the oldest, so that in a tree deeper than the budget the nearest
// ancestors stay open and no directory is reached through more than a few names.
void keep_open(Walk& w, Parent& own, dos::Dir& dir) {
  if (!dir.is_open()) return;  // not opened: its subdirectories are looked up through names
  if (w.kept.fetch_add(1) >= w.keep.load() && (w.readers || !close_oldest(w))) {
    w.kept.fetch_sub(1);
    return;
  }
  own.dir = std::move(dir);
  own.pins.store(0);
  own.was_kept = true;
  std::lock_guard<std::mutex> g(w.cache_mu);
  own.older = w.newest;
  (w.newest ? w.newest->newer : w.oldest) = &own;
  w.newest = &own;
}

}  // namespace

bool evict(Walk& w) {
  if (!close_oldest(w)) return false;
  // From now on, no more are kept than are open now.
  int now = w.kept.load();
  if (now < w.keep.load()) w.keep.store(now);
  w.evicted.fetch_add(1);
  return true;
}

void release(Walk& w, Parent* p) {
  while (p && p->refs.fetch_sub(1) == 1) {
    Parent* up = p->up;
    if (p->was_kept) {
      std::lock_guard<std::mutex> g(w.cache_mu);  // an eviction may be closing it
      if (p->dir.is_open()) {
        drop_kept(w, *p);
        w.kept.fetch_sub(1);
      }
    }
    delete p;
    p = up;
  }
}

void recycle(Walk& w, dos::Listing& written) {
  // Room for a directory of a few thousand entries is kept; a larger one is rare, and
  // would otherwise stay held after it was written.
  if (written.items.capacity() <= 4096 && written.names.capacity() <= (64 << 10) &&
      written.items.capacity() >= w.spare.items.capacity()) {
    written.clear();
    std::swap(w.spare, written);
  }
  dos::Listing().names.swap(written.names);
  std::vector<dos::Listing::Item>().swap(written.items);
}

namespace {

// The open directory of a parent: its own, pinned, or one opened through the names from
// its nearest open ancestor (then held in tmp).
dos::Fault parent_dir(Walk& w, Parent& p, Pinned& pinned, dos::Dir& tmp, const dos::Dir*& out,
                      std::string& err) {
  std::vector<std::string_view> names;
  const dos::Dir& from = nearest_open(w, p, pinned, names);
  if (names.empty() && pinned.p) {
    out = &from;
    return dos::Fault::none;
  }
  out = &tmp;
  return dos::open_below(from, names, tmp, err);
}

// A failure that an empty pass stands for, as a failing find-first does on DOS: the
// directory is gone or forbidden. Anything else must not lose a directory silently.
bool empty_pass(dos::Fault f) {
  return f == dos::Fault::gone || f == dos::Fault::forbidden || f == dos::Fault::link;
}

// No descriptor was free, and the walk could still need fewer.
bool starved(const Walk& w, dos::Fault f) {
  return f == dos::Fault::no_handles && !w.frugal;
}

// Opens a job's directory below the root when it is plain and must be read: its fault.
dos::Fault open_below_root(Walk& w, Job& job, dos::Dir& dir, std::string& err) {
  if (w.prev && reuse_block(w, job, dir)) return dos::Fault::none;
  Pinned pinned;
  dos::Dir tmp;
  const dos::Dir* pdir = nullptr;
  dos::Fault f = parent_dir(w, *job.parent, pinned, tmp, pdir, err);
  if (f != dos::Fault::none) return f;
  uint8_t attrib = 0;
  f = dos::subdir_attrib(*pdir, job.name, w.drive, *w.roots, attrib, err, &job.stamp);
  if (f == dos::Fault::gone) return dos::Fault::none;  // not there to record
  // Nothing of a directory in one that may be listed but not searched can be looked up:
  // a forbidden directory, recorded with an empty block as one that cannot be read.
  job.entered = f == dos::Fault::forbidden || attrib == dos::FA_DIREC;
  if (f == dos::Fault::none && job.entered) f = dos::open_subdir(*pdir, job.name, dir, err);
  return f;
}

// Opens the job's directory when it is plain and must be read; false when the walk must
// end, or with short_of set when it goes on and the job waits for descriptors.
bool open_job(Walk& w, Job& job, dos::Dir& dir, bool& short_of) {
  std::string err;
  dos::Fault f;
  do {
    if (job.root) job.entered = true;
    f = job.root ? dos::open_below(w.root, {}, dir, err) : open_below_root(w, job, dir, err);
  } while (f == dos::Fault::no_handles && evict(w));
  if (f == dos::Fault::none || (!job.root && empty_pass(f))) return true;
  short_of = starved(w, f);
  if (!short_of)
    fail(w, job.root ? w.drive_path + ": " + err : dos_path(w, job.parent, job.name) + ": " + err);
  return false;
}

// Shares the room below a job out among its children, in their order (walk.h, Job::place).
void place_children(const Job& job, std::vector<std::unique_ptr<Job>>& children) {
  const uint64_t n = children.size();
  const uint64_t share = n == 0 || job.room < 2 ? 0 : (job.room - 1) / n;
  const uint64_t next = job.place == UINT64_MAX ? job.place : job.place + 1;
  for (uint64_t i = 0; i < n; ++i) {
    children[i]->place = share ? next + i * share : next;
    children[i]->room = share;
  }
}

// Reads a job's directory and makes its children; no lock held. A subdirectory's full
// attribute is looked up here rather than while its parent is listed, so that on a cold
// cache those lookups, which read inodes from the disk, run on many threads at once.
// Everything is made before the job is changed: a read that runs out of memory, or false
// for one short of descriptors, leaves the job as it was, for the writer to read again.
bool read_job(Walk& w, Job& job, bool writer) {
  dos::Dir dir;
  bool short_of = false;
  bool ok = open_job(w, job, dir, short_of);
  if (short_of) return false;
  dos::Listing listing;
  if (writer) std::swap(listing, w.spare);
  bool listed = job.copied;
  if (ok && dir.is_open() && !job.copied) {
    std::string err;
    dos::Fault f;
    do f = dos::list_directory(dir, w.drive, listing, err);
    while (f == dos::Fault::no_handles && evict(w));
    if (starved(w, f)) return false;
    if (f != dos::Fault::none && !empty_pass(f))
      fail(w, (job.root ? w.drive_path : dos_path(w, job.parent, job.name)) + ": " + err);
    listed = f == dos::Fault::none;
  }
  std::vector<std::unique_ptr<Job>> children;
  auto add_child = [&](std::string_view name) {
    auto child = std::make_unique<Job>();
    child->name = name;
    child->depth = job.depth + 1;
    children.push_back(std::move(child));
  };
  auto entered = [&](const dos::Listing::Item& it) {
    return it.attrib == dos::FA_DIREC && listing.name(it)[0] != '.';
  };
  if (job.copied)
    add_copied_children(w, job, children, add_child);
  else
    children.reserve(std::count_if(listing.items.begin(), listing.items.end(), entered));
  for (const auto& it : listing.items)
    if (entered(it)) add_child(listing.name(it));
  if (w.readers) place_children(job, children);  // alone, the writer takes them in order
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
  // A copied directory's children are its entry's subdirectories: the names are kept once.
  if (job.copied) std::vector<std::string>().swap(job.old.subdirs);
  if (own) {
    own->up = parent;
    own->refs = job.children.size();
    keep_open(w, *own, dir);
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
    for (auto& c : job.children) {
      c->queued = ++w.queued;
      w.queue.insert(c.get());
    }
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

void finish_job(Walk& w, Job& job, Job::State state = Job::done) {
  job.state.store(state);
  w.writer_waits.wake();
}

void read_ahead(Walk& w, Job& job) {
  bool read = false;
  try {
    read = read_job(w, job, false);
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

// Closes every directory the walk keeps open; the writer's alone, no reader left.
void close_kept(Walk& w) {
  std::lock_guard<std::mutex> g(w.cache_mu);
  while (Parent* p = w.oldest) {
    p->pins.store(-1);
    p->dir.close();
    drop_kept(w, *p);
    w.kept.fetch_sub(1);
  }
}

// The writer's own read. Short of descriptors, it waits for the readers to stop, closes
// every directory the walk keeps and tries again: alone and keeping nothing open, the
// walk needs only a few.
void read_own(Walk& w, Job& job) {
  if (read_job(w, job, true)) return;
  stop_reading_ahead(w);
  for (auto& t : w.threads) t.join();
  w.threads.clear();
  close_kept(w);
  w.keep = 0;
  w.frugal = true;
  read_job(w, job, true);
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

}  // namespace

void reader(Walk& w) {
  while (Job* job = take_job(w, true)) read_ahead(w, *job);
}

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
    w.writer_waits.wait([&] { return job.state.load() != Job::running; });
  }
  if (job.by_reader && w.ready.fetch_sub(1) == w.window) {
    std::lock_guard<std::mutex> g(w.mu);  // readers may be held back by the window
    w.work_cv.notify_all();
  }
}

}  // namespace idx::walk
