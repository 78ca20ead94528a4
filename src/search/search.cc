// The names file is scanned a block at a time for the search text itself, in its index
// form and in both cases of its letters; only a line holding such a hit is decoded and
// compared, so the cost is that of a fast substring search over the file. Every record a
// hit points at is checked whole, and a damaged one ends the search: nothing is printed
// from a record that does not read back.
//
// A text with letters beyond a to z, in a UTF-8 locale, cannot be checked byte by byte:
// the case forms of a letter may differ in more than one bit, and in length (ı for I, ᲂ
// for О). Its filter tests two bytes that every form of the same length as the upper case
// shares up to a fold mask, and looks for the first two bytes of each form of another
// length anywhere; each line it stops at is decoded, upper-cased and compared whole.
#include "search/search.h"

#include <algorithm>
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

// Two bytes in a row, each passing when (b | f) == w: the start of a case form.
struct PairTest {
  unsigned char f0 = 0, w0 = 0, f1 = 0, w1 = 0;
  bool operator==(const PairTest&) const = default;
};

constexpr size_t max_pairs = 4;

// The search text as it stands in the index, with a fold mask for letters: a byte b
// matches position i when (b | fold[i]) == want[i]. For a text beyond ASCII they test
// the case forms of its characters, each laid out as long as its upper case.
struct Needle {
  std::string text;  // the upper-cased search text, decoded form
  std::vector<unsigned char> want, fold;
  size_t a = 0, b = 0;  // the two positions the vector filter tests: its rarest bytes

