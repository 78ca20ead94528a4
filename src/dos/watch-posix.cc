// Where the build finds neither fanotify nor inotify, no events: every drive is recorded at
// an interval, as watch_drive says. On Linux, fanotify marks a drive's whole file system
// when the process may (the kernel's cost then does not grow with the directories), inotify
// watches each recorded directory otherwise. The mount table tells of mounts through
// POLLPRI on /proc/self/mountinfo, where there is one.
#include <fcntl.h>
#if defined(VOSKET_HAVE_M_ARENA_MAX)
#include <malloc.h>
#endif
#include <poll.h>
#if defined(VOSKET_HAVE_FANOTIFY)
#include <sys/fanotify.h>
#endif
#if defined(VOSKET_HAVE_INOTIFY)
#include <sys/inotify.h>
#endif
#include <sys/stat.h>
#if defined(VOSKET_HAVE_SYS_STATFS_H)
#include <sys/statfs.h>
#endif
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "dos/posix.h"
#include "dos/signals.h"
#include "dos/watch.h"
#include "index/news.h"

namespace dos {

namespace {

#if defined(VOSKET_HAVE_INOTIFY)
// inotify: what a walk sees of a directory's entries, and the directory's own end.
constexpr uint32_t dir_mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                              IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW |
                              IN_EXCL_UNLINK;
constexpr uint32_t self_mask = IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
constexpr uint32_t return_mask =
    IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
#endif
#if defined(VOSKET_HAVE_FANOTIFY)
constexpr uint64_t fan_mask =
    FAN_CREATE | FAN_DELETE | FAN_MOVED_FROM | FAN_MOVED_TO | FAN_ATTRIB | FAN_ONDIR;
#endif

// A watched directory: a hash of its host path (memory stays small on a large drive: the
// kernel keeps the paths' inodes; a collision of two of a drive's paths is beyond reach),
// and its watch.
struct Watched {
  uint64_t key;
  int wd;
  bool operator<(const Watched& o) const { return key < o.key; }
};

#if defined(VOSKET_HAVE_INOTIFY)
uint64_t path_key(std::string_view path) {
  uint64_t h = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : path) h = (h ^ c) * 1099511628211ull;
  return h;
}
#endif

struct Followed {
  bool active = false;
  bool returning = false;  // only the root's return is watched
  WatchWay way = WatchWay::none;
  std::string root, index_dir;
  int ino = -1;              // this drive's inotify instance
  int root_wd = -1;          // the root's watch (its own end, in every way)
  int index_wd = -1;         // the watch of the folder that holds the index, when it is watched
  std::vector<Watched> wds;  // directories mode: the watched directories, by key
  // directories mode: each watch's directory identity, by watch; ids_whole when every
  // watch but the root's has one
  std::vector<std::pair<int, uint64_t>> ids;
  bool ids_whole = true;
  std::unordered_set<int> dead;  // watches the kernel dropped since the last sync
  int root_fd = -1;              // file_system mode: where handles are opened
#if defined(VOSKET_HAVE_FANOTIFY)
  fsid_t fsid{};
#endif
};

// What fanotify's directory handle came to: which drive, and whether it is the index's
// folder or a folder no walk enters.
struct Resolved {
  int drive = -1;
  uint64_t id = 0;  // the folder's identity, 0 when unknown
  bool index_dir = false;
  bool failed = false;  // it could not be opened: path says why
  std::string path;     // kept for a folder outside every drive that holds a drive's root
};

// What fanotify's verdicts are kept for, at most, so that the churn of a busy file system
// (builds, caches) elsewhere costs one lookup per folder, not one per event.
constexpr size_t resolved_max = 1 << 16;
// After a wakeup that brought only events elsewhere on a marked file system, the next ones
// are left to gather this long: a busy file system wakes the watcher at most so often.
constexpr int churn_pause_ms = 50;

#if defined(VOSKET_HAVE_FANOTIFY)
bool same_fsid(const fsid_t& a, const fsid_t& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}
#endif

#if defined(VOSKET_HAVE_INOTIFY) && defined(VOSKET_HAVE_SYS_STATFS_H)
// File systems whose changes made elsewhere (another machine) reach no local event.
const char* eventless_kind(long type) {
  switch (static_cast<unsigned long>(type)) {
    case 0x6969:
      return "NFS";
    case 0xFF534D42:
    case 0xFE534D42:
    case 0x517B:
      return "SMB";
    case 0x01021997:
      return "9P";
    case 0x00C36400:
      return "Ceph";
    case 0x5346414F:
      return "AFS";
    default:
      return nullptr;
  }
}
#endif

bool under(const std::string& path, const std::string& root) {
  if (root == "/") return true;
  return path.size() >= root.size() && path.compare(0, root.size(), root) == 0 &&
         (path.size() == root.size() || path[root.size()] == '/');
}

#if defined(VOSKET_HAVE_FANOTIFY)
// True when a name below root begins with a dot: a folder no walk enters.
bool hidden_below(const std::string& path, const std::string& root) {
  size_t at = root == "/" ? 0 : root.size();
  while ((at = path.find('/', at)) != std::string::npos) {
    if (at + 1 < path.size() && path[at + 1] == '.') return true;
    ++at;
  }
  return false;
}
#endif

// The mount table as it is now.
std::string mount_table() {
  int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string all;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
  close(fd);
  return all;
}

// One line of the mount table at at, which moves to the next: the line, the folder of the
// file system that is mounted (its root for a whole one), and where. False at the end.
bool next_mount(const std::string& all, size_t& at, std::string_view& line, std::string& from,
                std::string& where) {
  // id parent major:minor root mount-point ...; the paths with \040-style escapes
  auto unescape = [](std::string_view raw) {
    std::string p;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\\' && i + 3 < raw.size()) {
        p += static_cast<char>((raw[i + 1] - '0') * 64 + (raw[i + 2] - '0') * 8 +
                               (raw[i + 3] - '0'));
        i += 3;
      } else {
        p += raw[i];
      }
    }
    return p;
  };
  while (at < all.size()) {
    size_t end = all.find('\n', at);
    if (end == std::string::npos) end = all.size();
    line = std::string_view(all.data() + at, end - at);
    at = end + 1;
    std::string_view field[5];
    size_t f = 0;
    int k = 0;
    for (; k < 5 && f <= line.size(); ++k) {
      size_t sp = line.find(' ', f);
      field[k] = line.substr(f, sp == std::string_view::npos ? line.npos : sp - f);
      if (sp == std::string_view::npos) break;
      f = sp + 1;
    }
    if (k < 4) continue;
    from = unescape(field[3]);
    where = unescape(field[4]);
    return true;
  }
  return false;
}

