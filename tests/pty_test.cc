// The pause on a real terminal: the binary runs in a pseudo-terminal that is its
// controlling terminal, and the test reads the screen and types keys on the master side.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#if defined(VOSKET_HAVE_PTY_H)
#include <pty.h>
#include <utmp.h>  // login_tty
#elif defined(VOSKET_HAVE_UTIL_H)
#include <util.h>
#elif defined(VOSKET_HAVE_LIBUTIL_H)
#include <libutil.h>
#endif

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
  std::string typed_ahead;   // written to the master before the program starts
  bool stdin_null = false;   // standard input from /dev/null instead of the terminal
  bool stdin_pipe = false;   // standard input a pipe holding kPipeBytes, kept open
  bool stdout_pipe = false;  // standard output to a pipe instead of the terminal
  // The binary in a process group of its own under a session leader that waits for it, as
  // a shell with job control runs it: only then does a stop (Ctrl-Z) stop it.
  bool job_control = false;
  bool no_signal_keys = false;   // ISIG off when the program starts, as a line editor may leave it
  int rows = 0, cols = 0;        // the terminal's size, when set
  std::vector<std::string> env;  // added to the environment (else VOSKET_DRIVES=C=root)
  std::string binary = VOSKET_BIN;  // the program run
};

const std::string kPipeBytes = "never read\n";

