// A search asks the watcher that keeps the index to catch up before it reads: the watcher
// takes what the system has queued of the drive's changes, commits when anything is
// pending, then answers. The question goes through a door of the index's own (beside it, in
// the program's folder), which only the user who runs the watcher may use: the system
// tells each side who the other is, and a stranger is turned away unheard.
//
//   search: ask_watcher ----connect----> door (queued by the system)
//   watcher: woken (watch_door) -> take_questions -> drains, commits -> answer_questions
//
// Every platform provides (catchup-<platform>.cc) all that is declared here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace dos {

// What asking came to.
enum class Asked {
  none,        // no watcher of this user keeps the index in that folder
  answered,    // it caught up: every change made before the question is in the index
  unanswered,  // one is there but did not answer within the time (stopped, hung, busy)
};

// Asks the watcher that keeps the index in dir, if any, and waits at most wait_ms for its
// answer. Costs a failed connection when there is none.
Asked ask_watcher(const std::string& dir, int wait_ms);

struct DoorState;  // the platform's

// The watcher's side: where questions about one index come in.
class Door {
 public:
  Door();
  ~Door();  // shut: the questions taken and not answered get none
  Door(const Door&) = delete;
  Door& operator=(const Door&) = delete;
  DoorState& state() { return *state_; }

 private:
  DoorState* state_;
};

// Opens the door of the index kept in dir. False (the door stays shut; the watcher tries
// again later) when that index has no program folder yet, the folder is not this user's,
// or another watcher has the door open.
bool open_door(Door& door, const std::string& dir);
// Shuts it: nobody can ask any more.
void shut_door(Door& door);
// What the watcher's wait wakes on while questions wait at an open door (-1 when shut):
// a descriptor to poll on POSIX, an event on Windows.
intptr_t door_handle(Door& door);
// Takes the questions waiting, at most max of them all told, and turns away those of
// another user. The number of questions held.
size_t take_questions(Door& door, size_t max);
// Answers every question held.
void answer_questions(Door& door);

}  // namespace dos
