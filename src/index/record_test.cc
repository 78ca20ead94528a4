#include "index/record.h"

#include <gtest/gtest.h>

#include "dos/text.h"
#include "testutil.h"

namespace idx {
namespace {

// Writes through a TextWriter into a temporary file and returns the bytes.
std::string written(void (*fill)(dos::TextWriter&)) {
  tu::TempDir t;
  dos::File f;
  std::string err;
  EXPECT_EQ(f.open_write(t / "f", true, err), dos::Fault::none) << err;
  dos::TextWriter w;
  dos::text_open_writer(w, f, "f", 64);  // a small buffer, so records straddle flushes
  fill(w);
  EXPECT_TRUE(dos::text_flush(w));
  f.close();
  return tu::read_file(t / "f");
}

TEST(Record, NumbersKeepSixDigitsAndGrowPastThem) {
  const std::pair<int32_t, const char*> cases[] = {{0, "000000"},        {10, "000010"},
                                                   {999999, "999999"},   {1000000, "1000000"},
                                                   {1234567, "1234567"}, {INT32_MAX, "2147483647"}};
  for (auto [n, text] : cases) {
    char buf[16];
    EXPECT_EQ(std::string(buf, format_number(buf, n)), text);
    int32_t back = -1;
    EXPECT_TRUE(parse_number(text, back));
    EXPECT_EQ(back, n) << text;  // leading zeros are decimal digits, never octal
  }
  for (auto [n, text] : {std::pair<int32_t, const char*>{-1, "-000001"},
                         {-1234567, "-1234567"},
                         {INT32_MIN, "-2147483648"}}) {
    char buf[16];
    EXPECT_EQ(std::string(buf, format_number(buf, n)), text);
  }
}

TEST(Record, BadNumbersAreRefused) {
  for (const char* t : {"", "00x001", "-1", "+5", "2147483648", "99999999999999999999", "1.5"}) {
    int32_t n;
    EXPECT_FALSE(parse_number(t, n)) << t;
  }
}

TEST(Record, WritesTheExactFormats) {
  std::string got = written([](dos::TextWriter& w) {
    write_dir_record(w, 0, "C:");
    write_dir_record(w, 1000000, "C:\\DOS");
    write_name_record(w, "C:", 0);
    write_name_record(w, "COMMAND.COM", 0);
    write_name_record(w, "ABCDEFGHIJKLMN.TXT", 12);  // longer than 12: written whole
    write_name_record(w, "My Docs", 1000001);        // padding counts the escaped form
    write_name_record(w, "a\\b\tc\nd\x7f", 3);
  });
  EXPECT_EQ(got,
            "000000 C:\r\n"
            "1000000 C:\\DOS\r\n"
            "C:           -> 000000\r\n"
            "COMMAND.COM  -> 000000\r\n"
            "ABCDEFGHIJKLMN.TXT -> 000012\r\n"
            "My/20Docs    -> 1000001\r\n"
            "a/5Cb/09c/0Ad/7F -> 000003\r\n");
}

TEST(Record, ReadsTokensWhateverThePadding) {
  NameRecord n;
  ASSERT_TRUE(parse_name_record("My/20Docs    -> 1000001\r", n));
  EXPECT_EQ(n.name, "My/20Docs");
  EXPECT_EQ(n.number, 1000001);
  ASSERT_TRUE(parse_name_record("  X\t=>\t7 ", n));  // the arrow is read, never looked at
  EXPECT_EQ(n.number, 7);
  std::string decoded;
  ASSERT_TRUE(dos::unescape("a/5Cb/09c/0Ad/7F", decoded));
  EXPECT_EQ(decoded, "a\\b\tc\nd\x7f");

  DirRecord d;
  ASSERT_TRUE(parse_dir_record("000010 C:\\A\\B\r", d));
  EXPECT_EQ(d.number, 10);
  EXPECT_EQ(d.path, "C:\\A\\B");
}

TEST(Record, MalformedLinesAreRefused) {
  const char* names[] = {"",          "FOO",      "FOO ->",  "FOO -> 1 2", "FOO -> x1",
                         "A/ZZ -> 1", "A/2 -> 1", "A/ -> 1", "-> 000001"};
  for (const char* line : names) {
    NameRecord n;
    EXPECT_FALSE(parse_name_record(line, n)) << line;
  }
  const char* dirs[] = {"", "000001", "x C:", "1 C:\\A B", "1 C:\\/G0"};
  for (const char* line : dirs) {
    DirRecord d;
    EXPECT_FALSE(parse_dir_record(line, d)) << line;
  }
}

}  // namespace
}  // namespace idx
