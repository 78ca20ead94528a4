#include "search/search.h"

#include <gtest/gtest.h>

#include "index/record.h"
#include "testutil.h"

namespace srch {
namespace {

struct Outcome {
  ScanEnd end;
  std::string matches;  // "dir\name" a line, index form
  std::string err;
};

// Scans the given file contents, the receiver taking every match until stop_after.
Outcome scan_of(const std::string& dirs, const std::string& names, const std::string& text,
                bool dironly, size_t bufsize = 1 << 20, int stop_after = -1) {
  tu::TempDir t;
  dos::TextReader rd, rn;
  tu::open_reader(rd, t, "FINDFIL1.DAT", dirs, bufsize);
  tu::open_reader(rn, t, "FINDFIL2.DAT", names, bufsize);
  Outcome o;
  int taken = 0;
  o.end = scan(
      rd, rn, text, Case::az, dironly,
      [&](const Match& m) {
        o.matches += std::string(m.dir) + "\\" + std::string(m.name) + "\n";
        return ++taken == stop_after ? Next::stop : Next::go_on;
      },
      o.err);
  return o;
}

const std::string dirs =
    "000000 C:\r\n000001 C:\\DOS\r\n000002 C:\\DOS\\OLD.BAK\r\n000003 C:\\UTIL\r\n";
const std::string names =
    "C:           -> 000000\r\nCOMMAND.COM  -> 000000\r\nDOS          -> 000001\r\n"
    "FORMAT.COM   -> 000001\r\nOLD.BAK      -> 000002\r\nUTIL         -> 000003\r\n"
    "X.COM        -> 000003\r\n";

TEST(Search, EmptyTextFindsEveryRecordOrEveryDirectoryButTheRoot) {
  Outcome all = scan_of(dirs, names, "", false);
  EXPECT_EQ(all.end, ScanEnd::finished);
  EXPECT_EQ(all.matches,
            "C:\\C:\nC:\\COMMAND.COM\nC:\\DOS\\DOS\nC:\\DOS\\FORMAT.COM\n"
            "C:\\DOS\\OLD.BAK\\OLD.BAK\nC:\\UTIL\\UTIL\nC:\\UTIL\\X.COM\n");
  Outcome dirsonly = scan_of(dirs, names, "", true);
  EXPECT_EQ(dirsonly.matches, "C:\\DOS\\DOS\nC:\\DOS\\OLD.BAK\\OLD.BAK\nC:\\UTIL\\UTIL\n");
}

TEST(Search, TheReceiverStopsTheScan) {
  Outcome o = scan_of(dirs, names, ".COM", false, 1 << 20, 2);
  EXPECT_EQ(o.end, ScanEnd::stopped);
  EXPECT_EQ(o.matches, "C:\\COMMAND.COM\nC:\\DOS\\FORMAT.COM\n");
}

TEST(Search, SmallBlocksGiveTheSameAnswers) {
  // Blocks of a few lines: records at block edges, and the previous record of a block's
  // first line, must be read the same.
  for (size_t bufsize : {24, 30, 48, 64, 100}) {
    EXPECT_EQ(scan_of(dirs, names, "", true, bufsize).matches,
              scan_of(dirs, names, "", true).matches)
        << bufsize;
    EXPECT_EQ(scan_of(dirs, names, ".COM", false, bufsize).matches,
              scan_of(dirs, names, ".COM", false).matches);
  }
}

TEST(Search, AnIndexWrittenByDos) {
  Outcome o = scan_of("000000 C:\r\n000001 C:\\DOS\r\n\x1a",
                      "C:           -> 000000\r\nDOS          -> 000001\r\n"
                      "FORMAT.COM   -> 000001\r\n\x1a\x1a garbage after the end",
                      "FORMAT", false);
  EXPECT_EQ(o.end, ScanEnd::finished);
  EXPECT_EQ(o.matches, "C:\\DOS\\FORMAT.COM\n");
}

TEST(Search, HitsInsideEscapesOrNumbersAreNoMatches) {
  // "20" stands in the escape of the space and in the numbers, but in no name.
  const std::string d = "000000 C:\r\n000020 C:\\A/20B\r\n";
  const std::string n = "C:           -> 000000\r\nA/20B        -> 000020\r\n";
  EXPECT_EQ(scan_of(d, n, "20", false).matches, "");
  EXPECT_EQ(scan_of(d, n, "A B", false).matches, "C:\\A/20B\\A/20B\n");
}

TEST(Search, ARecordLongerThanTheBoundIsDamage) {
  std::string huge(idx::max_record + 10, 'X');
  Outcome o = scan_of(dirs, "C:           -> 000000\r\n" + huge + " -> 000000\r\n", "ZZ", false);
  EXPECT_EQ(o.end, ScanEnd::damaged);
  EXPECT_NE(o.err.find("longer than"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("FINDFIL2.DAT"), std::string::npos) << o.err;
}

}  // namespace
}  // namespace srch

namespace srch {
namespace {

// The matches of scan_words, a line each: own or file, then dir\name.
std::string words_of_scan(dos::TextReader& d, dos::TextReader& n,
                          const std::vector<std::string>& words, bool dironly, const Stretch* start,
                          ScanEnd& end, std::string& err) {
  std::string out;
  end = scan_words(
      d, n, words, Case::az, dironly, nullptr,
      [&](const PathMatch& m) {
        out += m.own ? "D " : "F ";
        out.append(m.dir).append("\\").append(m.name).append("\n");
        return Next::go_on;
      },
      nullptr, err, start);
  return out;
}

TEST(ScanWords, EveryWordSomewhereInThePathAFileOnlyWhenItsNameHoldsOne) {
  tu::TempDir t;
  dos::TextReader rd, rn;
  const std::string d = "0 C:\n1 C:\\SRC\n2 C:\\SRC\\WEB\n3 C:\\WEB\n4 C:\\SRC\\INC\n";
  const std::string n =
      "C: -> 0\nSRC -> 1\nWEB -> 2\nINDEX.HTM -> 2\nWEB.CSS -> 2\nWEB -> 3\nREADME -> 3\n"
      "INC -> 4\nWEBKIT.H -> 4\nMAIN.C -> 4\n";
  tu::open_reader(rd, t, "FINDFIL1.DAT", d, 1 << 16);
  tu::open_reader(rn, t, "FINDFIL2.DAT", n, 1 << 16);
  ScanEnd end;
  std::string err;
  EXPECT_EQ(words_of_scan(rd, rn, {"web", "src"}, false, nullptr, end, err),
            "D C:\\SRC\\WEB\\WEB\nF C:\\SRC\\WEB\\WEB.CSS\nF C:\\SRC\\INC\\WEBKIT.H\n")
      << "INDEX.HTM matches by its directory alone, which stands for it";
  EXPECT_EQ(end, ScanEnd::finished) << err;
  for (dos::TextReader* r : {&rd, &rn}) ASSERT_TRUE(dos::text_rewind(*r));
  EXPECT_EQ(words_of_scan(rd, rn, {"web"}, true, nullptr, end, err),
            "D C:\\SRC\\WEB\\WEB\nD C:\\WEB\\WEB\n");
  for (dos::TextReader* r : {&rd, &rn}) ASSERT_TRUE(dos::text_rewind(*r));
  EXPECT_EQ(words_of_scan(rd, rn, {}, true, nullptr, end, err),
            "D C:\\SRC\\SRC\nD C:\\SRC\\WEB\\WEB\nD C:\\WEB\\WEB\nD C:\\SRC\\INC\\INC\n");
}

// An index large enough to be cut: the stretches, scanned one after the other, hand on
// what the whole does, in the same order.
TEST(ScanWords, StretchesTogetherAreTheWhole) {
  tu::TempDir t;
  std::string d = "0 C:\n", n = "C: -> 0\n";
  for (int i = 1; i < 40000; ++i) {
    const std::string num = std::to_string(i);
    d.append(num).append(" C:\\D").append(std::to_string(i % 97)).append("\\E").append(num);
    d.append("\n");
    n.append("E").append(num).append(" -> ").append(num).append("\n");
    for (int f = 0; f < 6; ++f)
      n.append("FILE")
          .append(std::to_string(f))
          .append("_")
          .append(std::to_string(i % 13))
          .append(".TXT -> ")
          .append(num)
          .append("\n");
  }
  dos::TextReader rd, rn;
  tu::open_reader(rd, t, "FINDFIL1.DAT", d, 1 << 16);
  tu::open_reader(rn, t, "FINDFIL2.DAT", n, 1 << 16);
  const std::vector<Stretch> parts = plan_stretches(rd, rn, 5);
  ASSERT_EQ(parts.size(), 5u) << "the names file is " << n.size() << " bytes";
  for (const std::vector<std::string>& words :
       std::vector<std::vector<std::string>>{{"e12"}, {"d9", "_1"}, {"d9", "e1"}, {}, {"file3"}}) {
    for (bool dironly : {false, true}) {
      for (dos::TextReader* r : {&rd, &rn}) ASSERT_TRUE(dos::text_rewind(*r));
      ScanEnd end;
      std::string err;
      const std::string whole = words_of_scan(rd, rn, words, dironly, nullptr, end, err);
      ASSERT_EQ(end, ScanEnd::finished) << err;
      std::string joined;
      for (const Stretch& s : parts) {
        dos::TextReader sd, sn;
        dos::text_open_stretch(sd, rd, s.dirs_from, s.dirs_to);
        dos::text_open_stretch(sn, rn, s.names_from, s.names_to);
        joined += words_of_scan(sd, sn, words, dironly, &s, end, err);
        ASSERT_EQ(end, ScanEnd::finished) << err;
      }
      if (!dironly) {
        EXPECT_FALSE(whole.empty());
      }
      EXPECT_EQ(joined, whole) << words.size() << " words, dironly " << dironly;
    }
  }
}

}  // namespace
}  // namespace srch