// The binary on a new pseudo-terminal, its controlling terminal. The slave stays open
// here as well, so that its settings can still be read after the program has ended; the
// end of the run is therefore seen by waitpid, not by the end of the master's output.
class PtyRun {
 public:
  PtyRun(const std::vector<std::string>& args, const std::string& root,
         const PtyOptions& opt = {}) {
    std::vector<std::string> argv_s{opt.binary};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> extra = opt.env;
    bool table = false;
    for (const std::string& e : extra) table = table || e.rfind("VOSKET_DRIVES=", 0) == 0;
    if (!table) extra.push_back("VOSKET_DRIVES=C=" + root);
    std::vector<std::string> env_s = tu::child_env(extra);
    std::vector<char*> argv = tu::c_strings(argv_s), envp = tu::c_strings(env_s);

    struct winsize size = {static_cast<unsigned short>(opt.rows),
                           static_cast<unsigned short>(opt.cols), 0, 0};
    if (openpty(&master_, &slave_, nullptr, nullptr, opt.rows > 0 ? &size : nullptr) != 0) return;
    int in[2] = {-1, -1}, outp[2] = {-1, -1}, tell[2];
    if ((opt.stdin_pipe && pipe(in) != 0) || (opt.stdout_pipe && pipe(outp) != 0) ||
        pipe2(tell, O_CLOEXEC) != 0)
      return;
    if (opt.stdin_pipe && write(in[1], kPipeBytes.data(), kPipeBytes.size()) < 0) return;
    // Typed before the program even starts, so certainly before its prompt.
    if (!opt.typed_ahead.empty()) type(opt.typed_ahead);
    pid_ = fork();
    if (pid_ == 0) {
      close(master_);
      if (login_tty(slave_) != 0) _exit(125);
      if (opt.no_signal_keys) {
        struct termios t;
        if (tcgetattr(0, &t) != 0) _exit(125);
        t.c_lflag &= static_cast<tcflag_t>(~ISIG);
        if (tcsetattr(0, TCSANOW, &t) != 0) _exit(125);
      }
      struct rlimit no_core = {0, 0};
      setrlimit(RLIMIT_CORE, &no_core);
      if (opt.stdin_null) {
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        close(null);
      }
      if (opt.stdin_pipe) dup2(in[0], 0);
      if (opt.stdout_pipe) dup2(outp[1], 1);
      for (int fd : {in[0], in[1], outp[0], outp[1]})
        if (fd > 2) close(fd);
      if (chdir(root.c_str()) != 0) _exit(126);
      pid_t binary = opt.job_control ? fork() : getpid();
      if (binary != 0 && opt.job_control) be_the_shell(binary, tell[1]);
      if (opt.job_control) {
        setpgid(0, 0);
        signal(SIGTTOU, SIG_IGN);  // a background group may not take the terminal otherwise
        tcsetpgrp(0, getpid());
        signal(SIGTTOU, SIG_DFL);
      } else {
        pid_t me = getpid();
        if (write(tell[1], &me, sizeof me) < 0) _exit(125);
      }
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(tell[1]);
    if (read(tell[0], &binary_, sizeof binary_) != sizeof binary_) binary_ = pid_;
    close(tell[0]);
    // The parent keeps both ends of the input pipe, so that what the run left unread can
    // be read back afterwards.
    stdin_read_ = in[0];
    stdin_write_ = in[1];
    if (opt.stdout_pipe) {
      close(outp[1]);
      stdout_read_ = outp[0];
    }
  }

  // What the run left of kPipeBytes on its input pipe.
  std::string unread_input() {
    close(stdin_write_);
    stdin_write_ = -1;
    std::string s;
    char buf[256];
    ssize_t n;
    while ((n = read(stdin_read_, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
  }

  // What the run wrote on its output pipe, once it has ended.
  std::string piped_output() {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(stdout_read_, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
  }

  ~PtyRun() {
    if (pid_ > 0 && !ended_) {
      kill(binary_, SIGKILL);
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {slave_, master_, stdin_read_, stdin_write_, stdout_read_})
      if (fd >= 0) close(fd);
  }

  bool started() const { return pid_ > 0 && slave_ >= 0; }

  void type(std::string_view keys) {
    ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  // A new size for the terminal: the kernel tells the program (SIGWINCH).
  void resize(int rows, int cols) {
    struct winsize size = {static_cast<unsigned short>(rows), static_cast<unsigned short>(cols), 0,
                           0};
    ioctl(master_, TIOCSWINSZ, &size);
  }

  // Reads until done(screen) holds, or ms pass; false on the timeout.
  template <class F>
  bool read_until_true(F done, int ms = kLong) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (!done(screen())) {
      if (Clock::now() >= deadline) return false;
      drain(50);
    }
    return true;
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
  pid_t pid() const { return binary_; }  // the binary itself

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

  // The session leader of a run with job control: it waits for the binary and ends as it
  // did, so that the run's end is seen the same way with and without job control.
  [[noreturn]] static void be_the_shell(pid_t binary, int tell) {
    if (write(tell, &binary, sizeof binary) < 0) _exit(125);
    close(tell);
    int st = 0;
    while (waitpid(binary, &st, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(st)) _exit(WEXITSTATUS(st));
    signal(WTERMSIG(st), SIG_DFL);
    kill(getpid(), WTERMSIG(st));
    _exit(125);
  }

  pid_t pid_ = -1, binary_ = -1;
  int master_ = -1, slave_ = -1;
  int stdin_read_ = -1, stdin_write_ = -1, stdout_read_ = -1;
  int wstatus_ = 0;
  bool ended_ = false;
  std::string out_;
};

bool line_editing_back(const struct termios& t) {
  return (t.c_lflag & ICANON) && (t.c_lflag & ECHO);
}

// The state letter of a process: 'T' when stopped.
char state_of(pid_t pid) {
  std::string stat = tu::read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t p = stat.rfind(')');
  return p != std::string::npos && p + 2 < stat.size() ? stat[p + 2] : '?';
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
  PtyOptions ahead;
  ahead.typed_ahead = "x";
  PtyRun run({}, root.path, ahead);
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.wait_end()) << "the key typed ahead was lost: " << run.screen();
  EXPECT_TRUE(run.exited_with(1)) << run.how_it_ended();
  EXPECT_NE(run.screen().find("Examples:"), std::string::npos) << run.screen();
  EXPECT_TRUE(line_editing_back(run.modes()));
}

// A drive with 48 names that hold "TXT": a listing of two pages.
void make_48(const std::string& root) {
  for (int i = 1; i <= 48; ++i) {
    std::string name = i < 10 ? "F0" : "F";
    name += std::to_string(i);
    tu::make_tree(root, {name + ".TXT"});
  }
}

// The key comes from the terminal, whatever standard input is; a standard input that is
// not a terminal is never read, not even at its end.
TEST(PtyPause, TheKeyComesFromTheTerminalNeverFromStandardInput) {
  for (bool from_pipe : {true, false}) {
    SCOPED_TRACE(from_pipe ? "standard input a pipe" : "standard input /dev/null");
    TempDir root;
    make_48(root.path);
    PtyOptions opt;
    opt.stdin_null = !from_pipe;
    opt.stdin_pipe = from_pipe;
    PtyRun run({"l", ".txt"}, root.path, opt);
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.read_until(kPrompt)) << run.screen();
    EXPECT_TRUE(run.stays_quiet()) << "the pause did not wait: " << run.screen();
    ASSERT_TRUE(run.wait_raw());
    run.type("x");
    ASSERT_TRUE(run.read_until(kPrompt, 2)) << run.screen();
    ASSERT_TRUE(run.wait_raw());
    run.type("y");
    ASSERT_TRUE(run.wait_end()) << run.screen();
    EXPECT_TRUE(run.exited_with(0)) << run.how_it_ended();
    EXPECT_TRUE(line_editing_back(run.modes()));
    if (from_pipe) {
      EXPECT_EQ(run.unread_input(), kPipeBytes);
    }
  }
}

// To a pipe, the list is its lines and the usage screen its two pages: no prompt, no
// wait, the terminal's modes never touched.
TEST(PtyPause, NoPauseWhenStandardOutputIsNoTerminal) {
  TempDir root;
  make_48(root.path);
  PtyOptions to_pipe;
  to_pipe.stdout_pipe = true;
  {
    PtyRun run({"l", ".txt"}, root.path, to_pipe);
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.wait_end()) << "it waited";
    EXPECT_TRUE(run.exited_with(0)) << run.how_it_ended();
    std::string out = run.piped_output();
    EXPECT_EQ(out.find("Press any key"), std::string::npos) << out;
    EXPECT_NE(out.find("   C:\\F24.TXT\n   C:\\F25.TXT\n"), std::string::npos) << out;
    EXPECT_EQ(run.screen(), "");
  }
  PtyRun run({}, root.path, to_pipe);
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.wait_end()) << "it waited";
  EXPECT_TRUE(run.exited_with(1)) << run.how_it_ended();
  std::string out = run.piped_output();
  EXPECT_NE(out.find("scans the names of directories for matches, not files.\n\nExamples:\n"),
            std::string::npos)
      << out;
}

// Ctrl-Z at a pause: the terminal gets its line editing back while the run is stopped;
// once continued, the pause shows its prompt again (the stop ended its line), takes its
// mode again, and the next key ends it, unechoed. At a list's pause and the usage screen's.
TEST(PtyPause, StoppedAndContinuedAtAPause) {
  const struct {
    const char* what;
    std::vector<std::string> args;
    int status;
  } cases[] = {{"a list", {"l", ".txt"}, 0}, {"the usage screen", {}, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root;
    make_48(root.path);
    PtyOptions jobs;
    jobs.job_control = true;
    PtyRun run(c.args, root.path, jobs);
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.read_until(kPrompt)) << run.screen();
    ASSERT_TRUE(run.wait_raw());
    run.type("\x1a");  // Ctrl-Z
    bool stopped = false;
    for (int i = 0; i < 1000 && !stopped; ++i) {
      stopped = state_of(run.pid()) == 'T';
      if (!stopped) usleep(10000);
    }
    ASSERT_TRUE(stopped) << "Ctrl-Z did not stop the run";
    EXPECT_TRUE(line_editing_back(run.modes())) << "stopped with the terminal still raw";
    // The shell's notice of the stop must not run on after the prompt.
    EXPECT_TRUE(run.read_until(kPrompt + "\n")) << "the stop left the prompt's line open";
    kill(run.pid(), SIGCONT);
    ASSERT_TRUE(run.wait_raw()) << "the pause did not take its mode again";
    EXPECT_TRUE(run.read_until(kPrompt + "\n" + kPrompt)) << "no prompt again: " << run.screen();
    EXPECT_TRUE(run.stays_quiet(300));
    run.type("k");
    if (!c.args.empty()) {  // the list's second page
      ASSERT_TRUE(run.read_until(kPrompt, 3)) << run.screen();
      ASSERT_TRUE(run.wait_raw());
      run.type("y");
    }
    ASSERT_TRUE(run.wait_end()) << run.screen();
    EXPECT_TRUE(run.exited_with(c.status)) << run.how_it_ended();
    EXPECT_EQ(run.screen().find(kPrompt + "k"), std::string::npos) << "echoed: " << run.screen();
    EXPECT_TRUE(line_editing_back(run.modes()));
  }
}

TEST(PtyPause, ArrowKeyEndsOnlyOnePauseOfAListing) {
  TempDir root;
  make_48(root.path);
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

// The program run by itself cannot move the shell: a person is told which line loads the
// function that can. Through the function (VOSKET_CD_FILE set) nothing more is said.
TEST(PtyShell, AJumpWithoutTheShellFunctionSaysHowToLoadIt) {
  TempDir root, aside;
  tu::make_tree(root.path, {"DOS/FORMAT.COM"});
  for (bool function : {false, true}) {
    SCOPED_TRACE(function ? "through the function" : "the binary alone");
    PtyOptions opt;
    opt.env = {"SHELL=/bin/bash"};
    if (function) opt.env.push_back("VOSKET_CD_FILE=" + aside.path + "/cd");
    PtyRun run({"format"}, root.path, opt);
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.wait_end()) << run.screen();
    EXPECT_TRUE(run.exited_with(0)) << run.how_it_ended();
    const std::string s = run.screen();
    const std::string hint = "shell function is not loaded";
    const std::string line = ". " VOSKET_DATADIR "/vosket/vosket.sh";
    EXPECT_NE(s.find("* Changed to C:\\DOS\n"), std::string::npos) << s;
    if (function) {
      EXPECT_EQ(s.find(hint), std::string::npos) << s;
    } else {
      EXPECT_NE(s.find(hint), std::string::npos) << s;
      EXPECT_NE(s.find(line), std::string::npos) << s;
    }
  }
}

// q, Q or Esc at a list pause end the listing there: status 0, the prompt's line ended.
TEST(PtyPause, QuitKeysEndAListing) {
  for (const char* key : {"q", "Q", "\x1b"}) {
    SCOPED_TRACE(key[0] == 0x1b ? "Esc" : key);
    TempDir root;
    make_48(root.path);
    PtyRun run({"l", ".txt"}, root.path);
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.read_until(kPrompt)) << run.screen();
    ASSERT_TRUE(run.wait_raw());
    run.type(key);
    ASSERT_TRUE(run.wait_end()) << run.screen();
    EXPECT_TRUE(run.exited_with(0)) << run.how_it_ended();
    const std::string s = run.screen();
    EXPECT_EQ(s.substr(s.size() - kPrompt.size() - 1), kPrompt + "\n") << s;
    EXPECT_EQ(s.find("F25.TXT"), std::string::npos) << s;
    EXPECT_TRUE(line_editing_back(run.modes()));
  }
}

// The choice among the directories that hold a match: 25 of them, D01 to D25, twenty to
// a screen.
struct PickCase {
  const char* name;
  const char* keys;  // typed at the first prompt
  int status;
  const char* entered;  // the directory entered, or nullptr
};
void PrintTo(const PickCase& c, std::ostream* os) {
  *os << c.name;
}

class PtyPick : public testing::TestWithParam<PickCase> {};

const std::string kPickPrompt = "Number (1-25) or arrows, then Enter; q leaves: ";

TEST_P(PtyPick, KeysChooseTheDirectory) {
  const PickCase& c = GetParam();
  TempDir root, aside;
  for (int i = 1; i <= 25; ++i) {
    char dir[8];
    std::snprintf(dir, sizeof dir, "D%02d", i);
    tu::make_tree(root.path, {std::string(dir) + "/PICK.TXT", std::string(dir) + "/OTHER.TXT"});
  }
  ASSERT_EQ(tu::run({"m", "zzqq"}, tu::on_c(root.path)).status, 2);
  PtyOptions opt;
  const std::string cd_file = aside.path + "/cd";
  opt.env = {"VOSKET_CD_FILE=" + cd_file};
  PtyRun run({"--pick", "pick"}, root.path, opt);
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.read_until(kPickPrompt)) << run.screen();
  ASSERT_TRUE(run.wait_raw());
  run.type(c.keys);
  ASSERT_TRUE(run.wait_end()) << run.screen();
  EXPECT_TRUE(run.exited_with(c.status)) << run.how_it_ended();
  const std::string s = run.screen();
  EXPECT_NE(s.find("* Scanning for PICK...\n    1  C:\\D01\n"), std::string::npos) << s;
  EXPECT_NE(s.find("   20  C:\\D20\n" + kPickPrompt), std::string::npos) << s;
  EXPECT_EQ(s.find("PICK.TXT\n   "), std::string::npos) << "a directory listed twice: " << s;
  EXPECT_TRUE(line_editing_back(run.modes()));
  if (c.entered) {
    EXPECT_NE(s.find("* Found: C:\\" + std::string(c.entered) + "\\PICK.TXT\n* Changed to C:\\" +
                     c.entered + "\n"),
              std::string::npos)
        << s;
    EXPECT_EQ(tu::read_file(cd_file), root.path + "/" + c.entered);
  } else {
    EXPECT_EQ(s.find("Changed to"), std::string::npos) << s;
    EXPECT_FALSE(tu::exists(cd_file));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Keys, PtyPick,
    testing::Values(PickCase{"Enter", "\r", 0, "D01"}, PickCase{"Number", "7\r", 0, "D07"},
                    PickCase{"NumberOnTheNextScreen", "23\r", 0, "D23"},
                    PickCase{"NumberBeyondTheListIsRefused", "99\r5\r", 0, "D05"},
                    PickCase{"End", "\x1b[4~\r", 0, "D25"},
                    PickCase{"HomeAfterPageDown", "\x1b[6~\x1b[H\r", 0, "D01"},
                    PickCase{"Backspace",
                             "9\x7f"
                             "3\r",
                             0, "D03"},
                    PickCase{"Arrows", "\x1b[B\x1b[B\x1b[A\r", 0, "D02"},
                    PickCase{"UpStopsAtTheFirst", "\x1b[A\x1b[A\r", 0, "D01"},
                    PickCase{"PageDown", "\x1b[6~\r", 0, "D21"},
                    PickCase{"DownOffTheScreen", "20\x1b[B\r", 0, "D21"},
                    PickCase{"ZeroIsNoChoice", "0\rq", 2, nullptr}, PickCase{"Q", "q", 2, nullptr},
                    PickCase{"Esc", "\x1b", 2, nullptr}),
    [](const testing::TestParamInfo<PickCase>& i) { return std::string(i.param.name); });

// The chosen directory goes through the checks of a jump: one gone since the index was
// recorded is reported, nothing is entered, and the status says so.
TEST(PtyPick, AChosenDirectoryThatIsGoneIsNotEntered) {
  TempDir root, aside;
  tu::make_tree(root.path, {"A/PICK.TXT", "B/PICK.TXT"});
  ASSERT_EQ(tu::run({"m", "zzqq"}, tu::on_c(root.path)).status, 2);
  tu::remove_tree(root / "B");
  PtyOptions opt;
  opt.env = {"VOSKET_CD_FILE=" + aside.path + "/cd"};
  PtyRun run({"--pick", "pick"}, root.path, opt);
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.read_until("q leaves: 1")) << run.screen();
  ASSERT_TRUE(run.wait_raw());
  run.type("2\r");
  ASSERT_TRUE(run.wait_end()) << run.screen();
  EXPECT_TRUE(run.exited_with(3)) << run.how_it_ended();
  const std::string s = run.screen();
  EXPECT_NE(s.find("* C:\\B cannot be entered"), std::string::npos) << s;
  EXPECT_EQ(s.find("Changed to"), std::string::npos) << s;
  EXPECT_FALSE(tu::exists(aside.path + "/cd"));
}

// A choice needs a person: without a terminal it is refused, never guessed.
TEST(PtyPick, WithoutATerminalItIsAnError) {
  TempDir root;
  tu::make_tree(root.path, {"A/PICK.TXT", "B/PICK.TXT"});
  tu::Result r = tu::run({"--pick", "pick"}, tu::on_c(root.path));
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("--pick needs a terminal"), std::string::npos) << r.err;
}

