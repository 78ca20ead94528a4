// The POSIX pieces of the test helpers: paths as bytes, removal of trees of any depth, and
// runs of the built binary.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "testutil.h"

extern char** environ;

namespace tu {

// The native path holds char here, so the bytes go in and come out unchanged, valid UTF-8 or not.
fs::path fs_path(const std::string& path) {
  return fs::path(path);
}

std::string path_bytes(const fs::path& p) {
  return p.string();
}

// The first subdirectory left in the directory fd, once everything else in it is removed;
// empty when none is left.
static std::string first_subdir(int fd) {
  // closedir closes the descriptor it was given, so it gets a duplicate and the caller keeps fd.
  // Both share one read position, which is why remove_tree calls this once for each directory it
  // opens.
  int dup_fd = dup(fd);
  DIR* d = dup_fd < 0 ? nullptr : fdopendir(dup_fd);
  if (!d) {
    if (dup_fd >= 0) close(dup_fd);
    return "";
  }
  std::string sub;
  while (const dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st;
    // A link to a directory counts as a plain entry here: the link is unlinked and its target left
    // alone.
    if (fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      sub = n;
      break;
    }
    unlinkat(fd, n.c_str(), 0);
  }
  closedir(d);
  return sub;
}

// One directory open at a time, whatever the depth: down by name, back up through "..".
void remove_tree(const std::string& path) {
  // A file or a symbolic link does not open with these flags, and is unlinked by name instead.
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    unlink(path.c_str());
    return;
  }
  std::vector<std::string> down;  // the names from path to fd
  for (;;) {
    // Listing a directory and removing its entries need read, write and search permission, so they
    // are restored before first_subdir runs.
    fchmod(fd, 0700);
    std::string sub = first_subdir(fd);
    if (!sub.empty()) {
      fchmodat(fd, sub.c_str(), 0700, 0);
      int next = openat(fd, sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) break;
      close(fd);
      fd = next;
      down.push_back(sub);
      continue;
    }
    if (down.empty()) break;
    // For path/a/b, down is {a, b} at the bottom; ".." opens a, b is removed from there, and down
    // becomes {a}. The next round looks in a again for what is left.
    int up = openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = up;
    if (fd < 0 || unlinkat(fd, down.back().c_str(), AT_REMOVEDIR) != 0) break;
    down.pop_back();
  }
  if (fd >= 0) close(fd);
  // Names still in down mean the climb stopped early, so path cannot be empty yet.
  if (down.empty()) rmdir(path.c_str());
}

// ---- Runs ------------------------------------------------------------------------------

std::vector<std::string> child_env(const std::vector<std::string>& extra) {
  // The runs keep their history of jumps in a cache folder of the test's own, never the
  // user's, unless a test names one.
  static TempDir cache;
  bool named = false;
  for (const auto& o : extra) named = named || o.rfind("XDG_CACHE_HOME=", 0) == 0;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string name = kv.substr(0, kv.find('='));
    if (name.rfind("VOSKET_", 0) == 0 || (!named && name == "XDG_CACHE_HOME")) continue;
    bool replaced = false;
    for (const auto& o : extra)
      if (o.substr(0, o.find('=')) == name) replaced = true;
    if (!replaced) env.push_back(kv);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  if (!named) env.push_back(std::string("XDG_CACHE_HOME=").append(cache.path));
  return env;
}

// The pointers lead into strings, which must outlive the result and stay unchanged. The closing
// null is what exec needs to find the end.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Called in the child after the fork, so the test process keeps its own limits. A negative
// fsize_limit sets none.
void apply_limits(const RunOptions& opt) {
  auto set = [](int resource, long v) {
    if (v < 0) return;
    struct rlimit rl = {static_cast<rlim_t>(v), static_cast<rlim_t>(v)};
    setrlimit(resource, &rl);
  };
  set(RLIMIT_FSIZE, opt.fsize_limit);
  for (const RunOptions::Limit& l : opt.limits) {
    struct rlimit rl = {static_cast<rlim_t>(l.value), static_cast<rlim_t>(l.value)};
    if (setrlimit(l.resource, &rl) != 0) _exit(126);
  }
}

static std::string slurp_fd(int fd) {
  std::string s;
  char buf[65536];
  ssize_t n;
  // A read broken off by a signal goes round again without appending; the end of the pipe or
  // another error stops the loop.
  while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) s.append(buf, static_cast<size_t>(n));
  close(fd);
  return s;
}

Started start(const std::vector<std::string>& args, const RunOptions& opt, bool stdout_full) {
  signal(SIGPIPE, SIG_IGN);  // the binary may end before reading all its input
  std::vector<std::string> argv_s = opt.prefix;
  argv_s.push_back(opt.binary.empty() ? std::string(VOSKET_BIN) : opt.binary);
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s = child_env(opt.env);
  std::vector<char*> argv = c_strings(argv_s), envp = c_strings(env_s);

  Started s;
  int in[2], outp[2], errp[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(outp, O_CLOEXEC) || pipe2(errp, O_CLOEXEC)) return s;
  if (stdout_full) {
    fcntl(outp[1], F_SETFL, O_NONBLOCK);
    static char fill[4096];
    while (write(outp[1], fill, sizeof fill) > 0) {
    }
    while (write(outp[1], fill, 1) > 0) {
    }
    fcntl(outp[1], F_SETFL, 0);
  }
  s.pid = fork();
  if (s.pid == 0) {
    // No controlling terminal, so a run here never has a person to wait for; a process
    // group of its own, which the watchdog ends whole.
    setsid();
    dup2(in[0], 0);
    dup2(opt.stdout_fd >= 0 ? opt.stdout_fd : outp[1], 1);
    dup2(errp[1], 2);
    // The signals as a shell leaves them, whatever this process does with them.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE}) signal(sig, SIG_DFL);
    if (opt.ignored_signal) signal(opt.ignored_signal, SIG_IGN);
    if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0) _exit(126);
    for (int i = 0; i < opt.inherited; ++i)
      if (open("/dev/null", O_RDONLY) < 0) _exit(126);
    apply_limits(opt);
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(in[0]);
  close(outp[1]);
  close(errp[1]);
  s.in = in[1];
  s.out = outp[0];
  s.err = errp[0];
  return s;
}

