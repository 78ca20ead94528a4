// The locale service and the case rules of dos/text.h built on it.
#include "dos/locale.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <vector>

#include "dos/text.h"

namespace dos {
namespace {

// Without a case table letters beyond ASCII keep their case; the tests of the mapping need
// one (C.UTF-8, or a UTF-8 locale named by the environment).
bool have_table() {
  return upper_code_point(U'\u00e9') == U'\u00c9';
}

#define NEED_TABLE() \
  if (!have_table()) GTEST_SKIP() << "no UTF-8 case table on this system"

TEST(Locale, UpperCaseOfOneCodePoint) {
  // ASCII needs no table, whatever the locale.
  for (char32_t c = 0; c < 0x80; ++c)
    EXPECT_EQ(upper_code_point(c), c >= 'a' && c <= 'z' ? c - 32 : c) << static_cast<int>(c);
  NEED_TABLE();
  struct Case {
    char32_t cp, upper;
  };
  const Case cases[] = {
      {U'\u00fc', U'\u00dc'},          // ü
      {U'\u00df', U'\u00df'},          // ß: its upper case is two letters, so none here
      {U'\u00b5', U'\u039c'},          // micro sign to Greek capital mu
      {U'\u043c', U'\u041c'},          // м
      {U'\u0451', U'\u0401'},          // ё: the other lead byte in UTF-8
      {U'\u03c2', U'\u03a3'},          // final sigma
      {U'\u0131', U'I'},               // dotless i
      {U'\u2c65', U'\u023a'},          // ⱥ, three bytes, to Ⱥ, two
      {U'\u0250', U'\u2c6f'},          // ɐ, two bytes, to Ɐ, three
      {U'\u1c82', U'\u041e'},          // rounded o to О
      {U'\u01c5', U'\u01c4'},          // title case ǅ
      {U'\U00010428', U'\U00010400'},  // Deseret
      {U'\u4e2d', U'\u4e2d'},          // no case
      {U'\u0130', U'\u0130'},
  };
  for (const Case& c : cases)
    EXPECT_EQ(upper_code_point(c.cp), c.upper) << std::hex << static_cast<uint32_t>(c.cp);
}

// What the search takes for granted of the table: only into_ascii leads into ASCII (so
// that other ASCII texts compare byte by byte), nothing beyond the basic plane upper-cases
// into it, nothing from plane 2 up has case, and in the stretches that case_forms skips
// nothing has case either: no code point there is another's upper case or has one.
TEST(Locale, TheTableKeepsToWhatTheSearchAssumes) {
  NEED_TABLE();
  auto skipped = [](char32_t cp) {
    return std::any_of(std::begin(caseless), std::end(caseless),
                       [&](const Stretch& r) { return cp >= r.from && cp < r.to; });
  };
  std::set<std::pair<char32_t, char>> into, listed;
  for (const IntoAscii& x : into_ascii) listed.insert({x.cp, x.upper});
  std::vector<char32_t> all(0x110000);
  upper_code_points(0, 0x110000, all.data());
  for (char32_t cp = 0x80; cp <= 0x10FFFF; ++cp) {
    char32_t up = all[cp];
    ASSERT_EQ(up, upper_code_point(cp));
    if (skipped(cp) || skipped(up)) {
      ASSERT_EQ(up, cp) << std::hex << static_cast<uint32_t>(cp);
    }
    if (up < 0x80) into.insert({cp, static_cast<char>(up)});
    if (cp >= 0x10000) {
      ASSERT_GE(up, 0x10000u) << std::hex << static_cast<uint32_t>(cp);
    }
    if (cp >= 0x20000) {
      ASSERT_EQ(up, cp) << std::hex << static_cast<uint32_t>(cp);
    }
  }
  EXPECT_EQ(into, listed);
}

TEST(Text, Utf8EncodingAndValidity) {
  for (char32_t cp : {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    std::string s;
    append_utf8(cp, s);
    char32_t back = 0;
    EXPECT_EQ(utf8_char(s, back), s.size()) << static_cast<uint32_t>(cp);
    EXPECT_EQ(back, cp);
    EXPECT_TRUE(valid_utf8(s));
  }
  EXPECT_TRUE(valid_utf8(""));
  EXPECT_TRUE(valid_utf8("plain \xd0\x9c\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0"));
  for (std::string_view bad : {"caf\xe9", "\xc3", "ok\xed\xa0\x80", "\xc0\xaf", "\xd0\x9c\x80"})
    EXPECT_FALSE(valid_utf8(bad)) << bad;
}

TEST(Text, UpperTextLetterByLetter) {
  NEED_TABLE();
  struct Case {
    std::string_view text;
    bool unicode;
    std::string_view upper;
  };
  const Case cases[] = {
      {"\xd0\xbc\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0", true,  // москва
       "\xd0\x9c\xd0\x9e\xd0\xa1\xd0\x9a\xd0\x92\xd0\x90"},
      {"\xd0\xbc\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0", false,
       "\xd0\xbc\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0"},  // a to z only
      {"\xc3\xbc"
       "bersicht",
       true,
       "\xc3\x9c"
       "BERSICHT"},
      {"\xc3\xbc"
       "bersicht",
       false,
       "\xc3\xbc"
       "BERSICHT"},
      {"Beyonc\xc3\xa9", true, "BEYONC\xc3\x89"},
      {"\xce\xbf\xce\xb4\xcf\x8c\xcf\x82", true, "\xce\x9f\xce\x94\xce\x8c\xce\xa3"},  // οδός
      {"stra\xc3\x9f"
       "e",
       true,
       "STRA\xc3\x9f"
       "E"},
      {"f\xc4\xb1le", true, "FILE"},
      {"\xe2\xb1\xa5x", true,
       "\xc8\xba"
       "X"},                                   // ⱥ: shorter in upper case
      {"caf\xe9 menu", true, "CAF\xe9 MENU"},  // not UTF-8: a to z only
      {"\xd0\xbc\xff", true, "\xd0\xbc\xff"},
      {"", true, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(upper_text(c.text, c.unicode), c.upper) << c.text << " " << c.unicode;
}

TEST(Text, CaseFormsAreEveryCodePointWithThatUpperCase) {
  NEED_TABLE();
  struct Case {
    char32_t upper;
    std::vector<char32_t> forms;
  };
  const Case cases[] = {
      {U'I', {U'I', U'i', U'\u0131'}},
      {U'S', {U'S', U's', U'\u017f'}},
      {U'Z', {U'Z', U'z'}},
      {U'z', {}},  // the upper case of nothing
      {U'1', {U'1'}},
      {U'\u03a3', {U'\u03a3', U'\u03c2', U'\u03c3'}},
      {U'\u041c', {U'\u041c', U'\u043c'}},
      {U'\u0412', {U'\u0412', U'\u0432', U'\u1c80'}},
      {U'\u023a', {U'\u023a', U'\u2c65'}},
      {U'\u039c', {U'\u00b5', U'\u039c', U'\u03bc'}},
      {U'\u00df', {U'\u00df'}},
      {U'\u4e2d', {U'\u4e2d'}},
      {U'\U00010400', {U'\U00010400', U'\U00010428'}},  // Deseret
  };
  std::vector<char32_t> forms;
  for (const Case& c : cases) {
    case_forms(c.upper, forms);
    EXPECT_EQ(forms, c.forms) << std::hex << static_cast<uint32_t>(c.upper);
  }
}

}  // namespace
}  // namespace dos
