// libFuzzer target for the index reader: the input is split into a search text and the
// two index files (see fuzz_harness.h), scanned with and without option d. A crash, a
// hang, a sanitizer report or matches that differ from the records is a find.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzh::Outcome o = fuzzh::run_one(data, size);
  if (!o.problem.empty()) {
    std::fprintf(stderr, "fuzz_index: %s\n", o.problem.c_str());
    std::abort();
  }
  return 0;
}