  // Case beyond a to z (Case::unicode, a text that is UTF-8 and needs it): the wide filter.
  bool wide = false;
  bool lines = false;       // its hits are lines to compare, not matches to check byte by byte
  std::string az;           // the text upper-cased a to z only, for names that are not UTF-8
  size_t lo = 0, dist = 0;  // the bytes at lo and lo + dist of a start
  unsigned char fp = 0, wp = 0, fq = 0, wq = 0;  // pass (b | fp) == wp and (b | fq) == wq
  std::vector<PairTest> pairs;                   // looked for anywhere
  size_t vs = 0, ve = 0;  // then the bytes of want and fold from vs to ve are checked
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

// Sets the filter of want and fold: the needle's two rarest bytes.
void choose_pair(Needle& n) {
  std::string esc;
  dos::escape_name(n.az, esc);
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
}

// ---- The wide filter -------------------------------------------------------------------

// The bytes of a code point as the index holds them.
std::string index_form(char32_t cp) {
  std::string utf8, esc;
  dos::append_utf8(cp, utf8);
  dos::escape_name(utf8, esc);
  return esc;
}

// How common a byte value is, for a text beyond ASCII: byte_rank folds the case of a
// letter, so each case is half of it; a lead byte is shared by a whole script, a
// continuation byte tells its letters apart.
int value_rank(unsigned char v) {
  if (v < 0x80) {
    bool letter = (v | 0x20) >= 'a' && (v | 0x20) <= 'z';
    return letter ? (byte_rank(v) + 1) / 2 : byte_rank(v);
  }
  if (v < 0xC0) return 30;
  if (v <= 0xF4) return 100;
  return 1;  // in no UTF-8
}

// The fold test that passes every byte of vals (a superset where they differ in more than
// one bit), and how common what it passes is.
int fold_test(const std::vector<unsigned char>& vals, unsigned char& f, unsigned char& w) {
  f = 0x80, w = 0;  // passes nothing: the letter has no form of this length
  if (vals.empty()) return 0;
  f = 0;
  for (unsigned char v : vals) f = static_cast<unsigned char>(f | (v ^ vals[0]));
  w = static_cast<unsigned char>(vals[0] | f);
  int rank = 0;
  for (unsigned sub = f;; sub = (sub - 1) & f) {  // every value: w less a part of f
    rank += value_rank(static_cast<unsigned char>(w & ~sub));
    if (sub == 0) break;
  }
  return rank;
}

PairTest merged(const PairTest& x, const PairTest& y) {
  auto u8 = [](int v) { return static_cast<unsigned char>(v); };
  return {u8(x.f0 | y.f0 | (x.w0 ^ y.w0)), u8(x.w0 | y.w0), u8(x.f1 | y.f1 | (x.w1 ^ y.w1)),
          u8(x.w1 | y.w1)};
}

void add_pair(std::vector<PairTest>& v, const PairTest& t) {
  for (const PairTest& x : v)
    if (x == t) return;
  v.push_back(t);
}

// One character of the text: where its own form lies in the text's index form, the forms of
// that length, and the starts of the forms of another length.
struct CharForms {
  size_t offset = 0, size = 0;
  std::vector<std::string> same;
  std::vector<PairTest> other;
};

// Sets the wide filter of a text beyond ASCII: the two byte positions (among the first
// few hundred) whose tests pass the rarest bytes, counting the pair tests the characters
// from one to the other need. Two bytes of one character are much less independent than
// two of different ones.
void choose_wide(Needle& n) {
  std::vector<CharForms> chars;
  std::vector<size_t> char_at;  // the character of each byte position
  std::vector<char32_t> forms;
  for (size_t i = 0; i < n.text.size();) {
    char32_t cp;
    size_t len = dos::utf8_char(std::string_view(n.text).substr(i), cp);
    CharForms c;
    c.offset = char_at.size();
    c.size = index_form(cp).size();
    dos::case_forms(cp, forms);
    for (char32_t f : forms) {
      std::string e = index_form(f);
      if (e.size() == c.size) {
        c.same.push_back(e);
      } else {  // never one byte: ASCII upper-cases within ASCII
        add_pair(c.other,
                 {0, static_cast<unsigned char>(e[0]), 0, static_cast<unsigned char>(e[1])});
      }
    }
    char_at.insert(char_at.end(), c.size, chars.size());
    chars.push_back(std::move(c));
    i += len;
  }
  const size_t m = char_at.size(), npos = std::min<size_t>(m, 256);
  struct Test {
    unsigned char f, w;
    int rank;
  };
  std::vector<Test> tests(m);
  std::vector<unsigned char> vals;
  for (size_t p = 0; p < m; ++p) {
    const CharForms& c = chars[char_at[p]];
    vals.clear();
    for (const std::string& e : c.same) {
      auto v = static_cast<unsigned char>(e[p - c.offset]);
      vals.push_back(v);
      // The hex digits of an escape may be written in lower case, by another writer.
      if (e[0] == '/' && p > c.offset && v >= 'A' && v <= 'F')
        vals.push_back(static_cast<unsigned char>(v | 0x20));
    }
    tests[p].rank = fold_test(vals, tests[p].f, tests[p].w);
  }
  // A text of one byte (ı alone is I) has one position: both tests are on it.
  size_t best_p = 0, best_q = 0;
  std::vector<PairTest> window, best_pairs = chars[0].other;
  long best = -1;
  for (size_t p = 0; p + 1 < npos; ++p) {
    window = chars[char_at[p]].other;
    for (size_t q = p + 1; q < npos; ++q) {
      if (char_at[q] != char_at[q - 1])
        for (const PairTest& t : chars[char_at[q]].other) add_pair(window, t);
      long score = tests[p].rank + tests[q].rank + 16 * static_cast<long>(window.size()) +
                   (char_at[q] == char_at[p] ? 40 : 0);
      if (best < 0 || score < best || (score == best && q - p > best_q - best_p)) {
        best = score;
        best_p = p, best_q = q;
        best_pairs = window;
      }
    }
  }
  n.lo = best_p;
  n.dist = best_q - best_p;
  n.fp = tests[best_p].f, n.wp = tests[best_p].w;
  n.fq = tests[best_q].f, n.wq = tests[best_q].w;
  n.want.resize(m), n.fold.resize(m);
  for (size_t p = 0; p < m; ++p) n.fold[p] = tests[p].f, n.want[p] = tests[p].w;
  // What a stop of the two tests must hold besides: the bytes from the first character to
  // the last of the window, and on either side as far as no form differs in length.
  size_t first = char_at[best_p], last = char_at[best_q];
  while (first > 0 && chars[first - 1].other.empty()) --first;
  while (last + 1 < chars.size() && chars[last + 1].other.empty()) ++last;
  n.vs = chars[first].offset;
  n.ve = chars[last].offset + chars[last].size;
  while (best_pairs.size() > max_pairs) {
    PairTest t = best_pairs.back();
    best_pairs.pop_back();
    best_pairs.back() = merged(best_pairs.back(), t);
  }
  n.pairs = best_pairs;
}

Needle make_needle(std::string_view text, Case fold) {
  Needle n;
  n.az = dos::upper(text);
  n.text = n.az;
  choose_pair(n);
  if (fold == Case::az || !dos::valid_utf8(n.az)) return n;
  bool ascii = true;
  for (char c : n.az) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    // Byte by byte as ever, but for the forms beyond ASCII of I and S.
    for (const dos::IntoAscii& x : dos::into_ascii) {
      if (n.az.find(x.upper) == std::string::npos) continue;
      std::string e = index_form(x.cp);
      add_pair(n.pairs, {0, static_cast<unsigned char>(e[0]), 0, static_cast<unsigned char>(e[1])});
    }
    if (n.pairs.empty()) return n;
    n.wide = true;
    n.lo = std::min(n.a, n.b);
    n.dist = std::max(n.a, n.b) - n.lo;
    n.fp = n.fold[n.lo], n.wp = n.want[n.lo];
    n.fq = n.fold[n.lo + n.dist], n.wq = n.want[n.lo + n.dist];
    n.ve = n.want.size();
    return n;
  }
  n.text = dos::upper_text(n.az, true);
  n.wide = n.lines = true;
  choose_wide(n);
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

// The first position at or after from where the needle starts byte by byte, or size.
size_t find_bytes(const Needle& n, const char* block, size_t from, size_t size) {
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

bool pair_at(const PairTest& t, const unsigned char* p) {
  return (p[0] | t.f0) == t.w0 && (p[1] | t.f1) == t.w1;
}

// Whether the wide filter's stop at j (a pair test's or the two tests' of a start j - lo)
// is a hit. Before that the tests of every byte from vs to ve of that start must pass: the
// stretch of the text where every form of a character has the length of its upper case,
// as any match must have it where no pair test stops. Then the hit is the line that holds
// j, to be compared, or for an ASCII text a match read byte by byte at the start.
bool wide_take(const Needle& n, const unsigned char* s, size_t j, size_t from, size_t size,
               bool pair, size_t& at, bool& exact) {
  if (pair) {
    at = j, exact = false;
    return true;
  }
  if (j + n.vs < from + n.lo) return false;
  const size_t start = j + n.vs - n.lo;
  if (start + (n.ve - n.vs) > size) return false;
  for (size_t k = n.vs; k < n.ve; ++k)
    if ((s[start + k - n.vs] | n.fold[k]) != n.want[k]) return false;
  at = n.lines ? j : start, exact = !n.lines;
  return true;
}

// Takes the first hit among 32 (or 16) stops, stop k at bit k of stops.
bool take_stops(const Needle& n, const unsigned char* s, size_t j, size_t from, size_t size,
                unsigned stops, unsigned pairs, size_t& at, bool& exact) {
  for (; stops; stops &= stops - 1) {
    auto k = static_cast<unsigned>(__builtin_ctz(stops));
    if (wide_take(n, s, j + k, from, size, pairs >> k & 1, at, exact)) return true;
  }
  return false;
}

#if defined(__x86_64__)
struct Wide256 {
  __m256i fp, wp, fq, wq, f0[max_pairs], w0[max_pairs], f1[max_pairs], w1[max_pairs];
};

__attribute__((target("avx2"), always_inline)) inline __m256i test256(const unsigned char* p,
                                                                      __m256i f, __m256i w) {
  __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  return _mm256_cmpeq_epi8(_mm256_or_si256(x, f), w);
}

__attribute__((target("avx2"), always_inline)) inline unsigned bits(__m256i m) {
  return static_cast<unsigned>(_mm256_movemask_epi8(m));
}

// The stops of 32 starts at p: both tests right, and apart from that any pair test right.
template <size_t NP>
__attribute__((target("avx2"), always_inline)) inline void stops256(const unsigned char* p,
                                                                    size_t dist, const Wide256& v,
                                                                    __m256i& both, __m256i& pair) {
  both = _mm256_and_si256(test256(p, v.fp, v.wp), test256(p + dist, v.fq, v.wq));
  pair = _mm256_setzero_si256();
  for (size_t k = 0; k < NP; ++k)
    pair = _mm256_or_si256(
        pair, _mm256_and_si256(test256(p, v.f0[k], v.w0[k]), test256(p + 1, v.f1[k], v.w1[k])));
}

// 64 bytes a step, as scan_avx2; the pair tests are made for as many as there are.
template <size_t NP>
__attribute__((target("avx2"))) bool wide_avx2(const Needle& n, const unsigned char* s, size_t& j,
                                               size_t from, size_t size, size_t& at, bool& exact) {
  auto c = [](unsigned char b) { return static_cast<char>(b); };
  Wide256 v;
  v.fp = _mm256_set1_epi8(c(n.fp)), v.wp = _mm256_set1_epi8(c(n.wp));
  v.fq = _mm256_set1_epi8(c(n.fq)), v.wq = _mm256_set1_epi8(c(n.wq));
  for (size_t k = 0; k < NP; ++k) {
    v.f0[k] = _mm256_set1_epi8(c(n.pairs[k].f0)), v.w0[k] = _mm256_set1_epi8(c(n.pairs[k].w0));
    v.f1[k] = _mm256_set1_epi8(c(n.pairs[k].f1)), v.w1[k] = _mm256_set1_epi8(c(n.pairs[k].w1));
  }
  const size_t reach = std::max<size_t>(n.dist, 1);
  for (; j + 64 + reach <= size; j += 64) {
    __m256i b1, p1, b2, p2;
    stops256<NP>(s + j, n.dist, v, b1, p1);
    stops256<NP>(s + j + 32, n.dist, v, b2, p2);
    __m256i any = _mm256_or_si256(_mm256_or_si256(b1, p1), _mm256_or_si256(b2, p2));
    if (_mm256_testz_si256(any, any)) continue;
    if (take_stops(n, s, j, from, size, bits(_mm256_or_si256(b1, p1)), bits(p1), at, exact) ||
        take_stops(n, s, j + 32, from, size, bits(_mm256_or_si256(b2, p2)), bits(p2), at, exact))
      return true;
  }
  for (; j + 32 + reach <= size; j += 32) {
    __m256i b1, p1;
    stops256<NP>(s + j, n.dist, v, b1, p1);
    if (take_stops(n, s, j, from, size, bits(_mm256_or_si256(b1, p1)), bits(p1), at, exact))
      return true;
  }
  return false;
}

bool wide_avx2_any(const Needle& n, const unsigned char* s, size_t& j, size_t from, size_t size,
                   size_t& at, bool& exact) {
  switch (n.pairs.size()) {
    case 0:
      return wide_avx2<0>(n, s, j, from, size, at, exact);
    case 1:
      return wide_avx2<1>(n, s, j, from, size, at, exact);
    case 2:
      return wide_avx2<2>(n, s, j, from, size, at, exact);
    case 3:
      return wide_avx2<3>(n, s, j, from, size, at, exact);
    default:
      return wide_avx2<max_pairs>(n, s, j, from, size, at, exact);
  }
}
#endif

#if defined(__SSE2__)
inline __m128i test128(const unsigned char* p, __m128i f, __m128i w) {
  __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return _mm_cmpeq_epi8(_mm_or_si128(x, f), w);
}

bool wide_sse2(const Needle& n, const unsigned char* s, size_t& j, size_t from, size_t size,
               size_t& at, bool& exact) {
  auto c = [](unsigned char b) { return static_cast<char>(b); };
  const __m128i fp = _mm_set1_epi8(c(n.fp)), wp = _mm_set1_epi8(c(n.wp));
  const __m128i fq = _mm_set1_epi8(c(n.fq)), wq = _mm_set1_epi8(c(n.wq));
  __m128i f0[max_pairs], w0[max_pairs], f1[max_pairs], w1[max_pairs];
  const size_t np = n.pairs.size();
  for (size_t k = 0; k < np; ++k) {
    f0[k] = _mm_set1_epi8(c(n.pairs[k].f0)), w0[k] = _mm_set1_epi8(c(n.pairs[k].w0));
    f1[k] = _mm_set1_epi8(c(n.pairs[k].f1)), w1[k] = _mm_set1_epi8(c(n.pairs[k].w1));
  }
  const size_t reach = std::max<size_t>(n.dist, 1);
  for (; j + 16 + reach <= size; j += 16) {
    __m128i both = _mm_and_si128(test128(s + j, fp, wp), test128(s + j + n.dist, fq, wq));
    __m128i pair = _mm_setzero_si128();
    for (size_t k = 0; k < np; ++k)
      pair = _mm_or_si128(
          pair, _mm_and_si128(test128(s + j, f0[k], w0[k]), test128(s + j + 1, f1[k], w1[k])));
    auto stops = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(both, pair)));
    if (stops && take_stops(n, s, j, from, size, stops,
                            static_cast<unsigned>(_mm_movemask_epi8(pair)), at, exact))
      return true;
  }
  return false;
}
#endif

