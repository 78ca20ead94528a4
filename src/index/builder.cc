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
#include <unistd.h>

#include <algorithm>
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

struct Job {
  std::vector<uint32_t> key;  // child positions from the root: pre-order is their order
  std::string rel;            // host path relative to the root
  std::string name;           // own name
  enum State { pending, running, done } state = pending;
  dos::Listing listing;
  std::vector<std::unique_ptr<Job>> children;  // subdirectories to enter, in order
};

struct JobOrder {
  bool operator()(const Job* a, const Job* b) const { return a->key < b->key; }
};

constexpr size_t window = 512;

struct Walk {
  int rootfd = -1;
  std::mutex mu;
  std::condition_variable work_cv, done_cv;
  std::set<Job*, JobOrder> queue;  // pending jobs, earliest in the walk first
  size_t ready = 0;  // finished listings not yet written
  bool stop = false;
};

bool is_temp_name(std::string_view name) {
  for (const char* f : {dir_file, names_file}) {
    std::string prefix = std::string(f) + dos::temp_infix;
    if (name.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

// Reads a job's directory and makes its children; no lock held.
void read_job(Walk& w, Job& job) {
  bool root = job.rel.empty();
  int fd = openat(w.rootfd, root ? "." : job.rel.c_str(),
                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    dos::list_directory(fd, root, false, job.listing);
    close(fd);
  }
  const dos::Listing& l = job.listing;
  uint32_t pos = 0;
  for (const auto& it : l.items) {
    std::string_view name = l.name(it);
    if (it.attrib != dos::FA_DIREC || name[0] == '.') continue;
    auto child = std::make_unique<Job>();
    child->key = job.key;
    child->key.push_back(pos++);
    child->name = name;
    child->rel = root ? std::string(name) : job.rel + '/' + std::string(name);
    job.children.push_back(std::move(child));
  }
}

// Marks a job read and queues its children for the readers.
void finish_job(Walk& w, Job& job, bool by_writer) {
  std::lock_guard<std::mutex> g(w.mu);
  job.state = Job::done;
  if (!by_writer) ++w.ready;
  for (auto& c : job.children) w.queue.insert(c.get());
  w.work_cv.notify_all();
  w.done_cv.notify_all();
}

void reader(Walk& w) {
  for (;;) {
    Job* job = nullptr;
    {
      std::unique_lock<std::mutex> g(w.mu);
      for (;;) {
        if (w.stop) return;
        if (!w.queue.empty() && w.ready < window) break;
        w.work_cv.wait(g);
      }
      job = *w.queue.begin();
      w.queue.erase(w.queue.begin());
      job->state = Job::running;
    }
    read_job(w, *job);
    finish_job(w, *job, false);
  }
}

// The writer's side: the job's listing, read by a reader or, when none has started it, here.
void obtain(Walk& w, Job& job) {
  std::unique_lock<std::mutex> g(w.mu);
  if (job.state == Job::pending) {
    w.queue.erase(&job);
    job.state = Job::running;
    g.unlock();
    read_job(w, job);
    finish_job(w, job, true);
    return;
  }
  w.done_cv.wait(g, [&] { return job.state == Job::done; });
  --w.ready;
  w.work_cv.notify_all();
}

struct Writer {
  dos::TextWriter& dirs;
  dos::TextWriter& names;
  int32_t topfile = 0;
  std::string path;  // DOS path of the directory, names escaped
};

void record(Walk& w, Writer& out, Job& job) {
  obtain(w, job);
  write_dir_record(out.dirs, out.topfile, out.path);
  int32_t own = out.topfile++;
  if (job.rel.empty()) {
    write_name_record(out.names, out.path, own);
  } else {
    write_name_record(out.names, job.name, own);
  }
  const dos::Listing& l = job.listing;
  bool root = job.rel.empty();
  for (const auto& it : l.items) {
    if (!dos::attrib_matches(0x27, it.attrib)) continue;
    std::string_view name = l.name(it);
    if (root && is_temp_name(name)) continue;
    write_name_record(out.names, name, own);
  }
  dos::Listing().names.swap(job.listing.names);  // the names are written: free them now
  std::vector<dos::Listing::Item>().swap(job.listing.items);
  size_t len = out.path.size();
  for (auto& child : job.children) {
    out.path += '\\';
    dos::escape_name(child->name, out.path);
    record(w, out, *child);
    out.path.resize(len);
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
  std::vector<std::thread> readers;
  int extra = std::min(target.threads, 32) - 1;
  for (int i = 0; i < extra; ++i) readers.emplace_back(reader, std::ref(w));
  Job root;
  Writer out{dirs, names, 0, std::string(1, target.letter) + ':'};
  record(w, out, root);
  {
    std::lock_guard<std::mutex> g(w.mu);
    w.stop = true;
    w.work_cv.notify_all();
  }
  for (auto& t : readers) t.join();
  close(w.rootfd);
  count = out.topfile;
  return true;
}

}  // namespace idx
