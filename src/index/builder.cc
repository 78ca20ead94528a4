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

// A walk that holds no lock (the watcher's) may list the root just while another run's
// commit has one index file out of place, between the removal of the old file and the
// rename of the new: the pair on disk always holds both, and so does the root's block.
void list_index_files(dos::Listing& l) {
  bool dirs = false, names = false;
  for (const auto& it : l.items) {
    dirs = dirs || l.name(it) == dir_file;
    names = names || l.name(it) == names_file;
  }
  if (dirs && names) return;
  if (!dirs) l.add(dir_file, 0);
  if (!names) l.add(names_file, 0);
  l.sort();
}

// The job's block in the names file, numbered own: copied, or its own name and its files.
bool write_block(Walk& w, Writer& out, Job& job, int32_t own) {
  if (job.copied) {
    if (!copy_block(*w.prev, job.old, job.old_number, own, out.names)) return walk::stale(w);
    ++w.copied;
    return true;
  }
  if (job.has_old && !skip_block(*w.prev, job.old)) return walk::stale(w);
  const NameTail tail = name_record_tail(own);
  write_name_record(out.names, job.root ? std::string_view(out.path) : job.name, tail);
  if (job.root && w.index_in_root) list_index_files(job.listing);
  const dos::Listing& l = job.listing;
  // Most directories hold no name that needs an escape: looked at once for them all.
  const bool plain = !dos::any_needs_escape(l.names);
  for (const auto& it : l.items)
    if (dos::attrib_matches(0x27, it.attrib)) write_name_record(out.names, l.name(it), tail, plain);
  walk::recycle(w, job.listing);  // the names are written: their room is free now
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

// Writes a directory's own records: its record, its block of names and its stamps.
bool record_own(Walk& w, Writer& out, Job& job) {
  if (w.failed || !fits(w, out)) return false;
  write_dir_record(out.dirs, out.topfile, out.path);
  note(w, out, job);
  int32_t own = out.topfile++;
  uint64_t start = dos::text_position(out.names);
  if (!write_block(w, out, job, own)) return false;
  put_stamps(w, out, job, start);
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
// holds, and a stack that cannot grow for want of memory ends the process, where the list
// throws bad_alloc and the walk fails as short of memory.
bool record(Walk& w, Writer& out, Job& top) {
  if (!record_own(w, out, top)) return false;
  std::vector<Level> levels = {{&top, 0, 0, out.path.size()}};
  while (!levels.empty()) {
    Level& l = levels.back();
    Job& job = *l.job;
    const std::vector<std::string>& old = job.old.subdirs;
    if (l.next == job.children.size()) {
      for (; w.prev && l.old < old.size(); ++l.old)
        if (!skip_subdir(*w.prev)) return walk::stale(w);
      levels.pop_back();
      if (levels.empty()) break;
      Level& up = levels.back();
      out.path.resize(up.len);
      up.job->children[up.next++].reset();
      continue;
    }
    Job& child = *job.children[l.next];
    // A copied directory's subdirectories are those of its entry, one by one.
    if (w.prev && !(job.copied ? take_old(w, child) : find_old(w, old, l.old, child))) return false;
    walk::obtain(w, child);
    if (w.failed) return false;
    if (w.stamps) put_marker(*w.stamps, child.entered);
    if (child.entered) {
      out.path += '\\';
      dos::escape_name(child.name, out.path);
      if (!record_own(w, out, child)) return false;
      levels.push_back({&child, 0, 0, out.path.size()});  // l is not to be used after this
      continue;
    }
    if (child.has_old && !skip_below(*w.prev, child.old)) return walk::stale(w);
    job.children[l.next++].reset();
  }
  return true;
}

// Frees what a walk that ended early left: the jobs' Parents, in any order. The jobs are
// taken off the tree onto a list linked through themselves, so that a deep tree is freed
// neither by a call a level nor by allocating, which may fail here.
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
    if (job->parent) walk::release(w, job->parent);
    job->parent = nullptr;
    delete job;
  }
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
      } catch (const std::bad_alloc&) {
        break;  // nor memory for one, or for the list: those started are joined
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
  w.index_in_root = target.index_in_root;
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
  // Made before any thread starts: from then until they are joined nothing may throw out
  // of here, as a thread left joinable ends the process.
  std::string no_memory = "drive " + w.drive_path + ", as there is not enough memory";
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
    walk::fail(w, std::move(no_memory));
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
