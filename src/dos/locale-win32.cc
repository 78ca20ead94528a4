// The locale on Windows: names are UTF-16 to the system, so every letter may ignore case
// whatever the user's language. Upper case comes from LCMapStringEx in the invariant
// locale with linguistic casing, which gives Unicode's simple mapping: without it, Wine
// leaves the final sigma and the dotless i as they are; with a language instead, Turkish
// would turn i into a dotted capital I.
#include "dos/locale.h"
#include "dos/win32.h"

namespace dos {
namespace {

constexpr DWORD upper_flags = LCMAP_UPPERCASE | LCMAP_LINGUISTIC_CASING;

bool is_surrogate(char32_t cp) {
  return cp >= 0xD800 && cp <= 0xDFFF;
}

void put_utf16(char32_t cp, std::wstring& out) {
  if (cp < 0x10000) {
    out += static_cast<wchar_t>(cp);
  } else {
    out += static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10));
    out += static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
  }
}

// The code point at w[i], and how many units it took.
char32_t take_utf16(const std::wstring& w, size_t& i) {
  char32_t u = w[i++];
  if (u >= 0xD800 && u <= 0xDBFF && i < w.size() && w[i] >= 0xDC00 && w[i] <= 0xDFFF)
    u = 0x10000 + ((u - 0xD800) << 10) + (w[i++] - 0xDC00);
  return u;
}

// The table's answer is taken only where it is one code point, not a surrogate: the
// mapping is one to one.
char32_t checked(char32_t cp, char32_t up) {
  if (up > 0x10FFFF || is_surrogate(up)) return cp;
  return up;
}

char32_t ascii_upper(char32_t cp) {
  return cp >= 'a' && cp <= 'z' ? cp - 32 : cp;
}

}  // namespace

bool utf8_locale() {
  return true;
}

char32_t upper_code_point(char32_t cp) {
  if (cp < 0x80) return ascii_upper(cp);
  if (is_surrogate(cp) || cp > 0x10FFFF) return cp;
  std::wstring in, out(2, L'\0');
  put_utf16(cp, in);
  int n = LCMapStringEx(LOCALE_NAME_INVARIANT, upper_flags, in.data(), static_cast<int>(in.size()),
                        out.data(), static_cast<int>(out.size()), nullptr, nullptr, 0);
  if (n <= 0) return cp;
  out.resize(static_cast<size_t>(n));
  size_t i = 0;
  char32_t up = take_utf16(out, i);
  return i == out.size() ? checked(cp, up) : cp;
}

void upper_code_points(char32_t from, char32_t to, char32_t* out) {
  // One call for the whole range: every code point in turn, a surrogate's place held by a
  // blank (it is its own upper case anyway).
  std::wstring in;
  in.reserve(to > from ? 2 * static_cast<size_t>(to - from) : 0);
  for (char32_t cp = from; cp < to; ++cp) put_utf16(is_surrogate(cp) ? U' ' : cp, in);
  std::wstring up(in.size(), L'\0');
  int n = in.empty() ? 0
                     : LCMapStringEx(LOCALE_NAME_INVARIANT, upper_flags, in.data(),
                                     static_cast<int>(in.size()), up.data(),
                                     static_cast<int>(up.size()), nullptr, nullptr, 0);
  bool whole = n == static_cast<int>(in.size());
  size_t i = 0;
  for (char32_t cp = from; cp < to; ++cp) {
    char32_t u = whole ? take_utf16(up, i) : upper_code_point(cp);
    if (cp < 0x80) u = ascii_upper(cp);
    if (is_surrogate(cp)) u = cp;
    *out++ = whole ? checked(cp, u) : u;
  }
}

}  // namespace dos
