#include "dos/text.h"

#include <algorithm>
#include <utility>

#include "dos/locale.h"

namespace dos {

size_t utf8_char(std::string_view s, char32_t& cp) {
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
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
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

void append_upper_utf8(std::string_view s, std::string& out) {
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
    if (n == 0) {  // not for this function, but kept as it is
      out += c;
      ++i;
      continue;
    }
    append_utf8(upper_code_point(cp), out);
    i += n;
  }
}

std::string upper_text(std::string_view s, bool unicode) {
  if (!unicode || !valid_utf8(s)) return upper(s);
  std::string out;
  append_upper_utf8(s, out);
  return out;
}

namespace {

// (upper case, code point) for every code point beyond ASCII that is not its own upper
// case, in that order. Made once, from the platform's mapping of each code point, the
// first time a text beyond ASCII is looked for. Case lives in planes 0 and 1: planes 2
// and 3 hold ideographs, 14 tags and variation selectors, 15 and 16 private use.
const std::vector<std::pair<char32_t, char32_t>>& case_pairs() {
  static const std::vector<std::pair<char32_t, char32_t>> pairs = [] {
    std::vector<std::pair<char32_t, char32_t>> v;
    for (char32_t cp = 0x80; cp < 0x20000; ++cp) {
      if (cp == 0xD800) cp = 0xE000;  // surrogates are no characters
      char32_t up = upper_code_point(cp);
      if (up != cp) v.emplace_back(up, cp);
    }
    std::sort(v.begin(), v.end());
    return v;
  }();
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
  const auto& pairs = case_pairs();
  auto it = std::lower_bound(pairs.begin(), pairs.end(), std::make_pair(cp, char32_t{0}));
  for (; it != pairs.end() && it->first == cp; ++it) out.push_back(it->second);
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
