// Fault injection into a rebuild: the binary runs with tests/fault_shim.c preloaded, which
// kills it, signals it or fails a call at one counted call of its file work. Whatever
// happens, and whenever, the two index files must be a pair from one build: the old pair,
// the new pair, or no directory file at all (which makes the next run rebuild); and the
// stamps beside them, when there are any, those of the pair on disk. And what the run says
// must be what is on disk.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "index/upkeep.h"
#include "testutil.h"

namespace tu {
namespace {

// How a failed rebuild words what it left behind. A report with a kept phrase claims the
// old index is untouched; one with a removed phrase (and no kept phrase) that the old
// directory file is gone, so that the next run records the index anew.
const std::vector<std::string> kKeptPhrases = {"left as it was", "left as they were"};
const std::vector<std::string> kRemovedPhrases = {"removed"};

const std::string kText = "ZZQQ";  // found nowhere on the drive: a clean run ends with 2

// The drive before the rebuild (it holds an index of this tree) and what is added before
// the rebuild: AAA comes first in the walk, so every other directory gets a new number
// and names of one build beside directories of the other point at the wrong lines.
const std::vector<std::string> kTree = {"COMMAND.COM", "DOS/FORMAT.COM", "UTIL/EDIT.COM",
                                        "UTIL/OLD/README.TXT"};
const std::vector<std::string> kAdded = {"AAA/NEW.TXT"};

struct Call {  // one line of the shim's log
  long seq = 0;
  std::string cls, text;
  bool fault = false;
};

struct Fixture {
  Pair old_pair, new_pair;
  std::vector<Call> calls;  // the counted calls of a clean `m` run
  std::string root;         // the drive's root in that run
};

bool contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

bool says_any(const std::string& s, const std::vector<std::string>& phrases) {
  return std::any_of(phrases.begin(), phrases.end(),
                     [&](const std::string& p) { return contains(s, p); });
}

std::vector<Call> parse_log(const std::string& log) {
  std::vector<Call> calls;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    Call c;
    long cseq = 0;
    words >> c.seq >> c.cls >> cseq;
    std::getline(words, c.text);
    c.fault = contains(line, " FAULT ");
    calls.push_back(c);
  }
  return calls;
}

// A drive in a temporary folder, with the shim's log beside it, outside the drive.
struct Drive {
  TempDir tmp;
  std::string root, log;
  Drive() {
    fs::create_directory(tmp / "c");
    root = fs::canonical(tmp / "c").string();
    log = tmp / "log";
  }
  std::string dir_file() const { return root + "/FINDFIL1.DAT"; }
  std::string stamps_file() const { return root + "/.vosket/stamps"; }
  std::string names_file() const { return root + "/FINDFIL2.DAT"; }
};

void add(const std::string& root, const std::vector<std::string>& paths) {
  for (const std::string& p : paths) make_tree(root, {p});
}

// A run of the binary on the drive; with a fault (or shim settings in extra), through the
// shim.
Result vosket(const Drive& d, const std::vector<std::string>& args, const std::string& fault = "",
              bool logged = false, const std::vector<std::string>& extra = {}) {
  RunOptions o;
  o.cwd = d.root;
  o.env = {"VOSKET_DRIVES=C=" + d.root};
  o.env.insert(o.env.end(), extra.begin(), extra.end());
  if (!fault.empty() || logged || !extra.empty()) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    // A sanitizer runtime wants to be loaded first; the shim comes before it.
    o.env.push_back(std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") +
                    "verify_asan_link_order=0");
    o.env.push_back(std::string("LD_PRELOAD=") + VOSKET_FAULT_SHIM);
    o.env.push_back("VOSKET_FAULT=" + fault);
    o.env.push_back("VOSKET_FAULT_LOG=" + d.log);
  }
  return run(args, o);
}

Pair pair_of(const Drive& d) {
  return {read_file(d.dir_file()), read_file(d.names_file())};
}