// After a miss, a person is told how old an index of a day and more is; a program reading
// standard error is not, nor is anyone after a hit.
TEST(PtyPause, AMissOnAnOldIndexSaysWhenItWasRecorded) {
  struct Case {
    int days_old;
    const char* text;
    bool terminal;
    bool told;
  };
  for (const Case& c : {Case{3, "zzqq", true, true}, Case{0, "zzqq", true, false},
                        Case{3, "zzqq", false, false}, Case{3, "format", true, false}}) {
    SCOPED_TRACE(std::to_string(c.days_old) + " days, " + c.text +
                 (c.terminal ? ", a terminal" : ", a pipe"));
    TempDir root;
    tu::make_tree(root.path, {"DOS/FORMAT.COM"});
    ASSERT_EQ(tu::run({"m", "zzqq"}, tu::on_c(root.path)).status, 2);
    const tu::fs::path dirs = tu::fs_path(root / "FINDFIL1.DAT");
    tu::fs::last_write_time(
        dirs, tu::fs::last_write_time(dirs) - std::chrono::hours(24 * c.days_old + 1));
    const std::string told =
        "* The index was recorded 3 days ago: what is newer is not in it. "
        "Option m records it anew: vosket m ZZQQ\n";
    std::string err;
    if (c.terminal) {
      PtyRun run({c.text}, root.path);
      ASSERT_TRUE(run.started());
      ASSERT_TRUE(run.wait_end()) << run.screen();
      err = run.screen();
    } else {
      err = tu::run({c.text}, tu::on_c(root.path)).err;
    }
    EXPECT_EQ(err.find("The index was recorded") != std::string::npos, c.told) << err;
    if (c.told) {
      EXPECT_NE(err.find(told), std::string::npos) << err;
    }
  }
}

