#include "dos/utf16.h"

#include <gtest/gtest.h>

namespace dos {
namespace {

TEST(Utf16, NamesComeBackUnchanged) {
  struct Case {
    std::u16string wide;
    std::string utf8;
  };
  const Case cases[] = {
      {u"FORMAT.COM", "FORMAT.COM"},
      {u"\u00fc\u044f-\u03bb", "\xc3\xbc\xd1\x8f-\xce\xbb"},
      {u"\U0001F600", "\xf0\x9f\x98\x80"},            // a surrogate pair is one character
      {u"a\xD800z", "a\xed\xa0\x80z"},                // a lone high surrogate keeps its code point
      {u"\xDC00", "\xed\xb0\x80"},                    // and so does a lone low one
      {u"\xDC00\xD800", "\xed\xb0\x80\xed\xa0\x80"},  // in the wrong order: no pair
      {u"\uFFFD\u0800\u07FF", "\xef\xbf\xbd\xe0\xa0\x80\xdf\xbf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_of(c.wide), c.utf8) << c.utf8;
    EXPECT_EQ(utf16_of(c.utf8), c.wide) << c.utf8;
  }
}

TEST(Utf16, BytesThatStartNoCharacterBecomeReplacements) {
  const std::pair<std::string, std::u16string> cases[] = {
      {"a\xff", u"a\uFFFD"},
      {"\xc3", u"\uFFFD"},                                // cut short at the end
      {"\xe2\x82z", u"\uFFFD\uFFFDz"},                    // cut short before another character
      {"\xc0\xaf", u"\uFFFD\uFFFD"},                      // overlong '/'
      {"\xf4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
  };
  for (const auto& [bytes, wide] : cases) EXPECT_EQ(utf16_of(bytes), wide) << bytes;
}

}  // namespace
}  // namespace dos
