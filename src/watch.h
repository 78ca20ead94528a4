// The watcher: every drive of the table recorded, then kept current as it changes, until a
// signal ends it.
#pragma once

#include "status.h"

namespace vosket {

// Records every drive, then follows their changes and commits each drive's index at most
// about once a second, holding its lock only while it commits. Ends with status 0 on
// SIGTERM, SIGINT or SIGHUP (on Windows the console's ends), every index whole.
ExitStatus watch_drives();

}  // namespace vosket
