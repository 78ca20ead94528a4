// The walk's own structures, shared by the three files that make it (nothing outside
// src/index/builder.cc, readers.cc and reuse.cc includes this):
//
//   readers.cc  the reader pool: a directory read once, on whichever thread gets it first,
//               its subdirectories queued, and the budget of directories kept open.
//   reuse.cc    the reuse decision: whether a directory's block may be copied from the
//               previous index instead of read, and the look-ahead that looks its
//               subdirectories up ahead of the writer.
//   builder.cc  the writer: both files in pre-order, the stamps beside them.
//
// A directory is a Job. Each goes through these stages, left to right:
//
//               queue_children()        take_job()            read_ahead()
//     pending ------------------> queue ---------> running -------------> done
//       |       (a std::set ordered by place:                               |
//       |        the walk's pre-order)                                      | obtain()
//       |  claim(): no reader has it                                        v
//       +------------------------------> the writer reads it --------> record()
//
// Readers take the earliest pending job; no more than Walk::window finished listings wait
// for the writer (Walk::ready counts them). The writer walks the tree in pre-order and
// reads a job itself when no reader has started it, so it never waits for the window.
// Short of memory or descriptors, a reader hands its job back pending and reading ahead
// stops (Walk::lean): the writer reads the rest in its own order.
//
// A Parent is a directory whose subdirectories are still to be opened. It lives while any
// of them is unopened or any of theirs lives (Parent::refs), so that the names reaching
// them from the nearest open ancestor stay known. Only Walk::keep Parents hold their
// directory open, whatever the depth: past that one is closed at once, and its
// subdirectories are opened by names from the nearest ancestor still open. The kept ones
// are a cache, oldest first (Walk::oldest); a thread pins a Parent's directory while it
// uses it (Parent::pins). Out of descriptors, a thread closes the oldest kept directory
// that nobody pins, keeps fewer from then on, and tries again; only when none is left to
// close does reading ahead stop, and the writer go on alone keeping nothing open.
//
// With a previous index, the walk goes through it alongside (Previous, in stamps.h), in
// its own order, which is the walk's: the writer reads it alone. A Job's StampEntry is its
// directory's entry there; may_copy (stamps.h) decides from it and the stamp taken now.
// When the watcher does not say what changed, an Ahead looks up ahead of the writer: a
// scout reads the stamps again on its own and puts each directory's subdirectories in a
// ring of Tasks; helpers take the tasks in order and look the subdirectories up by a path
// from the root:
//
//     scout --(Ahead::produced)--> ring of Tasks --(Ahead::taken)--> helpers
//                                        |                            | Task::done
//                                        +---- looked_ahead() <-------+
//                                               the writer, at Ahead::needed
//
// The scout waits when the ring is full until half of it is free; a helper waits until
// the scout has handed out a backlog of tasks (or has ended, or waits itself); the
// writer never waits for a task, and looks up itself what is not done when it comes to it.
// Every wait blocks on a Wakeup, and a wake-up is sent only to a thread that sleeps for
// what just came; nothing polls.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dos/find.h"
#include "index/builder.h"
#include "index/stamps.h"

namespace idx::walk {

// A sleep until some state another thread stores has moved. The waker stores the state,
// then looks whether anyone sleeps; the sleeper counts itself in, then looks at the state:
// both sequentially consistent, so either the sleeper sees the new state or the waker sees
// it sleeping and takes the mutex it sleeps under. (Not std::atomic::wait: the C++ library
// of the Windows build, GCC 12's, can miss its wake-up where the system has no futex.)
struct Wakeup {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<int> sleepers{0};

