// The scan with case beyond a to z (a UTF-8 locale): texts and names of other scripts,
// forms of a letter that differ in length, names that are not UTF-8, block edges.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "dos/locale.h"
#include "dos/text.h"
#include "search/search.h"
#include "testutil.h"

namespace srch {
namespace {

bool have_table() {
  return dos::upper_code_point(U'\u00e9') == U'\u00c9';
}

#define NEED_TABLE() \
  if (!have_table()) GTEST_SKIP() << "no UTF-8 case table on this system"

// A record of the names file as the builder writes it.
std::string record(const std::string& name, int number) {
  std::string line;
  dos::escape_name(name, line);
  if (line.size() < 12) line.resize(12, ' ');
  char num[16];
  std::snprintf(num, sizeof num, " -> %06d\r\n", number);
  return line + num;
}

// The index of a drive whose root holds files, and one directory per name in dirs
// (each holding nothing but its own name).
struct Index {
  tu::TempDir tmp;
  Index(const std::vector<std::string>& files, const std::vector<std::string>& dirs = {}) {
    std::string d = "000000 C:\r\n", n = record("C:", 0);
    for (const std::string& f : files) n += record(f, 0);
    for (size_t i = 0; i < dirs.size(); ++i) {
      std::string path;
      dos::escape_name(dirs[i], path);
      char num[24];
      std::snprintf(num, sizeof num, "%06zu", i + 1);
      d += std::string(num) + " C:\\" + path + "\r\n";
      n += record(dirs[i], static_cast<int>(i + 1));
    }
    tu::write_file(tmp / "FINDFIL1.DAT", d);
    tu::write_file(tmp / "FINDFIL2.DAT", n);
  }

