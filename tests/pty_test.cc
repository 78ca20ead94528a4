// The pause on a real terminal: the binary runs in a pseudo-terminal that is its
// controlling terminal, and the test reads the screen and types keys on the master side.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"

namespace {

using tu::TempDir;
using Clock = std::chrono::steady_clock;

constexpr int kLong = 10000;  // ms: what a run that goes on is given to get somewhere
constexpr int kQuiet = 1000;  // ms: how long a run that waits must stay silent

const std::string kPrompt = "Press any key to continue...";

struct PtyOptions {
  std::string typed_ahead;  // written to the master before the program starts
  bool stdin_null = false;  // standard input from /dev/null instead of the terminal
};

// The binary on a new pseudo-terminal, its controlling terminal. The slave stays open
// here as well, so that its settings can still be read after the program has ended; the
// end of the run is therefore seen by waitpid, not by the end of the master's output.
class PtyRun {
 public:
  PtyRun(const std::vector<std::string>& args, const std::string& root,
         const PtyOptions& opt = {}) {
    std::vector<std::string> argv_s{VOSKET_BIN};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s = tu::child_env({"VOSKET_DRIVES=C=" + root});
    std::vector<char*> argv = tu::c_strings(argv_s), envp = tu::c_strings(env_s);

    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) return;
    // Typed before the program even starts, so certainly before its prompt.
    if (!opt.typed_ahead.empty()) type(opt.typed_ahead);
    pid_ = fork();
    if (pid_ == 0) {
      close(master_);
      if (login_tty(slave_) != 0) _exit(125);
      struct rlimit no_core = {0, 0};
      setrlimit(RLIMIT_CORE, &no_core);
      if (opt.stdin_null) {
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        close(null);
      }
      if (chdir(root.c_str()) != 0) _exit(126);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
  }

  ~PtyRun() {
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }

  bool started() const { return pid_ > 0 && slave_ >= 0; }

  void type(std::string_view keys) {
    ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  // Reads until the screen holds what count times, or ms pass; false on the timeout.
  bool read_until(const std::string& what, int count = 1, int ms = kLong) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (occurrences(what) < count) {
      if (Clock::now() >= deadline) return false;
      drain(50);
    }
    return true;
  }

  // True when for ms nothing more comes and the program is still running.
  bool stays_quiet(int ms = kQuiet) {
    const size_t before = out_.size();
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < deadline) {
      drain(50);
      if (out_.size() != before || reap()) return false;
    }
    return true;
  }

  // Waits until the terminal is in the pause's mode (no line editing), so that a key
  // typed now is read by the pause and not by the line editor before it.
  bool wait_raw(int ms = kLong) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < deadline) {
      if ((modes().c_lflag & ICANON) == 0) return true;
      drain(10);
    }
    return false;
  }

  // The terminal's settings, shared by master and slave.
  struct termios modes() const {
    struct termios t {};
    tcgetattr(slave_, &t);
    return t;
  }

  // Waits for the end of the run, reading what it prints; false on the timeout.
  bool wait_end(int ms = kLong) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (!reap()) {
      if (Clock::now() >= deadline) return false;
      drain(50);
    }
    drain(0);
    return true;
  }

  bool exited_with(int status) const {
    return ended_ && WIFEXITED(wstatus_) && WEXITSTATUS(wstatus_) == status;
  }
  bool killed_by(int sig) const {
    return ended_ && WIFSIGNALED(wstatus_) && WTERMSIG(wstatus_) == sig;
  }
  std::string how_it_ended() const {
    if (!ended_) return "still running";
    if (WIFEXITED(wstatus_)) return "exit status " + std::to_string(WEXITSTATUS(wstatus_));
    return std::string("killed by ") + strsignal(WTERMSIG(wstatus_));
  }
  pid_t pid() const { return pid_; }

  // What the screen got, without the carriage returns the terminal adds to line feeds.
  std::string screen() const {
    std::string s;
    for (char c : out_)
      if (c != '\r') s += c;
    return s;
  }

 private:
  int occurrences(const std::string& what) const {
    const std::string s = screen();
    int n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + what.size())) ++n;
    return n;
  }

  void drain(int ms) {
    struct pollfd p = {master_, POLLIN, 0};
    while (poll(&p, 1, ms) > 0 && (p.revents & POLLIN)) {
      char buf[4096];
      ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) return;
      out_.append(buf, static_cast<size_t>(n));
      ms = 0;
    }
  }

  bool reap() {
    if (!ended_ && waitpid(pid_, &wstatus_, WNOHANG) == pid_) ended_ = true;
    return ended_;
  }

  pid_t pid_ = -1;
  int master_ = -1, slave_ = -1;
  int wstatus_ = 0;
  bool ended_ = false;
  std::string out_;
};

bool line_editing_back(const struct termios& t) {
  return (t.c_lflag & ICANON) && (t.c_lflag & ECHO);
}

// Processor time the process has used so far, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::string stat = tu::read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t p = stat.rfind(')');
  if (p == std::string::npos) return -1;
  long utime = 0, stime = 0;
  if (std::sscanf(stat.c_str() + p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld",
                  &utime, &stime) != 2)
    return -1;
  return utime + stime;
}

const std::string kFirstPageEnd =
    "       scans the names of directories for matches, not files.\n\n" + kPrompt;

