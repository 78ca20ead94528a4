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

struct Job {
  std::vector<uint32_t> key;  // child positions from the root: pre-order is their order
  std::string name;           // own name
  bool root = false;
  bool entered = false;  // a plain directory: recorded by the walk
  Parent* parent = nullptr;
  enum State : int { pending, running, done };
  std::atomic<int> state{pending};
  bool by_reader = false;
  dos::Listing listing;
  std::vector<std::unique_ptr<Job>> children;  // subdirectories that may be entered, in order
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
  std::atomic<int> kept{0};  // directories held open for their subdirectories
  int keep = 0;              // at most this many
  std::vector<std::thread> threads;  // the readers
  Job* top = nullptr;                // the root's job: every unrecorded job is below it
  bool frugal = false;               // alone, keeping nothing open: no descriptor to spare
  // The writer sleeping until a reader has finished a job. (Not std::atomic::wait: the
  // C++ library of the Windows build, GCC 12's, can miss its wake-up where the system has
  // no futex, and the walk then never ends.)
  std::mutex done_mu;
  std::condition_variable done_cv;
  std::atomic<bool> writer_waits{false};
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

// No descriptor was free, and the walk could still need fewer.
bool starved(const Walk& w, dos::Fault f) {
  return f == dos::Fault::no_handles && !w.frugal;
}

// Opens the job's directory when it is plain; false when the walk must end, or with
// short_of set when it goes on and the job waits for descriptors.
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
  dos::Dir tmp;
  const dos::Dir* pdir = nullptr;
  dos::Fault f = parent_dir(w, *job.parent, tmp, pdir, err);
  if (f == dos::Fault::none) {
    uint8_t attrib = 0;
    f = dos::subdir_attrib(*pdir, job.name, w.drive, *w.roots, attrib, err);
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
  if (ok && dir.is_open()) {
    std::string err;
    dos::Fault f = dos::list_directory(dir, w.drive, listing, err);
    if (starved(w, f)) return false;
    if (f != dos::Fault::none && !empty_pass(f))
      fail(w, (job.root ? w.drive_path : dos_path(w, job.parent, job.name)) + ": " + err);
  }
  std::vector<std::unique_ptr<Job>> children;
  uint32_t pos = 0;
  for (const auto& it : listing.items) {
    std::string_view name = listing.name(it);
    if (it.attrib != dos::FA_DIREC || name[0] == '.') continue;
    auto child = std::make_unique<Job>();
    child->key = job.key;
    child->key.push_back(pos++);
    child->name = name;
    children.push_back(std::move(child));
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
  job.children = std::move(children);
  if (own) {
    own->up = parent;
    own->refs = job.children.size();
    if (w.kept.fetch_add(1) < w.keep) {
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

// Closes every directory the Parents of the jobs below job keep open.
void close_kept(Walk& w, Job& job) {
  for (auto& c : job.children) {
    if (!c) continue;
    for (Parent* p = c->parent; p; p = p->up) {
      if (p->dir.is_open()) {
        p->dir.close();
        w.kept.fetch_sub(1);
      }
    }
    close_kept(w, *c);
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

struct Writer {
  dos::TextWriter& dirs;
  dos::TextWriter& names;
  int32_t topfile = 0;
  std::string path;  // DOS path of the directory, names escaped
};

// Records a job and everything below it; false when the walk ended.
bool record(Walk& w, Writer& out, Job& job) {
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
  int32_t own = out.topfile++;
  const std::string tail = name_record_tail(own);
  write_name_record(out.names, job.root ? std::string_view(out.path) : job.name, tail);
  const dos::Listing& l = job.listing;
  for (const auto& it : l.items)
    if (dos::attrib_matches(0x27, it.attrib)) write_name_record(out.names, l.name(it), tail);
  dos::Listing().names.swap(job.listing.names);  // the names are written: free them now
  std::vector<dos::Listing::Item>().swap(job.listing.items);
  size_t len = out.path.size();
  for (auto& child : job.children) {
    obtain(w, *child);
    if (w.failed) return false;
    if (child->entered) {
      out.path += '\\';
      dos::escape_name(child->name, out.path);
      if (!record(w, out, *child)) return false;
      out.path.resize(len);
    }
    child.reset();
  }
  return true;
}

// Frees what a walk that ended early left: the jobs' Parents, in any order.
void release_all(Walk& w, Job& job) {
  for (auto& c : job.children) {
    if (!c) continue;
    release_all(w, *c);
    if (c->parent) release(w, c->parent);
    c->parent = nullptr;
  }
  job.children.clear();
}

}  // namespace

bool makedirs(const BuildTarget& target, dos::TextWriter& dirs, dos::TextWriter& names,
              int32_t& count, std::string& err) {
  Walk w;
  w.drive_path = std::string(1, target.letter) + ':';
  w.roots = &target.roots;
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
  for (int i = 0; i < threads - 1; ++i) {
    try {
      w.threads.emplace_back(reader, std::ref(w));
    } catch (const std::system_error&) {
      break;  // no more threads to be had: fewer readers, down to none
    }
  }
  w.readers = !w.threads.empty();
  Writer out{dirs, names, 0, std::string(1, target.letter) + ':'};
  bool ok = false;
  try {
    obtain(w, root);
    ok = record(w, out, root);
  } catch (const std::bad_alloc&) {
    fail(w, "drive " + w.drive_path + ", as there is not enough memory");
  }
  {
    std::lock_guard<std::mutex> g(w.mu);
    w.stop = true;
  }
  w.work_cv.notify_all();
  for (auto& t : w.threads) t.join();
  if (!ok) {
    release_all(w, root);
    err = w.error.empty() ? "the walk ended early" : w.error;
    return false;
  }
  count = out.topfile;
  return true;
}

}  // namespace idx
