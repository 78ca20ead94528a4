// The names file is scanned a block at a time for the search text itself, in its index
// form and in both cases of its letters; only a line holding such a hit is decoded and
// compared, so the cost is that of a fast substring search over the file. Every record a
// hit points at is checked whole, and a damaged one ends the search: nothing is printed
// from a record that does not read back.
#include "search/search.h"

#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "dos/text.h"
#include "index/record.h"

namespace srch {
namespace {

// The search text as it stands in the index, with a fold mask for letters: a byte b
// matches position i when (b | fold[i]) == want[i].
struct Needle {
  std::string text;  // the upper-cased search text, decoded form
  std::vector<unsigned char> want, fold;
  size_t a = 0, b = 0;  // the two positions the vector filter tests: its rarest bytes
};

// How common a byte is in a names file, roughly: every line holds spaces, "->", digits
// (zeros above all) and most names a dot; among letters, as in English words. The filter
// tests the needle's two rarest bytes, so that common texts such as ".TXT" give few
// false candidates.
int byte_rank(unsigned char c) {
  // A to Z, case folded
  static const unsigned char letters[26] = {80, 15, 28, 40, 120, 22, 20, 60, 70, 2,  8, 40, 24,
                                            67, 75, 19, 1,  60,  63, 90, 28, 10, 24, 2, 20, 1};
  c = static_cast<unsigned char>(dos::upcase(static_cast<char>(c)));
  if (c >= 'A' && c <= 'Z') return letters[c - 'A'];
  if (c == '0' || c == ' ' || c == '\r' || c == '\n') return 255;
  if (c == '-' || c == '>' || c == '.') return 200;
  if (c >= '1' && c <= '9') return 150;
  if (c == '/') return 50;  // escapes
  return 10;
}

Needle make_needle(const std::string& scan4) {
  Needle n;
  n.text = scan4;
  std::string esc;
  dos::escape_name(scan4, esc);
  for (char ch : esc) {
    auto c = static_cast<unsigned char>(ch);
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    n.want.push_back(letter ? static_cast<unsigned char>(c | 0x20) : c);
    n.fold.push_back(letter ? 0x20 : 0);
  }
  for (size_t i = 1; i < n.want.size(); ++i)
    if (byte_rank(n.want[i]) < byte_rank(n.want[n.a])) n.a = i;
  // The second: the next rarest, and of those the farthest from the first, whose byte
  // is then the least tied to it.
  auto dist = [&](size_t i) { return i > n.a ? i - n.a : n.a - i; };
  n.b = n.a == 0 && n.want.size() > 1 ? 1 : 0;
  for (size_t i = 0; i < n.want.size(); ++i) {
    if (i == n.a) continue;
    int r = byte_rank(n.want[i]), rb = byte_rank(n.want[n.b]);
    if (r < rb || (r == rb && dist(i) > dist(n.b))) n.b = i;
  }
  return n;
}

bool rest_matches(const Needle& n, const unsigned char* p) {
  for (size_t i = 0; i < n.want.size(); ++i)
    if ((p[i] | n.fold[i]) != n.want[i]) return false;
  return true;
}

#if defined(__x86_64__)
// Where 32 candidate starts have both tested bytes right.
__attribute__((target("avx2"), always_inline)) inline __m256i pair_eq(const unsigned char* a,
                                                                      const unsigned char* b,
                                                                      __m256i fa, __m256i wa,
                                                                      __m256i fb, __m256i wb) {
  __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a));
  __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b));
  return _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(x, fa), wa),
                          _mm256_cmpeq_epi8(_mm256_or_si256(y, fb), wb));
}

