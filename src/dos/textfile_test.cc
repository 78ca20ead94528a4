#include "dos/textfile.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "testutil.h"

namespace dos {
namespace {

std::vector<std::string> lines_of(const std::string& data, size_t bufsize,
                                  size_t max_line = 1 << 20, bool* too_long = nullptr) {
  tu::TempDir t;
  TextReader r;
  tu::open_reader(r, t, "t", data, bufsize);
  r.max_line = max_line;
  std::vector<std::string> out;
  std::string_view line;
  while (text_line(r, line)) out.emplace_back(line);
  if (too_long) *too_long = r.too_long;
  return out;
}

TEST(TextFile, LinesAcrossSmallBuffersAndLongLines) {
  std::string longline(100, 'x');
  std::vector<std::string> want = {"one\r", "", longline + "\r", "last"};
  EXPECT_EQ(lines_of("one\r\n\n" + longline + "\r\nlast", 8), want);
}

TEST(TextFile, EndsAtCtrlZ) {
  std::vector<std::string> want = {"A\r", "B"};
  EXPECT_EQ(lines_of("A\r\nB\x1a\r\nnever read\r\n", 4), want);
  EXPECT_EQ(lines_of("A\r\nB\x1a", 1 << 16), want);
}

TEST(TextFile, ALineLongerThanTheBoundEndsTheReading) {
  bool too_long = false;
  std::string fits(1000, 'a'), over(1003, 'b');
  std::vector<std::string> want = {"x\r", fits + "\r"};
  EXPECT_EQ(lines_of("x\r\n" + fits + "\r\n" + over + "\r\nnever\r\n", 16, 1000, &too_long), want);
  EXPECT_TRUE(too_long);
  EXPECT_EQ(lines_of("x\r\n" + fits, 16, 1000, &too_long).size(), 2u);
  EXPECT_FALSE(too_long);
}

TEST(TextFile, BlocksHoldWholeLines) {
  std::string data;
  for (int i = 0; i < 200; ++i) data += "LINE" + std::to_string(i) + "\r\n";
  data += "TAIL";
  tu::TempDir t;
  TextReader r;
  tu::open_reader(r, t, "t", data, 64);
  std::string joined;
  std::string_view block;
  while (text_block(r, block)) {
    ASSERT_FALSE(block.empty());
    if (joined.size() + block.size() < data.size()) {
      EXPECT_EQ(block.back(), '\n');
    }
    joined += block;
  }
  EXPECT_EQ(joined, data);
}

TEST(TextFile, WriterReportsTheFirstError) {
  File f;
  std::string err;
  // /dev/full, where there is one, is no regular file, which open_write refuses.
  if (tu::exists("/dev/full")) {
    ASSERT_EQ(f.open_write("/dev/full", true, err), Fault::not_regular);
  }
  tu::TempDir t;
  ASSERT_EQ(f.open_write(t / "f", true, err), Fault::none) << err;
  TextWriter w;
  text_open_writer(w, f, t / "f", 16);
  f.close();  // every write now fails
  for (int i = 0; i < 10; ++i) text_put(w, "0123456789");
  EXPECT_FALSE(text_flush(w));
  EXPECT_FALSE(w.error.empty());
}

TEST(TextFile, DigestDependsOnTheBytesAloneNotOnHowTheyCame) {
  std::string data;
  for (int i = 0; i < 300; ++i) data += static_cast<char>(i * 7 + 3);
  auto whole = [](const std::string& d) {
    ContentHash h;
    h.add(d.data(), d.size());
    return h.digest();
  };
  const uint64_t want = whole(data);
  for (size_t piece : {1, 3, 7, 8, 31, 33, 64, 299}) {
    ContentHash h;
    for (size_t at = 0; at < data.size(); at += piece)
      h.add(data.data() + at, std::min(piece, data.size() - at));
    EXPECT_EQ(h.digest(), want) << "pieces of " << piece;
    EXPECT_EQ(h.size, data.size());
  }
  std::string flipped = data, longer = data + '\0', shorter = data.substr(0, 299);
  flipped[150] ^= 1;
  for (const std::string* other : {&flipped, &longer, &shorter}) EXPECT_NE(whole(*other), want);
}

}  // namespace
}  // namespace dos
