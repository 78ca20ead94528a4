// Replays the fuzz corpus of the index reader through the fuzz target's own harness, so
// that every stored find stays fixed and the seeds keep their meaning.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "fuzz/fuzz_harness.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;

struct Statuses {
  int plain, dironly;  // list mode without and with option d
};

// The seeds that hold a sound index, and how their search ends.
const std::map<std::string, Statuses> sound = {
    {"valid-basic", {0, 2}},
    {"valid-dirs-only-text", {0, 0}},
    {"valid-ctrl-z", {0, 2}},
    {"valid-small-buffers", {0, 0}},
    {"valid-empty-text", {0, 0}},
    {"valid-escapes", {0, 0}},
    {"valid-lower-hex", {0, 0}},
    {"valid-48-matches", {0, 2}},
    {"valid-25-matches", {0, 2}},
    {"valid-blank-lines-lf-only", {0, 2}},
    {"valid-big-numbers", {0, 0}},
    {"valid-empty-names", {2, 2}},
    {"valid-long-line", {0, 2}},
    {"valid-utf8-case", {0, 0}},
    {"valid-utf8-forms-small-buffers", {0, 0}},
    {"valid-utf8-dotless-i", {0, 2}},
};

TEST(FuzzReplay, EveryCorpusFileEndsAsTheRecordsSay) {
  const fs::path dir = VOSKET_SOURCE_DIR "/tests/fuzz/corpus";
  size_t sound_seen = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    const std::string data = tu::read_file(entry.path().string());
    fuzzh::Outcome o = fuzzh::run_one(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    EXPECT_EQ(o.problem, "");
    for (int st : o.status) EXPECT_TRUE(st == 0 || st == 2 || st == 3) << "status " << st;
    if (auto it = sound.find(name); it != sound.end()) {
      ++sound_seen;
      EXPECT_EQ(o.status[0], it->second.plain);
      EXPECT_EQ(o.status[1], it->second.dironly);
    }
  }
  EXPECT_EQ(sound_seen, sound.size()) << "a sound seed is missing from " << dir;
}

}  // namespace