// 64 bytes a step where the processor has AVX2: the names file is scanned whole on every
// search that finds little, so this loop is most of a search's time. Returns a hit, or
// npos with i moved to where the rest of the scan must go on.
__attribute__((target("avx2"))) size_t scan_avx2(const Needle& n, const unsigned char* s, size_t& i,
                                                 size_t last) {
  const __m256i f0 = _mm256_set1_epi8(static_cast<char>(n.fold[n.a]));
  const __m256i w0 = _mm256_set1_epi8(static_cast<char>(n.want[n.a]));
  const __m256i fl = _mm256_set1_epi8(static_cast<char>(n.fold[n.b]));
  const __m256i wl = _mm256_set1_epi8(static_cast<char>(n.want[n.b]));
  const unsigned char* pa = s + n.a;
  const unsigned char* pb = s + n.b;
  auto check = [&](size_t at, unsigned bits) {
    for (; bits; bits &= bits - 1) {
      size_t hit = at + static_cast<size_t>(__builtin_ctz(bits));
      if (rest_matches(n, s + hit)) return hit;
    }
    return std::string::npos;
  };
  for (; i + 64 <= last + 1; i += 64) {  // two vectors a step, one test for both
    __m256i e1 = pair_eq(pa + i, pb + i, f0, w0, fl, wl),
            e2 = pair_eq(pa + i + 32, pb + i + 32, f0, w0, fl, wl);
    if (_mm256_testz_si256(_mm256_or_si256(e1, e2), _mm256_or_si256(e1, e2))) continue;
    size_t hit = check(i, static_cast<unsigned>(_mm256_movemask_epi8(e1)));
    if (hit == std::string::npos)
      hit = check(i + 32, static_cast<unsigned>(_mm256_movemask_epi8(e2)));
    if (hit != std::string::npos) return hit;
  }
  for (; i + 32 <= last + 1; i += 32) {
    size_t hit = check(
        i, static_cast<unsigned>(_mm256_movemask_epi8(pair_eq(pa + i, pb + i, f0, w0, fl, wl))));
    if (hit != std::string::npos) return hit;
  }
  return std::string::npos;
}

const bool have_avx2 = __builtin_cpu_supports("avx2");
#endif

// The first position at or after from where the needle may start, or size when none.
size_t find_hit(const Needle& n, const char* block, size_t from, size_t size) {
  const size_t m = n.want.size();
  if (m == 0) return from;
  if (size < m) return size;
  auto* s = reinterpret_cast<const unsigned char*>(block);
  const size_t last = size - m;  // last possible start
  size_t i = from;
#if defined(__x86_64__)
  if (have_avx2) {
    size_t at = scan_avx2(n, s, i, last);
    if (at != std::string::npos) return at;
  }
#endif
#if defined(__SSE2__)
  const __m128i f0 = _mm_set1_epi8(static_cast<char>(n.fold[n.a]));
  const __m128i w0 = _mm_set1_epi8(static_cast<char>(n.want[n.a]));
  const __m128i fl = _mm_set1_epi8(static_cast<char>(n.fold[n.b]));
  const __m128i wl = _mm_set1_epi8(static_cast<char>(n.want[n.b]));
  const unsigned char* pa = s + n.a;
  const unsigned char* pb = s + n.b;
  for (; i + 16 <= last + 1; i += 16) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pa + i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pb + i));
    __m128i eq = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, f0), w0),
                               _mm_cmpeq_epi8(_mm_or_si128(b, fl), wl));
    unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(eq));
    while (bits) {
      size_t at = i + static_cast<size_t>(__builtin_ctz(bits));
      if (rest_matches(n, s + at)) return at;
      bits &= bits - 1;
    }
  }
#endif
  for (; i <= last; ++i)
    if ((s[i + n.a] | n.fold[n.a]) == n.want[n.a] && rest_matches(n, s + i)) return i;
  return size;
}

bool blank(std::string_view line) {
  for (char c : line)
    if (!idx::is_space(c)) return false;
  return true;
}

// The number of the last record before pos in the block, or carry when none stands there.
bool number_before(std::string_view block, size_t pos, int32_t carry, int32_t& num) {
  while (pos > 0) {
    size_t end = pos - 1;  // the line feed that ends the earlier line
    size_t nl = end ? block.rfind('\n', end - 1) : std::string_view::npos;
    size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    std::string_view line = block.substr(start, end - start);
    if (!blank(line)) {
      idx::NameRecord rec;
      if (!idx::parse_name_record(line, rec)) return false;
      num = rec.number;
      return true;
    }
    pos = start;
  }
  num = carry;
  return true;
}