  template <class Ready>
  void wait(Ready ready) {
    if (ready()) return;
    std::unique_lock<std::mutex> g(mu);
    sleepers.fetch_add(1);
    cv.wait(g, ready);
    sleepers.fetch_sub(1);
  }
  void wake(bool all = true) {
    if (sleepers.load() == 0) return;
    std::lock_guard<std::mutex> g(mu);  // a sleeper sleeps, or has not yet looked again
    if (all)
      cv.notify_all();
    else
      cv.notify_one();
  }
};

// A directory whose subdirectories are still to be opened, open itself when the budget
// allowed.
struct Parent {
  dos::Dir dir;
  Parent* up = nullptr;
  std::string name;             // its own name in up
  std::atomic<size_t> refs{0};  // unopened subdirectories and living child Parents
  // Threads using dir now; -1 when it is not open (never kept, or closed for want of
  // descriptors). Only an unpinned directory is closed.
  std::atomic<int> pins{-1};
  bool was_kept = false;                      // it went into Walk's list of kept directories
  Parent *older = nullptr, *newer = nullptr;  // there, under Walk::cache_mu
};

// A subdirectory looked up ahead of the writer.
struct Look {
  dos::Fault fault = dos::Fault::other;
  uint8_t attrib = 0;
  dos::DirStamp stamp;
};

struct Job {
  // Its place in the walk's pre-order, for the readers' queue: the root's room is every
  // number, and a directory's subdirectories share out equal parts of the room after its
  // own place. Past some sixty levels of branching the room runs out and later ones share
  // a place, then taken in the order they were queued: the order only steers the readers
  // to what the writer needs next, never what is written. A number a job, whatever the
  // depth, where a list of positions from the root grew with it.
  uint64_t place = 0, room = UINT64_MAX;
  uint64_t queued = 0;  // when it was queued, from 1
  std::string name;     // own name
  uint32_t depth = 0;   // below the root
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
  bool copied = false;          // its block is to be copied from there
  bool in_copy = false;         // one of the subdirectories of a block that was copied
  Verdict why = Verdict::root;  // why it is read, when it is not copied
  int32_t old_number = 0;
  StampEntry old;
  bool looked = false;  // look holds its look-up, made ahead
  Look look;
  dos::Listing listing;
  std::vector<std::unique_ptr<Job>> children;  // subdirectories that may be entered, in order
  Job* next_freed = nullptr;                   // the list the jobs of a failed walk are freed in
};

// One directory's subdirectories to look up ahead of the writer.
struct Task {
  std::atomic<int32_t> number{-1};  // the directory's number in the previous index
  std::atomic<bool> done{false};
  std::vector<std::string> path;  // names from the root
  std::vector<std::string> subdirs;
  std::vector<Look> looks;
};

// Helpers look up the subdirectories of directories down to this depth; deeper, a path from
// the root costs more than the writer's own look-up from a directory it keeps open nearby,
// and copying it for every task would cost memory by the square of the depth.
inline constexpr size_t ahead_depth = 32;

struct Ahead {
  static constexpr int32_t slots = 4096;
  std::unique_ptr<Task[]> ring{new Task[slots]};
  Previous stamps;  // read again, on the scout's own
  // Each on a cache line of its own: the scout, the helpers and the writer move one each.
  alignas(64) std::atomic<int32_t> produced{0};   // tasks handed out: every number below it
  alignas(64) std::atomic<int32_t> taken{0};      // the next task for a helper
  alignas(64) std::atomic<int32_t> needed{0};     // the writer needs no task below this one
  alignas(64) std::atomic<int32_t> scout_at{-1};  // the task the scout waits to hand out, -1: none
  std::atomic<bool> scouted{false};               // the scout has ended
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};        // short of memory: the writer looks up everything itself
  static constexpr int32_t batch = 8;     // tasks a helper takes at once
  static constexpr int32_t backlog = 64;  // tasks handed out that wake a sleeping helper
  Wakeup scout_waits;                     // for the writer to move on, or a slot's task to be done
  Wakeup helpers_wait;                    // for the scout to hand a backlog out
  Task& slot(int32_t number) { return ring[number % slots]; }
};

