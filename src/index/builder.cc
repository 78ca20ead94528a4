// The writer of the two files: the walk's own thread records the drive in pre-order, each
// directory's record in the directory file and its block of names in the names file, and,
// when asked, its stamp beside them. The listings come from the reader pool
// (readers.cc), a block copied from the previous index from the reuse decision
// (reuse.cc); walk.h names the structures and draws the stages a directory goes through.
#include "index/builder.h"

#include <algorithm>
#include <new>
#include <system_error>

#include "dos/process.h"
#include "dos/text.h"
#include "index/record.h"
#include "index/walk.h"

namespace idx {
namespace {

using walk::Job;
using walk::Walk;

struct Writer {
  dos::TextWriter& dirs;
  dos::TextWriter& names;
  int32_t topfile = 0;
  std::string path;  // DOS path of the directory, names escaped
  std::vector<std::string_view> subdirs;
};

// Whether one more directory fits an index: its record and its number.
bool fits(Walk& w, const Writer& out) {
  if (out.path.size() > max_record - 16) {
    walk::fail(w, out.path.substr(0, 60) + "...: the path is longer than an index record may be (" +
                      std::to_string(max_record) + " bytes)");
    return false;
  }
  if (out.topfile == INT32_MAX) {
    walk::fail(w, "the drive holds more directories than an index can number");
    return false;
  }
  return true;
}

// Tells the caller what it asked to know of the directory: its identity, and when it was
// read rather than copied, its path and stamp, and why.
void note(Walk& w, const Writer& out, const Job& job) {
  if (w.recorded) w.recorded->push_back(job.stamp.ino);
  if (job.copied) return;
  if (w.explain)
    (*w.explain)(out.path, !w.prev ? Verdict::full : job.root ? Verdict::root : job.why);
  if (!w.read || w.read->over) return;
  if (w.read->dirs.size() < w.read->max) {
    w.read->dirs.emplace_back(out.path, job.stamp);
  } else {
    w.read->over = true;
    decltype(w.read->dirs)().swap(w.read->dirs);
  }
}

// The job's block in the names file, numbered own: copied, or its own name and its files.
bool write_block(Walk& w, Writer& out, Job& job, int32_t own) {
  if (job.copied) {
    if (!copy_block(*w.prev, job.old, job.old_number, own, out.names)) return walk::stale(w);
    ++w.copied;
    return true;
  }
  if (job.has_old && !skip_block(*w.prev, job.old)) return walk::stale(w);
  const std::string tail = name_record_tail(own);
  write_name_record(out.names, job.root ? std::string_view(out.path) : job.name, tail);
  const dos::Listing& l = job.listing;
  for (const auto& it : l.items)
    if (dos::attrib_matches(0x27, it.attrib)) write_name_record(out.names, l.name(it), tail);
  dos::Listing().names.swap(job.listing.names);  // the names are written: free them now
  std::vector<dos::Listing::Item>().swap(job.listing.items);
  return true;
}

void put_stamps(Walk& w, Writer& out, const Job& job, uint64_t block_start) {
  if (!w.stamps) return;
  std::vector<std::string_view>& subdirs = out.subdirs;  // kept: no allocation a directory
  subdirs.clear();
  for (const auto& c : job.children) subdirs.push_back(c->name);
  put_entry(*w.stamps, job.stamp, job.listed, dos::text_position(out.names) - block_start, subdirs);
}

// Goes through the previous index's subdirectories of a directory, old, from the o-th on,
// up to child's name: those no longer here are passed over, one of the same name gives
// child its entry. False when the previous index is broken (the walk ends).
bool take_old(Walk& w, Job& child);
bool find_old(Walk& w, const std::vector<std::string>& old, size_t& o, Job& child) {
  for (; o < old.size() && old[o] < child.name; ++o)
    if (!skip_subdir(*w.prev)) return walk::stale(w);
  if (o == old.size() || old[o] != child.name) return true;
  ++o;
  return take_old(w, child);
}

// Gives child what the previous index holds of it, which comes next there.
bool take_old(Walk& w, Job& child) {
  bool entered;
  if (!read_marker(*w.prev, entered) ||
      (entered && !read_entry(*w.prev, child.old, child.old_number)))
    return walk::stale(w);
  child.has_old = entered;
  return true;
}

bool record(Walk& w, Writer& out, Job& job);

// Records a subdirectory that was obtained: entered, or passed over with what the previous
// index held of it.
bool record_child(Walk& w, Writer& out, Job& child) {
  if (w.stamps) put_marker(*w.stamps, child.entered);
  if (!child.entered) return !child.has_old || skip_below(*w.prev, child.old) || walk::stale(w);
  size_t len = out.path.size();
  out.path += '\\';
  dos::escape_name(child.name, out.path);
  if (!record(w, out, child)) return false;
  out.path.resize(len);
  return true;
}

bool record_children(Walk& w, Writer& out, Job& job) {
  size_t o = 0;  // the previous index's subdirectories passed so far
  const std::vector<std::string>& old = job.old.subdirs;
  for (auto& child : job.children) {
    // A copied directory's subdirectories are those of its entry, one by one.
    if (w.prev && !(job.copied ? take_old(w, *child) : find_old(w, old, o, *child))) return false;
    walk::obtain(w, *child);
    if (w.failed || !record_child(w, out, *child)) return false;
    child.reset();
  }
  for (; w.prev && o < old.size(); ++o)
    if (!skip_subdir(*w.prev)) return walk::stale(w);
  return true;
}

// Records a job and everything below it; false when the walk ended.
bool record(Walk& w, Writer& out, Job& job) {
  if (w.failed || !fits(w, out)) return false;
  write_dir_record(out.dirs, out.topfile, out.path);
  note(w, out, job);
  int32_t own = out.topfile++;
  uint64_t start = dos::text_position(out.names);
  if (!write_block(w, out, job, own)) return false;
  put_stamps(w, out, job, start);
  return record_children(w, out, job);
}

// Frees what a walk that ended early left: the jobs' Parents, in any order.
void release_all(Walk& w, Job& job) {
  for (auto& c : job.children) {
    if (!c) continue;
    release_all(w, *c);
    if (c->parent) walk::release(w, c->parent);
    c->parent = nullptr;
  }
  job.children.clear();
}

// Starts the readers, or with a previous index the look-ahead, on up to threads-1 threads.
void start_threads(Walk& w, int threads, std::unique_ptr<walk::Ahead>& ahead,
                   std::vector<std::thread>& lookers) {
  if (threads > 1) dos::prepare_helper_threads();
  if (!w.prev) {
    for (int i = 0; i < threads - 1; ++i) {
      try {
        w.threads.emplace_back(walk::reader, std::ref(w));
      } catch (const std::system_error&) {
        break;  // no more threads to be had: fewer readers, down to none
      }
    }
    w.readers = !w.threads.empty();
    return;
  }
  // Blocks are copied in the order of the previous index, which the writer reads alone;
  // a scout and two helpers or more look up ahead of it. They hold no directory open. When
  // the changes are known, the few look-ups left are the writer's.
  if (threads < 4 || w.changed) return;
  ahead = std::make_unique<walk::Ahead>();
  if (!read_stamps_again(*w.prev, ahead->stamps)) return ahead.reset();
  if (walk::start_looking_ahead(w, *ahead, threads, lookers)) w.ahead = ahead.get();
}

void stop_threads(Walk& w, walk::Ahead* ahead, std::vector<std::thread>& lookers) {
  {
    std::lock_guard<std::mutex> g(w.mu);
    w.stop = true;
  }
  w.work_cv.notify_all();
  if (ahead) {
    ahead->stop = true;
    for (walk::Wakeup* u : {&ahead->scout_waits, &ahead->helpers_wait}) u->wake();
  }
  for (auto& t : w.threads) t.join();
  for (auto& t : lookers) t.join();
}

void start_walk(const BuildTarget& target, Walk& w) {
  w.drive_path = std::string(1, target.letter) + ':';
  w.roots = &target.roots;
  w.prev = target.previous;
  if (w.prev) w.trust = {w.prev->walk_start, w.prev->granularity};
  w.stamps = target.stamps;
  w.changed = target.previous ? target.changed : nullptr;
  w.recorded = target.recorded;
  if (w.recorded) w.recorded->clear();
  w.read = target.read;
  if (w.read) {
    w.read->over = false;
    w.read->dirs.clear();
  }
  w.explain = target.explain;
}

}  // namespace

bool makedirs(const BuildTarget& target, dos::TextWriter& dirs, dos::TextWriter& names,
              WalkCount& count, std::string& err) {
  Walk w;
  start_walk(target, w);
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
  Job root;
  root.root = true;
  w.top = &root;
  std::unique_ptr<walk::Ahead> ahead;
  std::vector<std::thread> lookers;
  start_threads(w, threads, ahead, lookers);
  Writer out{dirs, names, 0, std::string(1, target.letter) + ':', {}};
  bool ok = false;
  try {
    if (w.prev && !read_entry(*w.prev, root.old, root.old_number)) {
      walk::stale(w);
    } else {
      root.has_old = w.prev != nullptr;
      walk::obtain(w, root);
      ok = record(w, out, root);
    }
  } catch (const std::bad_alloc&) {
    walk::fail(w, "drive " + w.drive_path + ", as there is not enough memory");
  }
  stop_threads(w, ahead.get(), lookers);
  if (!ok) {
    release_all(w, root);
    err = w.error.empty() ? "the walk ended early" : w.error;
    return false;
  }
  count = {out.topfile, w.copied, w.evicted.load(), w.lean || w.frugal};
  return true;
}

}  // namespace idx
