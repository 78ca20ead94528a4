#include "dos/text.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "dos/locale.h"

namespace dos {

size_t utf8_char(std::string_view s, char32_t& cp, bool surrogates) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  size_t n;
  char32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (b(i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (!surrogates && cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

void append_utf8(char32_t cp, std::string& out) {
  auto put = [&](char32_t v) { out += static_cast<char>(v); };
  if (cp < 0x80) {
    put(cp);
    return;
  }
  int n = cp < 0x800 ? 1 : cp < 0x10000 ? 2 : 3;  // continuation bytes
  static const char32_t lead[] = {0, 0xC0, 0xE0, 0xF0};
  put(lead[n] | cp >> (6 * n));
  for (int k = n - 1; k >= 0; --k) put(0x80 | (cp >> (6 * k) & 0x3F));
}

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    size_t n = utf8_char(s.substr(i), cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool append_upper_utf8(std::string_view s, std::string& out) {
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      out += upcase(c);
      ++i;
      continue;
    }
    char32_t cp;
    size_t n = utf8_char(s.substr(i), cp);
    if (n == 0) return false;
    append_utf8(upper_code_point(cp), out);
    i += n;
  }
  return true;
}

std::string upper_text(std::string_view s, bool unicode) {
  std::string out;
  if (unicode && append_upper_utf8(s, out)) return out;
  return upper(s);
}

namespace {

// (upper case, code point) for every code point of [from, to) that is not its own upper
// case, in that order.
using CasePairs = std::vector<std::pair<char32_t, char32_t>>;

CasePairs case_pairs(char32_t from, char32_t to) {
  CasePairs v;
  std::vector<char32_t> up(4096);
  for (char32_t cp = from; cp < to;) {
    const auto* skip = std::find_if(std::begin(caseless), std::end(caseless),
                                    [&](const Stretch& r) { return cp >= r.from && cp < r.to; });
    if (skip != std::end(caseless)) {
      cp = skip->to;
      continue;
    }
    char32_t end = std::min<char32_t>(to, cp + static_cast<char32_t>(up.size()));
    for (const Stretch& r : caseless)
      if (cp < r.from && end > r.from) end = r.from;
    upper_code_points(cp, end, up.data());
    for (char32_t c = cp; c < end; ++c)
      if (up[c - cp] != c) v.emplace_back(up[c - cp], c);
    cp = end;
  }
  std::sort(v.begin(), v.end());
  return v;
}

// Made once each from the platform's mapping of every code point, the first time a text
// beyond ASCII needs them: the basic plane's (a few tenths of a millisecond) for any such
// text, plane 1's only for a letter of plane 1. No letter beyond the basic plane
// upper-cases into it, and from plane 2 up nothing has case (planes 2 and 3 hold
// ideographs, 14 tags and variation selectors, 15 and 16 private use); a test holds the
// system's table to both.
const CasePairs& basic_pairs() {
  static const CasePairs pairs = case_pairs(0x80, 0x10000);
  return pairs;
}

const CasePairs& plane1_pairs() {
  static const CasePairs pairs = case_pairs(0x10000, 0x20000);
  return pairs;
}

}  // namespace

void case_forms(char32_t cp, std::vector<char32_t>& out) {
  out.clear();
  if (cp < 0x80) {
    if (cp >= 'a' && cp <= 'z') return;  // the upper case of none
    out.push_back(cp);
    if (cp >= 'A' && cp <= 'Z') out.push_back(cp + 32);
  } else if (upper_code_point(cp) == cp) {
    out.push_back(cp);
  }
  auto add = [&](const CasePairs& pairs) {
    auto it = std::lower_bound(pairs.begin(), pairs.end(), std::make_pair(cp, char32_t{0}));
    for (; it != pairs.end() && it->first == cp; ++it) out.push_back(it->second);
  };
  add(basic_pairs());
  if (cp >= 0x10000) add(plane1_pairs());
  std::sort(out.begin(), out.end());
}

static bool is_screen_control(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

void append_screen_text(std::string_view raw, std::string& out) {
  size_t i = 0;
  while (i < raw.size()) {
    size_t run = i;  // plain ASCII, appended in one piece
    while (run < raw.size()) {
      auto c = static_cast<unsigned char>(raw[run]);
      if (c < 0x20 || c >= 0x7F) break;
      ++run;
    }
    out.append(raw.data() + i, run - i);
    i = run;
    if (i == raw.size()) break;
    char32_t cp;
    size_t n = utf8_char(raw.substr(i), cp);
    bool control;
    if (n == 0) {  // a byte of no valid character: only 0x80 to 0x9F may act as C1
      n = 1;
      control = static_cast<unsigned char>(raw[i]) <= 0x9F;
    } else {
      control = is_screen_control(cp);
    }
    for (size_t k = 0; k < n; ++k) {
      if (control) {
        append_escape(out, static_cast<unsigned char>(raw[i + k]));
      } else {
        out += raw[i + k];
      }
    }
    i += n;
  }
}

std::string screen_text(std::string_view raw) {
  std::string out;
  append_screen_text(raw, out);
  return out;
}

// A byte that continues a UTF-8 character: no place to cut.
static bool continues(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

std::string shortened(std::string_view line, size_t longest, size_t keep) {
  std::string out;
  size_t i = 0;
  while (i < line.size()) {
    size_t end = line.find(' ', i);
    if (end == std::string_view::npos) end = line.size();
    if (end - i <= longest) {
      out.append(line.substr(i, end - i));
    } else {
      size_t head = i + keep, tail = end - keep;
      while (head > i && continues(line[head])) --head;
      while (tail < end && continues(line[tail])) ++tail;
      out.append(line.substr(i, head - i));
      out += "...";
      out.append(line.substr(tail, end - tail));
    }
    if (end < line.size()) out += ' ';
    i = end + 1;
  }
  return out;
}

bool display_form(std::string_view token, std::string& out) {
  if (token.find('/') == std::string_view::npos) {
    append_screen_text(token, out);
    return true;
  }
  std::string raw;
  if (!unescape(token, raw)) return false;
  append_screen_text(raw, out);
  return true;
}

}  // namespace dos
