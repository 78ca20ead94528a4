// The walk reads every directory once and serves both of its passes from that read: the
// file pass (mask 0x27, every entry that is not a directory) and the directory pass
// (entered only when the attribute is exactly 0x10 and the name has no leading dot).
//
// Reading directories costs far more than writing the index, so other threads read ahead:
// each directory read puts its subdirectories on a queue ordered by their place in the
// walk, readers take the earliest, and no more than a window of finished listings waits
// for the writer. The writer walks in pre-order and reads a directory itself when no
// reader has started it, so it never waits for the window.
#include "index/builder.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "dos/find.h"
#include "dos/safefile.h"
#include "dos/text.h"
#include "index/record.h"

namespace idx {
namespace {

// A directory kept open until all its subdirectories are opened relative to it: one name
// to look up per open instead of a whole path.
struct DirFd {
  int fd;
  std::atomic<size_t> unopened;
};

struct Job {
  std::vector<uint32_t> key;  // child positions from the root: pre-order is their order
  std::string name;           // own name
  bool root = false;
  bool entered = false;  // a plain directory, read: recorded by the walk
  DirFd* parent = nullptr;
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
  int rootfd = -1;
  unsigned long dev = 0;  // the drive's device: the walk never leaves it
  std::mutex mu;          // guards queue, idle and stop
  std::condition_variable work_cv;
  std::set<Job*, JobOrder> queue;  // pending jobs, earliest in the walk first
  int idle = 0;                    // readers waiting for work
  bool readers = false;            // any threads besides the writer
  bool stop = false;
  std::atomic<int> ready{0};  // listings read ahead and not yet written
  // At most this many listings wait for the writer. Each may hold its directory open, so
  // the window also stays well inside the descriptors the process may have. A wide
  // window matters most on a cold cache, where many reads must be in flight at once.
  int window = 4096;
};

bool is_temp_name(std::string_view name) {
  for (const char* f : {dir_file, names_file}) {
    std::string prefix = std::string(f) + dos::temp_infix;
    if (name.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

// Reads a job's directory and makes its children; no lock held. A subdirectory's full
// attribute is looked up here rather than while its parent is listed, so that on a cold
// cache those lookups, which read inodes from the disk, run on many threads at once.
void read_job(Walk& w, Job& job) {
  constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = -1;
  if (job.root) {
    job.entered = true;
    fd = openat(w.rootfd, ".", flags);
  } else {
    // Entered only when plain: a directory that cannot be read is still recorded, empty.
    job.entered = dos::subdir_attrib(job.parent->fd, job.name.c_str(), w.dev) == dos::FA_DIREC;
    if (job.entered) fd = openat(job.parent->fd, job.name.c_str(), flags);
  }
  if (job.parent && job.parent->unopened.fetch_sub(1) == 1) {
    close(job.parent->fd);
    delete job.parent;
  }
  job.parent = nullptr;
  if (fd < 0) return;  // unreadable or gone: an empty pass, as on DOS
  dos::list_directory(fd, w.dev, job.root, false, job.listing);
  const dos::Listing& l = job.listing;
  uint32_t pos = 0;
  for (const auto& it : l.items) {
    std::string_view name = l.name(it);
    if (it.attrib != dos::FA_DIREC || name[0] == '.') continue;
    auto child = std::make_unique<Job>();
    child->key = job.key;
    child->key.push_back(pos++);
    child->name = name;
    job.children.push_back(std::move(child));
  }
  if (job.children.empty()) {
    close(fd);
    return;
  }
  auto* own = new DirFd{fd, job.children.size()};
  for (auto& c : job.children) c->parent = own;
}

// Queues a read job's children for the readers, waking as many as there is new work.
void queue_children(Walk& w, Job& job) {
  if (job.children.empty() || !w.readers) return;  // alone, the writer reads in its own order
  int wake;
  {
    std::lock_guard<std::mutex> g(w.mu);
    for (auto& c : job.children) w.queue.insert(c.get());
    wake = std::min(w.idle, static_cast<int>(job.children.size()));
  }
  for (int i = 0; i < wake; ++i) w.work_cv.notify_one();
}

// Takes the earliest pending job, or nullptr; with wait set, sleeps until there is one.
Job* take_job(Walk& w, bool wait) {
  std::unique_lock<std::mutex> g(w.mu);
  while (!w.stop && (w.queue.empty() || w.ready.load() >= w.window)) {
    if (!wait) return nullptr;
    ++w.idle;
    w.work_cv.wait(g);
    --w.idle;
  }
  if (w.stop) return nullptr;
  Job* job = *w.queue.begin();
  w.queue.erase(w.queue.begin());
  job->state.store(Job::running);
  return job;
}

void read_ahead(Walk& w, Job& job) {
  read_job(w, job);
  job.by_reader = true;
  w.ready.fetch_add(1);
  queue_children(w, job);
  job.state.store(Job::done, std::memory_order_release);
  job.state.notify_one();
}

void reader(Walk& w) {
  while (Job* job = take_job(w, true)) read_ahead(w, *job);
}

// The writer's side: the job's listing, read by a reader or, when none has started it, here.
void obtain(Walk& w, Job& job) {
  if (!w.readers) {
    read_job(w, job);
    job.state.store(Job::done);
    return;
  }
  if (job.state.load(std::memory_order_acquire) == Job::pending) {
    bool mine = false;
    {
      std::lock_guard<std::mutex> g(w.mu);
      if (job.state.load() == Job::pending) {
        w.queue.erase(&job);
        job.state.store(Job::running);
        mine = true;
      }
    }
    if (mine) {
      read_job(w, job);
      queue_children(w, job);
      job.state.store(Job::done);
      return;
    }
  }
  // A reader has it: help with the jobs after it meanwhile, and sleep only when none is left.
  while (job.state.load(std::memory_order_acquire) != Job::done) {
    if (Job* other = take_job(w, false)) {
      read_ahead(w, *other);
      continue;
    }
    for (int s; (s = job.state.load(std::memory_order_acquire)) != Job::done;) job.state.wait(s);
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

void record(Walk& w, Writer& out, Job& job) {
  write_dir_record(out.dirs, out.topfile, out.path);
  int32_t own = out.topfile++;
  const std::string tail = name_record_tail(own);
  write_name_record(out.names, job.root ? std::string_view(out.path) : job.name, tail);
  const dos::Listing& l = job.listing;
  bool root = job.root;
  for (const auto& it : l.items) {
    if (!dos::attrib_matches(0x27, it.attrib)) continue;
    std::string_view name = l.name(it);
    if (root && is_temp_name(name)) continue;
    write_name_record(out.names, name, tail);
  }
  dos::Listing().names.swap(job.listing.names);  // the names are written: free them now
  std::vector<dos::Listing::Item>().swap(job.listing.items);
  size_t len = out.path.size();
  for (auto& child : job.children) {
    obtain(w, *child);
    if (child->entered) {
      out.path += '\\';
      dos::escape_name(child->name, out.path);
      record(w, out, *child);
      out.path.resize(len);
    }
    child.reset();
  }
}

}  // namespace

int usable_threads() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return 1;
}

bool makedirs(const BuildTarget& target, dos::TextWriter& dirs, dos::TextWriter& names,
              int32_t& count, std::string& err) {
  Walk w;
  w.rootfd = open(target.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (w.rootfd < 0) {
    err = target.root + ": " + std::strerror(errno);
    return false;
  }
  struct stat st;
  if (fstat(w.rootfd, &st) != 0) {
    err = target.root + ": " + std::strerror(errno);
    close(w.rootfd);
    return false;
  }
  w.dev = static_cast<unsigned long>(st.st_dev);
  // Every directory with subdirectories still to open stays open, so a deep tree needs as
  // many descriptors as it is deep: take all the system allows.
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    if (rl.rlim_cur < rl.rlim_max) {
      rl.rlim_cur = rl.rlim_max;
      setrlimit(RLIMIT_NOFILE, &rl);
      getrlimit(RLIMIT_NOFILE, &rl);
    }
    w.window = static_cast<int>(std::clamp<rlim_t>(rl.rlim_cur / 4, 16, 4096));
  }
  std::vector<std::thread> readers;
  int extra = std::min(target.threads, 32) - 1;
  w.readers = extra > 0;
  for (int i = 0; i < extra; ++i) readers.emplace_back(reader, std::ref(w));
  Job root;
  root.root = true;
  Writer out{dirs, names, 0, std::string(1, target.letter) + ':'};
  obtain(w, root);
  record(w, out, root);
  {
    std::lock_guard<std::mutex> g(w.mu);
    w.stop = true;
  }
  w.work_cv.notify_all();
  for (auto& t : readers) t.join();
  close(w.rootfd);
  count = out.topfile;
  return true;
}

}  // namespace idx