// On a terminal --paths is read by a person: a name's controls are shown as list mode shows
// them, so that none sets the title or forges a line, and a line feed is one of them.
TEST(PtyPaths, OnATerminalControlsAreShownAsEscapes) {
  TempDir root;
  tu::make_tree(root.path, {"T\x1b]0;pwned\x07.txt", "nl\nPWN.txt"});
  ASSERT_EQ(tu::run({"m", "zzqq"}, tu::on_c(root.path)).status, 2);
  PtyRun run({"--paths", "pwn"}, root.path);
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.wait_end()) << run.screen();
  EXPECT_TRUE(run.exited_with(0)) << run.how_it_ended();
  EXPECT_EQ(run.screen(), root.path + "/T/1B]0;pwned/07.txt\n" + root.path + "/nl/0APWN.txt\n");
}

// A miss seen by a person, with other drives in the table, names those that were not
// searched; a program reading standard error is not told, nor is anyone with one drive.
TEST(PtyPause, AMissNamesTheDrivesNotSearched) {
  TempDir root, d, e;
  tu::make_tree(root.path, {"DOS/FORMAT.COM"});
  const std::string three = "VOSKET_DRIVES=C=" + root.path + ";D=" + d.path + ";E=" + e.path;
  ASSERT_EQ(tu::run({"m", "zzqq"}, tu::on_c(root.path)).status, 2);
  const std::string told =
      "* Only drive C: was searched, not D: or E: (a search reads the drive of the current "
      "directory).\n";
  for (const std::string& table : {three, "VOSKET_DRIVES=C=" + root.path}) {
    SCOPED_TRACE(table);
    PtyOptions opt;
    opt.env = {table};
    PtyRun run({"zzqq"}, root.path, opt);
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.wait_end()) << run.screen();
    EXPECT_TRUE(run.exited_with(2)) << run.how_it_ended();
    EXPECT_EQ(run.screen().find(told) != std::string::npos, table == three) << run.screen();
  }
  tu::RunOptions piped = tu::on_c(root.path);
  piped.env = {three};
  EXPECT_EQ(tu::run({"zzqq"}, piped).err, "");
}

