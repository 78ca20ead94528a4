// End-to-end runs of case beyond a to z: the built binary on a tree of names in several
// scripts, in a UTF-8 locale and in the C locale, its screen compared byte for byte.
#include <gtest/gtest.h>

#include "testutil.h"

namespace tu {
namespace {

const std::string kTitle =
    "\n"
    "Vosket v1.00 - The Shareware File/Directory Finder/Changer\n"
    "Free software under the MIT License; see VOSKET.DOC.\n"
    "\n";
const std::string kNotFound = "* Path/File Not Found.\n";

const std::vector<std::string> kUtf8 = {"LC_ALL=C.UTF-8"};
const std::vector<std::string> kC = {"LC_ALL=C"};
// A UTF-8 locale that is not installed: its name is enough, C.UTF-8 has the tables.
const std::vector<std::string> kMissing = {"LC_ALL=", "LC_CTYPE=", "LANG=xx_YY.UTF-8"};

const std::string kMoskva = "\xd0\x9c\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0";  // Москва
const std::string kDocs =
    "\xd0\x94\xd0\xbe\xd0\xba\xd1\x83\xd0\xbc\xd0\xb5\xd0\xbd\xd1\x82\xd1\x8b";  // Документы
const std::string kMusic = "\xd0\x9c\xd1\x83\xd0\xb7\xd1\x8b\xd0\xba\xd0\xb0";  // Музыка
const std::string kPhotos =
    "\xce\xa6\xcf\x89\xcf\x84\xce\xbf\xce\xb3\xcf\x81\xce\xb1\xcf\x86\xce\xaf\xce\xb5\xcf\x82";
const std::string kUber =
    "\xc3\x9c"
    "BERSICHT.txt";
const std::string kBeyonce = "Beyonc\xc3\xa9";
const std::string kOdos = "\xce\x9f\xce\x94\xce\x9f\xce\xa3.txt";  // ΟΔΟΣ.txt
const std::string kRaw = "raw\xff\xfeNAME.txt";                    // not UTF-8

struct Tree {
  TempDir tmp;
  std::string root, cd_file;

  Tree() {
    fs::create_directory(tmp / "c");
    root = fs::canonical(tmp / "c").string();
    make_tree(root, {kMoskva + "/" + kMoskva + ".jpg", kDocs + "/" + kUber,
                     kMusic + "/" + kBeyonce + "/Halo.mp3", kPhotos + "/" + kOdos, "Bin/" + kRaw,
                     "DOS/"});
    cd_file = tmp / "cd";
  }

