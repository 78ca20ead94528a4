/*
 * Runs the built binary as a child process and collects its output, error text and status. The
 * child gets three pipes; the parent feeds one and drains the other two at the same time, using
 * two extra threads. It reaps the child only after both outputs have ended.
 */
#include "e2e_util.h"

#include <signal.h>
#include <sys/resource.h>

#include <thread>

namespace e2e {

static std::string slurp_fd(int fd) {
  std::string s;
  char buf[65536];
  ssize_t n;
  // A read interrupted by a signal is retried; end of file or another error returns what came so
  // far.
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
  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string name = kv.substr(0, kv.find('='));
    // These two reach the child only through opt.env, whatever the caller's environment holds.
    if (name == "VOSKET_DRIVES" || name == "VOSKET_CD_FILE") continue;
    bool replaced = false;
    for (const auto& o : opt.env)
      if (o.substr(0, o.find('=')) == name) replaced = true;
    if (!replaced) env_s.push_back(kv);
  }
  env_s.insert(env_s.end(), opt.env.begin(), opt.env.end());

  int in[2], outp[2], errp[2];
  if (pipe(in) || pipe(outp) || pipe(errp)) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(outp[1], 1);
    dup2(errp[1], 2);
    // A copy of in[1] left open here would keep the child from seeing the end of its input.
    for (int fd : {in[0], in[1], outp[0], outp[1], errp[0], errp[1]}) close(fd);
    if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0) _exit(126);
    if (opt.fsize_limit >= 0) {
      struct rlimit rl = {static_cast<rlim_t>(opt.fsize_limit),
                          static_cast<rlim_t>(opt.fsize_limit)};
      setrlimit(RLIMIT_FSIZE, &rl);
    }
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(in[0]);
  close(outp[1]);
  close(errp[1]);
  std::string data = opt.stdin_data;
  // With a thread of its own, a full input pipe cannot block the reads below and deadlock both
  // processes.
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
  // A child killed by SIGKILL (9) gives 137.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

}  // namespace e2e