TEST(PtyPause, UsageScreenWaitsForOneKeyWithoutEchoAndRestoresTheTerminal) {
  TempDir root;
  PtyRun run({}, root.path);
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.read_until(kPrompt)) << run.screen();
  EXPECT_EQ(run.screen().rfind("\nVosket v1.00 - ", 0), 0u) << run.screen();
  const long ticks_before = cpu_ticks(run.pid());
  ASSERT_GE(ticks_before, 0);
  EXPECT_TRUE(run.stays_quiet()) << "the pause did not wait: " << run.screen();
  EXPECT_LT(cpu_ticks(run.pid()) - ticks_before, sysconf(_SC_CLK_TCK) / 4) << "the pause spins";
  ASSERT_TRUE(run.wait_raw());
  const struct termios t = run.modes();
  EXPECT_EQ(t.c_lflag & ECHO, 0u);
  EXPECT_NE(t.c_lflag & ISIG, 0u) << "Ctrl-C would no longer end the run";

  run.type("x");
  ASSERT_TRUE(run.wait_end()) << run.screen();
  EXPECT_TRUE(run.exited_with(1)) << run.how_it_ended();
  const std::string s = run.screen();
  const size_t at = s.find(kFirstPageEnd);
  ASSERT_NE(at, std::string::npos) << s;
  EXPECT_EQ(s.substr(at + kFirstPageEnd.size(), 12), "\n\nExamples:\n") << "echoed or lost: " << s;
  EXPECT_TRUE(line_editing_back(run.modes()));
}

TEST(PtyPause, KeyTypedAheadEndsThePauseAtOnce) {
  TempDir root;
  PtyRun run({}, root.path, {.typed_ahead = "x", .stdin_null = false});
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.wait_end()) << "the key typed ahead was lost: " << run.screen();
  EXPECT_TRUE(run.exited_with(1)) << run.how_it_ended();
  EXPECT_NE(run.screen().find("Examples:"), std::string::npos) << run.screen();
  EXPECT_TRUE(line_editing_back(run.modes()));
}

TEST(PtyPause, StandardInputAtItsEndDoesNotStopThePause) {
  TempDir root;
  PtyRun run({}, root.path, {.typed_ahead = "", .stdin_null = true});
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.wait_end()) << run.screen();
  EXPECT_TRUE(run.exited_with(1)) << run.how_it_ended();
  EXPECT_NE(run.screen().find("Examples:"), std::string::npos) << run.screen();
}

TEST(PtyPause, ArrowKeyEndsOnlyOnePauseOfAListing) {
  TempDir root;
  for (int i = 1; i <= 48; ++i)
    tu::make_tree(root.path, {(i < 10 ? "F0" : "F") + std::to_string(i) + ".TXT"});
  PtyRun run({"l", ".txt"}, root.path);
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.read_until(kPrompt)) << run.screen();
  ASSERT_TRUE(run.wait_raw());
  run.type("\x1b[A");
  ASSERT_TRUE(run.read_until(kPrompt, 2)) << run.screen();
  EXPECT_TRUE(run.stays_quiet()) << "the rest of the arrow key ended the second pause: "
                                 << run.screen();
  ASSERT_TRUE(run.wait_raw());
  run.type("y");
  ASSERT_TRUE(run.wait_end()) << run.screen();
  EXPECT_TRUE(run.exited_with(0)) << run.how_it_ended();
  const std::string s = run.screen();
  EXPECT_NE(s.find("   C:\\F24.TXT\n" + kPrompt + "\n   C:\\F25.TXT\n"), std::string::npos) << s;
  EXPECT_NE(s.find("   C:\\F48.TXT\n" + kPrompt + "\n"), std::string::npos) << s;
  EXPECT_EQ(s.find("[A"), std::string::npos) << s;
  EXPECT_TRUE(line_editing_back(run.modes()));
}

// A signal at the pause ends the run there, and the terminal gets its line editing back.
struct SignalCase {
  const char* name;
  const char* key;  // typed at the pause; nullptr: the signal is sent
  int sig;
};
void PrintTo(const SignalCase& c, std::ostream* os) {
  *os << c.name;
}

class PtyPauseSignal : public testing::TestWithParam<SignalCase> {};

TEST_P(PtyPauseSignal, EndsTheRunAndRestoresTheTerminal) {
  const SignalCase& c = GetParam();
  TempDir root;
  PtyRun run({}, root.path);
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.read_until(kPrompt)) << run.screen();
  ASSERT_TRUE(run.wait_raw());
  if (c.key)
    run.type(c.key);
  else
    kill(run.pid(), c.sig);
  ASSERT_TRUE(run.wait_end()) << run.screen();
  EXPECT_TRUE(run.killed_by(c.sig)) << run.how_it_ended();
  EXPECT_EQ(run.screen().find("Examples:"), std::string::npos) << run.screen();
  EXPECT_TRUE(line_editing_back(run.modes()))
      << "the terminal was left without line editing or echo";
}

INSTANTIATE_TEST_SUITE_P(Signals, PtyPauseSignal,
                         testing::Values(SignalCase{"CtrlC", "\x03", SIGINT},
                                         SignalCase{"CtrlBackslash", "\x1c", SIGQUIT},
                                         SignalCase{"Term", nullptr, SIGTERM},
                                         SignalCase{"Hangup", nullptr, SIGHUP}),
                         [](const testing::TestParamInfo<SignalCase>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
