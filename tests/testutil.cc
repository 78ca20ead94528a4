#include "testutil.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

extern char** environ;

namespace tu {

TempDir::TempDir() {
  std::random_device rd;
  for (;;) {
    fs::path p = fs::temp_directory_path() / ("vosket-test-" + std::to_string(rd()));
    std::error_code ec;
    if (fs::create_directory(p, ec)) {
      path = fs::canonical(p).string();
      return;
    }
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
  for (auto it = fs::recursive_directory_iterator(
           path, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path, ec);
}

void make_tree(const std::string& root, const std::vector<std::string>& paths) {
  for (const std::string& p : paths) {
    std::string full = root + "/" + p;
    if (!p.empty() && p.back() == '/') {
      fs::create_directories(full);
    } else {
      fs::create_directories(fs::path(full).parent_path());
      std::ofstream(full, std::ios::binary).flush();
    }
  }
}

void make_tree(const std::string& root, std::initializer_list<std::string> paths) {
  make_tree(root, std::vector<std::string>(paths));
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

void open_reader(dos::TextReader& r, const TempDir& dir, const std::string& name,
                 const std::string& data, size_t bufsize) {
  write_file(dir / name, data);
  dos::File f;
  std::string err;
  f.open_read(dir / name, err);
  dos::text_open_reader(r, std::move(f), name, bufsize);
}

// ---- Runs ------------------------------------------------------------------------------

std::vector<std::string> child_env(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string name = kv.substr(0, kv.find('='));
    if (name.rfind("VOSKET_", 0) == 0) continue;
    bool replaced = false;
    for (const auto& o : extra)
      if (o.substr(0, o.find('=')) == name) replaced = true;
    if (!replaced) env.push_back(kv);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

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
  while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) s.append(buf, static_cast<size_t>(n));
  close(fd);
  return s;
}

Result run(const std::vector<std::string>& args, const RunOptions& opt) {
  signal(SIGPIPE, SIG_IGN);  // the binary may end before reading all its input
  std::vector<std::string> argv_s = opt.prefix;
  argv_s.push_back(VOSKET_BIN);
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s = child_env(opt.env);
  std::vector<char*> argv = c_strings(argv_s), envp = c_strings(env_s);

  int in[2], outp[2], errp[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(outp, O_CLOEXEC) || pipe2(errp, O_CLOEXEC)) return {};
  pid_t pid = fork();
  if (pid == 0) {
    setsid();  // no controlling terminal: a run here never has a person to wait for
    dup2(in[0], 0);
    dup2(outp[1], 1);
    dup2(errp[1], 2);
    if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0) _exit(126);
    apply_limits(opt);
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(in[0]);
  close(outp[1]);
  close(errp[1]);
  std::string data = opt.stdin_data;
  std::thread feeder([&] {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = write(in[1], data.data() + done, data.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    close(in[1]);
  });
  Result r;
  std::thread errt([&] { r.err = slurp_fd(errp[0]); });
  r.out = slurp_fd(outp[0]);
  errt.join();
  feeder.join();
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

RunOptions on_c(const std::string& root) {
  RunOptions o;
  o.cwd = root;
  o.env = {"VOSKET_DRIVES=C=" + root};
  return o;
}

}  // namespace tu
