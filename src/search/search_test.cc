#include "search/search.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "dos/console.h"

namespace srch {
namespace {

int file_with(const std::string& data) {
  char path[] = "/tmp/vosket-search-XXXXXX";
  int fd = mkstemp(path);
  unlink(path);
  EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  lseek(fd, 0, SEEK_SET);
  return fd;
}

struct Outcome {
  int status;
  std::string out, err;
};

// Runs a list-mode search over the given file contents, standard output captured and
// standard input at its end, so that pauses go on at once.
Outcome list(const std::string& dirs, const std::string& names, const std::string& text,
             int dironly, size_t bufsize = 1 << 20) {
  dos::TextReader rd, rn;
  dos::text_open_reader(rd, file_with(dirs), "FINDFIL1.DAT", bufsize);
  dos::text_open_reader(rn, file_with(names), "FINDFIL2.DAT", bufsize);
  std::fflush(stdout);
  int saved_out = dup(1), saved_in = dup(0);
  int cap = file_with("");
  dup2(cap, 1);
  int null = open("/dev/null", O_RDONLY);
  dup2(null, 0);
  close(null);
  SearchInput in{text, 1, dironly, 24};
  Outcome o;
  o.status = search(rd, rn, in, o.err);
  dos::flush_out();
  dup2(saved_out, 1);
  dup2(saved_in, 0);
  close(saved_out);
  close(saved_in);
  o.out.resize(static_cast<size_t>(lseek(cap, 0, SEEK_END)));
  pread(cap, o.out.data(), o.out.size(), 0);
  close(cap);
  close(rd.fd);
  close(rn.fd);
  return o;
}

const std::string dirs =
    "000000 C:\r\n000001 C:\\DOS\r\n000002 C:\\DOS\\OLD.BAK\r\n000003 C:\\UTIL\r\n";
const std::string names =
    "C:           -> 000000\r\nCOMMAND.COM  -> 000000\r\nDOS          -> 000001\r\n"
    "FORMAT.COM   -> 000001\r\nOLD.BAK      -> 000002\r\nUTIL         -> 000003\r\n"
    "X.COM        -> 000003\r\n";

TEST(Search, EmptyTextListsEveryRecordOrEveryDirectoryButTheRoot) {
  Outcome all = list(dirs, names, "", 0);
  EXPECT_EQ(all.status, st_found);
  EXPECT_EQ(all.out,
            "* Scanning for ...\n   C:\\C:\n   C:\\COMMAND.COM\n   C:\\DOS\\DOS\n"
            "   C:\\DOS\\FORMAT.COM\n   C:\\DOS\\OLD.BAK\\OLD.BAK\n   C:\\UTIL\\UTIL\n"
            "   C:\\UTIL\\X.COM\n");
  Outcome dirsonly = list(dirs, names, "", 1);
  EXPECT_EQ(dirsonly.out,
            "* Scanning for ...\n   C:\\DOS\\DOS\n   C:\\DOS\\OLD.BAK\\OLD.BAK\n"
            "   C:\\UTIL\\UTIL\n");
}

TEST(Search, SmallBlocksGiveTheSameAnswers) {
  // Blocks of a few lines: records at block edges, and the previous record of a block's
  // first line, must be read the same.
  for (size_t bufsize : {24, 30, 48, 64, 100}) {
    EXPECT_EQ(list(dirs, names, "", 1, bufsize).out, list(dirs, names, "", 1).out) << bufsize;
    EXPECT_EQ(list(dirs, names, ".COM", 0, bufsize).out, list(dirs, names, ".COM", 0).out);
  }
}

TEST(Search, AnIndexWrittenByDos) {
  Outcome o = list("000000 C:\r\n000001 C:\\DOS\r\n\x1a",
                   "C:           -> 000000\r\nDOS          -> 000001\r\n"
                   "FORMAT.COM   -> 000001\r\n\x1a\x1a garbage after the end",
                   "FORMAT", 0);
  EXPECT_EQ(o.status, st_found);
  EXPECT_EQ(o.out, "* Scanning for FORMAT...\n   C:\\DOS\\FORMAT.COM\n");
}

TEST(Search, HitsInsideEscapesOrNumbersAreNoMatches) {
  // "20" stands in the escape of the space and in the numbers, but in no name.
  Outcome o = list("000000 C:\r\n000020 C:\\A/20B\r\n",
                   "C:           -> 000000\r\nA/20B        -> 000020\r\n", "20", 0);
  EXPECT_EQ(o.status, st_not_found);
  EXPECT_EQ(o.out, "* Scanning for 20...\n* Path/File Not Found.\n");
  Outcome space = list("000000 C:\r\n000020 C:\\A/20B\r\n",
                       "C:           -> 000000\r\nA/20B        -> 000020\r\n", "A B", 0);
  EXPECT_EQ(space.out, "* Scanning for A B...\n   C:\\A B\\A B\n");
}

}  // namespace
}  // namespace srch
