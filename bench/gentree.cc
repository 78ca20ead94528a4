// gentree: build a deterministic test drive for the vosket benchmark.
//
//   gentree ROOT NFILES NDIRS SEED [THREADS]
//
// Creates NDIRS directories below ROOT (ROOT itself not counted) and NFILES
// empty files spread over ROOT and those directories.  The same arguments
// always give the same tree (same paths, same names).  Only integer
// arithmetic is used for the random choices, so the result does not depend
// on the C library's floating point.
//
// Shape: depth at most 12 below ROOT, at most 30 subdirectories per
// directory, names mostly 8.3 sized in upper, lower or mixed case, some long
// names (20-60 characters), some names with spaces, about 1% of the
// directories start with '.', about 6% of the file names contain ".TXT" in
// some case.
//
// Planted names, for searches:
//   QMODEM.EXE   exactly one file, in one of the deepest directories; no other
//                name contains "qmodem" in any case.
//   ZZQQXJ       occurs in no name at all.
//   README       common: README, readme.txt, ... in many directories.
// No name contains "findfil" either, so vosket's own index files in ROOT
// never clash with a generated name.
//
// ROOT must not exist or be an empty directory.  A summary goes to stdout.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace {

constexpr int kMaxDepth = 12;
constexpr int kMaxFanout = 30;