// The first stop of the wide filter at or after from that is a hit, or size when none.
size_t find_wide(const Needle& n, const char* block, size_t from, size_t size, bool& exact) {
  auto* s = reinterpret_cast<const unsigned char*>(block);
  size_t j = from, at = size;
#if defined(__x86_64__)
  if (have_avx2 && wide_avx2_any(n, s, j, from, size, at, exact)) return at;
#endif
#if defined(__SSE2__)
  if (wide_sse2(n, s, j, from, size, at, exact)) return at;
#endif
  for (; j < size; ++j) {
    bool main = j + n.dist < size && (s[j] | n.fp) == n.wp && (s[j + n.dist] | n.fq) == n.wq;
    bool pair = false;
    for (const PairTest& t : n.pairs) pair = pair || (j + 1 < size && pair_at(t, s + j));
    if ((main || pair) && wide_take(n, s, j, from, size, pair, at, exact)) return at;
  }
  return size;
}

// The first hit at or after from, or size when none; exact when it is a match already
// checked byte by byte at its start, else a line to compare.
size_t find_hit(const Needle& n, const char* block, size_t from, size_t size, bool& exact) {
  if (n.wide) return find_wide(n, block, from, size, exact);
  exact = true;
  return find_bytes(n, block, from, size);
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
  std::string decoded, upper;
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

  // After a block of the names file: the number of its last record, the next block's oldl
  // (carry), and at the end of the file the check that it does not end inside a record;
  // false when the names file is damaged there.
  bool end_block(std::string_view block, int32_t& carry) {
    if (names.unterminated && !names.ctrlz) return damaged(names, "it ends inside a record");
    if (!number_before(block, block.size() + (block.back() == '\n' ? 0 : 1), carry, carry))
      return damaged(names, "the last record does not read, before byte " +
                                std::to_string(offset + static_cast<long long>(block.size())));
    offset += static_cast<long long>(block.size());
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

  // Whether a decoded name holds the text (the name is upper-cased in place).
  bool name_holds(const Needle& needle, std::string& name) {
    upper.clear();
    if (needle.wide && dos::append_upper_utf8(name, upper))
      return upper.find(needle.text) != std::string::npos;
    dos::strupr(name);
    return name.find(needle.az) != std::string::npos;
  }

  // The line [start, end) of block holds a hit at hit: reads its record and, when the
  // name holds the text (and with option d opens a directory's block), hands it on. An
  // exact hit is a match as it stands when it lies inside a name without escapes.
  Seen examine(const Needle& needle, std::string_view block, size_t start, size_t end, size_t hit,
               bool exact, int32_t carry) {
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
    const char* name_at = rec.name.data();
    const char* hit_at = block.data() + hit;
    bool plain = exact && hit_at >= name_at &&
                 hit_at + needle.want.size() <= name_at + rec.name.size() &&
                 std::memchr(name_at, '/', rec.name.size()) == nullptr;
    if (!plain) {
      decoded.clear();
      dos::unescape(rec.name, decoded);
      if (!name_holds(needle, decoded)) return Seen::no_match;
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
      bool exact = true;
      size_t hit = find_hit(needle, block.data(), pos, block.size(), exact);
      if (hit >= block.size()) break;
      size_t nl0 = block.rfind('\n', hit == 0 ? 0 : hit - 1);
      size_t start = nl0 != std::string_view::npos && nl0 >= pos && hit > 0 ? nl0 + 1 : pos;
      const void* nl = std::memchr(block.data() + hit, '\n', block.size() - hit);
      size_t end =
          nl ? static_cast<size_t>(static_cast<const char*>(nl) - block.data()) : block.size();
      pos = end + 1;
      if (needle.want.empty() && blank(block.substr(start, end - start))) continue;
      Seen s = examine(needle, block, start, end, hit, exact, carry);
      if (s == Seen::stop || s == Seen::damaged) return s;
    }
    return Seen::go_on;
  }
};

}  // namespace

