#include "dos/process.h"

#include <gtest/gtest.h>

#include <thread>

namespace dos {
namespace {

// Readying the helper threads changes what every later thread of the process starts with;
// a thread started afterwards, by anyone, still starts (under the thread sanitizer, whose
// state of each thread takes more of its stack than the walk's readers need, it once did
// not: std::thread threw "Invalid argument").
TEST(Process, ThreadsStartAfterHelperThreadsAreReadied) {
  prepare_helper_threads();
  bool ran = false;
  std::thread t([&] { ran = true; });
  t.join();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace dos
