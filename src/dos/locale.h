// The user's locale: whether names are UTF-8 to it, and the upper case of a letter.
//
// Every platform provides (locale-<platform>.cc) all that is declared here.
#pragma once

namespace dos {

// True when the user's locale is UTF-8: the first of LC_ALL, LC_CTYPE and LANG that is set
// and not empty names it. Only then do letters beyond a to z ignore case.
bool utf8_locale();

// The upper case of one code point under Unicode's simple (one to one) case mapping, or cp
// itself when it has none. a to z become A to Z and no other ASCII byte changes, in every
// locale; a code point beyond ASCII is its own upper case where the system has no table.
char32_t upper_code_point(char32_t cp);

// The same for every code point of [from, to) at once, into out (to - from of them; a
// surrogate is its own). The case forms of a letter are found so, and a platform that maps
// whole strings does it in one call instead of thousands.
void upper_code_points(char32_t from, char32_t to, char32_t* out);

}  // namespace dos