ScanEnd scan(dos::TextReader& dirs, dos::TextReader& names, std::string_view text, Case fold,
             bool dironly, const Receiver& on_match, std::string& err) {
  err.clear();
  Scan sc(dirs, names, dironly, on_match, err);
  if (!sc.read_dir_record()) {
    if (err.empty()) sc.damaged(dirs, "it holds no record");
    return ScanEnd::damaged;
  }
  const Needle needle = make_needle(text, fold);
  int32_t carry = 0;  // the number of the last record read before this block (oldl)
  std::string_view block;
  while (dos::text_block(names, block)) {
    Scan::Seen s = sc.scan_block(needle, block, carry);
    if (s == Scan::Seen::stop) return ScanEnd::stopped;
    if (s == Scan::Seen::damaged) return ScanEnd::damaged;
    if (!sc.end_block(block, carry)) return ScanEnd::damaged;
  }
  if (!sc.reader_failed(names)) return ScanEnd::damaged;
  return ScanEnd::finished;
}

}  // namespace srch

namespace srch {
namespace {

// A word of the finder: its filter, and whether it holds a backslash, which spans the names
// of a path and is looked for in the decoded path alone.
struct Word {
  Needle needle;
  bool spans = false;
};

// The number and the raw path of a directory record, read as the writer lays it out;
// false for any other layout, which take_dir_record then reads (or reports) token by token.
bool quick_dir_record(std::string_view line, int32_t& num, std::string_view& path) {
  if (!leading_number(line, num)) return false;
  size_t i = 0;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  while (i < line.size() && idx::is_space(line[i])) ++i;
  size_t j = i;
  while (j < line.size() && !idx::is_space(line[j])) ++j;
  path = line.substr(i, j - i);
  return !path.empty();
}

// The name and number of a name record laid out as the writer does: the name first, the
// number last; false for any other, which parse_name_record then reads.
bool quick_name_record(std::string_view line, std::string_view& name, int32_t& num) {
  size_t j = 0;
  while (j < line.size() && !idx::is_space(line[j])) ++j;
  size_t e = line.size();
  while (e > j && idx::is_space(line[e - 1])) --e;
  size_t b = e;
  while (b > j && line[b - 1] >= '0' && line[b - 1] <= '9') --b;
  if (j == 0 || b == e || b == j || !idx::parse_number(line.substr(b, e - b), num)) return false;
  name = line.substr(0, j);
  return true;
}

struct WordScan {
  Scan& sc;
  const std::vector<Word>& words;
  const PathFilter& wanted;
  const PathReceiver& on_match;
  const Cancel& cancel;
  uint32_t all = 0;   // a bit for each word
  uint32_t mask = 0;  // the words the current directory's path holds
  bool called_off = false;
  // The current directory: its record as read (in the reader's buffer, which stays until
  // the next record is read), its raw path, and whether take_dir_record has read it whole
  // (sc.cdname then holds its path).
  std::string_view dir_line;
  std::string_view raw_path;
  bool whole = false;
  std::string text;  // scratch for a decoded token

