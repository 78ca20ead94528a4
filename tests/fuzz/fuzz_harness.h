// One run of the index reader on arbitrary bytes, shared by the fuzz target and by the
// test that replays its corpus. Besides the crash and hang checks of the sanitizers, the
// run is held against a plain line-by-line reading of the same two files, so that matches
// that differ from what the records say (a wrong path, a missed or extra match) count as
// a failure too.
//
// Input layout:
//   byte 0       reader buffer sizes: bits 0-2 the names file's, bits 3-5 the directory
//                file's; 0 gives 64 KiB, which holds any input whole as the program's
//                own buffer does, the others put block ends inside records and lines;
//                bit 6: a UTF-8 locale, where every letter ignores case
//   then         the search text, up to the first line feed (upper-cased; NULs dropped)
//   then         the directory file, up to the first NUL
//   then         the names file, to the end of the input
// Each input is searched twice in list mode, without and with option d.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "dos/locale.h"
#include "dos/text.h"
#include "dos/textfile.h"
#include "index/record.h"
#include "search/search.h"

namespace fuzzh {

struct Input {
  std::string text;  // upper-cased a to z
  std::string dirs, names;
  size_t dir_buf = 65536, names_buf = 65536;
  bool unicode = false;
};

inline Input split_input(const uint8_t* data, size_t size) {
  static const size_t sizes[8] = {65536, 1, 2, 3, 7, 16, 61, 256};
  Input in;
  std::string_view s(reinterpret_cast<const char*>(data), size);
  if (!s.empty()) {
    auto flags = static_cast<unsigned char>(s[0]);
    in.names_buf = sizes[flags & 7];
    in.dir_buf = sizes[(flags >> 3) & 7];
    in.unicode = (flags & 0x40) != 0;
    s.remove_prefix(1);
  }
  size_t lf = s.find('\n');
  for (char c : s.substr(0, lf))
    if (c != '\0') in.text += c;
  in.text = dos::upper(in.text);
  s = lf == std::string_view::npos ? std::string_view() : s.substr(lf + 1);
  size_t nul = s.find('\0');
  in.dirs.assign(s.substr(0, nul));
  if (nul != std::string_view::npos) in.names.assign(s.substr(nul + 1));
  return in;
}

// Statuses of a run: matches found, none, or a damaged index.
enum : int { st_found = 0, st_not_found = 2, st_failed = 3 };

// What a scan handed on ("dir\name" a line, index form) and how it ended.
struct Result {
  int status = -1;
  std::string out, err;
};

// What the scan must hand on, read off the two files a line at a time. complete is false
// from a name record the model does not vouch for (one that does not read, or one written
// with needless escapes): from there on only the statuses and the output so far are
// checked, since whether and where such a record is noticed is the reader's choice.
struct Expected {
  std::string out;
  int status = -1;
  bool complete = true;
  const char* damaged = nullptr;  // the file a status 3 must name
};

inline std::vector<std::string_view> lines_of(std::string_view data) {
  data = data.substr(0, data.find('\x1a'));
  std::vector<std::string_view> v;
  size_t p = 0;
  while (p < data.size()) {
    size_t nl = data.find('\n', p);
    if (nl == std::string_view::npos) nl = data.size();
    v.push_back(data.substr(p, nl - p));
    p = nl + 1;
  }
  return v;
}

// A file that lost the end of its last line: the writer ends every line with a line
// feed, and a file written on DOS may add a Ctrl-Z after that.
inline bool cut_short(std::string_view data) {
  return data.find('\x1a') == std::string_view::npos && !data.empty() && data.back() != '\n';
}

inline bool blank_line(std::string_view line) {
  for (char c : line)
    if (!idx::is_space(c)) return false;
  return true;
}

// A name token as the index writer makes it: an escape only where a byte needs one.
inline bool plainly_escaped(std::string_view token) {
  for (size_t i = 0; i < token.size(); ++i) {
    auto c = static_cast<unsigned char>(token[i]);
    if (c == '/') {
      int v = dos::hexval(token[i + 1]) * 16 + dos::hexval(token[i + 2]);
      if (!dos::needs_escape(static_cast<unsigned char>(v))) return false;
      i += 2;
    } else if (dos::needs_escape(c)) {
      return false;
    }
  }
  return true;
}

// The code points of s, or false when s is not UTF-8 as a whole: no stray or missing
// continuation byte, no overlong form, no surrogate, nothing above U+10FFFF.
inline bool code_points(std::string_view s, std::u32string& out) {
  out.clear();
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80                ? 1
               : c >= 0xC0 && c < 0xE0 ? 2
               : c >= 0xE0 && c < 0xF0 ? 3
               : c >= 0xF0 && c < 0xF8 ? 4
                                       : 0;
    if (n == 0 || i + n > s.size()) return false;
    char32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = cp << 6 | (b & 0x3F);
    }
    static const char32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    out += cp;
    i += n;
  }
  return true;
}

