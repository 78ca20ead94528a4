#include <langinfo.h>
#include <locale.h>
#include <wctype.h>

#include <cstdlib>
#include <string_view>

#include "dos/locale.h"

namespace dos {
namespace {

// What the environment names for character types, as setlocale(LC_CTYPE, "") reads it.
const char* ctype_name() {
  for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* v = std::getenv(var);
    if (v && *v) return v;
  }
  return nullptr;
}

// "UTF-8", "utf8", "Utf-8": systems spell it in several ways.
bool utf8_codeset(std::string_view cs) {
  std::string_view want = "utf8";
  size_t k = 0;
  for (char c : cs) {
    if (c == '-' || c == '_') continue;
    if (k == want.size() || (c | 0x20) != want[k]) return false;
    ++k;
  }
  return k == want.size();
}

// The character types of a UTF-8 locale of that name, or null when it is not installed or
// not UTF-8.
locale_t load_utf8(const char* name) {
  locale_t loc = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(0));
  if (loc && !utf8_codeset(nl_langinfo_l(CODESET, loc))) {
    freelocale(loc);
    loc = static_cast<locale_t>(0);
  }
  return loc;
}

// Loaded on the first letter beyond ASCII, which most runs never meet: loading costs about
// a tenth of a millisecond. C.UTF-8 comes first although the user may have named another
// locale: it holds the full Unicode tables without any language's tailoring, so that a
// name matches the same text whatever language the user has set. glibc keeps it in
// /usr/lib/locale (on Debian from libc-bin, which every system has); musl builds it in.
// Where it is missing the user's own locale serves (ASCII never comes to the table, so a
// Turkish locale's upper-case i is no matter), and without either the letters keep their
// case.
locale_t case_table() {
  static const locale_t table = [] {
    locale_t loc = load_utf8("C.utf8");  // glibc's own name: no alias to look up
    if (!loc) loc = load_utf8("C.UTF-8");
    if (!loc && ctype_name()) loc = load_utf8(ctype_name());
    return loc;
  }();
  return table;
}

}  // namespace

bool utf8_locale() {
  const char* name = ctype_name();
  if (!name) return false;
  // language[_territory][.codeset][@modifier]: the codeset in the name says it, so that a
  // UTF-8 locale that is not installed here still counts.
  std::string_view n(name);
  size_t dot = n.find('.');
  if (dot != std::string_view::npos) {
    std::string_view cs = n.substr(dot + 1);
    return utf8_codeset(cs.substr(0, cs.find('@')));
  }
  if (n == "C" || n == "POSIX") return false;
  locale_t loc = load_utf8(name);  // a name without one: the locale itself, if installed
  if (!loc) return false;
  freelocale(loc);
  return true;
}

namespace {

// In a UTF-8 locale the C library's wide characters are the code points.
char32_t upper_in(locale_t table, char32_t cp) {
  if (cp < 0x80) return cp >= 'a' && cp <= 'z' ? cp - 32 : cp;
  if (!table || (cp >= 0xD800 && cp <= 0xDFFF)) return cp;
  auto up = static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), table));
  if (up > 0x10FFFF || (up >= 0xD800 && up <= 0xDFFF)) return cp;
  return up;
}

}  // namespace

char32_t upper_code_point(char32_t cp) {
  return upper_in(cp < 0x80 ? static_cast<locale_t>(0) : case_table(), cp);
}

void upper_code_points(char32_t from, char32_t to, char32_t* out) {
  locale_t table = case_table();
  for (char32_t cp = from; cp < to; ++cp) *out++ = upper_in(table, cp);
}

}  // namespace dos