  // Whether a token of the index holds the word, case ignored as in the scan: the filter
  // finds where it may stand, and what it cannot tell from the bytes is decoded.
  bool holds(const Word& w, std::string_view token) {
    if (!w.spans) {
      bool exact = true;
      size_t hit = find_hit(w.needle, token.data(), 0, token.size(), exact);
      if (hit >= token.size()) return false;
      if (exact && std::memchr(token.data(), '/', token.size()) == nullptr) return true;
    }
    text.clear();
    dos::unescape(token, text);
    return sc.name_holds(w.needle, text);
  }

  uint32_t mask_of(std::string_view token, uint32_t which) {
    uint32_t m = 0;
    for (size_t i = 0; i < words.size(); ++i)
      if ((which >> i & 1) && holds(words[i], token)) m |= uint32_t{1} << i;
    return m;
  }

  // The current directory's record read whole, before anything of it is handed on.
  bool read_whole() {
    if (!whole && !sc.take_dir_record(dir_line)) return false;
    whole = true;
    return true;
  }

  // Hands on a match the filter asks for, once its records are read whole.
  Scan::Seen offer(PathMatch m, std::string_view name_line) {
    if (wanted && !wanted(m)) return Scan::Seen::go_on;
    if (!read_whole()) return Scan::Seen::damaged;
    idx::NameRecord rec;
    if (!m.own && !idx::parse_name_record(name_line, rec)) {
      sc.damaged(sc.names, "a name record does not read");
      return Scan::Seen::damaged;
    }
    m.dir = sc.cdname;
    m.name = m.own ? idx::last_name(sc.cdname) : rec.name;
    return on_match(m) == Next::stop ? Scan::Seen::stop : Scan::Seen::go_on;
  }

