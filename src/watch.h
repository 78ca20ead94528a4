// The watcher: every drive of the table recorded, then kept current as it changes, until a
// signal ends it.
#pragma once

#include <chrono>

#include "status.h"

namespace vosket {

// How often events lost on a drive are said: the first time at once, then at most once an
// hour (a drive that loses them all day says so, but does not fill a log), with how many
// times they were lost since they were last said.
struct LostNotes {
  int unsaid = 0;
  bool said = false;
  std::chrono::steady_clock::time_point at;  // when they were last said
};
inline constexpr std::chrono::hours lost_said_every{1};
// Counts one loss at now: how many losses to say now, 0 for none.
int lost_to_say(LostNotes& notes, std::chrono::steady_clock::time_point now);

// Records every drive, then follows their changes and commits each drive's index at most
// about once a second, holding its lock only while it commits. Ends with status 0 on
// SIGTERM, SIGINT or SIGHUP (on Windows the console's ends), every index whole.
ExitStatus watch_drives();

}  // namespace vosket