#if defined(VOSKET_HAVE_INOTIFY)
// True when root is where a whole file system is mounted (the last mount there is the one
// seen): nothing of it lies outside the drive.
bool whole_file_system_at(const std::string& root) {
  const std::string all = mount_table();
  std::string from, where;
  std::string_view line;
  bool whole = false;
  for (size_t at = 0; next_mount(all, at, line, from, where);)
    if (where == root) whole = from == "/";
  return whole;
}
#endif

}  // namespace

struct WatchState {
  std::vector<Followed> drives;
  int mounts = -1;
  int fan = -1;
  bool fan_tried = false;
  std::unordered_map<std::string, Resolved> resolved;  // by fsid and handle bytes
  std::vector<int> doors;                              // by drive, -1 for none
};

Watcher::Watcher() : state_(new WatchState) {}

Watcher::~Watcher() {
  for (Followed& d : state_->drives) {
    if (d.ino >= 0) close(d.ino);
    if (d.root_fd >= 0) close(d.root_fd);
  }
  if (state_->mounts >= 0) close(state_->mounts);
  if (state_->fan >= 0) close(state_->fan);
  delete state_;
}

namespace {

Followed& drive_slot(WatchState& s, int id) {
  if (s.drives.size() <= static_cast<size_t>(id)) s.drives.resize(static_cast<size_t>(id) + 1);
  return s.drives[static_cast<size_t>(id)];
}

void drain(int fd) {
  char buf[4096];
  while (read(fd, buf, sizeof buf) > 0) {
  }
}

void reset(Followed& d) {
  if (d.ino >= 0) close(d.ino);
  if (d.root_fd >= 0) close(d.root_fd);
  Followed fresh;
  fresh.root = d.root;
  fresh.index_dir = d.index_dir;
  d = std::move(fresh);
}

#if defined(VOSKET_HAVE_INOTIFY)
// Marks the drive's file system when fanotify may be had; false to fall back to inotify.
bool mark_file_system(WatchState& s, Followed& d) {
#if !defined(VOSKET_HAVE_FANOTIFY)
  (void)s, (void)d;
  return false;
#else
  if (!s.fan_tried) {
    s.fan_tried = true;
    s.fan = fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME | FAN_CLOEXEC | FAN_NONBLOCK,
                          O_RDONLY | O_CLOEXEC);
  }
  if (s.fan < 0) return false;
  struct statfs sf;
  if (statfs(d.root.c_str(), &sf) != 0) return false;
  d.root_fd = open(d.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d.root_fd < 0) return false;
  if (fanotify_mark(s.fan, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, fan_mask, d.root_fd, nullptr) != 0) {
    close(d.root_fd);
    d.root_fd = -1;
    return false;
  }
  d.fsid = sf.f_fsid;
  s.resolved.clear();
  return true;
#endif
}