// A path thousands of characters long is shown to a person by its two ends; standard
// error to a file or a program gets it whole.
TEST(PtyPause, ALongPathInAMessageIsShortenedOnATerminal) {
  TempDir root;
  std::string gone = root.path + "/GONE";
  for (int i = 0; i < 300; ++i) gone += "/abcdefghij";
  PtyOptions opt;
  opt.env = {"VOSKET_DRIVES=C=" + gone};
  PtyRun run({"zzqq"}, root.path, opt);
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.wait_end()) << run.screen();
  EXPECT_TRUE(run.exited_with(3)) << run.how_it_ended();
  const std::string screen = run.screen();
  const size_t at = screen.find("* Drive C: (");
  ASSERT_NE(at, std::string::npos) << screen;
  const std::string line = screen.substr(at, screen.find('\n', at) - at);
  EXPECT_LT(line.size(), 300u) << line;
  EXPECT_NE(line.find("(" + gone.substr(0, 40)), std::string::npos) << line;
  EXPECT_NE(line.find("..."), std::string::npos) << line;
  EXPECT_NE(line.find("/abcdefghij/abcdefghij) cannot be used"), std::string::npos) << line;
  tu::RunOptions piped = tu::on_c(root.path);
  piped.env = opt.env;
  EXPECT_NE(tu::run({"zzqq"}, piped).err.find("(" + gone + ")"), std::string::npos);
}

// An index that a running watcher keeps is as new as the drive, however old its files: a
// miss then says nothing of its age; once the watcher has ended, it does again.
TEST(PtyPause, AMissOnAnIndexAWatcherKeepsSaysNothingOfItsAge) {
  TempDir root;
  tu::make_tree(root.path, {"DOS/FORMAT.COM"});
  tu::RunOptions opt = tu::on_c(root.path);
  opt.timeout_s = 60;
  tu::Started watcher = tu::start({"--watch"}, opt);
  std::string said;
  ASSERT_TRUE(tu::read_until(watcher.err, "following", 20000, said)) << said;
  // Under inotify the directories just made may bring one more commit, which writes the
  // index anew: it comes before the index is made old.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const tu::fs::path dirs = tu::fs_path(root / "FINDFIL1.DAT");
  tu::fs::last_write_time(dirs, tu::fs::last_write_time(dirs) - std::chrono::hours(24 * 3 + 1));
  auto miss = [&] {
    PtyRun run({"zzqq"}, root.path);
    EXPECT_TRUE(run.started());
    EXPECT_TRUE(run.wait_end()) << run.screen();
    return run.screen();
  };
  std::string err = miss();
  EXPECT_EQ(err.find("The index was recorded"), std::string::npos) << err;
  kill(watcher.pid, SIGTERM);
  EXPECT_EQ(tu::finish(watcher, opt).status, 0);
  err = miss();
  EXPECT_NE(err.find("The index was recorded 3 days ago"), std::string::npos) << err;
}

// A watcher that does not answer (stopped) is passed over after a second, and a person is
// told that the index may lack the latest changes.
TEST(PtyPause, AWatcherThatDoesNotAnswerIsSaidOnATerminal) {
  TempDir root;
  tu::make_tree(root.path, {"DOS/FORMAT.COM"});
  tu::RunOptions opt = tu::on_c(root.path);
  opt.timeout_s = 60;
  tu::Started watcher = tu::start({"--watch"}, opt);
  std::string said;
  ASSERT_TRUE(tu::read_until(watcher.err, "following", 20000, said)) << said;
  ASSERT_EQ(kill(watcher.pid, SIGSTOP), 0);
  PtyRun run({"l", "FORMAT.COM"}, root.path);
  EXPECT_TRUE(run.started());
  EXPECT_TRUE(run.wait_end()) << run.screen();
  EXPECT_NE(run.screen().find("* The watcher that keeps drive C: did not answer within a second; "
                              "the index is read as it is, and the latest changes may be missing."),
            std::string::npos)
      << run.screen();
  EXPECT_NE(run.screen().find("FORMAT.COM"), std::string::npos) << run.screen();
  kill(watcher.pid, SIGCONT);
  kill(watcher.pid, SIGTERM);
  EXPECT_EQ(tu::finish(watcher, opt).status, 0);
}

// The hint names the shell files of the install that runs, wherever it was put: two
// installs, one under a folder whose name the shell would cut in two.
TEST(PtyShell, TheHintNamesTheFilesOfTheInstallThatRuns) {
  TempDir root, installs;
  tu::make_tree(root.path, {"DOS/FORMAT.COM"});
  struct Case {
    const char* prefix;
    const char* shell;
    const char* line;  // after the install's folder
  };
  for (const Case& c : {Case{"local", "/bin/bash", "/local/share/vosket/vosket.sh"},
                        Case{"my apps", "/usr/bin/fish", "/my apps/share/vosket/vosket.fish"}}) {
    SCOPED_TRACE(c.prefix);
    const std::string prefix = installs / c.prefix;
    tu::make_tree(prefix, {"bin/", "share/vosket/vosket.sh", "share/vosket/vosket.fish"});
    tu::fs::copy_file(VOSKET_BIN, prefix + "/bin/vosket");
    tu::fs::permissions(prefix + "/bin/vosket", tu::fs::perms::owner_all);
    PtyOptions opt;
    opt.env = {std::string("SHELL=") + c.shell};
    opt.binary = prefix + "/bin/vosket";
    PtyRun run({"format"}, root.path, opt);
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.wait_end()) << run.screen();
    const bool fish = std::string(c.shell).find("fish") != std::string::npos;
    const std::string file = installs.path + c.line;
    const std::string line = fish ? "source '" + file + "'" : ". " + file;
    EXPECT_NE(run.screen().find(line + "\n"), std::string::npos) << run.screen();
  }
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
  const std::string s = run.screen();
  EXPECT_EQ(s.substr(s.size() - kPrompt.size() - 1), kPrompt + "\n")
      << "the shell's prompt would start on the pause's line: " << s;
  EXPECT_TRUE(line_editing_back(run.modes()))
      << "the terminal was left without line editing or echo";
}