// Every path on the drive but the two index files and the stamps' folder and file, relative
// and sorted.
std::vector<std::string> listing(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::string rel = fs::relative(it->path(), root).string();
    if (rel != "FINDFIL1.DAT" && rel != "FINDFIL2.DAT" && rel != ".vosket" &&
        rel != ".vosket/stamps")
      out.push_back(rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The clean runs, made once: the old pair, then the new pair and the calls that made it.
const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture fx;
    Drive d;
    add(d.root, kTree);
    Result r = vosket(d, {kText});
    EXPECT_EQ(r.status, 2) << r.err;
    fx.old_pair = pair_of(d);
    add(d.root, kAdded);
    r = vosket(d, {"m", kText}, "", true);
    EXPECT_EQ(r.status, 2) << r.err;
    fx.new_pair = pair_of(d);
    fx.calls = parse_log(read_file(d.log));
    fx.root = d.root;

    Drive plain;  // the shim must not change what a run records
    add(plain.root, kTree);
    add(plain.root, kAdded);
    EXPECT_EQ(vosket(plain, {kText}).status, 2);
    EXPECT_EQ(pair_of(plain).dirs, fx.new_pair.dirs);
    EXPECT_EQ(pair_of(plain).names, fx.new_pair.names);
    return fx;
  }();
  return f;
}

// The fixture, checked: the cases mean nothing when the shim did not load or saw no commit.
const Fixture& checked_fixture() {
  const Fixture& f = fixture();
  EXPECT_NE(f.old_pair.dirs, f.new_pair.dirs) << "the added directory renumbers nothing";
  EXPECT_NE(f.old_pair.names, f.new_pair.names);
  EXPECT_FALSE(f.calls.empty()) << "the shim logged nothing: " << VOSKET_FAULT_SHIM
                                << " did not load";
  auto has = [&](const char* cls) {
    return std::any_of(f.calls.begin(), f.calls.end(), [&](const Call& c) { return c.cls == cls; });
  };
  EXPECT_TRUE(has("create") && has("write") && has("fsync"))
      << "the shim did not see the temporary files made, written and synced";
  EXPECT_TRUE(has("rename") || has("link")) << "the shim did not see the commit";
  return f;
}

// The file a logged call names by its descriptor ("fd=N PATH"), or "".
std::string fd_file(const std::string& text) {
  size_t at = text.rfind(" fd=");
  size_t sp = at == std::string::npos ? at : text.find(' ', at + 1);
  return sp == std::string::npos ? "" : text.substr(sp + 1);
}

// The file a commit call gives its new name: the descriptor's of a link, a rename's source.
std::string committed_file(const Call& c) {
  if (c.cls == "link") return fd_file(c.text);
  size_t from = c.text.find(' ', c.text.find_first_not_of(' ')) + 1;
  return c.text.substr(from, c.text.find(" -> ") - from);
}

// A new file must be on the disk before a name leads to it, and the names in the root must
// be on the disk before the run says the index is recorded: else a crash just after the
// run leaves an empty or old file under the new name.
TEST(E2eCommitFaults, NewFilesAreSyncedBeforeTheyAreNamedAndTheRootAfter) {
  const Fixture& f = checked_fixture();
  size_t last_commit = 0, commits = 0;
  for (size_t i = 0; i < f.calls.size(); ++i) {
    const Call& c = f.calls[i];
    if (c.cls != "link" && c.cls != "rename") continue;
    std::string file = committed_file(c);
    SCOPED_TRACE("call " + std::to_string(c.seq) + ":" + c.text);
    ASSERT_FALSE(file.empty()) << "the log does not say which file was named";
    bool synced = false;
    for (size_t j = 0; j < i; ++j) {
      const Call& e = f.calls[j];
      if (fd_file(e.text) != file) continue;
      if (e.cls == "write") synced = false;
      if (e.cls == "fsync") synced = true;
    }
    EXPECT_TRUE(synced) << file << " was named before it was synced after its last write";
    last_commit = i;
    ++commits;
  }
  ASSERT_EQ(commits, 3u) << "the two files and the stamps put in place";
  bool root_synced =
      std::any_of(f.calls.begin() + static_cast<long>(last_commit), f.calls.end(),
                  [&](const Call& c) { return c.cls == "fsync" && fd_file(c.text) == f.root; });
  EXPECT_TRUE(root_synced) << "the root " << f.root << " was not synced after the last name";
}

enum class State { old_pair, new_pair, no_dir_file, mixed };

