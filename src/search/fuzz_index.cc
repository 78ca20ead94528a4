// libFuzzer target for the index reader: the input is split into a search text and the
// two index files (see fuzz_harness.h), searched in list mode with and without option d.
// A crash, a hang, a sanitizer report or a listing that differs from the records is a find.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "search/fuzz_harness.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Pauses read standard input: keep it at its end for good, whatever the fuzzer was
  // started from.
  int null = open("/dev/null", O_RDONLY);
  if (null >= 0) {
    dup2(null, 0);
    close(null);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzh::Outcome o = fuzzh::run_one(data, size);
  if (!o.problem.empty()) {
    std::fprintf(stderr, "fuzz_index: %s\n", o.problem.c_str());
    std::abort();
  }
  return 0;
}