  // The names that hold the text, decoded, one a line; "damaged" when the scan says so.
  std::string scan(std::string_view text, Case fold, bool dironly = false,
                   size_t bufsize = 1 << 20) const {
    dos::TextReader rd, rn;
    tu::open_reader(rd, tmp, "FINDFIL1.DAT", tu::read_file(tmp / "FINDFIL1.DAT"), bufsize);
    tu::open_reader(rn, tmp, "FINDFIL2.DAT", tu::read_file(tmp / "FINDFIL2.DAT"), bufsize);
    std::string found, err;
    ScanEnd end = srch::scan(
        rd, rn, text, fold, dironly,
        [&](const Match& m) {
          std::string raw;
          dos::unescape(m.name, raw);
          found += raw + "\n";
          return Next::go_on;
        },
        err);
    return end == ScanEnd::finished ? found : "damaged: " + err;
  }
};

const std::vector<std::string> names = {
    "\xd0\x9c\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0.jpg",  // Москва.jpg
    "\xd0\x9c\xd0\x9e\xd0\xa1\xd0\x9a\xd0\x92\xd0\x90",      // МОСКВА
    "\xd0\xbc\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0.txt",  // москва.txt
    "\xc3\x9c"
    "BERSICHT.txt",
    "\xc3\xbc"
    "bersicht",
    "Uebersicht",
    "Beyonc\xc3\xa9",
    "BEYONCE",
    "\xce\xbf\xce\xb4\xcf\x8c\xcf\x82",      // οδός, with a final sigma
    "\xce\x9f\xce\x94\xce\x9f\xce\xa3.doc",  // ΟΔΟΣ.doc
    "f\xc4\xb1le.txt",                       // fıle.txt, dotless i
    "FILE.TXT",
    "Ma\xc5\xbfs",           // Maſs, long s
    "\xe1\xb2\x82\xd0\xba",  // ᲂк: rounded o, three bytes, then к
    "\xe2\xb1\xa5"
    "b",              // ⱥb: ⱥ is three bytes, Ⱥ two
    "\xc9\x90X",      // ɐX: ɐ is two bytes, Ɐ three
    "\xe2\xb1\xafx",  // Ɐx
    "caf\xe9 menu",   // Latin-1: not UTF-8
    "\xff\xc3\x9c"
    "ber",  // not UTF-8 as a whole
    "\xd0\x9c\xd0\xbe\xd0\xb9 \xd0\xb4\xd0\xbe\xd0\xba\xd1\x83\xd0\xbc\xd0\xb5\xd0\xbd\xd1\x82",
    "\xc7\x85ungla",  // ǅ, title case
};

std::string lines(std::initializer_list<int> picks) {
  std::string s;
  for (int i : picks) s += names[static_cast<size_t>(i)] + "\n";
  return s;
}

TEST(SearchCase, EveryLetterIgnoresCaseInAUtf8Locale) {
  NEED_TABLE();
  const Index ix(names);
  struct Case {
    const char* label;
    std::string text;
    srch::Case fold;
    std::string found;
  };
  const srch::Case U = srch::Case::unicode, A = srch::Case::az;
  const Case cases[] = {
      {"Cyrillic, lower-case text", "\xd0\xbc\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0", U,
       lines({0, 1, 2})},
      {"Cyrillic, upper-case text", "\xd0\x9c\xd0\x9e\xd0\xa1\xd0\x9a\xd0\x92\xd0\x90", U,
       lines({0, 1, 2})},
      {"Latin-1",
       "\xc3\xbc"
       "bersicht",
       U, lines({3, 4})},
      {"a name not UTF-8 compares a to z",
       "\xc3\x9c"
       "ber",
       U, lines({3, 4, 18})},
      {"so a lower-case letter beyond a to z misses it",
       "\xc3\xbc"
       "ber",
       U, lines({3, 4})},
      {"an accent is a letter of its own", "BEYONC\xc3\xa9", U, lines({6})},
      {"final sigma", "\xce\xb4\xcf\x8c\xcf\x83", U, lines({8})},  // δόσ
      {"sigma", "\xcf\x83", U, lines({8, 9})},
      {"Greek, upper-case text", "\xce\x9f\xce\x94\xce\x9f\xce\xa3", U, lines({9})},
      {"dotless i, ASCII text", "file", U, lines({10, 11})},
      {"dotless i, typed", "f\xc4\xb1le", U, lines({10, 11})},
      {"long s", "MASS", U, lines({12})},
      {"rounded o, three bytes for two", "\xd0\xbe\xd0\xba", U, lines({13, 19})},  // ок
      {"a form longer than the upper case",
       "\xc8\xba"
       "B",
       U, lines({14})},
      {"a form shorter than the upper case", "\xc9\x90x", U, lines({15, 16})},
      {"title case", "\xc7\x86", U, lines({20})},
      {"a space inside a text beyond ASCII", "\xd0\xbc\xd0\xbe\xd0\xb9 \xd0\x94\xd0\xbe\xd0\xba", U,
       lines({19})},
      {"ASCII part of a name not UTF-8", "MENU", U, lines({17})},
      {"a text not UTF-8 compares a to z", "caf\xe9", U, lines({17})},
      {"C locale: Cyrillic only as typed", "\xd0\xbc\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0", A,
       lines({2})},
      {"C locale: a to z",
       "\xc3\xbc"
       "bersicht",
       A, lines({4})},
      {"C locale: no dotless i", "file", A, lines({11})},
      {"C locale: no long s", "mass", A, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Small blocks put hits, pair starts and lines at the edges of blocks.
    for (size_t bufsize : {size_t{1} << 20, size_t{24}, size_t{31}, size_t{50}, size_t{97}})
      EXPECT_EQ(ix.scan(c.text, c.fold, false, bufsize), c.found) << bufsize;
  }
}

TEST(SearchCase, OptionDLooksAtDirectoryNamesOnly) {
  NEED_TABLE();
  const std::string moskva = "\xd0\x9c\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0";  // Москва
  const Index ix({moskva + ".jpg"}, {"x", moskva});
  EXPECT_EQ(ix.scan("\xd0\x9c\xd0\x9e\xd0\xa1\xd0\x9a\xd0\x92\xd0\x90", srch::Case::unicode, true),
            moskva + "\n");
  EXPECT_EQ(ix.scan("\xd0\x9c\xd0\x9e\xd0\xa1\xd0\x9a\xd0\x92\xd0\x90", srch::Case::unicode),
            moskva + ".jpg\n" + moskva + "\n");
}

// Another writer may put the hex digits of an escape in lower case.
TEST(SearchCase, EscapesWithLowerCaseHexDigits) {
  NEED_TABLE();
  tu::TempDir t;
  tu::write_file(t / "FINDFIL1.DAT", "000000 C:\r\n");
  tu::write_file(t / "FINDFIL2.DAT",
                 "C:           -> 000000\r\n\xd0\xb4/5cx        -> 000000\r\n"
                 "\xd0\xb4/1b/20y     -> 000000\r\n");
  for (const char* text : {"\xd0\x94\\X", "\xd0\x94\x1b Y"}) {  // Д\X, Д ESC Y
    dos::TextReader rd, rn;
    tu::open_reader(rd, t, "FINDFIL1.DAT", tu::read_file(t / "FINDFIL1.DAT"), 1 << 20);
    tu::open_reader(rn, t, "FINDFIL2.DAT", tu::read_file(t / "FINDFIL2.DAT"), 1 << 20);
    int found = 0;
    std::string err;
    EXPECT_EQ(srch::scan(
                  rd, rn, text, srch::Case::unicode, false,
                  [&](const Match&) { return ++found, Next::go_on; }, err),
              ScanEnd::finished)
        << err;
    EXPECT_EQ(found, 1) << text;
  }
}

// Names and texts made of the letters whose forms are hardest on the filter, every scan
// held to the plain rule: each name upper-cased whole and the text looked for in it.
TEST(SearchCase, TheFilterMissesNoName) {
  NEED_TABLE();
  const std::vector<std::string> pieces = {"I",
                                           "i",
                                           "\xc4\xb1",
                                           "S",
                                           "s",
                                           "\xc5\xbf",
                                           "\xd0\x9e",
                                           "\xd0\xbe",
                                           "\xe1\xb2\x82",
                                           "\xce\xa3",
                                           "\xcf\x83",
                                           "\xcf\x82",
                                           "\xc8\xba",
                                           "\xe2\xb1\xa5",
                                           "\xe2\xb1\xaf",
                                           "\xc9\x90",
                                           "\xc3\x89",
                                           "\xc3\xa9",
                                           " ",
                                           "x",
                                           "\xff",
                                           "\xc7\x85",
                                           "\xc7\x86",
                                           "K",
                                           "\xe2\x84\xaa"};
  std::mt19937 rng(7);
  auto pick = [&](size_t lo, size_t hi) {
    std::string s;
    for (size_t k = std::uniform_int_distribution<size_t>(lo, hi)(rng); k > 0; --k)
      s += pieces[std::uniform_int_distribution<size_t>(0, pieces.size() - 1)(rng)];
    return s;
  };
  std::vector<std::string> many;
  for (int i = 0; i < 400; ++i) many.push_back(pick(1, 7));
  const Index ix(many);
  auto holds = [](const std::string& name, const std::string& text) {
    bool utf8 = dos::valid_utf8(name) && dos::valid_utf8(text);
    return (utf8 ? dos::upper_text(name, true).find(dos::upper_text(text, true))
                 : dos::upper(name).find(dos::upper(text))) != std::string::npos;
  };
  for (int t = 0; t < 150; ++t) {
    std::string text = pick(1, 3);
    std::string want;
    for (const std::string& n : many)
      if (holds(n, text)) want += n + "\n";
    for (size_t bufsize : {size_t{1} << 20, size_t{40}})
      ASSERT_EQ(ix.scan(text, srch::Case::unicode, false, bufsize), want)
          << "text " << testing::PrintToString(text) << ", blocks of " << bufsize;
  }
}

}  // namespace
}  // namespace srch