// The number that opens a record, as the writer puts it: digits from the first column.
bool leading_number(std::string_view line, int32_t& num) {
  size_t n = 0;
  while (n < line.size() && n < 11 && line[n] >= '0' && line[n] <= '9') ++n;
  if (n > 0 && n < line.size() && idx::is_space(line[n]))
    return idx::parse_number(line.substr(0, n), num);
  std::string_view rest = line, tok;  // any other layout: token by token
  return idx::next_token(rest, tok) && idx::parse_number(tok, num);
}

struct Scan {
  Scan(dos::TextReader& d, dos::TextReader& n, bool only_dirs, const Receiver& r, std::string& e)
      : dirs(d), names(n), dironly(only_dirs), on_match(r), err(e) {}

  dos::TextReader& dirs;
  dos::TextReader& names;
  bool dironly;
  const Receiver& on_match;
  std::string& err;
  int32_t cdnum = 0;   // the directory record last read: its number
  std::string cdname;  // and its path, index form
  std::string root;    // the path of the first record, the drive's root
  std::string decoded;
  long long offset = 0;  // of the block in the names file

  bool damaged(const dos::TextReader& r, const std::string& what) {
    err =
        "The index file " + r.path + " is damaged (" + what + "); rebuild the index with option m.";
    return false;
  }

  bool reader_failed(const dos::TextReader& r) {
    if (r.too_long)
      return damaged(r, "a record is longer than " + std::to_string(idx::max_record) + " bytes");
    if (!r.error.empty()) {
      err = "Cannot read " + r.path + ": " + r.error;
      return false;
    }
    return true;
  }

  // The next record of the directory file; on the way to a later one only its number is
  // read, and the record it stops at is read whole.
  bool read_dir_line(std::string_view& line) {
    while (dos::text_line(dirs, line))
      if (!blank(line)) return true;
    reader_failed(dirs);
    return false;
  }

  bool take_dir_record(std::string_view line) {
    idx::DirRecord rec;
    if (!idx::parse_dir_record(line, rec)) return damaged(dirs, "a directory record does not read");
    // A record the writer ended with a line end, cut short where the file ends, would
    // name another directory.
    if (dirs.unterminated && !dirs.ctrlz) return damaged(dirs, "it ends inside a record");
    if (root.empty()) {
      if (rec.path.size() != 2 || rec.path[1] != ':' || rec.number != 0)
        return damaged(dirs, "it does not begin with the root");
      root.assign(rec.path);
    } else if (!idx::path_on_drive(rec.path, root)) {
      return damaged(dirs, "a path leaves the drive");
    }
    cdnum = rec.number;
    cdname.assign(rec.path);
    return true;
  }

  bool read_dir_record() {
    std::string_view line;
    return read_dir_line(line) && take_dir_record(line);
  }

  // Moves the directory file to the record of directory l.
  bool step_to(int32_t l) {
    if (l <= cdnum) return l == cdnum || damaged(dirs, "it lacks directory " + std::to_string(l));
    std::string_view line;
    while (l > cdnum) {
      if (!read_dir_line(line))
        return err.empty() ? damaged(dirs, "it ends before directory " + std::to_string(l)) : false;
      if (!leading_number(line, cdnum)) return damaged(dirs, "a directory number does not read");
    }
    if (!take_dir_record(line)) return false;
    if (cdnum != l) return damaged(dirs, "it lacks directory " + std::to_string(l));
    return true;
  }

  // What became of a line that holds a hit.
  enum class Seen { no_match, go_on, stop, damaged };

  Seen matched(const idx::NameRecord& rec) {
    if (!step_to(rec.number)) return Seen::damaged;
    Match m{rec.number, cdname, rec.name};
    return on_match(m) == Next::stop ? Seen::stop : Seen::go_on;
  }

