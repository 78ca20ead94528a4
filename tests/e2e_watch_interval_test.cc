// End-to-end run of the watcher where the system gives no events (built without fanotify
// and inotify): its line for the drive says so and names the interval, the drive is
// recorded at that interval and at no other time, and a signal ends it with status 0.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "dos/drive.h"
#include "testutil.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

TEST(E2eWatchInterval, EachDriveIsRecordedAtTheIntervalAlone) {
  tu::TempDir t;
  const std::string root = t / "c";
  tu::make_tree(root, {"DOS/FORMAT.COM"});
  std::string err;
  ASSERT_TRUE(dos::load_drives(("C=" + root).c_str(), err)) << err;
  tu::RunOptions opt = tu::on_c(root);
  opt.timeout_s = 120;
  tu::Started s = tu::start({"--watch"}, opt);
  std::string said;
  ASSERT_TRUE(tu::read_until(s.err, "following (no events).", 20000, said)) << said;
  const Clock::time_point recorded = Clock::now();
  EXPECT_NE(said.find("gives no events: this system has neither fanotify nor inotify for the "
                      "program; it is recorded every 60 s."),
            std::string::npos)
      << said;
  EXPECT_TRUE(tu::pair_in(root) == tu::walk_now(root)) << "the first record is not a full walk's";

  tu::make_tree(root, {"NEW/FILE.TXT"});
  std::this_thread::sleep_for(seconds(5));
  EXPECT_FALSE(tu::pair_in(root) == tu::walk_now(root)) << "recorded before the interval";
  bool settled = false;
  while (!settled && Clock::now() - recorded < seconds(80)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    settled = tu::pair_in(root) == tu::walk_now(root);
  }
  EXPECT_TRUE(settled) << "not recorded within 80 s";
  EXPECT_GE(Clock::now() - recorded, seconds(55));

  kill(s.pid, SIGTERM);
  tu::Result r = tu::finish(s, opt);
  EXPECT_EQ(r.status, 0) << said << r.err;
  EXPECT_NE(r.err.find("Watching ended by a signal"), std::string::npos) << r.err;
}

}  // namespace
