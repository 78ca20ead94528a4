#include "dos/utf16.h"

#include "dos/text.h"

namespace dos {

namespace {

bool is_high(char32_t u) {
  return u >= 0xD800 && u <= 0xDBFF;
}
bool is_low(char32_t u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}

}  // namespace

std::string utf8_of(std::u16string_view w) {
  std::string out;
  out.reserve(w.size());
  for (size_t i = 0; i < w.size(); ++i) {
    char32_t u = w[i];
    if (is_high(u) && i + 1 < w.size() && is_low(w[i + 1])) {
      u = 0x10000 + ((u - 0xD800) << 10) + (w[i + 1] - 0xDC00);
      ++i;
    }
    append_utf8(u, out);
  }
  return out;
}

std::u16string utf16_of(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t n = utf8_char(s.substr(i), cp, true);
    if (n == 0) {
      out += u'\uFFFD';
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
    i += n;
  }
  return out;
}

}  // namespace dos
