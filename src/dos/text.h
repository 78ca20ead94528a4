// Character rules shared by the whole program.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace dos {

// Upper-cases a to z only, as DOS does; every other byte stays as it is.
inline char upcase(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

inline void strupr(std::string& s) {
  for (char& c : s) c = upcase(c);
}

inline std::string upper(std::string_view s) {
  std::string out(s);
  strupr(out);
  return out;
}

// A host name may hold any byte but '/' and NUL, and the index is made of white-space
// separated tokens. Bytes a token cannot carry are written as '/' and two upper-case hex
// digits: 0x00 to 0x20, 0x7F, and, inside a name, the '\' that separates a path's names.
// No host name holds '/', so the escape is unambiguous and a plain DOS name is unchanged.
inline bool needs_escape(unsigned char c) {
  return c <= 0x20 || c == 0x7F || c == '\\';
}

inline constexpr uint64_t byte_ones = 0x0101010101010101u, byte_highs = 0x8080808080808080u;

// The high bit of each of the eight bytes of x that is below n (at most 0x80), exactly up to
// the first such byte from the lowest: past it a borrow may mark more. Nonzero exactly when
// some byte is below n.
inline uint64_t bytes_below(uint64_t x, uint64_t n) {
  return (x - byte_ones * n) & ~x & byte_highs;
}

// Whether any of the eight bytes of x needs an escape: below 0x21, DEL or the backslash.
inline bool word_needs_escape(uint64_t x) {
  return (bytes_below(x, 0x21) | bytes_below(x ^ (byte_ones * 0x7F), 1) |
          bytes_below(x ^ (byte_ones * '\\'), 1)) != 0;
}

// Whether a name needs any escape at all, eight bytes at a time: most need none. The last
// word overlaps the one before it, and four to seven bytes are read as two halves that
// overlap, so that only the shortest names are looked at byte by byte.
inline bool any_needs_escape(std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  uint64_t x;
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8) {
      std::memcpy(&x, p + i, 8);
      if (word_needs_escape(x)) return true;
    }
    std::memcpy(&x, p + n - 8, 8);
    return word_needs_escape(x);
  }
  if (n >= 4) {
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    return word_needs_escape(uint64_t{hi} << 32 | lo);
  }
  for (size_t i = 0; i < n; ++i)
    if (needs_escape(static_cast<unsigned char>(p[i]))) return true;
  return false;
}

// Writes the three bytes of the escape of c, "/XX", at p.
inline void put_escape(char* p, unsigned char c) {
  static const char hex[] = "0123456789ABCDEF";
  p[0] = '/';
  p[1] = hex[c >> 4];
  p[2] = hex[c & 15];
}

inline void append_escape(std::string& out, unsigned char c) {
  char esc[3];
  put_escape(esc, c);
  out.append(esc, 3);
}

inline void escape_name(std::string_view name, std::string& out) {
  if (!any_needs_escape(name)) {
    out.append(name);
    return;
  }
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    if (needs_escape(c)) {
      append_escape(out, c);
    } else {
      out += ch;
    }
  }
}

inline int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Decodes a token; false on a '/' not followed by two hex digits.
inline bool unescape(std::string_view token, std::string& out) {
  for (size_t i = 0; i < token.size(); ++i) {
    if (token[i] != '/') {
      out += token[i];
      continue;
    }
    int hi = i + 1 < token.size() ? hexval(token[i + 1]) : -1;
    int lo = i + 2 < token.size() ? hexval(token[i + 2]) : -1;
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// Decodes one UTF-8 character at the start of s: its code point and length, or 0 when s
// does not start with a valid one (an overlong form, a surrogate or a stray byte). With
// surrogates set, the encoded surrogates of generalised UTF-8 count as characters too:
// that is how a Windows name holding a lone surrogate is kept.
size_t utf8_char(std::string_view s, char32_t& cp, bool surrogates = false);

void append_utf8(char32_t cp, std::string& out);

// True when s is UTF-8 as a whole.
bool valid_utf8(std::string_view s);

// Case beyond a to z, in a UTF-8 locale. A text and a name that are valid UTF-8 compare
// under Unicode's simple case mapping: each upper-cased a code point at a time (through the
// platform's upper_code_point), and the one looked for in the other. Anything else, and
// every run in another locale, compares a to z only, as on DOS.

// Appends s with every letter upper-cased, when s is valid UTF-8; false (and out
// holding part of it) when not.
bool append_upper_utf8(std::string_view s, std::string& out);

// The search text as it is compared and shown: with unicode (a UTF-8 locale) and s valid
// UTF-8 every letter upper-cased, otherwise a to z only.
std::string upper_text(std::string_view s, bool unicode);

// Every code point whose upper case is cp: cp itself when it is its own upper case, its
// lower case, and the others (for Σ the final ς, for I the dotless ı), in code point order.
void case_forms(char32_t cp, std::vector<char32_t>& out);

// The code points beyond ASCII whose upper case is in ASCII. Only an ASCII text that holds
// I or S can match a name by more than a to z, so no other needs the case table at all;
// a test holds the system's table to this list.
struct IntoAscii {
  char32_t cp;
  char upper;
};
inline constexpr IntoAscii into_ascii[] = {{0x131, 'I'}, {0x17F, 'S'}};  // dotless i, long s

// Stretches [from, to) of the basic plane that hold no letter with case, and that
// case_forms never asks the platform to map: two thirds of the plane. CJK ideographs and
// Yijing symbols, Yi, Lisu and Vai; Hangul syllables, surrogates and private use. A test
// holds the system's table to them.
struct Stretch {
  char32_t from, to;
};
inline constexpr Stretch caseless[] = {{0x3400, 0xA640}, {0xAC00, 0xF900}};

// Raw bytes for the screen: control characters in their /XX form, a /XX per byte, so that
// no file name can move the cursor, clear the screen, set a title or forge a line of
// output. They are C0 controls and DEL, C1 controls (U+0080 to U+009F, and the raw bytes
// 0x80 to 0x9F of no valid UTF-8 character, which some terminals also act on), and the
// bidirectional controls, which reorder what follows them.
std::string screen_text(std::string_view raw);
void append_screen_text(std::string_view raw, std::string& out);

// A message line for a person: every run of more than longest bytes without a space (a
// path thousands of characters long) keeps its first and last keep bytes with "..."
// between, cut only between characters of UTF-8. Nothing else changes.
std::string shortened(std::string_view line, size_t longest = 160, size_t keep = 60);

// The screen form of a token: decoded, then as screen_text shows it. False on a bad
// escape.
bool display_form(std::string_view token, std::string& out);

}  // namespace dos