std::ostream& operator<<(std::ostream& os, State s) {
  const char* names[] = {"the old pair", "the new pair", "no directory file",
                         "a mismatched or damaged pair"};
  return os << names[static_cast<int>(s)];
}

// What one file holds: "old", "new", "missing" or its size.
std::string which(const std::string& path, const std::string& old_text,
                  const std::string& new_text) {
  if (!exists(path)) return "missing";
  std::string s = read_file(path);
  if (s == old_text) return "old";
  if (s == new_text) return "new";
  return std::to_string(s.size()) + " other bytes";
}

State state_of(const Drive& d, const Fixture& f, std::string& shown) {
  std::string dirs = which(d.dir_file(), f.old_pair.dirs, f.new_pair.dirs);
  std::string names = which(d.names_file(), f.old_pair.names, f.new_pair.names);
  shown = "directory file " + dirs + ", names file " + names;
  if (dirs == "old" && names == "old") return State::old_pair;
  if (dirs == "new" && names == "new") return State::new_pair;
  if (dirs == "missing" && (names == "old" || names == "new" || names == "missing"))
    return State::no_dir_file;
  return State::mixed;
}

enum class Kind { killed, signalled, failed };

struct Case {
  Kind kind;
  std::string action;  // for the shim: kill, SIGTERM, EIO, ...
  bool after;
  int sig = 0;  // the catchable signal sent
};

// Runs `m` with the fault at the call, then checks the disk, the report, and a plain
// search after it.
void check_case(const Fixture& f, const Call& call, const Case& c) {
  std::string plan =
      "any:" + std::to_string(call.seq) + ":" + c.action + (c.after ? ":after" : ":before");
  SCOPED_TRACE(plan + " (" + call.cls + ":" + call.text + ")");
  Drive d;
  add(d.root, kTree);
  ASSERT_EQ(vosket(d, {kText}).status, 2);  // the old pair, and stamps that describe it
  ASSERT_EQ(pair_of(d).dirs, f.old_pair.dirs);
  ASSERT_TRUE(exists(d.stamps_file()));
  add(d.root, kAdded);
  const std::vector<std::string> before = listing(d.root);

  Result r = vosket(d, {"m", kText}, plan);
  std::vector<Call> calls = parse_log(read_file(d.log));
  auto hit = std::find_if(calls.begin(), calls.end(), [](const Call& x) { return x.fault; });
  ASSERT_NE(hit, calls.end()) << "the fault never struck; status " << r.status << ", " << r.err;
  ASSERT_EQ(hit->seq, call.seq);
  ASSERT_EQ(hit->cls, call.cls) << "the run's calls differ from the clean run's";

  std::string shown;
  State s = state_of(d, f, shown);
  std::string report = "status " + std::to_string(r.status) + ", " + shown + ", stderr: " + r.err;
  EXPECT_NE(s, State::mixed) << report;
  if (exists(d.stamps_file())) {
    EXPECT_TRUE(idx::stamps_match({'C', d.root, d.root, {}}))
        << "stamps of another pair; " << report;
  }
  bool extra = listing(d.root) != before;
  if (c.kind != Kind::killed) {
    EXPECT_FALSE(extra) << "files left on the drive; " << report;
  }

  if (r.status == 0 || r.status == 2) {
    EXPECT_EQ(s, State::new_pair) << "the run went on to search; " << report;
  } else if (r.status == 3) {
    std::string msg = r.err.substr(std::min(r.err.find_first_not_of('\n'), r.err.size()));
    EXPECT_EQ(msg.substr(0, 2), "* ") << report;
    if (says_any(r.err, kKeptPhrases)) {
      EXPECT_EQ(s, State::old_pair) << "the report says the index was left as it was; " << report;
    } else if (says_any(r.err, kRemovedPhrases)) {
      EXPECT_EQ(s, State::no_dir_file) << "the report says the old index was removed; " << report;
    } else {
      ADD_FAILURE() << "the report does not say what is on disk; " << report;
    }
  } else if (c.kind == Kind::killed) {
    EXPECT_EQ(r.status, 128 + SIGKILL) << report;
  } else if (c.kind == Kind::signalled) {
    EXPECT_EQ(r.status, 128 + c.sig) << report;  // died of it once the index was whole
  } else {
    ADD_FAILURE() << "unexpected end; " << report;
  }

  // A plain search afterwards: the pair left is used, a missing one rebuilt.
  Result next = vosket(d, {kText});
  EXPECT_EQ(next.status, 2) << "the run after it: " << next.err;
  State after = state_of(d, f, shown);
  EXPECT_EQ(after, s == State::old_pair ? State::old_pair : State::new_pair)
      << "after the plain search: " << shown;
  if (extra && listing(d.root) != before) {
    // A killed run cannot remove its temporary files; the next rebuild must.
    Result m = vosket(d, {"m", kText});
    EXPECT_EQ(m.status, 2) << m.err;
    EXPECT_EQ(state_of(d, f, shown), State::new_pair) << "after a rebuild: " << shown;
    EXPECT_EQ(listing(d.root), before) << "a rebuild left a killed run's files behind";
  }
}

