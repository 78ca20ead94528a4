#include "dos/text.h"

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