  // The directory record just read: the words its path holds, and the directory itself
  // when that is all of them (the root never with option d).
  Scan::Seen take_dir(std::string_view line) {
    int32_t num;
    std::string_view path;
    dir_line = line;
    whole = false;
    if (quick_dir_record(dir_line, num, path) && (sc.root.empty() ? num == 0 : num > sc.cdnum)) {
      sc.cdnum = num;
      raw_path = path;
    } else {  // read token by token, to say what is wrong with it
      if (!read_whole()) return Scan::Seen::damaged;
      raw_path = sc.cdname;
    }
    mask = mask_of(raw_path, all);
    if (mask != all || (sc.dironly && sc.cdnum == 0)) return Scan::Seen::go_on;
    return offer({sc.cdnum, raw_path, idx::last_name(raw_path), true}, {});
  }

  // Reads the directory file up to directory l (to its end for INT32_MAX), every record:
  // each may match by its path.
  Scan::Seen dirs_to(int32_t l) {
    std::string_view line;
    for (unsigned n = 1; sc.cdnum < l || sc.root.empty(); ++n) {
      if (n % 4096 == 0 && cancel && cancel()) {
        called_off = true;
        return Scan::Seen::stop;
      }
      if (!sc.read_dir_line(line)) {
        if (!sc.err.empty()) return Scan::Seen::damaged;
        if (l == INT32_MAX) return Scan::Seen::go_on;
        sc.damaged(sc.dirs, "it ends before directory " + std::to_string(l));
        return Scan::Seen::damaged;
      }
      if (sc.root.empty() && !read_first(line)) return Scan::Seen::damaged;
      Scan::Seen s = take_dir(line);
      if (s == Scan::Seen::stop || s == Scan::Seen::damaged) return s;
    }
    if (sc.cdnum != l) {
      sc.damaged(sc.dirs, "it lacks directory " + std::to_string(l));
      return Scan::Seen::damaged;
    }
    return Scan::Seen::go_on;
  }

