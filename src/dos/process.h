// The process: its environment, the processors it may use, and its limits.
//
// Every platform provides (process-<platform>.cc) all that is declared here.
#pragma once

#include <string>

namespace dos {

// The value of an environment variable (UTF-8), empty when unset.
std::string env(const char* name);
// True when the variable is set and not empty.
bool env_set(const char* name);

// Marks the private folder that holds the cd file (a "vosket-*" folder of the cmd.exe
// wrapper) as this run's, and removes those that are beyond doubt left by earlier runs cut
// short: marked, holding nothing else, their cmd.exe gone or this run's own. Nothing on
// POSIX, where the shell function removes its file on every way out.
void claim_cd_folder(const std::string& cd_path);

// How many threads the process may usefully run at once.
int usable_threads();

// Readies the process for helper threads that need little of their own: a small stack
// each (rather than as much as the stack limit), and, where its address space is limited,
// one heap for every thread (a heap of its own reserves much of that space), so that what
// a run needs never grows by a step with each thread it can start.
void prepare_helper_threads();

// Raises the process's limit on open directories and files as far as it may, and returns
// how many more the process may open now: the limit less those open, inherited ones
// included.
int dir_handle_budget();

}  // namespace dos