void read_inotify(Followed& d, DriveNews& news) {
  alignas(inotify_event) char buf[65536];
  for (;;) {
    ssize_t n = read(d.ino, buf, sizeof buf);
    if (n <= 0) return;
    for (char* p = buf; p < buf + n;) {
      auto* e = reinterpret_cast<inotify_event*>(p);
      p += sizeof(inotify_event) + e->len;
      if (e->mask & IN_Q_OVERFLOW) {
        news.lost = true;
        news.why = "the event queue overflowed (fs.inotify.max_queued_events)";
        continue;
      }
      if (d.returning) {
        news.root = true;
        continue;
      }
      if (e->mask & IN_IGNORED) {
        if (d.way == WatchWay::directories) d.dead.insert(e->wd);
        if (e->wd == d.root_wd) news.root = true;
        continue;
      }
      if (e->wd == d.root_wd && (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT))) {
        news.root = true;
        continue;
      }
      if (d.way != WatchWay::directories) continue;
      if (e->len == 0) {  // the folder's own: only the root's attributes are no parent's news
        if (e->wd == d.root_wd && (e->mask & IN_ATTRIB)) news.changed = true;
        continue;
      }
      idx::Change c;
      c.name = e->name;
      c.dir = e->mask & IN_ISDIR;
      c.attributes = !(e->mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO));
      c.in_index_folder = e->wd == d.index_wd;
      if (!idx::is_news(c)) continue;

      news.changed = true;
      if (e->wd == d.root_wd) continue;  // the root is read by every walk
      auto it = std::lower_bound(d.ids.begin(), d.ids.end(), std::pair<int, uint64_t>(e->wd, 0));
      if (it == d.ids.end() || it->first != e->wd || !d.ids_whole)
        news.untold = true;
      else if (news.dirs.empty() || news.dirs.back() != it->second)
        news.dirs.push_back(it->second);
    }
  }
}

#if defined(VOSKET_HAVE_FANOTIFY)
// Opens a folder by its handle. The kernel fails with ENOMEM, however much memory is free,
// when the inode number of a folder that is gone has just been taken by a file being made:
// an inode not yet set up is not handed out, and the file system takes that for want of
// memory (iget_locked's "none"). A moment later the same call tells of a folder gone, which
// its parent's events tell of; only a shortage that stays is one.
int open_folder_by_handle(int mount_fd, file_handle* fh) {
  for (int tries = 0;; ++tries) {
    int fd = open_by_handle_at(mount_fd, fh, O_PATH | O_CLOEXEC);
    if (fd >= 0 || errno != ENOMEM || tries == 2) return fd;
    timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
  }
}