  // The root's record, read whole: every later path is checked against it.
  bool read_first(std::string_view line) {
    dir_line = line;
    whole = false;
    return read_whole();
  }

  // A line of the names file that holds one of the words.
  Scan::Seen line(std::string_view block, size_t start, size_t end, int32_t carry) {
    if (end == block.size() && sc.names.unterminated && !sc.names.ctrlz) {
      sc.damaged(sc.names, "it ends inside a record");
      return Scan::Seen::damaged;
    }
    const std::string_view text_line = block.substr(start, end - start);
    std::string_view name;
    int32_t number;
    if (!quick_name_record(text_line, name, number)) {
      idx::NameRecord rec;
      if (!idx::parse_name_record(text_line, rec)) {
        sc.damaged(sc.names, "a name record does not read, at byte " +
                                 std::to_string(sc.offset + static_cast<long long>(start)));
        return Scan::Seen::damaged;
      }
      name = rec.name, number = rec.number;
    }
    if (number < sc.cdnum) {
      sc.damaged(sc.dirs, "it lacks directory " + std::to_string(number));
      return Scan::Seen::damaged;
    }
    Scan::Seen s = dirs_to(number);
    if (s != Scan::Seen::go_on) return s;
    const uint32_t need = all & ~mask;
    if (need == 0) {
      // The directory was handed on already; its own record is it again.
      if (name == idx::last_name(raw_path)) {
        int32_t prev;
        if (!number_before(block, start, carry, prev)) {
          sc.damaged(sc.names, "a name record does not read, before byte " +
                                   std::to_string(sc.offset + static_cast<long long>(start)));
          return Scan::Seen::damaged;
        }
        if (prev != number) return Scan::Seen::go_on;
      }
    } else if (mask_of(name, need) != need) {
      return Scan::Seen::no_match;
    }
    return offer({number, raw_path, name, false}, text_line);
  }

  // Where word i is next found in b at or after pos. A word that spans names is never
  // looked for in a name: no name holds a separator.
  size_t next_hit(size_t i, std::string_view b, size_t pos) {
    bool exact = true;
    return words[i].spans ? b.size() : find_hit(words[i].needle, b.data(), pos, b.size(), exact);
  }

  // A block of the names file: each line that holds a hit of any word, in order.
  Scan::Seen block(std::string_view b, int32_t carry) {
    std::vector<size_t> next(words.size());
    for (size_t i = 0; i < words.size(); ++i) next[i] = next_hit(i, b, 0);
    size_t pos = 0;
    while (pos < b.size()) {
      size_t hit = b.size();
      for (size_t i = 0; i < words.size(); ++i) {
        if (next[i] < pos) next[i] = next_hit(i, b, pos);
        hit = std::min(hit, next[i]);
      }
      if (hit >= b.size()) break;
      size_t nl0 = b.rfind('\n', hit == 0 ? 0 : hit - 1);
      size_t start = nl0 != std::string_view::npos && nl0 >= pos && hit > 0 ? nl0 + 1 : pos;
      const void* nl = std::memchr(b.data() + hit, '\n', b.size() - hit);
      size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - b.data()) : b.size();
      pos = end + 1;
      if (blank(b.substr(start, end - start))) continue;
      Scan::Seen s = line(b, start, end, carry);
      if (s == Scan::Seen::stop || s == Scan::Seen::damaged) return s;
    }
    return Scan::Seen::go_on;
  }
};

}  // namespace

ScanEnd scan_words(dos::TextReader& dirs, dos::TextReader& names,
                   const std::vector<std::string>& words, Case fold, bool dironly,
                   const PathFilter& wanted, const PathReceiver& on_match, const Cancel& cancel,
                   std::string& err, const Stretch* start) {
  err.clear();
  const Receiver none;
  Scan sc(dirs, names, dironly, none, err);
  std::vector<Word> ws;
  for (const std::string& w : words)
    if (ws.size() < 32) ws.push_back({make_needle(w, fold), w.find('\\') != std::string::npos});
  WordScan scan{sc, ws, wanted, on_match, cancel, 0, 0, false, {}, {}, false, {}};
  scan.all = ws.size() == 32 ? ~uint32_t{0} : (uint32_t{1} << ws.size()) - 1;
  sc.cdnum = -1;
  int32_t carry = 0;                // the number of the last record before the block (oldl)
  if (start && start->first > 0) {  // a stretch that begins after the root
    sc.root = start->root;
    sc.cdnum = carry = start->first - 1;
    sc.offset = start->names_from;
  }
  auto ended = [&](Scan::Seen s) {
    if (scan.called_off) return ScanEnd::cancelled;
    return s == Scan::Seen::damaged ? ScanEnd::damaged : ScanEnd::stopped;
  };
  Scan::Seen s = scan.dirs_to(start ? start->first : 0);
  if (s != Scan::Seen::go_on) {
    if (s == Scan::Seen::damaged && err.empty()) sc.damaged(dirs, "it holds no record");
    return ended(s);
  }
  if (!dironly && !ws.empty()) {
    std::string_view block;
    while (dos::text_block(names, block)) {
      if (cancel && cancel()) return ScanEnd::cancelled;
      s = scan.block(block, carry);
      if (s != Scan::Seen::go_on) return ended(s);
      if (!sc.end_block(block, carry)) return ScanEnd::damaged;
    }
    if (!sc.reader_failed(names)) return ScanEnd::damaged;
  }
  s = scan.dirs_to(INT32_MAX);
  if (s != Scan::Seen::go_on) return ended(s);
  return ScanEnd::finished;
}