struct JobOrder {
  bool operator()(const Job* a, const Job* b) const {
    return a->place != b->place ? a->place < b->place : a->queued < b->queued;
  }
};

struct Walk {
  std::string drive_path;  // "C:"
  dos::Dir root;
  dos::FileId drive;  // the drive's root: the walk never leaves its volume
  const std::vector<dos::FileId>* roots = nullptr;  // the drives' roots, never entered
  bool index_in_root = false;                       // BuildTarget::index_in_root
  std::mutex mu;                                    // guards queue, idle, stop and error
  std::condition_variable work_cv;
  std::set<Job*, JobOrder> queue;  // pending jobs, earliest in the walk first
  uint64_t queued = 0;             // jobs queued so far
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
  std::atomic<int> keep{0};  // at most this many
  std::mutex cache_mu;       // guards the list of kept directories
  Parent* oldest = nullptr;  // the list, oldest first
  Parent* newest = nullptr;
  std::atomic<int> evicted{0};       // kept directories closed for want of descriptors
  std::vector<std::thread> threads;  // the readers
  Job* top = nullptr;                // the root's job: every unrecorded job is below it
  bool frugal = false;               // alone, keeping nothing open: no descriptor to spare
  Wakeup writer_waits;               // for a reader to finish the job the writer needs
  // The writer's: the room of the last listing it wrote, for the next it reads itself, so
  // that a walk alone allocates no listing a directory.
  dos::Listing spare;
  Previous* prev = nullptr;
  Trust trust;  // of the previous index's stamps
  dos::TextWriter* stamps = nullptr;
  const std::vector<uint64_t>* changed = nullptr;
  std::vector<uint64_t>* recorded = nullptr;
  ReadDirs* read = nullptr;
  const std::function<void(const std::string&, Verdict)>* explain = nullptr;
  int32_t copied = 0;
  Ahead* ahead = nullptr;
};

// readers.cc
void fail(Walk& w, std::string why);
std::string dos_path(const Walk& w, const Parent* p, std::string_view name);
// Pins p's directory for use: false when it is not open.
bool pin(Parent& p);
// A Parent's directory pinned while it lives, or the walk's root.
struct Pinned {
  Parent* p = nullptr;
  Pinned() = default;
  Pinned(const Pinned&) = delete;
  Pinned& operator=(const Pinned&) = delete;
  ~Pinned() {
    if (p) p->pins.fetch_sub(1);
  }
};
// The nearest ancestor of p, p itself included, whose directory is open, pinned in pinned
// (none: the walk's root stands for it), and the names from it down to p.
const dos::Dir& nearest_open(const Walk& w, Parent& p, Pinned& pinned,
                             std::vector<std::string_view>& names);
// Closes the oldest kept directory that nobody uses, for want of descriptors; false when
// there is none.
bool evict(Walk& w);
void release(Walk& w, Parent* p);
// The writer hands back a listing it has written, emptied; a large one is freed.
void recycle(Walk& w, dos::Listing& written);
void reader(Walk& w);
// The writer's side: the job's listing, read by a reader or, when none has started it, here.
void obtain(Walk& w, Job& job);

// reuse.cc
// Whether the job's block is copied rather than read; when so, dir may hold the directory
// opened to look its subdirectories up in. A broken previous index ends the walk (false
// with w.failed, or true for a block not to be read either way).
bool reuse_block(Walk& w, Job& job, dos::Dir& dir);
// The subdirectories of a copied job, from its entry: looked up ahead when helpers did.
void add_copied_children(Walk& w, Job& job, std::vector<std::unique_ptr<Job>>& children,
                         const std::function<void(std::string_view)>& add_child);
// Starts the scout and its helpers on threads-1 threads; false when too few could start.
bool start_looking_ahead(Walk& w, Ahead& a, int threads, std::vector<std::thread>& lookers);
// Ends a walk whose previous index did not hold what its stamps promised.
bool stale(Walk& w);

}  // namespace idx::walk