// Whether a decoded name holds the text: in a UTF-8 locale, where both are UTF-8, as code
// points upper-cased one by one; otherwise a to z.
inline bool holds(const Input& in, std::string name) {
  std::u32string n, t;
  if (in.unicode && code_points(name, n) && code_points(in.text, t)) {
    for (char32_t& c : n) c = dos::upper_code_point(c);
    for (char32_t& c : t) c = dos::upper_code_point(c);
    return n.find(t) != std::u32string::npos;
  }
  dos::strupr(name);
  return name.find(in.text) != std::string::npos;
}

// The directory file as the search reads it: the first record and every record a match
// stops at are read whole (the first must be the root, the others paths on its drive);
// on the way to a later record only the numbers of those passed over are read.
struct DirModel {
  std::vector<std::string_view> lines;
  bool cut = false;
  size_t next = 0;
  int32_t cdnum = 0;
  std::string cdname, root;

  bool next_line(std::string_view& line, bool& last) {
    while (next < lines.size()) {
      line = lines[next++];
      if (!blank_line(line)) {
        last = next == lines.size();
        return true;
      }
    }
    return false;
  }

  bool take(std::string_view line, bool last) {
    idx::DirRecord rec;
    if (!idx::parse_dir_record(line, rec) || (last && cut)) return false;
    if (root.empty()) {
      if (rec.number != 0 || rec.path.size() != 2 || rec.path[1] != ':') return false;
      root.assign(rec.path);
    } else if (!idx::path_on_drive(rec.path, root)) {
      return false;
    }
    cdnum = rec.number;
    cdname.assign(rec.path);
    return true;
  }

  bool first() {
    std::string_view line;
    bool last = false;
    return next_line(line, last) && take(line, last);
  }

  bool step_to(int32_t l) {
    if (l <= cdnum) return l == cdnum;
    std::string_view line;
    bool last = false;
    while (l > cdnum) {
      std::string_view rest, num;
      if (!next_line(line, last)) return false;
      rest = line;
      if (!idx::next_token(rest, num) || !idx::parse_number(num, cdnum)) return false;
    }
    return take(line, last) && cdnum == l;
  }
};

inline Expected expect(const Input& in, int dironly) {
  Expected e;
  auto fail = [&](const char* file) {
    e.status = st_failed;
    e.damaged = file;
    return e;
  };
  DirModel dir;
  dir.lines = lines_of(in.dirs);
  dir.cut = cut_short(in.dirs);
  if (!dir.first()) return fail(idx::dir_file);
  const auto lines = lines_of(in.names);
  const bool names_cut = cut_short(in.names);
  int32_t oldl = 0;
  bool listed = false;
  for (size_t k = 0; k < lines.size(); ++k) {
    std::string_view line = lines[k];
    if (names_cut && k + 1 == lines.size()) return fail(idx::names_file);
    if (blank_line(line)) continue;
    idx::NameRecord rec;
    if (!idx::parse_name_record(line, rec) || !plainly_escaped(rec.name)) {
      e.complete = false;
      return e;
    }
    bool first = rec.number != oldl;
    oldl = rec.number;
    std::string name;
    dos::unescape(rec.name, name);
    if (!holds(in, name)) continue;
    if (dironly && !first) continue;
    if (!dir.step_to(rec.number)) return fail(idx::dir_file);
    e.out += dir.cdname + "\\" + std::string(rec.name) + "\n";
    listed = true;
  }
  e.status = listed ? st_found : st_not_found;
  return e;
}

