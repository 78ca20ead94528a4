// The console's control events on Windows: Ctrl-C, Ctrl-Break and the console window
// closed. The one handler runs on a thread of its own while the program goes on; it ends
// the run with TerminateProcess, which, unlike ExitProcess, runs nothing that may wait for
// a lock the main thread holds. Holding the signals back is a critical section that the
// handler must enter first. A pause does not change the console's mode, so there is none
// to restore.
#include "dos/signals.h"
#include "dos/text.h"
#include "dos/win32.h"
#include "status.h"

namespace dos {
namespace {

CRITICAL_SECTION gate;  // guards what follows
bool armed = false;
std::vector<std::wstring> cleanup_paths;
std::string cleanup_text;
volatile LONG prompting = 0;  // a prompt stands on the screen without its line end
volatile LONG end_prompt_line = 1;
void (*volatile pause_leave)() = nullptr;  // puts the console back, for a screen of its own
HANDLE stop_event = nullptr;               // catch_stop: set when the run is asked to end
volatile LONG stop_asked = 0;

// An armed clean-up removes its files and ends the run with its status; otherwise the run
// ends as a Ctrl-C ends a program here (0xC000013A), after the prompt's line is ended.
BOOL WINAPI on_ctrl(DWORD event) {
  const bool ends = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT;
  const bool stopping = stop_event != nullptr;
  if (!ends && !(stopping && (event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)))
    return FALSE;
  EnterCriticalSection(&gate);  // waits while the signals are held
  if (armed) {
    for (const std::wstring& p : cleanup_paths) DeleteFileW(p.c_str());
    write_std(GetStdHandle(STD_ERROR_HANDLE), cleanup_text);
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(stopping ? vosket::ExitStatus::ok
                                                                     : vosket::ExitStatus::failed));
  }
  LeaveCriticalSection(&gate);
  if (stopping) {
    // The run ends by itself once its commit is done; the system ends it after a few
    // seconds of a closed console or a logoff, so this thread waits for that.
    InterlockedExchange(&stop_asked, 1);
    SetEvent(stop_event);
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
    Sleep(INFINITE);
  }
  if (prompting) {
    if (void (*leave)() = pause_leave) leave();
    if (end_prompt_line) write_std(GetStdHandle(STD_OUTPUT_HANDLE), "\n");
  }
  TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
  return TRUE;
}

void install() {
  static INIT_ONCE once = INIT_ONCE_STATIC_INIT;
  InitOnceExecuteOnce(
      &once,
      [](INIT_ONCE*, void*, void**) -> BOOL {
        InitializeCriticalSection(&gate);
        SetConsoleCtrlHandler(on_ctrl, TRUE);
        return TRUE;
      },
      nullptr, nullptr);
}

}  // namespace

void signals_init() {
  install();
}

void guard_pause(void (*leave)(), void (*)(), bool end_line) {
  install();
  pause_leave = leave;
  InterlockedExchange(&end_prompt_line, end_line ? 1 : 0);
  InterlockedExchange(&prompting, 1);
}

void unguard_pause() {
  InterlockedExchange(&prompting, 0);
  pause_leave = nullptr;
}

// The console tells a new size as an input event (console-win32.cc reads it); there is no
// signal to catch.
void catch_resize(bool) {}

bool resized() {
  return false;
}

void hold_signals(bool hold) {
  install();
  if (hold) {
    EnterCriticalSection(&gate);
  } else {
    LeaveCriticalSection(&gate);
  }
}

void arm_cleanup(const std::vector<std::string>& remove, const std::string& text) {
  install();
  EnterCriticalSection(&gate);
  cleanup_paths.clear();
  for (const std::string& p : remove)
    if (!p.empty()) cleanup_paths.push_back(long_path(p));
  cleanup_text = '\n' + screen_text(vosket::message_line(text)) + '\n';
  armed = true;
  LeaveCriticalSection(&gate);
}

void catch_stop() {
  install();
  if (!stop_event) stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

bool stop_requested() {
  return stop_asked != 0;
}

intptr_t stop_handle() {
  return reinterpret_cast<intptr_t>(stop_event);
}

void disarm_cleanup() {
  install();
  EnterCriticalSection(&gate);
  armed = false;
  cleanup_paths.clear();
  LeaveCriticalSection(&gate);
}

}  // namespace dos
