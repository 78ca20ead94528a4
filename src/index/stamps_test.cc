#include "index/stamps.h"

#include <gtest/gtest.h>

namespace idx {
namespace {

// The copy decision, case by case: the rebuild and the watcher both take it from here.
TEST(Stamps, MayCopyTable) {
  constexpr int64_t s = 1'000'000'000;
  const int64_t start = 1000 * s;  // the previous walk's start
  const dos::DirStamp old{7, start - 2 * s, start - 3 * s};
  struct Case {
    const char* what;
    bool has_old, listed;
    dos::DirStamp was, now;
    int64_t granularity;
    bool named;
    Verdict want;
  };
  const Case cases[] = {
      {"unchanged, old enough", true, true, old, old, 1, false, Verdict::copy},
      {"no entry then", false, true, old, old, 1, false, Verdict::new_dir},
      {"not read then", true, false, old, old, 1, false, Verdict::unread},
      {"named by an event", true, true, old, old, 1, true, Verdict::named},
      {"no identity then",
       true,
       true,
       {0, old.ctime, old.mtime},
       old,
       1,
       false,
       Verdict::no_identity},
      {"no identity now",
       true,
       true,
       old,
       {0, old.ctime, old.mtime},
       1,
       false,
       Verdict::no_identity},
      {"another directory", true, true, old, {8, old.ctime, old.mtime}, 1, false, Verdict::moved},
      {"change time moved",
       true,
       true,
       old,
       {7, old.ctime + 1, old.mtime},
       1,
       false,
       Verdict::moved},
      {"modification time moved",
       true,
       true,
       old,
       {7, old.ctime, old.mtime - 1},
       1,
       false,
       Verdict::moved},
      // Within the racy window of the walk's start, on a file system of nanoseconds.
      {"change time racy",
       true,
       true,
       {7, start - racy_window, old.mtime},
       {7, start - racy_window, old.mtime},
       1,
       false,
       Verdict::racy},
      {"modification time racy",
       true,
       true,
       {7, old.ctime, start - 1},
       {7, old.ctime, start - 1},
       1,
       false,
       Verdict::racy},
      {"just out of the window",
       true,
       true,
       {7, start - racy_window - 2, old.mtime},
       {7, start - racy_window - 2, old.mtime},
       1,
       false,
       Verdict::copy},
      // Whole seconds: a stamp of the second before the walk's may hide a later change.
      {"the second before, in seconds",
       true,
       true,
       {7, start - s, old.mtime},
       {7, start - s, old.mtime},
       s,
       false,
       Verdict::racy},
      {"two seconds before, in seconds",
       true,
       true,
       {7, start - 2 * s, old.mtime},
       {7, start - 2 * s, old.mtime},
       s,
       false,
       Verdict::copy},
      {"two seconds before, in two seconds",
       true,
       true,
       {7, start - 2 * s, old.mtime},
       {7, start - 2 * s, old.mtime},
       2 * s,
       false,
       Verdict::racy},
  };
  for (const Case& c : cases) {
    StampEntry e;
    e.listed = c.listed;
    e.stamp = c.was;
    EXPECT_EQ(may_copy(c.has_old ? &e : nullptr, c.now, {start, c.granularity}, c.named), c.want)
        << c.what;
  }
}

// The step a file system's time shows: never finer than the steps it is kept in.
TEST(Stamps, StepOfATime) {
  const struct {
    int64_t t, step;
  } cases[] = {
      {1'700'000'000'123'456'789, 1},
      {1'700'000'000'123'456'780, 10},
      {1'700'000'000'123'456'700, 100},
      {1'700'000'000'123'000'000, 1'000'000},
      {1'700'000'001'000'000'000, 1'000'000'000},
      {1'700'000'000'000'000'000, 2'000'000'000},
      {0, 2'000'000'000},
  };
  for (const auto& c : cases) EXPECT_EQ(dos::step_of(c.t), c.step) << c.t;
}

}  // namespace
}  // namespace idx