// The errors a call of each class may really meet.
std::vector<std::string> errors_for(const std::string& cls) {
  if (cls == "create") return {"EACCES", "ENOSPC"};
  if (cls == "write") return {"ENOSPC", "EIO"};
  if (cls == "link") return {"ENOSPC"};
  if (cls == "unlink") return {"EACCES"};
  return {"EIO"};  // fsync, rename, truncate
}

TEST(E2eCommitFaults, KilledBeforeOrAfterAnyCall) {
  const Fixture& f = checked_fixture();
  for (const Call& call : f.calls)
    for (bool after : {false, true}) check_case(f, call, {Kind::killed, "kill", after});
}

TEST(E2eCommitFaults, AnyCallFailing) {
  const Fixture& f = checked_fixture();
  for (const Call& call : f.calls)
    for (const std::string& e : errors_for(call.cls)) check_case(f, call, {Kind::failed, e, false});
}

TEST(E2eCommitFaults, CatchableSignalAtAnyCall) {
  const Fixture& f = checked_fixture();
  const struct {
    int sig;
    const char* name;
  } signals[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};
  for (const Call& call : f.calls)
    for (const auto& s : signals)
      for (bool after : {false, true}) check_case(f, call, {Kind::signalled, s.name, after, s.sig});
}

// Where new files cannot be unnamed, they lie in folders a rebuild marks as its own. A run
// killed at any call may leave them; the next rebuild removes them, and nothing else: not
// a folder of the user's named the same, nor one of another user's, nor one of its own
// that holds what it never put there (that one it names).
TEST(E2eCommitFaults, NamedNewFilesOfAKilledRunAreRemovedByTheNextRebuild) {
  const Fixture& f = checked_fixture();
  const std::vector<std::string> named = {"VOSKET_FAULT_NO_TMPFILE=1"};
  auto prepare = [&](Drive& d) {
    add(d.root, kTree);
    write_file(d.dir_file(), f.old_pair.dirs);
    write_file(d.names_file(), f.old_pair.names);
    add(d.root, kAdded);
    add(d.root, {".vosket-abc123/FINDFIL1.DAT", ".vosket-Def456/FINDFIL2.DAT"});
    EXPECT_EQ(chmod((d.root + "/.vosket-abc123").c_str(), 0700), 0);  // not sticky
    EXPECT_EQ(chmod((d.root + "/.vosket-Def456").c_str(), 01700), 0);
    if (geteuid() == 0) {
      EXPECT_EQ(chown((d.root + "/.vosket-Def456").c_str(), 65534, 65534), 0);
    } else {
      EXPECT_EQ(chmod((d.root + "/.vosket-Def456").c_str(), 0700), 0);
    }
  };
  std::vector<Call> calls;
  {
    Drive d;
    prepare(d);
    Result r = vosket(d, {"m", kText}, "", true, named);
    ASSERT_EQ(r.status, 2) << r.err;
    calls = parse_log(read_file(d.log));
  }
  ASSERT_TRUE(std::any_of(calls.begin(), calls.end(), [](const Call& c) {
    return contains(c.text, ".vosket-");
  })) << "no named new file was made";
  for (const Call& call : calls) {
    SCOPED_TRACE("killed before call " + std::to_string(call.seq) + " (" + call.cls + ":" +
                 call.text + ")");
    Drive d;
    prepare(d);
    const std::vector<std::string> before = listing(d.root);
    vosket(d, {"m", kText}, "any:" + std::to_string(call.seq) + ":kill", false, named);
    std::string shown;
    EXPECT_NE(state_of(d, f, shown), State::mixed) << shown;
    Result r = vosket(d, {"m", kText}, "", false, named);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(state_of(d, f, shown), State::new_pair) << shown;
    EXPECT_EQ(listing(d.root), before);
  }
  Drive d;
  prepare(d);
  add(d.root, {".vosket-Odd789/SUB/"});
  ASSERT_EQ(chmod((d.root + "/.vosket-Odd789").c_str(), 01700), 0);
  const std::vector<std::string> before = listing(d.root);
  Result r = vosket(d, {"m", kText});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_TRUE(contains(r.err, d.root + "/.vosket-Odd789") && contains(r.err, "left as it is"))
      << r.err;
  EXPECT_EQ(listing(d.root), before);
}