// Which drive a directory handle of fanotify lies in.
Resolved resolve(WatchState& s, const fsid_t& fsid, const std::string& handle) {
  std::string key(reinterpret_cast<const char*>(&fsid), sizeof fsid);
  key += handle;
  auto it = s.resolved.find(key);
  if (it != s.resolved.end()) return it->second;
  if (s.resolved.size() >= resolved_max) s.resolved.clear();
  Resolved r;
  int mount_fd = -1;
  for (const Followed& d : s.drives)
    if (d.active && d.way == WatchWay::file_system && same_fsid(d.fsid, fsid)) mount_fd = d.root_fd;
  alignas(file_handle) char fh[sizeof(file_handle) + MAX_HANDLE_SZ];  // aligned for the call
  int fd = -1;
  if (mount_fd >= 0 && handle.size() <= sizeof fh) {
    std::memcpy(fh, handle.data(), handle.size());
    fd = open_folder_by_handle(mount_fd, reinterpret_cast<file_handle*>(fh));
    if (fd < 0 && errno != ESTALE && errno != ENOENT) {
      // Not a folder that is gone, whose parent tells of its end: where this change was is
      // not known, nor kept, for the next may be had.
      r.failed = true;
      r.path = reason(errno);
      return r;
    }
  }
  if (fd >= 0) {
    struct stat st;
    if (fstat(fd, &st) == 0) r.id = st.st_ino;
    char link[4096];
    std::string proc = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = readlink(proc.c_str(), link, sizeof link);
    close(fd);
    if (n > 0 && static_cast<size_t>(n) < sizeof link) r.path.assign(link, static_cast<size_t>(n));
  }
  size_t best = 0;
  for (size_t i = 0; i < s.drives.size(); ++i) {
    const Followed& d = s.drives[i];
    if (!d.active || d.way != WatchWay::file_system || r.path.empty() || !under(r.path, d.root))
      continue;
    if (r.drive >= 0 && d.root.size() < best) continue;
    best = d.root.size();
    r.drive = static_cast<int>(i);
  }
  if (r.drive >= 0) {
    const Followed& d = s.drives[static_cast<size_t>(r.drive)];
    if (hidden_below(r.path, d.root)) r.drive = -1;
    r.index_dir = r.path == d.index_dir;
    r.path.clear();
  } else if (!r.path.empty()) {
    bool holds_root = false;
    for (const Followed& d : s.drives) holds_root |= d.active && under(d.root, r.path);
    if (!holds_root) r.path.clear();
  }
  return s.resolved.emplace(std::move(key), std::move(r)).first->second;
}

// One event of fanotify's, copied out of the buffer: the records in it are 4-byte aligned
// only, so they are never used where they lie.
struct FanEvent {
  uint64_t mask = 0;
  fsid_t fsid{};
  std::string handle;  // a struct file_handle and its bytes
  std::string name;
};

// The event at p (n bytes left): false when it is malformed or carries no directory handle
// with a name. len gets its length.
bool fan_event(const char* p, size_t n, FanEvent& e, size_t& len) {
  fanotify_event_metadata m;
  if (n < sizeof m) return false;
  std::memcpy(&m, p, sizeof m);
  if (m.event_len < sizeof m || m.event_len > n) return false;
  len = m.event_len;
  e.mask = m.mask;
  if (m.mask & FAN_Q_OVERFLOW) return true;
  const char* info = p + m.metadata_len;
  const char* end = p + m.event_len;
  fanotify_event_info_header hdr;
  file_handle fh;
  if (info + sizeof hdr + sizeof e.fsid + sizeof fh > end) return false;
  std::memcpy(&hdr, info, sizeof hdr);
  if (hdr.info_type != FAN_EVENT_INFO_TYPE_DFID_NAME || info + hdr.len > end) return false;
  std::memcpy(&e.fsid, info + sizeof hdr, sizeof e.fsid);
  const char* h = info + sizeof hdr + sizeof e.fsid;
  std::memcpy(&fh, h, sizeof fh);
  const char* name = h + sizeof fh + fh.handle_bytes;
  if (name >= info + hdr.len) return false;
  e.handle.assign(h, sizeof fh + fh.handle_bytes);
  e.name.assign(name, strnlen(name, static_cast<size_t>(info + hdr.len - name)));
  return true;
}

