#include "dos/text.h"

#include <gtest/gtest.h>

namespace dos {
namespace {

// Names are looked at eight bytes at a time: every byte value, at every place in a word and
// in the bytes after the last whole word, is found as the byte loop finds it, and escaped
// the same.
TEST(Text, EveryByteThatNeedsAnEscapeIsFoundWherever) {
  for (size_t len : {1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 19}) {
    for (size_t at = 0; at < len; ++at) {
      for (int b = 1; b < 256; ++b) {
        std::string name(len, 'a');
        name[at] = static_cast<char>(b);
        const bool want = needs_escape(static_cast<unsigned char>(b));
        ASSERT_EQ(any_needs_escape(name), want) << "byte " << b << " at " << at << " of " << len;
        std::string out, slow;
        escape_name(name, out);
        for (char c : name)
          if (needs_escape(static_cast<unsigned char>(c)))
            append_escape(slow, static_cast<unsigned char>(c));
          else
            slow += c;
        ASSERT_EQ(out, slow) << "byte " << b << " at " << at << " of " << len;
      }
    }
  }
  EXPECT_FALSE(any_needs_escape(""));
}

TEST(Text, ScreenFormShowsControlsAsEscapes) {
  struct Case {
    std::string raw, shown;
  };
  const Case cases[] = {
      {"plain name.txt", "plain name.txt"},
      {"a\x1b[2J\n\x7f", "a/1B[2J/0A/7F"},                 // C0 and DEL
      {"Mosk\xc3\xa9 \xd0\x9c", "Mosk\xc3\xa9 \xd0\x9c"},  // letters stay
      {"x\xc2\x9b"
       "31m\xc2\x9d"
       "0;t",
       "x/C2/9B31m/C2/9D0;t"},                               // C1 as UTF-8
      {"\xc2\x80\xc2\x9f\xc2\xa0", "/C2/80/C2/9F\xc2\xa0"},  // U+0080, U+009F; U+00A0 stays
      {"raw\x9b\x80\x9f\xa0\xff", "raw/9B/80/9F\xa0\xff"},   // stray bytes 0x80 to 0x9F only
      {"\xe2\x80\xae"
       "evil",
       "/E2/80/AEevil"},  // right-to-left override
      {"\xd8\x9c\xe2\x80\x8e\xe2\x80\x8f\xe2\x81\xa6\xe2\x81\xa9",
       "/D8/9C/E2/80/8E/E2/80/8F/E2/81/A6/E2/81/A9"},
      {"\xe2\x80\xa9\xe2\x81\xaa", "\xe2\x80\xa9\xe2\x81\xaa"},  // their neighbours stay
      {"\xc0\x9b", "\xc0/9B"},  // an overlong form is no character: its bytes stand alone
  };
  for (const Case& c : cases) EXPECT_EQ(screen_text(c.raw), c.shown) << c.raw;
}

TEST(Text, DisplayFormDecodesThenEscapesControls) {
  std::string shown;
  ASSERT_TRUE(display_form("My/20Docs/5Cx/1B[2J/0A/7F/C2/9B", shown));
  EXPECT_EQ(shown, "My Docs\\x/1B[2J/0A/7F/C2/9B");
  shown.clear();
  EXPECT_FALSE(display_form("bad/G0", shown));
}

TEST(Text, ALongRunWithoutASpaceIsShortenedInTheMiddle) {
  struct Case {
    std::string line, shown;
  };
  const std::string deep = "/h" + std::string(20, 'a') + "/END";               // 26 bytes
  const std::string cyr = "\xd0\x9c\xd0\x9c\xd0\x9c\xd0\x9c\xd0\x9c\xd0\x9c";  // 12 bytes
  const Case cases[] = {
      {"* short words stay", "* short words stay"},
      {"* " + deep + " cannot be read.", "* /ha...END cannot be read."},
      {"* " + std::string(12, 'x') + " " + deep, "* " + std::string(12, 'x') + " /ha...END"},
      {"  " + deep + " ", "  /ha...END "},
      // Cut between characters: the head takes fewer bytes, the tail more.
      {cyr + "zz", "\xd0\x9c...zz"},
  };
  for (const Case& c : cases) EXPECT_EQ(shortened(c.line, 12, 3), c.shown) << c.line;
}

TEST(Text, Utf8Characters) {
  char32_t cp = 0;
  EXPECT_EQ(utf8_char("\xd0\x9c", cp), 2u);
  EXPECT_EQ(cp, U'\u041c');
  EXPECT_EQ(utf8_char("\xf0\x9f\x98\x80", cp), 4u);
  EXPECT_EQ(cp, U'\U0001F600');
  for (std::string_view bad : {"\xed\xa0\x80", "\xe0\x80\x80", "\xf4\x90\x80\x80", "\xc3", "\x80"})
    EXPECT_EQ(utf8_char(bad, cp), 0u) << bad;
}

}  // namespace
}  // namespace dos