// The folder for the two files of a run: in memory where the system has one.
inline std::string scratch_dir() {
  static const std::string dir = [] {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::exists("/dev/shm", ec)
                                     ? std::filesystem::path("/dev/shm")
                                     : std::filesystem::temp_directory_path();
    std::filesystem::path d = base / ("vosket-fuzz-" + std::to_string(std::random_device()()));
    std::filesystem::create_directories(d, ec);
    return d.string();
  }();
  return dir;
}

inline bool reader_with(dos::TextReader& r, const std::string& name, const std::string& data,
                        size_t bufsize) {
  std::string path = scratch_dir() + "/" + name;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  dos::File f;
  std::string err;
  if (f.open_read(path, err) != dos::Fault::none) return false;
  dos::text_open_reader(r, std::move(f), name, bufsize);
  return true;
}

// Runs one scan, gathering what it hands on.
inline Result search_once(const Input& in, int dironly) {
  Result r;
  dos::TextReader dirs, names;
  if (!reader_with(dirs, idx::dir_file, in.dirs, in.dir_buf) ||
      !reader_with(names, idx::names_file, in.names, in.names_buf)) {
    r.err = "harness: cannot make its files";
    return r;
  }
  bool listed = false;
  srch::ScanEnd end = srch::scan(
      dirs, names, in.text, in.unicode ? srch::Case::unicode : srch::Case::az, dironly != 0,
      [&](const srch::Match& m) {
        r.out += std::string(m.dir) + "\\" + std::string(m.name) + "\n";
        listed = true;
        return srch::Next::go_on;
      },
      r.err);
  r.status = end == srch::ScanEnd::damaged ? st_failed : listed ? st_found : st_not_found;
  return r;
}

// Empty when the run agrees with the model, else what went wrong.
inline std::string check(const Input& in, int dironly, const Result& r) {
  const Expected e = expect(in, dironly);
  const std::string mode = dironly ? "option d" : "no option d";
  auto show = [&] {
    return "\n--- printed (status " + std::to_string(r.status) + ", err \"" + r.err + "\"):\n" +
           r.out + "\n--- expected (status " + std::to_string(e.status) +
           (e.complete ? "" : ", only its start is sure") + "):\n" + e.out;
  };
  if (r.status != st_found && r.status != st_not_found && r.status != st_failed)
    return mode + ": status out of range" + show();
  if ((r.status == st_failed) != !r.err.empty())
    return mode + ": a message on error goes with status 3 and only with it" + show();
  if (e.complete) {
    if (r.status != e.status || r.out != e.out) return mode + ": the listing differs" + show();
    if (e.damaged && r.err.find(e.damaged) == std::string::npos)
      return mode + ": the message does not name " + e.damaged + show();
  } else if (r.out.compare(0, e.out.size(), e.out) != 0) {
    return mode + ": the listing before the first unsure record differs" + show();
  }
  return {};
}

struct Outcome {
  int status[2] = {-1, -1};  // without and with option d
  std::string problem;       // empty when both runs are as they should be
};

inline Outcome run_one(const uint8_t* data, size_t size) {
  const Input in = split_input(data, size);
  Outcome o;
  for (int d = 0; d < 2; ++d) {
    Result r = search_once(in, d);
    o.status[d] = r.status;
    if (o.problem.empty()) o.problem = check(in, d, r);
  }
  return o;
}

}  // namespace fuzzh