Result finish(Started& s, const RunOptions& opt) {
  Result r;
  if (s.pid <= 0) return r;
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  std::thread watchdog;
  if (opt.timeout_s > 0) {
    watchdog = std::thread([&] {
      std::unique_lock<std::mutex> lock(mu);
      if (!cv.wait_for(lock, std::chrono::seconds(opt.timeout_s), [&] { return ended; })) {
        r.timed_out = true;
        // The negative id reaches the whole group, so descendants holding the output pipes die too
        // and the reads below can finish.
        kill(-s.pid, SIGKILL);
      }
    });
  }
  std::string data = opt.stdin_data;
  // Input and both outputs move at the same time; done in turn, a full pipe could leave each side
  // waiting for the other.
  std::thread feeder([&] {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = write(s.in, data.data() + done, data.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    close(s.in);
  });
  std::thread errt([&] { r.err = slurp_fd(s.err); });
  r.out = slurp_fd(s.out);
  errt.join();
  feeder.join();
  // Seen ended but not yet reaped, so that the watchdog never kills a reused process id.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    ended = true;
  }
  cv.notify_all();
  // Joined before wait4 reaps the child, because the process id may be reused from then on.
  if (watchdog.joinable()) watchdog.join();
  int st = 0;
  struct rusage ru {};
  wait4(s.pid, &st, 0, &ru);
  // A signal counts as in a shell: SIGKILL, 9, gives 137.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.max_rss_kb = ru.ru_maxrss;
  s = Started();
  return r;
}

// got may hold text from an earlier call and is searched before any read; it can also end up with
// bytes past want. The deadline is fixed once, so interrupted polls do not stretch it.
bool read_until(int fd, const std::string& want, int timeout_ms, std::string& got) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (got.find(want) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    struct pollfd p = {fd, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    char buf[4096];
    ssize_t len = read(fd, buf, sizeof buf);
    if (len <= 0) return false;  // the end: it never came
    got.append(buf, static_cast<size_t>(len));
  }
  return true;
}

Result run(const std::vector<std::string>& args, const RunOptions& opt) {
  Started s = start(args, opt);
  return finish(s, opt);
}

// A copy of the built binary in a folder of mode 0755 under the temporary folder, made at
// the first call and removed when the test program ends.
static const std::string& shared_binary() {
  struct Copy {
    TempDir dir;
    std::string path = dir / "vosket";
    Copy() {
      std::error_code ec;
      chmod(dir.path.c_str(), 0755);
      fs::copy_file(VOSKET_BIN, path, ec);
      chmod(path.c_str(), 0755);
    }
  };
  static const Copy copy;
  return copy.path;
}

bool use_shared_binary(RunOptions& opt, std::string& why) {
  opt.binary = shared_binary();
  RunOptions probe = opt;
  probe.env = {};
  probe.cwd.assign(1, '/');  // not = "/": g++ 12 warns of an overlap that is none there
  Result r = run({"--version"}, probe);
  if (r.status == 0) return true;
  why = "the run as another user cannot start " + opt.binary + " (status " +
        std::to_string(r.status) + "): " + r.err;
  return false;
}

bool run_as_user(RunOptions& opt, unsigned uid, unsigned gid, std::string& why,
                 const std::vector<std::string>& then) {
  opt.prefix = {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
                "--clear-groups", "--"};
  opt.prefix.insert(opt.prefix.end(), then.begin(), then.end());
  return use_shared_binary(opt, why);
}

RunOptions on_c(const std::string& root) {
  RunOptions o;
  o.cwd = root;
  // child_env cuts at the first "=", so the name is VOSKET_DRIVES and the value "C=" with root.
  o.env = {"VOSKET_DRIVES=C=" + root};
  return o;
}

Image::Image(const std::string& mkfs) {
  if (geteuid() != 0) {
    why = "not root: no loop device may be set up";
    return;
  }
  if (access("/dev/loop-control", W_OK) != 0) {
    why = "no loop devices here (/dev/loop-control)";
    return;
  }
  // Once for the process: its mounts then stay its own, and its runs'.
  static const bool own_namespace =
      unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  if (!own_namespace) {
    why = "no private mount namespace (unshare -m)";
    return;
  }
  const std::string img = tmp / "fs.img";
  dir = tmp / "mnt";
  std::string cmd = "truncate -s 64M '" + img + "' && mkdir '" + dir + "' && " + mkfs + " '" + img +
                    "' >/dev/null 2>&1 && mount -o loop '" + img + "' '" + dir + "'";
  ok = std::system(cmd.c_str()) == 0;
  if (!ok) why = "cannot make and mount a file system with: " + mkfs;
}

Image::~Image() {
  if (ok) umount2(dir.c_str(), MNT_DETACH);  // the loop device goes with its last user
}

}  // namespace tu