namespace {

// The offsets in the names file where a directory's block begins, at or after each of
// count - 1 points evenly apart, with the directory's number; false when the file does not
// read cleanly there (the scans then take it whole, and say what is wrong).
bool names_cuts(const dos::TextReader& names, size_t count,
                std::vector<std::pair<int64_t, int32_t>>& cuts) {
  int64_t size = 0;
  if (!names.file.size(size)) return false;
  std::vector<char> win(1 << 16);
  std::string err;
  for (size_t i = 1; i < count; ++i) {
    const int64_t t = size * static_cast<int64_t>(i) / static_cast<int64_t>(count);
    if (!cuts.empty() && t <= cuts.back().first) continue;
    std::string text;              // what was read from t - 1 on
    size_t p = std::string::npos;  // the start of the next whole line in text
    bool have = false;
    int32_t prev = 0;
    for (int64_t off = t - 1; off < t + (1 << 20);) {
      long n = names.file.read_at(win.data(), win.size(), off, err);
      if (n <= 0) break;
      if (std::memchr(win.data(), 0x1A, static_cast<size_t>(n))) return false;
      text.append(win.data(), static_cast<size_t>(n));
      off += n;
      if (p == std::string::npos) {
        size_t nl = text.find('\n');
        if (nl == std::string::npos) continue;
        p = nl + 1;
      }
      for (size_t nl; (nl = text.find('\n', p)) != std::string::npos; p = nl + 1) {
        std::string_view line(text.data() + p, nl - p);
        if (blank(line)) continue;
        std::string_view name;
        int32_t num;
        if (!quick_name_record(line, name, num)) return false;
        if (have && num != prev) {
          cuts.emplace_back(t - 1 + static_cast<int64_t>(p), num);
          off = INT64_MAX;  // found
          break;
        }
        have = true;
        prev = num;
      }
    }
  }
  return true;
}

}  // namespace

std::vector<Stretch> plan_stretches(dos::TextReader& dirs, dos::TextReader& names, size_t count) {
  std::vector<Stretch> whole(1);
  int64_t size = 0;
  std::vector<std::pair<int64_t, int32_t>> cuts;
  if (count < 2 || !names.file.size(size) || size < (4 << 20) || !names_cuts(names, count, cuts) ||
      cuts.empty())
    return whole;
  // The directory file once, for the offset of each cut's first directory.
  dos::TextReader r;
  dos::text_open_stretch(r, dirs, 0, INT64_MAX);
  std::vector<int64_t> dir_at;
  std::string root;
  int64_t off = 0;
  std::string_view line;
  while (dir_at.size() < cuts.size() && dos::text_line(r, line)) {
    const int64_t here = off;
    off += static_cast<int64_t>(line.size()) + (r.unterminated ? 0 : 1);
    if (blank(line)) continue;
    int32_t num;
    if (root.empty()) {
      idx::DirRecord rec;
      if (!idx::parse_dir_record(line, rec) || rec.number != 0) return whole;
      root.assign(rec.path);
      continue;
    }
    if (!leading_number(line, num)) return whole;
    const int32_t want = cuts[dir_at.size()].second;
    if (num > want) return whole;
    if (num == want) dir_at.push_back(here);
  }
  if (dir_at.size() != cuts.size() || r.ctrlz || !r.error.empty()) return whole;
  std::vector<Stretch> out(cuts.size() + 1);
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) {
      out[i].dirs_from = dir_at[i - 1];
      out[i].names_from = cuts[i - 1].first;
      out[i].first = cuts[i - 1].second;
      out[i].root = root;
    }
    if (i + 1 < out.size()) {
      out[i].dirs_to = dir_at[i];
      out[i].names_to = cuts[i].first;
    }
  }
  return out;
}

}  // namespace srch
