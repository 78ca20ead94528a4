#include "watch.h"

#include <gtest/gtest.h>

namespace {

using std::chrono::minutes;
using vosket::lost_to_say;
using vosket::LostNotes;

// Lost events are said at once the first time, then at most once an hour with the count
// of the losses since.
TEST(WatchLostEvents, SaidOnceAnHourAtMostWithTheirCount) {
  const auto t0 = std::chrono::steady_clock::time_point() + std::chrono::hours(5);
  struct Step {
    minutes at;
    int said;
  } steps[] = {
      {minutes(0), 1},    // the first: at once
      {minutes(1), 0},    // within the hour: counted only
      {minutes(59), 0},   //
      {minutes(60), 3},   // an hour after the last said: these three
      {minutes(61), 0},   //
      {minutes(200), 2},  // a long quiet: the next is said at once, with the one held back
      {minutes(259), 0},  //
  };
  LostNotes notes;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at.count());
    EXPECT_EQ(lost_to_say(notes, t0 + s.at), s.said);
  }
}

}  // namespace