// A terminal left without signal keys (a line editor that went on in its own mode while
// the program started): Ctrl-C at the pause still ends the run.
TEST(PtyPause, CtrlCEndsThePauseOfATerminalLeftWithoutSignalKeys) {
  TempDir root;
  PtyOptions opt;
  opt.no_signal_keys = true;
  PtyRun run({}, root.path, opt);
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.read_until(kPrompt)) << run.screen();
  ASSERT_TRUE(run.wait_raw());
  run.type("\x03");
  ASSERT_TRUE(run.wait_end()) << run.screen();
  EXPECT_TRUE(run.killed_by(SIGINT)) << run.how_it_ended();
  EXPECT_EQ(run.screen().find("Examples:"), std::string::npos) << run.screen();
}

INSTANTIATE_TEST_SUITE_P(Signals, PtyPauseSignal,
                         testing::Values(SignalCase{"CtrlC", "\x03", SIGINT},
                                         SignalCase{"CtrlBackslash", "\x1c", SIGQUIT},
                                         SignalCase{"Term", nullptr, SIGTERM},
                                         SignalCase{"Hangup", nullptr, SIGHUP}),
                         [](const testing::TestParamInfo<SignalCase>& i) {
                           return std::string(i.param.name);
                         });

// The choice keeps its prompt when a number beyond the list is typed, and under the shell
// function, Ctrl-Z: a stopped choice would lose its cd file.
TEST(PtyPick, ANumberBeyondTheListAndCtrlZAreRefusedWithALine) {
  TempDir root, aside;
  tu::make_tree(root.path, {"D1/PICK", "D2/PICK", "D3/PICK"});
  ASSERT_EQ(tu::run({"m", "zzqq"}, tu::on_c(root.path)).status, 2);
  PtyOptions opt;
  const std::string cd_file = aside.path + "/cd";
  opt.env = {"VOSKET_CD_FILE=" + cd_file};
  opt.job_control = true;
  PtyRun run({"--pick", "pick"}, root.path, opt);
  ASSERT_TRUE(run.started());
  const std::string prompt = "Number (1-3) or arrows, then Enter; q leaves: ";
  ASSERT_TRUE(run.read_until(prompt)) << run.screen();
  ASSERT_TRUE(run.wait_raw());
  run.type("31\r");
  ASSERT_TRUE(run.read_until("* There is no 31: the numbers go from 1 to 3.\n" + prompt))
      << run.screen();
  run.type("\x1a");
  ASSERT_TRUE(
      run.read_until("* Ctrl-Z cannot stop a choice the shell function waits for; q "
                     "leaves it.\n" +
                     prompt))
      << run.screen();
  EXPECT_NE(state_of(run.pid()), 'T');
  run.type("3\r");
  ASSERT_TRUE(run.wait_end()) << run.screen();
  EXPECT_TRUE(run.exited_with(0)) << run.how_it_ended();
  EXPECT_EQ(tu::read_file(cd_file), root.path + "/D3");
}

// ---- The finder ----------------------------------------------------------------------------

// The rows of the last frame the finder drew: the prompt, the status line, then one row a
// match with its two leading spaces taken off, the marked one starting with '*'.
std::vector<std::string> last_frame(const std::string& screen) {
  const std::string start = "\x1b[?25l\x1b[H";
  size_t at = screen.rfind(start);
  if (at == std::string::npos) return {};
  size_t end = screen.find("\x1b[J", at);
  if (end == std::string::npos) return {};
  std::vector<std::string> rows;
  std::string raw = screen.substr(at + start.size(), end - at - start.size()) + "\n";
  for (size_t p = 0, nl; (nl = raw.find('\n', p)) != std::string::npos; p = nl + 1) {
    std::string row = raw.substr(p, nl - p), plain;
    const bool marked = row.find("\x1b[7m") != std::string::npos;
    for (size_t i = 0; i < row.size(); ++i) {
      if (row[i] != '\x1b') {
        plain += row[i];
        continue;
      }
      while (i < row.size() && !std::isalpha(static_cast<unsigned char>(row[i]))) ++i;
    }
    while (!plain.empty() && plain.back() == ' ') plain.pop_back();
    if (rows.size() >= 2 && plain.rfind("  ", 0) == 0) plain = plain.substr(2);
    rows.push_back(marked ? "*" + plain : plain);
  }
  return rows;
}

std::string joined(const std::vector<std::string>& rows) {
  std::string s;
  for (const std::string& r : rows) s += r + "|";
  return s;
}

// Waits for a frame with this prompt and these rows below the status line.
bool frame_shows(PtyRun& run, const std::string& prompt, const std::vector<std::string>& rows) {
  return run.read_until_true([&](const std::string& s) {
    std::vector<std::string> f = last_frame(s);
    return f.size() >= 2 && f[0] == prompt &&
           std::vector<std::string>(f.begin() + 2, f.end()) == rows;
  });
}

void make_finder_tree(const std::string& root) {
  tu::make_tree(root,
                {"src/web/index.html", "src/web/css/site.css",
                 "src/include/llvm/IntrinsicsWebAssembly.h", "web/README", "docs/readme.txt"});
  ASSERT_EQ(tu::run({"m", "zzqq"}, tu::on_c(root)).status, 2);
}

const std::vector<std::string> kWebRows = {"*C:\\web", "C:\\src\\web", "C:\\src\\web\\css",
                                           "C:\\src\\include\\llvm\\IntrinsicsWebAssembly.h"};

struct FinderStep {
  const char* keys;
  const char* prompt;  // the frame that answers them
  std::vector<std::string> rows;
  int rows_after = 0;  // the terminal resized to this many rows before the keys
};

