#include "dos/textfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace dos {
namespace {

int file_with(const std::string& data) {
  char path[] = "/tmp/vosket-text-XXXXXX";
  int fd = mkstemp(path);
  unlink(path);
  EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  lseek(fd, 0, SEEK_SET);
  return fd;
}

std::vector<std::string> lines_of(const std::string& data, size_t bufsize) {
  TextReader r;
  text_open_reader(r, file_with(data), "t", bufsize);
  std::vector<std::string> out;
  std::string_view line;
  while (text_line(r, line)) out.emplace_back(line);
  close(r.fd);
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

TEST(TextFile, BlocksHoldWholeLines) {
  std::string data;
  for (int i = 0; i < 200; ++i) data += "LINE" + std::to_string(i) + "\r\n";
  data += "TAIL";
  TextReader r;
  text_open_reader(r, file_with(data), "t", 64);
  std::string joined;
  std::string_view block;
  while (text_block(r, block)) {
    ASSERT_FALSE(block.empty());
    if (joined.size() + block.size() < data.size()) {
      EXPECT_EQ(block.back(), '\n');
    }
    joined += block;
  }
  close(r.fd);
  EXPECT_EQ(joined, data);
}

TEST(TextFile, WriterReportsTheFirstError) {
  TextWriter w;
  int fd = open("/dev/full", O_WRONLY);
  ASSERT_GE(fd, 0);
  text_open_writer(w, fd, "/dev/full", 16);
  for (int i = 0; i < 10; ++i) text_put(w, "0123456789");
  EXPECT_FALSE(text_flush(w));
  EXPECT_EQ(w.error, ENOSPC);
  close(fd);
}

}  // namespace
}  // namespace dos