// splitmix64: small, fast, and fully specified.
struct Rng {
  uint64_t s;
  uint64_t next() {
    uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  uint32_t below(uint32_t n) { return uint32_t(next() % n); }
  bool percent(uint32_t p) { return below(100) < p; }  // true p% of the time
  uint32_t range(uint32_t lo, uint32_t hi) { return lo + below(hi - lo + 1); }
};

struct Dir {
  uint32_t parent = 0;
  int depth = 0;
  std::string name;
  std::vector<uint32_t> kids;
  uint32_t nfiles = 0;
  uint32_t first_file = 0;  // index into the file name table
};

const char* const kExt[] = {"TXT", "C",   "H",   "EXE", "DOC", "BAT", "DAT", "COM",
                            "OBJ", "LIB", "ASM", "PAS", "BAK", "CFG", "INI", "SYS",
                            "ZIP", "ARC", "LST", "MAP", "HLP", "BAS", "OVL", "PRN"};
constexpr uint32_t kNExt = sizeof kExt / sizeof kExt[0];

const char* const kWords[] = {
    "project", "backup", "report",  "final",   "draft",    "notes",  "version", "copy",
    "old",     "new",    "data",    "source",  "image",    "letter", "budget",  "meeting",
    "summary", "photo",  "holiday", "invoice", "contract", "plan",   "review",  "archive",
    "music",   "video",  "scan",    "list",    "table",    "config", "setup",   "install",
    "manual",  "guide",  "test",    "result",  "output",   "input",  "2019",    "2020",
    "2021",    "march",  "april",   "june",    "monthly",  "weekly", "team",    "client",
    "server",  "local",  "remote",  "public",  "private",  "misc",   "temp",    "work"};
constexpr uint32_t kNWords = sizeof kWords / sizeof kWords[0];

const char* const kCommon[] = {"README",       "README.TXT",  "readme.txt",  "ReadMe.txt",
                               "README.DOC",   "INSTALL.EXE", "SETUP.EXE",   "CONFIG.SYS",
                               "AUTOEXEC.BAT", "MAKEFILE",    "FILE_ID.DIZ", "LICENSE",
                               "ORDER.FRM"};
constexpr uint32_t kNCommon = sizeof kCommon / sizeof kCommon[0];

const char* const kDotNames[] = {"config", "cache",  "local", "git",  "svn",    "trash",
                                 "thumbs", "backup", "state", "idea", "vscode", "tmp"};
constexpr uint32_t kNDot = sizeof kDotNames / sizeof kDotNames[0];

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

bool contains_ci(const std::string& s, const char* needle_lower) {
  return lower(s).find(needle_lower) != std::string::npos;
}

// Case style for a name: 0 upper (most), 1 lower, 2 capitalised.
int pick_style(Rng& r) {
  uint32_t p = r.below(100);
  return p < 60 ? 0 : p < 90 ? 1 : 2;
}

std::string apply_style(std::string s, int style) {
  for (size_t i = 0; i < s.size(); i++) {
    char& c = s[i];
    bool up = style == 0 || (style == 2 && i == 0);
    if (up && c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (!up && c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return s;
}

std::string short_base(Rng& r, uint32_t lo, uint32_t hi) {
  static const char alnum[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  uint32_t n = r.range(lo, hi);
  std::string s;
  s += char('a' + r.below(26));  // start with a letter
  while (s.size() < n) {
    uint32_t p = r.below(100);
    if (p < 2 && s.size() + 1 < n)
      s += '_';
    else if (p < 3 && s.size() + 1 < n)
      s += '-';
    else
      s += alnum[r.below(p < 75 ? 26 : 36)];
  }
  return s;
}

std::string extension(Rng& r, bool txt) {
  if (txt) return "TXT";
  return kExt[1 + r.below(kNExt - 1)];  // anything but TXT
}

std::string long_name(Rng& r, bool with_ext, bool txt) {
  static const char seps[] = {' ', '_', '-', ' '};
  uint32_t target = r.range(20, 60);
  std::string ext = with_ext ? "." + extension(r, txt) : "";
  char sep = seps[r.below(4)];
  if (r.percent(5)) sep = '.';  // "notes.final.copy"
  std::string s;
  while (s.size() + ext.size() < target) {
    if (!s.empty()) s += sep;
    std::string w = kWords[r.below(kNWords)];
    if (r.percent(30) && w[0] >= 'a' && w[0] <= 'z') w[0] = char(w[0] - 'a' + 'A');
    s += w;
  }
  s.resize(target > ext.size() ? target - ext.size() : 1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '.')) s.pop_back();
  if (s.empty()) s = "x";
  return s + ext;
}

std::string file_name(Rng& r) {
  uint32_t kind = r.below(1000);
  if (kind < 30) return kCommon[r.below(kNCommon)];
  bool txt = r.percent(6);
  if (kind < 90) return long_name(r, txt || r.percent(75), txt);
  int style = pick_style(r);
  std::string s = short_base(r, 1, 8);
  if (kind < 100 && s.size() >= 2) s.insert(1 + r.below(uint32_t(s.size()) - 1), " ");
  if (txt || r.percent(93)) {
    std::string e = extension(r, txt);
    // Now and then a cut-off extension (".EX"), but never for .TXT.
    if (e.size() > 1 && r.percent(5)) e.resize(1 + r.below(uint32_t(e.size()) - 1));
    if (txt) e = "TXT";
    s += "." + lower(e);
  }
  return apply_style(s, style);
}

std::string dir_name(Rng& r) {
  uint32_t kind = r.below(1000);
  if (kind < 10) {
    std::string s = std::string(".") + kDotNames[r.below(kNDot)];
    if (r.percent(30)) s += char('0' + r.below(10));
    return s;
  }
  if (kind < 60) return long_name(r, r.percent(10), false);
  int style = pick_style(r);
  std::string s = short_base(r, 2, 8);
  if (kind < 70 && s.size() >= 2) s.insert(1 + r.below(uint32_t(s.size()) - 1), " ");
  if (kind >= 950) s += "." + lower(extension(r, false));
  return apply_style(s, style);
}

bool acceptable(const std::string& s) {
  for (unsigned char c : s)
    if (c < ' ' || c == '/' || c == '\\' || c >= 0x7f) return false;
  std::string l = lower(s);
  return l.find("qmodem") == std::string::npos && l.find("zzqqxj") == std::string::npos &&
         l.find("findfil") == std::string::npos;
}

[[noreturn]] void die(const char* what, const std::string& arg) {
  std::fprintf(stderr, "gentree: %s %s: %s\n", what, arg.c_str(), std::strerror(errno));
  std::exit(1);
}

bool parse_u32(const char* s, uint32_t& out) {
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(s, &end, 10);
  if (errno || end == s || *end || v > 0xffffffffULL) return false;
  out = uint32_t(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || argc > 6) {
    std::fprintf(stderr, "usage: gentree ROOT NFILES NDIRS SEED [THREADS]\n");
    return 2;
  }
  std::string root = argv[1];
  uint32_t nfiles, ndirs, seed, nthreads = 0;
  if (!parse_u32(argv[2], nfiles) || !parse_u32(argv[3], ndirs) || !parse_u32(argv[4], seed) ||
      (argc == 6 && !parse_u32(argv[5], nthreads)) || nfiles < 1) {
    std::fprintf(stderr, "gentree: bad number\n");
    return 2;
  }
  if (nthreads == 0) nthreads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);

  Rng r{0x766f736b6574ULL ^ (uint64_t(seed) * 0x2545f4914f6cdd1dULL)};

  // Directory shape.  A new directory hangs below a random directory that is
  // not yet full; half the time the shallower of two candidates is taken,
  // which keeps the tree bushy near the top instead of piling up at the
  // depth limit.  Now and then one of the first few open directories is
  // taken, so some directories get the full 30 subdirectories.
  std::vector<Dir> dirs(size_t(ndirs) + 1);
  std::vector<uint32_t> avail{0};
  for (uint32_t i = 1; i <= ndirs; i++) {
    if (avail.empty()) {
      std::fprintf(stderr, "gentree: too many directories for depth %d / fan-out %d\n", kMaxDepth,
                   kMaxFanout);
      return 2;
    }
    size_t k = r.below(uint32_t(avail.size()));
    if (r.percent(8)) {  // a few directories fill right up to the fan-out limit
      k = r.below(uint32_t(std::min<size_t>(avail.size(), 8)));
    } else if (r.percent(50)) {
      size_t k2 = r.below(uint32_t(avail.size()));
      if (dirs[avail[k2]].depth < dirs[avail[k]].depth) k = k2;
    }
    uint32_t p = avail[k];
    dirs[i].parent = p;
    dirs[i].depth = dirs[p].depth + 1;
    dirs[p].kids.push_back(i);
    if (int(dirs[p].kids.size()) >= kMaxFanout) {
      avail[k] = avail.back();
      avail.pop_back();
    }
    if (dirs[i].depth < kMaxDepth) avail.push_back(i);
  }

  // The rare file goes into the last-made directory of the greatest depth.
  uint32_t deep = 0;
  for (uint32_t i = 0; i <= ndirs; i++)
    if (dirs[i].depth >= dirs[deep].depth) deep = i;

  // Files per directory: integer weights, 10% of the directories get none,
  // the rest between 1 and 128 (heavy towards the small end).
  std::vector<uint64_t> cum(dirs.size());
  uint64_t total = 0;
  for (size_t i = 0; i < dirs.size(); i++) {
    uint32_t w = r.percent(10) ? 0 : (1u << r.below(8)) >> r.below(4);
    total += w == 0 && i == 0 ? 1 : w;  // ROOT always gets a few
    cum[i] = total;
  }
  for (uint32_t f = 1; f < nfiles; f++) {  // one file reserved for QMODEM.EXE
    uint64_t x = r.next() % total;
    size_t d = size_t(std::upper_bound(cum.begin(), cum.end(), x) - cum.begin());
    dirs[d].nfiles++;
  }
  dirs[deep].nfiles++;

  // Names, directory by directory: subdirectories first, then files, unique
  // within the directory regardless of case.
  std::vector<std::string> files(nfiles);
  uint32_t next_file = 0;
  std::unordered_set<std::string> seen;
  uint64_t txt_files = 0, txt_dirs = 0, readme = 0, dot_dirs = 0, spaced = 0, longn = 0;
  for (uint32_t d = 0; d <= ndirs; d++) {
    seen.clear();
    for (uint32_t k : dirs[d].kids) {
      std::string n;
      do n = dir_name(r);
      while (!acceptable(n) || !seen.insert(lower(n)).second);
      if (n[0] == '.') dot_dirs++;
      if (contains_ci(n, ".txt")) txt_dirs++;
      dirs[k].name = std::move(n);
    }
    dirs[d].first_file = next_file;
    for (uint32_t j = 0; j < dirs[d].nfiles; j++) {
      std::string n;
      if (d == deep && j == 0) {
        n = "QMODEM.EXE";
        seen.insert(lower(n));
      } else {
        do n = file_name(r);
        while (!acceptable(n) || !seen.insert(lower(n)).second);
      }
      if (contains_ci(n, ".txt")) txt_files++;
      files[next_file++] = std::move(n);
    }
  }
  for (const Dir& d : dirs) {
    if (d.name.find(' ') != std::string::npos) spaced++;
    if (d.name.size() > 12) longn++;
    if (contains_ci(d.name, "readme")) readme++;
  }
  for (const std::string& n : files) {
    if (n.find(' ') != std::string::npos) spaced++;
    if (n.size() > 12) longn++;
    if (contains_ci(n, "readme")) readme++;
  }

  // Create the tree: directories depth first through directory fds, then
  // the files in parallel, one directory at a time.
  umask(022);
  if (mkdir(root.c_str(), 0755) != 0 && errno != EEXIST) die("cannot create", root);
  int rootfd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootfd < 0) die("cannot open", root);
  {
    int fd = dup(rootfd);
    DIR* dp = fdopendir(fd);
    if (!dp) die("cannot read", root);
    while (dirent* e = readdir(dp))
      if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) {
        std::fprintf(stderr, "gentree: %s is not empty\n", root.c_str());
        return 1;
      }
    closedir(dp);
  }

  std::vector<int> fds(size_t(ndirs) + 1, -1);  // only open along the current path
  std::vector<std::pair<uint32_t, size_t>> stack{{0, 0}};
  fds[0] = rootfd;
  while (!stack.empty()) {
    auto& [d, next] = stack.back();
    if (next == dirs[d].kids.size()) {
      if (d != 0) close(fds[d]);
      stack.pop_back();
      continue;
    }
    uint32_t k = dirs[d].kids[next++];
    if (mkdirat(fds[d], dirs[k].name.c_str(), 0755) != 0)
      die("cannot create directory", dirs[k].name);
    fds[k] = openat(fds[d], dirs[k].name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fds[k] < 0) die("cannot open", dirs[k].name);
    stack.push_back({k, 0});
  }

  auto relpath = [&](uint32_t d) {
    std::vector<uint32_t> chain;
    for (; d != 0; d = dirs[d].parent) chain.push_back(d);
    std::string p = ".";
    for (size_t i = chain.size(); i-- > 0;) p += "/" + dirs[chain[i]].name;
    return p;
  };

  std::atomic<uint32_t> cursor{0};
  std::atomic<bool> failed{false};
  auto worker = [&] {
    for (;;) {
      uint32_t d = cursor.fetch_add(1);
      if (d > ndirs) return;
      if (dirs[d].nfiles == 0) continue;
      std::string p = relpath(d);
      int dfd = openat(rootfd, p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dfd < 0) {
        std::fprintf(stderr, "gentree: cannot open %s: %s\n", p.c_str(), std::strerror(errno));
        failed = true;
        return;
      }
      for (uint32_t j = 0; j < dirs[d].nfiles; j++) {
        const std::string& n = files[dirs[d].first_file + j];
        int fd = openat(dfd, n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
          std::fprintf(stderr, "gentree: cannot create %s/%s: %s\n", p.c_str(), n.c_str(),
                       std::strerror(errno));
          failed = true;
          close(dfd);
          return;
        }
        close(fd);
      }
      close(dfd);
    }
  };
  std::vector<std::thread> pool;
  for (uint32_t t = 0; t < nthreads; t++) pool.emplace_back(worker);
  for (auto& t : pool) t.join();
  if (failed) return 1;

  std::vector<uint64_t> hist(kMaxDepth + 1);
  size_t max_fanout = 0;
  for (const Dir& d : dirs) {
    hist[size_t(d.depth)]++;
    max_fanout = std::max(max_fanout, d.kids.size());
  }
  std::printf("root %s\nseed %u\ndirs %u\nfiles %u\n", root.c_str(), seed, ndirs, nfiles);
  std::printf("max_depth %d\nmax_fanout %zu\ndepth_histogram", dirs[deep].depth, max_fanout);
  for (int i = 1; i <= kMaxDepth; i++) std::printf(" %llu", (unsigned long long)hist[size_t(i)]);
  std::printf("\ndot_dirs %llu\nnames_with_space %llu\nlong_names %llu\n",
              (unsigned long long)dot_dirs, (unsigned long long)spaced, (unsigned long long)longn);
  std::printf("txt_files %llu\ntxt_dirs %llu\nreadme_names %llu\n", (unsigned long long)txt_files,
              (unsigned long long)txt_dirs, (unsigned long long)readme);
  std::string where = relpath(deep).substr(1);  // "" or "/A/B..."
  std::printf("rare QMODEM.EXE %s/QMODEM.EXE\nabsent ZZQQXJ\n",
              where.empty() ? "." : where.c_str() + 1);
  return 0;
}