  Result vosket(const std::vector<std::string>& args,
                const std::vector<std::string>& locale) const {
    RunOptions o = on_c(root);
    o.env.push_back("VOSKET_CD_FILE=" + cd_file);
    o.env.insert(o.env.end(), locale.begin(), locale.end());
    return run(args, o);
  }
};

std::string scanning(const std::string& shown) {
  return "* Scanning for " + shown + "...\n";
}

std::string change(const std::string& found, const std::string& to) {
  return "* Found: " + found + "\n* Changed to " + to + "\n";
}

struct Case {
  const char* label;
  std::vector<std::string> locale, args;
  std::string screen;  // after the title
  int status;
  std::string cd;  // the cd file's directory, relative to the root; "-" for none
};

TEST(SearchLocale, EveryLetterInAUtf8LocaleAToZInTheC) {
  Tree t;
  ASSERT_EQ(t.vosket({"m", "zzqqxj"}, kC).status, 2);
  // clang-format off
  const Case cases[] = {
      {"Cyrillic", kUtf8, {"\xd0\xbc\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0"},  // москва
       scanning("\xd0\x9c\xd0\x9e\xd0\xa1\xd0\x9a\xd0\x92\xd0\x90") +
           change("C:\\" + kMoskva + "\\" + kMoskva, "C:\\" + kMoskva), 0, kMoskva},
      {"Latin", kUtf8, {"\xc3\xbc" "bersicht"},
       scanning("\xc3\x9c" "BERSICHT") + change("C:\\" + kDocs + "\\" + kUber, "C:\\" + kDocs),
       0, kDocs},
      {"an upper-case text, a lower-case letter in the name", kUtf8, {"BEYONC\xc3\x89"},
       scanning("BEYONC\xc3\x89") +
           change("C:\\" + kMusic + "\\" + kBeyonce + "\\" + kBeyonce,
                  "C:\\" + kMusic + "\\" + kBeyonce),
       0, kMusic + "/" + kBeyonce},
      {"Greek", kUtf8, {"\xce\xbf\xce\xb4\xce\xbf\xcf\x82"},  // οδος
       scanning("\xce\x9f\xce\x94\xce\x9f\xce\xa3") +
           change("C:\\" + kPhotos + "\\" + kOdos, "C:\\" + kPhotos),
       0, kPhotos},
      {"a UTF-8 locale that is not installed", kMissing, {"\xc3\xbc" "bersicht"},
       scanning("\xc3\x9c" "BERSICHT") + change("C:\\" + kDocs + "\\" + kUber, "C:\\" + kDocs),
       0, kDocs},
      {"simple case mapping: sharp s has no upper case of its own", kUtf8, {"l", "stra\xc3\x9f" "e"},
       scanning("STRA\xc3\x9f" "E") + kNotFound, 2, "-"},
      {"list mode", kUtf8, {"l", "\xd0\xbc\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0"},
       scanning("\xd0\x9c\xd0\x9e\xd0\xa1\xd0\x9a\xd0\x92\xd0\x90") + "   C:\\" + kMoskva + "\\" +
           kMoskva + "\n   C:\\" + kMoskva + "\\" + kMoskva + ".jpg\n",
       0, "-"},
      {"option d in list mode", kUtf8, {"dl", "\xd1\x8b"},  // ы
       scanning("\xd0\xab") + "   C:\\" + kDocs + "\\" + kDocs + "\n   C:\\" + kMusic + "\\" +
           kMusic + "\n",
       0, "-"},
      {"option d skips file names", kUtf8, {"d", "\xd0\xbc\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0.JPG"},
       scanning("\xd0\x9c\xd0\x9e\xd0\xa1\xd0\x9a\xd0\x92\xd0\x90.JPG") + kNotFound, 2, "-"},
      {"a name not UTF-8, by its ASCII part", kUtf8, {"name"},
       scanning("NAME") + change("C:\\Bin\\" + kRaw, "C:\\Bin"), 0, "Bin"},
      {"C locale: only a to z", kC, {"\xc3\xbc" "bersicht"},
       scanning("\xc3\xbc" "BERSICHT") + kNotFound, 2, "-"},
      {"C locale: letters beyond a to z as typed", kC, {"l", kMoskva},
       scanning(kMoskva) + "   C:\\" + kMoskva + "\\" + kMoskva + "\n   C:\\" + kMoskva + "\\" +
           kMoskva + ".jpg\n",
       0, "-"},
      {"C locale: not in the other case", kC, {"BEYONC\xc3\x89"},
       scanning("BEYONC\xc3\x89") + kNotFound, 2, "-"},
      {"C locale: a name not UTF-8, by its ASCII part", kC, {"name"},
       scanning("NAME") + change("C:\\Bin\\" + kRaw, "C:\\Bin"), 0, "Bin"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(t.cd_file);
    Result r = t.vosket(c.args, c.locale);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, kTitle + c.screen);
    if (c.cd == "-") {
      EXPECT_FALSE(exists(t.cd_file));
    } else {
      EXPECT_EQ(read_file(t.cd_file), t.root + "/" + c.cd);
    }
  }
}

TEST(SearchLocale, CompletionMatchesTheSameWay) {
  Tree t;
  ASSERT_EQ(t.vosket({"m", "zzqqxj"}, kC).status, 2);
  Result r = t.vosket({"--complete", "\xd0\xbc\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0"}, kUtf8);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kMoskva + "\n" + kMoskva + ".jpg\n");
  r = t.vosket({"--complete", "\xd0\xbc\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0"}, kC);
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.out, "");
}

// An index written on DOS: upper-case names in the DOS code page, which is no UTF-8. It is
// read as it is, never recorded again, and its names match a to z in every locale.
TEST(SearchLocale, AnIndexWrittenOnDosMatchesAsBefore) {
  Tree t;
  const std::string dirs = "000000 C:\r\n000001 C:\\DOS\r\n\x1a";
  const std::string names =
      "C:           -> 000000\r\nDOS          -> 000001\r\nFORMAT.COM   -> 000001\r\n"
      "CAF\x82.TXT     -> 000001\r\n\x1a";
  write_file(t.root + "/FINDFIL1.DAT", dirs);
  write_file(t.root + "/FINDFIL2.DAT", names);
  for (const auto& locale : {kUtf8, kC}) {
    SCOPED_TRACE(locale.front());
    Result r = t.vosket({"l", "caf"}, locale);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kTitle + scanning("CAF") + "   C:\\DOS\\CAF/82.TXT\n");
    r = t.vosket({"format"}, locale);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kTitle + scanning("FORMAT") + change("C:\\DOS\\FORMAT.COM", "C:\\DOS"));
    r = t.vosket({"l", "\xc3\xa9"}, locale);  // é in UTF-8 is not the DOS é
    EXPECT_EQ(r.status, 2) << r.err;
  }
  EXPECT_EQ(read_file(t.root + "/FINDFIL1.DAT"), dirs);
  EXPECT_EQ(read_file(t.root + "/FINDFIL2.DAT"), names);
}

}  // namespace
}  // namespace tu