void read_fanotify(WatchState& s, News& news) {
  char buf[65536];
  FanEvent e;
  for (;;) {
    ssize_t got = read(s.fan, buf, sizeof buf);
    if (got <= 0) return;
    size_t len = 0;
    for (size_t at = 0; at < static_cast<size_t>(got); at += len) {
      if (!fan_event(buf + at, static_cast<size_t>(got) - at, e, len)) {
        if (len == 0) break;
        continue;
      }
      if (e.mask & FAN_Q_OVERFLOW) {
        for (size_t i = 0; i < s.drives.size(); ++i) {
          if (!s.drives[i].active || s.drives[i].way != WatchWay::file_system) continue;
          news.drives[i].lost = true;
          news.drives[i].why = "the event queue overflowed";
        }
        continue;
      }
      std::string_view name(e.name);
      bool dir = e.mask & FAN_ONDIR;
      if (name.empty()) continue;
      // A directory's own attributes come with the directory itself and the name "." (the
      // kernel names no directory to a file system's mark): it is the one that changed.
      // The kernel may have merged a file's attributes with its creation into one event.
      idx::Change c;
      c.name = name == "." && dir ? std::string_view() : name;
      c.dir = dir;
      c.attributes = !(e.mask & (FAN_CREATE | FAN_DELETE | FAN_MOVED_FROM | FAN_MOVED_TO));
      if (!idx::is_news(c)) continue;  // asked first without the folder, which costs a lookup
      const Resolved r = resolve(s, e.fsid, e.handle);
      if (r.failed) {
        for (size_t i = 0; i < s.drives.size(); ++i) {
          if (!s.drives[i].active || s.drives[i].way != WatchWay::file_system) continue;
          news.drives[i].lost = true;
          news.drives[i].why = "a changed folder could not be opened by its handle: " + r.path;
        }
      } else if (r.drive >= 0) {
        DriveNews& n = news.drives[static_cast<size_t>(r.drive)];
        c.in_index_folder = r.index_dir;
        if (idx::is_news(c)) {
          n.changed = true;
          if (r.id == 0)
            n.untold = true;
          else if (n.dirs.empty() || n.dirs.back() != r.id)
            n.dirs.push_back(r.id);
        }
      } else if (!r.path.empty()) {
        // A folder outside every drive: what left it may have been a drive's root.
        std::string gone = r.path;
        if (gone != "/") gone += '/';
        gone.append(name);
        for (size_t i = 0; i < s.drives.size(); ++i)
          if (s.drives[i].active && under(s.drives[i].root, gone)) news.drives[i].root = true;
      }
      // A folder moved into a drive brings along folders taken for outside it.
      if (dir && (e.mask & FAN_MOVED_TO) && r.drive >= 0) s.resolved.clear();
    }
  }
}
#endif  // VOSKET_HAVE_FANOTIFY
#endif  // VOSKET_HAVE_INOTIFY

}  // namespace

bool watch_start(Watcher& w, std::string& err) {
  WatchState& s = w.state();
#if defined(M_ARENA_MAX)
  // Each commit's readers would otherwise leave a heap of their own per thread behind, which
  // a process that runs all day keeps (glibc): two are enough for the walk's few allocations.
  mallopt(M_ARENA_MAX, 2);
#endif
  catch_stop();
  if (stop_handle() < 0) {
    err = "cannot make a pipe for the signals that end it";
    return false;
  }
  s.mounts = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (s.mounts >= 0) drain(s.mounts);
  return true;
}