  // The line [start, end) of block holds a hit at hit: reads its record and, when the
  // name holds the text (and with option d opens a directory's block), hands it on.
  Seen examine(const Needle& needle, std::string_view block, size_t start, size_t end, size_t hit,
               int32_t carry) {
    if (end == block.size() && names.unterminated && !names.ctrlz) {
      damaged(names, "it ends inside a record");
      return Seen::damaged;
    }
    idx::NameRecord rec;
    if (!idx::parse_name_record(block.substr(start, end - start), rec)) {
      damaged(names, "a name record does not read, at byte " +
                         std::to_string(offset + static_cast<long long>(start)));
      return Seen::damaged;
    }
    // A hit inside a name without escapes is a match as it stands; otherwise the name
    // is decoded and looked at again.
    const char* name_at = rec.name.data();
    const char* hit_at = block.data() + hit;
    bool plain = hit_at >= name_at && hit_at + needle.want.size() <= name_at + rec.name.size() &&
                 std::memchr(name_at, '/', rec.name.size()) == nullptr;
    if (!plain) {
      decoded.clear();
      dos::unescape(rec.name, decoded);
      dos::strupr(decoded);
      if (decoded.find(needle.text) == std::string::npos) return Seen::no_match;
    }
    if (dironly) {
      int32_t prev;
      if (!number_before(block, start, carry, prev)) {
        damaged(names, "a name record does not read, before byte " +
                           std::to_string(offset + static_cast<long long>(start)));
        return Seen::damaged;
      }
      if (rec.number == prev) return Seen::no_match;  // not the first record of a block
    }
    return matched(rec);
  }

  // Scans one block of whole lines; carry is the number of the last record before it.
  Seen scan_block(const Needle& needle, std::string_view block, int32_t carry) {
    size_t pos = 0;
    while (pos < block.size()) {
      size_t hit = find_hit(needle, block.data(), pos, block.size());
      if (hit >= block.size()) break;
      size_t nl0 = block.rfind('\n', hit == 0 ? 0 : hit - 1);
      size_t start = nl0 != std::string_view::npos && nl0 >= pos && hit > 0 ? nl0 + 1 : pos;
      const void* nl = std::memchr(block.data() + hit, '\n', block.size() - hit);
      size_t end =
          nl ? static_cast<size_t>(static_cast<const char*>(nl) - block.data()) : block.size();
      pos = end + 1;
      if (needle.want.empty() && blank(block.substr(start, end - start))) continue;
      Seen s = examine(needle, block, start, end, hit, carry);
      if (s == Seen::stop || s == Seen::damaged) return s;
    }
    return Seen::go_on;
  }
};

}  // namespace

ScanEnd scan(dos::TextReader& dirs, dos::TextReader& names, std::string_view scan4, bool dironly,
             const Receiver& on_match, std::string& err) {
  err.clear();
  Scan sc(dirs, names, dironly, on_match, err);
  if (!sc.read_dir_record()) {
    if (err.empty()) sc.damaged(dirs, "it holds no record");
    return ScanEnd::damaged;
  }
  const Needle needle = make_needle(std::string(scan4));
  int32_t carry = 0;  // the number of the last record read before this block (oldl)
  std::string_view block;
  while (dos::text_block(names, block)) {
    Scan::Seen s = sc.scan_block(needle, block, carry);
    if (s == Scan::Seen::stop) return ScanEnd::stopped;
    if (s == Scan::Seen::damaged) return ScanEnd::damaged;
    // The last record of the block: the next block's oldl, and at the end of the file the
    // check that the file does not end inside a record.
    if (names.unterminated && !names.ctrlz) {
      sc.damaged(names, "it ends inside a record");
      return ScanEnd::damaged;
    }
    if (!number_before(block, block.size() + (block.back() == '\n' ? 0 : 1), carry, carry)) {
      sc.damaged(names, "the last record does not read, before byte " +
                            std::to_string(sc.offset + static_cast<long long>(block.size())));
      return ScanEnd::damaged;
    }
    sc.offset += static_cast<long long>(block.size());
  }
  if (!sc.reader_failed(names)) return ScanEnd::damaged;
  return ScanEnd::finished;
}

}  // namespace srch