struct FinderCase {
  const char* name;
  std::vector<FinderStep> steps;
  const char* last;  // the keys that end the run
  int status;
  const char* entered;  // under the drive's root, or nullptr
};
void PrintTo(const FinderCase& c, std::ostream* os) {
  *os << c.name;
}

class PtyFinder : public testing::TestWithParam<FinderCase> {};

TEST_P(PtyFinder, KeysNarrowAndChoose) {
  const FinderCase& c = GetParam();
  TempDir root, aside;
  make_finder_tree(root.path);
  PtyOptions opt;
  const std::string cd_file = aside.path + "/cd";
  opt.env = {"VOSKET_CD_FILE=" + cd_file};
  opt.rows = 12;
  opt.cols = 60;
  PtyRun run({"--pick"}, root.path, opt);
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(frame_shows(run, ">",
                          {"*C:", "C:\\docs", "C:\\src", "C:\\web", "C:\\src\\include",
                           "C:\\src\\web", "C:\\src\\include\\llvm", "C:\\src\\web\\css"}))
      << joined(last_frame(run.screen()));
  EXPECT_EQ(last_frame(run.screen())[1], "  8 directories; Enter goes there, Esc leaves");
  for (const FinderStep& step : c.steps) {
    if (step.rows_after) run.resize(step.rows_after, 60);
    run.type(step.keys);
    ASSERT_TRUE(frame_shows(run, step.prompt, step.rows))
        << step.keys << ": " << joined(last_frame(run.screen()));
  }
  run.type(c.last);
  ASSERT_TRUE(run.wait_end()) << run.screen();
  EXPECT_TRUE(run.exited_with(c.status)) << run.how_it_ended();
  const std::string s = run.screen();
  EXPECT_EQ(s.rfind("\x1b[?1049h"), s.find("\x1b[?1049h")) << "the screen taken once";
  EXPECT_GT(s.find("\x1b[?1049l"), s.rfind("\x1b[J")) << "and given back at the end";
  EXPECT_TRUE(line_editing_back(run.modes()));
  if (c.entered) {
    EXPECT_EQ(tu::read_file(cd_file), root.path + "/" + c.entered);
    EXPECT_NE(s.find("* Changed to C:\\"), std::string::npos) << s;
  } else {
    EXPECT_FALSE(tu::exists(cd_file));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Keys, PtyFinder,
    testing::Values(
        FinderCase{
            "Narrowing", {{"w", "> w", kWebRows}, {"eb", "> web", kWebRows}}, "\r", 0, "web"},
        FinderCase{"Backspace",
                   {{"webx", "> webx", {}}, {"\x7f", "> web", kWebRows}},
                   "\x1b[B\r",
                   0,
                   "src/web"},
        FinderCase{"SeveralWordsInAnyOrder",
                   {{"src web",
                     "> src web",
                     {"*C:\\src\\web", "C:\\src\\web\\css",
                      "C:\\src\\include\\llvm\\IntrinsicsWebAssembly.h"}},
                    {"\x15"
                     "css src",
                     "> css src",
                     {"*C:\\src\\web\\css"}}},
                   "\r",
                   0,
                   "src/web/css"},
        FinderCase{"ResizeAndScroll",
                   {{"web", "> web", kWebRows},
                    {"", "> web", {"*C:\\web", "C:\\src\\web"}, 4},
                    {"\x1b[B\x1b[B", "> web", {"C:\\src\\web", "*C:\\src\\web\\css"}}},
                   "\r",
                   0,
                   "src/web/css"},
        FinderCase{"EndAndHome",
                   {{"web\x1b[F",
                     "> web",
                     {"C:\\web", "C:\\src\\web", "C:\\src\\web\\css",
                      "*C:\\src\\include\\llvm\\IntrinsicsWebAssembly.h"}},
                    {"\x1b[H", "> web", kWebRows}},
                   "\x1b[F\r",
                   0,
                   "src/include/llvm"},
        FinderCase{"Esc", {{"web", "> web", kWebRows}}, "\x1b", 2, nullptr},
        FinderCase{"TypedAheadOfTheScreen", {}, "web\x1b[B\r", 0, "src/web"},
        FinderCase{"EnterOnNothing", {{"zzz\r", "> zzz", {}}}, "\x1b", 2, nullptr}),
    [](const testing::TestParamInfo<FinderCase>& i) { return std::string(i.param.name); });

TEST(PtyFinder, DirectoriesOnlyWithD) {
  TempDir root;
  make_finder_tree(root.path);
  PtyOptions opt;
  opt.rows = 12;
  opt.cols = 60;
  PtyRun run({"--pick", "d"}, root.path, opt);
  ASSERT_TRUE(run.started());
  run.type("web");
  ASSERT_TRUE(frame_shows(run, "> web", {"*C:\\web", "C:\\src\\web", "C:\\src\\web\\css"}))
      << joined(last_frame(run.screen()));
  run.type("\x1b");
  ASSERT_TRUE(run.wait_end());
  EXPECT_TRUE(run.exited_with(2)) << run.how_it_ended();
}

// The order of the finder follows the history: a directory entered before comes first.
TEST(PtyFinder, ADirectoryEnteredBeforeComesFirst) {
  TempDir root;
  make_finder_tree(root.path);
  ASSERT_EQ(tu::run({"css"}, tu::on_c(root.path)).status, 0);  // a jump through change mode
  PtyOptions opt;
  opt.rows = 12;
  opt.cols = 60;
  PtyRun run({"--pick"}, root.path, opt);
  ASSERT_TRUE(run.started());
  run.type("web");
  ASSERT_TRUE(frame_shows(run, "> web",
                          {"*C:\\src\\web\\css", "C:\\web", "C:\\src\\web",
                           "C:\\src\\include\\llvm\\IntrinsicsWebAssembly.h"}))
      << joined(last_frame(run.screen()));
  run.type("\r");
  ASSERT_TRUE(run.wait_end());
  EXPECT_TRUE(run.exited_with(0)) << run.how_it_ended();
}

// Ctrl-Z: under the shell function it stops nothing and says so; without it the run stops,
// gives the terminal back, and once continued draws its screen again.
TEST(PtyFinder, CtrlZ) {
  TempDir root, aside;
  make_finder_tree(root.path);
  for (bool shell_function : {true, false}) {
    PtyOptions opt;
    opt.rows = 12;
    opt.cols = 60;
    opt.job_control = true;
    const std::string cd_file = aside.path + "/cd";
    if (shell_function) opt.env = {"VOSKET_CD_FILE=" + cd_file};
    PtyRun run({"--pick"}, root.path, opt);
    ASSERT_TRUE(run.started());
    run.type("web");
    ASSERT_TRUE(frame_shows(run, "> web", kWebRows)) << joined(last_frame(run.screen()));
    run.type("\x1a");
    if (shell_function) {
      ASSERT_TRUE(run.read_until_true([](const std::string& s) {
        std::vector<std::string> f = last_frame(s);
        return f.size() > 1 && f[1].find("Ctrl-Z cannot stop") != std::string::npos;
      })) << joined(last_frame(run.screen()));
      EXPECT_NE(state_of(run.pid()), 'T');
    } else {
      auto deadline = Clock::now() + std::chrono::milliseconds(kLong);
      while (state_of(run.pid()) != 'T' && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ASSERT_EQ(state_of(run.pid()), 'T');
      ASSERT_TRUE(run.read_until("\x1b[?1049l")) << "the terminal's screen given back";
      EXPECT_TRUE(line_editing_back(run.modes()));
      const size_t before = run.screen().size();
      kill(run.pid(), SIGCONT);
      ASSERT_TRUE(run.read_until_true([&](const std::string& s) {
        return s.size() > before && s.find("\x1b[?1049h", before) != std::string::npos &&
               s.find("\x1b[J", before) != std::string::npos;
      })) << "drawn again once continued";
      ASSERT_TRUE(frame_shows(run, "> web", kWebRows));
    }
    run.type("\r");
    ASSERT_TRUE(run.wait_end()) << run.screen();
    EXPECT_TRUE(run.exited_with(0)) << run.how_it_ended();
    if (shell_function) {
      EXPECT_EQ(tu::read_file(cd_file), root.path + "/web");
    }
  }
}

TEST(PtyFinder, CtrlCGivesTheTerminalBack) {
  TempDir root;
  make_finder_tree(root.path);
  PtyOptions opt;
  opt.rows = 12;
  opt.cols = 60;
  PtyRun run({"--pick"}, root.path, opt);
  ASSERT_TRUE(run.started());
  run.type("web");
  ASSERT_TRUE(frame_shows(run, "> web", kWebRows));
  run.type("\x03");
  ASSERT_TRUE(run.wait_end());
  EXPECT_TRUE(run.killed_by(SIGINT)) << run.how_it_ended();
  const std::string s = run.screen();
  EXPECT_EQ(s.substr(s.size() - 8), "\x1b[?1049l") << "nothing after the screen is given back";
  EXPECT_TRUE(line_editing_back(run.modes()));
}

// An index large enough for the finder to read it on several threads: the rows are those
// of one thread, whatever the keys.
TEST(PtyFinder, ThreadsListWhatOneThreadLists) {
  if (access("/usr/bin/taskset", X_OK) != 0) GTEST_SKIP() << "no taskset to hold a run to one core";
  TempDir root;
  std::string dirs = "000000 C:\r\n", names = "C:           -> 000000\r\n";
  for (int i = 1; i < 30000; ++i) {
    char num[16];
    std::snprintf(num, sizeof num, "%06d", i);
    std::string e = "E";
    e += std::to_string(i);
    dirs.append(num).append(" C:\\D").append(std::to_string(i % 97)).append("\\").append(e);
    dirs.append("\r\n");
    names.append(e).append(" -> ").append(num).append("\r\n");
    for (int f = 0; f < 8; ++f)
      names.append("FILE")
          .append(std::to_string(f))
          .append("_")
          .append(std::to_string(i % 13))
          .append(".TXT -> ")
          .append(num)
          .append("\r\n");
  }
  ASSERT_GT(names.size(), size_t{5} << 20) << "too small to be cut";
  tu::write_file(root.path + "/FINDFIL1.DAT", dirs);
  tu::write_file(root.path + "/FINDFIL2.DAT", names);
  const std::vector<std::string> keys = {"e",    "1",    "2", " ", "d", "9", "\x7f",
                                         "\x7f", "\x15", "_", "3", " ", "f"};
  std::vector<std::vector<std::string>> seen[2];
  for (int one = 0; one < 2; ++one) {
    PtyOptions opt;
    opt.rows = 20;
    opt.cols = 80;
    std::vector<std::string> args = {"--pick"};
    if (one) {
      opt.binary = "/usr/bin/taskset";
      args = {"-c", "0", VOSKET_BIN, "--pick"};
    }
    PtyRun run(args, root.path, opt);
    ASSERT_TRUE(run.started());
    std::string text;
    for (const std::string& k : keys) {
      text = k == "\x15" ? "" : k == "\x7f" ? text.substr(0, text.size() - 1) : text + k;
      run.type(k);
      std::string prompt = ">";
      if (!text.empty()) prompt.append(" ").append(text);
      while (prompt.back() == ' ') prompt.pop_back();  // as last_frame shows it
      ASSERT_TRUE(run.read_until_true([&](const std::string& s) {
        std::vector<std::string> f = last_frame(s);
        return !f.empty() && f[0] == prompt;
      })) << k;
      seen[one].push_back(last_frame(run.screen()));
    }
    run.type("\x1b");
    ASSERT_TRUE(run.wait_end());
  }
  for (size_t i = 0; i < keys.size(); ++i)
    EXPECT_EQ(joined(seen[0][i]), joined(seen[1][i])) << "after key " << i;
  EXPECT_NE(joined(seen[0][2]).find("C:\\D"), std::string::npos) << joined(seen[0][2]);
}

}  // namespace