WatchWay watch_drive(Watcher& w, int id, const std::string& root, const std::string& index_dir,
                     std::string& why) {
  WatchState& s = w.state();
  Followed& d = drive_slot(s, id);
  d.root = root;
  d.index_dir = index_dir;
  reset(d);
#if !defined(VOSKET_HAVE_INOTIFY)
  // The one place where a system without events shows: every drive at an interval.
  why = "this system has neither fanotify nor inotify for the program";
  return WatchWay::none;
#else
#if defined(VOSKET_HAVE_SYS_STATFS_H)
  struct statfs sf;
  if (statfs(root.c_str(), &sf) == 0) {
    if (const char* kind = eventless_kind(sf.f_type)) {
      why = std::string("it is on a network file system (") + kind +
            "), whose changes made elsewhere give no events";
      return WatchWay::none;
    }
  }
#endif
  d.ino = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (d.ino < 0) {
    why = errno == EMFILE ? "no inotify instance is left (fs.inotify.max_user_instances)"
                          : "inotify: " + reason(errno);
    return WatchWay::none;
  }
  d.active = true;
  // A mark on a file system wakes the watcher for each change anywhere on it: only for a
  // drive that is the whole of one, or one that inotify's watches cannot cover (see
  // watch_file_system). Elsewhere the watches are what costs nothing while it is quiet.
  d.way = whole_file_system_at(root) && mark_file_system(s, d) ? WatchWay::file_system
                                                               : WatchWay::directories;
  d.root_wd =
      inotify_add_watch(d.ino, root.c_str(), d.way == WatchWay::file_system ? self_mask : dir_mask);
  if (d.root_wd < 0) {
    int e = errno;
    why = "cannot watch " + root + ": " +
          (e == ENOSPC ? "the limit of inotify watches is reached (fs.inotify.max_user_watches)"
                       : reason(e));
    reset(d);
    return WatchWay::none;
  }
  if (d.way == WatchWay::directories) {
    d.wds.push_back({path_key(root), d.root_wd});
    if (index_dir == root) d.index_wd = d.root_wd;
  }
  return d.way;
#endif
}