// A signal before the rebuild has made anything of its own (here while it removes what a
// killed run left, right after taking the lock): the program's handling, not the signal's
// default end. The old pair stays, and the message says so.
TEST(E2eCommitFaults, ASignalBeforeTheRebuildMadeAnythingIsHandled) {
  const Fixture& f = checked_fixture();
  for (const char* sig : {"SIGTERM", "SIGINT"}) {
    SCOPED_TRACE(sig);
    Drive d;
    add(d.root, kTree);
    write_file(d.dir_file(), f.old_pair.dirs);
    write_file(d.names_file(), f.old_pair.names);
    add(d.root, {".vosket-abc123/FINDFIL1.DAT"});
    ASSERT_EQ(chmod((d.root + "/.vosket-abc123").c_str(), 01700), 0);
    Result r = vosket(d, {"m", kText}, std::string("unlink:1:") + sig + ":before");
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_TRUE(contains(r.err, "Recording stopped by a signal") &&
                contains(r.err, "were left as they were"))
        << r.err;
    std::string shown;
    EXPECT_EQ(state_of(d, f, shown), State::old_pair) << shown;
  }
}

// A directory whose lookup fails. Gone, it is not recorded; forbidden, it is recorded with
// an empty block, as a directory that cannot be read; any other failure fails the rebuild
// with the old pair kept and the directory and the reason named, never losing it in silence.
TEST(E2eCommitFaults, ADirectoryWhoseLookupFails) {
  const Fixture& f = checked_fixture();
  const struct {
    const char* err;
    int status;
    const char* names;  // the names file's lines for C:\UTIL and below, when recorded
    const char* says;   // in the message, when it fails
  } cases[] = {
      {"ENOENT", 2, "UTIL         -> 000003\r\nEDIT.COM     -> 000003\r\n", nullptr},
      {"EACCES", 2,
       "UTIL         -> 000003\r\nEDIT.COM     -> 000003\r\nOLD          -> 000004\r\n", nullptr},
      {"EIO", 3, nullptr, "C:\\UTIL\\OLD: Input/output error"},
      {"ENOMEM", 3, nullptr, "C:\\UTIL\\OLD: Cannot allocate memory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    Drive d;
    add(d.root, kTree);
    write_file(d.dir_file(), f.old_pair.dirs);
    write_file(d.names_file(), f.old_pair.names);
    add(d.root, kAdded);
    const std::vector<std::string> before = listing(d.root);
    Result r = vosket(d, {"m", kText}, "", false, {"VOSKET_FAULT_STAT=OLD:" + std::string(c.err)});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(listing(d.root), before);
    Pair p = pair_of(d);
    if (c.says) {
      EXPECT_EQ(p.dirs, f.old_pair.dirs);
      EXPECT_EQ(p.names, f.old_pair.names);
      EXPECT_TRUE(contains(r.err, c.says) && contains(r.err, "left as it was")) << r.err;
      continue;
    }
    const std::string old_dir = "000004 C:\\UTIL\\OLD\r\n";
    EXPECT_EQ(p.dirs.ends_with(old_dir), c.names == cases[1].names) << p.dirs;
    EXPECT_TRUE(p.names.ends_with(c.names)) << p.names;
  }
}

}  // namespace
}  // namespace tu
