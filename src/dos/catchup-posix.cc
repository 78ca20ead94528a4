// POSIX: the door is a Unix socket, "catchup" in the program's folder beside the index
// (private to its user), mode 0600; each side asks the system who the other is
// (SO_PEERCRED, or getpeereid) and deals only with its own user. The watcher that holds
// an exclusive flock on "catchup.lock" beside it owns the name: a socket left by one that
// was killed is removed only by the next one that holds the lock. A question is the
// connection itself; the answer is one byte, and an end without it is no answer.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <vector>

#include "dos/catchup.h"
#include "dos/drive.h"

namespace dos {

namespace {

#if !defined(O_PATH)
constexpr int O_PATH = O_RDONLY;  // a descriptor only to name the folder by
#endif

constexpr const char* socket_name = "catchup";
constexpr const char* lock_name = "catchup.lock";

std::string program_folder(const std::string& dir) {
  return join_path(dir, ".vosket");
}

// The socket's address: its path when that fits, else the same name reached through
// folder_fd, a descriptor of its folder (Linux's /proc), however long the path.
bool door_address(const std::string& folder, int folder_fd, sockaddr_un& a, socklen_t& len) {
  std::memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  std::string path = join_path(folder, socket_name);
  if (path.size() >= sizeof a.sun_path) {
    if (folder_fd < 0) return false;
    path = "/proc/self/fd/" + std::to_string(folder_fd) + "/" + socket_name;
  }
  std::memcpy(a.sun_path, path.data(), path.size());
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

// True when the process at the other end of a connected socket runs as this user.
bool peer_is_me(int fd) {
#if defined(SO_PEERCRED)
  ucred c{};
  socklen_t n = sizeof c;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &c, &n) == 0 && c.uid == geteuid();
#else
  uid_t uid;
  gid_t gid;
  return getpeereid(fd, &uid, &gid) == 0 && uid == geteuid();
#endif
}

int64_t now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}

// Waits for the answer on s until the time is up.
Asked wait_answer(int s, int wait_ms) {
  const int64_t until = now_ms() + wait_ms;
  for (;;) {
    pollfd p{s, POLLIN, 0};
    int left = static_cast<int>(std::max<int64_t>(0, until - now_ms()));
    int r = poll(&p, 1, left);
    if (r == 0) return Asked::unanswered;
    if (r < 0 && errno != EINTR) return Asked::unanswered;
    if (r < 0) continue;
    char c;
    ssize_t n = read(s, &c, 1);
    if (n == 1) return Asked::answered;
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return Asked::none;  // it ended, or turned the question away
  }
}

}  // namespace

Asked ask_watcher(const std::string& dir, int wait_ms) {
  const std::string folder = program_folder(dir);
  sockaddr_un a;
  socklen_t len = 0;
  int folder_fd = -1;
  if (!door_address(folder, -1, a, len)) {
    folder_fd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd < 0 || !door_address(folder, folder_fd, a, len)) {
      if (folder_fd >= 0) close(folder_fd);
      return Asked::none;
    }
  }
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) {
    if (folder_fd >= 0) close(folder_fd);
    return Asked::none;
  }
  int r = connect(s, reinterpret_cast<const sockaddr*>(&a), len);
  int e = errno;
  if (folder_fd >= 0) close(folder_fd);
  Asked asked = Asked::none;
  if (r == 0 || e == EINPROGRESS) {
    // A door another user put there is nobody's to wait for.
    asked = peer_is_me(s) ? wait_answer(s, wait_ms) : Asked::none;
  } else if (e == EAGAIN) {
    asked = Asked::unanswered;  // so many questions queued that it cannot be taking them
  }
  close(s);
  return asked;
}

struct DoorState {
  int folder = -1;  // the program's folder
  int lock = -1;    // holds catchup.lock while the door is open
  int listen = -1;
  ino_t ino = 0;  // of the socket made, so that only that one is removed
  std::vector<int> held;
};

Door::Door() : state_(new DoorState) {}

Door::~Door() {
  shut_door(*this);
  delete state_;
}

bool open_door(Door& door, const std::string& dir) {
  shut_door(door);
  DoorState& d = door.state();
  const std::string folder = program_folder(dir);
  d.folder = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  bool ok = d.folder >= 0 && fstat(d.folder, &st) == 0 && st.st_uid == geteuid();
  if (ok) {
    d.lock = openat(d.folder, lock_name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    ok = d.lock >= 0 && flock(d.lock, LOCK_EX | LOCK_NB) == 0;
  }
  sockaddr_un a;
  socklen_t len = 0;
  ok = ok && door_address(folder, d.folder, a, len);
  if (ok) {
    unlinkat(d.folder, socket_name, 0);  // one a killed watcher left
    d.listen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ok = d.listen >= 0 && bind(d.listen, reinterpret_cast<const sockaddr*>(&a), len) == 0;
  }
  // The folder is the user's alone already; the socket is too, whatever the umask.
  ok = ok && fchmodat(d.folder, socket_name, 0600, 0) == 0 &&
       fstatat(d.folder, socket_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (ok) d.ino = st.st_ino;
  ok = ok && listen(d.listen, SOMAXCONN) == 0;
  if (!ok) shut_door(door);
  return ok;
}

void shut_door(Door& door) {
  DoorState& d = door.state();
  for (int fd : d.held) close(fd);
  d.held.clear();
  struct stat st;
  if (d.ino != 0 && fstatat(d.folder, socket_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      st.st_ino == d.ino)
    unlinkat(d.folder, socket_name, 0);
  d.ino = 0;
  for (int* fd : {&d.listen, &d.lock, &d.folder}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

intptr_t door_handle(Door& door) {
  return door.state().listen;
}

size_t take_questions(Door& door, size_t max) {
  DoorState& d = door.state();
  while (d.listen >= 0 && d.held.size() < max) {
    int c = accept4(d.listen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      break;  // none left (EAGAIN), or none can be had now: they wait in the queue
    }
    if (peer_is_me(c))
      d.held.push_back(c);
    else
      close(c);  // turned away unheard
  }
  return d.held.size();
}

void answer_questions(Door& door) {
  DoorState& d = door.state();
  for (int fd : d.held) {
    send(fd, "1", 1, MSG_NOSIGNAL | MSG_DONTWAIT);  // one that left meanwhile is no matter
    close(fd);
  }
  d.held.clear();
}

}  // namespace dos