namespace {

#if defined(VOSKET_HAVE_INOTIFY)

// Watches the directory at path through a descriptor of it, so that the watch and the
// stamp are of the same directory; the stamp is taken once the watch is in place (ino 0
// when it could not be had). -1 with errno set.
int add_dir_watch(int ino, const std::string& path, DirStamp& stamp) {
  stamp = DirStamp();
  int fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  std::string at = "/proc/self/fd/" + std::to_string(fd);
  int wd = inotify_add_watch(ino, at.c_str(), dir_mask & ~IN_DONT_FOLLOW);
  struct stat st;
  if (wd >= 0 && fstat(fd, &st) == 0)
    stamp = {static_cast<uint64_t>(st.st_ino),
             int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec,
             int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
  if (wd < 0 && errno == ENOENT) wd = inotify_add_watch(ino, path.c_str(), dir_mask);  // no /proc
  int e = errno;
  close(fd);
  errno = e;
  return wd;
}

// A limit read from /proc/sys, 0 when it cannot be.
long proc_number(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[32] = {};
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  return n > 0 ? std::strtol(buf, nullptr, 10) : 0;
}

// What a user whose inotify watches fall short by n directories is told: the limit (the
// user namespace's, which is fs.inotify.max_user_watches outside any), and a value that
// covers them, as sysctl takes it and as a file of /etc/sysctl.d keeps it.
std::string watch_limit_reached(size_t n) {
  long limit = proc_number("/proc/sys/user/max_inotify_watches");
  if (limit <= 0) limit = proc_number("/proc/sys/fs/inotify/max_user_watches");
  std::string setting = "fs.inotify.max_user_watches";
  std::string text = std::to_string(n) + " of its directories cannot be watched: the limit of " +
                     "inotify watches is reached (" + setting;
  if (limit <= 0) return text + ")";
  unsigned long want = 1;
  while (want < static_cast<unsigned long>(limit) + n) want *= 2;
  const std::string line = setting + "=" + std::to_string(want);
  return text + " = " + std::to_string(limit) + "); \"sysctl " + line +
         "\" raises it, and the line \"" + line + "\" in /etc/sysctl.d/90-vosket.conf keeps it";
}

// Watches what next gives; with every set, those alone: the watches of other directories
// end. Else the others stay as they are.
bool sync_watches(Followed& d, const std::function<bool(std::string&, DirStamp&)>& next, bool every,
                  std::vector<NewWatch>& added, std::string& why) {
  added.clear();
  if (!d.active || d.way != WatchWay::directories) return true;
  std::vector<Watched> now;
  std::vector<std::pair<int, uint64_t>> ids;
  bool whole = true;
  if (every) d.ids_whole = true;
  std::string dir;
  DirStamp recorded;
  size_t short_by = 0;  // directories left without a watch by the limit
  auto id_of = [&](int wd) {
    auto it = std::lower_bound(d.ids.begin(), d.ids.end(), std::pair<int, uint64_t>(wd, 0));
    return it != d.ids.end() && it->first == wd ? it->second : 0;
  };
  while (next(dir, recorded)) {
    const uint64_t want = recorded.ino;
    const uint64_t key = path_key(dir);
    auto it = std::lower_bound(d.wds.begin(), d.wds.end(), Watched{key, 0});
    const bool known = it != d.wds.end() && it->key == key;
    // Kept while it is the directory the walk recorded there: a folder moved away and
    // another put in its place leave the watch on the one moved.
    if (known && !d.dead.count(it->wd)) {
      uint64_t had = id_of(it->wd);
      if (had != 0 && (want == 0 || had == want)) {
        if (every) {
          now.push_back(*it);
          ids.push_back({it->wd, had});
        }
        continue;
      }
    }
    DirStamp stamp;
    int wd = add_dir_watch(d.ino, dir, stamp);
    const uint64_t got = stamp.ino;
    if (wd < 0) {
      // Gone or forbidden since the walk: its parent's events tell of it, and the walk
      // sees no more of it either.
      if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == EACCES) continue;
      if (errno == ENOSPC) ++short_by;
      if (whole && errno != ENOSPC) why = "cannot watch " + dir + ": " + reason(errno);
      whole = false;
      continue;
    }
    if (got == 0) d.ids_whole = false;
    added.push_back({recorded, stamp});
    ids.push_back({wd, got});
    if (!every && known)
      it->wd = wd;  // the order by key stays
    else
      now.push_back({key, wd});
  }
  if (every) {
    // Left over: watches of directories no longer recorded. One renamed keeps its watch
    // under its new name (the same inode gives the same watch).
    std::sort(ids.begin(), ids.end());
    for (const Watched& old : d.wds) {
      auto at = std::lower_bound(ids.begin(), ids.end(), std::pair<int, uint64_t>(old.wd, 0));
      if ((at == ids.end() || at->first != old.wd) && !d.dead.count(old.wd))
        inotify_rm_watch(d.ino, old.wd);
    }
    d.wds = std::move(now);
    d.ids = std::move(ids);
    d.dead.clear();
  } else {
    d.wds.insert(d.wds.end(), now.begin(), now.end());
    // The newer identity of a watch comes first and is the one kept.
    ids.insert(ids.end(), d.ids.begin(), d.ids.end());
    d.ids = std::move(ids);
  }
  std::sort(d.wds.begin(), d.wds.end());
  d.wds.shrink_to_fit();
  std::stable_sort(d.ids.begin(), d.ids.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  d.ids.erase(std::unique(d.ids.begin(), d.ids.end(),
                          [](const auto& a, const auto& b) { return a.first == b.first; }),
              d.ids.end());
  d.ids.shrink_to_fit();
  auto find = [&](const std::string& path) {
    auto it = std::lower_bound(d.wds.begin(), d.wds.end(), Watched{path_key(path), 0});
    return it != d.wds.end() && it->key == path_key(path) ? it->wd : -1;
  };
  d.index_wd = find(d.index_dir);
  if (int r = find(d.root); r >= 0) d.root_wd = r;
  if (short_by > 0) why = watch_limit_reached(short_by);
  return whole;
}
#else
// No drive is followed by its directories: there is nothing to watch.
bool sync_watches(Followed&, const std::function<bool(std::string&, DirStamp&)>&, bool,
                  std::vector<NewWatch>& added, std::string&) {
  added.clear();
  return true;
}
#endif

}  // namespace

bool watch_dirs(Watcher& w, int id, const std::function<bool(std::string&, DirStamp&)>& next,
                std::vector<NewWatch>& added, std::string& why) {
  return sync_watches(drive_slot(w.state(), id), next, true, added, why);
}

bool watch_more_dirs(Watcher& w, int id, const std::function<bool(std::string&, DirStamp&)>& next,
                     std::vector<NewWatch>& added, std::string& why) {
  return sync_watches(drive_slot(w.state(), id), next, false, added, why);
}

bool watch_file_system(Watcher& w, int id) {
#if !defined(VOSKET_HAVE_FANOTIFY)
  (void)w;
  (void)id;
  return false;
#else
  WatchState& s = w.state();
  Followed& d = drive_slot(s, id);
  if (!d.active || d.way != WatchWay::directories || !mark_file_system(s, d)) return false;
  for (const Watched& x : d.wds)
    if (x.wd != d.root_wd) inotify_rm_watch(d.ino, x.wd);
  d.way = WatchWay::file_system;
  inotify_add_watch(d.ino, d.root.c_str(), self_mask);  // the root's own end alone
  d.wds.clear();
  d.wds.shrink_to_fit();
  d.ids.clear();
  d.ids.shrink_to_fit();
  d.dead.clear();
  d.index_wd = -1;
  return true;
#endif
}

void unwatch_drive(Watcher& w, int id) {
  reset(drive_slot(w.state(), id));
}

void watch_return(Watcher& w, int id, const std::string& root) {
  Followed& d = drive_slot(w.state(), id);
  d.root = root;
  reset(d);
#if defined(VOSKET_HAVE_INOTIFY)
  d.ino = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (d.ino < 0) return;  // the mount table still tells of a disk plugged in
  d.returning = true;
  std::string at = root;
  while (at.size() > 1) {
    size_t slash = at.rfind('/');
    at = slash == 0 ? "/" : at.substr(0, slash);
    if (inotify_add_watch(d.ino, at.c_str(), return_mask) >= 0) break;
  }
#endif
}

namespace {

bool any_news(const News& news) {
  if (news.stop || news.mounts) return true;
  for (const DriveNews& d : news.drives)
    if (d.changed || d.lost || d.root || d.asked) return true;
  return false;
}

int64_t now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}

}  // namespace

