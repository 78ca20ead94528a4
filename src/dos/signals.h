// Signals (on Windows: the console's control events). Every handler of the program is
// here, so that one place decides what a signal does: put the terminal back after a
// pause, clean up after a rebuild, or end the run as it would have ended without us.
//
// Every platform provides (signals-<platform>.cc) all that is declared here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dos {

// Sets up what stands for the whole run: a write past the file-size limit fails (EFBIG)
// instead of ending the run; on Windows Ctrl-C, Ctrl-Break and closing the console end the
// run as a Ctrl-C does there (status 0xC000013A), since Wine would end it with status 0.
void signals_init();

// The wait of a pause. Between guard_pause and unguard_pause a signal that ends the run
// first calls leave (which puts the terminal back) and ends the prompt's line; a stop does
// the same, and calls back once the run is continued. Both run inside a signal handler and may do
// only what one may; either may be null. A screen of its own (end_line false) leaves no
// prompt's line to end.
void guard_pause(void (*leave)(), void (*back)(), bool end_line = true);
void unguard_pause();

// While caught, a change of the terminal's size (SIGWINCH; the console tells its own on
// Windows) is noted, and a wait for a key is cut short; resized() tells once whether one
// came since it last asked.
void catch_resize(bool on);
bool resized();

// Holds back (true) or lets through (false) the catchable signals that would end the run:
// Ctrl-C, Ctrl-\, SIGTERM, SIGHUP and a broken pipe.
void hold_signals(bool hold);

// While armed, any of those signals removes the given paths (files first, then empty
// folders; a path of any length), writes text on standard error as a message line of its
// own (a line may stand unfinished) and ends the run with status 3. A signal ignored when
// the run started stays ignored. Arming again replaces the paths and the text.
void arm_cleanup(const std::vector<std::string>& remove, const std::string& text);
void disarm_cleanup();

// For a run that goes on until it is asked to end (the watcher). From here on SIGTERM,
// SIGINT and SIGHUP (on Windows Ctrl-C, Ctrl-Break, the console closed, logoff and
// shutdown) end nothing by themselves: stop_requested() turns true and stop_handle() gets
// ready (POSIX: the read end of a pipe, readable; Windows: an event, set), so that the run
// ends with status 0 when it is done with what it was doing. An armed clean-up still
// removes its files and says so; it then ends the run with status 0, the old index whole.
void catch_stop();
bool stop_requested();
intptr_t stop_handle();

}  // namespace dos