void watch_door(Watcher& w, int id, intptr_t handle) {
  WatchState& s = w.state();
  if (s.doors.size() <= static_cast<size_t>(id)) s.doors.resize(static_cast<size_t>(id) + 1, -1);
  s.doors[static_cast<size_t>(id)] = static_cast<int>(handle);
}

void watch_wait(Watcher& w, int timeout_ms, News& news) {
  WatchState& s = w.state();
  news = News();
  news.drives.resize(std::max(s.drives.size(), s.doors.size()));
  std::vector<pollfd> fds;
  fds.push_back({static_cast<int>(stop_handle()), POLLIN, 0});
  fds.push_back({s.mounts, POLLPRI, 0});
  fds.push_back({s.fan, POLLIN, 0});
  for (const Followed& d : s.drives) fds.push_back({d.ino, POLLIN, 0});
  const size_t doors = fds.size();
  for (int fd : s.doors) fds.push_back({fd, POLLIN, 0});
  const int64_t until = timeout_ms < 0 ? -1 : now_ms() + timeout_ms;
  for (;;) {
    int left = until < 0 ? -1 : static_cast<int>(std::max<int64_t>(0, until - now_ms()));
    int r = poll(fds.data(), fds.size(), left);
    news.stop = stop_requested();
    if (r <= 0) return;  // the time is up, or a signal came
    if (fds[0].revents) drain(fds[0].fd);
    if (fds[1].revents) {
      lseek(s.mounts, 0, SEEK_SET);
      drain(s.mounts);
      news.mounts = true;
    }
#if defined(VOSKET_HAVE_FANOTIFY)
    if (fds[2].revents) read_fanotify(s, news);
#endif
#if defined(VOSKET_HAVE_INOTIFY)
    for (size_t i = 0; i < s.drives.size(); ++i)
      if (fds[3 + i].revents) read_inotify(s.drives[i], news.drives[i]);
#endif
    for (size_t i = 0; i < s.doors.size() && i < news.drives.size(); ++i)
      if (fds[doors + i].revents) news.drives[i].asked = true;
    // Churn alone goes on as long as it likes: the caller's time is up all the same.
    if (any_news(news) || (until >= 0 && now_ms() >= until)) return;
    // The pause ends early for a question.
    if (fds[2].revents) poll(fds.data() + doors, fds.size() - doors, churn_pause_ms);
  }
}

std::string mounts_below(const std::string& root) {
  const std::string all = mount_table();
  std::string out, from, where;
  std::string_view line;
  for (size_t at = 0; next_mount(all, at, line, from, where);) {
    if (!under(where, root)) continue;
    out.append(line.substr(0, line.find(' ')));
    out += ' ';
    out += where;
    out += '\n';
  }
  return out;
}

}  // namespace dos
